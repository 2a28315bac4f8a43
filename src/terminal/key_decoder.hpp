// The terminal's keyboard: turns the bytes a terminal sends (escape sequences, UTF-8 or code
// page 437 characters) into the console's key bytes, DOS style, as a pure state machine that
// needs no terminal. It writes a KeyDecoder and a KeyRing; the terminal device feeds both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace darerod {

// How long a lone Esc waits for the byte that would make it the start of a sequence. Short
// enough that Esc answers at once to a person; long enough for the rest of a key's sequence,
// which the terminal writes in one go and a network link carries in one packet or in two
// that follow each other within a few milliseconds.
constexpr int kLoneEscWaitMs = 50;
// Once "Esc [" or "Esc O" has come, the bytes are surely a key's sequence, so the decoder
// waits longer for the rest of it before it gives the sequence up as broken.
constexpr int kSequenceWaitMs = 250;

// Key bytes in arrival order, in storage of the owner's. Large enough for a pasted paragraph. It
// counts its keys as they come and go, so that a limit on the keys waiting (a keyboard buffer's)
// is kept key by key at a constant cost: a key beyond the limit, or beyond the storage, is
// dropped as it comes, and `dropped` says so.
struct KeyRing {
    static constexpr std::size_t kCapacity = 4096;
    // The keys, from head on, wrapping round; only the `count` from head hold anything. Apart
    // from the ring's counts: a caller who types nothing never touches its pages, which are
    // then never the caller's own, and the counts share a page with what every frame reads.
    using Storage = std::array<std::uint8_t, kCapacity>;

    // Only bound here: the storage may be a member of the owner's, not yet constructed.
    explicit KeyRing(Storage& storage) : bytes(storage) {}

    Storage& bytes;
    std::size_t head = 0;       // index of the oldest key, 0 .. kCapacity-1
    std::size_t count = 0;      // key bytes waiting, 0 .. kCapacity
    std::size_t keys = 0;       // keys waiting, a 0 and its scan code as one
    std::size_t limit = 0;      // keys kept at most; 0: as many as fit
    bool dropped = false;       // a key was dropped; whoever acts on it clears it
    bool pair_open = false;     // the newest byte is a 0: the next one pushed is its scan code
    bool drop_scan = false;     // a 0 was dropped: the next byte pushed, its scan code, goes too
    bool scan_at_head = false;  // the oldest byte is the scan code of a 0 already taken
};

// A ring with storage of its own, where no page matters (tests, tools).
struct KeyRingStorage {
    KeyRing::Storage storage;
};
struct OwnKeyRing : KeyRingStorage, KeyRing {
    OwnKeyRing() : KeyRing(storage) {}
};

bool key_ring_empty(const KeyRing& ring);
std::size_t key_ring_room(const KeyRing& ring);
// True while the keys waiting are as many as the limit allows: the next key is dropped.
bool key_ring_full(const KeyRing& ring);
// Adds a key byte; one beyond the limit or the storage is dropped (a 0 with its scan code).
void key_ring_push(KeyRing& ring, std::uint8_t key);
// Takes the oldest key byte; the ring must not be empty.
std::uint8_t key_ring_pop(KeyRing& ring);
// Keys waiting, a 0 and its scan code counting as one key.
std::size_t key_ring_keys(const KeyRing& ring);
// Drops the newest key, both bytes of a 0 and its scan code; the ring must not be empty.
void key_ring_drop_newest(KeyRing& ring);
// Keeps at most `keys` keys waiting from now on (0: no limit); the newest beyond it go now.
void key_ring_limit(KeyRing& ring, std::size_t keys);

enum class DecoderState : std::uint8_t {
    kGround,         // between keys
    kEscape,         // after Esc: a lone Esc, an Alt key or the start of a sequence
    kCsi,            // inside "Esc [ ..."
    kSs3,            // inside "Esc O ..."
    kLinuxFunction,  // after "Esc [ [", the Linux console's F1-F5
    kUtf8,           // inside a UTF-8 character
};

// A terminal's answer to a request for the cursor position.
struct PositionReport {
    int row = 0;     // 1-65535
    int column = 0;  // 1-65535
};

struct KeyDecoder {
    static constexpr int kMostValues = 8;     // numeric parameters kept of a sequence
    static constexpr int kMostValue = 65535;  // larger parameters count as broken

    bool utf8_input = true;  // the terminal sends UTF-8, else code page 437
    DecoderState state = DecoderState::kGround;
    // The sequence being read.
    std::array<int, kMostValues> values{};  // numeric parameters, 0 when left out
    int value_count = 0;                    // parameters begun, 0 .. kMostValues
    std::uint8_t private_marker = 0;        // '<', '=', '>' or '?' before the parameters, or 0
    std::uint8_t intermediate = 0;          // the one byte 0x20-0x2F before the final, or 0
    bool broken = false;                    // too long or malformed: swallowed at its end
    // The UTF-8 character being read.
    std::array<char, 4> utf8{};  // its bytes so far
    int utf8_length = 0;         // bytes so far, 1-3 while reading
    int utf8_needed = 0;         // bytes the lead byte announces, 2-4
    bool alt = false;            // an Esc came before the character

    // What the decoder saw besides keys; the device clears each when it has acted on it.
    bool bell = false;                 // a character was refused: code page 437 lacks it
    bool break_key = false;            // Ctrl-C was typed: the console's Ctrl-Break
    bool suspend_key = false;          // Ctrl-Z was typed: suspend the program
    bool synchronized_output = false;  // the terminal reported it has mode 2026
    bool attributes_reply = false;     // the terminal answered the device attributes query
    // The cursor position reports the device asked for ("Esc [ row ; column R"). Only while
    // one is awaited is such a sequence taken for a report: F3 with modifiers looks the same.
    // Terminals answer in the order they were asked, so the device tells the reports apart by
    // their order.
    static constexpr int kMostPositionsAwaited = 2;
    int positions_awaited = 0;  // asked for and not yet answered, 0 .. kMostPositionsAwaited
    std::array<PositionReport, kMostPositionsAwaited> positions{};  // the reports, oldest first
    int positions_reported = 0;  // reports come and not yet acted on; the device clears it
};

// Feeds one byte from the terminal.
void decode_key_byte(KeyDecoder& decoder, std::uint8_t byte, KeyRing& keys);
// The wait for the rest of a sequence has run out: a lone Esc becomes the Esc key, anything
// else begun is given up.
void decode_key_wait_over(KeyDecoder& decoder, KeyRing& keys);
// How long, after the last byte, the decoder waits for more before decode_key_wait_over;
// 0 when it waits for nothing.
int decoder_wait_ms(const KeyDecoder& decoder);

}  // namespace darerod
