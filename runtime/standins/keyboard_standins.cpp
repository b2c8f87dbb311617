// Until the in-game menu exists: no keyboard is shown, every entry is cancelled.
#include "ui/keyboard.h"

int menu_keyboard_run(const char *, int, char *out, int out_size) {
    if (out && out_size > 0) out[0] = 0;
    return 0;
}
