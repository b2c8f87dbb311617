// For the tests below the front end: the menu never takes the input (a file of its
// own, so that a test can put its own in place).
#include "ui/menu.h"

bool menu_input_captured(void) {
    return false;
}
