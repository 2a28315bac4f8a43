// Golden screens of the whole program at moments a person sees: the menu after a few seconds
// of smoke, the coder form half filled in, the essay screen, and the closing screen. A changed
// picture or drawing step shows here as a readable diff of glyphs and colours.
// DAREROD_UPDATE_GOLDEN=1 rewrites the golden files (look at them before committing).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/menu_run.hpp"
#include "support/screen_dump.hpp"

namespace darerod {
namespace {

const std::filesystem::path kGolden = std::filesystem::path(__FILE__).parent_path() / "golden";

struct GoldenCase {
    const char* name;
    std::string keys;
    std::int64_t stop_at_ms;  // the run stops there, or ends by itself before
};

TEST(GoldenScreens, ShowThePicturesAndWhatTheProgramDrawsOverThem) {
    const GoldenCase cases[] = {
        {"menu", std::string("\0P", 2), 3700},
        {"coder_form", std::string("\0P\r", 3) + "Zorro\rAnn Bell\r555-0", 10'000},
        {"essay", std::string("\0P\r", 3) + std::string(12, '\r') + "I code demos.\rI wa", 10'000},
        {"closing", "\x1b", 100'000},
    };
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.name);
        MenuRun run;
        run.device.type(c.keys);
        run_menu(run, c.stop_at_ms);
        expect_screen_matches(console().cells, kGolden / (std::string(c.name) + ".txt"));
    }
}

}  // namespace
}  // namespace darerod
