// The telnet service at scale: N callers on loopback, each served by its own `darerod --telnet`
// as socket activation starts it, drained by one client process; the programs' CPU, memory,
// bytes and frame rate while every caller watches the menu. Run it by hand:
//   build/dev/bench/telnet_scale [--seconds S] [--callers 100,250,500,1000] [--terminal NAME]
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "scale_support.hpp"

namespace {

using namespace darerod::bench;

// ---- What the run measures against ----

constexpr int kTargetCallers = 1000;
constexpr double kTargetCoreShare = 0.25;  // of one core, all programs together
constexpr double kTargetPrivateKb = 512;   // each program
constexpr double kTargetFramesPerSecond = 8;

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

// ---- One run ----

struct Options {
    double seconds = kDefaultSeconds;
    std::vector<int> callers = {100, 250, 500, 1000};
    std::vector<std::string> terminals = {"xterm-256color", "ansi-bbs"};
};

class Run {
  public:
    Run(int callers, std::string terminal, std::vector<std::string> program)
        : terminal_(std::move(terminal)), callers_(callers), program_(std::move(program)) {}
    ~Run() { end(); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    bool start();
    void measure(double seconds);
    void count_syscalls();
    void report() const;
    void report_floor() const;

  private:
    bool connect_all();
    void pump(int timeout_ms);
    bool all_painted() const;
    void end();

    std::string terminal_;
    int callers_;
    std::vector<std::string> program_;  // what serves each caller
    int port_ = 0;
    pid_t activator_ = -1;
    std::vector<Caller> c_;
    std::vector<pid_t> programs_;
    Sample first_, last_;
    std::vector<double> private_kb_;
    // One caller's syscalls, from strace.
    bool traced_ = false;
    double traced_frames_ = 0;
    double traced_writes_ = 0, traced_polls_ = 0, traced_sleeping_polls_ = 0, traced_other_ = 0;
    std::string failure_;
};

bool Run::start() {
    port_ = free_port();
    std::vector<std::string> argv = {"systemd-socket-activate", "--inetd", "--accept", "--listen",
                                     "127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), program_.begin(), program_.end());
    activator_ = spawn(argv, true);
    if (!connect_all()) return false;
    const auto until = Clock::now() + kConnectTimeout;
    while (!all_painted()) {
        if (Clock::now() > until) {
            failure_ = "not every caller had its first paint within a minute";
            return false;
        }
        pump(kPollMs);
    }
    const auto settled = Clock::now() + kSettle;
    while (Clock::now() < settled)
        pump(kPollMs);
    programs_ = children_of(activator_);
    if (programs_.size() != static_cast<std::size_t>(callers_)) {
        failure_ = "found " + std::to_string(programs_.size()) + " programs for " +
                   std::to_string(callers_) + " callers";
        return false;
    }
    return true;
}

// Once the activator listens the connections go at once, and it accepts them one after
// another.
bool Run::connect_all() {
    c_.resize(static_cast<std::size_t>(callers_));
    if (!wait_listening(port_, std::chrono::seconds(5))) {
        failure_ = "systemd-socket-activate did not listen (is it installed?)";
        return false;
    }
    for (std::size_t i = 0; i < c_.size(); ++i) {
        c_[i].telnet.terminal = terminal_;
        c_[i].fd = connect_to(port_);
        if (c_[i].fd < 0) {
            failure_ = "connection " + std::to_string(i) + ": " + std::strerror(errno);
            return false;
        }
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
            if (failure_.empty()) failure_ = "a caller's connection ended";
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

void Run::measure(double seconds) {
    first_ = sample(programs_);
    g_measuring = true;
    const auto until = first_.at + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(seconds));
    while (Clock::now() < until)
        pump(kPollMs);
    g_measuring = false;
    last_ = sample(programs_);
    for (pid_t pid : programs_)
        private_kb_.push_back(private_kb(pid));
}

// One program's syscalls for a few seconds, while its caller keeps draining: the polls (and
// which of them slept, having a timeout), the writes, the rest.
void Run::count_syscalls() {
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
    while (std::getline(in, line)) {
        if (line.rfind("poll(", 0) == 0) {
            ++traced_polls_;
            // "poll([...], 2, 125) = 0 (Timeout)": a zero timeout only looks, it never sleeps.
            const std::size_t end = line.find(") = ");
            const std::size_t comma = line.rfind(", ", end);
            if (end != std::string::npos && comma != std::string::npos &&
                line.compare(comma, end - comma, ", 0") != 0)
                ++traced_sleeping_polls_;
        } else if (line.rfind("write(", 0) == 0) {
            ++traced_writes_;
        } else if (!line.empty() && line[0] != '+' && line[0] != '-' &&
                   line.rfind("restart_syscall", 0) != 0) {
            ++traced_other_;
        }
    }
    std::remove(log.c_str());
    traced_ = WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 127);
    traced_ = traced_ && traced_polls_ > 0;
    // Which connection is the traced program's is not known here; every caller's frame rate
    // is the same within a few hundredths, so the mean stands for it.
    double rate = 0;
    for (const Caller& c : c_)
        rate += frames_per_second(c.frames);
    traced_frames_ = rate / static_cast<double>(c_.size()) *
                     std::chrono::duration<double>(kStraceSeconds).count();
}

void Run::report() const {
    std::printf("%d callers, terminal type %s\n", callers_, terminal_.c_str());
    if (!failure_.empty() && programs_.empty()) {
        std::printf("  could not run: %s\n", failure_.c_str());
        return;
    }
    const double seconds = std::chrono::duration<double>(last_.at - first_.at).count();
    double frames = 0, least = 1e9, bursts = 0;
    std::size_t bytes = 0;
    for (const Caller& c : c_) {
        const double rate = frames_per_second(c.frames);
        frames += rate * seconds;
        least = std::min(least, rate);
        bursts += static_cast<double>(c.frames.frame_starts.size());
        bytes += c.frames.window_bytes;
    }
    const double share = (last_.cpu_ns - first_.cpu_ns) / 1e9 / seconds;
    const double scaled = share * kTargetCallers / callers_;
    const double mean_rate = frames / seconds / callers_;
    double mean_kb = 0, most_kb = 0;
    for (double kb : private_kb_) {
        mean_kb += kb;
        most_kb = std::max(most_kb, kb);
    }
    mean_kb /= static_cast<double>(private_kb_.size());
    std::printf("  window %.1f s after every first paint\n", seconds);
    std::printf(
        "  CPU, all programs          %6.1f %% of one core  (%.1f %% scaled to %d; target"
        " < %.0f %%: %s)\n",
        100 * share, 100 * scaled, kTargetCallers, 100 * kTargetCoreShare,
        verdict(scaled < kTargetCoreShare));
    std::printf("  CPU per frame per program  %6.1f us\n",
                (last_.cpu_ns - first_.cpu_ns) / 1e3 / frames);
    std::printf(
        "  private memory per program %6.0f kB mean, %.0f kB most  (target < %.0f kB: %s)\n",
        mean_kb, most_kb, kTargetPrivateKb, verdict(most_kb < kTargetPrivateKb));
    std::printf("  bytes per frame per caller %6.1f  (%.1f per write)\n",
                static_cast<double>(bytes) / frames, static_cast<double>(bytes) / bursts);
    std::printf(
        "  frames per second a caller %6.2f least, %.2f mean  (%.2f writes/s mean;"
        " target %.0f: %s)\n",
        least, mean_rate, bursts / seconds / callers_, kTargetFramesPerSecond,
        verdict(least >= kTargetFramesPerSecond * 0.98));
    std::printf("  per frame, all programs    %6.2f waits (sleeps in poll), %.2f writes\n",
                static_cast<double>(last_.waits - first_.waits) / frames,
                static_cast<double>(last_.writes - first_.writes) / frames);
    if (traced_) {
        std::printf(
            "  per frame, one program     %6.2f polls (%.2f sleeping), %.2f writes, %.2f"
            " other calls  (strace, %.0f s; target 1 wait, 1 write)\n",
            traced_polls_ / traced_frames_, traced_sleeping_polls_ / traced_frames_,
            traced_writes_ / traced_frames_, traced_other_ / traced_frames_,
            std::chrono::duration<double>(kStraceSeconds).count());
    } else {
        std::printf("  (strace could not trace a program: no syscall counts)\n");
    }
    if (!failure_.empty()) std::printf("  note: %s\n", failure_.c_str());
}

void Run::report_floor() const {
    if (!failure_.empty() || programs_.empty()) {
        std::printf("  could not run: %s\n", failure_.c_str());
        return;
    }
    const double seconds = std::chrono::duration<double>(last_.at - first_.at).count();
    double frames = 0;
    for (const Caller& c : c_)
        frames += frames_per_second(c.frames) * seconds;
    const double share = (last_.cpu_ns - first_.cpu_ns) / 1e9 / seconds;
    std::printf("  CPU, all of them %.1f %% of one core; %.1f us per frame each\n", 100 * share,
                (last_.cpu_ns - first_.cpu_ns) / 1e3 / frames);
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
        } else {
            std::fprintf(stderr, "telnet_scale: unknown option %s\n", argv[i]);
            std::exit(2);
        }
    }
    if (argc % 2 == 0 || o.seconds <= 0) {
        std::fprintf(stderr,
                     "usage: telnet_scale [--seconds S] [--callers N,N...]"
                     " [--terminal NAME,NAME...]\n");
        std::exit(2);
    }
    return o;
}

// ---- The floor ----

constexpr int kFloorFrameBytes = 50;  // about what a menu frame writes

// What any program serving a caller 8 frames a second pays on this machine: one poll(2) with
// a 125 ms timeout and one small write(2) a frame, on a socket set up as the program sets its
// own, after a first paint the client recognises. Runs as the callers' program.
[[noreturn]] void serve_floor() {
    const int fd = STDIN_FILENO;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int send_buffer = 32 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    const int no_delay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    std::vector<std::uint8_t> paint = {
        kIac, kDo, kOptionTerminalType, kIac, kSb, kOptionTerminalType, kTypeSend, kIac, kSe};
    paint.resize(paint.size() + kFirstPaintBytes + 100, 'x');
    if (write(fd, paint.data(), paint.size()) < 0) _exit(1);
    const std::uint8_t frame[kFloorFrameBytes] = {};
    for (;;) {
        pollfd in{fd, POLLIN, 0};
        if (poll(&in, 1, 125) > 0) {
            std::uint8_t bytes[512];
            if (read(fd, bytes, sizeof bytes) == 0) _exit(0);
        }
        if (write(fd, frame, sizeof frame) < 0 && errno != EAGAIN) _exit(0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--serve-floor") serve_floor();
    const Options options = parse(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    std::printf(
        "One darerod --telnet per caller, started by systemd-socket-activate --inetd"
        " --accept; one client answering telnet as an 80 x 25 terminal.\n");
    for (const std::string& terminal : options.terminals) {
        for (int callers : options.callers) {
            const std::size_t limit =
                raise_descriptor_limit(static_cast<std::size_t>(callers) + 64);
            if (limit < static_cast<std::size_t>(callers) + 16) {
                std::printf("%d callers: only %zu descriptors may be open here (RLIMIT_NOFILE)\n",
                            callers, limit);
                continue;
            }
            Run run(callers, terminal, {DAREROD_PROGRAM, "--telnet"});
            if (run.start()) {
                run.measure(options.seconds);
                run.count_syscalls();
            }
            run.report();
            std::fflush(stdout);
        }
    }
    const int most = *std::max_element(options.callers.begin(), options.callers.end());
    std::printf(
        "The floor: %d callers each served by a loop of one poll(2) and one %d-byte"
        " write(2) every 125 ms\n",
        most, kFloorFrameBytes);
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) < 0) return 0;
    Run floor(most, "floor", {self, "--serve-floor"});
    if (floor.start()) floor.measure(options.seconds);
    floor.report_floor();
    return 0;
}
