// Output files, for real, in a temporary directory: exact bytes, replacement that never
// destroys the earlier file, permissions as opening would judge them, refused names, writers
// racing for one name, and failures that end through the error report.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
    static int status_of(const RunOutcome& outcome) {
        return outcome.ended ? outcome.ended->status : 0;
    }

    // Root passes every permission check, so where the tests run as root the permission cases
    // run as nobody, in files given to nobody; elsewhere as the tests' own user.
    static constexpr uid_t kNobody = 65534;
    static constexpr int kCannotDropPrivileges = 201;  // a child's status
    static bool as_root() { return ::geteuid() == 0; }
    static void give_to_user(const fs::path& path) {
        if (as_root()) {
            ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;
        }
    }
    // Runs `body` in a child process in `dir` as that user. The directory is entered first,
    // so the user needs no way through the directories above it.
    static int as_user_in(const fs::path& dir, const std::function<int()>& body) {
        return in_child([&] {
            if (::chdir(dir.c_str()) != 0) return kCannotDropPrivileges;
            if (as_root() &&
                (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                 ::setresuid(kNobody, kNobody, kNobody) != 0 || ::geteuid() == 0))
                return kCannotDropPrivileges;
            return body();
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

// Replacing by rename would pass over the report's own permission; the writer must judge it as
// opening the report to write would, and use the report in place where the directory admits
// no new file.
TEST_F(FileTest, PermissionsDecideAsOpeningTheReportWould) {
    enum class Earlier { kNothing, kReport, kLink };
    struct Case {
        mode_t dir_mode;
        Earlier earlier;
        mode_t earlier_mode;  // of the earlier report, or of the file a link points at
        int status;           // 0: the new report is written
        const char* why;
    };
    // clang-format off
    const Case cases[] = {
        {0755, Earlier::kReport,  0644, 0, "a report its owner may write is replaced"},
        {0755, Earlier::kReport,  0444, 5, "a read-only report is refused, though the directory "
                                           "would allow renaming over it"},
        {0555, Earlier::kReport,  0644, 0, "the directory takes no temporary file: the report is "
                                           "rewritten in place"},
        {0555, Earlier::kReport,  0444, 5, "neither the directory nor the report may be written"},
        {0555, Earlier::kNothing, 0,    5, "nothing to rewrite where no file may be created"},
        {0555, Earlier::kLink,    0644, 5, "a link is never followed to rewrite what it points at"},
    };
    // clang-format on
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const fs::path dir = dir_ / ("case" + std::to_string(n++));
        const fs::path report = dir / "AB-code.app", target = dir / "elsewhere";
        fs::create_directory(dir);
        std::vector<std::string> names;
        if (c.earlier == Earlier::kReport) {
            write_plain(report, "earlier\r\n");
            ::chmod(report.c_str(), c.earlier_mode);
            give_to_user(report);
            names = {"AB-code.app"};
        }
        if (c.earlier == Earlier::kLink) {
            write_plain(target, "precious");
            ::chmod(target.c_str(), c.earlier_mode);
            give_to_user(target);
            fs::create_symlink("elsewhere", report);
            give_to_user(report);
            names = {"AB-code.app", "elsewhere"};
        }
        if (c.status == 0) names = {"AB-code.app"};
        give_to_user(dir);
        ::chmod(dir.c_str(), c.dir_mode);

        const int status =
            as_user_in(dir, [] { return status_of(write_whole("AB-code.app", "new", 1)); });
        ::chmod(dir.c_str(), 0755);
        ASSERT_NE(status, kCannotDropPrivileges);
        EXPECT_EQ(status, c.status);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir))
            left.push_back(e.path().filename());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, names) << "no temporary file is left";
        if (c.earlier == Earlier::kReport) {
            EXPECT_EQ(read_file(report), c.status == 0 ? "new\r\n" : "earlier\r\n");
            EXPECT_EQ(fs::status(report).permissions(), fs::perms(c.earlier_mode));
        }
        if (c.earlier == Earlier::kLink) {
            EXPECT_EQ(read_file(target), "precious");
        }
    }
}

TEST_F(FileTest, RootReplacesAReadOnlyReportAsOpeningItWouldAllow) {
    if (!as_root()) GTEST_SKIP() << "only root may write a read-only file";
    write_plain("AB-code.app", "earlier\r\n");
    ::chmod("AB-code.app", 0444);
    EXPECT_EQ(status_of(write_whole("AB-code.app", "new", 1)), 0);
    EXPECT_EQ(read_file("AB-code.app"), "new\r\n");
    EXPECT_EQ(fs::status("AB-code.app").permissions(), fs::perms(0444));
}

// The temporary name must not be what makes a name too long.
TEST_F(FileTest, TheLongestNameAFileCanHaveIsWritten) {
    const std::string name = std::string(NAME_MAX - 9, 'A') + "-code.app";
    ASSERT_EQ(name.size(), std::size_t{NAME_MAX});
    EXPECT_EQ(status_of(write_whole(name, "x", 1)), 0);
    EXPECT_EQ(read_file(name), "x\r\n");
    EXPECT_EQ(entries(), std::vector<std::string>{name});
}

// Callers of a board, one process each, finishing reports of the same name at the same moment:
// whoever looks finds one caller's whole report, and the last one stands.
TEST_F(FileTest, RacingWritersLeaveOneWholeReportNeverAMixture) {
    constexpr int kWriters = 6, kRounds = 25, kLines = 40;  // 40 KB a report: ten buffers
    constexpr int kGateFailed = 202;                        // a writer's status
    const auto line_of = [](int writer) {
        return std::string(998, static_cast<char>('a' + writer));
    };
    std::vector<std::string> reports;
    for (int w = 0; w < kWriters; ++w) {
        std::string r;
        for (int i = 0; i < kLines; ++i)
            r += line_of(w) + "\r\n";
        reports.push_back(r);
    }
    const auto is_whole = [&](const std::string& bytes) {
        return std::find(reports.begin(), reports.end(), bytes) != reports.end();
    };

    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            char c;  // all start together, when the gate closes
            if (::read(gate[0], &c, 1) != 0) ::_exit(kGateFailed);
            for (int round = 0; round < kRounds; ++round) {
                const int status = status_of(write_whole("AB-code.app", line_of(w), kLines));
                if (status != 0) ::_exit(status);
            }
            ::_exit(0);
        }
        ASSERT_GT(pid, 0);
        writers.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);

    // Look at the report while they write: once there, it is always some writer's whole report.
    int looks = 0, torn = 0;
    bool seen = false;
    std::vector<int> statuses;
    while (statuses.size() < writers.size()) {
        const std::string bytes = read_file("AB-code.app");
        ++looks;
        if (!bytes.empty() && is_whole(bytes))
            seen = true;
        else if (!bytes.empty() || seen)
            ++torn;
        for (pid_t& pid : writers) {
            int status = 0;
            if (pid == 0 || ::waitpid(pid, &status, WNOHANG) != pid) continue;
            statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            pid = 0;
        }
    }
    EXPECT_EQ(statuses, std::vector<int>(kWriters, 0)) << "every writer ends without an error";
    EXPECT_EQ(torn, 0) << "of " << looks << " looks, some found a mixed, cut or missing report";
    EXPECT_TRUE(is_whole(read_file("AB-code.app"))) << "the last report stands whole";
    EXPECT_EQ(entries(), std::vector<std::string>{"AB-code.app"}) << "no temporary file is left";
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
        {std::string(OutputFile::kNameCapacity, 'A'), "longer than any file name can be"},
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
