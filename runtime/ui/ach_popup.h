/* The achievement popup: a rounded note at the top centre of the picture for 5.5 s per
 * earned achievement (a spinning star, "Achievement earned" and the title), taken one
 * at a time from the earned achievements' popup queue. The menu's renderer asks once
 * per presented frame and draws it within its UI frame. Only the presenting thread
 * calls these. */
#ifndef QUILL_UI_ACH_POPUP_H
#define QUILL_UI_ACH_POPUP_H

#include <string>

/* Whether a popup is on screen this frame (takes the next one when the last is over). */
bool achievements_popup_wanted();
/* Draws this frame's popup on ui::dl; nothing when none is shown. */
void achievements_popup_draw();

/* The note's opacity and place at t seconds after it was taken, for a title `title_width`
 * units wide on a canvas `canvas_width` units wide. */
struct AchPopupLook {
    float alpha, x, y, width;
};
AchPopupLook achievements_popup_look(double t, float title_width, float canvas_width);

/* The title and description shown for achievement i of the game: the online set's when
 * the client knows them, else the table's. Shared with the achievements page. */
void achievement_names(int game, int i, std::string *title, std::string *description);

#endif
