// Until the profilers exist: the frame timeline stays off.
#include "timeline.h"

bool g_timeline;
void timeline_note(const char *, uint64_t, uint64_t) {}
