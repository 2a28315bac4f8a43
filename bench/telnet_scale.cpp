// The telnet service at scale: N callers on loopback, each served by its own `darerod --telnet`
// as socket activation starts it, drained by one client process; the programs' CPU, memory,
// bytes and frame rate while every caller watches the menu. Run it by hand:
//   build/dev/bench/telnet_scale [--seconds S] [--callers 100,250,500,1000] [--terminal NAME]
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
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
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// ---- What the run measures against ----

constexpr int kTargetCallers = 1000;
constexpr double kTargetCoreShare = 0.25;  // of one core, all programs together
constexpr double kTargetPrivateKb = 512;   // each program
constexpr double kTargetFramesPerSecond = 8;

// ---- Timing ----

constexpr double kDefaultSeconds = 30;
// Frames are 125 ms apart, and on loopback each write(2) arrives in one read or a few reads
// within a millisecond or two; this much quiet on a connection ends a frame's bytes.
constexpr auto kFrameQuiet = std::chrono::milliseconds(40);
// After the last caller's first paint: the answer to the REP probe has come and been acted on.
constexpr auto kSettle = std::chrono::milliseconds(1500);
constexpr auto kConnectTimeout = std::chrono::seconds(60);
constexpr auto kStraceSeconds = std::chrono::seconds(5);
constexpr int kPollMs = 5;
// A whole screen, in either glyph encoding, is more than this: the caller has its first paint.
constexpr std::size_t kFirstPaintBytes = 2500;

// ---- Telnet, the client's side ----

constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWill = 251;  // WONT, 252, asks nothing
constexpr std::uint8_t kSb = 250, kSe = 240;
constexpr std::uint8_t kTerminalType = 24, kWindowSize = 31;
constexpr std::uint8_t kTypeIs = 0, kTypeSend = 1;

enum class TelnetState { kInData, kAfterIac, kInOption, kInSb, kInSbIac };

// One caller: its socket, its telnet parser, and what it has received.
struct Caller {
    int fd = -1;
    bool connected = false;
    TelnetState state = TelnetState::kInData;
    std::uint8_t command = 0;       // the WILL/WONT/DO/DONT waiting for its option byte
    std::uint8_t sb[16] = {};       // the subnegotiation being read (its first bytes)
    std::size_t sb_size = 0;        // bytes in sb
    bool answered_do[256] = {};     // options we have said WILL to
    bool answered_will[256] = {};   // options we have said DO to
    bool type_sent = false;         // our terminal type has gone
    std::size_t data_bytes = 0;     // screen bytes received in all (not telnet commands)
    Clock::time_point last_data{};  // when screen bytes last came
    // The measured window.
    std::size_t window_bytes = 0;                 // screen bytes received in it
    std::vector<Clock::time_point> frame_starts;  // when each frame's bytes began in it
};

bool g_measuring = false;  // frames and bytes are being counted

void send_all(Caller& c, const std::uint8_t* bytes, std::size_t n) {
    // A few dozen bytes on an idle loopback socket: the kernel takes them at once.
    if (write(c.fd, bytes, n) != static_cast<ssize_t>(n)) {
        std::fprintf(stderr, "telnet_scale: a reply did not go out whole\n");
    }
}

void send_command(Caller& c, std::uint8_t command, std::uint8_t option) {
    const std::uint8_t bytes[] = {kIac, command, option};
    send_all(c, bytes, sizeof bytes);
}

// We agree to every option the program offers or asks for, each once; the two it asks about
// the terminal get their answers straight after.
void answer_option(Caller& c, std::uint8_t command, std::uint8_t option) {
    if (command == kDo && !c.answered_do[option]) {
        c.answered_do[option] = true;
        send_command(c, kWill, option);
        if (option == kWindowSize) {
            const std::uint8_t size[] = {kIac, kSb, kWindowSize, 0, 80, 0, 25, kIac, kSe};
            send_all(c, size, sizeof size);
        }
    } else if (command == kWill && !c.answered_will[option]) {
        c.answered_will[option] = true;
        send_command(c, kDo, option);
    }
}

void answer_subnegotiation(Caller& c, std::string_view terminal) {
    if (c.sb_size < 2 || c.sb[0] != kTerminalType || c.sb[1] != kTypeSend) return;
    std::vector<std::uint8_t> reply = {kIac, kSb, kTerminalType, kTypeIs};
    reply.insert(reply.end(), terminal.begin(), terminal.end());
    reply.push_back(kIac);
    reply.push_back(kSe);
    send_all(c, reply.data(), reply.size());
    c.type_sent = true;
}

