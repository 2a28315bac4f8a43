// The DOOR32.SYS drop file a bulletin board writes before it starts a door: read line by line
// into a DropFile, every fault named by the file and the line. Also the check that the
// handle the board passes is a connected stream socket.
#pragma once

#include <cstddef>

namespace darerod {

enum class CommType : int {
    kLocal = 0,   // the sysop at the board's own console: standard input and output
    kSerial = 1,  // a modem line, which this program does not drive
    kTelnet = 2,  // a connected socket, its descriptor on line 2
};

enum class Emulation : int {
    kAscii = 0,  // plain text, no colour
    kAnsi = 1,
    kAvatar = 2,
    kRip = 3,
    kMaxGfx = 4,
};

// What the program uses of the file; the caller's names on lines 6 and 7 are never read in.
struct DropFile {
    CommType comm_type = CommType::kLocal;   // line 1: 0 local or 2 telnet
    int handle = -1;                         // line 2: the socket's descriptor, 0-2147483647
    int minutes_left = 0;                    // line 9: the caller's time left, 0-999999 minutes
    Emulation emulation = Emulation::kAnsi;  // line 10: 1-4, each of which includes ANSI
    int node = 0;                            // line 11: the board's node number, 0-65535
};

// Reads the drop file at `path`. On failure, returns false with one line of text (no line
// end) in `message`, naming the path as given and the line at fault.
bool read_door32(const char* path, DropFile& out, char* message, std::size_t message_size);

// Whether `fd` is a socket of stream type (TCP or Unix) that has a peer.
bool is_connected_stream_socket(int fd);

}  // namespace darerod
