// The telnet protocol of a caller's connection, without the connection: a byte-at-a-time parser
// that takes commands out of the data, option negotiation by the Q method (RFC 1143), the
// window size (NAWS) and terminal type. It writes a Telnet record and the replies to send.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace darerod {

// ---- Bytes of the protocol (RFC 854 and the option RFCs) ----

constexpr std::uint8_t kTelnetSe = 240;    // end of subnegotiation
constexpr std::uint8_t kTelnetNop = 241;   // no operation
constexpr std::uint8_t kTelnetDm = 242;    // data mark, the end of a Synch
constexpr std::uint8_t kTelnetBrk = 243;   // break
constexpr std::uint8_t kTelnetIp = 244;    // interrupt process
constexpr std::uint8_t kTelnetAo = 245;    // abort output
constexpr std::uint8_t kTelnetAyt = 246;   // are you there
constexpr std::uint8_t kTelnetEc = 247;    // erase character
constexpr std::uint8_t kTelnetEl = 248;    // erase line
constexpr std::uint8_t kTelnetGa = 249;    // go ahead
constexpr std::uint8_t kTelnetSb = 250;    // start of subnegotiation
constexpr std::uint8_t kTelnetWill = 251;  // sender will (or does) use an option on its side
constexpr std::uint8_t kTelnetWont = 252;  // sender will not (or no longer does)
constexpr std::uint8_t kTelnetDo = 253;    // sender asks the receiver to use an option
constexpr std::uint8_t kTelnetDont = 254;  // sender asks the receiver not to use it
constexpr std::uint8_t kTelnetIac = 255;   // interpret as command

constexpr std::uint8_t kOptionBinary = 0;         // RFC 856
constexpr std::uint8_t kOptionEcho = 1;           // RFC 857
constexpr std::uint8_t kOptionSuppressGa = 3;     // RFC 858
constexpr std::uint8_t kOptionTerminalType = 24;  // RFC 1091
constexpr std::uint8_t kOptionWindowSize = 31;    // RFC 1073, NAWS

// ---- Options ----

// The RFC 1143 state of one side of one option.
enum class QState : std::uint8_t {
    kNo,       // disabled
    kYes,      // enabled
    kWantNo,   // we asked to disable it and wait for the answer
    kWantYes,  // we asked to enable it and wait for the answer
};
// What we want once the answer to our question has come: nothing more, or the opposite
// state again. Always kEmpty in kNo and kYes.
enum class QQueue : std::uint8_t { kEmpty, kOpposite };

struct QSide {
    QState state = QState::kNo;
    QQueue queue = QQueue::kEmpty;

    friend bool operator==(const QSide&, const QSide&) = default;
};

// Which side of the connection an option works on: ours (we send WILL/WONT and receive
// DO/DONT) or the client's (we send DO/DONT and receive WILL/WONT).
enum class TelnetSide : std::uint8_t { kUs, kHim };

struct TelnetOption {
    std::uint8_t code;  // the option's number, 0-255
    bool want_us;       // we want it on our side: we offer WILL and agree to DO
    bool want_him;      // we want it on the client's side: we offer DO and agree to WILL
    QSide us;           // our side's negotiation
    QSide him;          // the client's side's negotiation
};

// The options we take part in, with what we want of each; every other option is refused on
// both sides. We echo (the program draws every typed character itself), both sides suppress
// go-ahead and send 8-bit bytes, and the client tells its window size and terminal type.
// clang-format off
constexpr std::array<TelnetOption, 5> kTelnetOptions = {{
    /* option               us?    him?   us  him */
    {kOptionBinary,         true,  true,  {}, {}},
    {kOptionEcho,           true,  false, {}, {}},
    {kOptionSuppressGa,     true,  true,  {}, {}},
    {kOptionTerminalType,   false, true,  {}, {}},
    {kOptionWindowSize,     false, true,  {}, {}},
}};
// clang-format on

// ---- Replies ----

// The most bytes the caller feeds to telnet_receive between two flushes of the replies: few,
// so that the replies' storage is small enough to lie on the stack in pages the process has
// touched anyway. A client's negotiation is a handful of commands; only a flood of them
// makes more than one flush a read.
constexpr std::size_t kMostTelnetBytesPerFlush = 48;
// The most reply bytes one received byte can cause: the last byte of "IAC WILL TERMINAL-TYPE"
// agrees with DO (3 bytes) and asks for the name with "IAC SB 24 SEND IAC SE" (6 bytes).
constexpr std::size_t kMostRepliesPerByte = 3 + 6;
// telnet_start's seven offers of 3 bytes each.
constexpr std::size_t kStartOfferBytes = 7 * 3;

