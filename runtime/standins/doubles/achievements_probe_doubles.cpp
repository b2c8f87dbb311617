// For the tests of the layers below the achievements: the memory search finds nothing.
#include "achievements/achievements.h"

void ach_probe(uint32_t, const uint64_t *, int) {}
