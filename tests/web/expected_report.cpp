// Prints the report that darerod writes for the given keys on the virtual device, dated as
// given: what a report written from the browser must equal byte for byte.
//   web_expected_report YYYY-MM-DD < keys
// The keys are bytes as the program reads them (Down is 0 80, Enter 13, Backspace 8); they
// should end the program (Esc on the menu). The run happens in a fresh temporary directory;
// the one report written there goes to standard output.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "support/menu_run.hpp"

namespace {

constexpr std::int64_t kStopAtMs = 10'000'000;  // virtual time; a whole application takes less

bool parse_date(const char* text, darerod::Date& date) {
    char end = 0;
    return std::sscanf(text, "%4d-%2d-%2d%c", &date.year, &date.month, &date.day, &end) == 3;
}

}  // namespace

int main(int argc, char** argv) {
    darerod::Date date{};
    if (argc != 2 || !parse_date(argv[1], date)) {
        std::cerr << "usage: web_expected_report YYYY-MM-DD < keys\n";
        return 2;
    }
    const std::string keys{std::istreambuf_iterator<char>(std::cin),
                           std::istreambuf_iterator<char>()};
    std::string dir = (std::filesystem::temp_directory_path() / "darerod-report-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) return 1;
    const std::filesystem::path start = std::filesystem::current_path();
    std::filesystem::current_path(dir);

    darerod::MenuRun run;
    run.device.set_date(date);
    run.device.type(keys);
    darerod::run_menu(run, kStopAtMs);
    std::filesystem::current_path(start);

    std::vector<std::filesystem::path> reports;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        reports.push_back(entry.path());
    if (reports.size() == 1) {
        std::ifstream in(reports[0], std::ios::binary);
        std::cout << in.rdbuf();
    }
    std::filesystem::remove_all(dir);
    if (reports.size() != 1 || !run.outcome.ended) {
        std::cerr << "web_expected_report: " << reports.size()
                  << " reports written, not one, or the program did not end\n";
        return 1;
    }
    return 0;
}
