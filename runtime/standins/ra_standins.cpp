// Until the RetroAchievements client exists: nothing is sent, no set is fetched.
#include "achievements/ra.h"

#include <stddef.h>

void ra_earned(void) {}
char *ra_definition(uint32_t) { return NULL; }
