/* What the rest of the program asks of the achievements. */
#ifndef QUILL_ACHIEVEMENTS_ACHIEVEMENTS_H
#define QUILL_ACHIEVEMENTS_ACHIEVEMENTS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Once per presented game frame: judges the achievements from the game's state. */
void achievements_frame(void);

#ifdef __cplusplus
}
#endif
#endif
