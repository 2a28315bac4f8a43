// A telnet client for tests, as a bulletin-board caller's terminal program is one: it answers
// the server's options (terminal type, window size, binary, echo, go-ahead), takes commands
// out of what it reads, undoubles IAC IAC, and shows the data in the libvterm emulator.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/emulator.hpp"

namespace darerod::testing {

struct TelnetClientOptions {
    std::string terminal_type = "ansi-bbs";  // the name it gives; empty: it refuses TTYPE
    int columns = 80;                        // the window it reports; 0: it refuses NAWS
    int rows = 25;
    GlyphMode glyphs = GlyphMode::kCp437;  // how the emulator reads bytes from 128 on
    bool feed_emulator = true;             // false: it only keeps the data
    // The terminal type is sent only when send_terminal_type() is called, as a slow client
    // answers after the server has begun to draw.
    bool hold_terminal_type = false;
    // Likewise the window size: told only when send_window_size() is called.
    bool hold_window_size = false;
    bool honours_repeat = true;  // false: the terminal ignores REP, as rxvt-unicode does
    // The terminal answers the server's queries (the cursor position, the attributes), as
    // every terminal does; false: it answers nothing.
    bool answers_queries = true;
    bool negotiates = true;  // false: it answers no option at all, as a raw socket client
    // It agrees to BINARY both ways, and then sends its bytes with no end-of-line rule (a CR
    // alone is Enter); false: it refuses BINARY and sends as an NVT, Enter as CR NUL or CR LF.
    bool binary = true;
    // It offers its terminal type and window size (WILL) as it connects, as the web page
    // does, instead of waiting to be asked.
    bool offers_at_start = false;
};

class TelnetClient {
  public:
    // Takes the connected socket `fd` as its own and closes it at the end.
    TelnetClient(int fd, const TelnetClientOptions& options);
    ~TelnetClient();
    TelnetClient(const TelnetClient&) = delete;
    TelnetClient& operator=(const TelnetClient&) = delete;

    // Sends typed bytes as telnet data (a 255 doubled); false once the server is gone.
    bool type(std::string_view bytes);
    // Sends bytes exactly as given (commands, floods); returns how many the socket took
    // within timeout_ms, reading whatever arrives meanwhile.
    std::size_t send_raw(std::string_view bytes, int timeout_ms = 5000);
    // Reports a new window size, as a resized window does.
    void resize(int columns, int rows);
    // Answers the server's request for the terminal type, held back until now.
    void send_terminal_type();
    // Tells the window size held back until now, once the server has agreed to hear it.
    void send_window_size();
    // Closes the connection, as a caller who hangs up does.
    void hang_up();

    // Reads what the server sent within timeout_ms; true if anything came.
    bool pump(int timeout_ms);
    // Pumps until `done` holds; false if it did not within timeout_ms.
    bool wait_until(const std::function<bool()>& done, int timeout_ms);
    // Pumps until the server closes the connection (true) or timeout_ms passes.
    bool wait_closed(int timeout_ms);

    bool closed() const { return closed_; }
    Emulator& screen() { return *emulator_; }
    const std::string& data() const { return data_; }          // the data, commands taken out
    const std::string& commands() const { return commands_; }  // every command byte received
    int fd() const { return fd_; }

  private:
    void receive(std::uint8_t byte);
    void on_option(std::uint8_t verb, std::uint8_t option);
    void on_subnegotiation();
    void send_window();
    void start_window_reports();
    void send_bytes(std::string_view bytes);

    enum class State { kData, kIac, kVerb, kSb, kSbIac };

    int fd_;
    TelnetClientOptions options_;
    std::unique_ptr<Emulator> emulator_;
    State state_ = State::kData;
    std::uint8_t verb_ = 0;
    std::string sub_;
    bool naws_on_ = false;
    bool window_held_ = false;          // the size is to be told and held back
    bool terminal_type_asked_ = false;  // the server asked for it and was not answered yet
    bool agreed_[2][256] = {};          // [0]: WILL we said, [1]: DO we said
    bool offered_[256] = {};            // WILL we said unasked, its DO or DONT awaited
    bool closed_ = false;
    std::string data_;
    std::string commands_;
    std::string pending_data_;  // data of the last read, fed to the emulator in one piece
    std::string answers_;       // the emulator's answers to queries, sent after the feed
};

}  // namespace darerod::testing
