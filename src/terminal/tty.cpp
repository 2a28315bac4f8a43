// The terminal device: termios raw mode, the one wait in poll(2) for keys, signals and time,
// the painting of each shown frame in one write(2), and the restoration of the terminal.
// It reads and writes the TerminalView, KeyDecoder and KeyRing of the one device.
#include "terminal/tty.hpp"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "console/console.hpp"
#include "console/error_numbers.hpp"
#include "terminal/key_decoder.hpp"

namespace darerod {
namespace {

// How long the start waits for the terminal's answers to its queries (the device attributes
// answer ends the wait at once; a terminal that answers nothing costs this much).
constexpr int kReplyWaitMs = 250;
constexpr std::int64_t kForever = -1;
constexpr std::string_view kBell = "\a";
constexpr std::string_view kNotATerminal =
    "darerod: standard input and output must be a terminal\n";

// ---- What the signal handlers share with the device ----
// Only these, because a handler may read and write nothing else.

volatile std::sig_atomic_t g_resized = 0;        // SIGWINCH came
volatile std::sig_atomic_t g_continued = 0;      // SIGCONT came
volatile std::sig_atomic_t g_stop_asked = 0;     // SIGTSTP came
volatile std::sig_atomic_t g_interrupted = 0;    // SIGINT came: a Ctrl-Break
volatile std::sig_atomic_t g_modes_changed = 0;  // raw mode is on: give the terminal back
int g_wake_pipe[2] = {-1, -1};                   // a handler writes a byte to end the wait
termios g_saved_modes{};                         // the terminal's modes as the program found them
alignas(16) char g_signal_stack[64 * 1024];      // for a crash from a stack overflow

// Async-signal-safe: write(2) and tcsetattr(3) only. Called from one place on each way out.
void give_terminal_back(int when) {
    if (!g_modes_changed) return;
    g_modes_changed = 0;
    [[maybe_unused]] const ssize_t ignored =
        write(STDOUT_FILENO, kRestoreTerminal.data(), kRestoreTerminal.size());
    tcsetattr(STDIN_FILENO, when, &g_saved_modes);
}

void note_signal(int signal_number) {
    const int saved_errno = errno;
    if (signal_number == SIGWINCH) g_resized = 1;
    if (signal_number == SIGCONT) g_continued = 1;
    if (signal_number == SIGTSTP) g_stop_asked = 1;
    if (signal_number == SIGINT) g_interrupted = 1;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(g_wake_pipe[1], &byte, 1);
    errno = saved_errno;
}

// SIGTERM, SIGHUP and the crashes: the terminal back, then the signal's own ending. The
// handler was reset on entry, so the signal raised again (or the fault met again on return)
// ends the process as the signal would have, core dump and all.
void end_on_signal(int signal_number) {
    give_terminal_back(TCSANOW);
    raise(signal_number);
}

void install(int signal_number, void (*handler)(int), unsigned flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = static_cast<int>(flags);
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

bool is_ignored(int signal_number) {
    struct sigaction current {};
    sigaction(signal_number, nullptr, &current);
    return current.sa_handler == SIG_IGN;
}

void install_signal_handlers() {
    stack_t stack{};
    stack.ss_sp = g_signal_stack;
    stack.ss_size = sizeof g_signal_stack;
    sigaltstack(&stack, nullptr);
    for (int s : {SIGWINCH, SIGCONT, SIGTSTP, SIGINT})
        install(s, note_signal, SA_RESTART);
    // A hang-up ignored by whoever started us (nohup) stays ignored; the read then ends us.
    if (!is_ignored(SIGHUP)) install(SIGHUP, end_on_signal, SA_RESETHAND);
    for (int s : {SIGTERM, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        install(s, end_on_signal, SA_RESETHAND | SA_ONSTACK);
    // A write to a closed connection fails with EPIPE instead, and ends the program through
    // the run-time error report's exit status.
    install(SIGPIPE, SIG_IGN, 0u);
}

std::int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

bool equal_ignoring_case(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (lower(*a) != lower(*b)) return false;
    }
    return *a == *b;
}

// ---- The device ----

enum class WaitFor { kDeadline, kKey, kReply };

class TerminalDevice final : public Device {
  public:
    explicit TerminalDevice(RenderOptions options) : options_(options) {
        decoder_.utf8_input = options.glyphs == GlyphMode::kUtf8;
    }

    void start();

    void show(const Console& console) override;
    bool key_waiting() override;
    std::uint8_t take_key() override;
    void pause(int milliseconds) override;
    void ring_bell() override { bell_ = true; }
    Date today() override;
    bool break_requested() override { return break_; }
    [[noreturn]] void end_program(Ending ending, int status) override;

  private:
    void enter_raw_mode();
    void wait(std::int64_t deadline_ms, WaitFor what);
    bool wait_is_over(std::int64_t deadline_ms, WaitFor what) const;
    int poll_timeout(std::int64_t deadline_ms) const;
    void read_terminal();
    void drain_wake_pipe();
    void act_on_events();
    void suspend();
    void resume();
    void take_size();
    void paint();
    void write_out(std::string_view bytes);
    [[noreturn]] void lose_terminal(int error_number);

    RenderOptions options_;
    KeyDecoder decoder_;
    KeyRing keys_;
    TerminalView view_;                   // what the terminal shows
    OutputBuffer out_;                    // the frame being written
    CellGrid cells_{};                    // the console as last shown
    int cursor_x_ = 1;                    // the console's cursor as last shown, 1-80
    int cursor_y_ = 1;                    // 1-25
    bool shown_ = false;                  // the console has been shown at least once
    bool too_small_ = false;              // the window is under 80 x 25: the notice shows
    bool bell_ = false;                   // a bell waits for the next frame
    bool break_ = false;                  // Ctrl-Break asked for
    bool lost_ = false;                   // the terminal is gone: nothing more is written
    std::int64_t sequence_deadline_ = 0;  // when the decoder stops waiting; 0: it waits not
};

void TerminalDevice::enter_raw_mode() {
    termios raw = g_saved_modes;
    raw.c_iflag &= ~static_cast<tcflag_t>(
        BRKINT |                                   // a break is no SIGINT
        ICRNL |                                    // Enter stays CR (13), Ctrl-J stays LF (10)
        INLCR | IGNCR | INPCK | ISTRIP | PARMRK |  // all eight bits of every byte, as they come
        IXON);  // Ctrl-S and Ctrl-Q are keys, and output is never held back
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // every byte goes out as it is
    raw.c_cflag |= CS8;
    raw.c_lflag &=
        ~static_cast<tcflag_t>(ECHO |    // the program draws what is typed
                               ICANON |  // each byte at once, not line by line
                               IEXTEN |  // Ctrl-V and Ctrl-O are keys
                               ISIG);    // Ctrl-C, Ctrl-Z and Ctrl-\ reach the decoder as bytes
    raw.c_cc[VMIN] = 1;                  // poll(2) decides when to read; a read then never blocks
    raw.c_cc[VTIME] = 0;
    g_modes_changed = 1;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
}

void TerminalDevice::start() {
    tcgetattr(STDIN_FILENO, &g_saved_modes);
    if (pipe2(g_wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
        runtime_error(error_number_for(errno, FileAction::kOpen));
    install_signal_handlers();
    enter_raw_mode();
    take_size();
    write_out(kStartTerminal);
    wait(now_ms() + kReplyWaitMs, WaitFor::kReply);
}

// ---- Waiting: keys, signals and time, all in poll(2) ----

int TerminalDevice::poll_timeout(std::int64_t deadline_ms) const {
    std::int64_t until = deadline_ms;
    if (sequence_deadline_ != 0 && (until == kForever || sequence_deadline_ < until))
        until = sequence_deadline_;
    if (until == kForever) return -1;
    return static_cast<int>(std::clamp<std::int64_t>(until - now_ms(), 0, 1'000'000));
}

bool TerminalDevice::wait_is_over(std::int64_t deadline_ms, WaitFor what) const {
    if (what == WaitFor::kKey && (!key_ring_empty(keys_) || break_)) return true;
    if (what == WaitFor::kReply && decoder_.attributes_reply) return true;
    return deadline_ms != kForever && now_ms() >= deadline_ms;
}

void TerminalDevice::wait(std::int64_t deadline_ms, WaitFor what) {
    for (;;) {
        // While the ring is nearly full, keys stay with the terminal until there is room.
        const bool room = key_ring_room(keys_) >= kMostKeysPerByte;
        pollfd fds[2] = {{STDIN_FILENO, static_cast<short>(room ? POLLIN : 0), 0},
                         {g_wake_pipe[0], POLLIN, 0}};
        const int ready = poll(fds, 2, poll_timeout(deadline_ms));
        if (ready < 0 && errno != EINTR) lose_terminal(kErrorDeviceReadFault);
        if (ready > 0 && fds[0].revents != 0) read_terminal();
        if (ready > 0 && fds[1].revents != 0) drain_wake_pipe();
        if (sequence_deadline_ != 0 && now_ms() >= sequence_deadline_) {
            decode_key_wait_over(decoder_, keys_);
            sequence_deadline_ = 0;
        }
        act_on_events();
        if (wait_is_over(deadline_ms, what)) return;
    }
}

void TerminalDevice::read_terminal() {
    std::uint8_t bytes[512];
    const std::size_t most = std::min(sizeof bytes, key_ring_room(keys_) / kMostKeysPerByte);
    const ssize_t n = read(STDIN_FILENO, bytes, most);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) lose_terminal(kErrorDeviceReadFault);  // end of input or EIO: a hang-up
    for (ssize_t i = 0; i < n; ++i)
        decode_key_byte(decoder_, bytes[i], keys_);
    const int wait_ms = decoder_wait_ms(decoder_);
    sequence_deadline_ = wait_ms == 0 ? 0 : now_ms() + wait_ms;
}

void TerminalDevice::drain_wake_pipe() {
    char bytes[64];
    while (read(g_wake_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

void TerminalDevice::act_on_events() {
    if (g_interrupted || decoder_.break_key) break_ = true;
    g_interrupted = 0;
    decoder_.break_key = false;
    if (decoder_.bell) {
        decoder_.bell = false;
        write_out(kBell);  // a refused character: the bell answers at once
    }
    if (g_stop_asked || decoder_.suspend_key) {
        g_stop_asked = 0;
        decoder_.suspend_key = false;
        suspend();
    }
    if (g_continued) {
        g_continued = 0;
        resume();  // stopped by SIGSTOP, which no handler sees
    }
    if (g_resized) {
        g_resized = 0;
        take_size();
        paint();
    }
}

// ---- Job control ----

void TerminalDevice::suspend() {
    give_terminal_back(TCSANOW);
    install(SIGTSTP, SIG_DFL, 0u);
    raise(SIGTSTP);  // the process stops here; SIGCONT lets it go on
    install(SIGTSTP, note_signal, SA_RESTART);
    g_continued = 0;
    resume();
}

void TerminalDevice::resume() {
    enter_raw_mode();
    view_ = TerminalView{};  // while we were stopped, anything may have been drawn
    take_size();
    paint();
}

// ---- Output ----

void TerminalDevice::take_size() {
    winsize size{};
    int columns = kScreenColumns;
    int rows = kScreenRows;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
        columns = size.ws_col;
        rows = size.ws_row;
    }
    view_.known = false;  // a resized terminal may have moved or lost what it showed
    too_small_ = columns < kScreenColumns || rows < kScreenRows;
    if (!too_small_) return;
    out_.size = 0;
    render_small_window_notice(view_, columns, rows, out_);
    write_out(out_.view());
}

void TerminalDevice::paint() {
    if (!shown_ || too_small_ || lost_) return;
    options_.synchronized_output = decoder_.synchronized_output;
    out_.size = 0;
    if (bell_) append_bytes(out_, kBell);
    bell_ = false;
    render_frame(view_, cells_, cursor_x_, cursor_y_, options_, out_);
    write_out(out_.view());
}

void TerminalDevice::write_out(std::string_view bytes) {
    while (!bytes.empty() && !lost_) {
        const ssize_t n = write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EAGAIN) {
            pollfd out{STDOUT_FILENO, POLLOUT, 0};
            poll(&out, 1, -1);
        } else if (n == 0 || errno != EINTR) {
            lose_terminal(kErrorDeviceWriteFault);
        }
    }
}

// The terminal is gone: the run-time error report ends the program with its number; no more
// frames are written, only the restoring bytes, in case a part of the terminal still listens.
void TerminalDevice::lose_terminal(int error_number) {
    lost_ = true;
    runtime_error(error_number);
}

// ---- The seam ----

void TerminalDevice::show(const Console& console) {
    cells_ = console.cells;
    cursor_x_ = console.cursor_x;
    cursor_y_ = console.cursor_y;
    shown_ = true;
    paint();
}

bool TerminalDevice::key_waiting() {
    wait(now_ms(), WaitFor::kKey);
    return !key_ring_empty(keys_);
}

std::uint8_t TerminalDevice::take_key() {
    if (key_ring_empty(keys_) && !break_) wait(kForever, WaitFor::kKey);
    return key_ring_empty(keys_) ? std::uint8_t{0} : key_ring_pop(keys_);
}

void TerminalDevice::pause(int milliseconds) {
    wait(now_ms() + std::max(milliseconds, 0), WaitFor::kDeadline);
}

Date TerminalDevice::today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return Date{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

// The console has shown its last frame, which left the cursor at the console's cursor; the
// screen stays as drawn. Keys typed and not read are dropped rather than left to the shell.
void TerminalDevice::end_program(Ending, int status) {
    give_terminal_back(TCSAFLUSH);
    std::exit(status);
}

}  // namespace

RenderOptions options_for_environment(const char* codeset, const char* colorterm) {
    RenderOptions options;
    const bool utf8 =
        codeset && (equal_ignoring_case(codeset, "UTF-8") || equal_ignoring_case(codeset, "UTF8"));
    options.glyphs = utf8 ? GlyphMode::kUtf8 : GlyphMode::kCp437;
    const bool true_color = colorterm && (std::strcmp(colorterm, "truecolor") == 0 ||
                                          std::strcmp(colorterm, "24bit") == 0);
    options.colors = true_color ? ColorMode::kTrueColor : ColorMode::kIndexed;
    return options;
}

int run_on_terminal(void (*body)()) {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        [[maybe_unused]] const ssize_t ignored =
            write(STDERR_FILENO, kNotATerminal.data(), kNotATerminal.size());
        return 1;
    }
    std::setlocale(LC_CTYPE, "");
    static TerminalDevice device(
        options_for_environment(nl_langinfo(CODESET), std::getenv("COLORTERM")));
    attach_console(device);
    device.start();
    body();
    end_program();
}

}  // namespace darerod
