// The session's one wait on a caller's socket, in a forked child running a small console
// script on the network device, the test on the other end of a socketpair: keys in, a pause
// kept, a hang-up in each kind of wait, a caller who never reads, a flood of commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console/console.hpp"
#include "network/network_device.hpp"
#include "support/child_process.hpp"
#include "support/telnet_client.hpp"

namespace darerod {
namespace {

using testing::ChildProcess;
using testing::exited_with;
using testing::TelnetClient;
using testing::TelnetClientOptions;
using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

constexpr int kWaitMs = 5000;  // the most one step may take, even under the sanitizers
// A hang-up ends the child within 100 ms; the bound has room for the sanitizers and a busy
// machine.
constexpr int kHangUpBoundMs = 1000;
constexpr int kBusyMs = 100;       // the pause script's work before its pause
constexpr int kLongBusyMs = 1000;  // the frames script's work before its frames
constexpr int kFrameMs = 125;
constexpr int kStallLimitMs = 500;  // the minute of a caller who reads nothing, made short
constexpr int kHangUpStatus = 161;

// ---- The child's scripts; they report to the test through a pipe ----

int g_report = -1;  // the pipe's writing end, in the child

void report(std::string_view text) {
    [[maybe_unused]] const ssize_t n = write(g_report, text.data(), text.size());
}

// Every key byte, as it is read.
void keys_script() {
    for (;;) {
        const std::uint8_t key = read_key();
        report(std::string_view(reinterpret_cast<const char*>(&key), 1));
    }
}

// A 300 ms pause, whatever comes meanwhile; then how long it took, and the keys it left.
void pause_script() {
    report("P");
    // Busy, without a wait, for a while first: the pause counts from when it is called.
    for (const std::int64_t busy = monotonic_ms(); monotonic_ms() - busy < kBusyMs;) {
    }
    const std::int64_t start = monotonic_ms();
    delay_ms(300);
    const std::string took = std::to_string(monotonic_ms() - start);
    report(took + (key_pressed() ? " key\n" : " none\n"));
    for (;;)
        read_key();
}

// Busy without a wait for a while, then frames as the menu's: a key polled, a pause. Each key
// taken is reported as it comes.
void busy_then_frames_script() {
    report("B");
    for (const std::int64_t busy = monotonic_ms(); monotonic_ms() - busy < kLongBusyMs;) {
    }
    report("F");
    for (;;) {
        if (key_pressed()) {
            const std::uint8_t key = read_key();
            report(std::string_view(reinterpret_cast<const char*>(&key), 1));
        }
        delay_ms(kFrameMs);
    }
}

// A pause the far end's going cuts short: then the key it waits for is the hang-up.
void long_pause_script() {
    report("P");
    delay_ms(1'000'000);
    read_key();
}

// Frames of 2000 changing cells, 20 ms apart, each numbered to the test once shown.
void animation_script() {
    for (int frame = 0;; ++frame) {
        for (int y = 1; y <= kScreenRows; ++y)
            for (int x = 1; x <= kScreenColumns; ++x) {
                goto_xy(x, y);
                set_text_color((x + y + frame) % 16);
                put_char(static_cast<std::uint8_t>('A' + (x * y + frame) % 26));
            }
        delay_ms(20);
        report("F");
    }
}

// The menu's keyboard buffer of three keys, set only after the keys have come; then every key
// taken, as a field takes them.
void limited_keys_script() {
    report("R");
    delay_ms(300);
    limit_typeahead(3);
    keys_script();
}

// The menu's fifteen keys, the flood coming while it pauses; a field, taking every key.
void menu_buffer_script() {
    limit_typeahead(15);
    report("R");
    delay_ms(500);
    keys_script();
}
void field_script() {
    report("R");
    keys_script();
}

// Each key taken, the count of keys so far at the top left, as a field echoes a paste.
void count_script() {
    for (int n = 1;; ++n) {
        read_key();
        goto_xy(1, 1);
        put_text(std::to_string(n));
    }
}

// Frames of two shows each, as the menu's: a cell written, a key polled, another cell
// written, a pause. Each frame's letters are the next two.
void two_shows_script() {
    for (int frame = 0; frame < 26; ++frame) {
        goto_xy(1, 1);
        put_char(static_cast<std::uint8_t>('a' + frame));
        key_pressed();
        goto_xy(10, 1);
        put_char(static_cast<std::uint8_t>('A' + frame));
        delay_ms(30);
    }
    for (;;)
        read_key();
}

struct Child {
    std::unique_ptr<ChildProcess> process;
    int peer = -1;     // the caller's end of the socket
    int reports = -1;  // the reading end of the child's reports
};

// The network device on a socketpair in a forked child, as a door runs (nothing offered), in
// code page 437 unless it asks the terminal. A socket of SOCK_SEQPACKET keeps each write(2)
// apart, for a test that counts them.
Child start(void (*script)(), const NetworkConfig& base = {}, bool ask_encoding = false,
            int type = SOCK_STREAM) {
    int ends[2], pipe_ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends), 0);
    EXPECT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    Child c;
    c.process = std::make_unique<ChildProcess>([&]() -> int {
        close(ends[0]);
        close(pipe_ends[0]);
        g_report = pipe_ends[1];
        NetworkConfig config = base;
        config.socket_fd = ends[1];
        config.negotiate = false;
        config.glyphs = ask_encoding ? GlyphChoice::kAuto : GlyphChoice::kCp437;
        run_on_socket(script, config);
    });
    close(ends[1]);
    close(pipe_ends[1]);
    c.peer = ends[0];
    c.reports = pipe_ends[0];
    fcntl(c.reports, F_SETFL, O_NONBLOCK);
    return c;
}

