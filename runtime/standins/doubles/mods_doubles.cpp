// For the tests of the layers below the front end: there are no mods.
#include "ui/mods.h"

void mods_scan(void) {}
int mods_romfs_roots(char (*)[1100], char (*)[256], int) {
    return 0;
}
