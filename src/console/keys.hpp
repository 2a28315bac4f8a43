// The key bytes the console's keyboard gives, DOS style: a character code, or 0 followed by
// a scan code for keys that have none. The menu, the field editor and the terminal's key
// decoder all speak these.
#pragma once

#include <cstdint>

namespace darerod {

// Character codes of the keys the program acts on.
constexpr std::uint8_t kKeyBackspace = 8;
constexpr std::uint8_t kKeyTab = 9;
constexpr std::uint8_t kKeyEnter = 13;
constexpr std::uint8_t kKeyEsc = 27;
constexpr std::uint8_t kKeySpace = 32;

// Scan codes, read after a 0. The letters H and P share these bytes and act alike.
constexpr std::uint8_t kScanUp = 72;
constexpr std::uint8_t kScanDown = 80;

// Bytes that put_char acts on instead of storing them.
constexpr std::uint8_t kBellByte = 7;
constexpr std::uint8_t kBackspaceByte = 8;
constexpr std::uint8_t kLineFeedByte = 10;
constexpr std::uint8_t kCarriageReturnByte = 13;

}  // namespace darerod
