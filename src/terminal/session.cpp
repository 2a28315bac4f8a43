// The session's wait and writes: one poll(2) over the input, the output while bytes are
// pending, and a wake fd, with the nearest deadline as its timeout; each frame rendered from
// the difference to what the far end shows and written in one write(2) where it takes it.
#include "terminal/session.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "console/error_numbers.hpp"
#include "console/keys.hpp"
#include "terminal/system_call.hpp"

namespace darerod {
namespace {

constexpr std::string_view kBell = "\a";
// At most one bell this often: a paste into a full field refuses every key, and a bell for
// each would ring for seconds. One menu frame.
constexpr std::int64_t kBellIntervalMs = 125;
// A far end whose send queue has not shrunk for this long takes nothing: it has hung up.
constexpr std::int64_t kStalledLimitMs = 60'000;
constexpr std::int64_t kWatchIntervalMs = 1000;
// How often a pause sets the session's clock to the real one: what the session's clock misses
// of the time awake in between stays a few milliseconds.
constexpr std::int64_t kClockReadIntervalMs = 5000;
// How long the last frame may take to reach a far end that is behind, at the end.
constexpr int kFinalDrainMs = 5000;
// Once the far end is gone, pauses pass at once; a program that pauses on this long without
// taking a key (an animation) would otherwise never end, and ends as a hang-up. The closing
// sequence's pauses fit well within it.
constexpr std::int64_t kMostPausingWhenGoneMs = 10'000;
// How long the answer to a probe is awaited at most; a terminal answers in a round trip, and
// one that answers neither the position nor the attributes gets no REP.
constexpr std::int64_t kProbeAnswerWaitMs = 5000;
// Input bytes read at a time: a layer's replies to them must fit its own buffer.
constexpr std::size_t kReadChunk = 512;
// The room at the start of each output buffer that the frames of an animation use again and
// again; a frame past it (the first paint, a form drawn whole) gives back its pages after.
constexpr std::size_t kBufferKept = 1024;
constexpr std::uintptr_t kPageSize = 4096;
constexpr std::int64_t kNanosecondsPerMs = 1'000'000;
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr std::int64_t kLongestSleepNs = 1000 * kNanosecondsPerSecond;

// The pages of a buffer's bytes from `kept` to `used` go back to the system: each caller is
// a process of its own, and pages a large frame touched once would stay its private memory
// for the rest of the call. They read as zeros when touched again.
void give_back_pages(void* buffer, std::size_t kept, std::size_t used) {
    const auto start = reinterpret_cast<std::uintptr_t>(buffer);
    const std::uintptr_t from = (start + kept + kPageSize - 1) & ~(kPageSize - 1);
    const std::uintptr_t to = (start + used + kPageSize - 1) & ~(kPageSize - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

// poll(2), and how long it slept: the kernel's ppoll writes back the time it had left, which
// the C library's poll and ppoll keep to themselves. A caller's clock then moves on without
// being read: after a sleep the clock's pages are as cold as the rest of the process, and
// reading them would cost an idle frame more than its drawing. A timeout of kForever sleeps
// until something comes, and says nothing of how long that was.
[[gnu::hot]] int poll_telling_sleep(pollfd* fds, nfds_t count, std::int64_t timeout_ns,
                                    std::int64_t& slept_ns) {
    // The kernel's own timespec, 64 bits each on every architecture: where the C library's is
    // 32 bits, that call is ppoll_time64.
    struct {
        std::int64_t seconds;
        std::int64_t nanoseconds;
    } left{timeout_ns / kNanosecondsPerSecond, timeout_ns % kNanosecondsPerSecond};
#ifdef SYS_ppoll_time64
    constexpr long kPpoll = SYS_ppoll_time64;
#else
    constexpr long kPpoll = SYS_ppoll;
#endif
    const long ready = system_call(kPpoll, reinterpret_cast<long>(fds), static_cast<long>(count),
                                   timeout_ns < 0 ? 0 : reinterpret_cast<long>(&left), 0, 0);
    // A poll that found nothing slept its whole timeout. One that found something slept its
    // timeout less what it had left; a kernel that did not write that back leaves it whole,
    // and the time goes on as though it had not slept at all: later, never earlier.
    if (timeout_ns < 0)
        slept_ns = 0;
    else if (ready == 0)
        slept_ns = timeout_ns;
    else
        slept_ns = std::clamp<std::int64_t>(
            timeout_ns - (left.seconds * kNanosecondsPerSecond + left.nanoseconds), 0, timeout_ns);
    return static_cast<int>(ready);
}

}  // namespace

std::int64_t monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * kNanosecondsPerSecond + t.tv_nsec;
}

std::int64_t monotonic_ms() {
    return monotonic_ns() / kNanosecondsPerMs;
}

Session::Session(int input_fd, int output_fd, RenderOptions options, SessionBuffers& buffers)
    : input_fd_(input_fd),
      output_fd_(output_fd),
      options_(options),
      keys_(buffers.keys),
      stall_limit_ms_(kStalledLimitMs),
      watch_interval_ms_(kWatchIntervalMs),
      frame_(buffers.frame),
      pending_(buffers.pending) {
    decoder_.utf8_input = options.glyphs == GlyphMode::kUtf8;
    read_clock();
}

// ---- Waiting: keys, signals, output and time, all in poll(2) ----

// The timeout from the session's clock to the nearest deadline.
[[gnu::hot]] std::int64_t Session::poll_timeout(std::int64_t deadline_ns) const {
    std::int64_t until = deadline_ns;
    const auto sooner = [&until](std::int64_t t_ms) {
        const std::int64_t t = t_ms * kNanosecondsPerMs;
        if (t > 0 && (until == kForever || t < until)) until = t;
    };
    if (sequence_deadline_ != 0) sooner(sequence_deadline_);
    sooner(limit_deadline_ms());
    // The watch is in no hurry: where another wake comes within an interval of it, it goes
    // with that one, so that an animating screen wakes once a frame and no more.
    if (watch_stalls_ &&
        (until == kForever || until > (next_watch_ms_ + kWatchIntervalMs) * kNanosecondsPerMs))
        sooner(next_watch_ms_);
    if (until == kForever) return kForever;
    return std::clamp<std::int64_t>(until - clock_ns_, 0, kLongestSleepNs);
}

[[gnu::hot]] bool Session::wait_is_over(std::int64_t deadline_ns, WaitFor what) const {
    if (what == WaitFor::kLook) return true;
    if (what == WaitFor::kKey && (!key_ring_empty(keys_) || break_)) return true;
    if (what == WaitFor::kStart && (start_settled() || break_)) return true;
    return deadline_ns != kForever && clock_ns_ >= deadline_ns;
}

// The time goes by the session's clock: each turn's checks by the time the sleep ended.
[[gnu::hot]] void Session::wait(std::int64_t deadline_ns, WaitFor what) {
    while (!lost_) {
        const std::int64_t timeout = what == WaitFor::kLook ? 0 : poll_timeout(deadline_ns);
        // The frame owed goes out as the program is about to sleep, once for all its shows.
        if (timeout != 0 && owed_) {
            paint();
            if (lost_) return;
        }
        // The input is read whatever waits in the ring: a hang-up or a protocol's control
        // message behind a flood is seen at once, and the ring drops the keys it cannot keep.
        const bool pending = pending_size_ > pending_start_;
        // A socket is both ways in one: one entry asks for both, which a thousand callers'
        // eight waits a second notice.
        const bool one_fd = input_fd_ == output_fd_;
        pollfd fds[3] = {};
        nfds_t count = 0;
        fds[count++] = {input_fd_, POLLIN, 0};
        if (one_fd && pending) fds[0].events |= POLLOUT;
        if (!one_fd) fds[count++] = {output_fd_, static_cast<short>(pending ? POLLOUT : 0), 0};
        const nfds_t wake = count;
        if (wake_fd_ >= 0) fds[count++] = {wake_fd_, POLLIN, 0};
        std::int64_t slept_ns = 0;
        const int ready = poll_telling_sleep(fds, count, timeout, slept_ns);
        if (ready < 0 && errno != EINTR) hang_up();
        // A sleep that ran out its time moves the session's clock on by that time. A wake with
        // something to take sets it to the real clock, by which the keys are timed (and the
        // decoder's waits, the limits, the probes): a flood of keys never sleeps, and the
        // clock would stand still through it. A pause's deadline, counted on the session's
        // clock from before, moves on with it by what it had missed of the time awake, so the
        // pause lasts its time all the same.
        if (ready == 0 && timeout >= 0) {
            clock_ns_ += slept_ns;
        } else {
            const std::int64_t counted = clock_ns_ + slept_ns;
            read_clock();
            if (what == WaitFor::kDeadline)
                deadline_ns += std::max<std::int64_t>(clock_ns_ - counted, 0);
        }
        const std::int64_t now_ms = clock_ms();
        looked_ = true;
        if (ready > 0) {
            const pollfd& in = fds[0];
            const pollfd& out = one_fd ? fds[0] : fds[1];
            // POLLHUP or POLLERR with nothing to read: the read reports the end.
            if (in.revents & ~POLLOUT) read_input();
            if (!one_fd && (out.revents & (POLLERR | POLLHUP))) lose_far_end();
            if (out.revents & POLLOUT) flush_pending();
            if (wake < count && fds[wake].revents != 0) on_wake();
        }
        // What the decoder and the layer act on comes with input, a signal or a deadline of
        // the decoder's: a sleep that ran out its time brought none of it.
        bool decoded = ready != 0;
        if (sequence_deadline_ != 0 && now_ms >= sequence_deadline_) {
            end_sequence();
            sequence_deadline_ = 0;
            decoded = true;
        }
        // A terminal that has not answered a probe in time never will: the probes are no
        // longer awaited, and no later wait looks for their answers.
        if (probes_awaited_ > 0 && now_ms >= probe_deadline_ms_) {
            decoder_.positions_awaited = 0;
            decoded = true;
        }
        if (decoded) {
            act_on_decoder();
            act_on_events();
        }
        if (lost_) return;  // the limits are for a caller who is there
        check_limits(now_ms);
        if (watch_stalls_ && now_ms >= next_watch_ms_) watch_send_queue(now_ms);
        if (wait_is_over(deadline_ns, what)) return;
    }
}

void Session::read_clock() {
    clock_ns_ = monotonic_ns();
    next_clock_read_ms_ = clock_ms() + kClockReadIntervalMs;
}

void Session::wait_for_start(std::int64_t deadline_ms) {
    read_clock();
    wait(deadline_ms * kNanosecondsPerMs, WaitFor::kStart);
}

bool Session::read_input() {
    std::uint8_t bytes[kReadChunk];
    std::uint8_t data[kReadChunk];
    const ssize_t n = read(input_fd_, bytes, sizeof bytes);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
    if (n <= 0) {  // end of input, EIO, ECONNRESET: the far end is gone
        end_of_input();
        return false;
    }
    decode(data, take_input(bytes, static_cast<std::size_t>(n), data));
    return true;
}

// The far end is gone: nothing more is written, but the keys it sent before it went are
// still the program's, a lone Esc at the very end included.
void Session::lose_far_end() {
    lost_ = true;
    pending_size_ = pending_start_ = 0;
    end_sequence();
    sequence_deadline_ = 0;
    act_on_decoder();
}

void Session::end_of_input() {
    input_ended_ = true;
    lose_far_end();
}

// What the far end sent before it went and is still unread (a write found it gone first),
// without waiting: each read either takes bytes or finds there are none.
void Session::read_left_over_input() {
    while (key_ring_empty(keys_) && !break_ && !input_ended_) {
        pollfd in{input_fd_, POLLIN, 0};
        if (poll(&in, 1, 0) <= 0 || !read_input()) return;
        act_on_decoder();
        act_on_events();
    }
}

// A program that would wait for a key the far end can no longer send ends as a hang-up.
void Session::end_unless_keys_left() {
    read_left_over_input();
    if (key_ring_empty(keys_) && !break_) hang_up();
}

void Session::decode(const std::uint8_t* bytes, std::size_t n) {
    // Past its wait, an "Esc [ 1 ; 3 R" is Alt-F3, not a probe's late answer.
    if (decoder_.positions_awaited > 0 && monotonic_ms() >= probe_deadline_ms_)
        decoder_.positions_awaited = 0;
    const std::size_t before = keys_.count;
    for (std::size_t i = 0; i < n; ++i) {
        // A key counts as come when its first byte does: one that began while the limit was
        // full is dropped, though the menu may have taken a key before its last byte came.
        if (decoder_.state == DecoderState::kGround) key_began_full_ = key_ring_full(keys_);
        const std::size_t keys = keys_.keys;
        decode_key_byte(decoder_, bytes[i], keys_);
        if (key_began_full_) drop_keys_since(keys);
        // The encoding probe's answer decides how the bytes after it are read, in this read too.
        if (decoder_.positions_reported > 0) take_position_reports();
    }
    const int wait_ms = decoder_wait_ms(decoder_);
    sequence_deadline_ = wait_ms == 0 ? 0 : monotonic_ms() + wait_ms;
    // A key dropped was typed all the same: the caller is not idle.
    if (keys_.count != before || keys_.dropped) {
        last_key_ms_ = monotonic_ms();
        key_taken_ = true;
    }
    note_dropped_keys();
}

// The decoder's wait ran out: a lone Esc is a key (unless it came while the limit was full).
void Session::end_sequence() {
    const std::size_t keys = keys_.keys;
    decode_key_wait_over(decoder_, keys_);
    if (key_began_full_) drop_keys_since(keys);
}

void Session::drop_keys_since(std::size_t keys) {
    while (keys_.keys > keys) {
        key_ring_drop_newest(keys_);
        keys_.dropped = true;
    }
}

// A PC keyboard buffer held 15 keys and beeped at the rest: while the menu takes one key a
// frame, a held key must not pile up minutes of movement. The ring keeps the limit key by key
// as they come, those that came before it was set included.
void Session::limit_typeahead(int keys) {
    key_ring_limit(keys_, static_cast<std::size_t>(std::max(keys, 0)));
    // A key still being decoded came after all those waiting.
    if (decoder_.state != DecoderState::kGround) key_began_full_ = key_ring_full(keys_);
    note_dropped_keys();
}

// One bell for the keys dropped, with the next frame (which rings once a frame at most).
void Session::note_dropped_keys() {
    if (!keys_.dropped) return;
    keys_.dropped = false;
    bell_waiting_ = true;
}

// Keys refused while the notice shows are dropped: the person cannot see where they go.
void Session::act_on_decoder() {
    if (probes_awaited_ > 0) take_position_reports();
    if (decoder_.break_key) {
        decoder_.break_key = false;
        break_ = true;
    }
    if (too_small_ && !key_ring_empty(keys_)) {
        while (!key_ring_empty(keys_))
            key_ring_pop(keys_);
        decoder_.bell = true;
    }
    if (decoder_.bell) {
        decoder_.bell = false;
        bell_waiting_ = true;
        // A refused character answers at once, without waiting for the next frame.
        if (monotonic_ms() - last_bell_ms_ >= kBellIntervalMs && pending_size_ == pending_start_) {
            bell_waiting_ = false;
            last_bell_ms_ = monotonic_ms();
            send_now(kBell);
        }
    }
}

// Terminals answer in the order they are asked: the oldest probe awaited owns the oldest
// report. The encoding probe goes out with the first bytes of all, the REP probe with the first
// paint, so a terminal that answers both answers the encoding first, whenever the answers come.
void Session::take_position_reports() {
    const auto next_probe = [this] {
        const Probe probe = probes_[0];
        std::copy(probes_.begin() + 1, probes_.end(), probes_.begin());
        --probes_awaited_;
        return probe;
    };
    for (int i = 0; i < decoder_.positions_reported && probes_awaited_ > 0; ++i) {
        const PositionReport& report = decoder_.positions[static_cast<std::size_t>(i)];
        if (next_probe() == Probe::kEncoding)
            take_encoding_answer(encoding_probe_answer(report.row, report.column));
        else
            options_.repeat = probe_shows_repeat(report.row, report.column);
    }
    decoder_.positions_reported = 0;
    // The rest are not coming: the attributes came first, or the wait is over. REP stays off.
    while (probes_awaited_ > decoder_.positions_awaited)
        if (next_probe() == Probe::kEncoding) encoding_answer_ = EncodingAnswer::kNone;
}

// The keys typed after the answer are read in the encoding it shows; the glyphs are the
// layer's to choose (the probe goes out only where nothing else has decided them).
void Session::take_encoding_answer(EncodingAnswer answer) {
    encoding_answer_ = answer;
    if (answer == EncodingAnswer::kUtf8 || answer == EncodingAnswer::kCp437)
        decoder_.utf8_input = answer == EncodingAnswer::kUtf8;
}

void Session::await_position(Probe probe) {
    if (probes_awaited_ == KeyDecoder::kMostPositionsAwaited) return;
    probes_[static_cast<std::size_t>(probes_awaited_++)] = probe;
    ++decoder_.positions_awaited;
    probe_deadline_ms_ = monotonic_ms() + kProbeAnswerWaitMs;
}

void Session::await_encoding_answer() {
    encoding_answer_ = EncodingAnswer::kAwaited;
    await_position(Probe::kEncoding);
}

// ---- Output ----

void Session::set_window(int columns, int rows) {
    if (columns <= 0 || rows <= 0) {
        columns = kScreenColumns;
        rows = kScreenRows;
    }
    view_.known = false;  // a resized window may have moved or lost what it showed
    too_small_ = columns < kScreenColumns || rows < kScreenRows;
    if (too_small_) {
        OutputBuffer& out = frame_;
        out.size = 0;
        render_small_window_notice(view_, columns, rows, out);
        send_now(out.view());
        return;
    }
    owed_ = true;  // owed until it goes, should the far end still be taking the last frame
    paint();
}

void Session::repaint() {
    view_ = TerminalView{};
    owed_ = true;
    paint();
}

void Session::append_bell(OutputBuffer& out) {
    if (!bell_waiting_) return;
    bell_waiting_ = false;
    const std::int64_t now = monotonic_ms();
    if (now - last_bell_ms_ < kBellIntervalMs) return;
    last_bell_ms_ = now;
    append_bytes(out, kBell);
}

[[gnu::hot]] void Session::paint() {
    if (!shown_ || too_small_ || lost_) return;
    // The far end has not taken the last frame yet: this one waits, and when it goes it
    // brings the far end from what the last frame left straight to the console as it is then.
    if (pending_size_ > pending_start_) return;
    owed_ = false;
    frame_.size = 0;
    append_bell(frame_);
    if (!probed_) start_probe(frame_);
    render_frame(view_, console_->cells, console_->cursor_x, console_->cursor_y, options_, frame_,
                 unpainted_rows_);
    unpainted_rows_ = 0;
    most_rendered_ = std::max(most_rendered_, frame_.size);
    queue(frame_.view(), true);
}

// The probe writes over the top left cells and moves the cursor: the paint after it starts
// from a terminal whose screen is not known. Until an answer says otherwise, no REP.
void Session::start_probe(OutputBuffer& out) {
    probed_ = true;
    append_bytes(out, first_paint_prefix_);
    render_repeat_probe(options_.glyphs, out);
    view_ = TerminalView{};
    options_.repeat = false;
    await_position(Probe::kRepeat);
}

// Bytes outside the frames wait behind a frame the far end has not taken yet; they are few
// (replies, a bell, the notice), so they are added to what is pending.
void Session::send_now(std::string_view bytes) {
    queue(bytes, true);
}

void Session::send_protocol(std::string_view bytes) {
    queue(bytes, false);
}

[[gnu::hot]] void Session::queue(std::string_view bytes, bool encode) {
    if (bytes.empty() || lost_) return;
    if (pending_start_ == pending_size_) pending_start_ = pending_size_ = 0;
    const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t n = bytes.size();
    // With nothing waiting, bytes that go out as they are (a frame, most often) are written
    // from where they lie: a frame's one write touches no second buffer, and a caller keeps no
    // page of one it never needs.
    if (pending_size_ == 0 && (!encode || output_as_is(in, n))) {
        const std::size_t taken = write_now(in, n);
        if (lost_) return;
        if (taken == n) {
            all_written();
            return;
        }
        in += taken;
        n -= taken;
        encode = false;
    }
    const std::size_t room = sizeof pending_ - pending_size_;
    const std::size_t most = encode ? 2 * n + kMostEncodingOverhead : n;
    if (most > room) return;  // far behind: dropped whole
    std::uint8_t* out = pending_ + pending_size_;
    if (encode) {
        pending_size_ += encode_output(in, n, out);
    } else {
        std::memcpy(out, in, n);
        pending_size_ += n;
    }
    most_pending_ = std::max(most_pending_, pending_size_);
    flush_pending();
}

// Writes what the output takes now, and returns how much that was; on an error the far end
// is gone.
[[gnu::hot]] std::size_t Session::write_now(const std::uint8_t* bytes, std::size_t n) {
    std::size_t done = 0;
    while (done < n && !lost_) {
        const long w = system_call(SYS_write, output_fd_, reinterpret_cast<long>(bytes + done),
                                   static_cast<long>(n - done), 0, 0);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            written_ += static_cast<std::uint64_t>(w);
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;  // the wait goes on with POLLOUT
        } else if (w == 0 || errno != EINTR) {
            lose_far_end();  // EPIPE, ECONNRESET, EIO
        }
    }
    return done;
}

[[gnu::hot]] void Session::flush_pending() {
    pending_start_ += write_now(pending_ + pending_start_, pending_size_ - pending_start_);
    if (!lost_ && pending_start_ < pending_size_) return;
    all_written();
}

[[gnu::hot]] void Session::all_written() {
    pending_size_ = pending_start_ = 0;
    if (most_pending_ > kBufferKept || most_rendered_ > kBufferKept) {
        give_back_pages(pending_, kBufferKept, most_pending_);
        give_back_pages(frame_.bytes.data(), kBufferKept, most_rendered_);
        most_pending_ = most_rendered_ = 0;
    }
    // What was held back while the far end was behind goes now.
    if (owed_) paint();
}

// What the far end has taken is what we wrote less what the kernel still holds. Looked at
// once a second, so that a frame still costs one wait and one write.
void Session::watch_send_queue(std::int64_t now) {
    next_watch_ms_ = now + watch_interval_ms_;
    int queued = 0;
    if (system_call(SYS_ioctl, output_fd_, SIOCOUTQ, reinterpret_cast<long>(&queued), 0, 0) != 0 ||
        queued < 0)
        return;
    const std::uint64_t delivered = written_ - static_cast<std::uint64_t>(queued);
    if (queued == 0 || delivered > delivered_ || progress_ms_ == 0) progress_ms_ = now;
    delivered_ = delivered;
    if (now - progress_ms_ >= stall_limit_ms_) lose_far_end();
}

void Session::set_stall_limit_ms(std::int64_t milliseconds) {
    stall_limit_ms_ = std::max<std::int64_t>(milliseconds, 1);
    watch_interval_ms_ = std::clamp<std::int64_t>(stall_limit_ms_ / 4, 1, kWatchIntervalMs);
}

// ---- Limits ----

void Session::set_limits(const SessionLimits& limits) {
    const std::int64_t now = monotonic_ms();
    time_up_ms_ = limits.time_left_ms > 0 ? now + limits.time_left_ms : 0;
    idle_ms_ = limits.idle_ms > 0 ? limits.idle_ms : 0;
    first_key_ms_ = limits.first_key_ms > 0 ? limits.first_key_ms : 0;
    last_key_ms_ = now;
    key_taken_ = false;
}

std::int64_t Session::idle_limit_ms() const {
    return !key_taken_ && first_key_ms_ > 0 ? first_key_ms_ : idle_ms_;
}

std::int64_t Session::limit_deadline_ms() const {
    std::int64_t deadline = time_up_ms_ > 0 ? time_up_ms_ : kForever;
    const std::int64_t idle = idle_limit_ms();
    if (idle > 0 && (deadline == kForever || last_key_ms_ + idle < deadline))
        deadline = last_key_ms_ + idle;
    return deadline;
}

[[gnu::hot]] void Session::check_limits(std::int64_t now) {
    const std::int64_t idle = idle_limit_ms();
    if (time_up_ms_ > 0 && now >= time_up_ms_) end_on_limit(kTimeUpMessage);
    if (idle > 0 && now >= last_key_ms_ + idle) end_on_limit(kIdleMessage);
}

// A form not finished writes no file, as after Esc: the program simply ends here.
void Session::end_on_limit(std::string_view message) {
    // The line goes over the screen as the program last showed it. No frame may cover the
    // line: one held back would otherwise follow it once the far end has taken what is
    // pending, and paint the whole screen over it.
    if (owed_) paint();
    shown_ = false;
    owed_ = false;
    limit_that_ended_ = message;
    frame_.size = 0;
    render_bottom_line(view_, message, options_, frame_);
    send_now(frame_.view());
    too_small_ = false;  // the line has ended what the notice showed
    end_program(Ending::kNormal, 0);
    std::abort();  // end_program never returns
}

// ---- Endings ----

// The last frame may still be on its way: it gets a while to go out before the process ends.
void Session::drain_pending(int timeout_ms) {
    const std::int64_t until = monotonic_ms() + timeout_ms;
    while (pending_start_ < pending_size_ && !lost_) {
        const std::int64_t left = until - monotonic_ms();
        if (left <= 0) return;
        pollfd out{output_fd_, POLLOUT, 0};
        if (poll(&out, 1, static_cast<int>(left)) < 0 && errno != EINTR) return;
        if (out.revents & (POLLERR | POLLHUP)) return;
        const ssize_t n =
            write(output_fd_, pending_ + pending_start_, pending_size_ - pending_start_);
        if (n > 0) pending_start_ += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    }
}

void Session::hang_up() {
    lost_ = true;
    runtime_error(kErrorDeviceReadFault);
}

// Where what follows the program (a shell's prompt, a telnet client's closing line) starts.
// Over the notice the next line starts fresh, so that it stands apart from it. After Ctrl-C,
// whose "^C" and line end the console put wherever its cursor was, it starts on the line below
// the screen, in the terminal's own colours, and never inside the picture. Where that "^C" went
// out in colours that hide it (black on black at the menu), it is written again there, as a
// terminal's own line discipline shows it, so the person sees what ended the program.
void Session::below_the_screen(Ending ending) {
    if (lost_) return;
    if (too_small_) {
        send_now("\r\n");
        return;
    }
    if (ending != Ending::kBreak || !shown_) return;
    char move[32];
    const int n = std::snprintf(move, sizeof move, "\x1b[0m\x1b[%d;1H\r\n", kScreenRows);
    send_now(std::string_view(move, static_cast<std::size_t>(n)));
    const std::uint8_t attribute = console_->attribute;
    const bool hidden = (attribute & 0x0F) == ((attribute >> 4) & 0x07);
    if (hidden) send_now("^C\r\n");
}

// The console has shown its last frame, which left the cursor at the console's cursor; the
// screen stays as drawn.
void Session::end_program(Ending ending, int status) {
    if (owed_) paint();
    below_the_screen(ending);
    send_now(farewell());
    drain_pending(kFinalDrainMs);
    give_back(ending, status);
    std::exit(status);
}

// ---- The seam ----

// Nothing is rendered here: a frame of the menu shows the console twice (to poll a key, then
// to pause), and keys taken one after another show it at each; the frame goes when the
// program would wait, or ends.
[[gnu::hot]] void Session::show(const Console& console) {
    console_ = &console;
    unpainted_rows_ |= shown_ ? console.changed_rows : kAllRows;
    shown_ = true;
    owed_ = true;
}

// A frame's pause has just looked at the input: looking again before it sleeps once more
// would find what it found, and cost every frame a second poll(2).
[[gnu::hot]] bool Session::key_waiting() {
    if (!looked_) wait(0, WaitFor::kLook);
    looked_ = false;
    if (lost_) end_unless_keys_left();
    return !key_ring_empty(keys_);
}

std::uint8_t Session::take_key() {
    if (key_ring_empty(keys_) && !break_) {
        read_clock();
        wait(kForever, WaitFor::kKey);
    }
    if (lost_) end_unless_keys_left();
    paused_when_gone_ms_ = 0;
    return key_ring_empty(keys_) ? std::uint8_t{0} : key_ring_pop(keys_);
}

// Once the far end is gone nobody sees the time pass: the program goes on at once.
[[gnu::hot]] void Session::pause(int milliseconds) {
    if (lost_) {
        paused_when_gone_ms_ += std::max(milliseconds, 0);
        if (paused_when_gone_ms_ > kMostPausingWhenGoneMs) hang_up();
        return;
    }
    // By the session's clock, which lags the real one by the little the program did since
    // its last sleep: the pause lasts as long all the same, its deadline and its sleeps
    // counted from the same time.
    if (clock_ms() >= next_clock_read_ms_) read_clock();
    wait(clock_ns_ + std::int64_t{std::max(milliseconds, 0)} * kNanosecondsPerMs,
         WaitFor::kDeadline);
}

Date Session::today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return Date{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

std::size_t Session::take_input(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    std::memcpy(out, in, n);
    return n;
}

std::size_t Session::encode_output(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    std::memcpy(out, in, n);
    return n;
}

}  // namespace darerod
