/* The session log: every line of the program is formatted first and written to
 * stderr in one write; a pump thread carries stderr into the session's file under
 * user/logs, and the last "FATAL: " text is kept for the fatal report. */
#ifndef QUILL_LOG_H
#define QUILL_LOG_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The session log's path with its terminator: room for the longest data root (1023
 * characters), "/user/logs" and a dated name with its suffix. */
#define LOG_PATH_MAX 1152

/* One printf-style line to stderr in one write; the caller gives the tag and "\n".
 * Lines of any length stay whole beside other threads' lines; while the log is piped
 * the caller only writes into the pipe, never to the disk. */
void rt_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* 0 when the log runs, -1 when it cannot be set up; only the first call acts. */
int log_start(const char *folder);
/* Writes the end line, waits for the file, then writes directly. */
void log_finish(const char *reason);
/* Hands the log to a restarted copy (through QUILL_LOG_FILE): the descriptor of the
 * inherited stderr it should get as stdout and stderr, or -1 when there is none. */
int log_before_exec(const char *reason);
/* First thing in the fatal and fault reports. */
void log_crash_sync(void);
const char *log_path(void);
const char *log_dir(void);
bool log_active(void);
bool log_stderr_elsewhere(void);
const char *log_last_fatal(void);
/* While on, rt_log drops every line but "FATAL: " ones: for fuzz targets, whose
 * inputs are rejected by the million. */
void log_quiet(bool on);
/* Session logs in `folder` (the log folder when null or empty), newest first. */
int log_list(const char *folder, char (*names)[64], int count);

#ifdef __cplusplus
}
#endif
#endif