// Bytes to send to the client, in fixed storage; the caller writes bytes[0, size) and sets
// size back to 0. Room for the start offers and the replies to kMostTelnetBytesPerFlush
// received bytes, so it cannot fill between two flushes; should it still, a reply that does
// not fit whole is dropped (never half a command).
struct TelnetReplies {
    static constexpr std::size_t kCapacity = 512;

    std::size_t size = 0;  // bytes waiting, 0 .. kCapacity
    bool dropped = false;  // a reply did not fit and was not sent
    // The replies in order, from index 0; only the first `size` hold anything. Last, and not
    // cleared at construction: a caller's process keeps private only the pages it touches.
    std::array<std::uint8_t, kCapacity> bytes;
};
static_assert(TelnetReplies::kCapacity >=
              kMostRepliesPerByte * kMostTelnetBytesPerFlush + kStartOfferBytes);

// ---- The connection ----

enum class TelnetState : std::uint8_t {
    kData,   // between commands
    kIac,    // after IAC
    kWill,   // after IAC WILL, the option comes
    kWont,   // after IAC WONT
    kDo,     // after IAC DO
    kDont,   // after IAC DONT
    kSb,     // inside IAC SB ... IAC SE
    kSbIac,  // after IAC inside a subnegotiation: SE ends it, IAC is a 255 in it
    kCr,     // after an NVT's data CR: a NUL or LF that follows belongs to it
};

struct Telnet {
    static constexpr std::size_t kSubnegotiationCapacity = 64;
    static constexpr std::size_t kTerminalTypeCapacity = 40;

    // The options, their wants and negotiation state; starts as kTelnetOptions, all NO.
    std::array<TelnetOption, kTelnetOptions.size()> options = kTelnetOptions;
    TelnetState state = TelnetState::kData;  // the parser's state
    // The subnegotiation being read: the option byte, then its parameters, 255s undoubled.
    std::array<std::uint8_t, kSubnegotiationCapacity> sub{};  // its bytes so far
    std::size_t sub_length = 0;                               // 0 .. kSubnegotiationCapacity
    bool sub_too_long = false;                                // dropped at its IAC SE
    bool terminal_type_asked = false;  // "SB TERMINAL-TYPE SEND" has gone out (only once)

    // What the client told; the caller clears each flag when it has acted on it.
    std::array<char, kTerminalTypeCapacity + 1> terminal_type{};  // printable ASCII, NUL-ended
    int columns = 0;                     // window width in characters, 1-65535, 0 unknown
    int rows = 0;                        // window height in lines, 1-65535, 0 unknown
    bool terminal_type_changed = false;  // terminal_type was set
    bool window_changed = false;         // columns and rows were set
    bool interrupt = false;              // IAC IP or IAC BRK came: acts as Ctrl-C
};

// The offers at the start of a telnet session. A door does not call it: the board has
// negotiated already, and the parser still answers whatever the client asks.
void telnet_start(Telnet& telnet, TelnetReplies& replies);
// Asks for an option on one side to be enabled or disabled, by the Q method. Enabling an
// option the table does not want on that side is refused (false).
bool telnet_ask(Telnet& telnet, std::uint8_t option, TelnetSide side, bool enable,
                TelnetReplies& replies);

// Feeds one byte from the client: returns the data byte (0-255) for the key decoder, or -1
// when the byte belongs to the protocol.
int telnet_receive(Telnet& telnet, std::uint8_t byte, TelnetReplies& replies);

// Whether an option is enabled (YES) on one side; false for options outside the table.
bool telnet_option_on(const Telnet& telnet, std::uint8_t option, TelnetSide side);
// Whether a question about an option on one side still waits for its answer (WANTYES or
// WANTNO); false for options outside the table.
bool telnet_option_asked(const Telnet& telnet, std::uint8_t option, TelnetSide side);
// Our side sends 8-bit data (BINARY is YES): the CR NUL rule is off.
bool telnet_binary_out(const Telnet& telnet);
// The client's side sends 8-bit data (its BINARY is YES): a CR it sends is one key, and a NUL
// or LF after it is another.
bool telnet_binary_in(const Telnet& telnet);

// Makes bytes for the screen into telnet data: every 255 is doubled, and unless our side is
// in BINARY, a CR not followed by LF goes out as CR NUL. `out` has room for 2 * in.size()
// bytes; returns how many it got.
std::size_t telnet_escape_output(std::span<const std::uint8_t> in, std::uint8_t* out, bool binary);

// Whether a terminal type names a terminal that takes UTF-8 (xterm and its relatives), as
// opposed to a bulletin-board client that wants code page 437 bytes. Case-insensitive.
bool terminal_type_is_unicode(std::string_view name);

}  // namespace darerod
