// Rendering .BIN exports with Debian's ansilove, where it is installed, and reading the size of
// the PNG it makes: the check that a renderer sees the width the SAUCE record gives.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace darerod {

struct PngSize {
    int width;
    int height;
    friend bool operator==(PngSize, PngSize) = default;
};

// The ansilove on PATH, if any.
inline std::optional<std::filesystem::path> find_ansilove() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::filesystem::path candidate = std::filesystem::path(dir) / "ansilove";
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Renders `bin` to `png` the way the width is meant to be taken: from its SAUCE record (-S).
inline bool render_with_ansilove(const std::filesystem::path& ansilove,
                                 const std::filesystem::path& bin,
                                 const std::filesystem::path& png) {
    const std::string command = "'" + ansilove.string() + "' -q -S -o '" + png.string() + "' '" +
                                bin.string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0 && std::filesystem::exists(png);
}

// Width and height from the PNG's IHDR chunk, which always comes first.
inline std::optional<PngSize> png_size(const std::filesystem::path& png) {
    std::ifstream in(png, std::ios::binary);
    unsigned char head[24] = {};
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return std::nullopt;
    if (std::string(reinterpret_cast<char*>(head), 8) != "\x89PNG\r\n\x1A\n" ||
        std::string(reinterpret_cast<char*>(head) + 12, 4) != "IHDR")
        return std::nullopt;
    auto big_endian = [&](int at) {
        return static_cast<int>(head[at] << 24 | head[at + 1] << 16 | head[at + 2] << 8 |
                                head[at + 3]);
    };
    return PngSize{big_endian(16), big_endian(20)};
}

}  // namespace darerod
