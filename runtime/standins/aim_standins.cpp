// Until the companion's aim exists: it never hides the pointer.
#include "input/pointer.h"

bool dabbo_aim_hides_pointer(void) { return false; }
