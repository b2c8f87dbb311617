// Child processes and restarting the program.
#include "plat.h"

#include "log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

bool plat_exe_path(char *buffer, size_t size) {
    ssize_t n = readlink("/proc/self/exe", buffer, size);
    if (n <= 0 || (size_t)n >= size) return false;
    buffer[n] = 0;
    return true;
}

namespace {
// This process's own argument list, from /proc/self/cmdline; works before main too.
std::vector<char> own_command_line() {
    std::vector<char> text;
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char chunk[4096];
        ssize_t n;
        while ((n = read(fd, chunk, sizeof chunk)) > 0) text.insert(text.end(), chunk, chunk + n);
        close(fd);
    }
    text.push_back(0);
    return text;
}
} // namespace

int plat_exec(const char *const *argv) {
    fflush(stdout);
    fflush(stderr);
    char exe[4096];
    if (!plat_exe_path(exe, sizeof exe)) return 0;
    int log_fd = log_before_exec(argv ? "an update was installed" : "the same program");
    if (log_fd >= 0 && log_active()) {
        dup2(log_fd, 1);
        dup2(log_fd, 2);
    }
    std::vector<char *> args;
    std::vector<char> text;
    if (argv) {
        for (const char *const *a = argv; *a; a++) args.push_back(const_cast<char *>(*a));
    } else {
        text = own_command_line();
        for (size_t i = 0; i + 1 < text.size(); i += strlen(&text[i]) + 1) args.push_back(&text[i]);
    }
    if (args.empty()) args.push_back(exe);
    args.push_back(nullptr);
    execv(exe, args.data());
    return 0; // errno says why
}