// Reads the child's reports until `count` bytes or a line end have come, or timeout_ms passes.
std::string read_reports(int fd, std::size_t count, int timeout_ms) {
    std::string got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < count && (got.empty() || got.back() != '\n') && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 10);
        char bytes[256];
        const ssize_t n = read(fd, bytes, std::min(sizeof bytes, count - got.size()));
        if (n < 0 && errno != EAGAIN) break;
        if (n > 0) got.append(bytes, static_cast<std::size_t>(n));
        if (n == 0) break;
    }
    return got;
}

std::int64_t ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(SessionOnSocket, KeysArriveAsKeyBytes) {
    struct KeyCase {
        std::string sent;
        std::string keys;
        const char* why;
    };
    const KeyCase cases[] = {
        {"a", "a", "a letter"},
        {"\x1b[A", std::string("\0H", 2), "up arrow: 0 and its scan code"},
        {std::string("\r\0", 2), "\r", "Enter as CR NUL: one Enter"},
        {"\r\n", "\r", "Enter as CR LF: one Enter"},
        {"\xFF\xFF", "\xFF", "IAC IAC: one byte 255"},
        {"\xFF\xF1x", "x", "IAC NOP is no key"},
        {"\xFF\xFA\x18\x00xterm\xFF\xF0y"s, "y", "a subnegotiation is no key"},
        {"\x1b", "\x1b", "Esc alone, once the decoder has waited for more"},
    };
    Child child = start(keys_script);
    TelnetClient client(child.peer, {});
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.why);
        client.send_raw(c.sent);
        EXPECT_EQ(read_reports(child.reports, c.keys.size(), kWaitMs), c.keys);
        EXPECT_EQ(read_reports(child.reports, 1, 50), "") << "nothing more";
    }
    // IAC IP acts as Ctrl-C: "^C" and status 255.
    client.send_raw("\xFF\xF4");
    EXPECT_TRUE(
        client.wait_until([&] { return client.data().find("^C") != std::string::npos; }, kWaitMs));
    const auto end = child.process->wait_exit(kWaitMs);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(exited_with(end->status, 255)) << end->status;
    close(child.reports);
}

