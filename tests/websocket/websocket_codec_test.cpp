// The web road's own small codecs: SHA-1 against RFC 3174's vectors, base64 both ways, the
// accept key of RFC 6455's example, the headers of our frames, the frame reader fed the
// client's frames of every shape, whole and a byte at a time, and the request's list headers
// (If-None-Match, Accept-Encoding) read as RFC 9110 says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/http_request.hpp"
#include "network/sha1.hpp"
#include "network/websocket.hpp"
#include "support/websocket_peer.hpp"

namespace darerod {
namespace {

using testing::client_frame;
using testing::client_frame_header;

std::string hex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Sha1, GivesRfc3174sDigests) {
    struct Case {
        std::string message;
        const char* digest;
    };
    std::string
        ten_times;  // TEST4: "0123456701234567012345670123456701234567012345670123456701234567",
                    // ten times
    for (int i = 0; i < 80; ++i)
        ten_times += "01234567";
    const Case cases[] = {
        {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},          // TEST1
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // TEST2
         "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {std::string(1'000'000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},  // TEST3
        {ten_times, "DEA356A2CDDD90C7A7ECEDC5EBB563934F460452"},                    // TEST4
        {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},  // no block at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 60));
        EXPECT_EQ(hex(sha1(bytes_of(c.message))), c.digest);
    }
    // Every tail length around the block's end: 55 bytes fit one padded block, 56 need two.
    EXPECT_EQ(hex(sha1(bytes_of(std::string(55, 'a')))),
              "C1C8BBDC22796E28C0E15163D20899B65621D65A");
    EXPECT_EQ(hex(sha1(bytes_of(std::string(56, 'a')))),
              "C2DB330F6083854C99D4B5BFB6E8F29F201BE699");
    EXPECT_EQ(hex(sha1(bytes_of(std::string(64, 'a')))),
              "0098BA824B5C16427BD7A1122A5A442A25EC644D");
}

TEST(Base64, EncodesAndDecodesOnlyTheCanonicalForm) {
    struct Case {
        std::string bytes;
        const char* text;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},  // RFC 4648, 10
        {std::string("\xFF\xFE\x00", 3), "//4A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out(base64_length(c.bytes.size()), '?');
        base64_encode(bytes_of(c.bytes), out.data());
        EXPECT_EQ(out, c.text);
        std::uint8_t back[16];
        std::size_t n = 0;
        ASSERT_TRUE(base64_decode(c.text, back, sizeof back, n));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back), n), c.bytes);
    }
    for (const char* bad :
         {"Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm9v!A==", "Zm 9v", "=Zm9", "Zm9vYmFyYmF6"}) {
        SCOPED_TRACE(bad);
        std::uint8_t back[6];
        std::size_t n = 0;
        EXPECT_FALSE(base64_decode(bad, back, sizeof back, n)) << "decoded to " << n << " bytes";
    }
}

