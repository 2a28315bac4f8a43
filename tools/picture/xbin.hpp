// Picture masters: XBin files as the scene's editors save them. Reads the plain and the
// compressed form, writes the plain one; a (0, 0) tail of a row is the row's unwritten part.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "picture/picture.hpp"

namespace darerod {

constexpr int kXbinHeaderSize = 11;             // "XBIN", 0x1A, width, height, font height, flags
constexpr std::uint8_t kXbinPalette = 0x01;     // flag: a 48-byte palette follows the header
constexpr std::uint8_t kXbinFont = 0x02;        // flag: a font follows (the palette)
constexpr std::uint8_t kXbinCompressed = 0x04;  // flag: the cells are run-length compressed
constexpr std::uint8_t kXbinNonBlink = 0x08;    // flag: attribute bit 7 is a bright background
constexpr std::uint8_t kXbinWideFont = 0x10;    // flag: 512 glyphs, attribute bit 3 picks them
constexpr int kXbinFontHeight = 16;             // what the masters are written with

// Reads a master. Palette and font are skipped (the program has its own); a file that is short,
// malformed, or asks for bright backgrounds or 512 glyphs throws with a message saying so.
Picture read_xbin(std::span<const std::uint8_t> bytes);
Picture read_xbin_file(const std::filesystem::path& path);

// Writes a master, uncompressed. Throws for a picture a master cannot hold: an unwritten cell
// before a written one, or a written (0, 0) cell that would end its row and read back unwritten.
std::vector<std::uint8_t> write_xbin(const Picture& picture);

}  // namespace darerod
