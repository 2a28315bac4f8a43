// darerod: apply to join ZiNK. With no argument it runs on this terminal; the options choose
// how it reaches its user (a telnet caller, a bulletin board's door) and nothing else.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "menu/menu.hpp"
#include "network/door32.hpp"
#include "network/http_request.hpp"
#include "network/network_device.hpp"
#include "network/web_service.hpp"
#include "terminal/tty.hpp"

namespace darerod {
namespace {

constexpr int kUsageStatus = 2;
constexpr int kDefaultIdleMinutes = 10;
// A telnet caller or web visitor who has pressed no key since the menu appeared is ended
// after this (or the idle limit, if shorter): a person at the menu presses a key within
// seconds, a forgotten tab or a connection held open never does, and each holds one of the
// service's few slots that the next caller needs. Half the idle limit: such a slot comes back
// twice as soon, and a visitor called away from the page for a few minutes still finds it.
constexpr int kFirstKeyMinutes = 5;
constexpr int kMostIdleMinutes = 24 * 60;
constexpr std::int64_t kMinuteMs = 60'000;
constexpr int kMostOrigins = 16;  // --origin given more often than this is refused

constexpr std::string_view kHelp =
    "Usage: darerod [OPTION]...\n"
    "Apply to join ZiNK: a full-screen 80 x 25 application in the style of 1994.\n"
    "With no option it runs on this terminal and writes the report in the current directory.\n"
    "\n"
    "  --telnet         serve one telnet caller on standard input (inetd, systemd sockets)\n"
    "  --websocket      serve one web visitor on standard input: the page's files, or its\n"
    "                   telnet session inside a WebSocket (inetd, systemd sockets)\n"
    "  --web-root DIR   the page's files for --websocket (default " DAREROD_WEB_ROOT
    ")\n"
    "  --origin URL     take a WebSocket only from a page at this origin, e.g.\n"
    "                   https://example.org (repeatable; default: any)\n"
    "  --door32 FILE    run as a bulletin board's door, from its DOOR32.SYS drop file\n"
    "  --idle MINUTES   end a caller's session after this long without a key (default 10,\n"
    "                   0 for none); telnet, websocket and door only; a telnet caller or\n"
    "                   web visitor who presses no key at all is ended after 5 minutes\n"
    "  --cp437          send glyphs as raw code page 437 bytes\n"
    "  --utf8           send glyphs as UTF-8\n"
    "  --help           show this help and exit\n"
    "  --version        show the version and exit\n";
constexpr std::string_view kVersion = "darerod 1.0\n";

enum class Mode { kTerminal, kTelnet, kWebSocket, kDoor };

struct Options {
    Mode mode = Mode::kTerminal;
    const char* door_file = nullptr;          // --door32's drop file
    const char* web_root = DAREROD_WEB_ROOT;  // --web-root's directory
    bool web_option_given = false;            // --web-root or --origin was given
    std::string_view origins[kMostOrigins];   // --origin's values
    int origin_count = 0;                     // 0 .. kMostOrigins
    int idle_minutes = kDefaultIdleMinutes;
    bool idle_given = false;  // --idle was given
    GlyphChoice glyphs = GlyphChoice::kAuto;
};

void say(std::string_view text, FILE* to) {
    std::fwrite(text.data(), 1, text.size(), to);
}

[[noreturn]] void usage_error(const char* what, const char* argument) {
    std::fprintf(stderr, "darerod: %s '%s' (darerod --help lists the options)\n", what, argument);
    std::exit(kUsageStatus);
}

bool parse_minutes(const char* text, int& minutes) {
    if (text == nullptr || *text == '\0') return false;
    int value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + (*c - '0');
        if (value > kMostIdleMinutes) return false;
    }
    minutes = value;
    return true;
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help") {
            say(kHelp, stdout);
            std::exit(0);
        } else if (arg == "--version") {
            say(kVersion, stdout);
            std::exit(0);
        } else if (arg == "--telnet" && o.mode == Mode::kTerminal) {
            o.mode = Mode::kTelnet;
        } else if (arg == "--websocket" && o.mode == Mode::kTerminal) {
            o.mode = Mode::kWebSocket;
        } else if (arg == "--web-root") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0')
                usage_error("a directory must follow", argv[i]);
            o.web_root = argv[++i];
            o.web_option_given = true;
        } else if (arg == "--origin") {
            if (i + 1 >= argc || !is_origin(argv[i + 1]))
                usage_error("--origin takes an origin such as https://example.org, not",
                            i + 1 < argc ? argv[i + 1] : "");
            if (o.origin_count == kMostOrigins) usage_error("too many origins at", argv[i + 1]);
            o.origins[o.origin_count++] = argv[++i];
            o.web_option_given = true;
        } else if (arg == "--door32" && o.mode == Mode::kTerminal) {
            if (i + 1 >= argc) usage_error("a drop file must follow", argv[i]);
            o.mode = Mode::kDoor;
            o.door_file = argv[++i];
        } else if (arg == "--idle") {
            if (i + 1 >= argc || !parse_minutes(argv[i + 1], o.idle_minutes))
                usage_error("--idle takes minutes from 0 to 1440, not",
                            i + 1 < argc ? argv[i + 1] : "");
            o.idle_given = true;
            ++i;
        } else if (arg == "--cp437" && o.glyphs == GlyphChoice::kAuto) {
            o.glyphs = GlyphChoice::kCp437;
        } else if (arg == "--utf8" && o.glyphs == GlyphChoice::kAuto) {
            o.glyphs = GlyphChoice::kUtf8;
        } else if (arg == "--telnet" || arg == "--websocket" || arg == "--door32" ||
                   arg == "--cp437" || arg == "--utf8") {
            usage_error("conflicting option", argv[i]);
        } else {
            usage_error("unknown argument", argv[i]);
        }
    }
    if (o.idle_given && o.mode == Mode::kTerminal)
        usage_error("--idle is for --telnet, --websocket and --door32 only, not", "--idle");
    if (o.web_option_given && o.mode != Mode::kWebSocket)
        usage_error("--web-root and --origin are for --websocket only, not",
                    o.origin_count > 0 ? "--origin" : "--web-root");
    return o;
}

