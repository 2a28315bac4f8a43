// A WebSocket client for tests, as a browser is one: the opening handshake, masked frames of
// any shape (good or broken), the server's frames read and checked; and a relay that carries a
// telnet client's bytes in WebSocket messages, as the page's telnet layer sits on its socket.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace darerod::testing {

// An upgrade request for /websocket with a fresh key; `headers` (each ending CR LF) are added.
std::string upgrade_request(std::string_view headers = "Sec-WebSocket-Protocol: binary\r\n");

// A client frame: FIN unless `fin` is false, the opcode, masked unless `masked` is false.
// `first_bits` is ORed into the first byte (reserved bits).
std::string client_frame(std::uint8_t opcode, std::string_view payload, bool fin = true,
                         bool masked = true, std::uint8_t first_bits = 0);
// A client frame's header only, announcing `length` payload bytes (none follow).
std::string client_frame_header(std::uint8_t opcode, std::uint64_t length, bool fin = true);

struct ServerFrame {
    bool fin = false;
    std::uint8_t reserved = 0;  // the three reserved bits, as sent
    std::uint8_t opcode = 0;
    bool masked = false;  // a server must never mask
    std::string payload;
};

class WebSocketPeer {
  public:
    // Takes the connected socket `fd` as its own and closes it at the end.
    explicit WebSocketPeer(int fd);
    ~WebSocketPeer();
    WebSocketPeer(const WebSocketPeer&) = delete;
    WebSocketPeer& operator=(const WebSocketPeer&) = delete;

    // Sends the request and reads the response head (up to its empty line), within timeout_ms;
    // whatever follows it is read as frames. Empty if none came.
    std::string handshake(std::string_view request, int timeout_ms = 5000);
    bool send(std::string_view bytes);
    // Reads until `done` holds (true) or timeout_ms passes or the server closes (done()).
    bool read_until(const std::function<bool()>& done, int timeout_ms);
    // Reads until the server closes the connection (true) or timeout_ms passes.
    bool wait_closed(int timeout_ms);
    // Closes our end, as a browser does after the closing handshake.
    void hang_up();

    const std::vector<ServerFrame>& frames() const { return frames_; }
    // The first close frame's status code; -1 while none came, 0 for one without a code.
    int close_code() const;
    // The payload of every binary message so far, joined.
    std::string binary_data() const;
    bool closed() const { return closed_; }
    // The response head, and bytes read after the connection closed (none may come).
    const std::string& response() const { return response_; }
    // Bytes read that are not yet a whole frame; without a handshake, every byte read.
    const std::string& unparsed() const { return unparsed_; }

  private:
    void parse();
    bool read_some(int timeout_ms);

    int fd_;
    bool closed_ = false;
    std::string response_;
    std::string unparsed_;  // bytes after the head not yet a whole frame
    std::vector<ServerFrame> frames_;
};

// How the relay sends what the telnet client writes.
struct RelayOptions {
    bool text = false;         // in text messages where the bytes are UTF-8, as a text message must
                               // be (telnet's commands are not: those still go in binary ones)
    std::size_t fragment = 0;  // in fragments of this many bytes, a ping after each; 0: whole
};

// Carries bytes between a plain stream socket (give plain_end() to a TelnetClient) and a
// WebSocket, in a thread of its own, after the opening handshake (upgrade_request()): each read of
// the plain end goes as one masked message; the server's binary messages come out of the plain end.
// Checks what the server sends: unmasked, final frames, no reserved bits, binary data, pongs to our
// pings. When the telnet client hangs up the relay sends close 1001 and closes, as a closing page
// does; when the server closes, the plain end closes.
class WebSocketRelay {
  public:
    // Takes the connected socket as its own; response() is empty if the handshake failed.
    WebSocketRelay(int websocket_fd, const RelayOptions& options);
    ~WebSocketRelay();
    WebSocketRelay(const WebSocketRelay&) = delete;
    WebSocketRelay& operator=(const WebSocketRelay&) = delete;

    const std::string& response() const { return response_; }
    int plain_end() const { return plain_for_client_; }
    // Waits for the relay to end (the server closed, or the client hung up).
    void join();
    // What the relay found wrong in the server's frames; empty if nothing.
    const std::string& faults() const { return faults_; }
    int close_code() const { return close_code_; }  // the server's close; -1 if none
    int pongs() const { return pongs_; }
    int pings() const { return pings_; }

  private:
    void run();
    void from_client(const char* bytes, std::size_t n);
    bool from_server();
    void take_frame(const ServerFrame& frame);

    int websocket_fd_;
    int plain_for_client_;  // the client's end, handed out
    int plain_;             // ours
    int stop_[2];
    RelayOptions options_;
    std::string response_;
    std::string unparsed_;
    std::string faults_;
    int close_code_ = -1;
    int pongs_ = 0;
    int pings_ = 0;             // sent: "ping 0", "ping 1", ...
    int last_pong_ = -1;        // the number of the latest ping answered
    bool client_gone_ = false;  // the telnet client hung up and our close went out
    std::thread thread_;
};

}  // namespace darerod::testing
