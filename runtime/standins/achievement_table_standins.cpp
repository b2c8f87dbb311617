// Until the achievement tables exist: both games have no rows, their service ids stay
// 0 until real content exists, and nothing is ever earned. A file of its own, so that a
// test may bring its own tables.
#include "achievements/achievements.h"

int ach_count(int) { return 0; }
const AchInfo *ach_info(int, int) { return nullptr; }
int64_t ach_earned(int, int) { return 0; }
uint32_t ach_ra_game(int) { return 0; }
