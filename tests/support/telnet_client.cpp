// The test client's telnet: a byte-at-a-time reader of the server's commands that answers
// each option once (so no two sides loop), and writes that wait for room while reading on.
#include "support/telnet_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace darerod::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kSe = 240, kSb = 250, kWill = 251, kWont = 252, kDo = 253, kDont = 254,
                       kIac = 255;
constexpr std::uint8_t kBinary = 0, kEcho = 1, kSuppressGa = 3, kTerminalType = 24,
                       kWindowSize = 31;
constexpr std::uint8_t kIs = 0, kSend = 1;

int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

std::string command(std::uint8_t verb, std::uint8_t option) {
    return {static_cast<char>(kIac), static_cast<char>(verb), static_cast<char>(option)};
}

}  // namespace

TelnetClient::TelnetClient(int fd, const TelnetClientOptions& options)
    : fd_(fd), options_(options), emulator_(std::make_unique<Emulator>(80, 25, options.glyphs)) {
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    if (!options.honours_repeat) emulator_->ignore_repeat();
    if (options.answers_queries)
        emulator_->on_reply([this](std::string_view answer) { answers_ += answer; });
    if (!options.negotiates || !options.offers_at_start) return;
    for (std::uint8_t option : {kTerminalType, kWindowSize}) {
        offered_[option] = true;
        send_bytes(command(kWill, option));
    }
}

TelnetClient::~TelnetClient() {
    if (fd_ >= 0) close(fd_);
}

bool TelnetClient::type(std::string_view bytes) {
    std::string escaped;
    for (char c : bytes) {
        escaped += c;
        if (static_cast<std::uint8_t>(c) == kIac) escaped += c;
    }
    return send_raw(escaped) == escaped.size();
}

std::size_t TelnetClient::send_raw(std::string_view bytes, int timeout_ms) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t sent = 0;
    while (sent < bytes.size() && fd_ >= 0 && !closed_) {
        const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        const int left = remaining_ms(deadline);
        if (left == 0) break;
        // The server may be writing to us as we write to it: read on while we wait for room.
        pollfd fds{fd_, POLLIN | POLLOUT, 0};
        poll(&fds, 1, left);
        if (fds.revents & POLLIN) pump(0);
    }
    return sent;
}

void TelnetClient::send_bytes(std::string_view bytes) {
    send_raw(bytes);
}

void TelnetClient::resize(int columns, int rows) {
    options_.columns = columns;
    options_.rows = rows;
    if (naws_on_ && !window_held_) send_window();
}

void TelnetClient::hang_up() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    closed_ = true;
}

void TelnetClient::send_window() {
    std::string sb = {static_cast<char>(kIac), static_cast<char>(kSb),
                      static_cast<char>(kWindowSize)};
    for (int value : {options_.columns >> 8, options_.columns & 0xFF, options_.rows >> 8,
                      options_.rows & 0xFF}) {
        sb += static_cast<char>(value);
        if (value == kIac) sb += static_cast<char>(value);
    }
    sb += {static_cast<char>(kIac), static_cast<char>(kSe)};
    send_bytes(sb);
}

void TelnetClient::start_window_reports() {
    naws_on_ = true;
    if (options_.hold_window_size)
        window_held_ = true;
    else
        send_window();
}

void TelnetClient::send_window_size() {
    if (!window_held_) return;
    window_held_ = false;
    send_window();
}

