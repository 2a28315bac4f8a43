// The virtual device: the console's stand-in for tests and benchmarks. Its clock is virtual
// (a pause advances it at once), keys are scripted at virtual times, every shown frame can be
// kept, the date is set by the test, and the program's end becomes an exception to catch.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.hpp"

namespace darerod {

// Thrown when the program ends on the virtual device, normally or not.
struct ProgramEnded {
    Ending ending;
    int status;
};

// Thrown when a run is stopped from outside: the keys ran out while the program waited for
// one, or the clock passed the run's time limit.
struct RunStopped {
    const char* why;
};

struct ShownFrame {
    std::int64_t at_ms;  // virtual time of the show
    CellGrid cells;
    int cursor_x;  // 1-80
    int cursor_y;  // 1-25
};

struct PauseRecord {
    std::int64_t at_ms;  // virtual time when the pause began
    int length_ms;
};

// How a run on the virtual device ended.
struct RunOutcome {
    std::optional<ProgramEnded> ended;  // set when the program ended
    const char* stopped = nullptr;      // set when the run was stopped from outside
};

class VirtualDevice final : public Device {
  public:
    VirtualDevice();

    // ---- Script ----
    // Key bytes typed as a person types: each one there once the program has taken the one
    // before it, so none of them piles up in the keyboard buffer.
    void type(std::string_view bytes);
    // Key bytes that all arrive at once at a virtual time, as a paste or a held key does.
    void type_at(std::int64_t at_ms, std::string_view bytes);
    void press_break_at(std::int64_t at_ms);
    void set_date(Date date) { date_ = date; }
    // Keep every shown frame (off by default; a long run would keep many).
    void keep_frames(bool keep) { keep_frames_ = keep; }
    // Stop the run once the clock passes this time.
    void stop_at(std::int64_t at_ms) { stop_at_ms_ = at_ms; }
    // Called at every show, after the frame is recorded; for tests that look frame by frame.
    void on_show(std::function<void(const Console&)> hook) { on_show_ = std::move(hook); }

    // ---- What happened ----
    std::int64_t now_ms() const { return now_ms_; }
    const std::vector<ShownFrame>& frames() const { return frames_; }
    const std::vector<PauseRecord>& pauses() const { return pauses_; }
    std::int64_t shows() const { return shows_; }
    int bells() const { return bells_; }
    std::size_t keys_left() const { return keys_.size(); }
    // What the program noted, in order: "applying", "abandoned", "leaving", "wrote NAME".
    const std::vector<std::string>& notes() const { return notes_; }

    // ---- Device ----
    void show(const Console& console) override;
    bool key_waiting() override;
    std::uint8_t take_key() override;
    void pause(int milliseconds) override;
    void ring_bell() override { ++bells_; }
    Date today() override { return date_; }
    bool break_requested() override;
    void limit_typeahead(int keys) override { typeahead_limit_ = keys; }
    void note_progress(Progress progress) override;
    void note_file_written(std::string_view name) override;
    [[noreturn]] void end_program(Ending ending, int status) override;

  private:
    struct ScriptedKey {
        std::int64_t at_ms;
        std::uint8_t byte;
        bool paced;  // arrives only once the key before it is taken
    };

    void advance_to(std::int64_t at_ms);
    void drop_excess_typeahead();

    std::deque<ScriptedKey> keys_;
    std::optional<std::int64_t> break_at_ms_;
    std::optional<std::int64_t> stop_at_ms_;
    Date date_{1994, 11, 15};
    bool keep_frames_ = false;
    std::function<void(const Console&)> on_show_;
    std::int64_t now_ms_ = 0;
    std::int64_t shows_ = 0;
    int bells_ = 0;
    int typeahead_limit_ = 0;  // keys kept waiting at most; 0 for no limit
    std::vector<ShownFrame> frames_;
    std::vector<PauseRecord> pauses_;
    std::vector<std::string> notes_;
};

// Attaches the console to `device` (fresh console state) and runs `body` until the program
// ends or the run is stopped.
RunOutcome run_on(VirtualDevice& device, const std::function<void()>& body);

}  // namespace darerod
