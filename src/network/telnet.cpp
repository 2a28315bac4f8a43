// The telnet parser and option negotiation: commands are taken out of the client's bytes,
// every option request is answered from the Q method's rules, and the subnegotiations for
// the window size and terminal type land in the Telnet record.
#include "network/telnet.hpp"

#include <iterator>

namespace darerod {
namespace {

constexpr std::uint8_t kNul = 0;
constexpr std::uint8_t kLineFeed = 10;
constexpr std::uint8_t kCarriageReturn = 13;
constexpr std::uint8_t kTerminalTypeIs = 0;    // RFC 1091: the client names its terminal
constexpr std::uint8_t kTerminalTypeSend = 1;  // RFC 1091: we ask for the name

// ---- The Q method (RFC 1143, section 7) ----

enum class QEvent : std::uint8_t {
    kReceivedYes,  // WILL for the client's side, DO for ours
    kReceivedNo,   // WONT for the client's side, DONT for ours
    kAskYes,       // we want the side enabled
    kAskNo,        // we want the side disabled
};

enum class QReply : std::uint8_t {
    kSendNone,
    kSendYes,        // WILL for our side, DO for the client's
    kSendNo,         // WONT for our side, DONT for the client's
    kAgreeIfWanted,  // YES and kSendYes if we want the option there, else stays NO and kSendNo
};

struct QRule {
    QEvent event;
    QState state;
    QQueue queue;
    QState next;
    QQueue next_queue;
    QReply reply;
};

using enum QEvent;
using enum QState;
using enum QQueue;
using enum QReply;

// Each state and queue bit, and what each event makes of it, in the order of the RFC. A
// request for the state a side is already in gets no answer, which is what ends every
// exchange. The two "errors" are answers that contradict our question; the RFC settles them
// without a reply.
// clang-format off
constexpr QRule kQRules[] = {
    /* event        state     queue      next      queue      reply */
    {kReceivedYes,  kNo,      kEmpty,    kYes,     kEmpty,    kAgreeIfWanted},
    {kReceivedYes,  kYes,     kEmpty,    kYes,     kEmpty,    kSendNone},  /* already on */
    {kReceivedYes,  kWantNo,  kEmpty,    kNo,      kEmpty,    kSendNone},  /* error */
    {kReceivedYes,  kWantNo,  kOpposite, kYes,     kEmpty,    kSendNone},  /* error */
    {kReceivedYes,  kWantYes, kEmpty,    kYes,     kEmpty,    kSendNone},  /* our offer taken */
    {kReceivedYes,  kWantYes, kOpposite, kWantNo,  kEmpty,    kSendNo},
    {kReceivedNo,   kNo,      kEmpty,    kNo,      kEmpty,    kSendNone},  /* already off */
    {kReceivedNo,   kYes,     kEmpty,    kNo,      kEmpty,    kSendNo},
    {kReceivedNo,   kWantNo,  kEmpty,    kNo,      kEmpty,    kSendNone},  /* our refusal taken */
    {kReceivedNo,   kWantNo,  kOpposite, kWantYes, kEmpty,    kSendYes},
    {kReceivedNo,   kWantYes, kEmpty,    kNo,      kEmpty,    kSendNone},  /* our offer refused */
    {kReceivedNo,   kWantYes, kOpposite, kNo,      kEmpty,    kSendNone},
    {kAskYes,       kNo,      kEmpty,    kWantYes, kEmpty,    kSendYes},
    {kAskYes,       kYes,     kEmpty,    kYes,     kEmpty,    kSendNone},
    {kAskYes,       kWantNo,  kEmpty,    kWantNo,  kOpposite, kSendNone},
    {kAskYes,       kWantNo,  kOpposite, kWantNo,  kOpposite, kSendNone},
    {kAskYes,       kWantYes, kEmpty,    kWantYes, kEmpty,    kSendNone},
    {kAskYes,       kWantYes, kOpposite, kWantYes, kEmpty,    kSendNone},
    {kAskNo,        kNo,      kEmpty,    kNo,      kEmpty,    kSendNone},
    {kAskNo,        kYes,     kEmpty,    kWantNo,  kEmpty,    kSendNo},
    {kAskNo,        kWantNo,  kEmpty,    kWantNo,  kEmpty,    kSendNone},
    {kAskNo,        kWantNo,  kOpposite, kWantNo,  kEmpty,    kSendNone},
    {kAskNo,        kWantYes, kEmpty,    kWantYes, kOpposite, kSendNone},
    {kAskNo,        kWantYes, kOpposite, kWantYes, kOpposite, kSendNone},
};
// clang-format on

// Every event in every reachable state has exactly one rule, and NO and YES never hold a
// queued wish.
constexpr bool rules_complete() {
    constexpr QSide kReachable[] = {{kNo, kEmpty},      {kYes, kEmpty},
                                    {kWantNo, kEmpty},  {kWantNo, kOpposite},
                                    {kWantYes, kEmpty}, {kWantYes, kOpposite}};
    for (QEvent event : {kReceivedYes, kReceivedNo, kAskYes, kAskNo}) {
        for (QSide side : kReachable) {
            int found = 0;
            for (const QRule& rule : kQRules)
                if (rule.event == event && rule.state == side.state && rule.queue == side.queue)
                    ++found;
            if (found != 1) return false;
        }
    }
    for (const QRule& rule : kQRules)
        if ((rule.next == kNo || rule.next == kYes) && rule.next_queue != kEmpty) return false;
    return true;
}
static_assert(rules_complete());

const QRule* find_rule(QEvent event, QSide side) {
    for (const QRule& rule : kQRules)
        if (rule.event == event && rule.state == side.state && rule.queue == side.queue)
            return &rule;
    return nullptr;  // an unreachable state: left as it is
}

// ---- Replies ----

// A reply goes out whole or not at all, so a full buffer never sends half a command.
void send(TelnetReplies& replies, std::span<const std::uint8_t> bytes) {
    if (replies.size + bytes.size() > TelnetReplies::kCapacity) {
        replies.dropped = true;
        return;
    }
    for (std::uint8_t b : bytes)
        replies.bytes[replies.size++] = b;
}

void send_command(TelnetReplies& replies, TelnetSide side, bool yes, std::uint8_t option) {
    const std::uint8_t verb = side == TelnetSide::kUs ? (yes ? kTelnetWill : kTelnetWont)
                                                      : (yes ? kTelnetDo : kTelnetDont);
    const std::uint8_t command[] = {kTelnetIac, verb, option};
    send(replies, command);
}

void ask_terminal_type(Telnet& telnet, TelnetReplies& replies) {
    constexpr std::uint8_t kSend[] = {kTelnetIac,        kTelnetSb,  kOptionTerminalType,
                                      kTerminalTypeSend, kTelnetIac, kTelnetSe};
    send(replies, kSend);
    telnet.terminal_type_asked = true;
}

// ---- Negotiation ----

TelnetOption* find_option(Telnet& telnet, std::uint8_t code) {
    for (TelnetOption& option : telnet.options)
        if (option.code == code) return &option;
    return nullptr;
}

const TelnetOption* find_option(const Telnet& telnet, std::uint8_t code) {
    for (const TelnetOption& option : telnet.options)
        if (option.code == code) return &option;
    return nullptr;
}

bool wanted(const TelnetOption& option, TelnetSide side) {
    return side == TelnetSide::kUs ? option.want_us : option.want_him;
}

// Runs one event through the rules and sends what they say. An option outside the table is
// never wanted, so it stays NO on both sides and needs no state of its own.
void negotiate(Telnet& telnet, std::uint8_t code, TelnetSide side, QEvent event,
               TelnetReplies& replies) {
    TelnetOption* option = find_option(telnet, code);
    QSide unlisted;
    QSide& q = option == nullptr ? unlisted : side == TelnetSide::kUs ? option->us : option->him;
    const QRule* rule = find_rule(event, q);
    if (rule == nullptr) return;
    const QState before = q.state;
    q = {rule->next, rule->next_queue};
    QReply reply = rule->reply;
    if (reply == kAgreeIfWanted) {
        const bool agree = option != nullptr && wanted(*option, side);
        if (!agree) q.state = kNo;
        reply = agree ? kSendYes : kSendNo;
    }
    if (reply != kSendNone) send_command(replies, side, reply == kSendYes, code);
    if (code == kOptionTerminalType && side == TelnetSide::kHim && q.state == kYes &&
        before != kYes && !telnet.terminal_type_asked)
        ask_terminal_type(telnet, replies);
}

// ---- Subnegotiations ----

void keep_terminal_type(Telnet& telnet) {
    std::size_t length = 0;
    for (std::size_t i = 2; i < telnet.sub_length; ++i) {
        const std::uint8_t b = telnet.sub[i];
        if (b < 0x20 || b > 0x7E) continue;
        if (length == Telnet::kTerminalTypeCapacity) break;
        telnet.terminal_type[length++] = static_cast<char>(b);
    }
    telnet.terminal_type[length] = '\0';
    telnet.terminal_type_changed = true;
}

// Acted on whatever the negotiation state: a door's client negotiated with the board before
// the door started, and tells a new window size without asking again.
void finish_subnegotiation(Telnet& telnet) {
    if (telnet.sub_too_long || telnet.sub_length == 0) return;
    const auto& s = telnet.sub;
    if (s[0] == kOptionWindowSize && telnet.sub_length == 5) {
        telnet.columns = s[1] << 8 | s[2];
        telnet.rows = s[3] << 8 | s[4];
        telnet.window_changed = true;
    } else if (s[0] == kOptionTerminalType && telnet.sub_length >= 2 && s[1] == kTerminalTypeIs) {
        keep_terminal_type(telnet);
    }
}

void keep_sub_byte(Telnet& telnet, std::uint8_t b) {
    if (telnet.sub_length == Telnet::kSubnegotiationCapacity)
        telnet.sub_too_long = true;
    else
        telnet.sub[telnet.sub_length++] = b;
}

// ---- The parser ----

// RFC 854 pairs an NVT's CR with the NUL or LF after it. Once the client sends binary data
// (its WILL BINARY, our DO: RFC 856 negotiates each direction apart, and ours does not say
// how it sends) there is no such pairing (RFC 1123, 3.2.7): a CR is Enter, and a NUL or LF
// after it is a key of its own.
int receive_data(Telnet& telnet, std::uint8_t b) {
    if (b == kTelnetIac) {
        telnet.state = TelnetState::kIac;
        return -1;
    }
    if (b == kCarriageReturn && !telnet_binary_in(telnet)) telnet.state = TelnetState::kCr;
    return b;
}

int receive_command(Telnet& telnet, std::uint8_t b) {
    telnet.state = TelnetState::kData;
    switch (b) {
        case kTelnetIac:
            return kTelnetIac;  // IAC IAC: the data byte 255
        case kTelnetWill:
            telnet.state = TelnetState::kWill;
            break;
        case kTelnetWont:
            telnet.state = TelnetState::kWont;
            break;
        case kTelnetDo:
            telnet.state = TelnetState::kDo;
            break;
        case kTelnetDont:
            telnet.state = TelnetState::kDont;
            break;
        case kTelnetSb:
            telnet.sub_length = 0;
            telnet.sub_too_long = false;
            telnet.state = TelnetState::kSb;
            break;
        case kTelnetIp:
        case kTelnetBrk:
            telnet.interrupt = true;
            break;
        default:
            break;  // NOP, DM, GA, AYT, AO, EC, EL, a stray SE and undefined codes
    }
    return -1;
}

int receive_sub_iac(Telnet& telnet, std::uint8_t b) {
    if (b == kTelnetSe) {
        finish_subnegotiation(telnet);
        telnet.state = TelnetState::kData;
    } else if (b == kTelnetIac) {
        keep_sub_byte(telnet, kTelnetIac);
        telnet.state = TelnetState::kSb;
    } else {
        // The subnegotiation broke off without its SE: it is dropped, and the byte is the
        // command its IAC began.
        return receive_command(telnet, b);
    }
    return -1;
}

}  // namespace

// ---- Public ----

void telnet_start(Telnet& telnet, TelnetReplies& replies) {
    struct Offer {
        std::uint8_t option;
        TelnetSide side;
    };
    // In the order a client sees them: our echo and go-ahead first, which make the session
    // character at a time, then 8-bit data both ways, then the two reports we ask for.
    // clang-format off
    constexpr Offer kOffers[] = {
        /* option              side */
        {kOptionEcho,          TelnetSide::kUs},
        {kOptionSuppressGa,    TelnetSide::kUs},
        {kOptionSuppressGa,    TelnetSide::kHim},
        {kOptionBinary,        TelnetSide::kUs},
        {kOptionBinary,        TelnetSide::kHim},
        {kOptionWindowSize,    TelnetSide::kHim},
        {kOptionTerminalType,  TelnetSide::kHim},
    };
    // clang-format on
    static_assert(std::size(kOffers) * 3 == kStartOfferBytes);
    for (const Offer& offer : kOffers)
        telnet_ask(telnet, offer.option, offer.side, true, replies);
}

bool telnet_ask(Telnet& telnet, std::uint8_t option, TelnetSide side, bool enable,
                TelnetReplies& replies) {
    const TelnetOption* listed = find_option(telnet, option);
    if (enable && (listed == nullptr || !wanted(*listed, side))) return false;
    negotiate(telnet, option, side, enable ? kAskYes : kAskNo, replies);
    return true;
}

int telnet_receive(Telnet& telnet, std::uint8_t byte, TelnetReplies& replies) {
    switch (telnet.state) {
        case TelnetState::kData:
            return receive_data(telnet, byte);
        case TelnetState::kCr:
            telnet.state = TelnetState::kData;
            if (byte == kNul || byte == kLineFeed) return -1;  // CR NUL and CR LF are one CR
            return receive_data(telnet, byte);
        case TelnetState::kIac:
            return receive_command(telnet, byte);
        case TelnetState::kWill:
            negotiate(telnet, byte, TelnetSide::kHim, kReceivedYes, replies);
            break;
        case TelnetState::kWont:
            negotiate(telnet, byte, TelnetSide::kHim, kReceivedNo, replies);
            break;
        case TelnetState::kDo:
            negotiate(telnet, byte, TelnetSide::kUs, kReceivedYes, replies);
            break;
        case TelnetState::kDont:
            negotiate(telnet, byte, TelnetSide::kUs, kReceivedNo, replies);
            break;
        case TelnetState::kSb:
            if (byte == kTelnetIac)
                telnet.state = TelnetState::kSbIac;
            else
                keep_sub_byte(telnet, byte);
            return -1;
        case TelnetState::kSbIac:
            return receive_sub_iac(telnet, byte);
    }
    telnet.state = TelnetState::kData;
    return -1;
}

bool telnet_option_on(const Telnet& telnet, std::uint8_t option, TelnetSide side) {
    const TelnetOption* listed = find_option(telnet, option);
    if (listed == nullptr) return false;
    return (side == TelnetSide::kUs ? listed->us : listed->him).state == kYes;
}

bool telnet_option_asked(const Telnet& telnet, std::uint8_t option, TelnetSide side) {
    const TelnetOption* listed = find_option(telnet, option);
    if (listed == nullptr) return false;
    const QState state = (side == TelnetSide::kUs ? listed->us : listed->him).state;
    return state == kWantYes || state == kWantNo;
}

[[gnu::hot]] bool telnet_binary_out(const Telnet& telnet) {
    return telnet_option_on(telnet, kOptionBinary, TelnetSide::kUs);
}

bool telnet_binary_in(const Telnet& telnet) {
    return telnet_option_on(telnet, kOptionBinary, TelnetSide::kHim);
}

[[gnu::hot]] std::size_t telnet_escape_output(std::span<const std::uint8_t> in, std::uint8_t* out,
                                              bool binary) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const std::uint8_t b = in[i];
        out[n++] = b;
        if (b == kTelnetIac) {
            out[n++] = kTelnetIac;
        } else if (b == kCarriageReturn && !binary) {
            // RFC 854: outside BINARY a CR alone is sent as CR NUL, so the client does not
            // take it with the next byte.
            if (i + 1 == in.size() || in[i + 1] != kLineFeed) out[n++] = kNul;
        }
    }
    return n;
}

