// Until the game-state readers and the run tracker exist: no stage of play is ever
// seen, every reader gives its neutral value and no run is tracked.
#include "input/state.h"

#include <string.h>

bool zr_ok(uint64_t, uint64_t) { return false; }
bool zr_read(uint64_t, uint64_t, void *out, size_t length) {
    memset(out, 0, length);
    return false;
}
bool zr_star_counters(const char *, int32_t out[16]) {
    memset(out, 0, 16 * sizeof(int32_t));
    return false;
}
bool zorrel_look(uint64_t *id) {
    if (id) *id = 0;
    return false;
}
void zorrel_dump(void) {}
int zr_flag(int) { return 0; }
int zr_value(int) { return 0; }
int zr_play_u8(int) { return 0; }
int zr_play_u16(int) { return 0; }
int zr_bank(void) { return 0; }
bool zr_orrin_file(void) { return false; }
uint32_t zr_stars(const char *) { return 0; }
int zr_star_flags(const char *, int) { return 0; }
uint32_t zr_best_time(const char *, int) { return 0; }
int zr_zorrel_flags(const char *) { return 0; }
int zr_mode(void) { return -1; }
int zr_health(void) { return -1; }
int zr_max_health(void) { return -1; }
uint64_t zr_run_record(void) { return 0; }
int zr_run_bits(void) { return 0; }
int zr_run_coins(void) { return 0; }
int zr_run_purple(void) { return 0; }
const RunProgress *zr_run(void) { return NULL; }
void zorrel_track(void) {}
