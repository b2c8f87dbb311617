// Until the achievement tables exist: both games have no rows, their service ids stay
// 0 until real content exists, and nothing is ever earned.
#include "achievements/achievements.h"

int ach_count(int) { return 0; }
const AchInfo *ach_info(int, int) { return nullptr; }
int64_t ach_earned(int, int) { return 0; }
uint32_t ach_ra_game(int) { return 0; }
int ach_game_now(void) { return 0; }
