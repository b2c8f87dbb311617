// For the achievements' tests, which link no front end: curl looked up along PATH, as
// the updater's finder does.
#include "ui/update.h"

#include "plat.h"

bool find_curl(char *out, size_t size) { return plat_find_program("curl", out, size); }
