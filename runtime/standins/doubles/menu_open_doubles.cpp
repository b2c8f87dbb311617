// For the tests below the front end: the menu is never open and no frame opens it (a
// file of its own, so that a presentation test can hold the game with its own).
#include "ui/menu.h"

bool menu_is_open(void) { return false; }
void menu_test_open(void) {}
int64_t menu_open_at(void) { return -1; }
