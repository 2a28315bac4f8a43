// Whole applications through the program, from the menu key to the report file, compared
// byte for byte with golden files; Esc in the forms and the essay; the file's failures.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "forms/forms.hpp"
#include "report/application_file.hpp"
#include "support/menu_run.hpp"
#include "support/temp_dir.hpp"

namespace darerod {
namespace {

namespace fs = std::filesystem;

// The down arrow as two key bytes, 0 and 80 ("P"). The length is given because the leading zero
// would otherwise end the string at once.
const std::string kDown("\0P", 2);
const std::string kEnter = "\r";
const std::string kEsc = "\x1b";

// Types each line followed by Enter; an empty string becomes a bare Enter, which leaves a field
// empty or ends the essay.
std::string answers(const std::vector<std::string>& lines) {
    std::string keys;
    for (const std::string& l : lines)
        keys += l + kEnter;
    return keys;
}

// One answer for each of the twelve form fields, in the order they are asked.
const std::vector<std::string> kCoderAnswers = {
    "Zorro",          "Ann Bell", "555-0142",      "19",        "Sweden", "Lund", "ZiNK",
    "C, Pascal, asm", "6",        "USR 16.8k HST", "486DX2/66", "4"};

// Full answers of every field's length, starting with the bytes 0 and 255.
std::vector<std::string> full_answers() {
    // The maximum length of each field, in form order. An answer that fills its field tests the
    // limit without going over it.
    const int lengths[] = {27, 24, 12, 2, 26, 22, 19, 8, 12, 23, 20, 19};
    std::vector<std::string> out;
    for (int i = 0; i < 12; ++i) {
        // The explicit length keeps the zero byte. Letters then start at a different place for
        // each field, so swapped fields would show: the third answer is 0, 255 and "C" to "L",
        // while the fourth, with length 2, has no letters at all.
        std::string a("\0\xFF", 2);
        for (int j = 0; static_cast<int>(a.size()) < lengths[i]; ++j)
            a += static_cast<char>('A' + (i + j) % 26);
        out.push_back(a.substr(0, static_cast<std::size_t>(lengths[i])));
    }
    return out;
}

class ApplicationTest : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // The compiler may have recorded a relative source path, which is valid from the directory
        // the tests were started in and not from the temporary one. The base SetUp() has to run
        // first because old_cwd_ is used here.
        golden_ = fs::absolute(old_cwd_ / fs::path(__FILE__).parent_path() / "golden");
    }
    // The report and its golden file share a name, so the caller's expected name also checks how
    // the program built it from the initials and the kind.
    void expect_golden(const std::string& name) {
        ASSERT_TRUE(fs::exists(name)) << name << " was not written";
        EXPECT_EQ(read_file(name), read_file(golden_ / name)) << name;
    }
    // Runs the program with `keys`, then Esc on the menu, on the given date.
    void apply(const std::string& keys, Date date = {1994, 11, 15}) {
        // Date and keys are queued before the program runs, since run_menu() plays the whole
        // session. The added Esc leaves the menu that comes back after the application; without it
        // the program would still be waiting for a key.
        run.device.set_date(date);
        run.device.type(keys + kEsc);
        run_menu(run, 10'000'000);
        ASSERT_TRUE(run.outcome.ended) << (run.outcome.stopped ? run.outcome.stopped : "");
    }

    MenuRun run;
    fs::path golden_;
};

TEST_F(ApplicationTest, CoderApplicationAsInTheTypicalRun) {
    // Down and Enter choose the coder entry; then come the twelve answers, three essay lines, an
    // empty line that ends the essay, and the initials.
    apply(kDown + kEnter + answers(kCoderAnswers) +
          answers({"I code demos.", "I want to learn.", "ZiNK gets my best.", ""}) + "AB\r");
    EXPECT_EQ(run.outcome.ended->status, 0);
    expect_golden("AB-code.app");
    // The exact list of entries also shows that no temporary file is left beside the report.
    EXPECT_EQ(entries(), std::vector<std::string>{"AB-code.app"});
    // The menu came back with the coder entry highlighted and the eyes on it.
    EXPECT_EQ(run.shots.back().menu.selected_item, 2);
    EXPECT_EQ(run.device.notes(),
              (std::vector<std::string>{"applying", "wrote AB-code.app", "leaving"}))
        << "what a caller's log line tells";
}

