// The virtual device.
#include "console/virtual_device.hpp"

namespace darerod {

VirtualDevice::VirtualDevice() = default;

void VirtualDevice::type(std::string_view bytes) {
    for (char c : bytes)
        keys_.push_back({now_ms_, static_cast<std::uint8_t>(c), true});
}

void VirtualDevice::type_at(std::int64_t at_ms, std::string_view bytes) {
    for (char c : bytes)
        keys_.push_back({at_ms, static_cast<std::uint8_t>(c), false});
}

void VirtualDevice::press_break_at(std::int64_t at_ms) {
    break_at_ms_ = at_ms;
}

void VirtualDevice::advance_to(std::int64_t at_ms) {
    if (at_ms > now_ms_) now_ms_ = at_ms;
    if (stop_at_ms_ && now_ms_ > *stop_at_ms_) throw RunStopped{"the run's time limit passed"};
}

void VirtualDevice::show(const Console& console) {
    ++shows_;
    if (keep_frames_)
        frames_.push_back({now_ms_, console.cells, console.cursor_x, console.cursor_y});
    if (on_show_) on_show_(console);
}

// Keys that have arrived beyond the limit are dropped, newest first, with one bell: the
// same as a keyboard buffer that refuses them as they come.
void VirtualDevice::drop_excess_typeahead() {
    if (typeahead_limit_ <= 0) return;
    std::size_t arrived = 0;  // bytes
    std::size_t keys = 0;
    std::size_t kept_bytes = 0;
    while (arrived < keys_.size() && keys_[arrived].at_ms <= now_ms_ &&
           (arrived == 0 || !keys_[arrived].paced)) {
        const bool pair = keys_[arrived].byte == 0 && arrived + 1 < keys_.size();
        arrived += pair ? 2 : 1;
        if (++keys <= static_cast<std::size_t>(typeahead_limit_)) kept_bytes = arrived;
    }
    if (kept_bytes == arrived) return;
    keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(kept_bytes),
                keys_.begin() + static_cast<std::ptrdiff_t>(arrived));
    ++bells_;
}

bool VirtualDevice::key_waiting() {
    drop_excess_typeahead();
    return !keys_.empty() && keys_.front().at_ms <= now_ms_;
}

std::uint8_t VirtualDevice::take_key() {
    // A break that comes before the next key ends the wait, as a real one would.
    if (break_at_ms_ && (keys_.empty() || *break_at_ms_ < keys_.front().at_ms)) {
        advance_to(*break_at_ms_);
        return 0;
    }
    if (keys_.empty()) throw RunStopped{"the program waits for a key and the script has none"};
    advance_to(keys_.front().at_ms);
    drop_excess_typeahead();
    const std::uint8_t byte = keys_.front().byte;
    keys_.pop_front();
    return byte;
}

void VirtualDevice::pause(int milliseconds) {
    pauses_.push_back({now_ms_, milliseconds});
    advance_to(now_ms_ + milliseconds);
}

bool VirtualDevice::break_requested() {
    return break_at_ms_ && *break_at_ms_ <= now_ms_;
}

void VirtualDevice::note_progress(Progress progress) {
    notes_.emplace_back(progress == Progress::kApplying    ? "applying"
                        : progress == Progress::kAbandoned ? "abandoned"
                                                           : "leaving");
}

void VirtualDevice::note_file_written(std::string_view name) {
    notes_.push_back("wrote " + std::string(name));
}

void VirtualDevice::end_program(Ending ending, int status) {
    throw ProgramEnded{ending, status};
}

RunOutcome run_on(VirtualDevice& device, const std::function<void()>& body) {
    attach_console(device);
    RunOutcome outcome;
    try {
        body();
    } catch (const ProgramEnded& ended) {
        outcome.ended = ended;
    } catch (const RunStopped& stopped) {
        outcome.stopped = stopped.why;
    }
    return outcome;
}

}  // namespace darerod
