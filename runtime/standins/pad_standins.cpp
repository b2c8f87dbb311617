// Until the host input state and motion exist: no controller, the keyboard in use and
// no motion source. A file of its own, so that a test may bring its own controller.
#include "input/host_input.h"
#include "input/motion.h"

int input_pad_type(void) { return -1; }
bool input_keys_in_use(void) { return true; }
bool motion_gyro_on(void) { return false; }
bool motion_stick_tilts(void) { return false; }
