// What one page load costs darerod when it serves the page's files itself (./dev serve --web,
// the bare unit): a process for each file, the bytes it sends, and that process's CPU, with
// and without the gzip copies; beside it, the same start of a process that does nothing (a
// bare fork and exec of this program), so that what darerod adds to a process shows. Behind
// the README's nginx recipe the files never reach darerod: a page load costs it the session's
// process alone.
//   page_load [ROUNDS]   each file requested ROUNDS times each way (default 20); prints figures
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "network/http_request.hpp"
#include "scale_support.hpp"

namespace {

using darerod::bench::cpu_ns;

struct Served {
    std::size_t bytes = 0;  // the response, head and body
    double cpu_ns = 0;      // the process's CPU from its start to its end
};

// The CPU of a child that has ended, read from the scheduler before it is reaped.
double cpu_at_exit(pid_t pid) {
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    const double ns = cpu_ns(pid);
    waitpid(pid, nullptr, 0);
    return ns;
}

// One request to a darerod --websocket of its own on a socketpair, read to the end.
Served serve(const char* program, const char* root, const std::string& request) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(ends[1], STDIN_FILENO);
        dup2(ends[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        execl(program, program, "--websocket", "--web-root", root, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ends[1]);
    Served s;
    if (write(ends[0], request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        std::exit(1);
    char buffer[64 * 1024];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;)
        s.bytes += static_cast<std::size_t>(n);
    close(ends[0]);
    s.cpu_ns = cpu_at_exit(pid);
    return s;
}

// The floor: a fork and exec of a process that ends at once (this program, told to).
double bare_process_ns(const char* self) {
    const pid_t pid = fork();
    if (pid == 0) {
        execl(self, self, "--bare", static_cast<char*>(nullptr));
        _exit(127);
    }
    return cpu_at_exit(pid);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--bare") return 0;
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const char* root = DAREROD_WEB_ROOT_BUILT;
    std::printf("page load from darerod --websocket --web-root %s, %d rounds, load %s\n", root,
                rounds, darerod::bench::load_average().c_str());
    std::printf("%-22s %10s %10s %12s %12s\n", "file", "bytes", "gzip", "CPU ms", "gzip CPU ms");
    std::size_t plain_total = 0, gzip_total = 0;
    double plain_cpu = 0, gzip_cpu = 0;
    for (const darerod::PageFile& file : darerod::kPageFiles) {
        if (file.url == "/index.html") continue;  // the page asks for "/", not both
        const std::string request = "GET " + std::string(file.url) + " HTTP/1.1\r\nHost: b\r\n";
        std::vector<double> plain_ns, gzip_ns;
        Served plain, packed;
        for (int i = 0; i < rounds; ++i) {
            plain = serve(DAREROD_PROGRAM, root, request + "\r\n");
            packed = serve(DAREROD_PROGRAM, root, request + "Accept-Encoding: gzip, br\r\n\r\n");
            plain_ns.push_back(plain.cpu_ns);
            gzip_ns.push_back(packed.cpu_ns);
        }
        std::printf("%-22.*s %10zu %10zu %12.2f %12.2f\n", static_cast<int>(file.url.size()),
                    file.url.data(), plain.bytes, packed.bytes, median(plain_ns) / 1e6,
                    median(gzip_ns) / 1e6);
        plain_total += plain.bytes;
        gzip_total += packed.bytes;
        plain_cpu += median(plain_ns);
        gzip_cpu += median(gzip_ns);
    }
    std::vector<double> bare;
    for (int i = 0; i < rounds; ++i)
        bare.push_back(bare_process_ns(argv[0]));
    std::printf("%-22s %10zu %10zu %12.2f %12.2f\n", "a page load, in all", plain_total, gzip_total,
                plain_cpu / 1e6, gzip_cpu / 1e6);
    std::printf("a bare process (fork, exec, exit): %.2f ms of CPU, median of %d\n",
                median(bare) / 1e6, rounds);
    std::printf("through the nginx recipe: 0 of these processes, the files from nginx\n");
    return 0;
}
