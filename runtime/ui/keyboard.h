/* What the software-keyboard replacement asks of the front end: a text typed by the
 * user in place of the console's keyboard. */
#ifndef QUILL_UI_KEYBOARD_H
#define QUILL_UI_KEYBOARD_H

#ifdef __cplusplus
extern "C" {
#endif

/* Asks for a text of at most `max_length` characters, starting from `initial`; writes
 * it NUL-terminated into `out` (of `out_size` bytes) and returns non-zero, or returns
 * 0 when the entry was cancelled (the caller keeps the initial text). */
int menu_keyboard_run(const char *initial, int max_length, char *out, int out_size);

#ifdef __cplusplus
}
#endif
#endif
