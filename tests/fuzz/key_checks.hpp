// What every fuzz target that feeds the key decoder checks of the keys it makes.
#pragma once

#include <cstdlib>

#include "terminal/key_decoder.hpp"

namespace darerod::fuzz {

// Takes every key out of the ring: a key 0 is always followed by its scan code.
inline void drain_keys(KeyRing& ring) {
    while (!key_ring_empty(ring)) {
        const std::uint8_t key = key_ring_pop(ring);
        if (key == 0) {
            if (key_ring_empty(ring)) std::abort();
            key_ring_pop(ring);
        }
    }
}

}  // namespace darerod::fuzz