// ---- Terminal types ----

namespace {

enum class NameMatch : std::uint8_t { kExact, kPrefix, kSuffix };

// The name in place, not a pointer to it: a table of pointers is relocated, and so private,
// in every caller's process.
struct UnicodeTerminal {
    char name[13];  // lower case, NUL-terminated
    NameMatch match;
};

// Terminals that take UTF-8. Everything else (ansi, ansi-bbs, pcansi, syncterm, the VT
// family, dumb, unknown) is taken for a client that wants code page 437.
// clang-format off
constexpr UnicodeTerminal kUnicodeTerminals[] = {
    /* name            match */
    {"xterm",          NameMatch::kPrefix},
    {"-256color",      NameMatch::kSuffix},  /* any terminal's 256-colour entry */
    {"-direct",        NameMatch::kSuffix},  /* any terminal's direct-colour entry */
    {"screen",         NameMatch::kPrefix},
    {"tmux",           NameMatch::kPrefix},
    {"rxvt-unicode",   NameMatch::kPrefix},
    {"urxvt",          NameMatch::kPrefix},
    {"gnome",          NameMatch::kPrefix},
    {"konsole",        NameMatch::kPrefix},
    {"vte",            NameMatch::kPrefix},
    {"alacritty",      NameMatch::kExact},
    {"kitty",          NameMatch::kPrefix},
    {"foot",           NameMatch::kPrefix},
    {"wezterm",        NameMatch::kExact},
    {"st",             NameMatch::kExact},
    {"st-",            NameMatch::kPrefix},
    {"iterm",          NameMatch::kPrefix},
    {"mintty",         NameMatch::kExact},
    {"putty",          NameMatch::kPrefix},
    {"linux",          NameMatch::kExact},
    {"contour",        NameMatch::kExact},
};
// clang-format on

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `name` at `offset` holds `pattern`, ignoring case.
bool holds_at(std::string_view name, std::size_t offset, std::string_view pattern) {
    if (offset + pattern.size() > name.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i)
        if (lower(name[offset + i]) != pattern[i]) return false;
    return true;
}

}  // namespace

bool terminal_type_is_unicode(std::string_view name) {
    for (const UnicodeTerminal& t : kUnicodeTerminals) {
        const std::string_view pattern = t.name;
        if (pattern.size() > name.size()) continue;
        switch (t.match) {
            case NameMatch::kExact:
                if (pattern.size() == name.size() && holds_at(name, 0, pattern)) return true;
                break;
            case NameMatch::kPrefix:
                if (holds_at(name, 0, pattern)) return true;
                break;
            case NameMatch::kSuffix:
                if (holds_at(name, name.size() - pattern.size(), pattern)) return true;
                break;
        }
    }
    return false;
}

}  // namespace darerod
