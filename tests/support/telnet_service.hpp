// A telnet service for tests, as a board runs one: systemd's socket activator listening on a
// free loopback port, starting one `darerod --telnet` for each connection.
#pragma once

#include <memory>
#include <string>

#include "support/child_process.hpp"

namespace darerod::testing {

class TelnetService {
  public:
    // Starts the activator for `program` and waits (at most timeout_ms) until it listens;
    // listening() tells whether it does.
    TelnetService(const std::string& activator, const std::string& program, int timeout_ms);

    bool listening();
    int port() const { return port_; }
    std::string error_output() { return activator_ ? activator_->error_output() : ""; }

  private:
    std::unique_ptr<ChildProcess> activator_;
    int port_ = 0;
};

}  // namespace darerod::testing
