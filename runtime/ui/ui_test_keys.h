/* Scripted UI keys for tests: VXRECOMP_UI_KEYS names keys to press in given frames of
 * the screens that call ui_test_keys once a frame (the start screen, the menu). */
#ifndef QUILL_UI_TEST_KEYS_H
#define QUILL_UI_TEST_KEYS_H

/* Counts this frame (the first call is frame 1) and presses its scripted keys:
 * "N:name,N:name,..." with up, down, left, right, ok, back, menu, tableft, tabright,
 * and pad... / keyboard... for a controller's or the keyboard's synthetic press. */
void ui_test_keys(void);

#endif
