// Until motion, the Wii Remote, rumble, the pointer, the companion's aim, the game-state
// readers, the menu and the achievements exist.
#include "achievements/achievements.h"
#include "input/motion.h"
#include "input/pointer.h"
#include "input/rumble.h"
#include "input/state.h"
#include "input/wiimote.h"
#include "ui/menu.h"

#include <cstring>

void motion_init(bool) {}
void motion_pad(struct _SDL_GameController *) {}
void motion_event(const union SDL_Event *) {}
void motion_frame(uint64_t) {}
bool motion_available(void) { return false; }
void motion_tilt_stick(float, float) {}
bool motion_gyro_on(void) { return false; }
bool motion_stick_tilts(void) { return true; }
void wiimote_start(void) {}
void wiimote_state(WiimoteState *out) { memset(out, 0, sizeof *out); }
bool wiimote_calibrate_middle(void) { return false; }
void rumble_pump(struct _SDL_GameController *, bool) {}
void pointer_stick(float, float) {}
void pointer_hooks_init(void) {}
bool dabbo_aim_hides_pointer(void) { return false; }
uint64_t zr_tavik(void) { return 0; }
bool menu_input_captured(void) { return false; }
void achievements_frame(void) {}
