// The network device: telnet between the session and the caller's socket. Commands and
// subnegotiations are taken out of what is read before the key decoder sees it, every byte
// 255 of a frame goes out doubled, and the caller's window size and terminal type act on the
// session (the notice, the glyphs).
#include "network/network_device.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "console/console.hpp"
#include "console/error_numbers.hpp"
#include "network/session_log.hpp"
#include "network/telnet.hpp"
#include "network/websocket.hpp"

namespace darerod {
namespace {

// A small send buffer: a caller who stops reading fills it in seconds, not after the megabytes
// a loopback connection grows to, so the session sees the stall and frames coalesce.
constexpr int kSendBufferBytes = 32 * 1024;
// After the last frame, how long the caller may take to close its side, so that closing ours
// never resets a connection whose last bytes are still on their way.
constexpr int kCloseWaitMs = 2000;
// How long the first paint waits after the offers for the caller's terminal type, window size
// and the answer to the encoding probe: a client answers in a round trip; one that answers
// nothing gets code page 437 at 80 x 25 after it.
constexpr int kNegotiationWaitMs = 1000;
// Once the caller has answered the offers, how much longer the encoding probe's answer is
// awaited: as long again as the offers' answers took, for the answer travels the same road
// (through the client to its terminal and back), but at least this long, for a terminal that
// is slow to answer on a quick link. A terminal that answers no position report costs this
// once; a later answer still counts.
constexpr std::int64_t kLeastAnswerWaitMs = 100;
// Room for the encoding probe after the offers, in wire bytes (each byte may double).
constexpr std::size_t kMostProbeBytes = 32;
static_assert(kEncodingProbe.size() <= kMostProbeBytes);
// Asks a terminal that says it takes UTF-8 whether it has synchronized updates; a code page
// 437 client is never asked anything it might show as garbage.
constexpr std::string_view kSynchronizedQuery = "\x1b[?2026$p";
// Before the first UTF-8 byte, a whole UTF-8 character ends the one that a code page 437 byte
// already sent may have begun: a decoder that holds that half character across the repaint's
// escape sequences (libvterm does, even past a space in a later read) would otherwise show it
// in the repaint and shift that row by one. A zero-width space, under the repaint's erase.
constexpr std::string_view kEndCharacter = "\xE2\x80\x8B";

static_assert(kMostFrameHeaderBytes <= kMostEncodingOverhead, "a message's header fits the room");

class NetworkDevice final : public Session {
  public:
    NetworkDevice(const NetworkConfig& config, RenderOptions options)
        : Session(config.socket_fd, config.socket_fd, options, buffers_), config_(config) {}

    void start();

  private:
    std::size_t take_input(const std::uint8_t* in, std::size_t n, std::uint8_t* out) override;
    std::size_t encode_output(const std::uint8_t* in, std::size_t n, std::uint8_t* out) override;
    bool output_as_is(const std::uint8_t* in, std::size_t n) const override;
    void act_on_events() override;
    std::string_view farewell() const override { return kRestoreTerminal; }
    void give_back(Ending ending, int status) override;
    bool start_settled() const override;
    void note_progress(Progress progress) override;
    void note_file_written(std::string_view name) override;

    void send_replies(const TelnetReplies& replies);
    void send_offers_and_probe(bool probe);
    void take_what_the_caller_told();
    GlyphMode chosen_glyphs() const;
    bool take_glyphs();
    std::size_t as_message(const std::uint8_t* bytes, std::size_t n, std::uint8_t* out) const;
    void send_message(const std::uint8_t* bytes, std::size_t n);
    void send_pong();
    void send_close();
    void log_session(Ending ending, int status);

