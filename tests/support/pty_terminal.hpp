// A program started on a pseudo-terminal of a given size, its output fed into the libvterm
// emulator, keys written to it as a terminal sends them. Every wait has a time limit, and a
// child still running at the end is killed by its pid.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/emulator.hpp"

namespace darerod::testing {

struct PtyOptions {
    int columns = 80;
    int rows = 25;
    GlyphMode glyphs = GlyphMode::kUtf8;        // the locale the child runs in: C.UTF-8 or C
    std::vector<std::string> environment;       // more "NAME=value" entries
    bool ignore_hangup = false;                 // start the child with SIGHUP ignored (nohup)
    bool announce_synchronized_output = false;  // tell the child the terminal has mode 2026
    bool feed_emulator = true;                  // false: only count and keep the output bytes
    bool honours_repeat = true;                 // false: the terminal ignores REP, as rxvt does
};

class PtyTerminal {
  public:
    PtyTerminal(const std::vector<std::string>& argv, const PtyOptions& options);
    ~PtyTerminal();
    PtyTerminal(const PtyTerminal&) = delete;
    PtyTerminal& operator=(const PtyTerminal&) = delete;

    pid_t pid() const { return pid_; }
    void send(std::string_view bytes);
    // Sets the pty's size, which sends SIGWINCH to the child, and the emulator's.
    void resize(int columns, int rows);
    void signal(int signal_number);
    // Closes the terminal's side of the pty, as a closed terminal window or a dropped
    // connection does.
    void hang_up();

    // Reads what the child wrote within timeout_ms; true if anything came.
    bool pump(int timeout_ms);
    // Pumps until `done` holds; false if it did not within timeout_ms.
    bool wait_until(const std::function<bool()>& done, int timeout_ms);
    // Pumps until no byte has come for quiet_ms (at most timeout_ms in all).
    void wait_quiet(int quiet_ms, int timeout_ms);
    // The child's wait status once it has ended, pumping its output meanwhile.
    std::optional<int> wait_exit(int timeout_ms);

    // The pty's modes now, and as they were before the child started.
    termios modes() const;
    const termios& initial_modes() const { return initial_modes_; }

    Emulator& screen() { return *emulator_; }
    const std::string& output() const { return output_; }  // every byte the child wrote
    std::size_t output_size() const { return output_size_; }
    const std::string& error_output() const { return errors_; }  // what it wrote to stderr

  private:
    void read_master();
    void read_errors();

    int master_ = -1;
    int slave_ = -1;  // kept open, so the pty outlives the child and its last output is read
    int errors_fd_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    bool feed_emulator_;
    termios initial_modes_{};
    std::unique_ptr<Emulator> emulator_;
    std::string output_;
    std::size_t output_size_ = 0;
    std::string errors_;
};

// Both modes of termios that a program may change and must give back.
bool same_modes(const termios& a, const termios& b);
std::string describe_modes(const termios& t);

}  // namespace darerod::testing
