// One key script, every road: the real program on a pty, as a telnet service (Enter as CR NUL
// and as CR LF), as a door and through a WebSocket, all fed the same keys at the same moments.
// Each road must end with the same status and the same report files, byte for byte and by
// name, and show the same screen whenever the script waits at a field. The menu takes one key
// a frame, so its pace may differ between roads by a frame; the scripts only step through it
// with keys that do not depend on it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "console/cp437.hpp"
#include "support/child_process.hpp"
#include "support/expected.hpp"
#include "support/pty_terminal.hpp"
#include "support/telnet_client.hpp"
#include "support/temp_dir.hpp"
#include "support/websocket_peer.hpp"
#include "terminal/render.hpp"

namespace darerod {
namespace {

using testing::ChildProcess;
using testing::Emulator;
using testing::TelnetClient;
using testing::TelnetClientOptions;

constexpr int kStepWaitMs = 10000;  // the most an await may take, even under the sanitizers
constexpr int kEndWaitMs = 20000;   // the closing sequence alone takes three seconds
constexpr int kQuietMs = 300;       // no output this long: the screen stands
constexpr int kDoorHandle = 7;
constexpr int kHangUpStatus = 161;
constexpr int kAnyStatus = -1;

// ---- Roads ----

enum class Kind { kTty, kTelnet, kDoor, kWebSocket };

struct Road {
    const char* name;
    Kind kind;
    std::string_view enter;  // what the script's Enter (a CR) goes out as
    bool binary = false;     // a telnet client that agrees to send binary data: no CR pairing
    bool nohup = false;      // a tty whose program was started with SIGHUP ignored
};

const Road kRoads[] = {
    {"tty", Kind::kTty, "\r"},
    {"tty under nohup", Kind::kTty, "\r", false, true},
    {"telnet CR NUL", Kind::kTelnet, std::string_view("\r\0", 2)},
    {"telnet CR LF", Kind::kTelnet, "\r\n"},
    {"telnet binary, bare CR", Kind::kTelnet, "\r", true},
    {"door", Kind::kDoor,
     std::string_view("\r\0", 2)},                // the caller's Enter, as its board passes it
    {"websocket", Kind::kWebSocket, "\r", true},  // as the page sends it, binary
};

// The program on one road, in a directory of its own (where its reports go).
class RoadRun {
  public:
    RoadRun(const Road& road, const std::filesystem::path& dir) : road_(road), dir_(dir) {
        std::filesystem::create_directories(dir);
        const auto back = std::filesystem::current_path();
        std::filesystem::current_path(dir);
        start();
        std::filesystem::current_path(back);
    }

    const Road& road() const { return road_; }
    const std::filesystem::path& dir() const { return dir_; }

    // A terminal takes keys once the program runs in it; a connection at once.
    bool ready() const { return road_.kind != Kind::kTty || pty_->output_size() > 0; }

    // One write of the script's keys, as this road carries them.
    void type(std::string_view keys) {
        const std::string bytes = on_the_wire(keys);
        if (bytes.empty()) return;
        if (pty_)
            pty_->send(bytes);
        else
            client_->type(bytes);
    }
    void pump(int ms) {
        if (pty_)
            pty_->pump(ms);
        else
            client_->pump(ms);
    }
    std::size_t output_size() const {
        return pty_ ? pty_->output_size() : client_->data().size() + client_->commands().size();
    }
    Emulator& screen() { return pty_ ? pty_->screen() : client_->screen(); }

    void hang_up() {
        if (pty_)
            pty_->hang_up();
        else
            client_->hang_up();
        hung_up_ = true;
    }

    // The program's wait status once it has ended; a caller still connected closes its side
    // once the program has closed its own, as a client does.
    std::optional<int> finish() {
        if (pty_) return pty_->wait_exit(kEndWaitMs);
        if (!hung_up_ && client_->wait_closed(kEndWaitMs)) client_->hang_up();
        const auto end = program_->wait_exit(kEndWaitMs);
        if (relay_) relay_->join();
        if (!end) return std::nullopt;
        return end->status;
    }
    std::string relay_faults() const { return relay_ ? relay_->faults() : ""; }

