// The screen writer's bytes against the cheapest: for the menu's frames, in each output mode,
// the bytes of each frame beside the exact search's, and the first paint beside the layered
// bound; every result, ours and the yardsticks', replayed through libvterm and checked cell
// for cell. Then the writer's CPU time per frame beside the writer as it stood before.
// Prints figures; run it by hand (build/<preset>/bench/wire_bench), from an optimised build
// for the times.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "baseline_render.hpp"
#include "support/animation_frames.hpp"
#include "support/emulator.hpp"
#include "terminal/render.hpp"
#include "wire_oracle.hpp"

namespace darerod {
namespace {

using testing::compare_screen;
using testing::Emulator;
using Clock = std::chrono::steady_clock;

constexpr int kMenuFrames = 52;  // the idle menu after the first paint, 6.5 seconds
constexpr int kTimingRounds = 400;
constexpr double kFrameTarget = 1.10;
constexpr double kPaintTarget = 1.15;

struct Mode {
    const char* name;
    RenderOptions options;
};

RenderOptions with_capabilities(GlyphMode glyphs, ColorMode colors) {
    RenderOptions o;
    o.glyphs = glyphs;
    o.colors = colors;
    o.repeat = true;
    o.reverse_index = true;
    return o;
}

RenderOptions raw_cp437_caller() {
    RenderOptions o;
    o.glyphs = GlyphMode::kCp437;
    o.line_feeds = false;
    return o;
}

const Mode kModes[] = {
    {"16 colours, UTF-8 (xterm)", with_capabilities(GlyphMode::kUtf8, ColorMode::kIndexed)},
    {"24-bit colour, UTF-8 (xterm)", with_capabilities(GlyphMode::kUtf8, ColorMode::kTrueColor)},
    {"raw CP437 caller (no LF, REP, RI)", raw_cp437_caller()},
};

const char* verdict(bool met) {
    return met ? "target met" : "TARGET MISSED";
}

// Feeds bytes to an emulator and stops the benchmark if the screen comes out wrong.
void check(Emulator& emulator, std::string_view bytes, const BenchFrame& frame,
           const RenderOptions& options, const char* who, std::size_t n) {
    emulator.feed(bytes);
    const std::string differs =
        compare_screen(emulator, frame.cells, frame.cursor_x, frame.cursor_y, options);
    if (differs.empty()) return;
    std::printf("%s: frame %zu comes out wrong:\n%s", who, n, differs.c_str());
    std::exit(1);
}

void compare_bytes(const Mode& mode, const std::vector<BenchFrame>& frames) {
    const RenderOptions& o = mode.options;
    Emulator ours_screen(80, 25, o.glyphs), best_screen(80, 25, o.glyphs);
    TerminalView ours, best;
    OutputBuffer out;
    render_frame(ours, frames[0].cells, frames[0].cursor_x, frames[0].cursor_y, o, out);
    check(ours_screen, out.view(), frames[0], o, "program", 0);
    const std::size_t first_paint = out.size;
    const std::string bound =
        oracle::layered_paint(best, frames[0].cells, frames[0].cursor_x, frames[0].cursor_y, o);
    check(best_screen, bound, frames[0], o, "layered bound", 0);
    std::size_t our_total = 0, best_total = 0;
    int changing = 0;
    double worst = 0;
    best = ours;  // the search starts from the program's first paint
    Emulator search_screen(80, 25, o.glyphs);
    search_screen.feed(out.view());
    for (std::size_t n = 1; n < frames.size(); ++n) {
        const BenchFrame& f = frames[n];
        out.size = 0;
        render_frame(ours, f.cells, f.cursor_x, f.cursor_y, o, out);
        check(ours_screen, out.view(), f, o, "program", n);
        const std::optional<std::string> cheapest =
            oracle::cheapest_frame(best, f.cells, f.cursor_x, f.cursor_y, o);
        if (!cheapest) {
            std::printf("  frame %zu changes too many cells to search\n", n);
            std::exit(1);
        }
        check(search_screen, *cheapest, f, o, "exact search", n);
        if (cheapest->empty() && out.size == 0) continue;
        ++changing;
        our_total += out.size;
        best_total += cheapest->size();
        if (!cheapest->empty())
            worst = std::max(worst,
                             static_cast<double>(out.size) / static_cast<double>(cheapest->size()));
    }
    const double ours_mean = static_cast<double>(our_total) / changing;
    const double best_mean = static_cast<double>(best_total) / changing;
    std::printf("%s\n", mode.name);
    std::printf(
        "  idle frames (%d of %d change): %.1f B, cheapest %.1f B: %.2f x (worst frame "
        "%.2f x; target <= %.2f): %s\n",
        changing, kMenuFrames, ours_mean, best_mean, ours_mean / best_mean, worst, kFrameTarget,
        verdict(ours_mean / best_mean <= kFrameTarget));
    const double paint_ratio = static_cast<double>(first_paint) / static_cast<double>(bound.size());
    std::printf("  first paint: %zu B, layered bound %zu B: %.2f x (target <= %.2f): %s\n",
                first_paint, bound.size(), paint_ratio, kPaintTarget,
                verdict(paint_ratio <= kPaintTarget));
}

// The writer's CPU time per frame over the menu's frames, and for the first paint.
template <typename Render>
std::pair<double, double> time_renderer(Render render, const RenderOptions& options,
                                        const std::vector<BenchFrame>& frames) {
    static OutputBuffer out;
    double frame_ns = 0, paint_ns = 0;
    for (int round = 0; round < kTimingRounds; ++round) {
        TerminalView view;
        out.size = 0;
        auto start = Clock::now();
        render(view, frames[0].cells, frames[0].cursor_x, frames[0].cursor_y, options, out);
        paint_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        start = Clock::now();
        for (std::size_t n = 1; n < frames.size(); ++n) {
            out.size = 0;
            render(view, frames[n].cells, frames[n].cursor_x, frames[n].cursor_y, options, out);
        }
        frame_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    }
    return {frame_ns / kTimingRounds / static_cast<double>(frames.size() - 1),
            paint_ns / kTimingRounds};
}

void compare_times(const Mode& mode, const std::vector<BenchFrame>& frames) {
    const auto now =
        time_renderer([](TerminalView& v, const CellGrid& c, int x, int y, const RenderOptions& o,
                         OutputBuffer& out) { render_frame(v, c, x, y, o, out); },
                      mode.options, frames);
    const auto before =
        time_renderer([](TerminalView& v, const CellGrid& c, int x, int y, const RenderOptions& o,
                         OutputBuffer& out) { baseline::render_frame(v, c, x, y, o, out); },
                      mode.options, frames);
    std::printf("  %-34s %8.2f us %8.2f us %10.1f us %10.1f us\n", mode.name, now.first / 1000,
                before.first / 1000, now.second / 1000, before.second / 1000);
}

}  // namespace
}  // namespace darerod

int main() {
    using namespace darerod;
    const std::vector<BenchFrame> frames = bench_frames("menu", kMenuFrames);
    std::printf(
        "The menu's frames: bytes against the cheapest (every screen checked in "
        "libvterm)\n");
    for (const Mode& mode : kModes)
        compare_bytes(mode, frames);
    std::printf("The writer's CPU time (mean of %d rounds)\n", kTimingRounds);
    std::printf("  %-34s %11s %11s %13s %13s\n", "", "per frame", "before", "first paint",
                "before");
    for (const Mode& mode : kModes)
        compare_times(mode, frames);
    return 0;
}
