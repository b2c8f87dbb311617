// Until the Wii Remote driver exists: never connected.
#include "input/wiimote.h"

#include <cstring>

void wiimote_start(void) {}
void wiimote_state(WiimoteState *out) { memset(out, 0, sizeof *out); }
bool wiimote_calibrate_middle(void) { return false; }
void wiimote_rumble(bool) {}