  private:
    void start() {
        TelnetClientOptions options;
        options.terminal_type = "xterm-256color";
        options.glyphs = GlyphMode::kUtf8;
        options.binary = road_.binary;
        switch (road_.kind) {
            case Kind::kTty: {
                testing::PtyOptions pty;
                pty.ignore_hangup = road_.nohup;
                pty_ = std::make_unique<testing::PtyTerminal>(
                    std::vector<std::string>{DAREROD_PROGRAM}, pty);
                break;
            }
            case Kind::kTelnet: {
                const testing::LoopbackConnection c = testing::connect_loopback();
                program_ = std::make_unique<ChildProcess>(
                    std::vector<std::string>{DAREROD_PROGRAM, "--telnet"},
                    std::vector<std::pair<int, int>>{{c.served, 0}, {c.served, 1}});
                close(c.served);
                client_ = std::make_unique<TelnetClient>(c.caller, options);
                break;
            }
            case Kind::kDoor: {
                std::ofstream("DOOR32.SYS", std::ios::binary)
                    << "2\r\n"
                    << kDoorHandle << "\r\n38400\r\nZiNK BBS 1.0\r\n17\r\nAnn Bell\r\n"
                    << "Zorro\r\n20\r\n60\r\n1\r\n1\r\n";
                const testing::LoopbackConnection c = testing::connect_loopback();
                program_ = std::make_unique<ChildProcess>(
                    std::vector<std::string>{DAREROD_PROGRAM, "--door32", "DOOR32.SYS"},
                    std::vector<std::pair<int, int>>{{c.served, kDoorHandle}});
                close(c.served);
                TelnetClientOptions door;  // a code page 437 caller whose board negotiated
                door.glyphs = GlyphMode::kCp437;
                client_ = std::make_unique<TelnetClient>(c.caller, door);
                break;
            }
            case Kind::kWebSocket: {
                int fd = -1;
                program_ = testing::start_connected({DAREROD_PROGRAM, "--websocket"}, fd);
                relay_ = std::make_unique<testing::WebSocketRelay>(fd, testing::RelayOptions{});
                client_ = std::make_unique<TelnetClient>(relay_->plain_end(), options);
                break;
            }
        }
    }

    // Enter as the road sends it; for the door's code page 437 caller each letter as its
    // byte, and a character the code page lacks not typed at all (its terminal has no such
    // key). A character split across writes is held until it is whole.
    std::string on_the_wire(std::string_view keys) {
        std::string text = held_ + std::string(keys);
        held_.clear();
        std::string out;
        for (std::size_t i = 0; i < text.size();) {
            const auto b = static_cast<std::uint8_t>(text[i]);
            if (b == '\r') {
                out += road_.enter;
                ++i;
                continue;
            }
            if (b < 0x80 || road_.kind != Kind::kDoor) {
                out += text[i++];
                continue;
            }
            const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
            if (i + length > text.size()) {
                held_ = text.substr(i);
                break;
            }
            char32_t code_point = 0;
            decode_utf8(std::string_view(text).substr(i, length), code_point);
            const int cp437 = cp437_from_unicode(code_point);
            if (cp437 >= 0x80) out += static_cast<char>(cp437);
            i += length;
        }
        return out;
    }

