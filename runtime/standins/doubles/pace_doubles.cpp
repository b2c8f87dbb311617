// For the tests of the layers below input: the game runs at its own pace and no scene
// is skipped (a file of its own, so that a presentation test can set the pace).
#include "input/skip.h"

unsigned game_speed(void) { return 1; }
bool skip_running(void) { return false; }
