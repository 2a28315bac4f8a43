// The test's telnet service: the activator on a port that was free a moment ago, tried again
// on another when something else took it first.
#include "support/telnet_service.hpp"

#include <chrono>
#include <thread>
#include <vector>

namespace darerod::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPortTries = 3;  // another test may take the free port before the activator does

}  // namespace

TelnetService::TelnetService(const std::string& activator, const std::string& program,
                             int timeout_ms) {
    for (int attempt = 0; attempt < kPortTries && !listening(); ++attempt) {
        port_ = free_port();
        activator_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{activator, "--inetd", "-a", "-l",
                                     "127.0.0.1:" + std::to_string(port_), program, "--telnet"},
            std::vector<std::pair<int, int>>{});
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (activator_->running() && !listening() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool TelnetService::listening() {
    return activator_ && activator_->error_output().find("Listening on") != std::string::npos;
}

}  // namespace darerod::testing
