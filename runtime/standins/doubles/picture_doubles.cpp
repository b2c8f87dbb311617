// For the graphics' tests, which link no input layer: the picture keeps the console's
// shape, and the window's size is not wanted.
#include "input/picture.h"

float picture_shape(void) { return 1.0f; }
void picture_window(unsigned, unsigned) {}
