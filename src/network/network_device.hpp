// The network device: the session on a caller's connected socket, with telnet on it. As a
// telnet service it negotiates itself; as a door the board has negotiated already. On the web
// road the telnet bytes travel inside WebSocket messages.
#pragma once

#include "terminal/session.hpp"
#include "terminal/tty.hpp"

namespace darerod {

struct NetworkConfig {
    int socket_fd = 0;      // the caller's connected stream socket
    bool negotiate = true;  // a telnet service offers its options; a door not
    // A door's socket is the board's: the board goes on with the caller after the door ends,
    // so the socket is left open and as it was found.
    bool board_keeps_connection = false;
    GlyphChoice glyphs = GlyphChoice::kAuto;  // auto: the terminal's answer, else its name
    SessionLimits limits;                     // the board's time left and the idle limit
    std::int64_t stall_limit_ms = 0;  // a caller who takes nothing this long is gone; 0: a minute
    bool websocket = false;  // the telnet bytes travel in WebSocket messages (after the upgrade)
};

// Closes our side of a connection first, then reads and drops whatever the client still sends
// until it closes too or wait_ms passes: closing with unread bytes would reset the connection
// under the last bytes we sent.
void close_our_side_first(int fd, int wait_ms);

// Runs `body` with the console on the caller's socket. It never returns: the program ends
// through end_program() or runtime_error(), a hang-up as the read fault's report.
[[noreturn]] void run_on_socket(void (*body)(), const NetworkConfig& config);

}  // namespace darerod
