/* What the window asks of the RetroAchievements client. */
#ifndef QUILL_ACHIEVEMENTS_RA_H
#define QUILL_ACHIEVEMENTS_RA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the client once per process. */
void ra_start(void);
/* Wakes the worker to send newly earned achievements. */
void ra_earned(void);
/* A heap copy (free it) of the stored condition text of set achievement `id`, or null. */
char *ra_definition(uint32_t id);

#ifdef __cplusplus
}
#endif
#endif
