// Until the rumble output exists: nothing is played.
#include "input/rumble.h"

void rumble_pump(struct _SDL_GameController *, bool) {}
