/* What the rest of the program asks of the in-game menu. */
#ifndef QUILL_UI_MENU_H
#define QUILL_UI_MENU_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* True while the menu takes the player's input from the game. */
bool menu_input_captured(void);

#ifdef __cplusplus
}
#endif
#endif
