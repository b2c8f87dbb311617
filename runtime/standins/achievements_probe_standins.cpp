// Until the achievement view's memory search exists: it finds nothing.
#include "achievements/achievements.h"

void ach_probe(uint32_t, const uint64_t *, int) {}
