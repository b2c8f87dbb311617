// Until the game-state readers exist: the hero is never found.
#include "input/state.h"

uint64_t zr_tavik(void) { return 0; }
