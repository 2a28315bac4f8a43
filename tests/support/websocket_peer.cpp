// The test client's WebSocket: frames built byte by byte as RFC 6455 lays them out, masked
// with a fixed key, and the server's frames parsed as a browser parses them.
#include "support/websocket_peer.hpp"

#include "network/websocket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace darerod::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kMaskKey[4] = {0x37, 0xFA, 0x21, 0x3D};

int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

std::string length_bytes(std::uint64_t length, std::uint8_t mask_bit) {
    std::string s;
    if (length < 126) {
        s += static_cast<char>(mask_bit | length);
    } else if (length <= 0xFFFF) {
        s += static_cast<char>(mask_bit | 126);
        for (int shift : {8, 0})
            s += static_cast<char>(length >> shift);
    } else {
        s += static_cast<char>(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            s += static_cast<char>(length >> shift);
    }
    return s;
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// One server frame from the front of `bytes`, taken off it; false while it is not whole.
bool take_server_frame(std::string& bytes, ServerFrame& frame) {
    if (bytes.size() < 2) return false;
    const auto b0 = static_cast<std::uint8_t>(bytes[0]);
    const auto b1 = static_cast<std::uint8_t>(bytes[1]);
    std::size_t at = 2;
    std::uint64_t length = b1 & 0x7F;
    const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (bytes.size() < at + extra) return false;
    if (extra > 0) length = 0;
    for (std::size_t i = 0; i < extra; ++i)
        length = length << 8 | static_cast<std::uint8_t>(bytes[at++]);
    const bool masked = (b1 & 0x80) != 0;
    std::uint8_t mask[4] = {};
    if (masked) {
        if (bytes.size() < at + 4) return false;
        for (auto& m : mask)
            m = static_cast<std::uint8_t>(bytes[at++]);
    }
    if (bytes.size() < at + length) return false;
    frame.fin = (b0 & 0x80) != 0;
    frame.reserved = static_cast<std::uint8_t>(b0 & 0x70);
    frame.opcode = b0 & 0x0F;
    frame.masked = masked;
    frame.payload = bytes.substr(at, static_cast<std::size_t>(length));
    for (std::size_t i = 0; masked && i < frame.payload.size(); ++i)
        frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
    bytes.erase(0, at + static_cast<std::size_t>(length));
    return true;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd out{fd, POLLOUT, 0};
            if (poll(&out, 1, 5000) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

std::string upgrade_request(std::string_view headers) {
    static std::mt19937 random{std::random_device{}()};
    std::string key;
    for (int i = 0; i < 21; ++i)
        key += kAlphabet[random() % 64];
    key += kAlphabet[(random() % 4) * 16];  // 16 bytes: the last character's low bits are 0
    key += "==";
    return "GET /websocket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: " +
           key + "\r\nSec-WebSocket-Version: 13\r\n" + std::string(headers) + "\r\n";
}

std::string client_frame_header(std::uint8_t opcode, std::uint64_t length, bool fin) {
    std::string s;
    s += static_cast<char>((fin ? 0x80 : 0) | opcode);
    s += length_bytes(length, 0x80);
    for (std::uint8_t m : kMaskKey)
        s += static_cast<char>(m);
    return s;
}

std::string client_frame(std::uint8_t opcode, std::string_view payload, bool fin, bool masked,
                         std::uint8_t first_bits) {
    std::string s;
    s += static_cast<char>((fin ? 0x80 : 0) | first_bits | opcode);
    s += length_bytes(payload.size(), masked ? 0x80 : 0);
    if (masked)
        for (std::uint8_t m : kMaskKey)
            s += static_cast<char>(m);
    for (std::size_t i = 0; i < payload.size(); ++i)
        s += static_cast<char>(payload[i] ^ (masked ? kMaskKey[i % 4] : 0));
    return s;
}

// ---- The peer ----

WebSocketPeer::WebSocketPeer(int fd) : fd_(fd) {
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

WebSocketPeer::~WebSocketPeer() {
    hang_up();
}

void WebSocketPeer::hang_up() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool WebSocketPeer::send(std::string_view bytes) {
    return fd_ >= 0 && write_all(fd_, bytes);
}

bool WebSocketPeer::read_some(int timeout_ms) {
    if (fd_ < 0 || closed_) return false;
    pollfd in{fd_, POLLIN, 0};
    if (poll(&in, 1, timeout_ms) <= 0) return false;
    char bytes[65536];
    const ssize_t n = recv(fd_, bytes, sizeof bytes, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    unparsed_.append(bytes, static_cast<std::size_t>(n));
    return true;
}

std::string WebSocketPeer::handshake(std::string_view request, int timeout_ms) {
    if (!send(request)) return "";
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t end;
    while ((end = unparsed_.find("\r\n\r\n")) == std::string::npos) {
        const int left = remaining_ms(deadline);
        if (left == 0 || closed_) return "";
        read_some(left);
    }
    response_ = unparsed_.substr(0, end + 4);
    unparsed_.erase(0, end + 4);
    parse();
    return response_;
}

void WebSocketPeer::parse() {
    if (response_.empty()) return;  // before the handshake the bytes stay as they came
    ServerFrame frame;
    while (take_server_frame(unparsed_, frame))
        frames_.push_back(frame);
}

bool WebSocketPeer::read_until(const std::function<bool()>& done, int timeout_ms) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        const int left = remaining_ms(deadline);
        if (left == 0 || closed_) return done();
        if (read_some(left < 20 ? left : 20)) parse();
    }
    return true;
}

bool WebSocketPeer::wait_closed(int timeout_ms) {
    return read_until([&] { return closed_; }, timeout_ms);
}

int WebSocketPeer::close_code() const {
    for (const ServerFrame& f : frames_) {
        if (f.opcode != 0x8) continue;
        if (f.payload.size() < 2) return 0;
        return static_cast<std::uint8_t>(f.payload[0]) << 8 |
               static_cast<std::uint8_t>(f.payload[1]);
    }
    return -1;
}

std::string WebSocketPeer::binary_data() const {
    std::string data;
    for (const ServerFrame& f : frames_)
        if (f.opcode == 0x2) data += f.payload;
    return data;
}

// ---- The relay ----

WebSocketRelay::WebSocketRelay(int websocket_fd, const RelayOptions& options)
    : websocket_fd_(websocket_fd), options_(options) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0 ||
        pipe2(stop_, O_CLOEXEC) != 0)
        throw std::runtime_error("socketpair");
    plain_for_client_ = ends[0];
    plain_ = ends[1];
    {
        WebSocketPeer peer(dup(websocket_fd_));
        response_ = peer.handshake(upgrade_request());
        // What came with the head is frames already.
        for (const ServerFrame& f : peer.frames())
            take_frame(f);
        unparsed_ = peer.unparsed();
    }
    fcntl(websocket_fd_, F_SETFL, fcntl(websocket_fd_, F_GETFL) & ~O_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

WebSocketRelay::~WebSocketRelay() {
    if (thread_.joinable()) {
        (void)!write(stop_[1], "x", 1);
        thread_.join();
    }
    for (int fd : {plain_, websocket_fd_, stop_[0], stop_[1]})
        if (fd >= 0) close(fd);
}

void WebSocketRelay::join() {
    if (thread_.joinable()) thread_.join();
}

void WebSocketRelay::from_client(const char* bytes, std::size_t n) {
    Utf8Check check;
    bool utf8 = true;
    for (std::size_t i = 0; i < n && utf8; ++i)
        utf8 = utf8_take(check, static_cast<std::uint8_t>(bytes[i]));
    const std::uint8_t opcode = options_.text && utf8 && check.owed == 0 ? 0x1 : 0x2;
    if (options_.fragment == 0) {
        write_all(websocket_fd_, client_frame(opcode, {bytes, n}));
        return;
    }
    // Fragments, each followed by a ping, which may stand between a message's fragments.
    for (std::size_t at = 0; at < n; at += options_.fragment) {
        const std::size_t size = std::min(options_.fragment, n - at);
        const bool last = at + size == n;
        std::string frames = client_frame(at == 0 ? opcode : 0x0, {bytes + at, size}, last);
        frames += client_frame(0x9, "ping " + std::to_string(pings_++));
        write_all(websocket_fd_, frames);
    }
}

void WebSocketRelay::take_frame(const ServerFrame& f) {
    if (f.masked || !f.fin || f.reserved != 0)
        faults_ += "a masked, fragmented or extended frame; ";
    if (close_code_ >= 0) faults_ += "a frame after the close; ";
    if (f.opcode == 0x2) {
        write_all(plain_, f.payload);
    } else if (f.opcode == 0xA) {
        // Each pong answers the latest ping so far (one may answer several).
        const std::string prefix = "ping ";
        const int number =
            f.payload.rfind(prefix, 0) == 0 ? std::atoi(f.payload.c_str() + prefix.size()) : -1;
        if (number <= last_pong_ || number >= pings_) faults_ += "a pong out of turn; ";
        last_pong_ = number;
        ++pongs_;
    } else if (f.opcode == 0x8) {
        close_code_ = f.payload.size() >= 2 ? static_cast<std::uint8_t>(f.payload[0]) << 8 |
                                                  static_cast<std::uint8_t>(f.payload[1])
                                            : 0;
        if (!client_gone_) write_all(websocket_fd_, client_frame(0x8, f.payload.substr(0, 2)));
    } else {
        faults_ += "opcode " + std::to_string(f.opcode) + "; ";
    }
}

// False once the server has closed.
bool WebSocketRelay::from_server() {
    char bytes[65536];
    const ssize_t n = recv(websocket_fd_, bytes, sizeof bytes, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    unparsed_.append(bytes, static_cast<std::size_t>(n));
    ServerFrame f;
    while (take_server_frame(unparsed_, f))
        take_frame(f);
    return true;
}

void WebSocketRelay::run() {
    for (;;) {
        pollfd fds[3] = {{client_gone_ ? -1 : plain_, POLLIN, 0},
                         {websocket_fd_, POLLIN, 0},
                         {stop_[0], POLLIN, 0}};
        if (poll(fds, 3, -1) < 0 && errno != EINTR) break;
        if (fds[2].revents != 0) break;
        if (fds[1].revents != 0 && !from_server()) break;
        if (fds[0].revents != 0) {
            char bytes[4096];
            const ssize_t n = recv(plain_, bytes, sizeof bytes, 0);
            if (n <= 0) {
                // The telnet client hung up: the page goes away, and waits for the server's close.
                write_all(websocket_fd_, client_frame(0x8, std::string("\x03\xE9", 2)));
                client_gone_ = true;
                continue;
            }
            from_client(bytes, static_cast<std::size_t>(n));
        }
    }
    shutdown(plain_, SHUT_RDWR);
    shutdown(websocket_fd_, SHUT_WR);
}

}  // namespace darerod::testing
