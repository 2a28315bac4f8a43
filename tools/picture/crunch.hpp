// The encoder of the crunched screen format ("crunch"), and the C++ constant data the build
// makes of a master's crunched bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "picture/picture.hpp"

namespace darerod {

// The shortest codes that draw every written cell of `picture` exactly and leave its unwritten
// cells alone, drawn from the picture's top-left cell. Throws for a picture wider than the
// screen or with an unwritten cell before a written one on its row.
std::vector<std::uint8_t> crunch(const Picture& picture);

// "artist_form" -> "kArtistFormImage"; throws unless the name is lower case words joined by "_".
std::string image_constant_name(std::string_view picture_name);

// The generated C++ file defining the picture's ScreenImage; `master_path` is named in its
// "do not edit" line.
std::string crunched_source(std::string_view picture_name, std::string_view master_path,
                            const Picture& picture);

}  // namespace darerod
