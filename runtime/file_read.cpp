// The readers' one way of taking a file whole.
#include "file_read.h"

#include "plat.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void *file_read_all(const char *path, size_t *size) {
    if (!path) return nullptr;
    // O_NONBLOCK: a FIFO planted where a file is expected must not hang the reader.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    if (size) *size = 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        (unsigned long long)st.st_size > FILE_READ_MAX) {
        close(fd);
        return nullptr;
    }
    size_t length = (size_t)st.st_size;
    char *data = (char *)malloc(length);
    if (!data) {
        close(fd);
        return nullptr;
    }
    bool whole = plat_pread(fd, data, length, 0) == (int64_t)length;
    close(fd);
    if (!whole) {
        free(data);
        return nullptr;
    }
    if (size) *size = length;
    return data;
}

void file_read_error(char *error, size_t size, const char *format, ...) {
    if (!error || !size) return;
    va_list args;
    va_start(args, format);
    vsnprintf(error, size, format, args);
    va_end(args);
}