// A frame the program shows twice (a key poll, then its pause) is rendered and written once,
// as the program is about to sleep, with both changes.
TEST(SessionOnSocket, AFrameOfTwoShowsGoesOutInOneWrite) {
    Child child = start(two_shows_script, {}, false, SOCK_SEQPACKET);
    std::vector<std::string> writes;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (Clock::now() < deadline &&
           (writes.empty() || writes.back().find('Z') == std::string::npos)) {
        pollfd p{child.peer, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char bytes[65536];
        const ssize_t n = read(child.peer, bytes, sizeof bytes);
        if (n <= 0) break;
        writes.emplace_back(bytes, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(writes.size(), 26u) << "the first paint and 25 frames, a write each";
    for (std::size_t i = 1; i < writes.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_NE(writes[i].find(static_cast<char>('a' + i)), std::string::npos) << writes[i];
        EXPECT_NE(writes[i].find(static_cast<char>('A' + i)), std::string::npos) << writes[i];
    }
    close(child.peer);
    child.process->wait_exit(kWaitMs);
    close(child.reports);
}

TEST(SessionOnSocket, PauseLastsItsTimeWhateverArrives) {
    Child child = start(pause_script);
    TelnetClient client(child.peer, {});
    ASSERT_EQ(read_reports(child.reports, 1, kWaitMs), "P");
    // Into the pause, past the work before it: what comes then wakes the pause early.
    std::this_thread::sleep_for(std::chrono::milliseconds(kBusyMs + 50));
    client.type("abc");
    client.resize(80, 25);
    const std::string took = read_reports(child.reports, 20, kWaitMs);
    const int ms = std::atoi(took.c_str());
    EXPECT_GE(ms, 300) << took;
    EXPECT_LT(ms, 300 + kHangUpBoundMs) << took;
    EXPECT_NE(took.find(" key\n"), std::string::npos) << "the keys wait for a read: " << took;
    close(child.reports);
}

// A lone Esc is a key once the decoder's short wait for more is over, timed by the real clock:
// however long the program was busy before, not that much later.
TEST(SessionOnSocket, ALoneEscAfterLongWorkComesWithinItsWait) {
    Child child = start(busy_then_frames_script);
    TelnetClient client(child.peer, {});
    ASSERT_EQ(read_reports(child.reports, 2, kWaitMs), "BF");
    const Clock::time_point sent = Clock::now();
    client.type("\x1b");
    ASSERT_EQ(read_reports(child.reports, 1, kWaitMs), "\x1b");
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
    EXPECT_LT(took, kLongBusyMs / 2) << "the Esc came " << took << " ms after it was sent";
    close(child.reports);
}

// A caller who hangs up ends the child at once, in whatever wait it is, and no wait spins.
TEST(SessionOnSocket, HangUpEndsEveryWaitPromptlyWithoutSpinning) {
    struct HangUpCase {
        void (*script)();
        bool read_first;  // the caller reads what came before it hangs up
        int most_cpu_ms;  // CPU time the child may use in 300 ms of its wait
        const char* why;
    };
    const HangUpCase cases[] = {
        {long_pause_script, true, 30, "during a pause"},
        {keys_script, true, 30, "during a key wait"},
        // Rendering frames costs a little; waiting for room to write must not spin.
        {animation_script, false, 150, "during writes the caller never took"},
    };
    for (const HangUpCase& c : cases) {
        SCOPED_TRACE(c.why);
        Child child = start(c.script);
        TelnetClient client(child.peer, {});
        if (c.read_first) client.wait_until([&] { return client.data().size() > 0; }, kWaitMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into its wait
        const std::int64_t cpu_before = child.process->cpu_ms();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::int64_t waited_cpu = child.process->cpu_ms() - cpu_before;
        EXPECT_LE(waited_cpu, c.most_cpu_ms) << "a wait sleeps in poll";
        const Clock::time_point hung_up = Clock::now();
        client.hang_up();
        const auto end = child.process->wait_exit(kWaitMs);
        ASSERT_TRUE(end.has_value());
        EXPECT_LT(ms_since(hung_up), kHangUpBoundMs);
        EXPECT_TRUE(exited_with(end->status, kHangUpStatus)) << end->status;
        EXPECT_LT(end->cpu_ms, 300 + kHangUpBoundMs) << "no spin after the hang-up";
        close(child.reports);
    }
}

// A caller who stops reading: frames coalesce and the clock goes on, memory stays put, and
// once the queue has taken nothing for the stall limit the child ends as a hang-up.
TEST(SessionOnSocket, CallerWhoNeverReadsEndsAsAHangUpAfterTheStallLimit) {
    NetworkConfig config;
    config.stall_limit_ms = kStallLimitMs;
    Child child = start(animation_script, config);
    const Clock::time_point started = Clock::now();
    ASSERT_EQ(read_reports(child.reports, 1, kWaitMs), "F");
    const std::int64_t resident_before = child.process->resident_kib();
    // The 32 KB send buffer holds a few frames; the rest of the frames only count.
    const std::string frames = read_reports(child.reports, 15, kWaitMs);
    EXPECT_EQ(frames.size(), 15u) << "frames go on while nothing is taken";
    EXPECT_LT(child.process->resident_kib() - resident_before, 1024) << "nothing queues";
    const auto end = child.process->wait_exit(kWaitMs + kStallLimitMs);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(exited_with(end->status, kHangUpStatus)) << end->status;
    EXPECT_GE(ms_since(started), kStallLimitMs);
    close(child.peer);
    close(child.reports);
}

// The keyboard buffer's limit holds for keys that came before it was set: the oldest stay, a
// key without a character code counts as one, and a key that comes once there is room is kept.
TEST(SessionOnSocket, TypeaheadLimitKeepsTheOldestKeysThatCameBeforeIt) {
    struct LimitCase {
        std::string sent;  // before the limit is set
        std::string kept;  // the keys taken, then the "g" sent after them
        const char* why;
    };
    const LimitCase cases[] = {
        {"abcdef", "abcg", "letters"},
        {"a\x1b[Bbcd", "a\0Pbg"s, "Down is one key, though two bytes"},
        {"ab\x1b[Bc", "ab\0Pg"s, "the third key is a pair: both bytes stay"},
        {"abc\x1b", "abcg", "a lone Esc after three keys is dropped"},
        {"ab", "abg", "under the limit nothing goes"},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.why);
        Child child = start(limited_keys_script);
        TelnetClient client(child.peer, {});
        ASSERT_EQ(read_reports(child.reports, 1, kWaitMs), "R");
        client.send_raw(c.sent);
        EXPECT_EQ(read_reports(child.reports, c.kept.size() - 1, kWaitMs),
                  c.kept.substr(0, c.kept.size() - 1));
        client.send_raw("g");
        EXPECT_EQ(read_reports(child.reports, 1, kWaitMs), "g");
        EXPECT_EQ(read_reports(child.reports, 1, 100), "") << "nothing more";
        close(child.reports);
    }
}

// However much comes at once, the input is read as it comes: a hang-up behind a flood is seen
// while the program pauses, the menu's buffer keeps its fifteen keys of it, a field every key.
TEST(SessionOnSocket, HangUpBehindAFloodIsSeenAndTheBufferKeepsWhatItMay) {
    struct FloodCase {
        void (*script)();
        std::size_t sent;  // keys in the flood
        std::size_t kept;  // of them, taken before the hang-up's end
        const char* why;
    };
    const FloodCase cases[] = {
        {menu_buffer_script, 300'000, 15, "the menu's fifteen"},
        {field_script, 30'000, 30'000, "a field takes every key"},
    };
    for (const FloodCase& c : cases) {
        SCOPED_TRACE(c.why);
        Child child = start(c.script);
        TelnetClient client(child.peer, {});
        ASSERT_EQ(read_reports(child.reports, 1, kWaitMs), "R");
        ASSERT_EQ(client.send_raw(std::string(c.sent, 'x'), 30'000), c.sent);
        const Clock::time_point hung_up = Clock::now();
        client.hang_up();
        const std::string taken = read_reports(child.reports, c.sent + 1, kWaitMs);
        EXPECT_EQ(taken.size(), c.kept);
        EXPECT_EQ(taken.find_first_not_of('x'), std::string::npos);
        const auto end = child.process->wait_exit(kWaitMs);
        ASSERT_TRUE(end.has_value());
        EXPECT_TRUE(exited_with(end->status, kHangUpStatus)) << end->status;
        EXPECT_LT(ms_since(hung_up), kHangUpBoundMs) << "at once, not after the menu's pause";
        close(child.reports);
    }
}

// A paste taken key by key is shown as it stands once the program waits for the next key: one
// frame for the keys taken together, not a render and a write for each.
TEST(SessionOnSocket, PasteTakenKeyByKeyShowsItsEndOnceTheProgramWaits) {
    Child child = start(count_script);
    TelnetClient client(child.peer, {});
    constexpr std::size_t kKeys = 5000;
    ASSERT_EQ(client.send_raw(std::string(kKeys, 'x')), kKeys);
    EXPECT_TRUE(
        client.wait_until([&] { return client.screen().row_text(1, 4) == "5000"; }, kWaitMs))
        << client.screen().row_text(1);
    client.pump(100);
    EXPECT_EQ(client.screen().row_text(1, 5), "5000 ") << "nothing more came";
    EXPECT_LT(client.data().size(), kKeys) << "fewer frames than keys";
    close(child.reports);
}

// Megabytes of commands, replies the caller must read, an endless subnegotiation: the
// child's memory stays put, and a key afterwards still arrives.
TEST(SessionOnSocket, FloodOfCommandsNeitherGrowsMemoryNorStopsTheProgram) {
    Child child = start(keys_script);
    TelnetClientOptions options;
    options.feed_emulator = false;
    TelnetClient client(child.peer, options);
    client.type("a");
    ASSERT_EQ(read_reports(child.reports, 1, kWaitMs), "a");
    const std::int64_t resident_before = child.process->resident_kib();
    std::string flood;
    for (int i = 0; i < 100'000; ++i)
        flood += "\xFF\xF1\xFF\xFD\x63\xFF\xFB\x62";  // IAC NOP, IAC DO 99, IAC WILL 98
    flood += "\xFF\xFA\x1F";                          // IAC SB NAWS, never ending...
    flood += std::string(2'000'000, 'x');
    flood += "\xFF\xF0";  // ...until IAC SE
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(client.send_raw(flood, 30'000), flood.size());
    client.type("b");
    EXPECT_EQ(read_reports(child.reports, 1, kWaitMs), "b") << "the program goes on";
    EXPECT_LT(child.process->resident_kib() - resident_before, 1024);
    EXPECT_GT(client.commands().size(), 100'000u) << "the refusals came";
    close(child.reports);
}

// A door's caller is asked for its encoding through the board's connection, as a telnet caller
// is. The answer decides how typed characters are read (é one key in UTF-8, two bytes of code
// page 437 otherwise) and is never a key itself, whatever keys come around it. Answers are
// told apart by their order: the encoding probe's comes first even when it comes after the
// first paint, which brings the REP probe. Once nothing is awaited, the same bytes are a key.
TEST(SessionOnSocket, EncodingProbeAnswerDecidesTheEncodingAndIsNoKey) {
    struct AnswerCase {
        std::string before_paint;  // sent once the encoding probe has come
        std::string after_paint;   // sent once the first paint (and the REP probe) has come
        std::string keys;          // what the program reads
        const char* why;
    };
    const std::string kEAcute = "\xC3\xA9";
    const std::string kAttributes = "\x1b[?1;2c";  // the REP probe's last answer
    // clang-format off
    const AnswerCase cases[] = {
        {"\x1b[1;2R", "\x1b[1;3R" + kAttributes + kEAcute, "\x82", "column 2: UTF-8"},
        {"\x1b[1;3R", "\x1b[1;3R" + kAttributes + kEAcute, kEAcute, "column 3: code page 437"},
        {"", kAttributes + kEAcute, kEAcute,
         "no answer: code page 437 after a second (a door has no terminal type)"},
        {"", "\x1b[1;2R\x1b[1;3R" + kAttributes + kEAcute, "\x82",
         "a late answer, after the first paint: the first report is still the encoding's"},
        {"a\x1b[1;2Rb", "c\x1b[1;3Rd" + kAttributes + "\x1b[1;2R", "abcd\0V"s,
         "keys around both answers, and Shift-F3 once nothing is awaited"},
    };
    // clang-format on
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.why);
        Child child = start(keys_script, {}, true);
        TelnetClientOptions options;
        options.answers_queries = false;
        options.feed_emulator = false;
        TelnetClient client(child.peer, options);
        ASSERT_TRUE(client.wait_until(
            [&] { return client.data().find("\x1b[6n") != std::string::npos; }, kWaitMs));
        EXPECT_TRUE(client.data().starts_with(kEncodingProbe)) << "the probe comes first";
        client.send_raw(c.before_paint);
        ASSERT_TRUE(client.wait_until(
            [&] { return client.data().find("\x1b[c") != std::string::npos; }, kWaitMs))
            << "the first paint, with the REP probe";
        client.send_raw(c.after_paint);
        EXPECT_EQ(read_reports(child.reports, c.keys.size(), kWaitMs), c.keys);
        EXPECT_EQ(read_reports(child.reports, 1, 100), "") << "nothing more";
        client.hang_up();
        child.process->wait_exit(kWaitMs);
        close(child.reports);
    }
}

}  // namespace
}  // namespace darerod
