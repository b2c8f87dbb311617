// Until the in-game menu exists: it never takes the input.
#include "ui/menu.h"

bool menu_input_captured(void) { return false; }