TEST_F(ApplicationTest, ArtistWithFullAnswersEightLinesAndBytes0And255) {
    // Eight lines of 35 characters. No empty line follows: the essay ends by itself after the
    // eighth, so the next keys are already the initials.
    std::vector<std::string> essay;
    for (int k = 1; k <= 8; ++k)
        essay.push_back(std::to_string(k) + std::string(34, 'x'));
    std::string keys = kEnter;
    // A full field ends on Enter, which the editor waits for.
    keys += answers(full_answers()) + answers(essay) + "CD\r";
    apply(keys, {1994, 12, 5});
    expect_golden("CD-ansi.app");
}

TEST_F(ApplicationTest, CourierWithEmptyAnswersEmptyEssayAndEmptyInitials) {
    // Twelve Enters for the fields, one for the essay and one for the initials. With no initials
    // the file name begins directly with the dash.
    apply(kDown + kDown + kEnter + std::string(12, '\r') + kEnter + kEnter, {2000, 1, 1});
    expect_golden("-cour.app");
}

TEST_F(ApplicationTest, EscInAFieldWritesNoFileAndReturnsToTheMenu) {
    // Stops in every field in turn: `field` Enters skip the earlier ones, "ab" is typed into the
    // current one, the first Esc abandons the form and the second leaves the menu. A fresh run for
    // each keeps earlier keys and notes out.
    for (int field = 0; field < 12; ++field) {
        SCOPED_TRACE(field);
        MenuRun fresh;
        fresh.device.type(kEnter + std::string(static_cast<std::size_t>(field), '\r') + "ab" +
                          kEsc + kEsc);
        run_menu(fresh, 10'000'000);
        ASSERT_TRUE(fresh.outcome.ended);
        EXPECT_TRUE(entries().empty());
        EXPECT_TRUE(form_state().abort_flag);
        EXPECT_EQ(fresh.shots.back().menu.selected_item, 1);
        EXPECT_EQ(fresh.device.notes(),
                  (std::vector<std::string>{"applying", "abandoned", "leaving"}));
    }
}

TEST_F(ApplicationTest, EscInTheEssayOrInitialsStillWritesTheFile) {
    // Esc after some characters keeps them and asks the next line; Esc at the start of a line
    // ends the essay; Esc in the initials keeps what was typed.
    apply(kDown + kEnter + answers(kCoderAnswers) + "one" + kEsc + kEsc + "AB" + kEsc);
    const std::string report = read_file("AB-code.app");
    EXPECT_NE(report.find("one"), std::string::npos);
    // "one" survives the first Esc, and the second Esc, on the still empty next line, ends the
    // essay there.
    EXPECT_EQ(application_record().essay[0], Text("one"));
    EXPECT_TRUE(application_record().essay[1].empty());
}

TEST_F(ApplicationTest, LinesFromAnEarlierApplicationNeverSurviveBelowAnEmptyLine) {
    const std::string first =
        kDown + kEnter + answers(kCoderAnswers) +
        answers({"I code demos.", "I want to learn.", "ZiNK gets my best.", ""}) + "AB\r";
    // No arrow key is needed: the menu returns with the coder entry still highlighted, so Enter
    // picks it again and both reports get the same name.
    const std::string second = kEnter + answers(kCoderAnswers) + answers({"only", ""}) + "AB\r";
    apply(first + second);
    EXPECT_EQ(entries(), (std::vector<std::string>{"AB-code.app"})) << "the same name is replaced";
    const std::string report = read_file("AB-code.app");
    EXPECT_NE(report.find("only"), std::string::npos);
    EXPECT_EQ(report.find("I want to learn."), std::string::npos);
    // The record in memory is checked as well as the file, because old lines left there could
    // reach a later report.
    for (int line = 1; line < 8; ++line)
        EXPECT_TRUE(application_record().essay[line].empty());
}

TEST_F(ApplicationTest, AnotherKindWithTheSameInitialsGivesASecondFile) {
    const std::string coder = kDown + kEnter + answers(kCoderAnswers) + kEnter + "AB\r";
    // A single Down is enough here, as the highlight starts on the coder entry that was just used.
    const std::string courier = kDown + kEnter + std::string(12, '\r') + kEnter + "AB\r";
    apply(coder + courier);
    EXPECT_EQ(entries(), (std::vector<std::string>{"AB-code.app", "AB-cour.app"}));
}

