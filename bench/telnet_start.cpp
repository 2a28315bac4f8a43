// The start of a telnet session over a network, as the web page's caller meets it: from
// connecting until the whole menu stands on the caller's screen, with 0, 50 and 150 ms of
// round trip added. The caller speaks telnet as the page does (its terminal type and window
// size offered as it connects; xterm-256color, an 80 x 25 window, echo, go-ahead suppressed
// and 8-bit data agreed, the rest refused) and answers the terminal's queries as a terminal
// does; what it is sent goes into libvterm, whose screen is compared with the program's own
// menu. Run it by hand:
//   build/dev/bench/telnet_start [--runs N] [--rtt 0,50,150] [--program DAREROD] [--type NAME]
// --type gives the caller another terminal type than the page's (MLTERM, vt100): its terminal
// still decodes UTF-8, and the menu must stand in UTF-8 all the same.
//
// The round trip is added in the caller's process: a delay line between the connection and
// the caller holds every chunk, either way, for half of it. A network namespace with netem
// would need privileges this shared machine's tests do not have; the delay line needs none and
// delays exactly what the program and the caller say to each other. It does not delay TCP's
// own handshake: on a real link the program would start half a round trip later.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/expected.hpp"
#include "support/telnet_client.hpp"
#include "support/telnet_service.hpp"

namespace darerod {
namespace {

using Clock = std::chrono::steady_clock;
using testing::TelnetClient;

// ---- What the run measures against ----

constexpr int kTargetPaints = 1;
constexpr double kTargetSlackMs = 10;  // beyond two round trips
constexpr std::size_t kTargetWrongPaintBytes = 0;

constexpr int kDefaultRuns = 5;
constexpr int kStartMs = 10'000;     // for the activator to listen, and for the menu to stand
constexpr int kAfterwardsMs = 1000;  // watched after the menu stands, for a later paint
// The menu on the screen at its first paint is one of its first frames.
constexpr std::size_t kFirstFrames = 40;
const RenderOptions kPageTerminal{GlyphMode::kUtf8, ColorMode::kIndexed};
// Every whole paint begins by erasing the display.
constexpr std::string_view kEraseDisplay = "\x1b[2J";

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- The delay line ----

// Between the caller's end of a socket pair and the connection: each chunk read on one side is
// written to the other half a round trip later, in order. Runs on a thread of its own, so that
// the caller's work never delays the line.
class DelayLine {
  public:
    DelayLine(int connection, int caller, double round_trip_ms)
        : fds_{connection, caller},
          half_(std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double, std::milli>(round_trip_ms / 2))),
          thread_([this] { run(); }) {}
    ~DelayLine() {
        stop_ = true;
        thread_.join();
        close(fds_[0]);
        close(fds_[1]);
    }
    DelayLine(const DelayLine&) = delete;
    DelayLine& operator=(const DelayLine&) = delete;

  private:
    struct Chunk {
        Clock::time_point due;
        std::string bytes;
    };

    void run();
    bool read_side(int side);
    void write_due(int side);

