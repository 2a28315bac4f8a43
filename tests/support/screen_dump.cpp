// The golden screen comparison and its failure report.
#include "screen_dump.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "picture/bin_export.hpp"
#include "picture/text_form.hpp"

namespace darerod {
namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        lines.push_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return lines;
}

// Line 1 is the header; each layer is a title line and then its 25 rows.
std::string place_of_line(std::size_t index) {
    constexpr const char* kLayers[] = {"glyphs", "foreground", "background"};
    constexpr std::size_t kLayerLines = kScreenRows + 1;
    if (index == 0 || index > 3 * kLayerLines) return "line " + std::to_string(index + 1);
    const std::size_t layer = (index - 1) / kLayerLines;
    const std::size_t row = (index - 1) % kLayerLines;
    if (row == 0) return std::string(kLayers[layer]) + " title";
    return std::string(kLayers[layer]) + " row " + std::to_string(row);
}

std::string first_difference(std::string_view expected, std::string_view observed) {
    const std::vector<std::string_view> want = lines_of(expected);
    const std::vector<std::string_view> got = lines_of(observed);
    std::size_t i = 0;
    while (i < want.size() && i < got.size() && want[i] == got[i])
        ++i;
    std::ostringstream out;
    out << "first difference at " << place_of_line(i) << " (line " << i + 1 << "):\n"
        << "  expected " << (i < want.size() ? want[i] : "(end of file)") << "\n"
        << "  observed " << (i < got.size() ? got[i] : "(end of file)") << "\n";
    return out.str();
}

bool updating_golden() {
    const char* value = std::getenv(kUpdateGoldenVariable);
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

std::string screen_dump(const CellGrid& grid) {
    return write_text_form(picture_from_grid(grid), TextFormKind::kScreen);
}

void expect_screen_matches(const CellGrid& grid, const std::filesystem::path& golden,
                           CodeLocation where) {
    const std::string observed = screen_dump(grid);
    std::filesystem::path observed_path = golden;
    observed_path += ".observed";
    std::error_code ignored;
    if (updating_golden()) {
        write_text_file(golden, observed);
        std::filesystem::remove(observed_path, ignored);
        return;
    }
    if (!std::filesystem::exists(golden)) {
        write_text_file(observed_path, observed);
        ADD_FAILURE_AT(where.file, static_cast<int>(where.line))
            << "no golden screen " << golden.string() << "; the observed one is in "
            << observed_path.string() << " (" << kUpdateGoldenVariable << "=1 accepts it)";
        return;
    }
    const std::string expected = read_text_file(golden);
    if (expected == observed) {
        std::filesystem::remove(observed_path, ignored);
        return;
    }
    write_text_file(observed_path, observed);
    ADD_FAILURE_AT(where.file, static_cast<int>(where.line))
        << "the screen differs from " << golden.string() << "\n"
        << first_difference(expected, observed) << "the observed screen is in "
        << observed_path.string();
}

void write_screen_bin(const CellGrid& grid, const std::filesystem::path& path) {
    write_binary_file(path, write_bin(picture_from_grid(grid), "DaRERod screen"));
}

}  // namespace darerod
