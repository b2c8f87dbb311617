// The game-state readers as a table of values the test sets: the judging is tested
// without guest memory.
#pragma once
#include "input/state.h"
#include "layout.h"
#include "plat.h"

#include <string.h>

#include <map>
#include <string>

// Stars and medals are keyed by stage name, best times and star flags by name and number, as in
// "name:2". A test fills in what it needs; keys it leaves out read as 0.
struct FakeGame {
    std::map<std::string, uint32_t> stars, best, medals, star_flags;
    std::map<int, int> values, flags, play;
    int mode = -1, max_health = -1, bank = 0;
    bool orrin = false, in_stage = true;
    uint64_t file = 0x1000, hero = 0, run_record = 0;
    RunProgress run{};
    bool running = false;
};
inline FakeGame g_fake;

// Looks up with find() because operator[] would add the missing key, which a const map doesn't
// allow.
inline uint32_t fake_get(const std::map<std::string, uint32_t> &m, const std::string &k) {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
}
inline int fake_get(const std::map<int, int> &m, int k) {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
}

// This and the readers below are not inline, so just one source file of a test program can include
// this header; a second would define them twice.
bool zr_ok(uint64_t, uint64_t) { return false; }
bool zr_read(uint64_t p, uint64_t k, void *out, size_t length) {
    // The bytes from p + k must end inside the guest window and lie on committed pages before they
    // are copied. A 4-byte read at GUEST_WINDOW_HI - 2 fails here, and the caller gets zeros, not
    // a fault.
    if (p < GUEST_WINDOW_LO || p + k + length > GUEST_WINDOW_HI || !plat_is_committed(p + k, length)) {
        memset(out, 0, length);
        return false;
    }
    memcpy(out, reinterpret_cast<const void *>(p + k), length);
    return true;
}
bool zr_star_counters(const char *, int32_t *) { return false; }
// Outside a stage the id is cleared as well, so a caller that ignores the result doesn't see an
// old file.
bool zorrel_look(uint64_t *id) {
    *id = g_fake.in_stage ? g_fake.file : 0;
    return g_fake.in_stage;
}
void zorrel_dump(void) {}
int zr_flag(int i) { return fake_get(g_fake.flags, i); }
int zr_value(int i) { return fake_get(g_fake.values, i); }
int zr_play_u8(int) { return 0; }
int zr_play_u16(int o) { return fake_get(g_fake.play, o); }
int zr_bank(void) { return g_fake.bank; }
bool zr_orrin_file(void) { return g_fake.orrin; }
uint32_t zr_stars(const char *s) { return fake_get(g_fake.stars, s); }
int zr_star_flags(const char *s, int n) { return (int)fake_get(g_fake.star_flags, std::string(s) + ":" + std::to_string(n)); }
uint32_t zr_best_time(const char *s, int n) { return fake_get(g_fake.best, std::string(s) + ":" + std::to_string(n)); }
int zr_zorrel_flags(const char *s) { return (int)fake_get(g_fake.medals, s); }
uint64_t zr_tavik(void) { return g_fake.hero; }
int zr_mode(void) { return g_fake.mode; }
int zr_health(void) { return -1; }
int zr_max_health(void) { return g_fake.max_health; }
uint64_t zr_run_record(void) { return g_fake.run_record; }
int zr_run_bits(void) { return 0; }
int zr_run_coins(void) { return 0; }
int zr_run_purple(void) { return 0; }
// Null stands for no run in progress; the record in g_fake.run may be filled in beforehand and
// shows once `running` is set.
const RunProgress *zr_run(void) { return g_fake.running ? &g_fake.run : nullptr; }
void zorrel_track(void) {}