    int fds_[2];                  // the connection, the caller's end of the pair
    Clock::duration half_;        // the delay each way
    std::deque<Chunk> queue_[2];  // chunks read on side i, for the other side
    bool open_[2] = {true, true};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void DelayLine::run() {
    while (!stop_) {
        pollfd fds[2] = {{fds_[0], static_cast<short>(open_[0] ? POLLIN : 0), 0},
                         {fds_[1], static_cast<short>(open_[1] ? POLLIN : 0), 0}};
        int timeout = 5;
        for (const auto& q : queue_) {
            if (q.empty()) continue;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(q.front().due - Clock::now())
                    .count();
            timeout = std::clamp(static_cast<int>(left), 0, timeout);
        }
        poll(fds, 2, timeout);
        for (int side = 0; side < 2; ++side)
            if (fds[side].revents != 0 && open_[side] && !read_side(side)) open_[side] = false;
        for (int side = 0; side < 2; ++side)
            write_due(side);
    }
}

bool DelayLine::read_side(int side) {
    char bytes[65536];
    const ssize_t n = recv(fds_[side], bytes, sizeof bytes, MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) {
        // The end of the stream travels as late as the bytes before it.
        queue_[side].push_back({Clock::now() + half_, {}});
        return false;
    }
    queue_[side].push_back({Clock::now() + half_, std::string(bytes, static_cast<std::size_t>(n))});
    return true;
}

void DelayLine::write_due(int side) {
    const int to = fds_[1 - side];
    auto& q = queue_[side];
    while (!q.empty() && q.front().due <= Clock::now()) {
        Chunk& c = q.front();
        if (c.bytes.empty()) {
            shutdown(to, SHUT_WR);
            q.pop_front();
            continue;
        }
        const ssize_t n = send(to, c.bytes.data(), c.bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) return;  // full, or gone: tried again on the next turn
        c.bytes.erase(0, static_cast<std::size_t>(n));
        if (c.bytes.empty()) q.pop_front();
    }
}

// ---- One caller ----

struct StartFigures {
    bool stood = false;            // the whole menu stood within kStartMs
    double ms = 0;                 // from connecting until it stood
    double first_paint_ms = -1;    // from connecting until a whole paint began to arrive
    std::size_t bytes = 0;         // on the wire from the program until then, telnet included
    std::size_t before_paint = 0;  // data before the first paint (queries, the probe)
    std::size_t wrong_bytes = 0;   // of paints that did not become the menu
    int paints = 0;                // whole paints in all, until a second after it stood
};

// One of the menu's first frames, whole, with the cursor where the program puts it.
bool menu_stands(const testing::Emulator& screen) {
    const auto& frames = testing::menu_frames();
    for (std::size_t i = 0; i < frames.size() && i < kFirstFrames; ++i)
        if (testing::compare_screen(screen, frames[i].cells, frames[i].cursor_x, frames[i].cursor_y,
                                    kPageTerminal)
                .empty())
            return true;
    return false;
}

int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    // A browser sends at once (Chromium sets TCP_NODELAY on every connection); with Nagle, the
    // caller's terminal type would wait for the program's delayed ACK of the size before it.
    const int no_delay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    return fd;
}

// Where each whole paint begins in the data.
std::vector<std::size_t> paint_starts(const std::string& data) {
    std::vector<std::size_t> starts;
    for (std::size_t at = data.find(kEraseDisplay); at != std::string::npos;
         at = data.find(kEraseDisplay, at + 1))
        starts.push_back(at);
    return starts;
}

std::optional<StartFigures> start_once(int port, double round_trip_ms,
                                       const std::string& terminal_type) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
    const Clock::time_point start = Clock::now();
    const int connection = connect_to(port);
    if (connection < 0) {
        close(pair[0]);
        close(pair[1]);
        return std::nullopt;
    }
    DelayLine line(connection, pair[0], round_trip_ms);
    testing::TelnetClientOptions page;
    page.terminal_type = terminal_type;
    page.glyphs = GlyphMode::kUtf8;
    page.offers_at_start = true;
    TelnetClient caller(pair[1], page);  // its terminal answers the queries, as the page's does

    StartFigures f;
    std::size_t stood_at = 0;  // data bytes when the menu stood
    while (!f.stood && ms_since(start) < kStartMs && !caller.closed()) {
        caller.pump(1);
        const double at = ms_since(start);
        if (f.first_paint_ms < 0 && caller.data().find(kEraseDisplay) != std::string::npos)
            f.first_paint_ms = at;
        if (!menu_stands(caller.screen())) continue;
        f.stood = true;
        f.ms = at;
        f.bytes = caller.data().size() + caller.commands().size();
        stood_at = caller.data().size();
    }
    const Clock::time_point stood = Clock::now();
    while (f.stood && ms_since(stood) < kAfterwardsMs + round_trip_ms && !caller.closed())
        caller.pump(1);

    const std::vector<std::size_t> paints = paint_starts(caller.data());
    f.paints = static_cast<int>(paints.size());
    f.before_paint = paints.empty() ? caller.data().size() : paints.front();
    // The paint that became the menu is the last to begin before it stood; those before it
    // were wrong.
    std::size_t right = paints.empty() ? 0 : paints.front();
    for (std::size_t at : paints)
        if (at < stood_at) right = at;
    if (!paints.empty()) f.wrong_bytes = right - paints.front();
    caller.hang_up();
    return f;
}

// ---- The report ----

