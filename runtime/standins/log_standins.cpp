// Until the session log exists: lines go straight to stderr, in one write each.
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// vsnprintf returns the length the whole text needs, not what fitted, so the write is clamped to
// 2047 bytes and leaves out the terminating NUL: a 3000-byte line goes out as its first 2047
// bytes. The session-log functions report failure, false or an empty string.
void rt_log(const char *format, ...) {
    char buffer[2048];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buffer, sizeof buffer, format, ap);
    va_end(ap);
    if (n < 0) return;
    ssize_t w = write(2, buffer, (size_t)n < sizeof buffer ? (size_t)n : sizeof buffer - 1);
    (void)w;
}
int log_start(const char *) { return -1; }
void log_finish(const char *) {}
int log_before_exec(const char *) { return -1; }
void log_crash_sync(void) {}
const char *log_path(void) { return ""; }
const char *log_dir(void) { return ""; }
bool log_active(void) { return false; }
bool log_stderr_elsewhere(void) { return false; }
const char *log_last_fatal(void) { return ""; }
int log_list(const char *, char (*)[64], int) { return 0; }
