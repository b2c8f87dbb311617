// For the graphics' tests (the button signs), which link no input layer: no
// controller, the keyboard in use.
#include "input/host_input.h"

int input_pad_type(void) { return -1; }
bool input_keys_in_use(void) { return true; }

// And no motion source.
#include "input/motion.h"

bool motion_gyro_on(void) { return false; }
bool motion_stick_tilts(void) { return false; }
