// For the graphics' tests, which link no input layer: the per-frame hooks do nothing
// and no script asks for a shot.
#include "input/game.h"
#include "input/input.h"

char g_window_shot_request[256];
void input_frame(uint64_t) {}
void game_note_place(void) {}
