// Output files: written under a temporary name, flushed to disk, then renamed into place;
// rewritten in place only where the directory admits no new file.
#include "console/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "console/console.hpp"
#include "console/error_numbers.hpp"

namespace darerod {
namespace {

constexpr mode_t kNewFileMode = 0666;  // less the umask, as for any new file
constexpr int kTempAttempts = 100;
// The temporary name does not grow with the file's own, so any name the file system takes
// for a file can be written: the prefix and eight hex digits, 17 bytes.
constexpr char kTempPrefix[] = ".darerod-";

bool name_is_plain(std::string_view name) {
    if (name.empty() || name == "." || name == ".." ||
        name.size() >= static_cast<std::size_t>(OutputFile::kNameCapacity))
        return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Ends the program with the error of a failed operation; the temporary file goes first, so
// nothing half-written is left behind and an earlier file of the name stays as it was.
[[noreturn]] void fail(OutputFile& file, int number, CodeLocation where) {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
    if (file.temp_name[0] != '\0') ::unlink(file.temp_name);
    file.temp_name[0] = '\0';
    runtime_error(number, where);
}

[[noreturn]] void fail_errno(OutputFile& file, FileAction action, CodeLocation where) {
    fail(file, error_number_for(errno, action), where);
}

// Opens a fresh temporary file beside the target, never through an existing name or link.
int open_temporary(OutputFile& file) {
    static unsigned counter = 0;
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        const auto tag = static_cast<unsigned>(::getpid()) * 2654435761u ^
                         static_cast<unsigned>(std::time(nullptr)) ^ (++counter * 40503u);
        std::snprintf(file.temp_name, sizeof file.temp_name, "%s%08x", kTempPrefix, tag);
        const int fd = ::open(file.temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              kNewFileMode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

void write_buffer(OutputFile& file, CodeLocation where) {
    int done = 0;
    while (done < file.buffered) {
        const ssize_t n =
            ::write(file.fd, file.buffer + done, static_cast<std::size_t>(file.buffered - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail_errno(file, FileAction::kWrite, where);
        if (n == 0) fail(file, kErrorDiskWrite, where);
        done += static_cast<int>(n);
    }
    file.buffered = 0;
}

// Makes the rename itself durable; a file system that cannot sync a directory says EINVAL.
void sync_directory(OutputFile& file, CodeLocation where) {
    const int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    const int rc = ::fsync(dir);
    const int error = errno;
    ::close(dir);
    if (rc != 0 && error != EINVAL && error != EROFS) {
        errno = error;
        fail_errno(file, FileAction::kClose, where);
    }
}

}  // namespace

void file_create(OutputFile& file, std::string_view name, CodeLocation where) {
    // A write past the file-size limit must fail as a write, not kill the program unseen.
    std::signal(SIGXFSZ, SIG_IGN);
    file = OutputFile{};
    if (!name_is_plain(name)) fail(file, kErrorPathNotFound, where);
    std::memcpy(file.name, name.data(), name.size());

    // Only a regular file is an earlier report; a link or anything else is replaced itself.
    struct stat earlier {};
    const bool replaces = ::lstat(file.name, &earlier) == 0 && S_ISREG(earlier.st_mode);
    // A rename ignores the file's own permission, which opening it to write would respect.
    // The effective ids decide, as they do for open, so root may still replace it.
    if (replaces && ::faccessat(AT_FDCWD, file.name, W_OK, AT_EACCESS) != 0)
        fail_errno(file, FileAction::kOpen, where);

    file.fd = open_temporary(file);
    if (file.fd >= 0) {
        // A replaced file keeps its permissions, as it would had it been cut to length 0.
        if (replaces && ::fchmod(file.fd, earlier.st_mode & 07777) != 0)
            fail_errno(file, FileAction::kOpen, where);
        return;
    }
    const int error = errno;
    file.temp_name[0] = '\0';
    // A directory that admits no new file can still hold a report that may be written: then
    // the report is cut to length 0 and written in place, as creating it would do, at the
    // cost of the earlier report should a write fail.
    if (replaces && (error == EACCES || error == EPERM)) {
        file.fd = ::open(file.name, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (file.fd >= 0) return;
    } else {
        errno = error;
    }
    fail_errno(file, FileAction::kOpen, where);
}

void file_write(OutputFile& file, std::span<const std::uint8_t> bytes, CodeLocation where) {
    if (file.fd < 0) {
        errno = EBADF;
        fail_errno(file, FileAction::kWrite, where);
    }
    for (std::uint8_t b : bytes) {
        if (file.buffered == OutputFile::kBufferCapacity) write_buffer(file, where);
        file.buffer[file.buffered++] = b;
    }
}

void file_write(OutputFile& file, std::string_view bytes, CodeLocation where) {
    file_write(file, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, where);
}

void file_write_line_end(OutputFile& file, CodeLocation where) {
    file_write(file, std::string_view("\r\n"), where);
}

void file_close(OutputFile& file, CodeLocation where) {
    if (file.fd < 0) {
        errno = EBADF;
        fail_errno(file, FileAction::kClose, where);
    }
    write_buffer(file, where);
    if (::fsync(file.fd) != 0) fail_errno(file, FileAction::kClose, where);
    const int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0) fail_errno(file, FileAction::kClose, where);
    if (file.temp_name[0] != '\0') {  // written beside it: renamed into place
        if (::rename(file.temp_name, file.name) != 0) fail_errno(file, FileAction::kClose, where);
        file.temp_name[0] = '\0';
        sync_directory(file, where);
    }
    if (console().device != nullptr) console().device->note_file_written(file.name);
}

}  // namespace darerod
