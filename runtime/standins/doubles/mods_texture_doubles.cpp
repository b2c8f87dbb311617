// For the tests of the layers below the front end: no texture packs. A file of its own,
// so that a texture-pack test can give its roots and still take the other mods doubles.
#include "ui/mods.h"

int mods_texture_roots(char (*)[1100], int) {
    return 0;
}
