// Writes a game-code library's identifier file: the identifier this build expects
// on this CPU, then one "\n".
#include "gamelib.h"

#include <cstdio>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: gamelib_id <library>.id\n");
        return 2;
    }
    FILE *f = fopen(argv[1], "wb");
    if (!f) {
        perror(argv[1]);
        return 1;
    }
    bool ok = fprintf(f, "%s\n", gamebuild_expected_id()) > 0;
    return fclose(f) == 0 && ok ? 0 : 1;
}
