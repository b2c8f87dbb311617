/* What the window asks of the RetroAchievements client. */
#ifndef QUILL_ACHIEVEMENTS_RA_H
#define QUILL_ACHIEVEMENTS_RA_H

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the client once per process. */
void ra_start(void);

#ifdef __cplusplus
}
#endif
#endif
