// The run-time error numbers: operating-system errors mapped to the numbers a DOS-era
// user knows from a program's "Runtime error" line.
#pragma once

namespace darerod {

enum class FileAction { kOpen, kRead, kWrite, kClose };

constexpr int kErrorPathNotFound = 3;
constexpr int kErrorDiskWrite = 101;
constexpr int kErrorDeviceWriteFault = 160;
constexpr int kErrorDeviceReadFault = 161;

// The error number for errno value `error` met while doing `action`.
int error_number_for(int error, FileAction action);

}  // namespace darerod
