// What generated game code reaches before the profilers, the fault diagnostics and
// the served game files exist: a game-code library must always find these names.
#include "cpu.h"

#include "crash.h"

#include <cstdint>
#include <cstdio>

extern "C" {

int g_fnprof;
uint64_t g_watch_lo, g_watch_hi;

void fnprof_hit(uint64_t, uint64_t, uint64_t) {}
void rt_cvt_note(double) {}
void watch_arm(void) {}

[[noreturn]] void rt_udf(GuestCpu *, uint64_t address) {
    fprintf(stderr, "FATAL: undefined instruction / trap at %llx\n", (unsigned long long)address);
    rt_fatal_trace();
}
[[noreturn]] void rt_brk(GuestCpu *, uint32_t immediate, uint64_t address) {
    fprintf(stderr, "FATAL: brk #%u at %llx\n", immediate, (unsigned long long)address);
    rt_fatal_trace();
}

// Null: the game data is not an extracted folder, so the game reads it its own way.
char *game_files_open(void) { return nullptr; }
bool game_files_read(char *, const char *, uint64_t, void *, uint64_t) { return false; }
int64_t game_files_size(char *, const char *) { return -1; }
void game_files_close(char *) {}

} // extern "C"
