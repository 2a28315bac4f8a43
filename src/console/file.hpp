// Output files in the current directory, every operation checked as it completes.
// A file is written under a temporary name and renamed over its own name when it is closed,
// so an earlier file of that name stays whole until the new one is (unless the directory
// admits no new file: then an earlier file that may be written is rewritten in place).
#pragma once

#include <cstdint>
#include <span>

#include <string_view>
#include "console/console.hpp"

namespace darerod {

struct OutputFile {
    static constexpr int kNameCapacity = 256;
    static constexpr int kTempNameCapacity = 24;
    static constexpr int kBufferCapacity = 4096;

    int fd = -1;                                // the file being written, -1 when closed
    int buffered = 0;                           // bytes waiting in buffer
    char name[kNameCapacity] = {};              // the file's own name, NUL-terminated
    char temp_name[kTempNameCapacity] = {};     // the temporary name, empty when in place
    std::uint8_t buffer[kBufferCapacity] = {};  // bytes not yet written
};

// Creates (or, at close, replaces) the file `name` in the current directory. A name that is
// empty, ".", "..", or holds a "/" or a byte 0 is refused with the path error (3); an earlier
// file that the user may not write is refused with access denied (5) and left as it is.
void file_create(OutputFile& file, std::string_view name, CodeLocation where = {});
void file_write(OutputFile& file, std::span<const std::uint8_t> bytes, CodeLocation where = {});
void file_write(OutputFile& file, std::string_view bytes, CodeLocation where = {});
// Ends a line with the bytes 13 10.
void file_write_line_end(OutputFile& file, CodeLocation where = {});
// Writes what is buffered, flushes it to disk and puts the file in place under its name.
void file_close(OutputFile& file, CodeLocation where = {});

}  // namespace darerod
