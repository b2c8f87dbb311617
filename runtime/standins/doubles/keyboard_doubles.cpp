// For the tests below the front end: every software-keyboard entry is cancelled, so
// the game keeps its initial text.
#include "ui/keyboard.h"

int menu_keyboard_run(const char *, int, char *out, int out_size) {
    if (out && out_size > 0) out[0] = 0;
    return 0;
}
