// What the benchmarks of many callers at once share: the client's side of telnet as the page
// answers it, the frames a caller sees, the programs' CPU and memory from /proc, and starting
// servers and connecting to them on loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace darerod::bench {

using Clock = std::chrono::steady_clock;

// ---- Telnet, the client's side ----

constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251;
constexpr std::uint8_t kSb = 250, kSe = 240;
constexpr std::uint8_t kOptionBinary = 0, kOptionEcho = 1, kOptionSuppressGa = 3;
constexpr std::uint8_t kOptionTerminalType = 24, kOptionWindowSize = 31;
constexpr std::uint8_t kTypeIs = 0, kTypeSend = 1;

enum class TelnetState { kInData, kAfterIac, kInVerb, kInSb, kInSbIac };

// One connection's telnet as the page's layer (web/telnet.js) keeps it: each side's options,
// what was refused once, the parser's state. It tells the terminal type it was made with and
// a window of 80 x 25.
struct TelnetPeer {
    std::string terminal;  // the name told on SB TERMINAL-TYPE SEND
    TelnetState state = TelnetState::kInData;
    std::uint8_t verb = 0;       // the WILL/WONT/DO/DONT waiting for its option byte
    std::uint8_t sb[16] = {};    // the subnegotiation being read (its first bytes)
    std::size_t sb_size = 0;     // bytes in sb
    bool us[256] = {};           // options on at our side (we said WILL)
    bool him[256] = {};          // options on at the server's side (we said DO)
    bool refused_us[256] = {};   // DOs we refused: refused once, then ignored
    bool refused_him[256] = {};  // WILLs we refused
    bool type_sent = false;      // our terminal type has gone
};

// Takes the telnet commands out of n bytes from the server, appends the answers to replies,
// and returns how many bytes were screen data.
std::size_t telnet_receive(TelnetPeer& peer, const std::uint8_t* bytes, std::size_t n,
                           std::vector<std::uint8_t>& replies);

// ---- Frames, as a caller sees them ----

// Frames are 125 ms apart, and on loopback each write(2) arrives in one read or a few reads
// within a millisecond or two; this much quiet on a connection ends a frame's bytes.
constexpr auto kFrameQuiet = std::chrono::milliseconds(40);
// A whole screen, in either glyph encoding, is more than this: the caller has its first paint.
constexpr std::size_t kFirstPaintBytes = 2500;

// The screen bytes a caller has received, and when, for its frame rate.
struct FrameCount {
    std::size_t data_bytes = 0;                   // screen bytes received in all
    Clock::time_point last_data{};                // when screen bytes last came
    std::size_t window_bytes = 0;                 // screen bytes received in the measured window
    std::vector<Clock::time_point> frame_starts;  // when each frame's bytes began in it
};

// Counts n screen bytes that came now; `measuring` while the window is open.
void count_data(FrameCount& count, std::size_t n, bool measuring);

// The program writes each frame in one write(2), 125 ms after the last, so on loopback a
// frame is a burst of reads with quiet before it. A frame that changes nothing on the screen
// writes nothing, so bursts alone undercount frames; the frame period is the median time
// between bursts instead (most frames change a cell or two), and frames per second are one
// over it.
double frames_per_second(const FrameCount& count);

// ---- A program's frames, recorded for the bare loop (bench/bare_loop.cpp) to replay ----

constexpr auto kFramePeriod = std::chrono::milliseconds(125);
// How long one caller's frames are recorded: the menu's animation, author tags and all, many
// times over, so that the replay's bytes a frame are the program's.
constexpr auto kRecordSeconds = std::chrono::seconds(20);

// One frame's wire bytes as the program wrote them, with when they began.
struct Burst {
    Clock::time_point at;
    std::string bytes;
};

// Adds n wire bytes that came now, on a connection whose screen bytes last came at
// last_data: a burst of their own after a frame's quiet.
void record_bytes(std::vector<Burst>& bursts, Clock::time_point last_data,
                  const std::uint8_t* bytes, std::size_t n);
// Writes the bursts as the bare loop's frames, each a 2-byte length (big-endian) and its
// bytes; a frame the program left out (it changed no cell) is an empty one, so the loop keeps
// the program's pace. Returns the mean bytes a frame, or -1 when the file was not written.
double write_frames(const std::vector<Burst>& bursts, const std::string& path);

// ---- The programs, from /proc ----

// The CPU time a process has had, from the scheduler's own count, in nanoseconds.
double cpu_ns(pid_t pid);
// A "Name: value" line of a /proc/PID file, or -1.
long proc_field(pid_t pid, const char* file, std::string_view name);
// Private_Clean + Private_Dirty of the process, in kB.
double private_kb(pid_t pid);
// The same by where it lies, in kB: the program's own file mappings and the bss after them
// (relocated data, .data, .bss), the heap, the stack, and the rest (the C library's and the
// loader's data and bss, thread-local storage).
struct PrivateParts {
    double program = 0, heap = 0, stack = 0, libraries = 0;
};
PrivateParts private_parts(pid_t pid);
pid_t parent_of(pid_t pid);
std::vector<pid_t> children_of(pid_t parent);
// The one-minute load average of the machine, as /proc/loadavg gives it.
std::string load_average();

// ---- Starting and connecting ----

// A port on the loopback nothing listens on now.
int free_port();
// Runs argv in a process group of its own; when quiet, its output goes to the file `log`
// rather than to ours.
pid_t spawn(const std::vector<std::string>& argv, bool quiet, const char* log = "/dev/null");
// Waits until something listens on the loopback port, read from the kernel's table, not by
// connecting (a connection would start a program of its own). False after the timeout.
bool wait_listening(int port, std::chrono::milliseconds timeout);
// A non-blocking connection to the loopback port, under way; -1 on failure.
int connect_to(int port);
// Ends a process group made by spawn() and waits for its leader.
void end_group(pid_t leader);
// The most descriptors this process may have open, raised towards wanted.
std::size_t raise_descriptor_limit(std::size_t wanted);
// The first program of this name on PATH, or empty.
std::string find_program(std::string_view name);

// ---- Reporting ----

// The parts of text between separators, empty ones left out.
std::vector<std::string> split(const std::string& text, char separator = ',');
const char* verdict(bool met);
// Frames a second counted as the target: the median-gap measure lands within 2 %.
constexpr double kFrameRateSlack = 0.98;

}  // namespace darerod::bench
