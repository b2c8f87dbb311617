// For the achievements' tests, which link no front end: curl looked up along PATH, as
// the updater's finder does.
#include "ui/update.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

bool find_curl(char *out, size_t size) {
    const char *path = getenv("PATH");
    if (!path || !path[0]) path = "/usr/local/bin:/usr/bin:/bin";
    while (*path) {
        const char *end = strchr(path, ':');
        size_t len = end ? (size_t)(end - path) : strlen(path);
        char candidate[4096];
        int n = snprintf(candidate, sizeof candidate, "%.*s/curl", (int)len, path);
        if (len > 0 && path[0] == '/' && n > 0 && (size_t)n < sizeof candidate && access(candidate, X_OK) == 0) {
            int m = snprintf(out, size, "%s", candidate);
            return m > 0 && (size_t)m < size;
        }
        path += len;
        if (*path == ':') path++;
    }
    return false;
}