    NetworkConfig config_;
    Telnet telnet_;
    WebSocketReader websocket_;  // the client's frames, on the web road
    int saved_flags_ = -1;       // the socket's file status flags as found, -1 if not known
    int saved_no_delay_ = -1;    // its TCP_NODELAY as found, -1 if not known (a Unix socket)
    bool starting_ = true;       // before the first paint: what the caller tells waits for it
    // What the screen is painted for, and what the start still waits for.
    bool awaiting_answer_ = false;     // the start waits for the encoding probe's answer alone
    bool asked_synchronized_ = false;  // the query for mode 2026 has gone out
    // The encoding probe's answer the glyphs were last chosen by: they are chosen again only
    // when it or the terminal type changes, not on every wake of an animating screen.
    EncodingAnswer glyphs_answer_ = EncodingAnswer::kNotAsked;
    bool glyphs_taken_ = false;
    int columns_ = kScreenColumns;  // the window size last acted on, 80 x 25 when not told
    int rows_ = kScreenRows;
    // The sysop's record of the session, written to standard error at its end.
    SessionRecord record_;
    std::int64_t started_ms_ = 0;  // when the session began
    bool applying_ = false;        // an application is open and has written nothing yet
    bool leaving_ = false;         // the caller left from the menu
    SessionBuffers buffers_;       // last: see SessionBuffers
};

// Writes never block the clock, and each frame leaves at once. A telnet service's socket is
// its own (inetd and systemd hand each caller's connection to one process). A door's socket is
// shared with the board, which goes on with the caller afterwards: its send buffer keeps the
// board's size (the stall watch needs no small one, it counts what the caller takes), and its flags
// are given back at the end.
void NetworkDevice::start() {
    const int fd = config_.socket_fd;
    started_ms_ = monotonic_ms();
    describe_peer(fd, record_.caller, sizeof record_.caller);
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    saved_flags_ = flags;
    socklen_t length = sizeof saved_no_delay_;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &saved_no_delay_, &length) != 0)
        saved_no_delay_ = -1;
    if (!config_.board_keeps_connection) {
        const int send_buffer = kSendBufferBytes;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    }
    const int no_delay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);  // a Unix socket: ENOTSUP
    watch_stalls();
    if (config_.stall_limit_ms > 0) set_stall_limit_ms(config_.stall_limit_ms);
    set_limits(config_.limits);
    // The encoding is asked of the terminal unless the command line decided it. A door's
    // board has negotiated already, but the probe's answer comes through it all the same.
    const bool probe = config_.glyphs == GlyphChoice::kAuto;
    const std::int64_t begun = monotonic_ms();
    const std::int64_t deadline = begun + kNegotiationWaitMs;
    if (config_.negotiate || probe) send_offers_and_probe(probe);
    if (config_.negotiate) wait_for_start(deadline);
    if (encoding_answer() == EncodingAnswer::kAwaited) {
        const std::int64_t now = monotonic_ms();
        const std::int64_t until =
            config_.negotiate ? std::min(deadline, now + std::max(now - begun, kLeastAnswerWaitMs))
                              : deadline;
        awaiting_answer_ = true;
        wait_for_start(until);
        awaiting_answer_ = false;
    }
    take_what_the_caller_told();
    starting_ = false;
}

