// A flood of keys on each road (the tty, telnet, the door, the WebSocket): how fast the
// program takes it and what each megabyte costs it in CPU, on the menu, in a full field and
// in a field that still echoes, beside the machine's bare read loop (poll and a 512-byte read,
// the program's own read size) on the same kind of descriptor in the same run. The sender
// writes as fast as the descriptor takes; what it took is what was written less what still
// waits in the kernel's queues. CPU is the scheduler's run time from /proc/PID/schedstat.
//
//   key_flood [seconds per flood] [program]
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "scale_support.hpp"
#include "support/child_process.hpp"
#include "support/websocket_peer.hpp"

namespace {

using namespace std::chrono_literals;
using darerod::bench::Clock;
using darerod::bench::cpu_ns;

enum class Road { kTty, kTelnet, kDoor, kWebSocket };
constexpr const char* kRoadNames[] = {"tty", "telnet", "door", "websocket"};
constexpr int kDoorHandle = 7;
constexpr std::size_t kMessagePayload = 16 * 1024;  // the WebSocket flood's message size

struct Scene {
    const char* name;
    std::string enter;    // the keys that bring the program there from the menu
    std::string pattern;  // the flood, repeated
};

// One end of the flood: the process that reads it, the descriptor we write, and the one whose
// queue holds what it has not read yet (the served socket, the pty's slave).
struct Reader {
    pid_t pid = -1;
    int feed = -1;
    int queue = -1;
    bool tcp = true;
    Road road = Road::kTelnet;
};

[[noreturn]] void fail(const std::string& what) {
    std::perror(what.c_str());
    std::exit(2);
}

pid_t start(const std::function<void()>& in_child) {
    const pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        in_child();
        _exit(127);
    }
    return pid;
}

void exec_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDERR_FILENO);  // the sysop's log line
    execv(args[0], args.data());
}

// The bare loop: what the machine spends to take bytes off a descriptor and nothing more.
[[noreturn]] void bare_loop(int fd) {
    for (;;) {
        pollfd in{fd, POLLIN, 0};
        if (poll(&in, 1, -1) < 0) _exit(1);
        std::uint8_t bytes[512];
        if (read(fd, bytes, sizeof bytes) <= 0) _exit(0);
    }
}

// A pty of 80 x 25 whose slave the reader gets as its terminal.
Reader on_pty(bool bare, const std::string& program) {
    Reader r;
    r.tcp = false;
    r.road = Road::kTty;
    r.feed = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (r.feed < 0 || grantpt(r.feed) != 0 || unlockpt(r.feed) != 0) fail("posix_openpt");
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 25;
    ioctl(r.feed, TIOCSWINSZ, &size);
    const std::string name = ptsname(r.feed);
    r.queue = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (r.queue < 0) fail("open the pty");
    r.pid = start([&] {
        setsid();
        const int slave = open(name.c_str(), O_RDWR);
        ioctl(slave, TIOCSCTTY, 0);
        if (bare) {
            termios raw{};
            tcgetattr(slave, &raw);
            cfmakeraw(&raw);
            tcsetattr(slave, TCSANOW, &raw);
            bare_loop(slave);
        }
        for (int fd = 0; fd < 3; ++fd)
            dup2(slave, fd);
        setenv("TERM", "xterm-256color", 1);
        setenv("LC_ALL", "C.UTF-8", 1);
        exec_program({program});
    });
    fcntl(r.feed, F_SETFL, fcntl(r.feed, F_GETFL) | O_NONBLOCK);
    return r;
}

Reader on_socket(Road road, bool bare, const std::string& program) {
    Reader r;
    r.road = road;
    const darerod::testing::LoopbackConnection c = darerod::testing::connect_loopback();
    r.feed = c.caller;
    r.queue = c.served;
    r.pid = start([&] {
        if (bare) bare_loop(c.served);
        if (road == Road::kDoor) {
            dup2(c.served, kDoorHandle);
            std::ofstream("DOOR32.SYS")
                << "2\r\n"
                << kDoorHandle << "\r\n38400\r\nZiNK BBS\r\n1\r\nAnn\r\nZorro\r\n"
                << "20\r\n60\r\n1\r\n1\r\n";
            exec_program({program, "--door32", "DOOR32.SYS"});
        }
        dup2(c.served, 0);
        dup2(c.served, 1);
        exec_program({program, road == Road::kTelnet ? "--telnet" : "--websocket"});
    });
    fcntl(r.feed, F_SETFL, fcntl(r.feed, F_GETFL) | O_NONBLOCK);
    return r;
}

void end(Reader& r) {
    close(r.feed);
    close(r.queue);
    kill(r.pid, SIGKILL);
    waitpid(r.pid, nullptr, 0);  // reaps it, or finds it reaped
}

// Reads and drops what the reader wrote, for a while.
void drain(const Reader& r, int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        pollfd in{r.feed, POLLIN, 0};
        poll(&in, 1, 10);
        char bytes[65536];
        while (read(r.feed, bytes, sizeof bytes) > 0) {
        }
    }
}

// The bytes on the wire that carry `keys` on the reader's road.
std::string wire(const Reader& r, const std::string& keys) {
    if (r.road != Road::kWebSocket) return keys;
    return darerod::testing::client_frame(2, keys);
}

void send_all(const Reader& r, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = write(r.feed, bytes.data() + at, bytes.size() - at);
        if (n > 0) at += static_cast<std::size_t>(n);
        drain(r, 1);
    }
}

