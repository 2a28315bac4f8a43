// The one table from errno values to run-time error numbers.
#include "console/error_numbers.hpp"

#include <cerrno>

namespace darerod {
namespace {

struct ErrorMapping {
    int error;   // errno value
    int number;  // run-time error number
};

// clang-format off
constexpr ErrorMapping kErrorTable[] = {
    /* errno          number    meaning                         */
    {ENOENT,          2},    /* file not found                  */
    {ENOTDIR,         3},    /* path not found                  */
    {ENAMETOOLONG,    3},    /* path not found                  */
    {ELOOP,           3},    /* path not found                  */
    {EMFILE,          4},    /* too many open files             */
    {ENFILE,          4},    /* too many open files             */
    {EACCES,          5},    /* file access denied              */
    {EPERM,           5},    /* file access denied              */
    {EISDIR,          5},    /* file access denied              */
    {EEXIST,          5},    /* file access denied              */
    {ETXTBSY,         5},    /* file access denied              */
    {EBADF,           6},    /* invalid file handle             */
    {ENOSPC,        101},    /* disk write error: disk full     */
    {EDQUOT,        101},    /* disk write error: quota         */
    {EFBIG,         101},    /* disk write error: size limit    */
    {EROFS,         150},    /* disk is write-protected         */
    {ENXIO,         152},    /* drive not ready                 */
    {ENODEV,        152},    /* drive not ready                 */
};
// clang-format on

}  // namespace

int error_number_for(int error, FileAction action) {
    if (error == EIO)
        return action == FileAction::kRead ? kErrorDeviceReadFault : kErrorDeviceWriteFault;
    for (const ErrorMapping& m : kErrorTable)
        if (m.error == error) return m.number;
    // Anything else: a read or write fault where data moved, else access denied.
    switch (action) {
        case FileAction::kRead:
            return 100;  // disk read error
        case FileAction::kWrite:
        case FileAction::kClose:
            return kErrorDiskWrite;
        case FileAction::kOpen:
            return 5;
    }
    return 5;
}

}  // namespace darerod
