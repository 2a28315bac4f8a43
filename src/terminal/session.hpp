// The session: the console shown through a pair of file descriptors, whatever lies behind
// them (a tty, a caller's socket). It owns the key decoder and key ring, the view the renderer
// diffs against, the one wait over keys, time, signals and size changes, the writes, and the
// handling of a lost connection. The tty and the network device are layers on top of it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "console/console.hpp"
#include "terminal/key_decoder.hpp"
#include "terminal/render.hpp"

namespace darerod {

constexpr std::int64_t kForever = -1;

// The limits a bulletin board sets on a caller; 0 is no limit.
struct SessionLimits {
    std::int64_t time_left_ms = 0;  // the caller's time left from the start, in milliseconds
    std::int64_t idle_ms = 0;       // how long the caller may type nothing, in milliseconds
    // How long the caller may take over the first key, from the start, in milliseconds; 0:
    // the idle limit alone. Shorter than the idle limit: a caller who has not pressed a key
    // since the menu appeared is likelier a forgotten tab or a held connection than a person
    // thinking over a field, and its slot goes to the next caller sooner.
    std::int64_t first_key_ms = 0;
};

// What a caller reads when a limit ends the session.
constexpr std::string_view kTimeUpMessage = "Your time is up.";
constexpr std::string_view kIdleMessage = "Idle too long.";

// What a layer's encoding may add to a write beyond doubling it (a message's header).
constexpr std::size_t kMostEncodingOverhead = 16;

// The monotonic clock in nanoseconds and in milliseconds.
std::int64_t monotonic_ns();
std::int64_t monotonic_ms();

// What may wait to be written: a whole frame, each of its bytes doubled, and a header.
constexpr std::size_t kMostPendingBytes = 2 * OutputBuffer::kCapacity + kMostEncodingOverhead;

// The session's large buffers, of which a frame of the menu touches only the frame's first
// bytes. The layer on top keeps them after all its fields: every field a frame reads or writes,
// the session's and the layer's, then shares a few pages of the caller's process, and the
// frame's first bytes the last of them.
struct SessionBuffers {
    OutputBuffer frame;  // the frame being rendered
    // Wire bytes written in part: the far end took less than a frame. Until they are gone no
    // new frame is rendered; the next one then brings the far end straight to the console.
    std::uint8_t pending[kMostPendingBytes];
    KeyRing::Storage keys;  // touched only as keys come
};

class Session : public Device {
  public:
    // `buffers` is only bound here: it may be a member of the layer, not yet constructed.
    Session(int input_fd, int output_fd, RenderOptions options, SessionBuffers& buffers);
    ~Session() override = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // ---- Device ----
    void show(const Console& console) override;
    bool key_waiting() override;
    std::uint8_t take_key() override;
    void pause(int milliseconds) override;
    void ring_bell() override { bell_waiting_ = true; }
    Date today() override;
    [[gnu::hot]] bool break_requested() override { return break_; }
    void limit_typeahead(int keys) override;
    [[noreturn]] void end_program(Ending ending, int status) override;

    // The window's size in cells; smaller than 80 x 25 shows the notice instead of the screen
    // until it grows, larger shows the screen at its top left. 0 means unknown: 80 x 25.
    void set_window(int columns, int rows);
    // Forgets what the far end shows, so the next frame paints the screen whole.
    void repaint();
    // Acts as Ctrl-C: the console ends the program at its next key read or write.
    void request_break() { break_ = true; }
    // The fd polled with the input whose readiness calls on_wake() (a signal's self-pipe).
    void set_wake_fd(int fd) { wake_fd_ = fd; }
    // Writes bytes outside any frame (start-up and ending sequences), in order with frames.
    void send_now(std::string_view bytes);
    // Bytes (a constant's) that go out with the first paint, ahead of it: start-up queries.
    void send_with_first_paint(std::string_view bytes) { first_paint_prefix_ = bytes; }
    // Writes bytes of the transport's own (a protocol's replies), which no encoding touches.
    void send_protocol(std::string_view bytes);
    // Notes that kEncodingProbe has gone out, ahead of the first paint: the first position
    // report that comes after it is its answer.
    void await_encoding_answer();
    EncodingAnswer encoding_answer() const { return encoding_answer_; }
    // Ends the session when the time left runs out or nothing is typed for the idle limit:
    // one line at the bottom of the screen says which, then the program ends with status 0.
    void set_limits(const SessionLimits& limits);
    // Watches the output socket's send queue: one that holds bytes and takes none of them
    // for a minute belongs to a caller who is gone.
    void watch_stalls() { watch_stalls_ = true; }
    // How long a send queue may take nothing before its caller counts as gone: a minute. Tests
    // make it shorter; the queue is then looked at four times within the limit.
    void set_stall_limit_ms(std::int64_t milliseconds);
    // True once the far end is gone; nothing more is written, the program goes on with the
    // keys already received, and ends as a hang-up when it would wait for one more.
    bool lost() const { return lost_; }
    // True while written bytes wait for the far end to take them.
    bool output_pending() const { return pending_size_ > pending_start_; }
    // Ends the program as a hang-up: the run-time error report with the read-fault number.
    [[noreturn]] void hang_up();

