/* What the rest of the program asks of the achievements. */
#ifndef QUILL_ACHIEVEMENTS_ACHIEVEMENTS_H
#define QUILL_ACHIEVEMENTS_ACHIEVEMENTS_H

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