    Road road_;
    std::filesystem::path dir_;
    std::unique_ptr<testing::PtyTerminal> pty_;
    std::unique_ptr<ChildProcess> program_;
    std::unique_ptr<testing::WebSocketRelay> relay_;
    std::unique_ptr<TelnetClient> client_;
    std::string held_;  // the first bytes of a character the next write ends
    bool hung_up_ = false;
};

// ---- Scripts ----

struct Step {
    enum Kind { kType, kPause, kAwait, kCheck, kHangUp } kind;
    std::string text;  // the keys of one write (Enter as CR), or what a row must show
    int ms = 0;        // a pause's length
};

Step type(std::string keys) {
    return {Step::kType, std::move(keys)};
}
Step pause(int ms) {
    return {Step::kPause, "", ms};
}
// Until every road's screen shows the text in some row.
Step await(std::string text) {
    return {Step::kAwait, std::move(text)};
}
// The program waits at a field: every road's screen must be the same.
Step check() {
    return {Step::kCheck, ""};
}
Step hang_up() {
    return {Step::kHangUp, ""};
}

struct Script {
    std::string name;
    std::vector<Step> steps;
    int status;  // how every road must end, or kAnyStatus: the same on every road
    // Where every road's report must also be the virtual device's for these console keys
    // (0 and a scan code for a key without a character), as `report` names it; empty: none.
    std::string console_keys;
    std::string report;
};

// A failing case names its script, not its bytes.
void PrintTo(const Script& script, std::ostream* out) {
    *out << script.name;
}

const std::string kMenuShows = "EXiT DaRErod";
const std::string kFormShows = "Handle [";
const std::string kEssayShows = "Enter your alias initials";

// Twelve answers and the Enter after each.
std::vector<Step> answers(const std::vector<std::string>& texts) {
    std::vector<Step> steps;
    for (const std::string& t : texts)
        steps.push_back(type(t + "\r"));
    return steps;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<Script> hand_made_scripts() {
    const std::string down("\x1b[B");
    std::vector<Script> scripts;

    // The artist's form to its report, then Esc on the menu: the closing sequence, status 0.
    const std::vector<std::string> artist = {"Zorro",  "Ann Bell", "555-0142", "19",
                                             "Sweden", "Lund",     "ZiNK",     "ANSI",
                                             "Yes",    "USR",      "486",      "4"};
    std::string artist_keys = "\r";
    for (const auto& a : artist)
        artist_keys += a + "\r";
    artist_keys += "I draw.\r\rAB\r\x1b";
    scripts.push_back(
        {"ArtistToItsReportThenLeaveFromTheMenu",
         std::vector<Step>{await(kMenuShows), type("\r"), await(kFormShows)} + answers(artist) +
             std::vector<Step>{type("I draw.\r"), type("\r"), await(kEssayShows), type("AB"),
                               check(), type("\r"), await(kMenuShows), pause(300), type("\x1b")},
         0, artist_keys, "AB-ansi.app"});

    // The coder's form with letters beyond ASCII, one split between two writes (two segments,
    // two messages), and a hang-up on the menu after the report.
    std::vector<Step> coder = {await(kMenuShows), type(down),    pause(300), type("\r"),
                               await(kFormShows), type("Z\xC3"), pause(30),  type("\xA9ro\r")};
    coder = coder +
            answers({"Åsa Öberg", "555-0142", "19", "Sverige", "Malmö", "ZiNK", "C, asm", "6",
                     "USR Courier", "486DX2/66"}) +
            std::vector<Step>{
                type("4"),          check(),      type("\r"),        type("Straße 5°, naïve.\r\r"),
                await(kEssayShows), type("ÉÜ\r"), await(kMenuShows), hang_up()};
    scripts.push_back({"CoderWithLettersBeyondAsciiSplitAcrossWrites", coder, kHangUpStatus,
                       std::string("\0P\r", 3) +
                           "Z\x82ro\r\x8F"
                           "sa \x99"
                           "berg\r555-0142\r19\r" +
                           "Sverige\rMalm\x94\rZiNK\rC, asm\r6\rUSR Courier\r486DX2/66\r4\r" +
                           "Stra\xE1"
                           "e 5\xF8, na\x8B"
                           "ve.\r\r\x90\x9A\r",
                       "\x90\x9A-code.app"});

    // The courier's form with an essay of several lines, and initials with odd characters.
    std::vector<Step> courier = {await(kMenuShows), type(down), pause(300),       type(down),
                                 pause(300),        type("\r"), await(kFormShows)};
    courier =
        courier +
        answers({"Runner", "Bo", "", "77", "", "Oslo", "", "Yes", "Daily", "HST", "Amiga", "12"}) +
        std::vector<Step>{type("Line one.\r"),
                          type("Line two, with   spaces.\r"),
                          type("3\r"),
                          type("\r"),
                          await(kEssayShows),
                          type("ß#!"),
                          check(),
                          type("\r"),
                          await(kMenuShows),
                          hang_up()};
    scripts.push_back({"CourierWithAnEssayAndOddInitials", courier, kHangUpStatus,
                       std::string("\0P\0P\r", 5) +
                           "Runner\rBo\r\r77\r\rOslo\r\rYes\rDaily\rHST\rAmiga\r12\r" +
                           "Line one.\rLine two, with   spaces.\r3\r\r\xE1#!\r",
                       "\xE1#!-cour.app"});

    // Esc in a form abandons it, writing nothing; another form then opens at its first field.
    scripts.push_back({"EscInAFormThenAnotherForm",
                       {await(kMenuShows), type("\r"), await(kFormShows), type("Zorro\rAnn\r"),
                        type("\x1b"), await(kMenuShows), pause(300), type(down), pause(300),
                        type("\r"), await(kFormShows), type("Mo"), check(), hang_up()},
                       kHangUpStatus,
                       "",
                       ""});

    // A thousand keys and an Esc pasted as the connection opens: the menu keeps fifteen and
    // drops the rest with the Esc, so the caller is still there at the hang-up.
    scripts.push_back({"PasteAtConnectKeepsFifteenKeys",
                       {type(std::string(1000, 'x') + "\x1b"), pause(3000), hang_up()},
                       kHangUpStatus,
                       "",
                       ""});

    // A flood as the connection opens, then a hang-up: the input is read behind it as it
    // comes, so the hang-up is seen at once and the program ends with the keys it kept.
    scripts.push_back({"FloodAtConnectThenHangUp",
                       {type(std::string(300'000, 'x')), hang_up()},
                       kHangUpStatus,
                       "",
                       ""});

    // A flood into a field: it takes its length, refuses the rest; the form goes on.
    scripts.push_back(
        {"FloodIntoAFieldThenTheRestOfTheForm",
         std::vector<Step>{await(kMenuShows), type("\r"), await(kFormShows),
                           type(std::string(100'000, 'x') + "\r")} +
             answers({"Ann", "1", "2", "SE", "Lund", "Z", "A", "Y", "U", "P"}) +
             std::vector<Step>{type("9"), check(), type("\r"), type("\r"), await(kEssayShows),
                               type("XY\r"), await(kMenuShows), hang_up()},
         kHangUpStatus, "", ""});

    // The rest of a form in one write, and the hang-up at once: the keys that came before it
    // are the program's, so the report is written, then the session ends as a hang-up.
    const std::string rest =
        "Zorro\rAnn Bell\r555-0142\r19\rSweden\rLund\rZiNK\rC, asm\r6\r"
        "USR\r486DX2/66\r4\rI code demos.\r\rAB\r";
    scripts.push_back({"RestOfAFormInOneWriteThenHangUp",
                       {await(kMenuShows), type(down), pause(300), type("\r"), await(kFormShows),
                        type(rest), hang_up()},
                       kHangUpStatus,
                       std::string("\0P\r", 3) + rest,
                       "AB-code.app"});

    // A paste of 200 kB into the essay: far more than one read carries, and on the web road
    // in many messages, each under the road's limit, as the page splits it.
    const std::string paste(200'000, 'x');
    scripts.push_back({"LargePasteIntoTheEssay",
                       {await(kMenuShows), type("\r"), await(kFormShows),
                        type(std::string(12, '\r')), await(kEssayShows), type(paste), type("\r"),
                        type("\r"), type("AB\r"), await(kMenuShows), hang_up()},
                       kHangUpStatus,
                       std::string(13, '\r') + paste + "\r\rAB\r",
                       "AB-ansi.app"});

    // Enter on the menu, then the whole form's Enters in one write and the hang-up at once:
    // on the tty as elsewhere the keys received are the program's, and its report is written.
    scripts.push_back(
        {"FormOfEntersInOneWriteThenHangUp",
         {await(kMenuShows), type("\r"), pause(700), type(std::string(14, '\r')), hang_up()},
         kHangUpStatus,
         std::string(15, '\r'),
         "-ansi.app"});

    // LF and NUL right after an Enter are keys of their own on every road: an NVT pairs them
    // with the CR only where its Enter is that pair, a binary caller never.
    scripts.push_back(
        {"LineFeedAndNulAfterEnterAreKeys",
         {await(kMenuShows), type("\r"), await(kFormShows), type(std::string("a\r\nb\r\0c\r", 8)),
          type(std::string(9, '\r')), type("\r"), await(kEssayShows), type("LF"), check(),
          type("\r"), await(kMenuShows), hang_up()},
         kHangUpStatus,
         std::string("\ra\r\nb\r\0\x03"
                     "c\r",
                     10) +
             std::string(10, '\r') + "LF\r",
         "LF-ansi.app"});

    // A hang-up in the middle of a form: nothing written, the hang-up's status.
    scripts.push_back({"HangUpInAForm",
                       {await(kMenuShows), type("\r"), await(kFormShows),
                        type("Zorro\rAnn Bell\r555"), check(), hang_up()},
                       kHangUpStatus,
                       "",
                       ""});
    return scripts;
}

// ---- Random scripts ----

// Keys a person or a hostile visitor may send inside a form, by weight: letters, letters
// beyond ASCII (some the code page lacks, some control glyphs that are refused), Backspace in
// both forms, keys with sequences, Alt keys, control keys (LF and NUL among them, right after
// an Enter too, where an NVT's CR pairing must not swallow them). Never Esc alone (it would
// abandon the form), Ctrl-C, nor Ctrl-Z (job control is the tty's alone).
struct Token {
    std::string_view bytes;
    int weight;
};
// clang-format off
const Token kTokens[] = {
    {"a", 10}, {"Z", 6}, {"5", 4}, {" ", 4}, {".", 2}, {"~", 1}, {"{", 1},
    {"é", 3}, {"ü", 2}, {"ß", 2}, {"°", 1},
    {"\u00A0", 1},                                        // no-break space: byte 255
    {"☺", 1}, {"€", 1}, {"漢", 1}, {"\U0001F600", 1},     // refused with a bell
    {"\x7f", 4}, {"\b", 2},                               // Backspace, both forms
    {"\x1b[A", 1}, {"\x1b[D", 1}, {"\x1bOP", 1}, {"\x1b[3~", 1}, {"\x1b[1;5C", 1},
    {"\x1b[15~", 1},                                      // keys with sequences
    {"\x1bx", 1}, {"\x1b" "5", 1},                        // Alt keys
    {"\x01", 1}, {"\t", 1}, {"\x0b", 1}, {"\x1d", 1},     // control keys
    {"\n", 1}, {std::string_view("\0", 1), 1},            // Ctrl-J, Ctrl-@: after Enter too
};
// clang-format on

std::string random_keys(std::mt19937& rng, int count) {
    int total = 0;
    for (const Token& t : kTokens)
        total += t.weight;
    std::string keys;
    for (int i = 0; i < count; ++i) {
        int pick = static_cast<int>(rng() % static_cast<unsigned>(total));
        for (const Token& t : kTokens) {
            if ((pick -= t.weight) < 0) {
                keys += std::string(t.bytes);
                break;
            }
        }
    }
    return keys;
}

// A field's keys as writes: in bursts of a few keys, whole, with short pauses between; now and
// then a letter split across two writes, and once a sequence broken off by a long pause.
std::vector<Step> random_field(std::mt19937& rng, bool broken_sequence) {
    std::vector<Step> steps;
    const int bursts = 1 + static_cast<int>(rng() % 4);
    for (int b = 0; b < bursts; ++b) {
        steps.push_back(type(random_keys(rng, 1 + static_cast<int>(rng() % 12))));
        switch (rng() % 4) {
            case 0:
                steps.push_back(type("\xC3"));  // é in two writes
                steps.push_back(pause(20));
                steps.push_back(type("\xA9"));
                break;
            case 1:
                steps.push_back(pause(static_cast<int>(rng() % 60)));
                break;
            default:
                break;
        }
    }
    if (broken_sequence) {
        steps.push_back(type("\x1b[1;"));
        steps.push_back(pause(600));  // past the decoder's wait: the sequence is swallowed
    }
    return steps;
}

Script random_script(unsigned seed) {
    std::mt19937 rng(seed);
    const std::string down("\x1b[B");
    std::vector<Step> steps = {await(kMenuShows)};
    const auto form = rng() % 3;
    for (std::uint32_t i = 0; i < form; ++i)
        steps = steps + std::vector<Step>{type(down), pause(300)};
    steps = steps + std::vector<Step>{type("\r"), await(kFormShows)};
    const int broken_at = static_cast<int>(rng() % 12);
    for (int field = 0; field < 12; ++field) {
        steps = steps + random_field(rng, field == broken_at);
        if (field == 11) steps.push_back(check());
        steps.push_back(type("\r"));
    }
    // The essay's lines each end with a letter, so that none is empty before the last.
    const int lines = 1 + static_cast<int>(rng() % 3);
    for (int line = 0; line < lines; ++line)
        steps = steps + random_field(rng, false) + std::vector<Step>{type("x\r")};
    steps = steps + std::vector<Step>{type("\r"), await(kEssayShows)};
    steps = steps + random_field(rng, false) + std::vector<Step>{check()};
    // Ending: the report and a hang-up on the menu, or a hang-up at the initials.
    const bool report = rng() % 3 != 0;
    // Initials the file system refuses end the program with the run-time error's status.
    if (report) steps = steps + std::vector<Step>{type("Q\r"), pause(500)};
    steps.push_back(hang_up());
    return {"Seed" + std::to_string(seed), steps, kAnyStatus, "", ""};
}

std::vector<Script> all_scripts() {
    std::vector<Script> scripts = hand_made_scripts();
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u})
        scripts.push_back(random_script(seed));
    return scripts;
}

// ---- The run ----

struct Outcome {
    std::optional<int> status;
    std::vector<std::string> names;  // the files it wrote, sorted
    std::vector<std::string> files;  // their bytes, in the order of names
    std::vector<std::string> screens;
};

// A glyph as a code page 437 terminal shows it: the control bytes' glyphs (which a field may
// hold, typed as control keys) go out to it as their stand-ins, so every road is compared so.
char32_t as_cp437_terminal_shows(char32_t glyph) {
    const int byte = glyph == U' ' ? -1 : cp437_from_unicode(glyph);
    if (byte < 0 || (byte >= 32 && byte != 127)) return glyph;
    char32_t shown = glyph;
    decode_utf8(cp437_glyph(cp437_wire_byte(static_cast<std::uint8_t>(byte))), shown);
    return shown;
}

// The screen as cells, row by row: the row's glyphs, then each cell's glyph, colours and
// blink; then the cursor.
std::string screen_of(Emulator& screen) {
    std::string s;
    for (int y = 1; y <= 25; ++y) {
        std::string glyphs;
        std::string cells;
        for (int x = 1; x <= 80; ++x) {
            testing::EmulatorCell cell = screen.cell(x, y);
            cell.glyph = as_cp437_terminal_shows(cell.glyph);
            glyphs += testing::utf8_of(cell.glyph);
            cells += testing::describe(cell);
        }
        s += glyphs + "\n" + cells + "\n";
    }
    return s + "cursor " + std::to_string(screen.cursor_x()) + "," +
           std::to_string(screen.cursor_y()) + "\n";
}

// A screen's 25 rows of text, for the message that shows a difference.
std::string text_of(Emulator& screen) {
    return testing::screen_text(screen);
}

// The first line in which two screens differ, of each.
std::string first_difference(const std::string& a, const std::string& b) {
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at])
        ++at;
    const std::size_t start = a.rfind('\n', at) == std::string::npos ? 0 : a.rfind('\n', at) + 1;
    const auto line = [start](const std::string& s) {
        const std::size_t end = s.find('\n', start);
        return s.substr(start, end == std::string::npos ? std::string::npos : end - start);
    };
    return "first difference at byte " + std::to_string(at) + ":\n" + line(a) + "\n" + line(b) +
           "\n";
}

class CrossRoad : public TempDirTest, public ::testing::WithParamInterface<Script> {
  protected:
    using Runs = std::vector<std::unique_ptr<RoadRun>>;

    static void pump_all(Runs& runs) {
        for (auto& r : runs)
            r->pump(1);
    }
    static bool pump_until(Runs& runs, const std::function<bool(RoadRun&)>& done, int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            bool all = true;
            for (auto& r : runs)
                all = all && done(*r);
            if (all) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            pump_all(runs);
        }
    }
    static void pause_all(Runs& runs, int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until)
            pump_all(runs);
    }
    // Until no road has written anything for kQuietMs.
    static void wait_quiet(Runs& runs) {
        std::vector<std::size_t> sizes(runs.size());
        auto quiet_since = std::chrono::steady_clock::now();
        const auto until = quiet_since + std::chrono::milliseconds(kStepWaitMs);
        while (std::chrono::steady_clock::now() < until) {
            pump_all(runs);
            bool changed = false;
            for (std::size_t i = 0; i < runs.size(); ++i) {
                changed = changed || runs[i]->output_size() != sizes[i];
                sizes[i] = runs[i]->output_size();
            }
            if (changed) quiet_since = std::chrono::steady_clock::now();
            if (std::chrono::steady_clock::now() - quiet_since >
                std::chrono::milliseconds(kQuietMs))
                return;
        }
    }

    std::vector<Outcome> run(const Script& script) {
        Runs runs;
        for (const Road& road : kRoads)
            runs.push_back(std::make_unique<RoadRun>(road, dir_ / road.name));
        std::vector<Outcome> outcomes(runs.size());
        EXPECT_TRUE(pump_until(
            runs, [](RoadRun& r) { return r.ready(); }, kStepWaitMs));
        for (const Step& step : script.steps) {
            switch (step.kind) {
                case Step::kType:
                    for (auto& r : runs)
                        r->type(step.text);
                    pump_all(runs);
                    break;
                case Step::kPause:
                    pause_all(runs, step.ms);
                    break;
                case Step::kAwait: {
                    const auto shows = [&](RoadRun& r) {
                        for (int y = 1; y <= 25; ++y)
                            if (r.screen().row_text(y).find(step.text) != std::string::npos)
                                return true;
                        return false;
                    };
                    if (!pump_until(runs, shows, kStepWaitMs)) {
                        for (auto& r : runs)
                            ADD_FAILURE()
                                << r->road().name << " never shows \"" << step.text << "\":\n"
                                << text_of(r->screen());
                        for (auto& r : runs)
                            r->hang_up();
                        return outcomes;
                    }
                    break;
                }
                case Step::kCheck:
                    wait_quiet(runs);
                    for (std::size_t i = 0; i < runs.size(); ++i)
                        outcomes[i].screens.push_back(screen_of(runs[i]->screen()));
                    for (std::size_t i = 1; i < runs.size(); ++i)
                        EXPECT_TRUE(outcomes[i].screens.back() == outcomes[0].screens.back())
                            << first_difference(outcomes[i].screens.back(),
                                                outcomes[0].screens.back())
                            << runs[i]->road().name << " shows\n"
                            << text_of(runs[i]->screen()) << runs[0]->road().name << " shows\n"
                            << text_of(runs[0]->screen());
                    break;
                case Step::kHangUp:
                    for (auto& r : runs)
                        r->hang_up();
                    break;
            }
        }
        for (std::size_t i = 0; i < runs.size(); ++i) {
            outcomes[i].status = runs[i]->finish();
            EXPECT_EQ(runs[i]->relay_faults(), "");
            for (const auto& e : std::filesystem::directory_iterator(runs[i]->dir())) {
                const std::string name = e.path().filename();
                if (name != "DOOR32.SYS") outcomes[i].names.push_back(name);
            }
            std::sort(outcomes[i].names.begin(), outcomes[i].names.end());
            for (const std::string& name : outcomes[i].names)
                outcomes[i].files.push_back(read_file(runs[i]->dir() / name));
        }
        return outcomes;
    }
};

TEST_P(CrossRoad, EveryRoadEndsAlikeWithTheSameReportsAndScreens) {
    const Script& script = GetParam();
    const std::vector<Outcome> outcomes = run(script);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE(kRoads[i].name);
        ASSERT_TRUE(outcomes[i].status.has_value()) << "the program still runs";
        EXPECT_EQ(*outcomes[i].status, *outcomes[0].status) << "wait statuses";
        if (script.status != kAnyStatus) {
            EXPECT_TRUE(testing::exited_with(*outcomes[i].status, script.status))
                << "wait status " << *outcomes[i].status;
        }
        EXPECT_EQ(outcomes[i].names, outcomes[0].names);
        EXPECT_EQ(outcomes[i].files, outcomes[0].files) << "the reports, byte for byte";
        if (!script.report.empty()) {
            ASSERT_EQ(outcomes[i].names, std::vector<std::string>{script.report});
            EXPECT_EQ(outcomes[i].files[0],
                      testing::report_after(script.console_keys, script.report));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scripts, CrossRoad, ::testing::ValuesIn(all_scripts()),
                         [](const ::testing::TestParamInfo<Script>& param) {
                             return param.param.name;
                         });

}  // namespace
}  // namespace darerod