    RenderOptions& render_options() { return options_; }
    KeyDecoder& decoder() { return decoder_; }

  protected:
    // ---- The hooks of the layers on top ----
    // Turns bytes read from the input into bytes for the key decoder (a protocol's commands
    // taken out); returns how many it put in `out`, which has room for n.
    virtual std::size_t take_input(const std::uint8_t* in, std::size_t n, std::uint8_t* out);
    // Turns frame bytes into wire bytes (a protocol's escapes, a message's header); out has room
    // for 2 n + kMostEncodingOverhead.
    virtual std::size_t encode_output(const std::uint8_t* in, std::size_t n, std::uint8_t* out);
    // Whether encode_output() would give these bytes back unchanged: they are then written from
    // where they lie, and only what the far end does not take at once is copied.
    virtual bool output_as_is(const std::uint8_t* /* in */, std::size_t /* n */) const {
        return true;
    }
    // After a turn of the wait that brought input, a signal or a wake, or ended a wait of the
    // decoder's: signals, protocol events. A sleep that only ran out its time brings none.
    virtual void act_on_events() {}
    // The wake fd became readable.
    virtual void on_wake() {}
    // Bytes that end every session the far end is still there for, after the last frame.
    virtual std::string_view farewell() const { return {}; }
    // Before the process ends (with `status`, as `ending` says): give back what the layer
    // changed.
    virtual void give_back(Ending /* ending */, int /* status */) {}
    // The line a limit ended the session with (kTimeUpMessage or kIdleMessage), or empty.
    std::string_view limit_that_ended() const { return limit_that_ended_; }
    // The far end has said it sends no more (a protocol's own goodbye): as at end of file,
    // nothing more is written and the keys it sent before are still the program's.
    void end_of_input();
    // The far end is gone, as the layer learnt beside the input (a hang-up signal): nothing
    // more is written, and what it sent that is still unread is read, without waiting, when
    // the program asks for a key.
    void far_end_gone() { lose_far_end(); }
    // Whether what the layer waits for before the first paint (a negotiation) has come.
    virtual bool start_settled() const { return true; }

    // Reads and acts on input until start_settled() or the deadline, whichever is first.
    void wait_for_start(std::int64_t deadline_ms);

  private:
    // kLook: one look at the input, without waiting.
    enum class WaitFor { kDeadline, kKey, kStart, kLook };
    // The probes that ask for the cursor position, told apart by the order of the answers.
    enum class Probe : std::uint8_t { kEncoding, kRepeat };

    // Deadline and times in nanoseconds by the session's clock; kForever: none.
    void wait(std::int64_t deadline_ns, WaitFor what);
    bool wait_is_over(std::int64_t deadline_ns, WaitFor what) const;
    std::int64_t poll_timeout(std::int64_t deadline_ns) const;
    void read_clock();  // sets the session's clock to the real one
    std::int64_t clock_ms() const { return clock_ns_ / 1'000'000; }
    bool read_input();
    void lose_far_end();
    void read_left_over_input();
    void end_unless_keys_left();
    void decode(const std::uint8_t* bytes, std::size_t n);
    void note_dropped_keys();
    void end_sequence();
    void drop_keys_since(std::size_t keys);
    void act_on_decoder();
    void await_position(Probe probe);
    void take_position_reports();
    void take_encoding_answer(EncodingAnswer answer);
    void below_the_screen(Ending ending);
    void paint();
    void start_probe(OutputBuffer& out);
    void append_bell(OutputBuffer& out);
    void queue(std::string_view bytes, bool encode);
    std::int64_t limit_deadline_ms() const;
    void check_limits(std::int64_t now_ms);
    [[noreturn]] void end_on_limit(std::string_view message);
    std::int64_t idle_limit_ms() const;  // the idle limit now: before the first key, or after
    void drain_pending(int timeout_ms);
    std::size_t write_now(const std::uint8_t* bytes, std::size_t n);
    void flush_pending();
    void all_written();
    void watch_send_queue(std::int64_t now_ms);

