// A frame of the menu as a caller's process meets it: after 125 ms asleep, while hundreds of
// other callers' processes ran, the frame's data (the two grids, the stack, the session) and
// much of its code are no longer in any cache. The screen writer's time for the menu's frames,
// hot (frame after frame) and with the caches emptied before each frame (by reading a buffer
// far larger than the last-level cache), the rows compared being those that changed, as the
// console marks them. What lies between the two figures is what a frame pays for its working
// set, beside what it pays for its instructions.
// Prints figures; run it by hand from an optimised build (build/<preset>/bench/cold_frame).
#include <sys/mman.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "support/animation_frames.hpp"
#include "terminal/render.hpp"

namespace darerod {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFrames = 240;  // 30 seconds of the idle menu
constexpr int kRounds = 3;
constexpr std::size_t kEvictionBytes = std::size_t{256} << 20;  // beyond any cache here
constexpr std::size_t kLine = 64;

// The rows in which `now` differs from `before`: what the console's operations would have
// marked, or fewer.
RowMask changed_rows(const CellGrid& before, const CellGrid& now) {
    RowMask rows = 0;
    for (std::size_t n = 0; n < now.size(); ++n)
        if (!(before[n] == now[n])) rows |= RowMask{1} << (n / kScreenColumns);
    return rows;
}

// Mean microseconds a frame; the first paint is not counted.
double time_frames(const std::vector<BenchFrame>& frames, bool emptied,
                   const volatile std::uint8_t* eviction) {
    static OutputBuffer out;
    RenderOptions options;
    options.glyphs = GlyphMode::kUtf8;
    options.repeat = true;
    options.reverse_index = true;
    double ns = 0;
    int counted = 0;
    for (int round = 0; round < kRounds; ++round) {
        TerminalView view;
        for (std::size_t f = 0; f < frames.size(); ++f) {
            const RowMask rows =
                f == 0 ? kAllRows : changed_rows(frames[f - 1].cells, frames[f].cells);
            if (emptied) {
                std::uint8_t sum = 0;
                for (std::size_t at = 0; at < kEvictionBytes; at += kLine)
                    sum = static_cast<std::uint8_t>(sum + eviction[at]);
                if (sum == 1) std::printf(" ");  // keeps the reads
            }
            out.size = 0;
            const auto start = Clock::now();
            render_frame(view, frames[f].cells, frames[f].cursor_x, frames[f].cursor_y, options,
                         out, rows);
            const auto took = Clock::now() - start;
            if (f == 0) continue;
            ns += std::chrono::duration<double, std::nano>(took).count();
            ++counted;
        }
    }
    return ns / counted / 1000;
}

}  // namespace
}  // namespace darerod

int main() {
    using namespace darerod;
    const std::vector<BenchFrame> frames = bench_frames("menu", kFrames);
    void* mapped =
        mmap(nullptr, kEvictionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        std::perror("cold_frame: mmap");
        return 1;
    }
    auto* eviction = static_cast<volatile std::uint8_t*>(mapped);
    for (std::size_t at = 0; at < kEvictionBytes; at += 4096)
        eviction[at] = 1;
    const double hot = time_frames(frames, false, eviction);
    const double cold = time_frames(frames, true, eviction);
    std::printf(
        "The screen writer over %d frames of the idle menu (UTF-8, 16 colours), %d rounds\n",
        kFrames, kRounds);
    std::printf("  hot, frame after frame            %6.2f us a frame\n", hot);
    std::printf("  every cache emptied before each   %6.2f us a frame  (%.1f x)\n", cold,
                cold / hot);
    munmap(mapped, kEvictionBytes);
    return 0;
}
