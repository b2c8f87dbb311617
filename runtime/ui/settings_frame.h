/* The settings in one frame, for the in-game menu and the start screen: page tabs at
 * the top, the current page's rows below, paging, modal pages, Back, and the saving
 * of new bindings. The pages are built afresh on every draw by settings_pages. */
#ifndef QUILL_UI_SETTINGS_FRAME_H
#define QUILL_UI_SETTINGS_FRAME_H

#include "ui/draw.h"
#include "ui/rows.h"

#include <vector>

// False when the user leaves the settings with Back.
bool settings_draw(ui::Box box, bool in_game);
// "Choose", "Back", "Pages", for the line under the frame.
std::vector<ui::Hint> settings_hints();

// The pages in tab order; the menu's list (in_menu) and the start screen's differ.
std::vector<Page> settings_pages(bool in_menu);
Page game_page(bool in_menu);
Page video(bool in_menu);
Page controls(bool in_menu);
Page buttons(bool in_menu);
Page sound(bool in_menu);
Page cheats();

// Where settings_draw takes its pages (settings_pages; tests put their own here).
extern std::vector<Page> (*settings_page_list)(bool in_menu);
// The current page, kept across draws and the menu's openings.
int settings_page_index();
void settings_set_page_index(int page);
// The refresh rate of the display that holds the window, whole; 0 without one. Tests
// put their own here.
extern int (*settings_display_rate)();

#endif
