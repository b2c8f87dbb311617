// Until the front end and the window exist.
#include "gamelib.h"
#include "ui/prime.h"
#include "vk/window.h"

#include "log.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

const char *rt_version(void) { return "v0.0.1"; }
int prime_prepare(const char *folder) {
    rt_log("[setup] the headless set-up is not built yet: %s\n", folder ? folder : "?");
    return 1;
}
bool prime_game_ready(const char *folder) {
    if (!folder) return false;
    char path[4200];
    struct stat st;
    snprintf(path, sizeof path, "%s/exefs/main", folder);
    if (stat(path, &st) != 0) return false;
    snprintf(path, sizeof path, "%s/exefs/sdk", folder);
    return stat(path, &st) == 0 && gamelib_present(folder);
}
void launcher_run(void) {
    rt_log("[ui] the start screen is not built yet: ending\n");
    exit(0);
}
