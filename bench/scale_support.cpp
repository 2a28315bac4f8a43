// What the benchmarks of many callers at once share: the page's telnet answers, frame
// counting, /proc readings, starting servers and connecting to them.
#include "scale_support.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace darerod::bench {

// ---- Telnet, the client's side ----

namespace {

// What the page agrees to on each side, as web/telnet.js's table; every other option is
// refused once. "us": the server says DO, we answer WILL; "him": it says WILL, we answer DO.
struct WantedOption {
    std::uint8_t code;
    bool us;
    bool him;
};
// clang-format off
constexpr WantedOption kWanted[] = {
    /* option                us     him */
    {kOptionBinary,          true,  true },
    {kOptionEcho,            false, true },
    {kOptionSuppressGa,      true,  true },
    {kOptionTerminalType,    true,  false},
    {kOptionWindowSize,      true,  false},
};
// clang-format on

bool wanted(std::uint8_t code, bool us) {
    for (const WantedOption& o : kWanted)
        if (o.code == code) return us ? o.us : o.him;
    return false;
}

void reply(std::vector<std::uint8_t>& replies, std::uint8_t verb, std::uint8_t option) {
    replies.insert(replies.end(), {kIac, verb, option});
}

// A request to enable an option: agreed when wanted, refused once otherwise; a request for
// the state the side is in already gets no answer (RFC 1143).
void request_on(TelnetPeer& p, std::uint8_t code, bool us, std::vector<std::uint8_t>& replies) {
    bool* enabled = us ? p.us : p.him;
    bool* refused = us ? p.refused_us : p.refused_him;
    if (enabled[code]) return;
    if (wanted(code, us)) {
        enabled[code] = true;
        reply(replies, us ? kWill : kDo, code);
        if (us && code == kOptionWindowSize)
            replies.insert(replies.end(), {kIac, kSb, kOptionWindowSize, 0, 80, 0, 25, kIac, kSe});
    } else if (!refused[code]) {
        refused[code] = true;
        reply(replies, us ? kWont : kDont, code);
    }
}

// A request to disable an option: honoured, answered only when it was on.
void request_off(TelnetPeer& p, std::uint8_t code, bool us, std::vector<std::uint8_t>& replies) {
    bool* enabled = us ? p.us : p.him;
    if (!enabled[code]) return;
    enabled[code] = false;
    reply(replies, us ? kWont : kDont, code);
}

void finish_subnegotiation(TelnetPeer& p, std::vector<std::uint8_t>& replies) {
    if (p.sb_size < 2 || p.sb[0] != kOptionTerminalType || p.sb[1] != kTypeSend ||
        !p.us[kOptionTerminalType])
        return;
    replies.insert(replies.end(), {kIac, kSb, kOptionTerminalType, kTypeIs});
    replies.insert(replies.end(), p.terminal.begin(), p.terminal.end());
    replies.insert(replies.end(), {kIac, kSe});
    p.type_sent = true;
}

// The byte after IAC; true when it is the data byte 255 (IAC IAC).
bool receive_command(TelnetPeer& p, std::uint8_t b) {
    p.state = TelnetState::kInData;
    if (b == kIac) return true;
    if (b >= kWill && b <= kDont) {
        p.verb = b;
        p.state = TelnetState::kInVerb;
    } else if (b == kSb) {
        p.sb_size = 0;
        p.state = TelnetState::kInSb;
    }
    return false;
}

// One byte from the server; true when it is screen data.
bool receive_byte(TelnetPeer& p, std::uint8_t b, std::vector<std::uint8_t>& replies) {
    switch (p.state) {
        case TelnetState::kInData:
            if (b != kIac) return true;
            p.state = TelnetState::kAfterIac;
            return false;
        case TelnetState::kAfterIac:
            return receive_command(p, b);
        case TelnetState::kInVerb:
            if (p.verb == kWill || p.verb == kDo)
                request_on(p, b, p.verb == kDo, replies);
            else
                request_off(p, b, p.verb == kDont, replies);
            p.state = TelnetState::kInData;
            return false;
        case TelnetState::kInSb:
            if (b == kIac)
                p.state = TelnetState::kInSbIac;
            else if (p.sb_size < sizeof p.sb)
                p.sb[p.sb_size++] = b;
            return false;
        case TelnetState::kInSbIac:
            if (b == kSe) {
                finish_subnegotiation(p, replies);
                p.state = TelnetState::kInData;
                return false;
            }
            if (b == kIac) {
                if (p.sb_size < sizeof p.sb) p.sb[p.sb_size++] = b;
                p.state = TelnetState::kInSb;
                return false;
            }
            // Broken off without its SE: dropped, and the byte is the command its IAC began.
            return receive_command(p, b);
    }
    return false;
}

}  // namespace

std::size_t telnet_receive(TelnetPeer& peer, const std::uint8_t* bytes, std::size_t n,
                           std::vector<std::uint8_t>& replies) {
    std::size_t data = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (receive_byte(peer, bytes[i], replies)) ++data;
    return data;
}

// ---- Frames ----

