// Until achievements exist: what the window asks of them.
#include "achievements/ra.h"

void ra_start(void) {}
