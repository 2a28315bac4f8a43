// The screenshot tool: runs the program on the virtual device with scripted keys up to a
// moment of its virtual clock, and writes the screen as a .BIN with SAUCE for ansilove.
//   screenshot <out.bin> <at-ms> [keys]
// Keys are bytes, with \e (Esc), \r (Enter), \xNN and \\ as escapes; all are typed at once.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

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

int run(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: screenshot <out.bin> <at-ms> [keys]\n", stderr);
        return 2;
    }
    VirtualDevice device;
    device.stop_at(std::stoll(argv[2]));
    if (argc > 3) device.type(unescape(argv[3]));
    run_on(device, [] { run_program(); });
    const Picture screen = picture_from_grid(console().cells);
    write_binary_file(argv[1], write_bin(screen, "DaRERod"));
    return 0;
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
