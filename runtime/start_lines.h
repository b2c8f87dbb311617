/* The session's start lines and the "[perf]" lines over presented frames. */
#ifndef QUILL_START_LINES_H
#define QUILL_START_LINES_H

#ifdef __cplusplus
extern "C" {
#endif

/* The start lines, with how the session starts ("at the start screen", ...). */
void log_start_lines(const char *start_mode);

#ifdef __cplusplus
}
#endif
#endif
