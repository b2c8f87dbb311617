/* The earned achievements: each game's earned times, kept in memory for the process and
 * in the append-only "achievements-<game>.txt" under the data root (which the user may
 * edit: deleting a line makes the achievement earnable again), and the popup queue of
 * the running game's awards. One lock guards it all; any thread may read. */
#ifndef QUILL_ACHIEVEMENTS_ACH_EARNED_H
#define QUILL_ACHIEVEMENTS_ACH_EARNED_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Earns achievement i of the game once (with achievements on), records it in the file,
 * queues its popup when the game is running, and wakes the online client. */
void ach_award(int game, int i, const char *reason);
/* ach_award for the running game's row with that id; nothing when no row has it. */
void ach_award_id(const char *id, const char *reason);
/* The Unix time it was earned, 0 when not (or game not 0/1, or i out of range). */
uint64_t ach_earned(int game, int i);
/* Reading or writing the game's file failed in this process. */
bool ach_file_error(int game);
/* The next due popup's index in the running game, or -1 (also while popups are off,
 * which drains the queue). */
int ach_next_popup(void);
/* Test seam: forget every game's times, flags and the queue, as at the process's start. */
void ach_earned_reset(void);

#ifdef __cplusplus
}
#endif
#endif
