// libFuzzer target for the key decoder: any bytes from a terminal, with the wait for more
// running out wherever a 0xFF byte stands. Whatever comes, a key 0 is always followed by its
// scan code, Ctrl-C and Ctrl-Z never arrive as keys, and no wait outlasts its end.
#include <cstdint>
#include <cstdlib>

#include "terminal/key_decoder.hpp"

namespace {

constexpr std::uint8_t kWaitOver = 0xFF;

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
    darerod::KeyRing ring;
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == kWaitOver)
            darerod::decode_key_wait_over(decoder, ring);
        else
            darerod::decode_key_byte(decoder, data[i], ring);
        check_and_drain(ring);
    }
    darerod::decode_key_wait_over(decoder, ring);
    check_and_drain(ring);
    if (darerod::decoder_wait_ms(decoder) != 0) std::abort();  // the wait over ends any sequence
    return 0;
}
