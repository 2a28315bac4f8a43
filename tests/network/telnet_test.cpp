// The telnet layer without a connection: the start offers, every negotiation answer of the
// Q method, exchanges with a second telnet end that must come to rest, the subnegotiations,
// the data rules (CR, IAC IAC, interrupts), floods, output escaping and the terminal types.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "network/telnet.hpp"

namespace darerod {

void PrintTo(QSide s, std::ostream* os) {
    constexpr const char* kNames[] = {"NO", "YES", "WANTNO", "WANTYES"};
    *os << kNames[static_cast<int>(s.state)]
        << (s.queue == QQueue::kOpposite ? " OPPOSITE" : " EMPTY");
}

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kIac = kTelnetIac;
constexpr std::uint8_t kWill = kTelnetWill;
constexpr std::uint8_t kWont = kTelnetWont;
constexpr std::uint8_t kDo = kTelnetDo;
constexpr std::uint8_t kDont = kTelnetDont;
constexpr std::uint8_t kSb = kTelnetSb;
constexpr std::uint8_t kSe = kTelnetSe;
constexpr std::uint8_t kBinary = kOptionBinary;
constexpr std::uint8_t kEcho = kOptionEcho;
constexpr std::uint8_t kSga = kOptionSuppressGa;
constexpr std::uint8_t kTtype = kOptionTerminalType;
constexpr std::uint8_t kNaws = kOptionWindowSize;
constexpr std::uint8_t kStatus = 5;       // an option we take no part in
constexpr std::uint8_t kNewEnviron = 39;  // another
constexpr std::uint8_t kIs = 0;           // TERMINAL-TYPE IS
constexpr std::uint8_t kSend = 1;         // TERMINAL-TYPE SEND

const Bytes kAskName = {kIac, kSb, kTtype, kSend, kIac, kSe};

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

Bytes taken(TelnetReplies& replies) {
    Bytes out(replies.bytes.begin(), replies.bytes.begin() + static_cast<long>(replies.size));
    replies.size = 0;
    return out;
}

struct Fed {
    Bytes data;
    Bytes replies;
};

Fed feed(Telnet& telnet, const Bytes& in) {
    Fed fed;
    TelnetReplies replies;
    for (std::uint8_t b : in) {
        const int v = telnet_receive(telnet, b, replies);
        EXPECT_GE(v, -1);
        EXPECT_LE(v, 255);
        if (v >= 0) fed.data.push_back(static_cast<std::uint8_t>(v));
    }
    EXPECT_FALSE(replies.dropped);
    fed.replies = taken(replies);
    return fed;
}

QSide& side_of(Telnet& telnet, std::uint8_t option, TelnetSide side) {
    for (TelnetOption& o : telnet.options)
        if (o.code == option) return side == TelnetSide::kUs ? o.us : o.him;
    ADD_FAILURE() << "option " << int(option) << " is not in the table";
    static QSide none;
    return none;
}

std::string name_of(const Telnet& telnet) {
    return telnet.terminal_type.data();
}

constexpr QSide kNo{QState::kNo, QQueue::kEmpty};
constexpr QSide kYes{QState::kYes, QQueue::kEmpty};
constexpr QSide kWantNo{QState::kWantNo, QQueue::kEmpty};
constexpr QSide kWantNoThenYes{QState::kWantNo, QQueue::kOpposite};
constexpr QSide kWantYes{QState::kWantYes, QQueue::kEmpty};
constexpr QSide kWantYesThenNo{QState::kWantYes, QQueue::kOpposite};

// ---- The start ----

TEST(TelnetStart, OffersEachWantedSideOnceAndWaitsForTheAnswers) {
    Telnet telnet;
    TelnetReplies replies;
    telnet_start(telnet, replies);
    const Bytes offers = {kIac,    kWill, kEcho, kIac,  kWill,   kSga, kIac,
                          kDo,     kSga,  kIac,  kWill, kBinary, kIac, kDo,
                          kBinary, kIac,  kDo,   kNaws, kIac,    kDo,  kTtype};
    EXPECT_EQ(taken(replies), offers);
    EXPECT_EQ(offers.size(), kStartOfferBytes);
    for (const TelnetOption& o : telnet.options) {
        SCOPED_TRACE(int(o.code));
        EXPECT_EQ(o.us, o.want_us ? kWantYes : kNo);
        EXPECT_EQ(o.him, o.want_him ? kWantYes : kNo);
    }
    EXPECT_FALSE(telnet_binary_out(telnet)) << "not before the client agrees";

    telnet_start(telnet, replies);
    EXPECT_TRUE(taken(replies).empty()) << "a second start asks nothing already asked";
}

// ---- Negotiation, one command at a time ----

TEST(TelnetNegotiation, AnswersEachCommandInEachStateByTheQMethod) {
    struct Case {
        std::uint8_t option;
        TelnetSide side;
        QSide start;
        std::uint8_t verb;
        Bytes replies;
        QSide after;
        const char* why;
    };
    constexpr auto kHim = TelnetSide::kHim;
    constexpr auto kUs = TelnetSide::kUs;
    const Case cases[] = {
        // The client's side of an option we want there (SUPPRESS-GO-AHEAD).
        {kSga, kHim, kNo, kWill, {kIac, kDo, kSga}, kYes, "client offers, we agree"},
        {kSga, kHim, kYes, kWill, {}, kYes, "already on: no second answer"},
        {kSga, kHim, kWantYes, kWill, {}, kYes, "the answer to our DO gets no reply"},
        {kSga,
         kHim,
         kWantYesThenNo,
         kWill,
         {kIac, kDont, kSga},
         kWantNo,
         "agreed, but we changed our mind meanwhile"},
        {kSga, kHim, kWantNo, kWill, {}, kNo, "WILL answering our DONT: stays off, no reply"},
        {kSga, kHim, kWantNoThenYes, kWill, {}, kYes, "WILL answering DONT, wanted again: on"},
        {kSga, kHim, kNo, kWont, {}, kNo, "already off: no answer"},
        {kSga, kHim, kYes, kWont, {kIac, kDont, kSga}, kNo, "client turns it off: confirmed"},
        {kSga, kHim, kWantYes, kWont, {}, kNo, "client refuses our DO: accepted silently"},
        {kSga, kHim, kWantYesThenNo, kWont, {}, kNo, "refused, and we wanted it off anyway"},
        {kSga, kHim, kWantNo, kWont, {}, kNo, "the answer to our DONT gets no reply"},
        {kSga,
         kHim,
         kWantNoThenYes,
         kWont,
         {kIac, kDo, kSga},
         kWantYes,
         "off as asked, then the queued wish to have it on"},
        // Our side of an option we want there (ECHO), driven by DO and DONT.
        {kEcho, kUs, kNo, kDo, {kIac, kWill, kEcho}, kYes, "client asks us to echo: we agree"},
        {kEcho, kUs, kWantYes, kDo, {}, kYes, "the answer to our WILL gets no reply"},
        {kEcho, kUs, kYes, kDo, {}, kYes, "already echoing: no second answer"},
        {kEcho, kUs, kYes, kDont, {kIac, kWont, kEcho}, kNo, "client stops our echo: confirmed"},
        {kEcho, kUs, kWantYes, kDont, {}, kNo, "client refuses our WILL: accepted silently"},
        {kEcho, kUs, kNo, kDont, {}, kNo, "already off: no answer"},
        {kBinary, kUs, kNo, kDo, {kIac, kWill, kBinary}, kYes, "binary output agreed"},
        {kBinary, kHim, kNo, kWill, {kIac, kDo, kBinary}, kYes, "binary input agreed"},
        {kNaws, kHim, kNo, kWill, {kIac, kDo, kNaws}, kYes, "window size offered, agreed"},
        // The side of an option we do not want.
        {kEcho, kHim, kNo, kWill, {kIac, kDont, kEcho}, kNo, "the client may not echo"},
        {kEcho, kHim, kNo, kWont, {}, kNo, "nor needs to say it will not"},
        {kNaws, kUs, kNo, kDo, {kIac, kWont, kNaws}, kNo, "we send no window size"},
        {kTtype, kUs, kNo, kDo, {kIac, kWont, kTtype}, kNo, "we send no terminal type"},
        {kTtype, kUs, kNo, kDont, {}, kNo, "already off: no answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Telnet telnet;
        side_of(telnet, c.option, c.side) = c.start;
        const Fed fed = feed(telnet, {kIac, c.verb, c.option});
        EXPECT_EQ(fed.replies, c.replies);
        EXPECT_EQ(side_of(telnet, c.option, c.side), c.after);
        EXPECT_TRUE(fed.data.empty());
    }
}

TEST(TelnetNegotiation, RefusesOptionsOutsideTheTableAndAnswersEachRequestOnce) {
    struct Case {
        Bytes in;
        Bytes replies;
        const char* why;
    };
    const Case cases[] = {
        {{kIac, kDo, kStatus}, {kIac, kWont, kStatus}, "DO of an unknown option: WONT"},
        {{kIac, kWill, kNewEnviron}, {kIac, kDont, kNewEnviron}, "WILL of one: DONT"},
        {{kIac, kWont, kNewEnviron, kIac, kDont, kStatus}, {}, "refusals of one: no answer"},
        {{kIac, kDo, 255}, {kIac, kWont, 255}, "option 255 is an option byte, not IAC"},
        {{kIac, kWill, kSga, kIac, kWill, kSga}, {kIac, kDo, kSga}, "a repeated offer"},
        {{kIac, kDo, kEcho, kIac, kDo, kEcho, kIac, kDo, kEcho},
         {kIac, kWill, kEcho},
         "a request made three times is answered once"},
        {{kIac, kWill, kSga, kIac, kWont, kSga, kIac, kWill, kSga},
         {kIac, kDo, kSga, kIac, kDont, kSga, kIac, kDo, kSga},
         "on, off, on again: each change is confirmed once"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Telnet telnet;
        EXPECT_EQ(feed(telnet, c.in).replies, c.replies);
    }
}

TEST(TelnetNegotiation, AskingForAnUnwantedSideIsRefused) {
    Telnet telnet;
    TelnetReplies replies;
    EXPECT_FALSE(telnet_ask(telnet, kEcho, TelnetSide::kHim, true, replies));
    EXPECT_FALSE(telnet_ask(telnet, kStatus, TelnetSide::kUs, true, replies));
    EXPECT_TRUE(taken(replies).empty());
    EXPECT_TRUE(telnet_ask(telnet, kEcho, TelnetSide::kUs, true, replies));
    EXPECT_TRUE(telnet_ask(telnet, kEcho, TelnetSide::kUs, false, replies));
    EXPECT_EQ(taken(replies), (Bytes{kIac, kWill, kEcho})) << "the change of mind waits";
    EXPECT_EQ(side_of(telnet, kEcho, TelnetSide::kUs), kWantYesThenNo);
    EXPECT_EQ(feed(telnet, {kIac, kDo, kEcho}).replies, (Bytes{kIac, kWont, kEcho}));
    EXPECT_EQ(feed(telnet, {kIac, kDont, kEcho}).replies, Bytes{});
    EXPECT_EQ(side_of(telnet, kEcho, TelnetSide::kUs), kNo);
}

// ---- Two ends talking until they rest ----

enum class Wants { kMirror, kNothing, kContrary };

// The other end runs the same machine with wants of its own: ours the other way round, none,
// or the opposite of ours. What one sends the other reads, until neither has anything to say.
TEST(TelnetNegotiation, ExchangesWithAnotherEndComeToRestInAgreement) {
    struct Peer {
        Wants wants;
        bool we_start;    // we send our start offers
        bool they_start;  // the other end asks for all it wants at the same time
        const char* why;
    };
    const Peer peers[] = {
        {Wants::kMirror, true, false, "a client that agrees to everything we want"},
        {Wants::kNothing, true, false, "a client that refuses everything"},
        {Wants::kMirror, true, true, "a client that offers the same at the same time"},
        {Wants::kContrary, true, true, "a client that wants just what we refuse"},
        {Wants::kMirror, false, true, "a door: the client asks and we only answer"},
        {Wants::kContrary, false, true, "a door whose client asks for what we refuse"},
    };
    for (const Peer& p : peers) {
        SCOPED_TRACE(p.why);
        Telnet ours;
        Telnet theirs;
        TelnetReplies to_them;
        TelnetReplies to_us;
        for (std::size_t i = 0; i < theirs.options.size(); ++i) {
            const TelnetOption& mine = ours.options[i];
            TelnetOption& o = theirs.options[i];
            o.want_us = p.wants == Wants::kMirror     ? mine.want_him
                        : p.wants == Wants::kContrary ? !mine.want_him
                                                      : false;
            o.want_him = p.wants == Wants::kMirror     ? mine.want_us
                         : p.wants == Wants::kContrary ? !mine.want_us
                                                       : false;
        }
        if (p.we_start) telnet_start(ours, to_them);
        if (p.they_start) {
            for (const TelnetOption& o : theirs.options) {
                if (o.want_us) telnet_ask(theirs, o.code, TelnetSide::kUs, true, to_us);
                if (o.want_him) telnet_ask(theirs, o.code, TelnetSide::kHim, true, to_us);
            }
        }
        int rounds = 0;
        while ((to_them.size > 0 || to_us.size > 0) && rounds < 10) {
            const Bytes a = taken(to_them);
            const Bytes b = taken(to_us);
            for (std::uint8_t byte : a)
                telnet_receive(theirs, byte, to_us);
            for (std::uint8_t byte : b)
                telnet_receive(ours, byte, to_them);
            ++rounds;
        }
        EXPECT_LE(rounds, 3) << "the exchange did not come to rest";
        for (std::size_t i = 0; i < ours.options.size(); ++i) {
            const TelnetOption& m = ours.options[i];
            const TelnetOption& t = theirs.options[i];
            SCOPED_TRACE(int(m.code));
            EXPECT_EQ(m.us, t.him) << "both ends agree on our side";
            EXPECT_EQ(m.him, t.us) << "both ends agree on the client's side";
            const bool asked = p.we_start || p.they_start;
            EXPECT_EQ(m.us, asked && m.want_us && t.want_him ? kYes : kNo);
            EXPECT_EQ(m.him, asked && m.want_him && t.want_us ? kYes : kNo);
        }
    }
}

// ---- Terminal type ----

TEST(TelnetTerminalType, AsksForTheNameOnceWhenTheClientAgrees) {
    {
        SCOPED_TRACE("the client answers our DO");
        Telnet telnet;
        TelnetReplies replies;
        telnet_start(telnet, replies);
        taken(replies);
        EXPECT_EQ(feed(telnet, {kIac, kWill, kTtype}).replies, kAskName);
        EXPECT_EQ(feed(telnet, {kIac, kWill, kTtype}).replies, Bytes{});
    }
    {
        SCOPED_TRACE("the client offers first (a door); off and on again asks no more");
        Telnet telnet;
        EXPECT_EQ(feed(telnet, {kIac, kWill, kTtype}).replies,
                  (Bytes{kIac, kDo, kTtype} + kAskName));
        EXPECT_EQ(feed(telnet, {kIac, kWont, kTtype, kIac, kWill, kTtype}).replies,
                  (Bytes{kIac, kDont, kTtype, kIac, kDo, kTtype}));
    }
    {
        SCOPED_TRACE("the client refuses");
        Telnet telnet;
        TelnetReplies replies;
        telnet_start(telnet, replies);
        taken(replies);
        EXPECT_EQ(feed(telnet, {kIac, kWont, kTtype}).replies, Bytes{});
        EXPECT_FALSE(telnet.terminal_type_asked);
    }
}

Bytes name_is(const Bytes& name) {
    return Bytes{kIac, kSb, kTtype, kIs} + name + Bytes{kIac, kSe};
}

TEST(TelnetTerminalType, KeepsTheNameTheClientSends) {
    struct Case {
        Bytes in;
        std::string name;
        bool changed;
        const char* why;
    };
    const std::string forty(40, 'x');
    const Case cases[] = {
        {name_is(text("XTERM-256color")), "XTERM-256color", true, "case kept as sent"},
        {name_is(text("vt\x01"
                      "1\x7f"
                      "00\xc3")),
         "vt100", true, "bytes outside printable ASCII dropped"},
        {name_is(text("ab") + Bytes{kIac, kIac} + text("c")), "abc", true, "a doubled 255 dropped"},
        {name_is(text(forty + "yz")), forty, true, "longer than 40 bytes: cut to 40"},
        {name_is(text(std::string(62, 'n'))), std::string(40, 'n'), true,
         "the longest subnegotiation kept: option, IS and 62 bytes make 64"},
        {name_is(text(std::string(63, 'n'))), "", false, "one byte more: dropped whole"},
        {name_is({}), "", true, "an empty name is a name"},
        {{kIac, kSb, kTtype, kSend, kIac, kSe}, "", false, "SEND is ours to send, not a name"},
        {{kIac, kSb, kTtype, kIac, kSe}, "", false, "no IS byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Telnet telnet;
        const Fed fed = feed(telnet, c.in + text("ok"));
        EXPECT_EQ(name_of(telnet), c.name);
        EXPECT_EQ(telnet.terminal_type_changed, c.changed);
        EXPECT_EQ(fed.data, text("ok")) << "the data after it is intact";
    }
}

TEST(TelnetTerminalType, ABrokenSubnegotiationStillLetsItsCommandCount) {
    Telnet telnet;
    const Fed fed = feed(telnet, {kIac, kSb, kTtype, kIs, 'a', kIac, kWill, kSga, 'z'});
    EXPECT_FALSE(telnet.terminal_type_changed) << "the broken name is dropped";
    EXPECT_EQ(fed.replies, (Bytes{kIac, kDo, kSga}));
    EXPECT_EQ(fed.data, text("z"));
}

// ---- Window size ----

Bytes naws(const Bytes& body) {
    return Bytes{kIac, kSb, kNaws} + body + Bytes{kIac, kSe};
}

TEST(TelnetWindowSize, KeepsTheSizeOfAWellFormedReport) {
    struct Case {
        Bytes in;
        int columns, rows;
        bool changed;
        const char* why;
    };
    const Case cases[] = {
        {naws({0, 80, 0, 25}), 80, 25, true, "80 x 25"},
        {naws({1, 0, 0, 200}), 256, 200, true, "the high byte counts"},
        {naws({0, kIac, kIac, 0, 24}), 255, 24, true, "a 255 comes doubled"},
        {naws({kIac, kIac, kIac, kIac, kIac, kIac, kIac, kIac}), 65535, 65535, true,
         "the largest size, every byte doubled"},
        {naws({0, 0, 0, 0}), 0, 0, true, "zero: the client does not know"},
        {naws({0, 80, 0}), 0, 0, false, "too short: ignored"},
        {naws({0, 80, 0, 25, 0}), 0, 0, false, "too long: ignored"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Telnet telnet;
        const Fed fed = feed(telnet, c.in + text("k"));
        EXPECT_EQ(telnet.columns, c.columns);
        EXPECT_EQ(telnet.rows, c.rows);
        EXPECT_EQ(telnet.window_changed, c.changed);
        EXPECT_EQ(fed.data, text("k"));
    }
}

TEST(TelnetWindowSize, AResizeUpdatesTheSize) {
    Telnet telnet;
    feed(telnet, naws({0, 80, 0, 25}));
    telnet.window_changed = false;  // the caller acted on it
    feed(telnet, naws({0, 132, 0, 43}));
    EXPECT_TRUE(telnet.window_changed);
    EXPECT_EQ(telnet.columns, 132);
    EXPECT_EQ(telnet.rows, 43);
    telnet.window_changed = false;
    feed(telnet, naws({0, 100}));
    EXPECT_FALSE(telnet.window_changed) << "a malformed report leaves the size alone";
    EXPECT_EQ(telnet.columns, 132);
}

// ---- Data ----

TEST(TelnetData, TakesCommandsOutOfTheDataAndKeepsTheRest) {
    struct Case {
        Bytes in;
        Bytes data;
        bool interrupt;
        const char* why;
    };
    const Case cases[] = {
        {text("a\rb"), text("a\rb"), false, "CR then a character: both"},
        {{'\r', 0}, {'\r'}, false, "CR NUL: one Enter"},
        {text("\r\n"), text("\r"), false, "CR LF: one Enter"},
        {text("\r\r\n"), text("\r\r"), false, "CR, then CR LF: two Enters"},
        {{'\r', 0, 0}, {'\r', 0}, false, "only the first NUL after CR belongs to it"},
        {text("\n"), text("\n"), false, "LF alone is data"},
        {{'\r', kIac, kIac}, {'\r', 255}, false, "CR then IAC IAC"},
        {{kIac, kIac}, {255}, false, "IAC IAC: the data byte 255"},
        {{kIac, kIac, kIac, kIac}, {255, 255}, false, "two of them"},
        {{'a', kIac, kTelnetIp, 'b'}, text("ab"), true, "IP interrupts"},
        {{kIac, kTelnetBrk}, {}, true, "BRK interrupts"},
        {{'a', kIac, kTelnetNop, kIac, kTelnetDm, kIac, kTelnetGa, kIac, kTelnetAyt, kIac,
          kTelnetAo, kIac, kTelnetEc, kIac, kTelnetEl, kIac, kSe, 'b'},
         text("ab"),
         false,
         "NOP, DM, GA, AYT, AO, EC, EL and a stray SE are swallowed"},
        {{3}, {3}, false, "Ctrl-C as data is the key decoder's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Telnet telnet;
        const Fed fed = feed(telnet, c.in);
        EXPECT_EQ(fed.data, c.data);
        EXPECT_EQ(telnet.interrupt, c.interrupt);
        EXPECT_TRUE(fed.replies.empty());
    }
}

// The client's binary direction decides: with its WILL BINARY agreed, a CR it sends is Enter
// alone and what follows is a key of its own; our side's binary says nothing about how it
// sends, and an NVT's CR keeps its NUL or LF.
TEST(TelnetData, BinaryFromTheClientMakesEveryCrOneKey) {
    const Bytes client_binary = {kIac, kWill, kBinary};
    const Bytes our_binary = {kIac, kDo, kBinary};
    struct Case {
        Bytes negotiation;  // fed first, with the answers it gets
        Bytes in;
        Bytes data;
        const char* why;
    };
    const Case cases[] = {
        {client_binary, text("\r\n"), text("\r\n"), "CR LF: Enter, then Ctrl-J"},
        {client_binary, {'\r', 0}, {'\r', 0}, "CR NUL: Enter, then Ctrl-@"},
        {client_binary, text("\r\r\n"), text("\r\r\n"), "CR, CR, LF: three keys"},
        {client_binary, text("a\rb"), text("a\rb"), "CR then a character, as before"},
        {client_binary, {'\r', kIac, kIac}, {'\r', 255}, "CR then IAC IAC"},
        {client_binary + our_binary, text("\r\n"), text("\r\n"), "binary both ways"},
        {our_binary, text("\r\n"), text("\r"), "only ours: the client's CR LF is one Enter"},
        {our_binary, {'\r', 0}, {'\r'}, "only ours: CR NUL is one Enter"},
        {client_binary + Bytes{kIac, kWont, kBinary}, text("\r\n"), text("\r"),
         "the client back to NVT: CR LF is one Enter again"},
        {{kIac, kDont, kBinary}, text("\r\n"), text("\r"), "no binary at all: an NVT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Telnet telnet;
        feed(telnet, c.negotiation);
        EXPECT_EQ(feed(telnet, c.in).data, c.data);
        // Byte by byte, each in a read of its own, the same.
        Telnet apart;
        feed(apart, c.negotiation);
        Bytes data;
        for (std::uint8_t b : c.in)
            data = data + feed(apart, {b}).data;
        EXPECT_EQ(data, c.data) << "fed a byte at a time";
    }
}

TEST(TelnetData, DropsAnOverlongSubnegotiationWhole) {
    Telnet telnet;
    Bytes body(64, 10);  // option NAWS and 64 more bytes: one past the 64 kept
    const Fed fed = feed(telnet, naws(body) + text("after"));
    EXPECT_EQ(fed.data, text("after"));
    EXPECT_FALSE(telnet.window_changed);
    feed(telnet, naws({0, 80, 0, 25}));
    EXPECT_TRUE(telnet.window_changed) << "the next subnegotiation is read afresh";
    EXPECT_EQ(telnet.columns, 80);
}

// Everything at once, fed in two calls cut at every place, with the replies taken at the cut
// as the caller's flush takes them: the same data, replies and record as in one go.
TEST(TelnetData, ASequenceCutAnywhereGivesTheSameResult) {
    const Bytes all = text("hi\r") + Bytes{0} + Bytes{kIac, kWill, kTtype} +
                      naws({0, kIac, kIac, 0, 30}) + text("\r\n") + name_is(text("ANSI")) +
                      Bytes{kIac, kDo, kStatus, kIac, kIac, kIac, kTelnetIp, 'x', '\r', 'y'};
    Telnet whole;
    const Fed once = feed(whole, all);
    ASSERT_EQ(once.data, text("hi\r\r\xffx\ry"));
    ASSERT_EQ(name_of(whole), "ANSI");
    for (std::size_t cut = 0; cut <= all.size(); ++cut) {
        SCOPED_TRACE(cut);
        Telnet telnet;
        const Fed first = feed(telnet, Bytes(all.begin(), all.begin() + static_cast<long>(cut)));
        const Fed second = feed(telnet, Bytes(all.begin() + static_cast<long>(cut), all.end()));
        EXPECT_EQ(first.data + second.data, once.data);
        EXPECT_EQ(first.replies + second.replies, once.replies);
        EXPECT_EQ(name_of(telnet), "ANSI");
        EXPECT_EQ(telnet.columns, 255);
        EXPECT_EQ(telnet.rows, 30);
        EXPECT_TRUE(telnet.interrupt);
    }
}

TEST(TelnetData, FloodsGrowNothing) {
    {
        SCOPED_TRACE("a never-ending subnegotiation, then its end and data");
        Telnet telnet;
        TelnetReplies replies;
        telnet_receive(telnet, kIac, replies);
        telnet_receive(telnet, kSb, replies);
        for (int i = 0; i < 100000; ++i) {
            telnet_receive(telnet, static_cast<std::uint8_t>(i % 250), replies);
            ASSERT_LE(telnet.sub_length, Telnet::kSubnegotiationCapacity);
        }
        EXPECT_EQ(feed(telnet, Bytes{kIac, kSe} + text("x")).data, text("x"));
        EXPECT_EQ(replies.size, 0u);
    }
    {
        SCOPED_TRACE("IAC after IAC: data 255s, no commands");
        Telnet telnet;
        const Fed fed = feed(telnet, Bytes(100001, kIac));
        EXPECT_EQ(fed.data, Bytes(50000, 255));
        EXPECT_EQ(telnet.state, TelnetState::kIac);
        EXPECT_TRUE(fed.replies.empty());
    }
}

TEST(TelnetReplyBuffer, AFullFlushWindowOfTheWorstRequestsFitsAfterTheOffers) {
    // Each pattern is fed for the most bytes the caller feeds between two flushes.
    const Bytes patterns[] = {
        {kIac, kWill, kNewEnviron},                  // refusals, 3 reply bytes each
        {kIac, kWill, kTtype, kIac, kWont, kTtype},  // terminal type on and off
        {kIac, kDo, kEcho, kIac, kDont, kEcho},      // echo on and off
    };
    for (const Bytes& pattern : patterns) {
        Telnet telnet;
        TelnetReplies replies;
        telnet_start(telnet, replies);
        for (std::size_t i = 0; i < kMostTelnetBytesPerFlush; ++i)
            telnet_receive(telnet, pattern[i % pattern.size()], replies);
        EXPECT_FALSE(replies.dropped);
        EXPECT_GT(replies.size, kMostTelnetBytesPerFlush) << "the pattern did make replies";
    }
}

TEST(TelnetReplyBuffer, AFullBufferDropsWholeRepliesOnly) {
    Telnet telnet;
    TelnetReplies replies;
    for (int i = 0; i < 10000; ++i) {
        for (std::uint8_t b : {kIac, kDo, kStatus})
            telnet_receive(telnet, b, replies);
        ASSERT_LE(replies.size, TelnetReplies::kCapacity);
    }
    EXPECT_TRUE(replies.dropped);
    EXPECT_EQ(replies.size % 3, 0u) << "never half a command";
    EXPECT_EQ(replies.bytes[replies.size - 3], kIac);
}

// ---- Output ----

TEST(TelnetOutput, DoublesIacAndSendsALoneCrAsCrNulOutsideBinary) {
    struct Case {
        Bytes in;
        bool binary;
        Bytes out;
        const char* why;
    };
    const Case cases[] = {
        {{}, false, {}, "nothing"},
        {{'a', 255, 'b'}, true, {'a', 255, 255, 'b'}, "255 doubled in binary"},
        {{255, 255}, false, {255, 255, 255, 255}, "and outside it"},
        {text("a\r\nb"), false, text("a\r\nb"), "CR LF goes as it is"},
        {text("\rx"), false, {'\r', 0, 'x'}, "a CR alone gets its NUL"},
        {text("x\r"), false, {'x', '\r', 0}, "also at the end of what is sent"},
        {text("\r\r\n"), false, {'\r', 0, '\r', '\n'}, "CR, then CR LF"},
        {text("\rx\r"), true, text("\rx\r"), "binary sends CR as it is"},
        {{255, '\r'}, false, {255, 255, '\r', 0}, "both rules at once"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Bytes out(2 * c.in.size() + 1, 0xAA);
        const std::size_t n = telnet_escape_output(c.in, out.data(), c.binary);
        EXPECT_LE(n, 2 * c.in.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(n)), c.out);
    }
}

TEST(TelnetOutput, BinaryOutFollowsOurSideOfTheOption) {
    Telnet telnet;
    TelnetReplies replies;
    telnet_start(telnet, replies);
    EXPECT_FALSE(telnet_binary_out(telnet));
    feed(telnet, {kIac, kDo, kBinary});
    EXPECT_TRUE(telnet_binary_out(telnet));
    EXPECT_FALSE(telnet_option_on(telnet, kBinary, TelnetSide::kHim)) << "each side apart";
    feed(telnet, {kIac, kDont, kBinary});
    EXPECT_FALSE(telnet_binary_out(telnet));
}

// ---- Terminal types ----

TEST(TerminalType, TellsUnicodeTerminalsFromBulletinBoardClients) {
    struct Case {
        std::string_view name;
        bool unicode;
    };
    const Case cases[] = {
        {"xterm", true},
        {"XTERM-256COLOR", true},
        {"xterm-kitty", true},
        {"ansi-256color", true},
        {"konsole-direct", true},
        {"screen", true},
        {"screen.xterm", true},
        {"tmux-256color", true},
        {"rxvt-unicode", true},
        {"rxvt-unicode-256color", true},
        {"urxvt", true},
        {"gnome", true},
        {"gnome-terminal", true},
        {"konsole", true},
        {"vte", true},
        {"alacritty", true},
        {"kitty", true},
        {"foot", true},
        {"foot-extra", true},
        {"wezterm", true},
        {"st", true},
        {"st-256color", true},
        {"iTerm2.app", true},
        {"mintty", true},
        {"PuTTY", true},
        {"putty-256color", true},
        {"linux", true},
        {"contour", true},
        {"ansi", false},
        {"ANSI", false},
        {"ansi-bbs", false},
        {"pcansi", false},
        {"syncterm", false},
        {"SyncTERM", false},
        {"vt100", false},
        {"VT102", false},
        {"vt220", false},
        {"dumb", false},
        {"unknown", false},
        {"", false},
        {"rxvt", false},
        {"stx", false},
        {"alacritty2", false},
        {"linux-m", false},
        {"256color", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(terminal_type_is_unicode(c.name), c.unicode);
    }
}

}  // namespace
}  // namespace darerod
