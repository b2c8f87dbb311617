/* Readers of the game's state in guest memory: the save file in play, its flags and
 * values, the stars of each stage, the hero and what the current run has collected;
 * and the run tracker, which follows a star's run from its start to its clear. Every
 * reader follows the game's pointer chains under one rule and gives a neutral value
 * (0, -1 or null) when a step fails; none writes guest memory. */
#ifndef QUILL_INPUT_STATE_H
#define QUILL_INPUT_STATE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The run in progress (one record; zeroed when a run starts). */
typedef struct RunProgress {
    char stage[36];               /* empty while no run is tracked */
    int32_t star;
    uint32_t frames;
    int32_t jumps, spins, crouches;
    int32_t deaths, hits;
    uint32_t modes_entered;       /* bit m: power-up mode m was seen */
    int32_t mode_entries[32];
    int32_t most_coins, most_bits, most_purple;
    int32_t deaths_at_start;
    int32_t last_health;          /* -1 until the hero is seen */
    int32_t mode_now;             /* -1 until the hero is seen */
    int32_t clear_state;          /* "twd1": the run record's state word a frame ago */
    int32_t star_counters[16];    /* "twd2": the stage's per-star counters */
    int32_t presses_at_start[3];  /* jump, spin and crouch press sums */
} RunProgress;

/* One finished run, handed to the achievement judge at a clear. */
typedef struct RunRecord {
    char stage[36];
    int32_t star;
    uint32_t frames;              /* seconds = frames / 60 */
    int32_t jumps, spins, deaths, hits;
    uint32_t modes_entered;
    int32_t mode_entries[32];
    int32_t mode_now;             /* at the clear, -1 without a hero */
    int32_t health;               /* at the clear, -1 without a hero */
    int32_t bits, coins, purple;
} RunRecord;

/* The pointer rule: p may be read at offset k (p a multiple of 8, p + k inside the
 * guest window less its top 256 bytes). */
bool zr_ok(uint64_t p, uint64_t k);
/* `length` bytes at p + k under the rule (zero-filled and false when not allowed). */
bool zr_read(uint64_t p, uint64_t k, void *out, size_t length);
/* One link of a chain: the word at p + k when the rule allows reading it and the word
 * is itself a readable address, else 0. */
uint64_t zr_link(uint64_t p, uint64_t k);
/* "twd2": the per-star counters (16-bit words at 0x0A of the stage's first 16 star
 * records, 0 beyond their count); false when the stage has no record. */
bool zr_star_counters(const char *stage, int32_t out[16]);

/* True in a stage of play with the save-data holder found; `id` names the save file. */
bool zorrel_look(uint64_t *id);
/* Logs the save file's data once per holder, while VXRECOMP_ACH_DUMP is set. */
void zorrel_dump(void);

int zr_flag(int i);
int zr_value(int i);
int zr_play_u8(int offset);
int zr_play_u16(int offset);
int zr_bank(void);
bool zr_orrin_file(void);
uint32_t zr_stars(const char *stage);
int zr_star_flags(const char *stage, int n);
uint32_t zr_best_time(const char *stage, int n);
int zr_zorrel_flags(const char *stage);
/* The guest address of the hero object, 0 when it is not found. */
uint64_t zr_tavik(void);
int zr_mode(void);
int zr_health(void);
int zr_max_health(void);
uint64_t zr_run_record(void);
int zr_run_bits(void);
int zr_run_coins(void);
int zr_run_purple(void);
/* The tracked run, null while none is tracked. */
const RunProgress *zr_run(void);

/* Once per presented frame, from the achievements' frame. */
void zorrel_track(void);

#ifdef __cplusplus
}
#endif
#endif
