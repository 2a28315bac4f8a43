// The screenshot tool: runs the program on the virtual device with scripted keys up to a
// moment of its virtual clock, and writes the screen, or every screen shown on the way, as
// .BIN files with SAUCE for ansilove.
//   screenshot <out.bin> <at-ms> [keys]
//   screenshot --frames <out-prefix> <until-ms> [<at-ms>=<keys>]...
// Keys are bytes, with \e (Esc), \r (Enter), \xNN and \\ as escapes. The first form types them
// all at once; the second types each group at its virtual time, writes <out-prefix>NNN.bin for
// each frame and prints "<file> <shown-at-ms>" for each on standard output.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/virtual_device.hpp"
#include "menu/menu.hpp"
#include "picture/bin_export.hpp"

namespace darerod {
namespace {

std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        if (c == 'e') {
            out += '\x1b';
        } else if (c == 'r') {
            out += '\r';
        } else if (c == 'x' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

int screenshot(const std::string& out, std::int64_t at_ms, const std::string& keys) {
    VirtualDevice device;
    device.stop_at(at_ms);
    device.type(unescape(keys));
    run_on(device, [] { run_program(); });
    write_binary_file(out, write_bin(picture_from_grid(console().cells), "DaRERod"));
    return 0;
}

// What a person sees: of the shows at one virtual time only the last stays on screen, and a
// show that changes nothing is no new frame (the one before it just stays up longer).
std::vector<const ShownFrame*> frames_seen(const std::vector<ShownFrame>& shown,
                                           std::int64_t until_ms) {
    std::vector<const ShownFrame*> seen;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const ShownFrame& f = shown[i];
        if (f.at_ms >= until_ms) break;
        if (i + 1 < shown.size() && shown[i + 1].at_ms == f.at_ms) continue;
        if (!seen.empty() && seen.back()->cells == f.cells) continue;
        seen.push_back(&f);
    }
    return seen;
}

int frames(const std::string& prefix, std::int64_t until_ms, int argc, char** argv) {
    VirtualDevice device;
    device.keep_frames(true);
    device.stop_at(until_ms);
    for (int i = 0; i < argc; ++i) {
        const std::string group = argv[i];
        const std::size_t equals = group.find('=');
        if (equals == std::string::npos)
            throw std::invalid_argument("keys need <at-ms>=: " + group);
        device.type_at(std::stoll(group.substr(0, equals)), unescape(group.substr(equals + 1)));
    }
    run_on(device, [] { run_program(); });
    int number = 0;
    for (const ShownFrame* f : frames_seen(device.frames(), until_ms)) {
        char name[16];
        std::snprintf(name, sizeof name, "%03d.bin", number++);
        const std::string file = prefix + name;
        write_binary_file(file, write_bin(picture_from_grid(f->cells), "DaRERod"));
        std::printf("%s %lld\n", file.c_str(), static_cast<long long>(f->at_ms));
    }
    return 0;
}

int run(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--frames" && argc >= 4)
        return frames(argv[2], std::stoll(argv[3]), argc - 4, argv + 4);
    if (mode != "--frames" && argc >= 3)
        return screenshot(argv[1], std::stoll(argv[2]), argc > 3 ? argv[3] : "");
    std::fputs(
        "usage: screenshot <out.bin> <at-ms> [keys]\n"
        "       screenshot --frames <out-prefix> <until-ms> [<at-ms>=<keys>]...\n",
        stderr);
    return 2;
}

}  // namespace
}  // namespace darerod

int main(int argc, char** argv) {
    try {
        return darerod::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "screenshot: %s\n", e.what());
        return 1;
    }
}
