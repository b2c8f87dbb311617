// The process-wide start of the platform layer.
#include "plat.h"

#include "boot.h"
#include "log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void plat_init(void) {
    if (prime_headless) return;
    char root[4096];
    const char *env = getenv("VXRECOMP_DATA_ROOT");
    if (env && env[0]) {
        snprintf(root, sizeof root, "%s", env);
    } else {
        if (!plat_exe_path(root, sizeof root)) root[0] = 0;
        char *slash = strrchr(root, '/');
        if (slash) *slash = 0;
    }
    char folder[4200];
    snprintf(folder, sizeof folder, "%s/user/logs", root);
    log_start(folder);
}

const char *plat_log_path(void) { return log_path(); }
