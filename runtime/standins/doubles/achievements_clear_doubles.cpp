// For the tests of the layers below the achievements: a finished run earns nothing.
#include "achievements/achievements.h"

void ach_on_clear(const struct RunRecord *) {}
