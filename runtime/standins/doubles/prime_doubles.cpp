// The headless set-up and the game-ready test for the tests of the layers below the
// front end: no set-up, and the plain file test.
#include "gamelib.h"
#include "ui/prime.h"

#include "log.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

int prime_prepare(const char *folder) {
    rt_log("[setup] no set-up in this test: %s\n", folder ? folder : "?");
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
const char *rt_version(void) { return "v0.0.1"; }
void launcher_run(void) {
    rt_log("[ui] no start screen in this test: ending\n");
    exit(0);
}
