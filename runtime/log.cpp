// The session log. Writers only ever write whole lines into stderr; while the log is
// piped, stderr is a pipe and one pump thread stamps, cleans, caps and buffers the
// lines into the session file (and feeds the inherited stderr as a mirror). After the
// end line, a hand-over or a crash, stderr is the file itself.
//
// Index: writing whole lines; state; small text helpers; the file side (pump); the
// folder (names, rotation); start; sync, direct writes and the end; accessors.
#include "log.h"

#include "plat.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kFileBufSize = 256 * 1024;
constexpr size_t kMirrorBufSize = 64 * 1024;
constexpr size_t kPieceSize = 64 * 1024;
constexpr uint64_t kCapBytes = 10485760;
constexpr uint64_t kCapHardBytes = 0xBFFFFF;
constexpr size_t kPathSize = LOG_PATH_MAX;
constexpr size_t kFatalSize = 400;
constexpr size_t kProfileSize = 512;
constexpr int kListMax = 512;
constexpr int kKeepOld = 9;
constexpr int kPipeBytes = 1 << 20;

const char kCapNote[] =
    "[log] this session's log reached 10 MB: from here on only errors, crash reports and its last line";
const char kProfileText[] = "$HOME";

// ---- Writing whole lines ------------------------------------------------------
//
// A pipe keeps a write of at most PIPE_BUF bytes in one piece, so short lines need no
// lock. A longer write may be split around other writers' lines when the pipe is full,
// so a long line waits until no short write is in flight and holds the others off.

std::atomic<int> g_short_writes{0};
std::atomic<bool> g_long_write{false};
pthread_mutex_t g_long_lock = PTHREAD_MUTEX_INITIALIZER;
// A signal handler that logs on a thread already inside a write must not wait on it.
thread_local int t_in_write;

void wait_for_long_write() {
    for (int spins = 0; g_long_write.load(std::memory_order_acquire); spins++) {
        if (spins < 64) {
            sched_yield();
        } else {
            struct timespec pause = {0, 50000};
            nanosleep(&pause, nullptr);
        }
    }
}

void write_line(int fd, const char *p, size_t n) {
    if (t_in_write) {
        plat_write_all(fd, p, n);
        return;
    }
    t_in_write = 1;
    if (n <= PIPE_BUF) {
        for (;;) {
            g_short_writes.fetch_add(1);
            if (!g_long_write.load()) break;
            g_short_writes.fetch_sub(1);
            wait_for_long_write();
        }
        plat_write_all(fd, p, n);
        g_short_writes.fetch_sub(1, std::memory_order_release);
    } else {
        pthread_mutex_lock(&g_long_lock);
        g_long_write.store(true);
        while (g_short_writes.load() != 0)
            sched_yield();
        plat_write_all(fd, p, n);
        g_long_write.store(false, std::memory_order_release);
        pthread_mutex_unlock(&g_long_lock);
    }
    t_in_write = 0;
}

// ---- State --------------------------------------------------------------------

struct LogState {
    int file_fd = -1;
    char path[kPathSize] = {};
    char dir[kPathSize] = {};
    std::atomic<bool> active{false};
    std::atomic<bool> finished{false};
    // 0 piped, 1 switching to direct writes, 2 direct.
    std::atomic<int> direct{0};
    std::atomic<bool> pump_running{false};
    uint64_t start_ns = 0;
    int pipe_read = -1;
    std::atomic<int> mirror{-1};
    bool stdout_in_log = false;
    // The pump's own: buffers, counts and the cap.
    char file_buf[kFileBufSize] = {};
    size_t file_len = 0;
    char mirror_buf[kMirrorBufSize] = {};
    size_t mirror_len = 0;
    uint64_t written = 0;
    bool capped = false;
    char piece[kPieceSize] = {};
    // The profile path as given and with "\" turned into "/" (empty when the same).
    char profile[kProfileSize] = {};
    size_t profile_len = 0;
    char profile_slash[kProfileSize] = {};
    size_t profile_slash_len = 0;
    // Two slots so that a reader keeps a whole text while the next one is written.
    char fatal[2][kFatalSize] = {};
    std::atomic<int> fatal_slot{0};
    pthread_mutex_t fatal_lock = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<unsigned> sync_sent{0};
    std::atomic<unsigned> sync_ack{0};
    // Local time is wall time plus this offset; kept fresh by the pump, so that the
    // crash path stamps without the time-zone machinery.
    std::atomic<long> gmt_offset{0};
    time_t offset_second = 0;
};

