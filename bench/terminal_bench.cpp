// Benchmarks of the terminal device on the pty harness: bytes per animation frame beside
// ncurses and a full repaint, the first paint, CPU time while idle, and key-to-echo latency.
// Prints figures; run it by hand (build/dev/bench/terminal_bench).
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/animation_frames.hpp"
#include "support/pty_terminal.hpp"
#include "terminal/render.hpp"

namespace darerod {
namespace {

using testing::PtyOptions;
using testing::PtyTerminal;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 240;   // 30 seconds of the menu
constexpr int kQuietMs = 300;  // no output for this long: the program waits for a key
constexpr int kTimeoutMs = 20000;
constexpr int kIdleSeconds = 2;
constexpr int kEchoes = 400;

struct Bytes {
    std::size_t first_paint = 0;
    double per_frame = 0;
};

// Runs a program that paints the first frame, waits for a key, plays `frames` frames and
// waits again, counting what it writes.
Bytes count_bytes(const std::vector<std::string>& argv, int frames) {
    PtyOptions options;
    options.feed_emulator = false;
    PtyTerminal pty(argv, options);
    pty.wait_quiet(kQuietMs, kTimeoutMs);
    Bytes bytes;
    bytes.first_paint = pty.output_size();
    pty.send("x");
    pty.wait_quiet(kQuietMs, kTimeoutMs);
    bytes.per_frame = static_cast<double>(pty.output_size() - bytes.first_paint) / frames;
    return bytes;
}

double full_repaint_bytes_per_frame(const std::vector<BenchFrame>& frames) {
    std::size_t total = 0;
    for (std::size_t n = 1; n < frames.size(); ++n) {
        TerminalView unknown;
        OutputBuffer out;
        render_frame(unknown, frames[n].cells, frames[n].cursor_x, frames[n].cursor_y,
                     RenderOptions{}, out);
        total += out.size;
    }
    return static_cast<double>(total) / static_cast<double>(frames.size() - 1);
}

const char* verdict(bool met) {
    return met ? "target met" : "TARGET MISSED";
}

void compare_frames(const char* kind, const char* title) {
    const std::string count = std::to_string(kFrames);
    const Bytes ours = count_bytes({DAREROD_DRIVER, kind, count, "1"}, kFrames);
    const Bytes curses = count_bytes({DAREROD_NCURSES_REPLAY, kind, count, "1"}, kFrames);
    const double full = full_repaint_bytes_per_frame(bench_frames(kind, kFrames));
    std::printf("%s, %d frames, 16 colours, UTF-8 (bytes on the pty)\n", title, kFrames);
    std::printf("  %-28s %10s %14s\n", "", "per frame", "first paint");
    std::printf("  %-28s %10.1f %14zu\n", "terminal device", ours.per_frame, ours.first_paint);
    std::printf("  %-28s %10.1f %14zu\n", "ncurses 6 (xterm-256color)", curses.per_frame,
                curses.first_paint);
    std::printf("  %-28s %10.1f %14s\n", "full repaint every frame", full, "(computed)");
    const double ratio = ours.per_frame / curses.per_frame;
    std::printf("  per frame: %.2f x ncurses (target <= 0.65): %s\n", ratio,
                verdict(ratio <= 0.65));
    std::printf("  first paint: %.2f x ncurses (target <= 1): %s\n",
                static_cast<double>(ours.first_paint) / static_cast<double>(curses.first_paint),
                verdict(ours.first_paint <= curses.first_paint));
}

// The CPU time the process has had, from the scheduler's own count, in nanoseconds.
double cpu_ns(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = 0;
    in >> ns;
    return ns;
}

// CPU time per second of a program left to run; `keys` are sent once it is up.
double cpu_ms_per_second(const std::vector<std::string>& argv, std::string_view keys = "") {
    PtyOptions options;
    options.feed_emulator = false;
    PtyTerminal pty(argv, options);
    pty.wait_quiet(kQuietMs, kTimeoutMs);
    pty.send(keys);
    pty.pump(200);
    const double before = cpu_ns(pty.pid());
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(kIdleSeconds))
        pty.pump(50);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return (cpu_ns(pty.pid()) - before) / 1e6 / seconds;
}

// The same for a bare poll(2) loop waking as often as the pausing program: the floor that
// this machine's timers and scheduler put under any sleeping program.
double bare_poll_loop_ms_per_second() {
    const pid_t pid = fork();
    if (pid == 0) {
        for (;;)
            poll(nullptr, 0, 100);
    }
    usleep(300'000);
    const double before = cpu_ns(pid);
    const auto start = Clock::now();
    usleep(kIdleSeconds * 1'000'000);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double ms = (cpu_ns(pid) - before) / 1e6 / seconds;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return ms;
}

struct Latency {
    double median_us = 0;
    double p99_us = 0;
};

Latency key_to_echo() {
    PtyOptions options;
    options.feed_emulator = false;
    PtyTerminal pty({DAREROD_DRIVER, "keys"}, options);
    pty.wait_quiet(kQuietMs, kTimeoutMs);
    std::vector<double> us;
    for (int i = 0; i < kEchoes; ++i) {
        const std::size_t before = pty.output_size();
        const auto sent = Clock::now();
        pty.send("a");
        while (pty.output_size() == before && Clock::now() - sent < std::chrono::seconds(5))
            pty.pump(100);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        pty.wait_quiet(2, 100);
    }
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

}  // namespace
}  // namespace darerod

int main() {
    using namespace darerod;
    compare_frames("menu", "The menu's own frames");
    compare_frames("animation", "A menu-like animation (a dozen changed cells a frame)");

    const double waiting = cpu_ms_per_second({DAREROD_DRIVER, "keys"});
    const double pausing = cpu_ms_per_second({DAREROD_DRIVER, "pause"});
    const double menu = cpu_ms_per_second({DAREROD_PROGRAM});
    std::printf("CPU time per second (target < 1 ms while idle)\n");
    std::printf("  waiting for a key            %8.3f ms  %s\n", waiting, verdict(waiting < 1));
    std::printf("  pausing (100 ms pauses)      %8.3f ms  %s\n", pausing, verdict(pausing < 1));
    std::printf("  the menu, 8 frames a second  %8.3f ms\n", menu);
    std::printf("  (a bare poll(2) loop waking every 100 ms: %.3f ms)\n",
                bare_poll_loop_ms_per_second());

    const Latency echo = key_to_echo();
    std::printf("Key written to the pty until its echo is read back, %d keys\n", kEchoes);
    std::printf("  median %.0f us, 99th percentile %.0f us (target: median < 1 ms): %s\n",
                echo.median_us, echo.p99_us, verdict(echo.median_us < 1000));
    return 0;
}