// The offers and the encoding probe in one write, so that the caller's answers to both come
// back in the same round trip. The offers come first: a client that takes them goes into
// character mode before its terminal sees the probe, and sends the answer on at once.
void NetworkDevice::send_offers_and_probe(bool probe) {
    std::uint8_t bytes[kMostFrameHeaderBytes + kStartOfferBytes + 2 * kMostProbeBytes +
                       kMostEncodingOverhead];
    std::size_t n = 0;
    if (config_.negotiate) {
        TelnetReplies offers;
        telnet_start(telnet_, offers);
        n = as_message(offers.bytes.data(), std::min(offers.size, kStartOfferBytes), bytes);
    }
    if (probe) {
        n += encode_output(reinterpret_cast<const std::uint8_t*>(kEncodingProbe.data()),
                           kEncodingProbe.size(), bytes + n);
        await_encoding_answer();
    }
    send_protocol(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

// Before the first paint: while the offers are open, the caller has answered both reports we
// asked for (refused, or agreed and told); after them, the encoding probe has its answer.
bool NetworkDevice::start_settled() const {
    if (awaiting_answer_) return encoding_answer() != EncodingAnswer::kAwaited;
    const auto answered = [this](std::uint8_t option, bool told) {
        if (telnet_option_asked(telnet_, option, TelnetSide::kHim)) return false;
        return told || !telnet_option_on(telnet_, option, TelnetSide::kHim);
    };
    return answered(kOptionTerminalType, telnet_.terminal_type_changed) &&
           answered(kOptionWindowSize, telnet_.window_changed);
}

// Protocol bytes of our own into `out`, which has room for kMostFrameHeaderBytes more: on
// the web road each reply is a message of its own.
std::size_t NetworkDevice::as_message(const std::uint8_t* bytes, std::size_t n,
                                      std::uint8_t* out) const {
    if (!config_.websocket) {
        std::memcpy(out, bytes, n);
        return n;
    }
    std::memmove(out + kMostFrameHeaderBytes, bytes, n);
    return websocket_wrap(out, n);
}

// On the web road each reply is a message of its own: its header goes ahead of it, so that no
// copy of the replies (as large as they may be) is made on the stack below the read's own.
void NetworkDevice::send_message(const std::uint8_t* bytes, std::size_t n) {
    if (config_.websocket) {
        std::uint8_t header[kMostFrameHeaderBytes];
        const std::size_t length = websocket_frame_header(kOpBinary, n, header);
        send_protocol(std::string_view(reinterpret_cast<const char*>(header), length));
    }
    send_protocol(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

void NetworkDevice::send_replies(const TelnetReplies& replies) {
    if (replies.size > 0) send_message(replies.bytes.data(), replies.size);
}

// On the web road the frames come off first, their payload unmasked in place in `out`, and
// the telnet parser reads that.
std::size_t NetworkDevice::take_input(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    if (config_.websocket) {
        n = websocket_receive(websocket_, in, n, out);
        in = out;
        send_pong();
    }
    // The replies go out as they come, every kMostTelnetBytesPerFlush bytes read: they need
    // no place of their own between reads, and only a little on the stack.
    TelnetReplies replies;
    std::size_t data = 0;
    for (std::size_t from = 0; from < n; from += kMostTelnetBytesPerFlush) {
        const std::size_t to = std::min(n, from + kMostTelnetBytesPerFlush);
        for (std::size_t i = from; i < to; ++i) {
            const int byte = telnet_receive(telnet_, in[i], replies);
            if (byte >= 0) out[data++] = static_cast<std::uint8_t>(byte);
        }
        send_replies(replies);
        replies.size = 0;
    }
    return data;
}

// A door's board has put the connection in binary mode already; a telnet service knows from
// its own negotiation. On the web road each frame is one binary message.
[[gnu::hot]] std::size_t NetworkDevice::encode_output(const std::uint8_t* in, std::size_t n,
                                                      std::uint8_t* out) {
    const bool binary = !config_.negotiate || telnet_binary_out(telnet_);
    if (!config_.websocket) return telnet_escape_output(std::span(in, n), out, binary);
    const std::size_t payload =
        telnet_escape_output(std::span(in, n), out + kMostFrameHeaderBytes, binary);
    return websocket_wrap(out, payload);
}

// Telnet leaves bytes as they are but for IAC, and outside binary mode a lone CR; the web
// road puts each frame in a message of its own.
[[gnu::hot]] bool NetworkDevice::output_as_is(const std::uint8_t* in, std::size_t n) const {
    if (config_.websocket) return false;
    const bool binary = !config_.negotiate || telnet_binary_out(telnet_);
    // One pass of our own over a frame's few dozen bytes, not the C library's search twice.
    for (std::size_t i = 0; i < n; ++i)
        if (in[i] == kTelnetIac || (in[i] == '\r' && !binary)) return false;
    return true;
}

void NetworkDevice::send_pong() {
    if (!websocket_.pong_waiting) return;
    websocket_.pong_waiting = false;
    std::uint8_t pong[kMostFrameHeaderBytes + kMostControlBytes];
    std::size_t n = websocket_frame_header(kOpPong, websocket_.pong_length, pong);
    std::memcpy(pong + n, websocket_.pong_payload.data(), websocket_.pong_length);
    n += websocket_.pong_length;
    send_protocol(std::string_view(reinterpret_cast<const char*>(pong), n));
}

// The last message: our close, with the code of the client's close or of what it broke, or
// 1000 at the program's end. Only after every message before it has gone whole.
void NetworkDevice::send_close() {
    if (output_pending()) return;
    const std::uint16_t code = websocket_.close_code != 0 ? websocket_.close_code : kCloseNormal;
    std::uint8_t frame[kCloseFrameBytes];
    websocket_close_frame(code, frame);
    pollfd out{config_.socket_fd, POLLOUT, 0};
    if (poll(&out, 1, kCloseWaitMs) > 0) (void)!write(config_.socket_fd, frame, sizeof frame);
}

// The command line decides; else the terminal's answer to the encoding probe; only without an
// answer the terminal type's name, and with neither code page 437, which every bulletin-board
// client shows.
GlyphMode NetworkDevice::chosen_glyphs() const {
    if (config_.glyphs == GlyphChoice::kUtf8) return GlyphMode::kUtf8;
    if (config_.glyphs == GlyphChoice::kCp437) return GlyphMode::kCp437;
    if (encoding_answer() == EncodingAnswer::kUtf8) return GlyphMode::kUtf8;
    if (encoding_answer() == EncodingAnswer::kCp437) return GlyphMode::kCp437;
    return terminal_type_is_unicode(telnet_.terminal_type.data()) ? GlyphMode::kUtf8
                                                                  : GlyphMode::kCp437;
}

// Takes the glyphs as chosen now; true if they changed after the first paint, which then
// has to be painted again.
bool NetworkDevice::take_glyphs() {
    const GlyphMode glyphs = chosen_glyphs();
    const bool unicode = glyphs == GlyphMode::kUtf8;
    const bool changed = render_options().glyphs != glyphs;
    if (changed && unicode && !starting_) send_now(kEndCharacter);
    if (unicode && !asked_synchronized_) {
        // Before the first paint the query goes out with it, and nothing else has.
        asked_synchronized_ = true;
        if (starting_)
            send_with_first_paint(kSynchronizedQuery);
        else
            send_now(kSynchronizedQuery);
    }
    render_options().glyphs = glyphs;
    decoder().utf8_input = unicode;
    glyphs_taken_ = true;
    glyphs_answer_ = encoding_answer();
    return changed && !starting_;
}

void NetworkDevice::act_on_events() {
    // A client that closed, or broke the protocol, is gone as at end of file: the keys it sent
    // before still count, then the session ends as a hang-up.
    if (websocket_.close_code != 0 && !lost()) end_of_input();
    render_options().synchronized_output = decoder().synchronized_output;
    decoder().suspend_key = false;  // a caller has no job control of ours
    if (telnet_.interrupt) {
        telnet_.interrupt = false;
        request_break();
    }
    if (!starting_) take_what_the_caller_told();
}

// What the caller told late (its terminal type, its window size, the probe's answer) paints
// the screen again once at most, and only when the glyphs or the size are not what the screen
// was painted for.
void NetworkDevice::take_what_the_caller_told() {
    const bool type_changed = telnet_.terminal_type_changed;
    if (type_changed) {
        telnet_.terminal_type_changed = false;
        // A caller's client named as one known to honour RI gets it; a CP437 client
        // ("ansi-bbs" and the like) never does. REP is the probe's to decide.
        render_options().reverse_index =
            terminal_type_reverse_indexes(telnet_.terminal_type.data());
    }
    const bool choose = !glyphs_taken_ || type_changed || encoding_answer() != glyphs_answer_;
    const bool glyphs_changed = choose && take_glyphs();
    if (telnet_.window_changed) {
        telnet_.window_changed = false;
        const bool told = telnet_.columns > 0 && telnet_.rows > 0;
        const int columns = told ? telnet_.columns : kScreenColumns;
        const int rows = told ? telnet_.rows : kScreenRows;
        if (columns != columns_ || rows != rows_) {
            columns_ = columns;
            rows_ = rows;
            set_window(columns, rows);  // paints the screen whole, in the glyphs just taken
            return;
        }
    }
    if (glyphs_changed) repaint();
}

// "Abandoned" tells of the last application: left with Esc, or open when the session ended.
void NetworkDevice::note_progress(Progress progress) {
    switch (progress) {
        case Progress::kApplying:
            applying_ = true;
            record_.abandoned = false;
            break;
        case Progress::kAbandoned:
            applying_ = false;
            record_.abandoned = true;
            break;
        case Progress::kLeaving:
            leaving_ = true;
            break;
    }
}

void NetworkDevice::note_file_written(std::string_view name) {
    applying_ = false;
    record_.abandoned = false;
    ++record_.reports;
    const std::size_t n = std::min(name.size(), sizeof record_.last_report - 1);
    std::memcpy(record_.last_report, name.data(), n);
    record_.last_report[n] = '\0';
}

// One line on standard error, unless that is the caller's own socket (inetd hands a service
// the connection as all three standard descriptors).
void NetworkDevice::log_session(Ending ending, int status) {
    struct stat error_out {};
    struct stat caller {};
    if (fstat(STDERR_FILENO, &error_out) != 0) return;
    if (fstat(config_.socket_fd, &caller) == 0 && error_out.st_dev == caller.st_dev &&
        error_out.st_ino == caller.st_ino)
        return;
    SessionRecord& r = record_;
    std::snprintf(r.terminal_type, sizeof r.terminal_type, "%s", telnet_.terminal_type.data());
    r.columns = telnet_.columns;
    r.rows = telnet_.rows;
    r.utf8 = render_options().glyphs == GlyphMode::kUtf8;
    r.duration_ms = monotonic_ms() - started_ms_;
    r.abandoned = r.abandoned || applying_;
    r.error_number = status;
    // A client that broke a frame is gone as at a hang-up, but it did not hang up: the line
    // says what it broke, by the code of the close we sent it.
    const bool broke_protocol =
        config_.websocket && websocket_.close_code != 0 && !websocket_.closed_by_client;
    if (ending == Ending::kBreak) {
        r.end = SessionEnd::kBreak;
    } else if (ending == Ending::kRuntimeError && status != kErrorDeviceReadFault) {
        r.end = SessionEnd::kRuntimeError;
    } else if (ending == Ending::kRuntimeError && broke_protocol) {
        r.end = SessionEnd::kProtocolError;
        r.error_number = websocket_.close_code;
    } else if (ending == Ending::kRuntimeError) {
        r.end = SessionEnd::kHungUp;
    } else if (limit_that_ended() == kTimeUpMessage) {
        r.end = SessionEnd::kTimeUp;
    } else if (limit_that_ended() == kIdleMessage) {
        r.end = SessionEnd::kIdle;
    } else {
        r.end = leaving_ ? SessionEnd::kLeft : SessionEnd::kEnded;
    }
    char line[2048];
    const std::size_t n = format_session_line(r, line, sizeof line);
    [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, line, n);
}

// A door hands the socket back to the board as it found it. A telnet service closes its side
// first; whatever the caller still sends is read and dropped until it closes too (or a while
// passes), since closing with unread bytes would reset the connection.
void NetworkDevice::give_back(Ending ending, int status) {
    log_session(ending, status);
    if (lost()) {
        // Nothing more is written to a caller who is gone, but a client that closed (or broke
        // a frame) still gets our close: the last word of the closing handshake. The rest of
        // what it sends (a message too big) is read and dropped, or the reset it would cause
        // could overtake the close.
        if (config_.websocket && websocket_.close_code != 0) {
            send_close();
            close_our_side_first(config_.socket_fd, kCloseWaitMs);
        }
        return;
    }
    const int fd = config_.socket_fd;
    if (config_.board_keeps_connection) {
        if (saved_flags_ >= 0) fcntl(fd, F_SETFL, saved_flags_);
        if (saved_no_delay_ >= 0)
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &saved_no_delay_, sizeof saved_no_delay_);
        return;
    }
    if (config_.websocket) send_close();
    close_our_side_first(fd, kCloseWaitMs);
}

}  // namespace

void close_our_side_first(int fd, int wait_ms) {
    shutdown(fd, SHUT_WR);
    const std::int64_t until = monotonic_ms() + wait_ms;
    for (std::int64_t left = wait_ms; left > 0; left = until - monotonic_ms()) {
        pollfd in{fd, POLLIN, 0};
        if (poll(&in, 1, static_cast<int>(left)) <= 0) return;
        std::uint8_t bytes[512];
        if (read(fd, bytes, sizeof bytes) <= 0) return;
    }
}

void run_on_socket(void (*body)(), const NetworkConfig& config) {
    // A write to a connection the caller closed fails with EPIPE and ends us as a hang-up.
    std::signal(SIGPIPE, SIG_IGN);
    RenderOptions options;
    options.glyphs = config.glyphs == GlyphChoice::kUtf8 ? GlyphMode::kUtf8 : GlyphMode::kCp437;
    options.colors = ColorMode::kIndexed;  // BBS clients show the 16 colours in the VGA palette
    options.line_feeds = false;
    static NetworkDevice device(config, options);
    attach_console(device);
    device.start();
    body();
    end_program();
}

}  // namespace darerod
