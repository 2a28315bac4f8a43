// The telnet service at scale: N callers on loopback, each served by its own `darerod --telnet`
// as socket activation starts it, drained by one client process; the programs' CPU, memory,
// bytes and frame rate while every caller watches the menu. Beside them in the same window, N
// more callers each served by the bare loop (bench/bare_loop.cpp) replaying the program's own
// frames, so that the machine's other work falls on both alike; the ratio of the two is the
// figure. More than one program may be named, to set one build beside another in one window.
// Run it by hand:
//   build/dev/bench/telnet_scale [--seconds S] [--callers 10,200,1000] [--terminal NAME,...]
//                                [--program DAREROD,...] [--repeat R] [--strace 0|1]
//                                [--starts K]
// First, the start: K connections one after another to each program and to the bare loop's
// one-byte form, the time from connect(2) to the first byte that comes back, the median.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scale_support.hpp"

namespace {

using namespace darerod::bench;

// ---- What the run measures against ----

constexpr int kTargetCallers = 1000;
constexpr double kTargetCoreShare = 0.25;  // of one core, all programs together
constexpr double kTargetPrivateKb = 100;   // each program
constexpr double kTargetFramesPerSecond = 8;
constexpr double kTargetRatio = 1.15;  // the program's CPU a frame over the bare loop's

// ---- Timing ----

constexpr double kDefaultSeconds = 30;
// After the last caller's first paint: the answer to the REP probe has come and been acted on.
constexpr auto kSettle = std::chrono::milliseconds(1500);
constexpr auto kConnectTimeout = std::chrono::seconds(60);
constexpr auto kStraceSeconds = std::chrono::seconds(5);
constexpr int kPollMs = 5;

// One caller: its socket, its telnet, and what it has received.
struct Caller {
    int fd = -1;
    TelnetPeer telnet;
    FrameCount frames;
    std::vector<Burst>* record = nullptr;  // the screen bytes as they came, when recording
};

bool g_measuring = false;  // frames and bytes are being counted

// Takes the telnet commands out of what came, answers them, and counts the screen bytes.
void receive(Caller& c, const std::uint8_t* bytes, std::size_t n) {
    std::vector<std::uint8_t> replies;
    const std::size_t data = telnet_receive(c.telnet, bytes, n, replies);
    // A few dozen bytes on an idle loopback socket: the kernel takes them at once.
    if (!replies.empty() &&
        write(c.fd, replies.data(), replies.size()) != static_cast<ssize_t>(replies.size()))
        std::fprintf(stderr, "telnet_scale: a reply did not go out whole\n");
    if (c.record != nullptr && data > 0) record_bytes(*c.record, c.frames.last_data, bytes, n);
    count_data(c.frames, data, g_measuring);
}

// ---- The programs ----

struct Sample {
    double cpu_ns = 0;  // all programs together
    long waits = 0;     // voluntary context switches: sleeps in poll(2)
    long writes = 0;    // write(2) calls
    Clock::time_point at;
};

Sample sample(const std::vector<pid_t>& pids) {
    Sample s;
    for (pid_t pid : pids) {
        s.cpu_ns += cpu_ns(pid);
        s.waits += proc_field(pid, "status", "voluntary_ctxt_switches");
        s.writes += proc_field(pid, "io", "syscw");
    }
    s.at = Clock::now();
    return s;
}

// What one kind of server did for its callers in the window.
struct Result {
    bool ran = false;
    std::string failure;
    double seconds = 0;
    double core_share = 0;    // all of them together, of one core
    double us_per_frame = 0;  // CPU a frame, each
    double kb_mean = 0, kb_most = 0;
    PrivateParts kb_parts;       // the mean, by where it lies
    double bytes_per_frame = 0;  // a caller's screen bytes a frame
    double bytes_per_write = 0;
    double fps_least = 0, fps_mean = 0, writes_per_second = 0;
    double waits_per_frame = 0, writes_per_frame = 0;
    // One program's syscalls, from strace.
    bool traced = false;
    double polls = 0, sleeping_polls = 0, writes = 0, other = 0;  // a frame
};

// ---- One run ----

struct Options {
    double seconds = kDefaultSeconds;
    std::vector<int> callers = {10, 200, 1000};
    std::vector<std::string> terminals = {"xterm-256color", "ansi-bbs"};
    std::vector<std::string> programs = {DAREROD_PROGRAM};
    int repeat = 1;
    bool strace = true;
    int starts = 50;
};

class Run {
  public:
    Run(int callers, std::string terminal, std::vector<std::string> program)
        : terminal_(std::move(terminal)), callers_(callers), program_(std::move(program)) {}
    ~Run() { end(); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Starts the server and its callers alone, until each has its first paint and settled.
    bool start();
    // The same in steps, for runs side by side: the server, then the callers one at a time
    // (every run's first, then every run's second...), so that all of them reach the same
    // frames of the menu's animation in the window; then the programs found.
    bool launch();
    bool connect(std::size_t caller);
    bool painted() const { return all_painted(); }
    // False, with the reason, when some caller has no first paint or its program is not found.
    bool find_programs();
    // Records the first caller's bytes from its first paint on; record() writes them out.
    void record_from_start() { recording_ = true; }
    // The window: opened, pumped by the caller as long as it lasts, closed.
    void open_window();
    void pump(int timeout_ms);
    void close_window();
    // The first caller's frames for a while, as a file the bare loop replays.
    bool record(const std::string& path);
    void count_syscalls();
    Result result() const { return result_; }

  private:
    bool all_painted() const;
    void end();

    std::string terminal_;
    int callers_;
    std::vector<std::string> program_;  // what serves each caller
    int port_ = 0;
    pid_t activator_ = -1;
    std::vector<Caller> c_;
    std::vector<pid_t> programs_;
    Sample first_;
    Result result_;
    bool recording_ = false;
    std::vector<Burst> bursts_;
};

bool Run::start() {
    if (!launch()) return false;
    for (std::size_t i = 0; i < c_.size(); ++i)
        if (!connect(i)) return false;
    const auto until = Clock::now() + kConnectTimeout;
    while (!all_painted()) {
        if (Clock::now() > until) {
            result_.failure = "not every caller had its first paint within a minute";
            return false;
        }
        pump(kPollMs);
    }
    const auto settled = Clock::now() + kSettle;
    while (Clock::now() < settled)
        pump(kPollMs);
    return find_programs();
}

// Once the activator listens the connections go, and it accepts them one after another.
bool Run::launch() {
    port_ = free_port();
    std::vector<std::string> argv = {"systemd-socket-activate", "--inetd", "--accept", "--listen",
                                     "127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), program_.begin(), program_.end());
    activator_ = spawn(argv, true);
    c_.resize(static_cast<std::size_t>(callers_));
    if (recording_) c_.front().record = &bursts_;
    if (!wait_listening(port_, std::chrono::seconds(5))) {
        result_.failure = "systemd-socket-activate did not listen (is it installed?)";
        return false;
    }
    return true;
}

bool Run::connect(std::size_t i) {
    c_[i].telnet.terminal = terminal_;
    c_[i].fd = connect_to(port_);
    if (c_[i].fd < 0) {
        result_.failure = "connection " + std::to_string(i) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool Run::find_programs() {
    if (!all_painted()) {
        result_.failure = "not every caller had its first paint within a minute";
        return false;
    }
    programs_ = children_of(activator_);
    if (programs_.size() != static_cast<std::size_t>(callers_)) {
        result_.failure = "found " + std::to_string(programs_.size()) + " programs for " +
                          std::to_string(callers_) + " callers";
        return false;
    }
    return true;
}

void Run::pump(int timeout_ms) {
    std::vector<pollfd> fds(c_.size());
    for (std::size_t i = 0; i < c_.size(); ++i)
        fds[i] = {c_[i].fd, POLLIN, 0};
    if (poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
    std::uint8_t bytes[65536];
    for (std::size_t i = 0; i < c_.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = read(c_[i].fd, bytes, sizeof bytes);
        if (n > 0) {
            receive(c_[i], bytes, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            if (result_.failure.empty()) result_.failure = "a caller's connection ended";
            close(c_[i].fd);
            c_[i].fd = -1;  // poll(2) passes over a negative descriptor
        }
    }
}

bool Run::all_painted() const {
    return std::all_of(c_.begin(), c_.end(), [](const Caller& c) {
        return c.telnet.type_sent && c.frames.data_bytes >= kFirstPaintBytes;
    });
}

void Run::open_window() {
    first_ = sample(programs_);
}

void Run::close_window() {
    const Sample last = sample(programs_);
    Result& r = result_;
    r.seconds = std::chrono::duration<double>(last.at - first_.at).count();
    double frames = 0, bursts = 0;
    std::size_t bytes = 0;
    r.fps_least = 1e9;
    for (const Caller& c : c_) {
        const double rate = frames_per_second(c.frames);
        frames += rate * r.seconds;
        r.fps_least = std::min(r.fps_least, rate);
        bursts += static_cast<double>(c.frames.frame_starts.size());
        bytes += c.frames.window_bytes;
    }
    const double ns = last.cpu_ns - first_.cpu_ns;
    r.core_share = ns / 1e9 / r.seconds;
    r.us_per_frame = frames > 0 ? ns / 1e3 / frames : 0;
    r.fps_mean = frames / r.seconds / callers_;
    r.writes_per_second = bursts / r.seconds / callers_;
    r.bytes_per_frame = frames > 0 ? static_cast<double>(bytes) / frames : 0;
    r.bytes_per_write = bursts > 0 ? static_cast<double>(bytes) / bursts : 0;
    r.waits_per_frame = frames > 0 ? static_cast<double>(last.waits - first_.waits) / frames : 0;
    r.writes_per_frame = frames > 0 ? static_cast<double>(last.writes - first_.writes) / frames : 0;
    for (pid_t pid : programs_) {
        const double kb = private_kb(pid);
        r.kb_mean += kb;
        r.kb_most = std::max(r.kb_most, kb);
        const PrivateParts parts = private_parts(pid);
        r.kb_parts.program += parts.program;
        r.kb_parts.heap += parts.heap;
        r.kb_parts.stack += parts.stack;
        r.kb_parts.libraries += parts.libraries;
    }
    const double count = static_cast<double>(std::max<std::size_t>(programs_.size(), 1));
    r.kb_mean /= count;
    for (double* part :
         {&r.kb_parts.program, &r.kb_parts.heap, &r.kb_parts.stack, &r.kb_parts.libraries})
        *part /= count;
    r.ran = r.failure.empty();
}

// The bursts up to the one that completes the first paint (and the telnet before it) are left
// out: the replay starts with the first frame after it, as the program's callers do.
bool Run::record(const std::string& path) {
    const auto until = Clock::now() + kRecordSeconds;
    while (Clock::now() < until)
        pump(kPollMs);
    c_.front().record = nullptr;
    std::size_t first = 0, bytes = 0;
    while (first < bursts_.size() && bytes < kFirstPaintBytes)
        bytes += bursts_[first++].bytes.size();
    bursts_.erase(bursts_.begin(), bursts_.begin() + static_cast<long>(first));
    const double mean = write_frames(bursts_, path);
    if (mean < 0) {
        result_.failure = "the program wrote too few frames to record";
        return false;
    }
    std::printf("Recorded %zu bursts of one caller from its first paint on, %.1f bytes a frame\n",
                bursts_.size(), mean);
    return true;
}

// One program's syscalls for a few seconds, while its caller keeps draining: the polls, poll(2)
// or ppoll(2) (and which of them slept, having a timeout), the writes, the rest.
void Run::count_syscalls() {
    if (programs_.empty()) return;
    const std::string log = "/tmp/telnet_scale_strace." + std::to_string(getpid());
    const pid_t traced = programs_.front();
    const pid_t strace = spawn({"strace", "-qq", "-o", log, "-p", std::to_string(traced)}, true);
    const auto until = Clock::now() + kStraceSeconds;
    while (Clock::now() < until)
        pump(kPollMs);
    kill(strace, SIGINT);  // strace detaches and writes what it saw
    int status = 0;
    waitpid(strace, &status, 0);
    std::ifstream in(log);
    std::string line;
    Result& r = result_;
    while (std::getline(in, line)) {
        if (line.rfind("poll(", 0) == 0) {
            ++r.polls;
            // "poll([...], 2, 125)   = 0 (Timeout)": a zero timeout only looks, it never sleeps.
            const std::size_t end = line.rfind(')', line.find(" = "));
            const std::size_t comma = line.rfind(", ", end);
            if (end != std::string::npos && comma != std::string::npos &&
                line.compare(comma, end - comma, ", 0") != 0)
                ++r.sleeping_polls;
        } else if (line.rfind("ppoll(", 0) == 0) {
            // "ppoll([...], 1, {tv_sec=0, tv_nsec=125000000}, NULL, 0) = 0 (Timeout)"; NULL
            // for no timeout at all.
            ++r.polls;
            if (line.find("{tv_sec=0, tv_nsec=0}") == std::string::npos) ++r.sleeping_polls;
        } else if (line.rfind("write(", 0) == 0) {
            ++r.writes;
        } else if (!line.empty() && line[0] != '+' && line[0] != '-' &&
                   line.rfind("restart_syscall", 0) != 0) {
            ++r.other;
        }
    }
    std::remove(log.c_str());
    r.traced = WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 127);
    r.traced = r.traced && r.polls > 0;
    // Which connection is the traced program's is not known here; every caller's frame rate
    // is the same within a few hundredths, so the mean stands for it.
    const double frames = r.fps_mean * std::chrono::duration<double>(kStraceSeconds).count();
    if (frames > 0) {
        r.polls /= frames;
        r.sleeping_polls /= frames;
        r.writes /= frames;
        r.other /= frames;
    }
}

// The callers hang up first, so each program ends as after a hang-up; whatever is left
// is ended by its process id, and the activator last.
void Run::end() {
    for (Caller& c : c_) {
        if (c.fd >= 0) close(c.fd);
        c.fd = -1;
    }
    if (activator_ < 0) return;
    usleep(300'000);
    for (pid_t pid : children_of(activator_))
        kill(pid, SIGKILL);
    kill(activator_, SIGTERM);
    waitpid(activator_, nullptr, 0);
    activator_ = -1;
}

// ---- Reporting ----

void print_result(const char* name, const Result& r, const Result* bare, int callers) {
    std::printf("  %s\n", name);
    if (!r.ran) {
        std::printf("    could not run: %s\n", r.failure.c_str());
        return;
    }
    const double scaled = r.core_share * kTargetCallers / callers;
    std::printf("    CPU, all of them          %6.1f %% of one core  (%.1f %% scaled to %d)\n",
                100 * r.core_share, 100 * scaled, kTargetCallers);
    std::printf("    CPU per frame each        %6.1f us", r.us_per_frame);
    if (bare != nullptr && bare->ran && bare->us_per_frame > 0)
        std::printf("  = %.2f x the bare loop's %.1f us (target at most %.2f: %s)",
                    r.us_per_frame / bare->us_per_frame, bare->us_per_frame, kTargetRatio,
                    verdict(r.us_per_frame <= kTargetRatio * bare->us_per_frame));
    std::printf("\n    private memory each       %6.0f kB mean, %.0f kB most", r.kb_mean,
                r.kb_most);
    if (bare != nullptr)
        std::printf("  (target at most %.0f kB: %s)", kTargetPrivateKb,
                    verdict(r.kb_most <= kTargetPrivateKb));
    std::printf(
        "\n    private kB by where       %6.1f its own data and bss, %.1f heap, %.1f stack, "
        "%.1f the C library's and the loader's",
        r.kb_parts.program, r.kb_parts.heap, r.kb_parts.stack, r.kb_parts.libraries);
    std::printf("\n    bytes per frame a caller  %6.1f  (%.1f per burst)\n", r.bytes_per_frame,
                r.bytes_per_write);
    std::printf("    frames per second         %6.2f least, %.2f mean, %.2f bursts/s", r.fps_least,
                r.fps_mean, r.writes_per_second);
    if (bare != nullptr)
        std::printf("  (target %.0f: %s)", kTargetFramesPerSecond,
                    verdict(r.fps_least >= kTargetFramesPerSecond * kFrameRateSlack));
    std::printf("\n    per frame, all of them    %6.2f waits (sleeps in poll), %.2f writes\n",
                r.waits_per_frame, r.writes_per_frame);
    if (r.traced)
        std::printf(
            "    per frame, one of them    %6.2f polls (%.2f sleeping), %.2f writes, %.2f other"
            " calls  (strace, %.0f s)\n",
            r.polls, r.sleeping_polls, r.writes, r.other,
            std::chrono::duration<double>(kStraceSeconds).count());
    if (bare != nullptr && scaled >= kTargetCoreShare)
        std::printf("    (all of them scaled to %d: %.1f %%, over the %.0f %% target)\n",
                    kTargetCallers, 100 * scaled, 100 * kTargetCoreShare);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Every window's figures, for the medians at the end.
struct Row {
    std::string terminal;
    int callers;
    std::size_t program;  // index into the programs; programs.size() for the bare loop
    Result r;
    double ratio;  // CPU a frame over the bare loop's in the same window; 0 for the loop
};

void print_medians(const Options& o, const std::vector<Row>& rows) {
    std::printf(
        "\nMedians of %d window%s each: CPU a frame (us, from schedstat), its ratio to the bare"
        " loop's in the same window, private kB, bytes a frame\n",
        o.repeat, o.repeat == 1 ? "" : "s");
    std::printf("  %-16s %6s  %-40s %9s %7s %8s %8s\n", "terminal", "N", "serving", "us/frame",
                "ratio", "kB", "bytes");
    for (const std::string& terminal : o.terminals)
        for (int callers : o.callers)
            for (std::size_t p = 0; p <= o.programs.size(); ++p) {
                std::vector<double> us, ratio, kb, bytes;
                for (const Row& row : rows)
                    if (row.terminal == terminal && row.callers == callers && row.program == p &&
                        row.r.ran) {
                        us.push_back(row.r.us_per_frame);
                        ratio.push_back(row.ratio);
                        kb.push_back(row.r.kb_most);
                        bytes.push_back(row.r.bytes_per_frame);
                    }
                if (us.empty()) continue;
                const bool bare = p == o.programs.size();
                const std::string name = bare ? "bare loop" : o.programs[p] + " --telnet";
                char ratio_text[16] = "1";
                if (!bare) std::snprintf(ratio_text, sizeof ratio_text, "%.2f", median(ratio));
                std::printf("  %-16s %6d  %-40s %9.1f %7s %8.0f %8.1f\n", terminal.c_str(), callers,
                            name.c_str(), median(us), ratio_text, median(kb), median(bytes));
            }
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        if (name == "--seconds") {
            o.seconds = std::atof(argv[i + 1]);
        } else if (name == "--callers") {
            o.callers.clear();
            for (const std::string& n : split(argv[i + 1]))
                o.callers.push_back(std::atoi(n.c_str()));
        } else if (name == "--terminal") {
            o.terminals = split(argv[i + 1]);
        } else if (name == "--program") {
            o.programs = split(argv[i + 1]);
        } else if (name == "--repeat") {
            o.repeat = std::atoi(argv[i + 1]);
        } else if (name == "--strace") {
            o.strace = std::atoi(argv[i + 1]) != 0;
        } else if (name == "--starts") {
            o.starts = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "telnet_scale: unknown option %s\n", argv[i]);
            std::exit(2);
        }
    }
    const bool bad_callers = o.callers.empty() || std::any_of(o.callers.begin(), o.callers.end(),
                                                              [](int n) { return n <= 0; });
    if (argc % 2 == 0 || o.seconds <= 0 || o.repeat < 1 || bad_callers || o.programs.empty() ||
        o.terminals.empty() || o.starts < 0) {
        std::fprintf(stderr,
                     "usage: telnet_scale [--seconds S] [--callers N,N...]"
                     " [--terminal NAME,NAME...] [--program DAREROD,...] [--repeat R]"
                     " [--strace 0|1] [--starts K]\n");
        std::exit(2);
    }
    return o;
}

// ---- The start ----

// Milliseconds from connect(2) to the first byte, for `times` connections one after another
// to a server started as the callers' are; empty when it could not be started.
std::vector<double> first_bytes(const std::vector<std::string>& program, int times) {
    const int port = free_port();
    std::vector<std::string> argv = {"systemd-socket-activate", "--inetd", "--accept", "--listen",
                                     "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), program.begin(), program.end());
    const pid_t activator = spawn(argv, true);
    std::vector<double> ms;
    if (wait_listening(port, std::chrono::seconds(5))) {
        for (int i = 0; i < times; ++i) {
            const auto from = Clock::now();
            const int fd = connect_to(port);
            if (fd < 0) break;
            pollfd in{fd, POLLIN, 0};
            std::uint8_t byte = 0;
            if (poll(&in, 1, 5000) == 1 && read(fd, &byte, 1) == 1)
                ms.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - from).count());
            close(fd);
            // The program ends on the hang-up; the next start should not share the CPU with it.
            usleep(20'000);
        }
    }
    usleep(300'000);
    for (pid_t pid : children_of(activator))
        kill(pid, SIGKILL);
    kill(activator, SIGTERM);
    waitpid(activator, nullptr, 0);
    return ms;
}

double median(std::vector<double> v);

void print_starts(const Options& o) {
    if (o.starts == 0) return;
    std::printf(
        "The start: connect(2) to the first byte, %d connections one after another"
        " (load average %s)\n",
        o.starts, load_average().c_str());
    const std::vector<double> bare = first_bytes({BARE_LOOP_PROGRAM, "--one-byte"}, o.starts);
    const double floor = median(bare);
    std::printf("  %-50s %6.2f ms median\n", "a program that writes one byte", floor);
    for (const std::string& program : o.programs) {
        const std::vector<double> ms = first_bytes({program, "--telnet"}, o.starts);
        if (ms.empty()) {
            std::printf("  %-50s could not be started\n", program.c_str());
            continue;
        }
        const double m = median(ms);
        std::printf("  %-50s %6.2f ms median, %.2f ms more than one byte's\n",
                    (program + " --telnet").c_str(), m, m - floor);
    }
    std::fflush(stdout);
}

// The programs and the bare loop, N callers each, started one after another and then
// measured in one window.
void run_window(const Options& o, const std::string& terminal, int callers,
                const std::string& frames, std::vector<Row>& rows) {
    std::vector<std::unique_ptr<Run>> runs;
    for (const std::string& program : o.programs)
        runs.push_back(std::make_unique<Run>(callers, terminal,
                                             std::vector<std::string>{program, "--telnet"}));
    runs.push_back(std::make_unique<Run>(callers, terminal,
                                         std::vector<std::string>{BARE_LOOP_PROGRAM, frames}));
    std::vector<Run*> ready;
    for (auto& run : runs)
        if (run->launch()) ready.push_back(run.get());
    for (std::size_t i = 0; i < static_cast<std::size_t>(callers); ++i)
        for (Run* run : ready)
            run->connect(i);
    const auto paint_until = Clock::now() + kConnectTimeout;
    const auto all_painted = [&] {
        return std::all_of(ready.begin(), ready.end(), [](const Run* r) { return r->painted(); });
    };
    while (!all_painted() && Clock::now() < paint_until)
        for (Run* run : ready)
            run->pump(1);
    const auto settled = Clock::now() + kSettle;
    while (Clock::now() < settled)
        for (Run* run : ready)
            run->pump(1);
    std::erase_if(ready, [](Run* r) { return !r->find_programs(); });
    for (Run* run : ready)
        run->open_window();
    g_measuring = true;
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(o.seconds));
    while (Clock::now() < until)
        for (Run* run : ready)
            run->pump(std::max(1, kPollMs / static_cast<int>(ready.size())));
    g_measuring = false;
    for (Run* run : ready)
        run->close_window();
    if (o.strace)
        for (std::size_t p = 0; p + 1 < runs.size(); ++p)
            if (runs[p]->result().ran) runs[p]->count_syscalls();
    const Result bare = runs.back()->result();
    for (std::size_t p = 0; p < runs.size(); ++p) {
        const Result r = runs[p]->result();
        const bool is_bare = p + 1 == runs.size();
        const std::string name =
            is_bare ? "the bare loop (" BARE_LOOP_PROGRAM ")" : o.programs[p] + " --telnet";
        print_result(name.c_str(), r, is_bare ? nullptr : &bare, callers);
        const double ratio =
            !is_bare && bare.ran && bare.us_per_frame > 0 ? r.us_per_frame / bare.us_per_frame : 0;
        rows.push_back({terminal, callers, p, r, ratio});
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    std::printf(
        "Each server started per connection by systemd-socket-activate --inetd --accept on"
        " loopback; one client answering telnet as an 80 x 25 terminal. The bare loop replays"
        " the first program's own frames, recorded from one caller. CPU from"
        " /proc/PID/schedstat; kB: Private_Clean + Private_Dirty.\n");
    print_starts(o);
    const std::string frames = "/tmp/telnet_scale_frames." + std::to_string(getpid());
    std::vector<Row> rows;
    for (const std::string& terminal : o.terminals) {
        {
            Run recording(1, terminal, {o.programs.front(), "--telnet"});
            recording.record_from_start();
            if (!recording.start() || !recording.record(frames)) {
                std::printf("%s: could not record frames: %s\n", terminal.c_str(),
                            recording.result().failure.c_str());
                continue;
            }
        }
        for (int callers : o.callers) {
            const std::size_t sides = o.programs.size() + 1;
            const std::size_t wanted = sides * static_cast<std::size_t>(callers);
            const std::size_t limit = raise_descriptor_limit(wanted + 64);
            if (limit < wanted + 16) {
                std::printf("%d callers: only %zu descriptors may be open here (RLIMIT_NOFILE)\n",
                            callers, limit);
                continue;
            }
            for (int i = 0; i < o.repeat; ++i) {
                std::printf(
                    "\n%d callers on each, terminal type %s, window %d of %d"
                    " (load average %s)\n",
                    callers, terminal.c_str(), i + 1, o.repeat, load_average().c_str());
                run_window(o, terminal, callers, frames, rows);
                std::fflush(stdout);
            }
        }
    }
    std::remove(frames.c_str());
    print_medians(o, rows);
    return 0;
}
