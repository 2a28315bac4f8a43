// Golden screens for tests: the console grid as its text form ("DaRERod screen 80x25"), compared
// with a checked-in dump, and exported as a .BIN for ansilove to render.
#pragma once

#include <filesystem>
#include <string>

#include "console/console.hpp"

namespace darerod {

// The environment variable that, set to 1, makes expect_screen_matches write the golden files.
constexpr const char* kUpdateGoldenVariable = "DAREROD_UPDATE_GOLDEN";

std::string screen_dump(const CellGrid& grid);

// Fails the running test, at the caller's line, unless `grid` dumps to the text of `golden`.
// The failure shows the first differing row, expected and observed, and the observed dump is
// written beside the golden file as <golden>.observed (removed again once the screen matches).
void expect_screen_matches(const CellGrid& grid, const std::filesystem::path& golden,
                           CodeLocation where = {});

void write_screen_bin(const CellGrid& grid, const std::filesystem::path& path);

}  // namespace darerod
