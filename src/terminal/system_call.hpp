// The system calls of a frame's path, made from the program's own code. Each of the C
// library's wrappers lies on a page of the library's own, which every caller's process would
// reach into at every frame, woken after a sleep with nothing of it at hand; on x86-64 the
// call is an instruction of ours (not on x32, whose calls are numbered apart). Elsewhere it is
// the library's syscall(2). Either way the result is what the call returned, or -1 with errno
// set, as the library's wrappers give it.
#pragma once

#include <unistd.h>

#include <cerrno>

namespace darerod {

inline long system_call(long number, long a, long b, long c, long d, long e) {
#if defined(__x86_64__) && defined(__LP64__)
    long result;
    register long fourth asm("r10") = d;
    register long fifth asm("r8") = e;
    asm volatile("syscall"
                 : "=a"(result)
                 : "0"(number), "D"(a), "S"(b), "d"(c), "r"(fourth), "r"(fifth)
                 : "rcx", "r11", "memory");
    // The kernel's errors are -4095 to -1.
    if (result < 0 && result > -4096) {
        errno = static_cast<int>(-result);
        return -1;
    }
    return result;
#else
    return syscall(number, a, b, c, d, e);
#endif
}

}  // namespace darerod