// Takes the telnet commands out of what came and counts the screen bytes.
void receive(Caller& c, const std::uint8_t* bytes, std::size_t n, std::string_view terminal) {
    std::size_t data = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = bytes[i];
        switch (c.state) {
            case TelnetState::kInData:
                if (b == kIac)
                    c.state = TelnetState::kAfterIac;
                else
                    ++data;
                break;
            case TelnetState::kAfterIac:
                c.state = TelnetState::kInData;
                if (b == kIac) ++data;
                if (b >= kWill && b <= kDont) {
                    c.command = b;
                    c.state = TelnetState::kInOption;
                }
                if (b == kSb) {
                    c.sb_size = 0;
                    c.state = TelnetState::kInSb;
                }
                break;
            case TelnetState::kInOption:
                answer_option(c, c.command, b);
                c.state = TelnetState::kInData;
                break;
            case TelnetState::kInSb:
                if (b == kIac)
                    c.state = TelnetState::kInSbIac;
                else if (c.sb_size < sizeof c.sb)
                    c.sb[c.sb_size++] = b;
                break;
            case TelnetState::kInSbIac:
                c.state = TelnetState::kInSb;
                if (b == kSe) {
                    answer_subnegotiation(c, terminal);
                    c.state = TelnetState::kInData;
                }
                break;
        }
    }
    if (data == 0) return;
    const auto now = Clock::now();
    // How frames are counted: the program writes each frame in one write(2), 125 ms after
    // the last, so on loopback a frame is a burst of reads on its connection with quiet
    // before it. A frame that changes nothing on the screen writes nothing, so bursts alone
    // undercount frames; the frame period is the median time between bursts instead (most
    // frames change a cell or two), and frames per second are one over it.
    if (g_measuring) {
        if (c.frame_starts.empty() || now - c.last_data >= kFrameQuiet)
            c.frame_starts.push_back(now);
        c.window_bytes += data;
    }
    c.data_bytes += data;
    c.last_data = now;
}

// ---- The programs ----

// The CPU time a process has had, from the scheduler's own count, in nanoseconds.
double cpu_ns(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = 0;
    in >> ns;
    return ns;
}

// A "Name: value" line of a /proc file, or -1.
long proc_field(pid_t pid, const char* file, std::string_view name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() &&
            line[name.size()] == ':')
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
    return -1;
}

double private_kb(pid_t pid) {
    return static_cast<double>(proc_field(pid, "smaps_rollup", "Private_Clean") +
                               proc_field(pid, "smaps_rollup", "Private_Dirty"));
}

pid_t parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = -1;
    rest >> state >> parent;
    return parent;
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return pids;
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid > 0 && parent_of(pid) == parent) pids.push_back(pid);
    }
    closedir(proc);
    return pids;
}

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

// ---- Starting and ending ----

int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("telnet_scale: a free port");
        std::exit(1);
    }
    close(fd);
    return ntohs(address.sin_port);
}

// Runs argv in a process group of its own with its output (one log line per connection)
// thrown away.
pid_t spawn(const std::vector<std::string>& argv, bool quiet) {
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (quiet) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    setpgid(pid, pid);
    return pid;
}

int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// The most descriptors this process may have open: the callers' sockets and a few more.
std::size_t raise_descriptor_limit(std::size_t wanted) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<std::size_t>(limit.rlim_cur);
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

// The first connection waits for the listener to be up; the rest go at once, and the
// activator accepts them one after another.
bool Run::connect_all() {
    c_.resize(static_cast<std::size_t>(callers_));
    const auto until = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            c_[0].fd = fd;
            break;
        }
        close(fd);
        if (Clock::now() > until) {
            failure_ = "systemd-socket-activate did not listen (is it installed?)";
            return false;
        }
        usleep(10'000);
    }
    for (std::size_t i = 1; i < c_.size(); ++i) {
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
            receive(c_[i], bytes, static_cast<std::size_t>(n), terminal_);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            if (failure_.empty()) failure_ = "a caller's connection ended";
            close(c_[i].fd);
            c_[i].fd = -1;  // poll(2) passes over a negative descriptor
        }
    }
}

bool Run::all_painted() const {
    return std::all_of(c_.begin(), c_.end(), [](const Caller& c) {
        return c.type_sent && c.data_bytes >= kFirstPaintBytes;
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

double frames_per_second(const Caller& c) {
    std::vector<double> gaps;
    for (std::size_t i = 1; i < c.frame_starts.size(); ++i)
        gaps.push_back(
            std::chrono::duration<double>(c.frame_starts[i] - c.frame_starts[i - 1]).count());
    if (gaps.empty()) return 0;
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<long>(gaps.size() / 2), gaps.end());
    return 1 / gaps[gaps.size() / 2];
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
        rate += frames_per_second(c);
    traced_frames_ = rate / static_cast<double>(c_.size()) *
                     std::chrono::duration<double>(kStraceSeconds).count();
}

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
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
        const double rate = frames_per_second(c);
        frames += rate * seconds;
        least = std::min(least, rate);
        bursts += static_cast<double>(c.frame_starts.size());
        bytes += c.window_bytes;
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
        frames += frames_per_second(c) * seconds;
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

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ','))
        if (!part.empty()) parts.push_back(part);
    return parts;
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
    std::vector<std::uint8_t> paint = {kIac, kSb, kTerminalType, kTypeSend, kIac, kSe};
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
