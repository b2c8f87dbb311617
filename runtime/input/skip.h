/* Skipping movies and cutscenes and the game's pace: when a skip is allowed, the
 * movie-stop answer for the game code, a cutscene driven to its end by pulsing A while
 * picture and sound are held back, and the pace factor (game_speed) that timing,
 * pacing and frame generation apply. Counted in presented game frames. */
#ifndef QUILL_INPUT_SKIP_H
#define QUILL_INPUT_SKIP_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fast-forward held (F4, or Back with the right trigger) or released. */
void speed_hold(bool on);
/* 0 while a scene is skipped, the fast_forward setting while held, else 1. */
unsigned game_speed(void);
/* True while a scene is skipped: no picture, no sound, sticks at 0. */
bool skip_running(void);
/* The same, asked by the game code before its 3D work. */
bool rt_no_3d(void);
/* The game code hands over its cutscene director object. */
void rt_demo_director(uint64_t director);
/* Asked every movie frame: true once after the player asked to skip. */
bool rt_skip_movie(void);
/* Once per presented frame, from game_note_place. */
void skip_frame(void);
/* Filters the controller button set; returns what the game sees. */
uint64_t skip_input(uint64_t buttons);
/* True while the menu should show that Plus skips. */
bool skip_hint(void);
/* For tests: the present count comes from `clock` (null: the renderer's). */
void skip_test_clock(uint64_t (*clock)(void));
/* For tests: every flag and count back to the start. */
void skip_test_reset(void);

#ifdef __cplusplus
}
#endif
#endif
