// The yardstick a caller's program is measured against: the least any program can do to serve a
// telnet caller 8 frames a second. It is started as the program is (one process a connection,
// the socket as its standard input and output, set up as the program sets its own), asks for
// the terminal type and sends a first paint the benchmark's client recognises, then replays
// frames recorded from the program's own menu, one poll(2) with a 125 ms timeout and one
// write(2) of the frame's bytes each, and nothing more. A frame recorded empty writes nothing,
// as the program writes nothing when a frame changes no cell.
//   bare_loop FRAMES   FRAMES: each frame as a 2-byte length (big-endian) and its bytes
//   bare_loop --one-byte   writes one byte and ends: the start of a program, nothing more
// Plain system calls only: no stream, no allocation, so that what it costs is the kernel's
// share of a frame and the C library's and the loader's memory, the floor under any program.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace {

// Telnet: IAC DO TERMINAL-TYPE, IAC SB TERMINAL-TYPE SEND IAC SE.
constexpr std::uint8_t kAskType[] = {255, 253, 24, 255, 250, 24, 1, 255, 240};
// More than a whole screen in either glyph encoding: the client counts it as the first paint.
constexpr std::size_t kFirstPaintBytes = 2600;
constexpr int kFramePauseMs = 125;

std::uint8_t g_frames[64 * 1024];  // the recorded frames, as the file holds them
std::uint8_t g_paint[kFirstPaintBytes];

bool write_all(int fd, const std::uint8_t* bytes, std::size_t n) {
    while (n > 0) {
        const ssize_t done = write(fd, bytes, n);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0 && errno == EAGAIN) {
            pollfd out{fd, POLLOUT, 0};
            poll(&out, 1, 1000);
            continue;
        }
        if (done <= 0) return false;
        bytes += done;
        n -= static_cast<std::size_t>(done);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (argv[1][0] == '-') {
        const std::uint8_t byte = 'x';
        return write(STDOUT_FILENO, &byte, 1) == 1 ? 0 : 1;
    }
    const int file = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (file < 0) return 2;
    std::size_t size = 0;
    for (ssize_t n; (n = read(file, g_frames + size, sizeof g_frames - size)) > 0;)
        size += static_cast<std::size_t>(n);
    close(file);
    if (size < 2) return 2;

    const int fd = STDIN_FILENO;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int send_buffer = 32 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    const int no_delay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    for (std::uint8_t& b : g_paint)
        b = 'x';
    if (!write_all(fd, kAskType, sizeof kAskType) || !write_all(fd, g_paint, sizeof g_paint))
        return 0;

    std::size_t at = 0;
    for (;;) {
        pollfd in{fd, POLLIN, 0};
        if (poll(&in, 1, kFramePauseMs) > 0) {
            std::uint8_t bytes[512];
            const ssize_t n = read(fd, bytes, sizeof bytes);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return 0;
        }
        if (at + 2 > size) at = 0;
        std::size_t length = static_cast<std::size_t>(g_frames[at]) << 8 | g_frames[at + 1];
        if (at + 2 + length > size) length = size - at - 2;
        if (length > 0 && write(fd, g_frames + at + 2, length) < 0 && errno != EAGAIN) return 0;
        at += 2 + length;
    }
}
