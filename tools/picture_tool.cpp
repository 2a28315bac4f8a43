// The picture tool: shows a master as its text form (git's textconv driver), makes a master
// from a text form, crunches a master into the program's constant data, exports a .BIN.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "picture/bin_export.hpp"
#include "picture/crunch.hpp"
#include "picture/text_form.hpp"
#include "picture/xbin.hpp"

namespace darerod {
namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr std::string_view kUsageText =
    "usage: picture text <master.xb>                    the text form, on standard output\n"
    "       picture master <text-file> <out.xb>         a master made from a text form\n"
    "       picture crunch <name> <master.xb> <out.cpp> the program's constant data\n"
    "       picture bin <master.xb> <out.bin>           a .BIN with SAUCE, for ansilove -S\n"
    "       picture stats <master.xb>                   size, cells written, crunched length\n";

using Arguments = std::vector<std::string>;

void show_text(const Arguments& a) {
    const std::string text = write_text_form(read_xbin_file(a[0]));
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void make_master(const Arguments& a) {
    Picture picture;
    try {
        picture = parse_text_form(read_text_file(a[0]));
        write_binary_file(a[1], write_xbin(picture));
    } catch (const PictureError& e) {
        throw PictureError(a[0] + ": " + e.what());
    }
}

void make_crunched(const Arguments& a) {
    const Picture picture = read_xbin_file(a[1]);
    try {
        write_text_file(a[2], crunched_source(a[0], a[1], picture));
    } catch (const PictureError& e) {
        throw PictureError(a[1] + ": " + e.what());
    }
}

void make_bin(const Arguments& a) {
    write_binary_file(a[1], write_bin(read_xbin_file(a[0]), a[0]));
}

void show_stats(const Arguments& a) {
    const Picture picture = read_xbin_file(a[0]);
    const int written = count_written(picture);
    const auto crunched = static_cast<int>(crunch(picture).size());
    std::printf("size      %dx%d\nwritten   %d cells\ncrunched  %d bytes (%.3f per written cell)\n",
                picture.width, picture.height, written, crunched,
                written > 0 ? static_cast<double>(crunched) / written : 0.0);
}

struct Command {
    std::string_view name;
    std::size_t arguments;
    void (*run)(const Arguments&);
};

// clang-format off
constexpr Command kCommands[] = {
    /* name      arguments  run */
    {"text",     1,         show_text},
    {"master",   2,         make_master},
    {"crunch",   3,         make_crunched},
    {"bin",      2,         make_bin},
    {"stats",    1,         show_stats},
};
// clang-format on

int run(const Arguments& args) {
    for (const Command& command : kCommands) {
        if (args.empty() || args[0] != command.name) continue;
        if (args.size() != command.arguments + 1) break;
        try {
            command.run(Arguments(args.begin() + 1, args.end()));
            return 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "picture: %s\n", e.what());
            return kFailed;
        }
    }
    std::fwrite(kUsageText.data(), 1, kUsageText.size(), stderr);
    return kUsage;
}

}  // namespace
}  // namespace darerod

int main(int argc, char** argv) {
    return darerod::run(darerod::Arguments(argv + 1, argv + argc));
}