void count_data(FrameCount& count, std::size_t n, bool measuring) {
    if (n == 0) return;
    const auto now = Clock::now();
    if (measuring) {
        if (count.frame_starts.empty() || now - count.last_data >= kFrameQuiet)
            count.frame_starts.push_back(now);
        count.window_bytes += n;
    }
    count.data_bytes += n;
    count.last_data = now;
}

double frames_per_second(const FrameCount& count) {
    std::vector<double> gaps;
    for (std::size_t i = 1; i < count.frame_starts.size(); ++i)
        gaps.push_back(
            std::chrono::duration<double>(count.frame_starts[i] - count.frame_starts[i - 1])
                .count());
    if (gaps.empty()) return 0;
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<long>(gaps.size() / 2), gaps.end());
    return 1 / gaps[gaps.size() / 2];
}

// ---- Recording ----

void record_bytes(std::vector<Burst>& bursts, Clock::time_point last_data,
                  const std::uint8_t* bytes, std::size_t n) {
    const auto now = Clock::now();
    if (bursts.empty() || now - last_data >= kFrameQuiet) bursts.push_back({now, {}});
    bursts.back().bytes.append(reinterpret_cast<const char*>(bytes), n);
}

double write_frames(const std::vector<Burst>& bursts, const std::string& path) {
    if (bursts.size() < 2) return -1;
    std::string file;
    std::size_t frames = 0, data = 0;
    const auto add = [&](std::string_view bytes) {
        const std::size_t n = std::min<std::size_t>(bytes.size(), 0xFFFF);
        file += static_cast<char>(n >> 8);
        file += static_cast<char>(n & 0xFF);
        file.append(bytes.data(), n);
        ++frames;
        data += n;
    };
    for (std::size_t i = 0; i < bursts.size(); ++i) {
        if (i > 0) {
            const double periods = std::chrono::duration<double>(bursts[i].at - bursts[i - 1].at) /
                                   std::chrono::duration<double>(kFramePeriod);
            for (long k = 1; k < std::lround(periods); ++k)
                add({});
        }
        add(bursts[i].bytes);
    }
    std::ofstream out(path, std::ios::binary);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    if (!out) return -1;
    return static_cast<double>(data) / static_cast<double>(frames);
}

// ---- The programs ----

double cpu_ns(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = 0;
    in >> ns;
    return ns;
}

long proc_field(pid_t pid, const char* file, std::string_view name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() &&
            line[name.size()] == ':')
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
    return -1;
}

double private_kb(pid_t pid) {
    return static_cast<double>(proc_field(pid, "smaps_rollup", "Private_Clean") +
                               proc_field(pid, "smaps_rollup", "Private_Dirty"));
}

PrivateParts private_parts(pid_t pid) {
    PrivateParts parts;
    const std::string proc = "/proc/" + std::to_string(pid);
    char exe[4096];
    const ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
    const std::string program = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : "";
    std::ifstream in(proc + "/smaps");
    std::string line;
    double* part = &parts.libraries;
    bool after_program =
        false;  // the mapping before was the program's: an anonymous one is its bss
    while (std::getline(in, line)) {
        const std::size_t colon = line.find(':');
        const bool field = colon != std::string::npos && colon < line.find(' ');
        if (!field) {  // a mapping: "start-end perms offset dev inode [path]"
            std::istringstream fields(line);
            std::string range, perms, offset, dev, inode, path;
            fields >> range >> perms >> offset >> dev >> inode >> path;
            const bool ours = !program.empty() && path == program;
            part = ours || (after_program && path.empty()) ? &parts.program
                   : path == "[heap]"                      ? &parts.heap
                   : path == "[stack]"                     ? &parts.stack
                                                           : &parts.libraries;
            after_program = ours;
        } else if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:")) {
            *part += std::strtod(line.c_str() + colon + 1, nullptr);
        }
    }
    return parts;
}

pid_t parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = -1;
    rest >> state >> parent;
    return parent;
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return pids;
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid > 0 && parent_of(pid) == parent) pids.push_back(pid);
    }
    closedir(proc);
    return pids;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

// ---- Starting and connecting ----

int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("a free port");
        std::exit(1);
    }
    close(fd);
    return ntohs(address.sin_port);
}

pid_t spawn(const std::vector<std::string>& argv, bool quiet, const char* log) {
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (quiet) {
            const int null = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    setpgid(pid, pid);
    return pid;
}

bool wait_listening(int port, std::chrono::milliseconds timeout) {
    char address[32];
    std::snprintf(address, sizeof address, "0100007F:%04X 00000000:0000 0A", port);
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
        std::ifstream in("/proc/net/tcp");
        std::string line;
        while (std::getline(in, line))
            if (line.find(address) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

void end_group(pid_t leader) {
    if (leader <= 0) return;
    kill(-leader, SIGTERM);
    for (int i = 0; i < 100 && waitpid(leader, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(-leader, SIGKILL);
    waitpid(leader, nullptr, 0);
}

std::size_t raise_descriptor_limit(std::size_t wanted) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::string find_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    for (const std::string& dir : split(path == nullptr ? "" : path, ':')) {
        const std::string candidate = dir + "/" + std::string(name);
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// ---- Reporting ----

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, separator))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

}  // namespace darerod::bench
