// Until the function profiler exists: no thread has a recorded function.
#include "fnprof.h"

bool fnprof_last(struct GuestThread *, uint64_t *, uint64_t *) { return false; }
