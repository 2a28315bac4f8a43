// Children for the network tests: a process started with given descriptors in given places,
// or a forked copy of the test running a body; its end waited for with a time limit (with its
// CPU time, to tell a wait from a spin), and a child still running at the end killed by pid.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace darerod::testing {

struct ChildEnd {
    int status = 0;           // the wait status
    std::int64_t cpu_ms = 0;  // user and system time of the child in all
};

class ChildProcess {
  public:
    // Starts argv[0] with each (from, to) descriptor of ours as its `to`, standard error to a
    // pipe of ours, in this directory; nothing else of ours is inherited.
    ChildProcess(const std::vector<std::string>& argv,
                 const std::vector<std::pair<int, int>>& descriptors);
    // Forks this process and runs `body` in the child, which ends with its status.
    explicit ChildProcess(const std::function<int()>& body);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // The child's end, once it has ended within timeout_ms.
    std::optional<ChildEnd> wait_exit(int timeout_ms);
    // CPU time used so far (from /proc), and the resident memory in KiB.
    std::int64_t cpu_ms() const;
    std::int64_t resident_kib() const;
    // What it has written to standard error (exec'd children only).
    std::string error_output();

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int errors_fd_ = -1;
    std::string errors_;
};

// Starts argv with one end of a new socketpair as its standard input and output, as inetd
// hands a program its connection; our end goes to `fd`.
std::unique_ptr<ChildProcess> start_connected(const std::vector<std::string>& argv, int& fd);

// Runs a command to its end (at most timeout_ms) and returns what it wrote on standard output.
std::string command_output(const std::vector<std::string>& argv, int timeout_ms = 5000);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// A wait status that is a normal exit with `code`.
bool exited_with(int status, int code);

}  // namespace darerod::testing
