// Until frame generation exists: it is never on, so only a tape dump turns taping on.
#include <stdbool.h>

extern "C" bool between_on(void) { return false; }
