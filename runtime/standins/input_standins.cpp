// Until the rumble output exists.
#include "input/input.h"

void input_set_vibration(uint32_t, const RumbleValue *) {}

