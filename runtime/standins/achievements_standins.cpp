// Until the achievements exist.
#include "achievements/achievements.h"

void achievements_frame(void) {}