    int input_fd_;
    int output_fd_;
    int wake_fd_ = -1;
    RenderOptions options_;
    KeyDecoder decoder_;
    KeyRing keys_;
    TerminalView view_;  // what the far end shows, or will once the pending bytes arrive
    // The session's clock: the real one when last read (at a wake that brought something, at
    // a key wait, once in five seconds at a pause), moved on by each sleep since by as long as
    // the kernel says it slept. The time spent awake since the last read it misses.
    std::int64_t clock_ns_ = 0;
    std::int64_t next_clock_read_ms_ = 0;  // when a pause reads the real clock again
    std::size_t pending_size_ = 0;         // bytes in pending_
    std::size_t pending_start_ = 0;        // the first not yet written
    // The most each buffer has held since its pages were last given back.
    std::size_t most_pending_ = 0;
    std::size_t most_rendered_ = 0;
    // The console as last shown, painted from where it stands: the program changes it only
    // between shows, and a paint comes only within the device's calls that follow one.
    const Console* console_ = nullptr;
    RowMask unpainted_rows_ = 0;  // rows shown since the last paint, which may differ from view_
    // A show has come since the last paint: its frame goes when the program would wait, so
    // that a frame's shows (a key poll, then its pause) cost one render and one write.
    bool owed_ = false;
    // A wait has looked at the input since the program last asked whether a key waits.
    bool looked_ = false;
    bool shown_ = false;                      // the console has been shown at least once
    std::string_view first_paint_prefix_;     // bytes to go out ahead of the first paint
    bool probed_ = false;                     // the REP probe has gone out (with the first paint)
    std::int64_t probe_deadline_ms_ = 0;      // after this, no answer to a probe is awaited
    bool too_small_ = false;                  // the window is under 80 x 25: the notice shows
    bool bell_waiting_ = false;               // the console rang: the bell goes with the next frame
    std::int64_t last_bell_ms_ = -1'000'000;  // when the last bell went out
    bool break_ = false;                      // Ctrl-Break asked for
    bool lost_ = false;                       // the far end is gone: nothing more is written
    bool input_ended_ = false;                // the input has said end of file, or failed
    std::int64_t paused_when_gone_ms_ = 0;    // pauses since the far end went or a key was taken
    std::string_view limit_that_ended_;       // the line of the limit that ended the session
    std::int64_t time_up_ms_ = 0;             // when the caller's time is up; 0: never
    std::int64_t idle_ms_ = 0;                // the idle limit; 0: none
    std::int64_t last_key_ms_ = 0;            // when a key last came, or the limits were set
    std::int64_t first_key_ms_ = 0;           // the limit before the first key; 0: none
    bool key_taken_ = false;                  // a key has come since the limits were set
    std::int64_t sequence_deadline_ = 0;      // when the decoder stops waiting; 0: it waits not
    bool key_began_full_ = false;             // the key being decoded began with no room for it
    // The send queue's watch, on a socket: a far end that takes nothing for a minute is gone.
    bool watch_stalls_ = false;       // the output is a socket whose queue can be asked
    std::uint64_t written_ = 0;       // bytes the kernel has taken from us in all
    std::uint64_t delivered_ = 0;     // of them, gone from its queue at the last look
    std::int64_t progress_ms_ = 0;    // when the far end last took something
    std::int64_t next_watch_ms_ = 0;  // when to look again
    std::int64_t stall_limit_ms_;     // a queue that takes nothing this long: a hang-up
    std::int64_t watch_interval_ms_;  // how often the queue is looked at
    // The probes whose position reports are awaited, in the order they went out.
    std::array<Probe, KeyDecoder::kMostPositionsAwaited> probes_{};
    int probes_awaited_ = 0;  // of probes_, 0 .. kMostPositionsAwaited
    EncodingAnswer encoding_answer_ = EncodingAnswer::kNotAsked;  // what the encoding probe said
    OutputBuffer& frame_;                                         // the frame being rendered
    std::uint8_t (&pending_)[kMostPendingBytes];                  // as SessionBuffers::pending says
};

}  // namespace darerod
