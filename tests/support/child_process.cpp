// The child harness: fork and exec with descriptors moved into place, a reaping wait with a
// time limit that keeps the child's rusage, and the child's CPU time and memory from /proc.
#include "support/child_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace darerod::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMostDescriptors = 1024;  // the child closes every other descriptor below this
// Places asked for must lie below this, or moving one descriptor could overwrite another's parked
// copy.
constexpr int kParkedFrom = 200;        // where a descriptor waits before it moves into place

std::int64_t elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

std::int64_t ms_of(const timeval& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_usec / 1000;
}

// Reads until the pipe is empty, at its end or failing. The descriptor must be non-blocking, or
// this would wait for as long as a writer keeps a quiet pipe open.
void read_available(int fd, std::string& into) {
    char bytes[4096];
    for (ssize_t n; fd >= 0 && (n = read(fd, bytes, sizeof bytes)) > 0;)
        into.append(bytes, static_cast<std::size_t>(n));
}

}  // namespace

// argv[0] must be a path, as execv does not search PATH. The child's standard error always goes to
// the harness's pipe: it is moved last, so it wins over a caller's own entry for that place.
ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::pair<int, int>>& descriptors) {
    int errors[2];
    if (pipe2(errors, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // Parked first, so that one descriptor's place may be another's source (the error
        // pipe's too).
        std::vector<std::pair<int, int>> parked;
        for (const auto& [from, to] : descriptors)
            parked.emplace_back(fcntl(from, F_DUPFD, kParkedFrom), to);
        parked.emplace_back(fcntl(errors[1], F_DUPFD, kParkedFrom), STDERR_FILENO);
        for (const auto& [from, to] : parked)
            dup2(from, to);  // dup2 leaves the new descriptor without O_CLOEXEC
        // This also closes the parked copies and the originals. A pipe end left open here would
        // keep its reader from seeing the end of the data.
        for (int fd = 3; fd < kMostDescriptors; ++fd) {
            bool keep = false;
            for (const auto& [from, to] : descriptors)
                keep = keep || to == fd;
            if (!keep) close(fd);
        }
        execv(args[0], args.data());
        // Reached only when execv fails; _exit keeps the copy of the test from running on or
        // flushing its buffers.
        _exit(127);
    }
    close(errors[1]);
    errors_fd_ = errors[0];
    fcntl(errors_fd_, F_SETFL, O_NONBLOCK);
}

// Runs body in a forked copy of the test, with its return value as the exit status; no pipe is
// made for standard error here.
ChildProcess::ChildProcess(const std::function<int()>& body) {
    std::fflush(nullptr);  // what the test buffered is written once, by the test
    pid_ = fork();
    if (pid_ == 0) _exit(body());
}

ChildProcess::~ChildProcess() {
    // The pid must be positive, since kill with -1, fork's failure value, would signal every
    // process it may. Once reaped, the number may belong to another process.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (errors_fd_ >= 0) close(errors_fd_);
}

bool ChildProcess::running() {
    if (reaped_) return false;
    siginfo_t info{};
    // WNOWAIT leaves an ended child to be reaped, so wait_exit can still collect its status and
    // usage. A zero si_pid means that nothing has ended yet.
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// Polls, emptying the error pipe each turn so that a talkative child cannot block on a full one. A
// limit of 0 makes a single try. Nothing is returned on timeout or when wait4 fails, as it does
// once the child has been reaped; a timeout leaves the child running.
std::optional<ChildEnd> ChildProcess::wait_exit(int timeout_ms) {
    const Clock::time_point start = Clock::now();
    for (;;) {
        read_available(errors_fd_, errors_);
        int status = 0;
        rusage usage{};
        const pid_t got = wait4(pid_, &status, WNOHANG, &usage);
        if (got == pid_) {
            reaped_ = true;
            // Picks up what the child wrote between the last read and its end.
            read_available(errors_fd_, errors_);
            return ChildEnd{status, ms_of(usage.ru_utime) + ms_of(usage.ru_stime)};
        }
        if (got < 0 || elapsed_ms(start) >= timeout_ms) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Must be called before the child is reaped, while its /proc entry exists. Fields 14 and 15 are
// user and system time in clock ticks: at 100 ticks a second, 12 and 3 give 150 ms.
std::int64_t ChildProcess::cpu_ms() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold blanks; the fields after it are plain numbers.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    std::int64_t user = 0, system = 0;
    // Counting starts at 3 because the pid and the name, fields 1 and 2, were cut off above.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoll(field);
        if (i == 15) system = std::stoll(field);
    }
    return (user + system) * 1000 / sysconf(_SC_CLK_TCK);
}

// Gives -1 when there is no VmRSS line, as for a child that has ended.
std::int64_t ChildProcess::resident_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    return -1;
}

std::string ChildProcess::error_output() {
    read_available(errors_fd_, errors_);
    return errors_;
}

// One end of the socket pair serves as both the child's input and output. The caller owns fd and
// must close it.
std::unique_ptr<ChildProcess> start_connected(const std::vector<std::string>& argv, int& fd) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw std::runtime_error("socketpair");
    auto child = std::make_unique<ChildProcess>(
        argv, std::vector<std::pair<int, int>>{{ends[1], STDIN_FILENO}, {ends[1], STDOUT_FILENO}});
    // With the parent's copy closed, fd reads as ended once the child's side is gone.
    close(ends[1]);
    fd = ends[0];
    return child;
}

// Returns standard output only, and drops the exit status. On timeout the child is killed at the
// end of the block and the text so far is returned.
std::string command_output(const std::vector<std::string>& argv, int timeout_ms) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    std::string text;
    {
        ChildProcess child(argv, {{out[1], STDOUT_FILENO}});
        close(out[1]);
        fcntl(out[0], F_SETFL, O_NONBLOCK);
        const Clock::time_point start = Clock::now();
        // Reading while the child runs keeps it from blocking on a full pipe.
        while (child.running() && elapsed_ms(start) < timeout_ms) {
            read_available(out[0], text);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        child.wait_exit(0);
    }
    // Collects the last bytes; being non-blocking, it does not wait for a background process that
    // still holds the pipe.
    read_available(out[0], text);
    close(out[0]);
    return text;
}

int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Port 0 in the zeroed address lets the kernel choose, and getsockname reads back its choice.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("no free port");
    close(fd);
    return ntohs(address.sin_port);
}

bool exited_with(int status, int code) {
    // The first test matters for code 0: a child killed by signal 9 has status 9, whose exit code
    // bits are also 0.
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

}  // namespace darerod::testing
