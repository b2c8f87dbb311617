/* The settings frame: the pages of settings drawn in a box, on the start screen and in
 * the in-game menu, and the hints line that goes with them. */
#ifndef QUILL_UI_SETTINGS_FRAME_H
#define QUILL_UI_SETTINGS_FRAME_H

#include "ui/draw.h"
#include "ui/kit.h"

#include <vector>

/* Draws the settings in `box`; false once Back left them. */
bool settings_draw(ui::Box box, bool in_game);
/* The hints shown under the settings. */
std::vector<ui::Hint> settings_hints(void);

#endif
