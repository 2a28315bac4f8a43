// What the tests of the picture tools share: small pictures built cell by cell and the paths
// of the test picture and the masters.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "picture/picture.hpp"

namespace darerod {

inline const std::filesystem::path kSourceDir = DAREROD_SOURCE_DIR;
inline const std::filesystem::path kTestPictureMaster =
    kSourceDir / "tests/tools/data/test_picture.xb";
inline const std::filesystem::path kTestPictureText =
    kSourceDir / "tests/tools/data/test_picture.txt";
inline const std::filesystem::path kImagesDir = kSourceDir / "src/images";

// A picture `width` wide with one row per entry; cells a row does not give stay unwritten.
inline Picture picture_of_rows(int width, const std::vector<std::vector<Cell>>& rows) {
    Picture picture = make_picture(width, static_cast<int>(rows.size()));
    for (std::size_t y = 0; y < rows.size(); ++y)
        for (std::size_t x = 0; x < rows[y].size(); ++x)
            picture.set(static_cast<int>(x) + 1, static_cast<int>(y) + 1, rows[y][x]);
    return picture;
}

// `count` cells alike, to build rows with.
inline std::vector<Cell> cells(int count, Cell cell) {
    return std::vector<Cell>(static_cast<std::size_t>(count), cell);
}

inline std::vector<Cell> operator+(std::vector<Cell> a, const std::vector<Cell>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace darerod
