/* What the rest of the program asks of the achievements: the frame's judging, the
 * clears, the probe, and the tables of both games with their earned times as the
 * RetroAchievements client sees them. */
#ifndef QUILL_ACHIEVEMENTS_ACHIEVEMENTS_H
#define QUILL_ACHIEVEMENTS_ACHIEVEMENTS_H
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "achievements/ach_earned.h"
#include "achievements/ach_table.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct RunRecord;

/* Once per presented game frame: judges the achievements from the game's state. */
void achievements_frame(void);
/* Judges the achievements that a finished run may earn. */
void ach_on_clear(const struct RunRecord *run);
/* The memory-search aid of the achievement view: looks under `count` guest roots. */
void ach_probe(uint32_t frame, const uint64_t *roots, int count);


#ifdef __cplusplus
}
#endif
#endif
