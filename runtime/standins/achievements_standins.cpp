// Until the achievements exist: their frame only follows the run in progress.
#include "achievements/achievements.h"
#include "input/state.h"

void achievements_frame(void) { zorrel_track(); }
