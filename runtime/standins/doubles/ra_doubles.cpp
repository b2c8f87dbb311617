// For tests of the layers below achievements (the window's bring-up calls the client):
// no client starts.
#include "achievements/ra.h"

void ra_start(void) {}
