// What the real program must show and write, from the same keys on the virtual device: the
// menu's frames, the screen after some keys, a report dated today.
#pragma once

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "support/emulator.hpp"
#include "support/menu_run.hpp"

namespace darerod::testing {

// The REP sequences ("Esc [ n b") a program sent after its probe's own; 0 without a probe.
inline std::size_t repeats_after_probe(std::string_view out) {
    const std::size_t probe = out.find("\x1b[1b\x1b[6n");
    if (probe == std::string_view::npos) return 0;
    std::size_t n = 0;
    for (std::size_t at = out.find("\x1b[", probe + 4); at != std::string_view::npos;
         at = out.find("\x1b[", at + 1)) {
        const std::size_t end = out.find_first_not_of("0123456789", at + 2);
        if (end != std::string_view::npos && end > at + 2 && out[end] == 'b') ++n;
    }
    return n;
}

// Every frame of a minute of the menu left alone: the real program shows one of them.
inline const std::vector<FrameShot>& menu_frames() {
    static const std::vector<FrameShot> frames = [] {
        MenuRun run;
        run_menu(run, 60'000);
        return run.shots;
    }();
    return frames;
}

// Empty when the emulator shows one of the menu's frames whole; else how it differs from
// the first frame.
inline std::string compare_with_menu(const Emulator& screen, const RenderOptions& options) {
    for (const FrameShot& f : menu_frames())
        if (compare_screen(screen, f.cells, f.cursor_x, f.cursor_y, options).empty()) return "";
    const FrameShot& f = menu_frames().front();
    return compare_screen(screen, f.cells, f.cursor_x, f.cursor_y, options);
}

inline Date today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

// The console after the keys, typed as a person types them, once the program has waited a
// while for more; dated today.
inline Console screen_after(const std::string& keys) {
    MenuRun run;
    run.device.set_date(today());
    run.device.type(keys);
    run_menu(run, 100'000);
    return console();
}

// The report file `name` the keys write on the virtual device, dated today; run in a
// directory of its own below the current one.
inline std::string report_after(const std::string& keys, const std::string& name) {
    const std::filesystem::path here = std::filesystem::current_path();
    const std::filesystem::path elsewhere = here / "virtual";
    std::filesystem::create_directory(elsewhere);
    std::filesystem::current_path(elsewhere);
    screen_after(keys);
    std::filesystem::current_path(here);
    std::ifstream in(elsewhere / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace darerod::testing
