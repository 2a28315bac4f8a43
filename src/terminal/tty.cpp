// The tty layer on the session: termios raw mode, the signals (resize, job control, Ctrl-C,
// the endings) through a self-pipe into the session's one wait, and the restoration of the
// terminal on every way out.
#include "terminal/tty.hpp"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "console/console.hpp"
#include "console/error_numbers.hpp"
#include "console/part.hpp"
#include "terminal/session.hpp"

namespace darerod {
namespace {

constexpr std::string_view kNotATerminal =
    "darerod: standard input and output must be a terminal\n";
constexpr std::string_view kDumbTerminal =
    "darerod: this terminal has no cursor movement or colour (TERM=dumb); "
    "run it in a terminal that has\n";

// ---- What the signal handlers share with the device ----
// Only these, because a handler may read and write nothing else.

volatile std::sig_atomic_t g_resized = 0;        // SIGWINCH came
volatile std::sig_atomic_t g_continued = 0;      // SIGCONT came
volatile std::sig_atomic_t g_stop_asked = 0;     // SIGTSTP came
volatile std::sig_atomic_t g_interrupted = 0;    // SIGINT came: a Ctrl-Break
volatile std::sig_atomic_t g_hung_up = 0;        // SIGHUP came: the terminal is gone
volatile std::sig_atomic_t g_modes_changed = 0;  // raw mode is on: give the terminal back
int g_wake_pipe[2] = {-1, -1};                   // a handler writes a byte to end the wait
termios g_saved_modes{};                         // the terminal's modes as the program found them
alignas(16) char g_signal_stack[64 * 1024];      // for a crash from a stack overflow

// A terminal that has hung up reports it to every poll(2) at once. Async-signal-safe.
bool terminal_hung_up() {
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    return poll(&out, 1, 0) < 0 || (out.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Async-signal-safe: poll(2), write(2) and tcsetattr(3) only. Called from one place on each
// way out. A terminal that has hung up is written nothing. One still there after a SIGHUP
// (sent by hand) gets its modes back at once, without waiting for output it may never take.
void give_terminal_back(int when) {
    if (!g_modes_changed) return;
    g_modes_changed = 0;
    if (terminal_hung_up()) return;
    [[maybe_unused]] const ssize_t ignored =
        write(STDOUT_FILENO, kRestoreTerminal.data(), kRestoreTerminal.size());
    tcsetattr(STDIN_FILENO, g_hung_up ? TCSANOW : when, &g_saved_modes);
}

void note_signal(int signal_number) {
    const int saved_errno = errno;
    if (signal_number == SIGWINCH) g_resized = 1;
    if (signal_number == SIGCONT) g_continued = 1;
    if (signal_number == SIGTSTP) g_stop_asked = 1;
    if (signal_number == SIGINT) g_interrupted = 1;
    if (signal_number == SIGHUP) g_hung_up = 1;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(g_wake_pipe[1], &byte, 1);
    errno = saved_errno;
}

// SIGTERM and the crashes: the terminal back, then the signal's own ending. The
// handler was reset on entry, so the signal raised again (or the fault met again on return)
// ends the process as the signal would have, core dump and all.
void end_on_signal(int signal_number) {
    give_terminal_back(TCSANOW);
    raise(signal_number);
}

// A failure before the first paint is one line on standard error and status 1: the terminal
// is as it was and the person reads why. Later the run-time error report says it on screen.
[[noreturn]] void fail_setup(const char* what) {
    const int error = errno;
    give_terminal_back(TCSANOW);
    char line[160];
    const int n = std::snprintf(line, sizeof line, "darerod: %s: %s\n", what, std::strerror(error));
    [[maybe_unused]] const ssize_t ignored =
        write(STDERR_FILENO, line, static_cast<std::size_t>(n > 0 ? n : 0));
    std::_Exit(1);
}

bool install(int signal_number, void (*handler)(int), unsigned flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = static_cast<int>(flags);
    sigemptyset(&action.sa_mask);
    return sigaction(signal_number, &action, nullptr) == 0;
}

bool is_ignored(int signal_number) {
    struct sigaction current {};
    return sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void install_signal_handlers() {
    stack_t stack{};
    stack.ss_sp = g_signal_stack;
    stack.ss_size = sizeof g_signal_stack;
    if (sigaltstack(&stack, nullptr) != 0) fail_setup("sigaltstack");
    bool ok = true;
    for (int s : {SIGWINCH, SIGCONT, SIGTSTP, SIGINT})
        ok = ok && install(s, note_signal, SA_RESTART);
    // A hang-up ends the session as a caller's dropped connection does: the keys received
    // still count. One ignored by whoever started us (nohup) stays ignored; the failing read
    // then tells of it.
    if (!is_ignored(SIGHUP)) ok = ok && install(SIGHUP, note_signal, SA_RESTART);
    for (int s : {SIGTERM, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        ok = ok && install(s, end_on_signal, SA_RESETHAND | SA_ONSTACK);
    // A write to a closed terminal fails with EIO or EPIPE instead, and ends the program
    // through the run-time error report.
    ok = ok && install(SIGPIPE, SIG_IGN, 0u);
    if (!ok) fail_setup("sigaction");
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool is_set(const char* value) {
    return value != nullptr && value[0] != '\0';
}

bool starts_with(const char* value, std::string_view prefix) {
    return is_set(value) && std::string_view(value).starts_with(prefix);
}

bool names_utf8(std::string_view codeset) {
    return equal_ignoring_case(codeset, "UTF-8") || equal_ignoring_case(codeset, "UTF8");
}

// The codeset of a locale name, "language_TERRITORY.codeset@modifier".
std::string_view locale_codeset(std::string_view name) {
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) return {};
    name.remove_prefix(dot + 1);
    return part(name, 0, name.find('@'));
}

// ---- The device ----

class Tty final : public Session {
  public:
    explicit Tty(RenderOptions options) : Session(STDIN_FILENO, STDOUT_FILENO, options, buffers_) {}

    void start();

  private:
    void act_on_events() override;
    void on_wake() override;
    void give_back(Ending, int) override { give_terminal_back(TCSAFLUSH); }

    bool hung_up();
    void enter_raw_mode(bool started);
    void suspend();
    void resume();
    void take_size();

    SessionBuffers buffers_;  // last: see SessionBuffers
};

void Tty::enter_raw_mode(bool started) {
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
    // A terminal left cooked and echoing would show every key twice: never run on like that.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) return;
    if (!started) fail_setup("tcsetattr");
    if (g_hung_up || terminal_hung_up()) return;  // the session goes on without it
    runtime_error(kErrorDeviceWriteFault);
}

// The queries go out at once and nobody waits for them: a terminal that answers nothing
// costs nothing, and an answer that comes later is taken by the key decoder then. The REP
// probe goes with the first paint.
void Tty::start() {
    if (tcgetattr(STDIN_FILENO, &g_saved_modes) != 0) fail_setup("tcgetattr");
    if (pipe2(g_wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) fail_setup("pipe");
    set_wake_fd(g_wake_pipe[0]);
    install_signal_handlers();
    enter_raw_mode(false);
    send_now(kStartTerminal);
    take_size();
}

void Tty::on_wake() {
    char bytes[64];
    while (read(g_wake_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

void Tty::act_on_events() {
    render_options().synchronized_output = decoder().synchronized_output;
    // Cleared before it is acted on, so that a Ctrl-C coming in between is not lost.
    if (g_interrupted) {
        g_interrupted = 0;
        request_break();
    }
    // A terminal that is gone is neither stopped nor resized (its hang-up sends SIGCONT).
    if (hung_up()) return;
    if (g_stop_asked || decoder().suspend_key) {
        g_stop_asked = 0;
        decoder().suspend_key = false;
        suspend();
        if (hung_up()) return;  // while stopped
    }
    if (g_continued) {
        g_continued = 0;
        resume();  // stopped by SIGSTOP, which no handler sees
    }
    if (g_resized) {
        g_resized = 0;
        take_size();
    }
}

// The session goes on without the terminal, as for a caller whose connection dropped.
bool Tty::hung_up() {
    if (g_hung_up && !lost()) far_end_gone();
    return lost();
}

// ---- Job control ----

void Tty::suspend() {
    give_terminal_back(TCSANOW);
    install(SIGTSTP, SIG_DFL, 0u);
    raise(SIGTSTP);  // the process stops here; SIGCONT lets it go on
    install(SIGTSTP, note_signal, SA_RESTART);
    g_continued = 0;
    if (!g_hung_up) resume();  // a hang-up also sends SIGCONT: nothing is there to resume
}

void Tty::resume() {
    enter_raw_mode(true);
    repaint();  // while we were stopped, anything may have been drawn
    take_size();
}

void Tty::take_size() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0)
        set_window(size.ws_col, size.ws_row);
    else
        set_window(0, 0);
}

}  // namespace

TerminalEnvironment read_terminal_environment() {
    TerminalEnvironment env{};
    env.lc_all = std::getenv("LC_ALL");
    env.lc_ctype = std::getenv("LC_CTYPE");
    env.lang = std::getenv("LANG");
    if (!is_set(env.lc_all) && !is_set(env.lc_ctype) && !is_set(env.lang)) {
        std::setlocale(LC_CTYPE, "");
        env.codeset = nl_langinfo(CODESET);
    }
    env.colorterm = std::getenv("COLORTERM");
    env.term = std::getenv("TERM");
    env.sty = std::getenv("STY");
    env.tmux = std::getenv("TMUX");
    return env;
}

bool locale_is_utf8(const TerminalEnvironment& env) {
    for (const char* name : {env.lc_all, env.lc_ctype, env.lang})
        if (is_set(name)) return names_utf8(locale_codeset(name));
    return env.codeset != nullptr && names_utf8(env.codeset);
}

RenderOptions options_for_environment(const TerminalEnvironment& env) {
    RenderOptions options;
    options.glyphs = locale_is_utf8(env) ? GlyphMode::kUtf8 : GlyphMode::kCp437;
    const bool in_screen =
        is_set(env.sty) || (starts_with(env.term, "screen") && !is_set(env.tmux));
    const bool true_color =
        is_set(env.colorterm) &&
        (std::strcmp(env.colorterm, "truecolor") == 0 || std::strcmp(env.colorterm, "24bit") == 0);
    options.colors = true_color && !in_screen ? ColorMode::kTrueColor : ColorMode::kIndexed;
    options.erase_with_blanks = in_screen;
    // REP waits for the probe's answer. RI by name: inside tmux or GNU screen TERM names
    // the terminal beyond them.
    options.reverse_index = !in_screen && !is_set(env.tmux) && is_set(env.term) &&
                            terminal_type_reverse_indexes(env.term);
    return options;
}

bool terminal_is_dumb(const TerminalEnvironment& env) {
    return is_set(env.term) && std::strcmp(env.term, "dumb") == 0;
}

int run_on_terminal(void (*body)(), GlyphChoice glyphs, const SessionLimits& limits) {
    const auto say = [](std::string_view line) {
        [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
        return 1;
    };
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return say(kNotATerminal);
    const TerminalEnvironment env = read_terminal_environment();
    if (terminal_is_dumb(env)) return say(kDumbTerminal);
    RenderOptions options = options_for_environment(env);
    if (glyphs == GlyphChoice::kCp437) options.glyphs = GlyphMode::kCp437;
    if (glyphs == GlyphChoice::kUtf8) options.glyphs = GlyphMode::kUtf8;
    static Tty device(options);
    attach_console(device);
    device.start();
    device.set_limits(limits);
    body();
    end_program();
}

}  // namespace darerod
