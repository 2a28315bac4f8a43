// The pty harness: posix_openpt, a child in its own session with the pty as its controlling
// terminal, and a poll(2) loop that carries output into the emulator and replies back.
#include "support/pty_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace darerod::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The child's environment is built from nothing, so sanitizer settings reach it only by being
// named here.
constexpr const char* kPassedThrough[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

std::vector<std::string> child_environment(const PtyOptions& options) {
    std::vector<std::string> env = {
        "TERM=xterm-256color",
        options.glyphs == GlyphMode::kUtf8 ? "LC_ALL=C.UTF-8" : "LC_ALL=C",
        "PATH=/usr/bin:/bin",
    };
    // A variable that is unset here stays unset in the child, not empty.
    for (const char* name : kPassedThrough)
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    env.insert(env.end(), options.environment.begin(), options.environment.end());
    return env;
}

// The pointers borrow the strings' storage, so the vector must outlive them unchanged. execve
// needs the null at the end.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (std::string& s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Clamped at 0 because poll takes a negative timeout as no limit and could then block for
    // good.
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Reads errno, so it must be called straight after the failed call, before anything else can
// change it.
void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

PtyTerminal::PtyTerminal(const std::vector<std::string>& argv, const PtyOptions& options)
    : feed_emulator_(options.feed_emulator),
      emulator_(std::make_unique<Emulator>(options.columns, options.rows, options.glyphs)) {
    // O_NOCTTY keeps the pty from becoming the test's own controlling terminal, and O_CLOEXEC
    // closes this end in the child at exec.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) fail("posix_openpt");
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) fail("ptsname_r");
    winsize size{};
    size.ws_col = static_cast<unsigned short>(options.columns);
    size.ws_row = static_cast<unsigned short>(options.rows);
    // Set before the fork, so the child finds the right size from its first query.
    ioctl(master_, TIOCSWINSZ, &size);
    // Our own slave descriptor keeps the pty's slave side open after the child ends, so its last
    // output and its terminal modes can still be read.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) fail("open pty");
    // Taken before the child exists, as the state to compare with once it has changed and restored
    // the modes.
    tcgetattr(slave_, &initial_modes_);
    // Standard error gets its own pipe, so messages do not mix with the screen output fed to the
    // emulator.
    int errors[2];
    if (pipe2(errors, O_CLOEXEC) != 0) fail("pipe2");

    // All the memory execve needs is set up before the fork, leaving the child nothing to allocate
    // between fork and exec.
    std::vector<std::string> args = argv;
    std::vector<std::string> env = child_environment(options);
    std::vector<char*> arg_pointers = pointers(args);
    std::vector<char*> env_pointers = pointers(env);
    pid_ = fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
        // Only a session leader without a terminal can take one with TIOCSCTTY, so this comes
        // first.
        setsid();
        const int tty = open(name, O_RDWR);
        ioctl(tty, TIOCSCTTY, 0);
        dup2(tty, 0);
        dup2(tty, 1);
        // dup2 leaves the close-on-exec flag off the copy, so descriptor 2 survives the exec
        // although the pipe was opened with the flag.
        dup2(errors[1], 2);
        // Ignored signals and the signal mask pass through exec, so both are set here and not left
        // to whatever the test process had.
        std::signal(SIGHUP, options.ignore_hangup ? SIG_IGN : SIG_DFL);
        std::signal(SIGPIPE, SIG_DFL);
        const rlimit no_core{0, 0};  // the crash tests leave no core files about
        setrlimit(RLIMIT_CORE, &no_core);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
        // _exit skips the exit handlers and stdio buffers copied from the test, which would
        // otherwise run or be written a second time.
        _exit(127);
    }
    close(errors[1]);
    errors_fd_ = errors[0];
    // read_master() and read_errors() read until nothing is left, which would block without this;
    // send() relies on it too, to notice a full input queue.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    fcntl(errors_fd_, F_SETFL, fcntl(errors_fd_, F_GETFL) | O_NONBLOCK);
    if (!options.honours_repeat) emulator_->ignore_repeat();
    // libvterm lacks mode 2026; announcing it, the harness answers the query as a terminal
    // with the mode would.
    const bool announce = options.announce_synchronized_output;
    emulator_->on_reply([this, announce](std::string_view reply) {
        // In a mode report 0 means not recognised and 2 means known but reset, so the program
        // learns that it may use the mode.
        if (announce && reply == "\x1b[?2026;0$y") reply = "\x1b[?2026;2$y";
        send(reply);
    });
}