SessionLimits limits(const Options& o, int minutes_left) {
    SessionLimits l;
    l.time_left_ms = minutes_left * kMinuteMs;
    l.idle_ms = o.idle_minutes * kMinuteMs;
    return l;
}

bool caller_on_stdin(const char* option) {
    if (is_connected_stream_socket(STDIN_FILENO)) return true;
    std::fprintf(stderr,
                 "darerod: %s needs a caller's connected socket on standard input "
                 "(inetd, systemd socket activation)\n",
                 option);
    return false;
}

NetworkConfig caller_config(const Options& o) {
    NetworkConfig config;
    config.socket_fd = STDIN_FILENO;
    config.glyphs = o.glyphs;
    config.limits = limits(o, 0);
    config.limits.first_key_ms = std::min(kFirstKeyMinutes, o.idle_minutes) * kMinuteMs;
    return config;
}

int run_telnet(const Options& o) {
    if (!caller_on_stdin("--telnet")) return 1;
    run_on_socket(run_program, caller_config(o));
}

int run_websocket(const Options& o) {
    if (!caller_on_stdin("--websocket")) return 1;
    WebConfig config;
    config.session = caller_config(o);
    config.web_root = o.web_root;
    config.origins = std::span(o.origins, static_cast<std::size_t>(o.origin_count));
    serve_web_connection(run_program, config);
}

// A door's caller reaches us through the board: its drop file says how, and how long.
int run_door(const Options& o) {
    DropFile drop;
    char message[256];
    if (!read_door32(o.door_file, drop, message, sizeof message)) {
        std::fprintf(stderr, "%s\n", message);
        return 1;
    }
    if (drop.comm_type == CommType::kLocal)
        return run_on_terminal(run_program, o.glyphs, limits(o, drop.minutes_left));
    NetworkConfig config;
    config.socket_fd = drop.handle;
    config.negotiate = false;
    config.board_keeps_connection = true;
    config.glyphs = o.glyphs;
    config.limits = limits(o, drop.minutes_left);
    run_on_socket(run_program, config);
}

}  // namespace
}  // namespace darerod

int main(int argc, char** argv) {
    using namespace darerod;
    const Options options = parse_options(argc, argv);
    switch (options.mode) {
        case Mode::kTelnet:
            return run_telnet(options);
        case Mode::kWebSocket:
            return run_websocket(options);
        case Mode::kDoor:
            return run_door(options);
        case Mode::kTerminal:
            break;
    }
    return run_on_terminal(run_program, options.glyphs);
}
