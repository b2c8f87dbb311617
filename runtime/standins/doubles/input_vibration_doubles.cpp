// For the tests of the layers below input (the "hid" service): vibration values dropped.
#include "input/input.h"

void input_set_vibration(uint32_t, const RumbleValue *) {}
