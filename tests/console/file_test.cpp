// Output files, for real, in a temporary directory: exact bytes, replacement that never
// destroys the earlier file, refused names, and failures that end through the error report.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "console/error_numbers.hpp"
#include "console/file.hpp"
#include "console/virtual_device.hpp"
#include "support/temp_dir.hpp"

namespace darerod {
namespace {

namespace fs = std::filesystem;

class FileTest : public TempDirTest {
  protected:
    // Writes a whole file through the console's file operations on a virtual device.
    static RunOutcome write_whole(std::string_view name, std::string_view line, int lines) {
        VirtualDevice device;
        return run_on(device, [&] {
            OutputFile file;
            file_create(file, name);
            for (int i = 0; i < lines; ++i) {
                file_write(file, line);
                file_write_line_end(file);
            }
            file_close(file);
        });
    }
};

TEST_F(FileTest, WritesExactlyTheBytesWithLineEnds) {
    const std::string line("a\0\xFF\xC9", 4);
    const RunOutcome outcome = write_whole("AB-code.app", line, 3);
    EXPECT_FALSE(outcome.ended) << "no error";
    EXPECT_EQ(read_file("AB-code.app"), line + "\r\n" + line + "\r\n" + line + "\r\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"AB-code.app"}) << "no temporary file is left";
}

TEST_F(FileTest, LongFilesPassThroughTheBuffer) {
    const std::string line(1000, 'x');
    write_whole("long.app", line, 20);
    EXPECT_EQ(read_file("long.app").size(), 20u * 1002u);
}

TEST_F(FileTest, NewFileGetsTheUsualPermissions) {
    const mode_t old_mask = ::umask(022);
    write_whole("new.app", "x", 1);
    ::umask(old_mask);
    EXPECT_EQ(fs::status("new.app").permissions(), fs::perms(0644));
}

TEST_F(FileTest, ReplacesAnEarlierFileAndKeepsItsPermissions) {
    write_plain("AB-ansi.app", std::string(5000, 'o'));
    ::chmod("AB-ansi.app", 0600);
    write_whole("AB-ansi.app", "new", 1);
    EXPECT_EQ(read_file("AB-ansi.app"), "new\r\n");
    EXPECT_EQ(fs::status("AB-ansi.app").permissions(), fs::perms(0600));
}

TEST_F(FileTest, ReplacesALinkItselfNeverWhatItPointsAt) {
    write_plain("elsewhere", "precious");
    fs::create_symlink("elsewhere", "AB-cour.app");
    write_whole("AB-cour.app", "report", 1);
    EXPECT_FALSE(fs::is_symlink("AB-cour.app"));
    EXPECT_EQ(read_file("AB-cour.app"), "report\r\n");
    EXPECT_EQ(read_file("elsewhere"), "precious");
}

TEST_F(FileTest, RefusesNamesOutsideTheCurrentDirectoryWithAPathError) {
    fs::create_directory("sub");
    struct Case {
        std::string name;
        const char* why;
    };
    const Case cases[] = {
        {"sub/AB-code.app", "a slash leads into another directory"},
        {"/AB-code.app", "a slash at the start leads to the root"},
        {std::string("A\0B-code.app", 12), "a byte 0 no file name can hold"},
        {"", "an empty name"},
        {"..", "the directory above"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const RunOutcome outcome = write_whole(c.name, "x", 1);
        ASSERT_TRUE(outcome.ended);
        EXPECT_EQ(outcome.ended->ending, Ending::kRuntimeError);
        EXPECT_EQ(outcome.ended->status, kErrorPathNotFound);
        EXPECT_EQ(entries(), std::vector<std::string>{"sub"}) << "nothing is written anywhere";
        EXPECT_TRUE(fs::is_empty("sub"));
    }
}

TEST_F(FileTest, NameTheFileSystemRefusesEndsWithItsError) {
    fs::create_directory("AB-code.app");
    const RunOutcome outcome = write_whole("AB-code.app", "x", 1);
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.ended->status, 5) << "a directory is in the way: access denied";
    EXPECT_EQ(entries(), std::vector<std::string>{"AB-code.app"}) << "the temporary file is gone";
}

// Under a small file-size limit a write fails as it would on a full disk.
TEST_F(FileTest, ShortWriteEndsWithDiskWriteErrorAndKeepsTheEarlierFile) {
    write_plain("AB-code.app", "earlier report\r\n");
    const int status = in_child([] {
        const rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 99;
        const RunOutcome outcome = write_whole("AB-code.app", std::string(1000, 'x'), 10);
        return outcome.ended ? outcome.ended->status : 98;
    });
    EXPECT_EQ(status, kErrorDiskWrite);
    EXPECT_EQ(read_file("AB-code.app"), "earlier report\r\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"AB-code.app"});
}

// A read-only bind mount of the directory, in a private mount namespace of a child process.
TEST_F(FileTest, ReadOnlyDirectoryEndsWithWriteProtectedError) {
    write_plain("AB-code.app", "earlier\r\n");
    const int status = in_child([this] {
        if (!make_read_only_in_this_process()) return kCannotMount;
        const RunOutcome outcome = write_whole("AB-code.app", "new", 1);
        return outcome.ended ? outcome.ended->status : 0;
    });
    if (status == kCannotMount) GTEST_SKIP() << "this machine allows no private read-only mount";
    EXPECT_EQ(status, 150);
    EXPECT_EQ(read_file("AB-code.app"), "earlier\r\n");
}

TEST(ErrorNumbers, MapOperatingSystemErrorsToDosNumbers) {
    struct Case {
        int error;
        FileAction action;
        int number;
    };
    const Case cases[] = {
        {ENOENT, FileAction::kOpen, 2},    {ENOTDIR, FileAction::kOpen, 3},
        {EMFILE, FileAction::kOpen, 4},    {EACCES, FileAction::kOpen, 5},
        {ENOSPC, FileAction::kWrite, 101}, {EFBIG, FileAction::kWrite, 101},
        {EDQUOT, FileAction::kClose, 101}, {EROFS, FileAction::kOpen, 150},
        {EIO, FileAction::kWrite, 160},    {EIO, FileAction::kRead, 161},
        {EINVAL, FileAction::kWrite, 101}, {EINVAL, FileAction::kOpen, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(error_number_for(c.error, c.action), c.number);
    }
}

}  // namespace
}  // namespace darerod