// Answers an option only when our side of it changes, and refuses the rest once.
void TelnetClient::on_option(std::uint8_t verb, std::uint8_t option) {
    if (!options_.negotiates) return;
    const bool asked_us = verb == kDo || verb == kDont;  // DO/DONT ask for our side
    bool& agreed = agreed_[asked_us ? 0 : 1][option];
    const bool enable = verb == kDo || verb == kWill;
    bool supported = false;
    if (asked_us)
        supported = (option == kBinary && options_.binary) || option == kSuppressGa ||
                    (option == kTerminalType && !options_.terminal_type.empty()) ||
                    (option == kWindowSize && options_.columns > 0);
    else
        supported =
            (option == kBinary && options_.binary) || option == kEcho || option == kSuppressGa;
    if (asked_us && offered_[option]) {
        // The answer to our own offer: no WILL again, and the size told once agreed.
        offered_[option] = false;
        agreed = enable;
        if (enable && option == kWindowSize) start_window_reports();
        return;
    }
    const std::uint8_t yes = asked_us ? kWill : kDo;
    const std::uint8_t no = asked_us ? kWont : kDont;
    if (enable && supported && !agreed) {
        agreed = true;
        send_bytes(command(yes, option));
        if (option == kWindowSize) start_window_reports();
    } else if (enable && !supported) {
        send_bytes(command(no, option));
    } else if (!enable && agreed) {
        agreed = false;
        if (option == kWindowSize) naws_on_ = false;
        send_bytes(command(no, option));
    }
}

void TelnetClient::on_subnegotiation() {
    if (sub_.size() == 2 && static_cast<std::uint8_t>(sub_[0]) == kTerminalType &&
        static_cast<std::uint8_t>(sub_[1]) == kSend) {
        terminal_type_asked_ = true;
        if (!options_.hold_terminal_type) send_terminal_type();
    }
    sub_.clear();
}

void TelnetClient::send_terminal_type() {
    if (!terminal_type_asked_) return;
    terminal_type_asked_ = false;
    std::string is = {static_cast<char>(kIac), static_cast<char>(kSb),
                      static_cast<char>(kTerminalType), static_cast<char>(kIs)};
    is += options_.terminal_type;
    is += {static_cast<char>(kIac), static_cast<char>(kSe)};
    send_bytes(is);
}

void TelnetClient::receive(std::uint8_t byte) {
    const char c = static_cast<char>(byte);
    if (state_ != State::kData || byte == kIac) commands_ += c;
    switch (state_) {
        case State::kData:
            if (byte == kIac)
                state_ = State::kIac;
            else
                pending_data_ += c;
            break;
        case State::kIac:
            if (byte == kIac) {
                commands_.pop_back();
                commands_.pop_back();  // IAC IAC is data, not a command
                pending_data_ += c;
                state_ = State::kData;
            } else if (byte >= kWill && byte <= kDont) {
                verb_ = byte;
                state_ = State::kVerb;
            } else {
                state_ = byte == kSb ? State::kSb : State::kData;
            }
            break;
        case State::kVerb:
            on_option(verb_, byte);
            state_ = State::kData;
            break;
        case State::kSb:
            if (byte == kIac)
                state_ = State::kSbIac;
            else
                sub_ += c;
            break;
        case State::kSbIac:
            if (byte == kSe) {
                on_subnegotiation();
                state_ = State::kData;
            } else {
                sub_ += c;
                state_ = State::kSb;
            }
            break;
    }
}

bool TelnetClient::pump(int timeout_ms) {
    if (fd_ < 0 || closed_) return false;
    pollfd fds{fd_, POLLIN, 0};
    if (poll(&fds, 1, timeout_ms) <= 0) return false;
    bool any = false;
    char bytes[16384];
    for (;;) {
        const ssize_t n = recv(fd_, bytes, sizeof bytes, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
            closed_ = true;
            break;
        }
        any = true;
        for (ssize_t i = 0; i < n; ++i)
            receive(static_cast<std::uint8_t>(bytes[i]));
    }
    data_ += pending_data_;
    if (options_.feed_emulator) emulator_->feed(pending_data_);
    pending_data_.clear();
    if (!answers_.empty()) {
        const std::string answers = std::move(answers_);
        answers_.clear();
        type(answers);
    }
    return any;
}

bool TelnetClient::wait_until(const std::function<bool()>& done, int timeout_ms) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        const int left = remaining_ms(deadline);
        if (left == 0 || closed_) return done();
        pump(left < 20 ? left : 20);
    }
    return true;
}

bool TelnetClient::wait_closed(int timeout_ms) {
    return wait_until([&] { return closed_; }, timeout_ms);
}

}  // namespace darerod::testing
