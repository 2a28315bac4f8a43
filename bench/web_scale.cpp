// The page's visitors at scale: N clients on loopback that answer telnet as the page does and
// drain what comes, on three roads in one run: telnet callers straight to `darerod --telnet`
// (the yardstick), WebSocket visitors through websockify in front of that telnet service, and
// WebSocket visitors served by `darerod --websocket`; every server started per connection by
// socket activation. For each road, while every visitor watches the idle menu: the private
// memory and CPU of every process that serves one visitor, CPU a frame, every visitor's frames
// a second. The yardstick and darerod --websocket are measured side by side, N visitors each
// in the same window, and beside them N telnet callers of the bare loop (bench/bare_loop.cpp)
// replaying the program's own frames, the floor under both; websockify alone after them. Run
// it by hand:
//   build/dev/bench/web_scale [--seconds S] [--visitors 10,50,200,1000]
//                             [--roads telnet,websockify,websocket,bare] [--program DAREROD]
// The program is the dev build's unless --program names another (build/release/src/darerod,
// as users build it).
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "network/sha1.hpp"
#include "network/websocket.hpp"
#include "scale_support.hpp"

namespace {

using namespace darerod::bench;

// ---- What the run measures against ----

// A visitor costs what a telnet caller costs.
constexpr double kTargetCpuPerFrameRatio = 1.1;  // of a telnet caller's CPU a frame, at most
constexpr double kTargetPrivateKb = 300;         // every process serving one visitor, together
constexpr double kTargetFramesPerSecond = 8;     // every visitor

// ---- Timing ----

constexpr double kDefaultSeconds = 20;
// After the last visitor's first paint: the repaint for the terminal type has come and gone.
constexpr auto kSettle = std::chrono::milliseconds(1500);
constexpr auto kStartTimeout = std::chrono::seconds(120);
constexpr auto kListenTimeout = std::chrono::seconds(10);
constexpr int kPollMs = 5;
// Connections being set up at once: a listener's backlog that overflows drops SYNs, which
// come again only after a second, and would time the retries rather than the servers.
constexpr std::size_t kMostHandshakes = 32;

constexpr const char* kTerminalType = "xterm-256color";  // what the page tells

// ---- The roads ----

enum class Road { kTelnet, kWebsockify, kWebSocket, kBare };

struct RoadSpec {
    Road road;
    const char* name;     // on the command line and in the table
    const char* serving;  // the processes that serve one visitor
};
// clang-format off
constexpr RoadSpec kRoads[] = {
    /* road              name          serving one visitor */
    {Road::kTelnet,      "telnet",     "darerod --telnet"},
    {Road::kWebsockify,  "websockify", "websockify's child + darerod --telnet"},
    {Road::kWebSocket,   "websocket",  "darerod --websocket"},
    {Road::kBare,        "bare",       "the bare loop, over telnet"},
};
// clang-format on

// ---- One visitor ----

enum class Phase { kConnecting, kUpgrading, kOpen, kGone };

// A frame from the server as it is read, byte by byte where it must be.
struct FrameReader {
    std::uint8_t header[14] = {};    // the frame's header so far
    std::size_t header_size = 0;     // bytes in header
    std::size_t header_wanted = 2;   // its whole length, known after the second byte
    std::uint64_t payload_left = 0;  // payload bytes of the frame still to come
    bool in_payload = false;
    std::vector<std::uint8_t> control;  // a close or ping frame's payload (at most 125 bytes)
};

struct Visitor {
    int fd = -1;
    Phase phase = Phase::kConnecting;
    std::string accept;    // the Sec-WebSocket-Accept its key asks for
    std::string response;  // the HTTP response to the upgrade, so far
    FrameReader reader;
    TelnetPeer telnet;
    FrameCount frames;
    std::vector<Burst>* record = nullptr;  // the wire bytes as they came, when recording
};

bool g_measuring = false;  // frames and bytes are being counted
std::string g_frames;      // the frames the bare loop replays, recorded from the program
std::mt19937 g_random{std::random_device{}()};

// The page's request: its own path beside the page, the "binary" subprotocol, its origin.
// Notes in the visitor the accept key that answers it.
std::string upgrade_request(Visitor& v, std::string_view path, int port) {
    std::uint8_t key[16];
    for (std::uint8_t& b : key)
        b = static_cast<std::uint8_t>(g_random());
    char key_text[darerod::base64_length(sizeof key)];
    darerod::base64_encode(key, key_text);
    const std::string_view encoded(key_text, sizeof key_text);
    const auto accept = darerod::websocket_accept_key(encoded);
    v.accept.assign(accept.begin(), accept.end());
    const std::string host = "127.0.0.1:" + std::to_string(port);
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
           std::string(encoded) +
           "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: binary\r\nOrigin: http://" +
           host + "\r\n\r\n";
}

// Whether the response's head has the header with exactly this value (names in any case).
bool has_header(std::string_view head, std::string_view name, std::string_view value) {
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
         at = head.find("\r\n", at + 2)) {
        const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
        const std::size_t colon = line.find(':');
        if (colon != name.size() ||
            !std::equal(name.begin(), name.end(), line.begin(),
                        [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            continue;
        std::string_view rest = line.substr(colon + 1);
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        if (rest == value) return true;
    }
    return false;
}

// A client's frame: FIN, the opcode, the payload masked with a fresh key (RFC 6455 5.3).
std::vector<std::uint8_t> client_frame(std::uint8_t opcode, const std::uint8_t* payload,
                                       std::size_t n) {
    std::vector<std::uint8_t> frame = {static_cast<std::uint8_t>(0x80 | opcode)};
    if (n < 126) {
        frame.push_back(static_cast<std::uint8_t>(0x80 | n));
    } else {
        frame.insert(frame.end(), {0x80 | 126, static_cast<std::uint8_t>(n >> 8),
                                   static_cast<std::uint8_t>(n & 0xff)});
    }
    const std::uint32_t mask = static_cast<std::uint32_t>(g_random());
    std::uint8_t key[4];
    for (int i = 0; i < 4; ++i)
        key[i] = static_cast<std::uint8_t>(mask >> (8 * i));
    frame.insert(frame.end(), key, key + 4);
    for (std::size_t i = 0; i < n; ++i)
        frame.push_back(static_cast<std::uint8_t>(payload[i] ^ key[i % 4]));
    return frame;
}

}  // namespace

// ---- One road at one size ----

namespace {

struct Result {
    bool ran = false;
    std::string failure;
    double seconds = 0;           // the measured window
    double cpu_ms_per_s = 0;      // a visitor's processes together
    double cpu_us_per_frame = 0;  // a visitor's processes together
    double private_kb_mean = 0;   // a visitor's processes together
    double private_kb_most = 0;   // the costliest of each kind of process, together
    double fps_least = 0, fps_mean = 0;
    int slow_visitors = 0;           // visitors under the target's frame rate
    double shared_cpu_ms_per_s = 0;  // the listeners every visitor shares
    double shared_private_kb = 0;
    std::string shared;              // which they are
    double bridge_cpu_ms_per_s = 0;  // websockify's child alone, on its road
    double bridge_kb_mean = 0;
};

class Run {
  public:
    Run(const RoadSpec& road, int visitors, std::string program, std::string web_root)
        : road_(road),
          visitors_(visitors),
          program_(std::move(program)),
          web_root_(std::move(web_root)) {}
    ~Run() { end(); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Starts the servers and every visitor, and waits until each has its first paint; false,
    // with the reason in r, when that fails.
    bool prepare(Result& r);
    // The measured window: opened, pumped as long as it lasts, closed with the figures in r.
    void open_window();
    void pump(int timeout_ms);
    void close_window(Result& r);
    // The first visitor's frames for a while, on a telnet road, as the bare loop's file.
    bool record(const std::string& path);

  private:
    bool start_servers();
    bool connect_all();
    void on_writable(Visitor& v);
    void on_readable(Visitor& v);
    void on_bytes(Visitor& v, const std::uint8_t* bytes, std::size_t n);
    void on_frames(Visitor& v, const std::uint8_t* bytes, std::size_t n);
    void on_control(Visitor& v, std::uint8_t opcode);
    void send(Visitor& v, const std::vector<std::uint8_t>& bytes);
    void lose(Visitor& v, const std::string& why);
    bool all_painted() const;
    std::size_t painted() const;
    std::string why_failed() const;
    bool find_processes();
    std::vector<pid_t> serving() const;
    std::vector<pid_t> shared() const;
    void end();

    bool websocket() const {
        return road_.road == Road::kWebsockify || road_.road == Road::kWebSocket;
    }

    RoadSpec road_;
    int visitors_;
    std::string program_;    // the darerod that serves
    std::string web_root_;   // darerod --websocket's folder of the page's files
    int port_ = 0;           // where the visitors connect
    int internal_port_ = 0;  // the telnet service behind websockify
    pid_t activator_ = -1;   // systemd-socket-activate, the programs' parent
    pid_t bridge_ = -1;      // websockify's listener, its children's parent
    std::vector<Visitor> v_;
    std::vector<pid_t> programs_;  // one darerod a visitor
    std::vector<pid_t> bridges_;   // one websockify child a visitor, on that road
    std::string bridge_log_;       // what websockify says
    std::string failure_;
    // At the window's start: when, and the CPU time each group of processes had had.
    Clock::time_point window_from_;
    double serving_ns_ = 0, shared_ns_ = 0, bridges_ns_ = 0;
};

bool Run::prepare(Result& r) {
    if (!start_servers() || !connect_all()) {
        r.failure = why_failed();
        return false;
    }
    const auto until = Clock::now() + kStartTimeout;
    while (!all_painted()) {
        if (!failure_.empty() || Clock::now() > until) {
            if (failure_.empty()) failure_ = "not every visitor had its first paint in time";
            r.failure = why_failed();
            return false;
        }
        pump(kPollMs);
    }
    const auto settled = Clock::now() + kSettle;
    while (Clock::now() < settled)
        pump(kPollMs);
    if (!find_processes()) {
        r.failure = why_failed();
        return false;
    }
    return true;
}

bool Run::start_servers() {
    port_ = free_port();
    const auto listen_on = [](int port) {
        return std::vector<std::string>{"systemd-socket-activate", "--inetd", "--accept",
                                        "--listen", "127.0.0.1:" + std::to_string(port)};
    };
    std::vector<std::string> argv;
    switch (road_.road) {
        case Road::kTelnet:
            argv = listen_on(port_);
            argv.insert(argv.end(), {program_, "--telnet"});
            break;
        case Road::kWebsockify:
            internal_port_ = free_port();
            argv = listen_on(internal_port_);
            argv.insert(argv.end(), {program_, "--telnet"});
            break;
        case Road::kWebSocket:
            argv = listen_on(port_);
            argv.insert(argv.end(), {program_, "--websocket", "--web-root", web_root_});
            break;
        case Road::kBare:
            argv = listen_on(port_);
            argv.insert(argv.end(), {BARE_LOOP_PROGRAM, g_frames});
            break;
    }
    activator_ = spawn(argv, true);
    const int activator_port = internal_port_ != 0 ? internal_port_ : port_;
    if (!wait_listening(activator_port, kListenTimeout)) {
        failure_ = "systemd-socket-activate did not listen (is systemd installed?)";
        return false;
    }
    if (road_.road == Road::kWebsockify) {
        bridge_log_ = "/tmp/web_scale_websockify." + std::to_string(getpid()) + ".log";
        // As web/serve bridged: each WebSocket to a connection of its own to the telnet service.
        bridge_ = spawn({"websockify", "127.0.0.1:" + std::to_string(port_),
                         "127.0.0.1:" + std::to_string(internal_port_)},
                        true, bridge_log_.c_str());
        if (!wait_listening(port_, kListenTimeout)) {
            failure_ = "websockify did not listen";
            return false;
        }
    }
    return true;
}

// Connections are made as the handshakes under way allow, so none waits on a full backlog.
bool Run::connect_all() {
    v_.resize(static_cast<std::size_t>(visitors_));
    std::size_t next = 0;
    const auto until = Clock::now() + kStartTimeout;
    while (next < v_.size()) {
        const auto settling =
            std::count_if(v_.begin(), v_.begin() + static_cast<long>(next), [](const Visitor& v) {
                return v.phase == Phase::kConnecting || v.phase == Phase::kUpgrading;
            });
        for (auto free = kMostHandshakes - static_cast<std::size_t>(settling);
             free > 0 && next < v_.size(); --free, ++next) {
            Visitor& v = v_[next];
            v.telnet.terminal = kTerminalType;
            v.fd = connect_to(port_);
            if (v.fd < 0) {
                failure_ = "connection " + std::to_string(next) + ": " + std::strerror(errno);
                return false;
            }
        }
        if (!failure_.empty() || Clock::now() > until) {
            if (failure_.empty()) failure_ = "the connections were not all made in time";
            return false;
        }
        pump(kPollMs);
    }
    return true;
}

void Run::pump(int timeout_ms) {
    std::vector<pollfd> fds(v_.size());
    for (std::size_t i = 0; i < v_.size(); ++i) {
        const bool waiting = v_[i].phase == Phase::kConnecting;
        fds[i] = {v_[i].phase == Phase::kGone ? -1 : v_[i].fd,
                  static_cast<short>(waiting ? POLLOUT : POLLIN), 0};
    }
    if (poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
    for (std::size_t i = 0; i < v_.size(); ++i) {
        if (fds[i].revents == 0 || v_[i].fd < 0) continue;
        if (v_[i].phase == Phase::kConnecting)
            on_writable(v_[i]);
        else
            on_readable(v_[i]);
    }
}

// The connection is made: a telnet caller waits for the program, a visitor asks to upgrade.
void Run::on_writable(Visitor& v) {
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(v.fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
        lose(v, std::string("a connection failed: ") + std::strerror(error));
        return;
    }
    if (!websocket()) {
        v.phase = Phase::kOpen;
        return;
    }
    const std::string request =
        upgrade_request(v, road_.road == Road::kWebSocket ? "/websocket" : "/websockify", port_);
    v.phase = Phase::kUpgrading;
    send(v, std::vector<std::uint8_t>(request.begin(), request.end()));
}

void Run::on_readable(Visitor& v) {
    std::uint8_t bytes[65536];
    const ssize_t n = read(v.fd, bytes, sizeof bytes);
    if (n > 0) {
        on_bytes(v, bytes, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        lose(v, "a visitor's connection ended");
    }
}

void Run::on_bytes(Visitor& v, const std::uint8_t* bytes, std::size_t n) {
    if (!websocket()) {
        std::vector<std::uint8_t> replies;
        const std::size_t data = telnet_receive(v.telnet, bytes, n, replies);
        if (v.record != nullptr && data > 0) record_bytes(*v.record, v.frames.last_data, bytes, n);
        count_data(v.frames, data, g_measuring);
        if (!replies.empty()) send(v, replies);
        return;
    }
    if (v.phase == Phase::kUpgrading) {
        v.response.append(reinterpret_cast<const char*>(bytes), n);
        const std::size_t end = v.response.find("\r\n\r\n");
        if (end == std::string::npos) return;
        if (v.response.compare(0, 12, "HTTP/1.1 101") != 0) {
            lose(v, "the upgrade was refused: " + v.response.substr(0, v.response.find('\r')));
            return;
        }
        const std::string_view head = std::string_view(v.response).substr(0, end);
        if (!has_header(head, "Sec-WebSocket-Accept", v.accept) ||
            !has_header(head, "Sec-WebSocket-Protocol", "binary")) {
            lose(v, "the upgrade's answer lacks the accept key or the binary subprotocol");
            return;
        }
        v.phase = Phase::kOpen;
        const std::size_t rest = v.response.size() - end - 4;
        const std::string after = v.response.substr(end + 4);
        v.response.clear();
        on_frames(v, reinterpret_cast<const std::uint8_t*>(after.data()), rest);
        return;
    }
    on_frames(v, bytes, n);
}

// Takes the server's frames apart: data frames' payloads are telnet, answered in one binary
// frame a read as the page answers a message; a ping is answered, a close ends the visitor.
void Run::on_frames(Visitor& v, const std::uint8_t* bytes, std::size_t n) {
    FrameReader& f = v.reader;
    std::vector<std::uint8_t> replies;
    std::size_t i = 0;
    while (i < n && v.phase == Phase::kOpen) {
        if (!f.in_payload) {
            f.header[f.header_size++] = bytes[i++];
            if (f.header_size == 2) {
                if (f.header[1] & 0x80) return lose(v, "the server masked a frame");
                const std::uint8_t length = f.header[1] & 0x7f;
                f.header_wanted = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0);
            }
            if (f.header_size < f.header_wanted) continue;
            const std::uint8_t length = f.header[1] & 0x7f;
            f.payload_left = length;
            if (length >= 126) {
                f.payload_left = 0;
                for (std::size_t k = 2; k < f.header_wanted; ++k)
                    f.payload_left = (f.payload_left << 8) | f.header[k];
            }
            f.in_payload = true;
            f.control.clear();
        }
        const std::uint8_t opcode = f.header[0] & 0x0f;
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(f.payload_left, n - i));
        if (opcode == darerod::kOpBinary || opcode == darerod::kOpText ||
            opcode == darerod::kOpContinuation) {
            count_data(v.frames, telnet_receive(v.telnet, bytes + i, take, replies), g_measuring);
        } else {
            f.control.insert(f.control.end(), bytes + i, bytes + i + take);
        }
        i += take;
        f.payload_left -= take;
        if (f.payload_left == 0) {
            if (opcode >= darerod::kOpClose) on_control(v, opcode);
            f.in_payload = false;
            f.header_size = 0;
            f.header_wanted = 2;
        }
    }
    if (!replies.empty() && v.phase == Phase::kOpen)
        send(v, client_frame(darerod::kOpBinary, replies.data(), replies.size()));
}

void Run::on_control(Visitor& v, std::uint8_t opcode) {
    if (opcode == darerod::kOpPing) {
        send(v, client_frame(darerod::kOpPong, v.reader.control.data(), v.reader.control.size()));
    } else if (opcode == darerod::kOpClose) {
        lose(v, "the server closed a visitor's WebSocket");
    }
}

// A few dozen bytes on an idle loopback socket: the kernel takes them at once.
void Run::send(Visitor& v, const std::vector<std::uint8_t>& bytes) {
    if (write(v.fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        lose(v, "a reply did not go out whole");
}

void Run::lose(Visitor& v, const std::string& why) {
    if (failure_.empty())
        failure_ = why + " (" + std::to_string(painted()) + " of " + std::to_string(visitors_) +
                   " visitors had their first paint)";
    close(v.fd);
    v.fd = -1;
    v.phase = Phase::kGone;
}

std::size_t Run::painted() const {
    return static_cast<std::size_t>(std::count_if(v_.begin(), v_.end(), [](const Visitor& v) {
        return v.telnet.type_sent && v.frames.data_bytes >= kFirstPaintBytes;
    }));
}

bool Run::all_painted() const {
    return painted() == v_.size() && std::all_of(v_.begin(), v_.end(), [](const Visitor& v) {
               return v.phase == Phase::kOpen;
           });
}

// What went wrong, with the first complaint in websockify's log, if it made one.
std::string Run::why_failed() const {
    std::ifstream in(bridge_log_);
    for (std::string line; std::getline(in, line);)
        if (line.find("exception") != std::string::npos) return failure_ + "; websockify: " + line;
    return failure_;
}

bool Run::find_processes() {
    programs_ = children_of(activator_);
    if (bridge_ > 0) bridges_ = children_of(bridge_);
    const auto expect = [&](const std::vector<pid_t>& found, const char* what) {
        if (found.size() == static_cast<std::size_t>(visitors_)) return true;
        failure_ = "found " + std::to_string(found.size()) + " " + what + " for " +
                   std::to_string(visitors_) + " visitors";
        return false;
    };
    return expect(programs_, "programs") && (bridge_ <= 0 || expect(bridges_, "bridges"));
}

double cpu_of(const std::vector<pid_t>& pids) {
    double ns = 0;
    for (pid_t pid : pids)
        ns += cpu_ns(pid);
    return ns;
}

// Private memory of each process, the mean and the most.
std::pair<double, double> memory_of(const std::vector<pid_t>& pids) {
    double sum = 0, most = 0;
    for (pid_t pid : pids) {
        const double kb = private_kb(pid);
        sum += kb;
        most = std::max(most, kb);
    }
    return {pids.empty() ? 0 : sum / static_cast<double>(pids.size()), most};
}

// The processes serving visitors, and those every visitor shares.
std::vector<pid_t> Run::serving() const {
    std::vector<pid_t> pids = programs_;
    pids.insert(pids.end(), bridges_.begin(), bridges_.end());
    return pids;
}

std::vector<pid_t> Run::shared() const {
    std::vector<pid_t> pids = {activator_};
    if (bridge_ > 0) pids.push_back(bridge_);
    return pids;
}

void Run::open_window() {
    serving_ns_ = cpu_of(serving());
    shared_ns_ = cpu_of(shared());
    bridges_ns_ = cpu_of(bridges_);
    window_from_ = Clock::now();
}

void Run::close_window(Result& r) {
    r.seconds = std::chrono::duration<double>(Clock::now() - window_from_).count();
    const double serving_ns = cpu_of(serving()) - serving_ns_;
    r.bridge_cpu_ms_per_s = (cpu_of(bridges_) - bridges_ns_) / 1e6 / r.seconds / visitors_;
    r.shared_cpu_ms_per_s = (cpu_of(shared()) - shared_ns_) / 1e6 / r.seconds;
    r.shared =
        bridge_ > 0 ? "systemd-socket-activate + websockify's listener" : "systemd-socket-activate";
    for (pid_t pid : shared())
        r.shared_private_kb += private_kb(pid);

    const auto [program_mean, program_most] = memory_of(programs_);
    const auto [bridge_mean, bridge_most] = memory_of(bridges_);
    r.private_kb_mean = program_mean + bridge_mean;
    r.private_kb_most = program_most + bridge_most;
    r.bridge_kb_mean = bridge_mean;

    double frames = 0;
    r.fps_least = 1e9;
    for (const Visitor& v : v_) {
        const double rate = frames_per_second(v.frames);
        frames += rate * r.seconds;
        r.fps_least = std::min(r.fps_least, rate);
        if (rate < kTargetFramesPerSecond * kFrameRateSlack) ++r.slow_visitors;
    }
    r.fps_mean = frames / r.seconds / visitors_;
    r.cpu_ms_per_s = serving_ns / 1e6 / r.seconds / visitors_;
    r.cpu_us_per_frame = frames > 0 ? serving_ns / 1e3 / frames : 0;
    r.failure = why_failed();
    r.ran = failure_.empty();
}

bool Run::record(const std::string& path) {
    std::vector<Burst> bursts;
    v_.front().record = &bursts;
    const auto until = Clock::now() + kRecordSeconds;
    while (Clock::now() < until)
        pump(kPollMs);
    v_.front().record = nullptr;
    const double mean = write_frames(bursts, path);
    if (mean >= 0)
        std::printf(
            "Recorded %zu bursts of one telnet caller for the bare loop, %.1f bytes a"
            " frame\n",
            bursts.size(), mean);
    return mean >= 0;
}

// Roads side by side: each prepared in turn, then all measured in one window, so that what
// the machine does meanwhile falls on every road alike.
std::vector<Result> run_together(const std::vector<RoadSpec>& roads, int visitors,
                                 const std::string& program, const std::string& web_root,
                                 double seconds) {
    std::vector<Result> results(roads.size());
    std::vector<std::unique_ptr<Run>> runs;
    std::vector<std::size_t> ready;  // which roads were prepared
    for (std::size_t i = 0; i < roads.size(); ++i) {
        std::fprintf(stderr, "web_scale: %d visitors by %s: connecting...\n", visitors,
                     roads[i].name);
        runs.push_back(std::make_unique<Run>(roads[i], visitors, program, web_root));
        if (runs.back()->prepare(results[i])) ready.push_back(i);
    }
    std::fprintf(stderr, "web_scale: measuring %.0f s...\n", seconds);
    for (std::size_t i : ready)
        runs[i]->open_window();
    g_measuring = true;
    const auto from = Clock::now();
    while (Clock::now() - from < std::chrono::duration<double>(seconds))
        for (std::size_t i : ready)
            runs[i]->pump(kPollMs / static_cast<int>(ready.size()));
    g_measuring = false;
    for (std::size_t i : ready)
        runs[i]->close_window(results[i]);
    return results;
}

// The visitors hang up first, so each program ends as after a hang-up; whatever is left is
// ended with its server's process group.
void Run::end() {
    for (Visitor& v : v_) {
        if (v.fd >= 0) close(v.fd);
        v.fd = -1;
    }
    if (activator_ < 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (pid_t pid : children_of(activator_))
        kill(pid, SIGKILL);
    end_group(bridge_);
    end_group(activator_);
    if (!bridge_log_.empty()) std::remove(bridge_log_.c_str());
    activator_ = bridge_ = -1;
}

}  // namespace

// ---- Reporting ----

namespace {

struct Options {
    double seconds = kDefaultSeconds;
    std::string program = DAREROD_PROGRAM;
    std::vector<int> visitors = {10, 50, 200, 1000};
    std::vector<const RoadSpec*> roads = {&kRoads[0], &kRoads[1], &kRoads[2], &kRoads[3]};
};

void print_header() {
    std::printf("  %-10s  %s  %s  %s  %-10s  %s\n", "road", "private kB a visitor", "CPU a visitor",
                "CPU a frame", "frames/s", "serving one visitor");
    std::printf("  %-10s  %9s %10s  %13s  %11s  %4s %5s\n", "", "mean", "most", "ms/s", "us", "min",
                "mean");
}

void print_row(const RoadSpec& road, const Result& r) {
    if (!r.ran) {
        std::printf("  %-10s  could not run: %s\n", road.name, r.failure.c_str());
        return;
    }
    std::printf("  %-10s  %9.0f %10.0f  %13.2f  %11.1f  %4.2f %5.2f  %s\n", road.name,
                r.private_kb_mean, r.private_kb_most, r.cpu_ms_per_s, r.cpu_us_per_frame,
                r.fps_least, r.fps_mean, road.serving);
    if (r.bridge_kb_mean > 0)
        std::printf("  %-10s  websockify's child alone: %.2f ms/s, %.0f kB\n", "",
                    r.bridge_cpu_ms_per_s, r.bridge_kb_mean);
    std::printf("  %-10s  shared by every visitor: %s, %.2f ms/s, %.0f kB\n", "", r.shared.c_str(),
                r.shared_cpu_ms_per_s, r.shared_private_kb);
}

// Every run side by side, one line for each number of visitors.
void print_summary(const std::vector<const RoadSpec*>& roads, const std::vector<int>& visitors,
                   const std::vector<std::vector<Result>>& results) {
    std::printf("\nAll runs: private kB, CPU ms/s and us a frame a visitor, least frames/s\n");
    std::printf("  %8s", "visitors");
    for (const RoadSpec* road : roads)
        std::printf("  %-28s", road->name);
    std::printf("\n");
    for (std::size_t n = 0; n < results.size(); ++n) {
        std::printf("  %8d", visitors[n]);
        for (const Result& r : results[n]) {
            if (r.ran)
                std::printf("  %5.0f %5.2f %6.1f %4.2f      ", r.private_kb_mean, r.cpu_ms_per_s,
                            r.cpu_us_per_frame, r.fps_least);
            else
                std::printf("  %-28s", "-");
        }
        std::printf("\n");
    }
}

// The program on each road against the bare loop of the same window.
void print_floor(const Result& telnet, const Result& web, const Result& bare) {
    if (!bare.ran || bare.cpu_us_per_frame <= 0) return;
    for (const auto& [name, r] : {std::pair{"telnet", &telnet}, std::pair{"websocket", &web}})
        if (r->ran)
            std::printf(
                "  %s: CPU a frame %.2f x the bare loop's, %.0f kB private beside its"
                " %.0f kB\n",
                name, r->cpu_us_per_frame / bare.cpu_us_per_frame, r->private_kb_mean,
                bare.private_kb_mean);
}

// The WebSocket road against the yardstick of the same run.
void print_targets(int visitors, const Result& telnet, const Result& web) {
    if (!web.ran) return;
    if (telnet.ran) {
        const double allowed = telnet.cpu_us_per_frame * kTargetCpuPerFrameRatio;
        std::printf(
            "  target: CPU a frame at most %.1f x a telnet caller's: %.1f us, at most %.1f: %s\n",
            kTargetCpuPerFrameRatio, web.cpu_us_per_frame, allowed,
            verdict(web.cpu_us_per_frame <= allowed));
    }
    std::printf("  target: under %.0f kB private a visitor: %.0f kB most: %s\n", kTargetPrivateKb,
                web.private_kb_most, verdict(web.private_kb_most < kTargetPrivateKb));
    std::printf("  target: every visitor at %.0f frames a second: %d of %d under %.2f: %s\n",
                kTargetFramesPerSecond, web.slow_visitors, visitors,
                kTargetFramesPerSecond * kFrameRateSlack, verdict(web.slow_visitors == 0));
}

Options parse(int argc, char** argv) {
    Options o;
    bool bad = argc % 2 == 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        if (name == "--seconds") {
            o.seconds = std::atof(argv[i + 1]);
        } else if (name == "--program") {
            o.program = argv[i + 1];
        } else if (name == "--visitors") {
            o.visitors.clear();
            for (const std::string& n : split(argv[i + 1]))
                o.visitors.push_back(std::atoi(n.c_str()));
        } else if (name == "--roads") {
            o.roads.clear();
            for (const std::string& n : split(argv[i + 1])) {
                const auto* road = std::find_if(std::begin(kRoads), std::end(kRoads),
                                                [&](const RoadSpec& r) { return r.name == n; });
                if (road == std::end(kRoads)) bad = true;
                o.roads.push_back(road);
            }
        } else {
            bad = true;
        }
    }
    const bool no_visitors =
        std::any_of(o.visitors.begin(), o.visitors.end(), [](int n) { return n <= 0; });
    if (bad || o.seconds <= 0 || o.visitors.empty() || no_visitors || o.roads.empty()) {
        std::fprintf(stderr,
                     "usage: web_scale [--seconds S] [--visitors N,N...]"
                     " [--roads telnet,websockify,websocket,bare] [--program DAREROD]\n");
        std::exit(2);
    }
    return o;
}

// What a run of this many visitors needs of this machine, or why it cannot be had.
std::string room_for(int visitors) {
    // The servers started here inherit the limit, and websockify's listener keeps a
    // descriptor or two for each child it forks, beside this process's one a visitor.
    const std::size_t wanted = 4 * static_cast<std::size_t>(visitors) + 64;
    const std::size_t limit = raise_descriptor_limit(wanted);
    if (limit < wanted)
        return "only " + std::to_string(limit) + " descriptors may be open here (RLIMIT_NOFILE)";
    rlimit processes{};
    getrlimit(RLIMIT_NPROC, &processes);
    if (processes.rlim_cur != RLIM_INFINITY &&
        processes.rlim_cur < static_cast<rlim_t>(2 * visitors + 64))
        return "only " + std::to_string(processes.rlim_cur) + " processes allowed (RLIMIT_NPROC)";
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    const bool have_websockify = !find_program("websockify").empty();
    // darerod --websocket serves the page's files from here; the visitors ask for none.
    char root_template[] = "/tmp/web_scale.XXXXXX";
    const char* web_root = mkdtemp(root_template);
    if (web_root == nullptr) {
        std::perror("web_scale: a folder for --web-root");
        return 1;
    }
    std::printf("Serving: %s\n", options.program.c_str());
    std::printf(
        "Each visitor answers telnet as the page does (terminal type %s, 80 x 25) and drains;"
        " %.0f s of the idle menu after every first paint. Every server started per"
        " connection by systemd-socket-activate --inetd --accept on loopback. kB: private"
        " memory (Private_Clean + Private_Dirty); CPU from /proc/PID/schedstat; frames a"
        " second: the least visitor's and the mean.\n",
        kTerminalType, options.seconds);
    if (!have_websockify)
        std::printf(
            "websockify is not installed (apt-get install websockify): its road is"
            " skipped\n");
    const bool bare = std::any_of(options.roads.begin(), options.roads.end(),
                                  [](const RoadSpec* r) { return r->road == Road::kBare; });
    if (bare) {
        g_frames = std::string(web_root) + "/frames";
        Run recording(kRoads[0], 1, options.program, web_root);
        Result r;
        if (!recording.prepare(r) || !recording.record(g_frames))
            std::printf("The program's frames could not be recorded: %s\n", r.failure.c_str());
    }
    std::vector<std::vector<Result>> results;
    std::vector<int> done;
    for (int visitors : options.visitors) {
        std::printf("\n%d visitors (load average %s)\n", visitors, load_average().c_str());
        const std::string no_room = room_for(visitors);
        if (!no_room.empty()) {
            std::printf("  skipped: %s\n", no_room.c_str());
            continue;
        }
        // The yardstick and darerod --websocket side by side; websockify, which costs many
        // times more, alone.
        std::vector<RoadSpec> together, alone;
        for (const RoadSpec* road : options.roads) {
            if (road->road == Road::kWebsockify)
                alone.push_back(*road);
            else
                together.push_back(*road);
        }
        Result by[std::size(kRoads)];
        const auto take = [&](const std::vector<RoadSpec>& roads) {
            const std::vector<Result> got =
                run_together(roads, visitors, options.program, web_root, options.seconds);
            for (std::size_t i = 0; i < roads.size(); ++i)
                by[static_cast<int>(roads[i].road)] = got[i];
        };
        if (!together.empty()) take(together);
        if (!alone.empty() && have_websockify) take(alone);
        if (!alone.empty() && !have_websockify) by[1].failure = "websockify is not installed";

        print_header();
        results.emplace_back();
        done.push_back(visitors);
        for (const RoadSpec* road : options.roads) {
            const Result& r = by[static_cast<int>(road->road)];
            print_row(*road, r);
            results.back().push_back(r);
        }
        print_targets(visitors, by[0], by[2]);
        print_floor(by[0], by[2], by[3]);
        std::fflush(stdout);
    }
    print_summary(options.roads, done, results);
    std::filesystem::remove_all(web_root);
    return 0;
}
