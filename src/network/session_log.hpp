// The sysop's record of a caller's session: one line for standard error (the journal, under
// systemd) when a telnet, web or door session ends: who called, with what terminal, for how
// long, what came of it and how it ended. It holds no answer from a form.
#pragma once

#include <cstddef>
#include <cstdint>

namespace darerod {

// How a session ended.
enum class SessionEnd {
    kEnded,          // the program ended on its own, nothing else said
    kLeft,           // the caller left from the menu: the closing sequence ran
    kTimeUp,         // the board's time left ran out
    kIdle,           // nothing was typed for the idle limit
    kHungUp,         // the caller hung up, or stopped taking what was sent
    kBreak,          // Ctrl-C (or telnet's interrupt)
    kRuntimeError,   // a run-time error other than the hang-up's
    kProtocolError,  // the web client broke the WebSocket protocol: closed with that code
};

struct SessionRecord {
    static constexpr std::size_t kNameCapacity = 256;

    char caller[64] = {};                  // the caller's address and port as text, NUL-ended
    char terminal_type[64] = {};           // as the caller named it, NUL-ended; "" when not told
    int columns = 0;                       // the window's size as told; 0 when not told
    int rows = 0;                          // 1-65535, 0 when not told
    bool utf8 = false;                     // glyphs went out as UTF-8, else as code page 437
    std::int64_t duration_ms = 0;          // from the start to the end, in milliseconds
    int reports = 0;                       // report files written in the session
    char last_report[kNameCapacity] = {};  // the last one's name, NUL-ended: any byte but 0 and '/'
    bool abandoned = false;                // the last application was left unfinished
    SessionEnd end = SessionEnd::kEnded;
    int error_number = 0;  // the run-time error's number, for kRuntimeError; the close code
                           // we sent, for kProtocolError
};

// The address and port of the peer of socket `fd` ("192.0.2.7 port 51234"), "a local socket"
// for a Unix socket, "unknown" when it has none.
void describe_peer(int fd, char* out, std::size_t size);

// Writes the record's line, "darerod: caller ...", and its line end into `out` (NUL-ended,
// cut short to fit); returns its length. The terminal type is shown in printable ASCII only,
// at most 40 characters; the report's name (the applicant's initials) with every byte that
// is not printable ASCII, the quote and the backslash written as an escape (\x82, \", \\).
std::size_t format_session_line(const SessionRecord& record, char* out, std::size_t size);

}  // namespace darerod