// What was written and is not read yet: in our send queue and in the reader's receive queue.
std::size_t queued(const Reader& r) {
    int ours = 0;
    int theirs = 0;
    if (r.tcp) ioctl(r.feed, SIOCOUTQ, &ours);
    ioctl(r.queue, FIONREAD, &theirs);
    return static_cast<std::size_t>(ours) + static_cast<std::size_t>(theirs);
}

struct Figures {
    double mb_per_s = 0;
    double cpu_s_per_mb = 0;
    double cpu_share = 0;  // of one core
};

// Floods for `seconds`, measuring after a short run-in; megabytes are of keys, not of frames.
Figures flood(const Reader& r, const std::string& pattern, double seconds) {
    std::string keys;
    while (keys.size() < kMessagePayload)
        keys += pattern;
    keys.resize(kMessagePayload - kMessagePayload % pattern.size());
    const std::string chunk = wire(r, keys);
    const double keys_per_wire_byte =
        static_cast<double>(keys.size()) / static_cast<double>(chunk.size());
    std::size_t written = 0;
    std::size_t at = 0;  // in chunk
    const auto run_in = Clock::now() + std::chrono::milliseconds(300);
    const auto until = run_in + std::chrono::duration<double>(seconds);
    bool measuring = false;
    double taken_at_start = 0, cpu_at_start = 0;
    Clock::time_point started;
    char sink[65536];
    for (;;) {
        const auto now = Clock::now();
        if (!measuring && now >= run_in) {
            measuring = true;
            started = now;
            taken_at_start = static_cast<double>(written - queued(r));
            cpu_at_start = cpu_ns(r.pid);
        }
        if (now >= until) break;
        pollfd fds{r.feed, POLLIN | POLLOUT, 0};
        poll(&fds, 1, 10);
        if (fds.revents & POLLIN)
            while (read(r.feed, sink, sizeof sink) > 0) {
            }
        if (fds.revents & POLLOUT) {
            const ssize_t n = write(r.feed, chunk.data() + at, chunk.size() - at);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                at = (at + static_cast<std::size_t>(n)) % chunk.size();
            }
        }
        if (fds.revents & (POLLHUP | POLLERR)) break;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const double taken =
        (static_cast<double>(written - queued(r)) - taken_at_start) * keys_per_wire_byte / 1e6;
    const double cpu = (cpu_ns(r.pid) - cpu_at_start) / 1e9;
    Figures f;
    f.mb_per_s = taken / elapsed;
    f.cpu_s_per_mb = taken > 0 ? cpu / taken : 0;
    f.cpu_share = cpu / elapsed;
    return f;
}

Reader start_reader(Road road, bool bare, const std::string& program) {
    return road == Road::kTty ? on_pty(bare, program) : on_socket(road, bare, program);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const std::string program =
        std::filesystem::absolute(argc > 2 ? argv[2] : DAREROD_PROGRAM).string();
    signal(SIGPIPE, SIG_IGN);
    const auto dir =
        std::filesystem::temp_directory_path() / ("darerod-key-flood-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);  // where a form's report would go

    const Scene scenes[] = {
        {"menu", "", "x"},
        {"full field", "\r", "x"},
        {"echoing field", "\r", "x\x7f"},  // a letter and Backspace: every key echoes
    };
    std::printf("key flood: %s, %.1f s a flood, load %s\n", program.c_str(), seconds,
                darerod::bench::load_average().c_str());
    std::printf("%-10s %-14s %10s %12s %8s   %10s %12s\n", "road", "where", "MB/s", "CPU s/MB",
                "core", "bare MB/s", "bare s/MB");
    for (Road road : {Road::kTty, Road::kTelnet, Road::kDoor, Road::kWebSocket}) {
        for (const Scene& scene : scenes) {
            Reader r = start_reader(road, false, program);
            if (road == Road::kWebSocket) send_all(r, darerod::testing::upgrade_request());
            drain(r, 1500);  // a telnet caller that answers nothing gets the menu after 1 s
            if (!scene.enter.empty()) {
                send_all(r, wire(r, scene.enter));
                drain(r, 1500);  // the Enter's pause, then the form
            }
            const Figures program_figures = flood(r, scene.pattern, seconds);
            // On the menu, an Esc 3 s after the flood ends the program: the flood has left
            // the menu's fifteen keys at most, and the Esc is not among those dropped.
            std::string esc_ends = "";
            if (scene.enter.empty()) {
                drain(r, 3000);
                send_all(r, wire(r, "\x1b"));
                const auto sent = Clock::now();
                int status = 0;
                while (waitpid(r.pid, &status, WNOHANG) == 0 && Clock::now() - sent < 15s)
                    drain(r, 10);
                char text[64];
                std::snprintf(text, sizeof text, "   Esc after: %s in %.1f s",
                              WIFEXITED(status) ? "ended" : "still running",
                              std::chrono::duration<double>(Clock::now() - sent).count());
                esc_ends = text;
            }
            end(r);
            Reader bare = start_reader(road, true, program);
            const Figures bare_figures = flood(bare, scene.pattern, seconds);
            end(bare);
            std::printf("%-10s %-14s %10.2f %12.4f %8.2f   %10.2f %12.4f%s\n",
                        kRoadNames[static_cast<int>(road)], scene.name, program_figures.mb_per_s,
                        program_figures.cpu_s_per_mb, program_figures.cpu_share,
                        bare_figures.mb_per_s, bare_figures.cpu_s_per_mb, esc_ends.c_str());
            std::fflush(stdout);
        }
    }
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
    return 0;
}
