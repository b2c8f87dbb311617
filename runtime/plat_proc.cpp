// Child processes and restarting the program.
//
// Children are started from argument lists with posix_spawn (no shell sees them), each
// as the leader of its own process group. In place of a job object that kills its
// members when the program ends, every child not yet waited for stays in a fixed kill
// list, and the list's groups are killed at exit, in plat_terminate, before plat_exec
// and by the fault report. (Nothing runs when the program itself is SIGKILLed.)
#include "plat.h"

#include "log.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

struct PlatProc {
    std::atomic<pid_t> pid; // 0 free, -1 being started, else the running child
};

namespace {

constexpr int kMaxChildren = 256;
PlatProc s_children[kMaxChildren];
std::once_flag s_atexit_once;

PlatProc *take_slot() {
    for (PlatProc &slot : s_children) {
        pid_t expected = 0;
        if (slot.pid.compare_exchange_strong(expected, -1)) return &slot;
    }
    return nullptr;
}

void kill_group(pid_t pid) {
    kill(-pid, SIGKILL); // the child and what it started in its group
    kill(pid, SIGKILL);  // in case it left the group
}

// The file a bare name (no '/') names along PATH; relative PATH entries are skipped, so
// that a program lying in the current folder is never picked up by accident.
bool search_path(const char *name, char *out, size_t size) {
    const char *path = getenv("PATH");
    if (!path || !path[0]) path = "/usr/local/bin:/usr/bin:/bin";
    while (*path) {
        const char *end = strchr(path, ':');
        size_t len = end ? (size_t)(end - path) : strlen(path);
        if (len > 0 && path[0] == '/') {
            int n = snprintf(out, size, "%.*s/%s", (int)len, path, name);
            struct stat st;
            if (n > 0 && (size_t)n < size && stat(out, &st) == 0 && S_ISREG(st.st_mode) && access(out, X_OK) == 0)
                return true;
        }
        path += len;
        if (*path == ':') path++;
    }
    return false;
}

// The program to start: a path made absolute against the current folder, or a bare
// name found along PATH. 0 or an errno value.
int program_path(const char *name, char *out, size_t size) {
    if (!name || !name[0]) return ENOENT;
    if (!strchr(name, '/')) return search_path(name, out, size) ? 0 : ENOENT;
    if (name[0] == '/') {
        int n = snprintf(out, size, "%s", name);
        return n > 0 && (size_t)n < size ? 0 : ENAMETOOLONG;
    }
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return errno;
    const char *rest = name[0] == '.' && name[1] == '/' ? name + 2 : name;
    int n = snprintf(out, size, "%s/%s", cwd, rest);
    return n > 0 && (size_t)n < size ? 0 : ENAMETOOLONG;
}

// A descriptor at 3 or above, so that the dup2 steps into 0 to 2 never collide.
int open_high(const char *path, int flags) {
    int fd = open(path, flags | O_CLOEXEC, 0644);
    if (fd < 0 || fd > 2) return fd;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return high;
}

// Starts the child with `in` as its standard input, `out` as its standard output and
// `err` as its error output; the caller keeps and closes the descriptors.
int spawn_with(const char *const *argv, int in, int out, int err, pid_t *pid) {
    char program[4096];
    int error = program_path(argv[0], program, sizeof program);
    if (error) return error;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    // The child starts clean: no signals blocked or ignored because this program
    // blocks or ignores them (SIGPIPE, say), and its own process group.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    error = posix_spawn(pid, program, &actions, &attr, const_cast<char *const *>(argv), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

int open_output(const char *output, bool append) {
    return open_high(output ? output : "/dev/null", O_WRONLY | (output ? O_CREAT | (append ? O_APPEND : O_TRUNC) : 0));
}

int spawn_child(const char *const *argv, const char *output, bool append, pid_t *pid) {
    int out = open_output(output, append);
    if (out < 0) return errno;
    int in = open_high("/dev/null", O_RDONLY);
    if (in < 0) {
        int error = errno;
        close(out);
        return error;
    }
    int error = spawn_with(argv, in, out, out, pid);
    close(in);
    close(out);
    return error;
}

// A pipe whose two ends lie at 3 or above and close in children.
bool pipe_high(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    for (int i = 0; i < 2; i++) {
        if (fds[i] > 2) continue;
        int high = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
        close(fds[i]);
        fds[i] = high;
    }
    if (fds[0] >= 0 && fds[1] >= 0) return true;
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
    return false;
}

int spawn_piped(const char *const *argv, const char *errors, int *to_child, int *from_child, pid_t *pid) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    int err = open_output(errors, true);
    if (err < 0) return errno;
    int error = 0;
    if (!pipe_high(in) || !pipe_high(out)) error = errno ? errno : EMFILE;
    if (!error) error = spawn_with(argv, in[0], out[1], err, pid);
    close(err);
    if (in[0] >= 0) close(in[0]);
    if (out[1] >= 0) close(out[1]);
    if (error) {
        if (in[1] >= 0) close(in[1]);
        if (out[0] >= 0) close(out[0]);
        return error;
    }
    *to_child = in[1];
    *from_child = out[0];
    return 0;
}

void release(PlatProc *proc) { proc->pid.store(0); }

// Reaps an ended child; the slot is freed first, so that the kill list never holds a
// process id that the system could hand out again.
int reap(PlatProc *proc, pid_t pid) {
    release(proc);
    int status = 0;
    pid_t got;
    while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // A failed wait leaves `status` at 0, which must not read as success.
    if (got != pid || !WIFEXITED(status)) return 255; // or ended by a signal
    int code = WEXITSTATUS(status);
    return code > 255 ? 255 : code;
}

// The path of the program file as it is now: after an update replaced the file,
// /proc/self/exe names the old one with " (deleted)" after it.
bool exe_path_now(char *buffer, size_t size) {
    if (!plat_exe_path(buffer, size)) return false;
    const char *tag = " (deleted)";
    size_t n = strlen(buffer), t = strlen(tag);
    if (n > t && strcmp(buffer + n - t, tag) == 0 && access(buffer, F_OK) != 0) buffer[n - t] = 0;
    return true;
}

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

// Starts a child in a free slot of the kill list with `start` (0 or an errno value).
template <typename Start> PlatProc *start_in_slot(const char *const *argv, Start start) {
    const char *name = argv && argv[0] ? argv[0] : "(nothing)";
    std::call_once(s_atexit_once, [] { atexit(plat_kill_children); });
    PlatProc *proc = take_slot();
    int error = EAGAIN;
    pid_t pid = 0;
    if (proc && argv && argv[0]) error = start(&pid);
    else if (proc) error = EINVAL;
    if (error) {
        if (proc) release(proc);
        rt_log("[plat] could not start %s (error %lu)\n", name, (unsigned long)error);
        return nullptr;
    }
    proc->pid.store(pid);
    return proc;
}

} // namespace