struct Options {
    int runs = kDefaultRuns;
    std::vector<double> round_trips = {0, 50, 150};
    std::string program = DAREROD_PROGRAM;         // another build's, to compare with this one's
    std::string terminal_type = "xterm-256color";  // the caller's, as the page names itself
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        if (name == "--runs") {
            o.runs = std::atoi(argv[i + 1]);
        } else if (name == "--rtt") {
            o.round_trips.clear();
            std::stringstream in(argv[i + 1]);
            for (std::string part; std::getline(in, part, ',');)
                o.round_trips.push_back(std::atof(part.c_str()));
        } else if (name == "--program") {
            o.program = argv[i + 1];
        } else if (name == "--type") {
            o.terminal_type = argv[i + 1];
        } else {
            o.runs = 0;
        }
    }
    if (argc % 2 == 0 || o.runs <= 0 || o.round_trips.empty()) {
        std::fprintf(stderr,
                     "usage: telnet_start [--runs N] [--rtt MS,MS...] [--program DAREROD]"
                     " [--type NAME]\n");
        std::exit(2);
    }
    return o;
}

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

void report(double round_trip_ms, std::vector<StartFigures> runs) {
    std::printf("round trip %.0f ms, %zu runs\n", round_trip_ms, runs.size());
    const auto stood = std::count_if(runs.begin(), runs.end(), [](auto& f) { return f.stood; });
    if (stood < static_cast<long>(runs.size())) {
        std::printf("  the menu did not stand within %d ms in %ld runs\n", kStartMs,
                    static_cast<long>(runs.size()) - stood);
        return;
    }
    std::sort(runs.begin(), runs.end(), [](auto& a, auto& b) { return a.ms < b.ms; });
    const StartFigures& median = runs[runs.size() / 2];
    int most_paints = 0;
    std::size_t most_wrong = 0;
    for (const StartFigures& f : runs) {
        most_paints = std::max(most_paints, f.paints);
        most_wrong = std::max(most_wrong, f.wrong_bytes);
    }
    const double target_ms = 2 * round_trip_ms + kTargetSlackMs;
    std::printf("  paints seen                  %d (most %d)\n", median.paints, most_paints);
    std::printf("  bytes before the menu stood  %zu (%zu before the first paint)\n", median.bytes,
                median.before_paint);
    std::printf("  bytes of wrong paints        %zu (most %zu)\n", median.wrong_bytes, most_wrong);
    std::printf("  time to the whole menu       %.1f ms median, %.1f ms least, %.1f ms most\n",
                median.ms, runs.front().ms, runs.back().ms);
    std::printf(
        "  time to the first paint      %.1f ms; a wrong screen stood %.1f ms before the menu\n",
        median.first_paint_ms, median.ms - median.first_paint_ms);
    std::printf(
        "  target: %d paint (%s), at most 2 round trips + %.0f ms = %.0f ms (%s), %zu bytes of"
        " wrong paints (%s)\n",
        kTargetPaints, verdict(most_paints <= kTargetPaints), kTargetSlackMs, target_ms,
        verdict(runs.back().ms <= target_ms), kTargetWrongPaintBytes,
        verdict(most_wrong <= kTargetWrongPaintBytes));
    // The caller's WILL TERMINAL-TYPE, sent as it connects, reaches the program in half a
    // round trip, which may then ask SEND (RFC 1091); the IS comes back a round trip later,
    // and the paint takes half a round trip more. A caller that only answered the program's
    // DO would take half a round trip longer.
    std::printf(
        "  (the least for a paint in the caller's encoding: 2 round trips = %.0f ms; 2.5 for a"
        " caller that only answers)\n",
        2.0 * round_trip_ms);
}

}  // namespace
}  // namespace darerod

int main(int argc, char** argv) {
    const darerod::Options options = darerod::parse(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    darerod::testing::TelnetService service(SOCKET_ACTIVATE_PROGRAM, options.program,
                                            darerod::kStartMs);
    if (!service.listening()) {
        std::fprintf(stderr, "telnet_start: systemd-socket-activate did not listen: %s\n",
                     service.error_output().c_str());
        return 1;
    }
    darerod::testing::menu_frames();  // the expected frames, made before the clock runs
    std::printf(
        "One caller answering telnet as the web page does (terminal type %s, a UTF-8 terminal),"
        " to %s --telnet\nstarted by systemd-socket-activate; the round trip added in the"
        " caller's process, half each way;\nthe menu compared in libvterm.\n",
        options.terminal_type.c_str(), options.program.c_str());
    for (double round_trip : options.round_trips) {
        std::vector<darerod::StartFigures> runs;
        for (int i = 0; i < options.runs; ++i) {
            if (const auto f =
                    darerod::start_once(service.port(), round_trip, options.terminal_type))
                runs.push_back(*f);
        }
        darerod::report(round_trip, runs);
        std::fflush(stdout);
    }
    return 0;
}
