// The virtual device.
#include "console/virtual_device.hpp"

namespace darerod {

VirtualDevice::VirtualDevice() = default;

void VirtualDevice::type(std::string_view bytes) {
    type_at(now_ms_, bytes);
}

void VirtualDevice::type_at(std::int64_t at_ms, std::string_view bytes) {
    for (char c : bytes)
        keys_.push_back({at_ms, static_cast<std::uint8_t>(c)});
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

bool VirtualDevice::key_waiting() {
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
