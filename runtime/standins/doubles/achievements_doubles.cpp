// For the tests of the layers below the achievements: their frame does nothing.
#include "achievements/achievements.h"

void achievements_frame(void) {}