constinit LogState g_log;

uint64_t mono_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

void refresh_gmt_offset(time_t now) {
    struct tm local;
    if (localtime_r(&now, &local)) g_log.gmt_offset.store(local.tm_gmtoff);
    g_log.offset_second = now;
}

// "[hh:mm:ss.mmm +s.mmm] " into out (at least 64 bytes); returns its length.
size_t format_stamp(char *out, size_t size) {
    struct timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    long long local = (long long)wall.tv_sec + g_log.gmt_offset.load(std::memory_order_relaxed);
    unsigned day_second = (unsigned)(((local % 86400) + 86400) % 86400);
    uint64_t since_ms = (mono_ns() - g_log.start_ns + 500000) / 1000000;
    int n = snprintf(out, size, "[%02u:%02u:%02u.%03u +%llu.%03u] ", day_second / 3600, day_second / 60 % 60,
                     day_second % 60, (unsigned)(wall.tv_nsec / 1000000),
                     (unsigned long long)(since_ms / 1000), (unsigned)(since_ms % 1000));
    return n > 0 && (size_t)n < size ? (size_t)n : 0;
}

// ---- Small text helpers ---------------------------------------------------------

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c;
}

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// The length of the profile path form that matches at text[i] as a whole path, or 0.
size_t profile_match(const char *text, size_t n, size_t i) {
    const char *forms[2] = {g_log.profile, g_log.profile_slash};
    const size_t lens[2] = {g_log.profile_len, g_log.profile_slash_len};
    for (int f = 0; f < 2; f++) {
        size_t len = lens[f];
        if (!len || len > n - i) continue;
        size_t k = 0;
        while (k < len && lower(text[i + k]) == lower(forms[f][k]))
            k++;
        if (k == len && (i + len == n || !word_char(text[i + len]))) return len;
    }
    return 0;
}

// Calls put(piece, length) for the text with every profile path replaced.
template <typename Put> void replace_profile(const char *text, size_t n, Put put) {
    if (!g_log.profile_len) {
        put(text, n);
        return;
    }
    size_t from = 0;
    for (size_t i = 0; i < n;) {
        size_t len = profile_match(text, n, i);
        if (!len) {
            i++;
            continue;
        }
        put(text + from, i - from);
        put(kProfileText, sizeof kProfileText - 1);
        i += len;
        from = i;
    }
    put(text + from, n - from);
}

bool passes_error_test(const char *text, size_t n) {
    static const char *const words[] = {"crash", "error",  "fail",   "lost", "exception", "abort",
                                        "fatal", "[exit]", "[hang]", "***",  "signal"};
    char low[512];
    size_t len = n < 511 ? n : 511;
    for (size_t i = 0; i < len; i++)
        low[i] = lower(text[i]);
    for (const char *w : words)
        if (memmem(low, len, w, strlen(w))) return true;
    return false;
}

void keep_fatal(const char *text, size_t n) {
    while (n && (text[n - 1] == '\n' || text[n - 1] == '\r'))
        n--;
    pthread_mutex_lock(&g_log.fatal_lock);
    int slot = 1 - g_log.fatal_slot.load();
    char *out = g_log.fatal[slot];
    size_t len = 0;
    replace_profile(text, n, [&](const char *p, size_t k) {
        size_t room = kFatalSize - 1 - len;
        if (k > room) k = room;
        memcpy(out + len, p, k);
        len += k;
    });
    out[len] = 0;
    g_log.fatal_slot.store(slot);
    pthread_mutex_unlock(&g_log.fatal_lock);
}