TEST(WebSocketHandshake, AcceptKeyOfRfc6455sExample) {
    const auto accept = websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_EQ(std::string(accept.data(), accept.size()), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketFrames, HeadersAndWrappingUseTheShortestLength) {
    struct Case {
        std::size_t length;
        std::string header;
    };
    const Case cases[] = {
        {0, std::string("\x82\x00", 2)},
        {125, "\x82\x7D"},
        {126, std::string("\x82\x7E\x00\x7E", 4)},
        {65535, "\x82\x7E\xFF\xFF"},
        {65536, std::string("\x82\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<std::uint8_t> out(kMostFrameHeaderBytes + c.length, 'x');
        const std::size_t n = websocket_wrap(out.data(), c.length);
        ASSERT_EQ(n, c.header.size() + c.length);
        EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(c.header.size())),
                  c.header);
        EXPECT_EQ(std::string(out.begin() + static_cast<long>(c.header.size()),
                              out.begin() + static_cast<long>(n)),
                  std::string(c.length, 'x'));
    }
    std::uint8_t close[kCloseFrameBytes];
    websocket_close_frame(1000, close);
    EXPECT_EQ(hex(close), "880203E8");
}

struct ReaderResult {
    std::string data;
    std::uint16_t close_code = 0;
    bool closed_by_client = false;
    std::string pong;  // the payload of the pong asked for; "-" if none
};

ReaderResult read_frames(const std::string& bytes, bool byte_at_a_time) {
    WebSocketReader reader;
    ReaderResult r;
    r.pong = "-";
    std::vector<std::uint8_t> out(bytes.size() + 1);
    const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t step = byte_at_a_time ? 1 : bytes.size();
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        const std::size_t n =
            websocket_receive(reader, in + at, std::min(step, bytes.size() - at), out.data());
        r.data.append(reinterpret_cast<char*>(out.data()), n);
        if (reader.pong_waiting) {
            reader.pong_waiting = false;
            r.pong.assign(reinterpret_cast<char*>(reader.pong_payload.data()), reader.pong_length);
        }
    }
    r.close_code = reader.close_code;
    r.closed_by_client = reader.closed_by_client;
    return r;
}