bool plat_find_program(const char *name, char *out, size_t size) {
    if (search_path(name, out, size)) return true;
    if (size) out[0] = '\0';
    return false;
}

bool plat_exe_path(char *buffer, size_t size) {
    if (size == 0) return false;
    ssize_t n = readlink("/proc/self/exe", buffer, size);
    if (n <= 0 || (size_t)n >= size) return false;
    buffer[n] = 0;
    return true;
}

PlatProc *plat_spawn(const char *const *argv, const char *output, bool append) {
    return start_in_slot(argv, [&](pid_t *pid) { return spawn_child(argv, output, append, pid); });
}

PlatProc *plat_spawn_piped(const char *const *argv, const char *errors, int *to_child, int *from_child) {
    if (to_child) *to_child = -1;
    if (from_child) *from_child = -1;
    return start_in_slot(argv, [&](pid_t *pid) {
        return to_child && from_child ? spawn_piped(argv, errors, to_child, from_child, pid) : EINVAL;
    });
}

int plat_proc_wait(PlatProc *proc, bool block) {
    if (!proc) return 255;
    pid_t pid = proc->pid.load();
    if (pid <= 0) return 255;
    siginfo_t info;
    for (;;) {
        memset(&info, 0, sizeof info);
        int r = waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
        if (r == 0) break;
        if (errno == EINTR) continue;
        release(proc); // lost (SIGCHLD ignored, or reaped elsewhere)
        return 255;
    }
    if (info.si_pid == 0) return -1; // still running
    return reap(proc, pid);
}

void plat_proc_kill(PlatProc *proc) {
    if (!proc) return;
    pid_t pid = proc->pid.load();
    if (pid <= 0) return;
    kill_group(pid);
    reap(proc, pid);
}

int plat_proc_id(const PlatProc *proc) { return proc ? (int)proc->pid.load() : 0; }

void plat_kill_children(void) {
    for (PlatProc &slot : s_children) {
        pid_t pid = slot.pid.load();
        if (pid > 0) kill_group(pid);
    }
}

void plat_terminate(void) {
    plat_kill_children();
    _exit(0);
}

int plat_exec(const char *const *argv) {
    fflush(stdout);
    fflush(stderr);
    char exe[4096];
    if (!exe_path_now(exe, sizeof exe)) return 0;
    int log_fd = log_before_exec(argv ? "an update was installed" : "the same program");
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

    // The new image keeps this process id: children of the old one would be orphans
    // that nobody waits for.
    plat_kill_children();
    // The new copy gets the inherited stderr back and pipes it into the log again.
    // Stdout stays as the log left it: the log file when it went into the log, else
    // the program's own stdout, which must not become the stderr.
    int saved_err = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (log_fd >= 0 && log_active()) dup2(log_fd, 2);
    sigset_t none, old;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, &old);
    execv(exe, args.data());
    int error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (saved_err >= 0) dup2(saved_err, 2), close(saved_err);
    errno = error; // for the caller's perror
    return 0;
}
