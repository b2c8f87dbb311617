// Until motion sensing exists: no motion source.
#include "input/motion.h"

// Drops all pad, event, frame and tilt input and reports no gyro, while motion_stick_tilts still
// answers true.
void motion_init(bool) {}
void motion_pad(struct _SDL_GameController *) {}
void motion_event(const union SDL_Event *) {}
void motion_frame(uint64_t) {}
bool motion_available(void) { return false; }
void motion_tilt_stick(float, float) {}
bool motion_gyro_on(void) { return false; }
bool motion_stick_tilts(void) { return true; }
