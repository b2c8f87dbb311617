// Until the on-screen pointer exists.
#include "input/pointer.h"

void pointer_stick(float, float) {}
void pointer_hooks_init(void) {}
