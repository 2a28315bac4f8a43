// libFuzzer target for the key decoder: any bytes from a terminal, with the wait for more
// running out wherever a 0xFF byte stands. Whatever comes, a key 0 is always followed by its
// scan code, Ctrl-C and Ctrl-Z never arrive as keys, and no wait outlasts its end. With a
// keyboard buffer's limit (from the first byte) the keys pile up until a 0xFE takes them: never
// more than the limit wait, and the ring's count of keys is always its bytes' count.
#include <cstdint>
#include <cstdlib>

#include "terminal/key_decoder.hpp"

namespace {

constexpr std::uint8_t kWaitOver = 0xFF;
constexpr std::uint8_t kTakeKeys = 0xFE;  // with a limit: the program takes what waits

// Keys in a copy of the ring, counted from its bytes.
std::size_t recount(darerod::KeyRing ring) {
    std::size_t keys = 0;
    for (; !darerod::key_ring_empty(ring); ++keys)
        if (darerod::key_ring_pop(ring) == 0 && !darerod::key_ring_empty(ring))
            darerod::key_ring_pop(ring);
    return keys;
}

void check_and_drain(darerod::KeyRing& ring) {
    while (!darerod::key_ring_empty(ring)) {
        const std::uint8_t key = darerod::key_ring_pop(ring);
        if (key == 3 || key == 26) std::abort();                      // requests, never keys
        if (key == 0 && darerod::key_ring_empty(ring)) std::abort();  // a 0 without its scan code
        if (key == 0) darerod::key_ring_pop(ring);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    darerod::KeyDecoder decoder;
    decoder.utf8_input = (data[0] & 1) != 0;
    const std::size_t limit = (data[0] >> 1) & 0x0F;  // 0: none, and every key taken at once
    darerod::OwnKeyRing ring;
    darerod::key_ring_limit(ring, limit);
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == kWaitOver)
            darerod::decode_key_wait_over(decoder, ring);
        else if (data[i] != kTakeKeys)
            darerod::decode_key_byte(decoder, data[i], ring);
        if (darerod::key_ring_keys(ring) != recount(ring)) std::abort();
        if (limit != 0 && darerod::key_ring_keys(ring) > limit) std::abort();
        if (limit == 0 || data[i] == kTakeKeys) check_and_drain(ring);
    }
    darerod::decode_key_wait_over(decoder, ring);
    check_and_drain(ring);
    if (darerod::decoder_wait_ms(decoder) != 0) std::abort();  // the wait over ends any sequence
    return 0;
}