// ---- The file side: only the pump touches these while the log is piped -----------

void flush_file() {
    if (!g_log.file_len) return;
    const char *p = g_log.file_buf;
    size_t n = g_log.file_len;
    while (n) {
        ssize_t w = write(g_log.file_fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        g_log.written += (uint64_t)w;
        p += w;
        n -= (size_t)w;
    }
    g_log.file_len = 0;
}

void file_put(const char *p, size_t n) {
    if (g_log.file_len + n > kFileBufSize) flush_file();
    if (n > kFileBufSize) {
        while (n) {
            ssize_t w = write(g_log.file_fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            p += w;
            n -= (size_t)w;
            g_log.written += (uint64_t)w;
        }
        return;
    }
    memcpy(g_log.file_buf + g_log.file_len, p, n);
    g_log.file_len += n;
}

void drop_mirror() {
    // Not closed: another thread may hold the number; one descriptor is cheap.
    g_log.mirror.store(-1);
    g_log.mirror_len = 0;
}

void flush_mirror() {
    int fd = g_log.mirror.load();
    if (fd < 0 || !g_log.mirror_len) return;
    if (!plat_write_all(fd, g_log.mirror_buf, g_log.mirror_len)) drop_mirror();
    g_log.mirror_len = 0;
}

void mirror_line(const char *p, size_t n) {
    int fd = g_log.mirror.load();
    if (fd < 0) return;
    if (g_log.mirror_len + n + 1 > kMirrorBufSize) {
        flush_mirror();
        if (g_log.mirror.load() < 0) return;
    }
    if (n + 1 > kMirrorBufSize) {
        if (!plat_write_all(fd, p, n) || !plat_write_all(fd, "\n", 1)) drop_mirror();
        return;
    }
    memcpy(g_log.mirror_buf + g_log.mirror_len, p, n);
    g_log.mirror_buf[g_log.mirror_len + n] = '\n';
    g_log.mirror_len += n + 1;
}

void file_emit(const char *text, size_t n, const char *stamp, size_t stamp_len) {
    file_put(stamp, stamp_len);
    replace_profile(text, n, [](const char *p, size_t k) { file_put(p, k); });
    file_put("\n", 1);
}

void file_line(const char *text, size_t n) {
    while (n && (text[n - 1] == '\r' || text[n - 1] == '\n'))
        n--;
    char stamp[64];
    size_t stamp_len = format_stamp(stamp, sizeof stamp);
    if (!g_log.capped && g_log.written + g_log.file_len + n + 64 > kCapBytes) {
        g_log.capped = true;
        file_emit(kCapNote, sizeof kCapNote - 1, stamp, stamp_len);
    }
    if (g_log.capped) {
        if (!passes_error_test(text, n)) return;
        // The hard limit holds for the whole line, so that the file never passes it.
        size_t out = stamp_len + 2;
        replace_profile(text, n, [&](const char *, size_t k) { out += k; });
        if (g_log.written + g_log.file_len + out > kCapHardBytes) return;
    }
    file_emit(text, n, stamp, stamp_len);
}

void handle_line(const char *p, size_t n) {
    if (n >= 11 && p[0] == 1 && memcmp(p + 1, "log-sync ", 9) == 0) {
        flush_file();
        flush_mirror();
        unsigned value = 0;
        for (size_t i = 10; i < n && p[i] >= '0' && p[i] <= '9'; i++)
            value = value * 10 + (unsigned)(p[i] - '0');
        unsigned seen = g_log.sync_ack.load();
        while ((int)(value - seen) > 0 && !g_log.sync_ack.compare_exchange_weak(seen, value)) {
        }
        return;
    }
    if (n >= 8 && memcmp(p, "FATAL: ", 7) == 0) keep_fatal(p + 7, n - 7);
    mirror_line(p, n);
    file_line(p, n);
}

void *pump_main(void *) {
    size_t have = 0;
    for (;;) {
        ssize_t r = read(g_log.pipe_read, g_log.piece + have, kPieceSize - have);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        time_t now = time(nullptr);
        if (now != g_log.offset_second) refresh_gmt_offset(now);
        size_t scan = have;
        have += (size_t)r;
        size_t from = 0;
        while (const char *lf = (const char *)memchr(g_log.piece + scan, '\n', have - scan)) {
            size_t at = (size_t)(lf - g_log.piece);
            handle_line(g_log.piece + from, at - from);
            from = scan = at + 1;
        }
        if (from == 0 && have == kPieceSize) {
            handle_line(g_log.piece, have);
            have = 0;
        } else if (from) {
            memmove(g_log.piece, g_log.piece + from, have - from);
            have -= from;
        }
        flush_file();
        flush_mirror();
    }
    if (have) handle_line(g_log.piece, have);
    flush_file();
    flush_mirror();
    g_log.pump_running.store(false);
    return nullptr;
}

// ---- The folder -------------------------------------------------------------------

char separator_of(const char *folder) {
    return strchr(folder, '\\') ? '\\' : '/';
}

bool is_sep(char c) {
    return c == '/' || c == '\\';
}

bool make_folders(const char *folder) {
    char path[kPathSize];
    size_t n = strlen(folder);
    if (!n || n >= sizeof path) return false;
    memcpy(path, folder, n + 1);
    for (size_t i = 1; i <= n; i++) {
        if (i < n && !is_sep(path[i])) continue;
        char keep = path[i];
        path[i] = 0;
        if (mkdir(path, 0755) != 0 && errno != EEXIST) return false;
        path[i] = keep;
    }
    struct stat st;
    return stat(folder, &st) == 0 && S_ISDIR(st.st_mode);
}

// The data root becomes the current folder after the log starts, and a restarted copy
// opens the handed path from there: a relative path would name another file by then.
bool absolute_path(const char *given, char *out, size_t size) {
    int n;
    if (given[0] == '/') {
        n = snprintf(out, size, "%s", given);
    } else {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return false;
        n = snprintf(out, size, "%s%s%s", cwd, strcmp(cwd, "/") == 0 ? "" : "/", given);
    }
    return n > 0 && (size_t)n < size;
}

// The dated session file name for the local time `t` with its suffix.
bool dated_name(char *out, size_t size, const char *folder, time_t t, const char *suffix) {
    struct tm local;
    if (!localtime_r(&t, &local)) return false;
    char sep[2] = {separator_of(folder), 0};
    int n = snprintf(out, size, "%s%squillrun2_%04d-%02d-%02d_%02d-%02d-%02d%s.log", folder, sep,
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                     local.tm_sec, suffix);
    return n > 0 && (size_t)n < size;
}

// Logs of the earlier naming, beside "user", go into the folder under their dated name.
void move_older_names(const char *folder) {
    char above[kPathSize];
    snprintf(above, sizeof above, "%s", folder);
    for (int level = 0; level < 2; level++) {
        size_t n = strlen(above);
        while (n > 1 && is_sep(above[n - 1]))
            above[--n] = 0;
        while (n && !is_sep(above[n - 1]))
            n--;
        if (!n) return;
        while (n > 1 && is_sep(above[n - 1]))
            n--;
        above[n] = 0;
    }
    static const char *const names[] = {"quill.previous.log", "quill.log"};
    for (const char *name : names) {
        char from[kPathSize + 32], to[kPathSize];
        snprintf(from, sizeof from, "%s%s%s", above, is_sep(above[strlen(above) - 1]) ? "" : "/", name);
        struct stat st;
        if (stat(from, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!dated_name(to, sizeof to, folder, st.st_mtime, "")) continue;
        plat_rename_noreplace(from, to);
    }
}

typedef char ListName[256];

int compare_desc(const void *a, const void *b) {
    return strcmp((const char *)b, (const char *)a);
}

// Session logs ("quillrun2_*.log", not folders) in the folder, newest first.
int list_sessions(const char *folder, ListName *names, int max) {
    DIR *d = opendir(folder);
    if (!d) return 0;
    int count = 0;
    while (struct dirent *e = readdir(d)) {
        if (count >= max) break;
        size_t len = strlen(e->d_name);
        if (len < 14 || len >= sizeof(ListName) || strncmp(e->d_name, "quillrun2_", 10) != 0 ||
            strcmp(e->d_name + len - 4, ".log") != 0)
            continue;
        bool folder_entry = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
            char full[kPathSize + 256];
            snprintf(full, sizeof full, "%s/%s", folder, e->d_name);
            struct stat st;
            folder_entry = stat(full, &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (folder_entry) continue;
        memcpy(names[count++], e->d_name, len + 1);
    }
    closedir(d);
    qsort(names, (size_t)count, sizeof(ListName), compare_desc);
    return count;
}

ListName g_list[kListMax];
pthread_mutex_t g_list_lock = PTHREAD_MUTEX_INITIALIZER;

void remove_old_sessions(const char *folder) {
    pthread_mutex_lock(&g_list_lock);
    int count = list_sessions(folder, g_list, kListMax);
    for (int i = kKeepOld; i < count; i++) {
        char full[kPathSize + 256];
        snprintf(full, sizeof full, "%s%c%s", folder, separator_of(folder), g_list[i]);
        unlink(full);
    }
    pthread_mutex_unlock(&g_list_lock);
}

// Creates the new session file; -1 when it cannot be made.
int create_session_file(const char *folder, time_t start) {
    static const char *const suffixes[] = {"", "_2", "_3", "_4", "_5", "_6", "_7", "_8", "_9"};
    for (const char *suffix : suffixes) {
        if (!dated_name(g_log.path, sizeof g_log.path, folder, start, suffix)) return -1;
        int fd = open(g_log.path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// ---- Start -------------------------------------------------------------------------

void take_profile() {
    const char *home = getenv("HOME");
    if (!home) return;
    size_t n = strlen(home);
    if (n < 4 || n > 511) return;
    while (n > 1 && is_sep(home[n - 1]))
        n--;
    memcpy(g_log.profile, home, n);
    g_log.profile[n] = 0;
    g_log.profile_len = n;
    bool differs = false;
    for (size_t i = 0; i < n; i++) {
        g_log.profile_slash[i] = home[i] == '\\' ? '/' : home[i];
        differs |= home[i] == '\\';
    }
    g_log.profile_slash[n] = 0;
    g_log.profile_slash_len = differs ? n : 0;
}

// A program started with stdin, stdout or stderr closed gets those numbers back from
// open and pipe2; the log's own descriptors must stay clear of the ones it swaps.
int above_standard(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A disk file, a pipe or a terminal, and not the log file itself (a restarted copy
// whose stderr was handed the file).
bool usable_stream(int fd, const struct stat &log_st) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (same_file(st, log_st)) return false;
    return S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && isatty(fd));
}

void finish_at_exit() {
    log_finish("the program ended");
}

void go_direct();

// Everything after the file was opened: the pipe, the swap of stderr and the pump.
bool start_pipe(bool restarted) {
    struct stat log_st;
    if (fstat(g_log.file_fd, &log_st) != 0) return false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    fds[0] = above_standard(fds[0]);
    fds[1] = above_standard(fds[1]);
    if (fds[0] < 0 || fds[1] < 0) {
        if (fds[0] >= 0) close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
        return false;
    }
    for (int size = kPipeBytes; size >= 64 * 1024; size /= 2)
        if (fcntl(fds[1], F_SETPIPE_SZ, size) >= 0) break;
    fflush(stdout);
    fflush(stderr);
    int mirror = usable_stream(2, log_st) ? fcntl(2, F_DUPFD_CLOEXEC, 3) : -1;
    g_log.stdout_in_log = !usable_stream(1, log_st);
    if (dup2(fds[1], 2) < 0 || (g_log.stdout_in_log && dup2(fds[1], 1) < 0)) {
        if (mirror >= 0) {
            dup2(mirror, 2);
            close(mirror);
        }
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    close(fds[1]);
    g_log.pipe_read = fds[0];
    g_log.mirror.store(mirror);

    // The pump takes no signals but its own faults (so that they still get their report):
    // a mirror whose reader went away gives EPIPE, not death.
    sigset_t all, old;
    sigfillset(&all);
    for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT})
        sigdelset(&all, fault);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t pump;
    g_log.pump_running.store(true);
    bool started = pthread_create(&pump, nullptr, pump_main, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    g_log.active.store(true);
    if (started) {
        pthread_setname_np(pump, "log pump");
        pthread_detach(pump);
    } else {
        g_log.pump_running.store(false);
        go_direct();
    }
    atexit(finish_at_exit);
    if (restarted) rt_log("[log] (the restarted program goes on here)\n");
    return true;
}

// ---- Sync, direct writes and the end --------------------------------------------------

void go_direct() {
    int expected = 0;
    if (!g_log.direct.compare_exchange_strong(expected, 1)) return;
    fflush(stderr);
    if (g_log.stdout_in_log) fflush(stdout);
    dup2(g_log.file_fd, 2);
    if (g_log.stdout_in_log) dup2(g_log.file_fd, 1);
    g_log.direct.store(2);
}

bool piped() {
    return g_log.active.load() && g_log.direct.load() == 0;
}

void log_sync(int timeout_ms) {
    if (!piped() || !g_log.pump_running.load()) return;
    fflush(stderr);
    if (g_log.stdout_in_log) fflush(stdout);
    unsigned number = g_log.sync_sent.fetch_add(1) + 1;
    char marker[32];
    int n = snprintf(marker, sizeof marker, "\x01log-sync %u\n", number);
    uint64_t deadline = mono_ns() + (uint64_t)timeout_ms * 1000000ull;
    // A pump that cannot drain (it crashed, or the disk hangs) must not hold the caller.
    struct pollfd room = {2, POLLOUT, 0};
    if (poll(&room, 1, timeout_ms) != 1 || !(room.revents & POLLOUT)) return;
    write_line(2, marker, (size_t)n);
    while ((int)(g_log.sync_ack.load() - number) < 0 && mono_ns() < deadline && g_log.pump_running.load()) {
        struct timespec step = {0, 2000000};
        nanosleep(&step, nullptr);
    }
}

std::atomic<bool> s_quiet{false};

} // namespace

// ---- The interface ----------------------------------------------------------------------

void rt_log(const char *format, ...) {
    char stack[2048];
    va_list ap, again;
    va_start(ap, format);
    va_copy(again, ap);
    int n = vsnprintf(stack, sizeof stack, format, ap);
    va_end(ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    char *text = stack;
    size_t len = (size_t)n;
    char *heap = nullptr;
    if (len >= sizeof stack) {
        heap = (char *)malloc(len + 1);
        if (heap && vsnprintf(heap, len + 1, format, again) == n) {
            text = heap;
        } else {
            len = sizeof stack - 1; // out of memory: the beginning is better than nothing
        }
    }
    va_end(again);
    // The pump keeps the fatal text while piped; otherwise nobody else would. The pump
    // sees the line without its line end, so "FATAL: \n" has no text here either.
    size_t body = len;
    while (body && (text[body - 1] == '\n' || text[body - 1] == '\r'))
        body--;
    bool fatal = body >= 8 && memcmp(text, "FATAL: ", 7) == 0;
    if (fatal && !piped()) keep_fatal(text + 7, body - 7);
    if (fatal || !s_quiet.load(std::memory_order_relaxed)) write_line(2, text, len);
    free(heap);
}

void log_quiet(bool on) { s_quiet.store(on); }

int log_start(const char *folder) {
    static std::atomic<bool> once{false};
    if (once.exchange(true)) return g_log.active.load() ? 0 : -1;
    g_log.start_ns = mono_ns();
    time_t start = time(nullptr);
    refresh_gmt_offset(start);
    take_profile();
    if (!folder || (folder[0] && !absolute_path(folder, g_log.dir, sizeof g_log.dir))) return -1;
    folder = g_log.dir;

    bool restarted = false;
    int fd = -1;
    const char *handed = getenv("QUILL_LOG_FILE");
    if (handed && handed[0]) {
        restarted = true;
        if (absolute_path(handed, g_log.path, sizeof g_log.path))
            fd = open(g_log.path, O_WRONLY | O_APPEND | O_CLOEXEC);
        unsetenv("QUILL_LOG_FILE");
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0) g_log.written = (uint64_t)st.st_size;
    } else if (make_folders(folder)) {
        move_older_names(folder);
        remove_old_sessions(folder);
        fd = create_session_file(folder, start);
    }
    fd = above_standard(fd);
    if (fd < 0) {
        g_log.path[0] = 0;
        return -1;
    }
    g_log.file_fd = fd;
    if (!start_pipe(restarted)) {
        close(fd);
        g_log.file_fd = -1;
        g_log.path[0] = 0;
        g_log.written = 0;
        return -1;
    }
    return 0;
}

void log_finish(const char *reason) {
    if (!piped()) return;
    bool expected = false;
    if (!g_log.finished.compare_exchange_strong(expected, true)) return;
    unsigned seconds = (unsigned)((mono_ns() - g_log.start_ns) / 1000000000ull);
    rt_log("[exit] the session ended (%s) after %u:%02u:%02u\n", reason ? reason : "?", seconds / 3600,
           seconds / 60 % 60, seconds % 60);
    log_sync(1000);
    go_direct();
}

int log_before_exec(const char *reason) {
    if (!g_log.active.load()) return -1;
    bool expected = false;
    if (!g_log.finished.compare_exchange_strong(expected, true)) return -1;
    rt_log("[log] the program starts again (%s): its lines go on in this file\n", reason ? reason : "?");
    log_sync(1000);
    setenv("QUILL_LOG_FILE", g_log.path, 1);
    go_direct();
    return g_log.mirror.load();
}

void log_crash_sync(void) {
    if (!piped()) return;
    log_sync(400);
    go_direct();
    char line[160];
    size_t n = format_stamp(line, sizeof line);
    static const char note[] = "[log] (a crash: from here on written straight to the file)\n";
    memcpy(line + n, note, sizeof note - 1);
    plat_write_all(g_log.file_fd, line, n + sizeof note - 1);
}

const char *log_path(void) {
    return g_log.path;
}
const char *log_dir(void) {
    return g_log.dir;
}
bool log_active(void) {
    return g_log.active.load();
}
bool log_stderr_elsewhere(void) {
    return g_log.mirror.load() >= 0;
}
const char *log_last_fatal(void) {
    return g_log.fatal[g_log.fatal_slot.load()];
}

int log_list(const char *folder, char (*names)[64], int count) {
    if (!folder || !folder[0]) folder = g_log.dir;
    if (!folder[0] || !names || count <= 0) return 0;
    pthread_mutex_lock(&g_list_lock);
    int found = list_sessions(folder, g_list, kListMax);
    int out = 0;
    for (int i = 0; i < found && out < count; i++) {
        size_t len = strlen(g_list[i]);
        if (len > 63) continue;
        memcpy(names[out++], g_list[i], len + 1);
    }
    pthread_mutex_unlock(&g_list_lock);
    return out;
}
