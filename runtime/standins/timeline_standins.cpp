// Until the profilers exist: the frame timeline stays off.
#include <cstdint>

extern "C" {
bool g_timeline;
void timeline_note(const char *, uint64_t, uint64_t) {}
}
