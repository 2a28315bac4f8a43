// The web road: one connection, one HTTP/1.1 request. A request for one of the page's files
// is answered from the page's directory and the connection closed; a WebSocket upgrade turns
// the connection into a telnet session carried in WebSocket messages; anything else is refused.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "network/network_device.hpp"

namespace darerod {

struct WebConfig {
    NetworkConfig session;                      // the session after an upgrade, on its socket
    const char* web_root = nullptr;             // the page's directory
    std::span<const std::string_view> origins;  // the Origins an upgrade may come from; empty: any
    std::int64_t head_limit_ms = 10'000;        // the request head must be whole within this
};

// Reads the request on config.session.socket_fd and answers it. It never returns: after a
// file or a refusal the program ends with status 0, after an upgrade as run_on_socket's does.
[[noreturn]] void serve_web_connection(void (*body)(), const WebConfig& config);

}  // namespace darerod