TEST_F(ApplicationTest, InitialsWithASlashEndWithAPathErrorAndWriteNothing) {
    // The directory exists, so "A/B" would lead to a place where a file could be created; the test
    // shows that the name is refused nevertheless.
    fs::create_directory("A");
    // No closing Esc is queued, because the error ends the program before the menu returns.
    run.device.type(kEnter + std::string(12, '\r') + kEnter + "A/B\r");
    run_menu(run, 10'000'000);
    ASSERT_TRUE(run.outcome.ended);
    EXPECT_EQ(run.outcome.ended->ending, Ending::kRuntimeError);
    EXPECT_EQ(run.outcome.ended->status, 3);
    EXPECT_EQ(entries(), std::vector<std::string>{"A"});
    EXPECT_TRUE(fs::is_empty("A"));
    // The report stands at the cursor, which the initials field left near column 55.
    std::string screen;
    // All rows are joined before the search, so the test does not depend on where the message
    // stands or where it wraps.
    for (int y = 1; y <= 25; ++y)
        screen += final_text(1, y, 80);
    EXPECT_NE(screen.find("Runtime error 003 at application_file.cpp:"), std::string::npos);
}

// A coder application with initials AB, in a child process; returns its exit status.
int apply_as_coder_in_child() {
    // Gives 254 when the program did not end by itself, a value that the callers cannot mistake
    // for the 101 or 150 they expect.
    MenuRun child;
    child.device.type(kDown + kEnter + answers(kCoderAnswers) + kEnter + "AB\r" + kEsc);
    run_menu(child, 10'000'000);
    return child.outcome.ended ? child.outcome.ended->status : 254;
}

TEST_F(ApplicationTest, ShortWriteEndsWithError101AndKeepsTheEarlierReport) {
    write_plain("AB-code.app", "earlier");
    // The size limit would hold for the rest of the test process too, so it is set in a child that
    // ends with it.
    const int status = in_child([] {
        const rlimit limit{512, 512};  // so that the report's writes fail as on a full disk
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return apply_as_coder_in_child();
    });
    EXPECT_EQ(status, 101);
    // The old report must be intact and alone: a failed write may neither touch it nor leave a
    // partial file behind.
    EXPECT_EQ(read_file("AB-code.app"), "earlier");
    EXPECT_EQ(entries(), std::vector<std::string>{"AB-code.app"});
}

TEST_F(ApplicationTest, ReadOnlyDirectoryEndsWithError150AndKeepsTheEarlierReport) {
    write_plain("AB-code.app", "earlier");
    const int status = in_child([this] {
        // A machine that does not permit the mount is reported through the exit status, since the
        // skip has to be made in the parent. It is tested before the status is compared with 150.
        if (!make_read_only_in_this_process()) return kCannotMount;
        return apply_as_coder_in_child();
    });
    if (status == kCannotMount) GTEST_SKIP() << "this machine allows no private read-only mount";
    EXPECT_EQ(status, 150);
    EXPECT_EQ(read_file("AB-code.app"), "earlier");
}

TEST(ApplicationDate, FormatsMonthDayAndYear) {
    struct Case {
        Date date;
        const char* text;
    };
    // Covers all twelve months, because the names are not formed by one rule: May has two spaces
    // and no period, June, July and December have no period, and the others have one. Days are not
    // padded, as in "Dec 5, 1994".
    const Case cases[] = {
        {{1994, 11, 15}, "Nov. 15, 1994"}, {{1994, 12, 5}, "Dec 5, 1994"},
        {{1995, 1, 31}, "Jan. 31, 1995"},  {{1995, 2, 28}, "Feb. 28, 1995"},
        {{1995, 3, 1}, "Mar. 1, 1995"},    {{1995, 4, 10}, "Apr. 10, 1995"},
        {{1995, 5, 9}, "May  9, 1995"},    {{1995, 6, 30}, "June 30, 1995"},
        {{1995, 7, 4}, "July 4, 1995"},    {{1995, 8, 20}, "Aug. 20, 1995"},
        {{1995, 9, 11}, "Sep. 11, 1995"},  {{1995, 10, 3}, "Oct. 3, 1995"},
        {{2026, 12, 22}, "Dec 22, 2026"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_application_date(c.date).view(), c.text);
    }
}

}  // namespace
}  // namespace darerod