TEST(WebSocketReader, TakesMessagesAndControlFramesAndRefusesBrokenOnes) {
    const std::string iac_nops = [] {
        std::string s;
        for (int i = 0; i < 20000; ++i)
            s += "\xFF\xF1";
        return s;
    }();
    struct Case {
        std::string frames;
        std::string data;
        std::uint16_t close_code;
        std::string pong;
        const char* why;
    };
    const Case cases[] = {
        {client_frame(2, "\x1b[B"), "\x1b[B", 0, "-", "a binary message"},
        {client_frame(1, "AB"), "AB", 0, "-", "a text message carries the same bytes"},
        {client_frame(2, std::string(300, 'k')), std::string(300, 'k'), 0, "-", "16-bit length"},
        {client_frame(2, "\x1b", false) + client_frame(9, "p1") + client_frame(0, "[", false) +
             client_frame(0, "B"),
         "\x1b[B", 0, "p1", "fragments joined, a ping between them"},
        {client_frame(2, "", false) + client_frame(0, ""), "", 0, "-", "empty fragments"},
        {client_frame(9, "a") + client_frame(9, "b"), "", 0, "b", "the latest ping is answered"},
        {client_frame(10, "unasked"), "", 0, "-", "an unasked pong is ignored"},
        {client_frame(8, "\x03\xE8") + client_frame(2, "late"), "", 1000, "-",
         "a close ends reading: nothing after it counts"},
        {client_frame(8, ""), "", 1000, "-", "a close without a code"},
        {client_frame(8, "\x0F\xA0going"), "", 4000, "-", "an application's code, a reason"},
        {client_frame(2, "x", true, false), "", 1002, "-", "unmasked"},
        {client_frame(2, "x", true, true, 0x40), "", 1002, "-", "a reserved bit: no extension"},
        {client_frame(3, "x"), "", 1002, "-", "a reserved data opcode"},
        {client_frame(11, "x"), "", 1002, "-", "a reserved control opcode"},
        {client_frame(0, "x"), "", 1002, "-", "a continuation with no message"},
        {client_frame(2, "a", false) + client_frame(1, "b"), "a", 1002, "-",
         "a new message inside a fragmented one"},
        {client_frame(9, "p", false), "", 1002, "-", "a fragmented ping"},
        {client_frame(9, std::string(126, 'p')), "", 1002, "-", "a ping over 125 bytes"},
        {client_frame(8, "\x03"), "", 1002, "-", "a close with half a code"},
        {client_frame(8, "\x03\xED"), "", 1002, "-", "a close with 1005, which is never sent"},
        {client_frame_header(2, 65537), "", 1009, "-", "a message over 64 kB, at its header"},
        {client_frame(2, iac_nops, false) + client_frame_header(0, 30000), iac_nops, 1009, "-",
         "fragments over 64 kB in all"},
        {client_frame(2, std::string(65536, 'm')), std::string(65536, 'm'), 0, "-",
         "64 kB exactly"},
        {client_frame_header(2, 1ULL << 63), "", 1002, "-", "a length with its top bit set"},
        // Text is UTF-8, checked as it comes, across fragments; binary is not checked.
        {client_frame(1, "Zi\xC3\xB1 \xE2\x94\x80 \xF0\x9F\x98\x80"),
         "Zi\xC3\xB1 \xE2\x94\x80 \xF0\x9F\x98\x80", 0, "-",
         "text of 2-, 3- and 4-byte characters"},
        {client_frame(1, "Z\xC3", false) + client_frame(0, "\xB1"), "Z\xC3\xB1", 0, "-",
         "a character split between fragments"},
        {client_frame(1, "\xF0", false) + client_frame(0, "\x9F", false) + client_frame(9, "p") +
             client_frame(0, "\x98", false) + client_frame(0, "\x80!"),
         "\xF0\x9F\x98\x80!", 0, "p", "a character over three fragments, a ping between"},
        {client_frame(2, "\xFF\xFE\xC0\x80"), "\xFF\xFE\xC0\x80", 0, "-",
         "binary: any bytes (telnet's IAC)"},
        {client_frame(1, "ok\xFF"), "ok", 1007, "-", "text with a byte never in UTF-8"},
        {client_frame(1, "A\xC0\xAF"), "A", 1007, "-", "an overlong form (C0)"},
        {client_frame(1, "\xE0\x80\xAF"), "\xE0", 1007, "-", "an overlong three-byte form"},
        {client_frame(1, "\xED\xA0\x80"), "\xED", 1007, "-", "a surrogate"},
        {client_frame(1, "\xF4\x90\x80\x80"), "\xF4", 1007, "-", "past U+10FFFF"},
        {client_frame(1, "\x80"), "", 1007, "-", "a continuation byte alone"},
        {client_frame(1, "\xE2\x28\xA1"), "\xE2", 1007, "-",
         "a lead byte without its continuation"},
        {client_frame(1, "a\xE2\x82"), "a\xE2\x82", 1007, "-", "a message ending in a character"},
        {client_frame(1, "a\xE2", false) + client_frame(0, ""), "a\xE2", 1007, "-",
         "a fragmented message ending in a character"},
        {client_frame(1, "a\xE2", false) + client_frame(0, "\x82", false) + client_frame(0, "\x41"),
         "a\xE2\x82", 1007, "-", "a character broken in a later fragment"},
        {client_frame(2, "\xE2", true) + client_frame(1, "\x82"), "\xE2", 1007, "-",
         "a binary message's bytes begin no character of the next text"},
        {client_frame(8,
                      "\x03\xE8"
                      "bye \xE2\x80\x94 now"),
         "", 1000, "-", "a close's reason in UTF-8"},
        {client_frame(8, "\x03\xE8\xFF"), "", 1007, "-", "a close's reason not UTF-8"},
        {client_frame(8, "\x03\xE8\xE2\x80"), "", 1007, "-", "a close's reason cut in a character"},
    };
    for (const Case& c : cases) {
        for (bool byte_at_a_time : {false, true}) {
            SCOPED_TRACE(std::string(c.why) + (byte_at_a_time ? ", a byte at a time" : ""));
            const ReaderResult r = read_frames(c.frames, byte_at_a_time);
            EXPECT_EQ(r.data, c.data);
            EXPECT_EQ(r.close_code, c.close_code);
            EXPECT_EQ(r.pong, c.pong);
            EXPECT_EQ(r.closed_by_client, c.close_code != 0 && c.close_code != 1002 &&
                                              c.close_code != 1007 && c.close_code != 1009);
        }
    }
}

