// Until the achievement judge exists: a finished run earns nothing.
#include "achievements/achievements.h"

void ach_on_clear(const struct RunRecord *) {}
