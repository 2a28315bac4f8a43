// The picture tool as the build and git run it: each subcommand on real files, its output and
// its exit status, and its messages for bad input.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "picture/crunch.hpp"
#include "picture/xbin.hpp"
#include "pictures.hpp"
#include "support/temp_dir.hpp"

namespace darerod {
namespace {

struct ToolRun {
    int status;          // exit status
    std::string output;  // standard output and standard error together
};

ToolRun run_tool(const std::string& arguments) {
    const std::string command =
        std::string("'") + DAREROD_PICTURE_TOOL + "' " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, "popen failed"};
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

class PictureTool : public TempDirTest {};

TEST_F(PictureTool, TextShowsTheMasterAsItsCommittedTextForm) {
    const ToolRun run = run_tool("text " + quoted(kTestPictureMaster));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, read_text_file(kTestPictureText));
}

TEST_F(PictureTool, MasterTurnsTheTextFormBackIntoTheSameFile) {
    const auto out = dir_ / "made.xb";
    const ToolRun run = run_tool("master " + quoted(kTestPictureText) + " " + quoted(out));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(read_binary_file(out), read_binary_file(kTestPictureMaster));
}

TEST_F(PictureTool, CrunchWritesTheGeneratedSource) {
    const auto out = dir_ / "menu_image.cpp";
    const ToolRun run = run_tool("crunch menu " + quoted(kTestPictureMaster) + " " + quoted(out));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(read_text_file(out), crunched_source("menu", kTestPictureMaster.string(),
                                                   read_xbin_file(kTestPictureMaster)));
}

TEST_F(PictureTool, StatsGiveSizeCellsAndCrunchedLength) {
    const Picture master = read_xbin_file(kTestPictureMaster);
    const ToolRun run = run_tool("stats " + quoted(kTestPictureMaster));
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.output.find("size      20x6\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("written   " + std::to_string(count_written(master)) + " cells\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("crunched  " + std::to_string(crunch(master).size()) + " bytes"),
              std::string::npos)
        << run.output;
    std::cout << "[ figures  ] picture stats test_picture.xb:\n" << run.output;
}

TEST_F(PictureTool, BinWritesTheExport) {
    const auto out = dir_ / "test.bin";
    const ToolRun run = run_tool("bin " + quoted(kTestPictureMaster) + " " + quoted(out));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(std::filesystem::file_size(out), 20u * 6 * 2 + 1 + 128);
}

TEST_F(PictureTool, FailuresSayWhatAndWhere) {
    const auto bad_text = dir_ / "bad.txt";
    write_text_file(bad_text, "DaRERod picture 2x1\nglyphs\n|ab|\nforeground\n|7|\n");
    const auto gap_text = dir_ / "gap.txt";
    write_text_file(gap_text,
                    "DaRERod picture 2x1\nglyphs\n| b|\nforeground\n|-7|\nbackground\n|-0|\n");
    const auto not_xbin = dir_ / "not.xb";
    write_text_file(not_xbin, "hello, world");
    struct Case {
        std::string arguments;
        int status;
        std::string message;  // a part of the output
        const char* why;
    };
    const Case cases[] = {
        {"master " + quoted(bad_text) + " " + quoted(dir_ / "out.xb"), 1,
         "picture: " + bad_text.string() + ": line 5: 1 cells where the picture has 2",
         "a malformed text form"},
        {"master " + quoted(gap_text) + " " + quoted(dir_ / "out.xb"), 1,
         "row 1, column 1: an unwritten cell before a written one", "a gap a master cannot hold"},
        {"text " + quoted(not_xbin), 1, "picture: " + not_xbin.string() + ": not an XBin file",
         "not a master"},
        {"stats " + quoted(dir_ / "missing.xb"), 1, "missing.xb: cannot be opened for reading",
         "no such file"},
        {"crunch Menu " + quoted(kTestPictureMaster) + " " + quoted(dir_ / "x.cpp"), 1,
         "\"Menu\" is no picture name", "a bad picture name"},
        {"", 2, "usage: picture text <master.xb>", "no subcommand"},
        {"text", 2, "usage:", "too few arguments"},
        {"draw " + quoted(kTestPictureMaster), 2, "usage:", "unknown subcommand"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const ToolRun run = run_tool(c.arguments);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.xb")) << "no master from a bad text form";
}

}  // namespace
}  // namespace darerod
