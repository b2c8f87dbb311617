/* Reading a whole outside file into memory, with the size limit that the picture and
 * archive readers share. */
#ifndef QUILL_FILE_READ_H
#define QUILL_FILE_READ_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The largest file the readers take whole: 2^30 - 1 bytes. */
#define FILE_READ_MAX 1073741823u

/* A heap block (free it with free) holding the whole file, or null when it can't be
 * opened, is not a regular file, is empty, is over FILE_READ_MAX or reads short.
 * `*size` is set whenever the file could be opened (0 with null). */
void *file_read_all(const char *path, size_t *size);

/* Formats a reader's failure text into the caller's buffer (always terminated; nothing
 * when the buffer is null or has no room). */
void file_read_error(char *error, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif
#endif