PtyTerminal::~PtyTerminal() {
    // SIGKILL cannot be caught or ignored, so the wait ends even for a child that ignores hangups.
    // A reaped child is skipped, as its pid may belong to another process by then.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
    for (int fd : {master_, slave_, errors_fd_})
        if (fd >= 0) close(fd);
}

void PtyTerminal::send(std::string_view bytes) {
    while (!bytes.empty() && master_ >= 0) {
        const ssize_t n = write(master_, bytes.data(), bytes.size());
        if (n > 0)
            bytes.remove_prefix(static_cast<std::size_t>(n));
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            return;
        else
            pump(1);  // the child is not reading: keep its output flowing meanwhile
    }
}

void PtyTerminal::resize(int columns, int rows) {
    // The emulator changes first: the ioctl signals SIGWINCH, and the redraw that follows must
    // land on the new size.
    emulator_->resize(columns, rows);
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    ioctl(master_, TIOCSWINSZ, &size);
}

void PtyTerminal::signal(int signal_number) {
    if (!reaped_) kill(pid_, signal_number);
}

// Both of our ends are closed, and closing the master makes the kernel send the hangup. The -1
// makes send() and read_master() do nothing afterwards and keeps the destructor from closing
// twice.
void PtyTerminal::hang_up() {
    close(master_);
    master_ = -1;
    close(slave_);
    slave_ = -1;
}

void PtyTerminal::read_master() {
    char bytes[8192];
    for (;;) {
        const ssize_t n = master_ >= 0 ? read(master_, bytes, sizeof bytes) : -1;
        if (n <= 0) return;
        output_.append(bytes, static_cast<std::size_t>(n));
        // Counts all output even when output_ is emptied below, so pump() can still tell that
        // something arrived.
        output_size_ += static_cast<std::size_t>(n);
        if (feed_emulator_)
            emulator_->feed(std::string_view(bytes, static_cast<std::size_t>(n)));
        else
            output_.clear();
    }
}

void PtyTerminal::read_errors() {
    char bytes[4096];
    for (;;) {
        const ssize_t n = read(errors_fd_, bytes, sizeof bytes);
        if (n <= 0) return;
        errors_.append(bytes, static_cast<std::size_t>(n));
    }
}

// Returns true only for terminal output; text on standard error is collected but does not count.
// After hang_up() the master is -1, which poll skips.
bool PtyTerminal::pump(int timeout_ms) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {errors_fd_, POLLIN, 0}};
    const std::size_t before = output_size_;
    if (poll(fds, 2, timeout_ms) > 0) {
        read_master();
        read_errors();
    }
    return output_size_ != before;
}

bool PtyTerminal::wait_until(const std::function<bool()>& done, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Tested before the deadline, so a timeout of 0 still gets one check.
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        // At most 20 ms a turn, so a condition that does not depend on output is also noticed
        // soon.
        pump(std::min(remaining_ms(deadline), 20));
    }
}

void PtyTerminal::wait_quiet(int quiet_ms, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Each arrival of output starts a new quiet period; the loop ends at the first one without
    // output or at the deadline.
    while (Clock::now() < deadline && pump(std::min(quiet_ms, remaining_ms(deadline)))) {
    }
}

std::optional<int> PtyTerminal::wait_exit(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!reaped_) {
        const pid_t done = waitpid(pid_, &status_, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            break;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        // Output is read while waiting, because a child blocked on a full pty or pipe could not
        // reach its exit.
        pump(5);
    }
    // Collects what the child wrote just before it ended.
    pump(0);
    return status_;
}

termios PtyTerminal::modes() const {
    termios t{};
    tcgetattr(slave_ >= 0 ? slave_ : master_, &t);
    return t;
}

bool same_modes(const termios& a, const termios& b) {
    // Compared field by field, as a memcmp of the whole struct would also take in padding; line
    // speeds are left out.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

std::string describe_modes(const termios& t) {
    char text[128];
    std::snprintf(text, sizeof text, "iflag %#o oflag %#o cflag %#o lflag %#o vmin %d", t.c_iflag,
                  t.c_oflag, t.c_cflag, t.c_lflag, t.c_cc[VMIN]);
    return text;
}

}  // namespace darerod::testing