HeaderList list_of(std::initializer_list<std::string_view> lines) {
    HeaderList list;
    for (std::string_view line : lines)
        list.lines[list.count++] = line;
    return list;
}

TEST(HttpLists, IfNoneMatchComparesWeaklyAndReadsListsAndTheStar) {
    const std::string_view tag = "\"1f-5e.0\"";
    struct Case {
        HeaderList field;
        bool matches;
        const char* why;
    };
    const Case cases[] = {
        {list_of({}), false, "absent"},
        {list_of({"\"1f-5e.0\""}), true, "the tag itself"},
        {list_of({"W/\"1f-5e.0\""}), true, "weak: the weak comparison ignores W/"},
        {list_of({"\"aa\", W/\"bb\" ,\"1f-5e.0\""}), true, "the last in a list"},
        {list_of({"\"aa\"", "\"1f-5e.0\""}), true, "on a second field line"},
        {list_of({"*"}), true, "the star: any current file"},
        {list_of({",, \"1f-5e.0\","}), true, "empty list elements"},
        {list_of({"\"a,b\", \"1f-5e.0\""}), true, "a comma inside a tag"},
        {list_of({"\"1f-5e.0-gzip\""}), false, "another representation's tag"},
        {list_of({"\"1F-5E.0\""}), false, "tags are compared exactly"},
        {list_of({"1f-5e.0"}), false, "without quotes: not a tag"},
        {list_of({"w/\"1f-5e.0\""}), false, "a lower-case w/ is not the weak prefix"},
        {list_of({"\"aa\" \"1f-5e.0\""}), false, "no comma between: malformed, no match"},
        {list_of({"\"1f-5e.0"}), false, "an unclosed quote"},
        {list_of({""}), false, "empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(none_match_fails(c.field, tag), c.matches);
    }
}

TEST(HttpLists, AcceptEncodingChoosesGzipOnlyWhereTheClientTakesIt) {
    struct Case {
        HeaderList field;
        bool gzip;
        const char* why;
    };
    const Case cases[] = {
        {list_of({}), false, "absent: the client may decode nothing"},
        {list_of({""}), false, "empty: identity only"},
        {list_of({"gzip"}), true, "gzip"},
        {list_of({"gzip, deflate, br, zstd"}), true, "a browser's list"},
        {list_of({"GZip;Q=0.5"}), true, "names and q in any case, a weight above 0"},
        {list_of({"x-gzip"}), true, "x-gzip is gzip"},
        {list_of({"br", "gzip;q=0.1"}), true, "on a second field line"},
        {list_of({"gzip ; q=0.8"}), true, "spaces around the parameter"},
        {list_of({"gzip;q=0"}), false, "q=0 refuses"},
        {list_of({"gzip;q=0.000"}), false, "q=0.000 refuses"},
        {list_of({"*"}), true, "the star takes any coding"},
        {list_of({"*;q=0"}), false, "the star refusing every coding"},
        {list_of({"gzip;q=0, *"}), false, "gzip refused by name, whatever the star says"},
        {list_of({"*;q=0, gzip"}), true, "gzip named, whatever the star says"},
        {list_of({"identity, gzip;q=0.5"}), false, "identity preferred"},
        {list_of({"gzip;q=0.5, *"}), false, "the star gives identity a higher weight"},
        {list_of({"identity;q=0.5, gzip;q=0.5"}), true, "a tie: the smaller answer"},
        {list_of({"identity;q=0, gzip;q=0.2"}), true, "identity refused"},
        {list_of({"br, deflate"}), false, "codings we do not have"},
        {list_of({"gzip;q=2"}), false, "a weight over 1 is malformed: the element says nothing"},
        {list_of({"gzip;q=0.0001"}), false, "more than three decimals"},
        {list_of({"gzip;q"}), false, "a parameter without a value"},
        {list_of({"gzipper"}), false, "another name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(accepts_gzip(c.field), c.gzip);
    }
}

}  // namespace
}  // namespace darerod
