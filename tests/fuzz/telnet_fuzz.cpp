// libFuzzer target for the telnet layer and the key decoder behind it: any bytes from a
// client, the replies flushed every 512 bytes as the caller does. The replies never overflow
// and are whole commands, the record stays in valid states, and escaped output reads back.
#include <cstdint>
#include <cstdlib>

#include "fuzz/key_checks.hpp"
#include "network/telnet.hpp"
#include "terminal/key_decoder.hpp"

namespace {

using darerod::QQueue;
using darerod::QSide;
using darerod::QState;
using darerod::Telnet;
using darerod::TelnetReplies;

void check(bool ok) {
    if (!ok) std::abort();
}

void check_side(QSide side, bool wanted) {
    check(side.state <= QState::kWantYes && side.queue <= QQueue::kOpposite);
    if (side.state == QState::kNo || side.state == QState::kYes)
        check(side.queue == QQueue::kEmpty);
    if (!wanted) check(side.state == QState::kNo);  // an unwanted side is never asked for or agreed
}

void check_record(const Telnet& t) {
    check(t.state <= darerod::TelnetState::kCr);
    check(t.sub_length <= Telnet::kSubnegotiationCapacity);
    for (const darerod::TelnetOption& o : t.options) {
        check_side(o.us, o.want_us);
        check_side(o.him, o.want_him);
    }
    std::size_t n = 0;
    while (n < t.terminal_type.size() && t.terminal_type[n] != '\0') {
        check(t.terminal_type[n] >= 0x20 && t.terminal_type[n] <= 0x7E);
        ++n;
    }
    check(n <= Telnet::kTerminalTypeCapacity);
    check(t.columns >= 0 && t.columns <= 65535 && t.rows >= 0 && t.rows <= 65535);
}

// The replies are whole commands: IAC and a verb with an option, or the terminal type request.
void check_and_flush(TelnetReplies& r) {
    check(!r.dropped && r.size <= TelnetReplies::kCapacity);
    std::size_t i = 0;
    while (i < r.size) {
        check(r.size - i >= 3 && r.bytes[i] == darerod::kTelnetIac);
        const std::uint8_t verb = r.bytes[i + 1];
        if (verb == darerod::kTelnetSb) {
            check(r.size - i >= 6 && r.bytes[i + 2] == darerod::kOptionTerminalType &&
                  r.bytes[i + 3] == 1 && r.bytes[i + 4] == darerod::kTelnetIac &&
                  r.bytes[i + 5] == darerod::kTelnetSe);
            i += 6;
        } else {
            check(verb >= darerod::kTelnetWill && verb <= darerod::kTelnetDont);
            i += 3;
        }
    }
    r.size = 0;
}

// What the client's parser reads from our escaped output is what we meant to send, save that
// to an NVT's parser an LF after a CR (and in binary a NUL after a CR) is part of the CR.
void check_escape(const std::uint8_t* data, std::size_t size, bool binary) {
    constexpr std::size_t kMost = 1024;
    if (size > kMost) size = kMost;
    static std::uint8_t out[2 * kMost];
    const std::size_t n = darerod::telnet_escape_output({data, size}, out, binary);
    check(n <= 2 * size);
    Telnet reader;
    TelnetReplies replies;
    std::size_t expected = 0;  // index into data of the next byte that must come back
    for (std::size_t i = 0; i < n; ++i) {
        const int v = darerod::telnet_receive(reader, out[i], replies);
        if (v < 0) continue;
        while (expected < size && expected > 0 && data[expected - 1] == '\r' &&
               (data[expected] == '\n' || (binary && data[expected] == 0)))
            ++expected;
        check(expected < size && v == data[expected]);
        ++expected;
    }
    if (expected > 0 && expected < size && data[expected - 1] == '\r' &&
        (data[expected] == '\n' || (binary && data[expected] == 0)))
        ++expected;
    check(expected == size && replies.size == 0 && !reader.interrupt);
    if (!binary) return;
    // A reader that agreed to our binary (its DO to our WILL) gets every byte back as it was.
    Telnet binary_reader;
    constexpr std::uint8_t kWillBinary[] = {darerod::kTelnetIac, darerod::kTelnetWill,
                                            darerod::kOptionBinary};
    for (std::uint8_t b : kWillBinary)
        check(darerod::telnet_receive(binary_reader, b, replies) == -1);
    check(darerod::telnet_binary_in(binary_reader));
    replies.size = 0;
    expected = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int v = darerod::telnet_receive(binary_reader, out[i], replies);
        if (v < 0) continue;
        check(expected < size && v == data[expected]);
        ++expected;
    }
    check(expected == size && replies.size == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Telnet telnet;
    TelnetReplies replies;
    darerod::KeyDecoder decoder;
    darerod::OwnKeyRing ring;
    decoder.utf8_input = (data[0] & 1) != 0;
    if (data[0] & 2) telnet_start(telnet, replies);  // a telnet service; else a door
    std::size_t since_flush = 0;
    for (std::size_t i = 1; i < size; ++i) {
        const std::size_t before = replies.size;
        const int v = darerod::telnet_receive(telnet, data[i], replies);
        check(v >= -1 && v <= 255);
        check(replies.size - before <= darerod::kMostRepliesPerByte);
        check_record(telnet);
        if (v >= 0) darerod::decode_key_byte(decoder, static_cast<std::uint8_t>(v), ring);
        darerod::fuzz::drain_keys(ring);
        if (++since_flush == darerod::kMostTelnetBytesPerFlush) {
            check_and_flush(replies);
            since_flush = 0;
        }
    }
    check_and_flush(replies);
    check_escape(data + 1, size - 1, (data[0] & 4) != 0);
    return 0;
}
