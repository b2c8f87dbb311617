/* The game-code library: finding it, deciding whether this build may use it (its
 * identifier file, its table's version and identifier, the guest window it was
 * generated for), loading it once, and handing its tables to the dispatcher. Also
 * the identifier and the x86-64 level that the game-code build compiles for. */
#ifndef QUILL_GAMELIB_H
#define QUILL_GAMELIB_H

#include "cpu.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Ties a library to this build of the program; the game-code build passes the same
 * text to the compiler as GAMELIB_ID. */
#define GAMELIB_ID "7e21c0f9a64d3b58"
#define GAMELIB_TABLES_VERSION 3
/* The library's file and its identifier file, as the data root lays them out. */
#define GAMELIB_FILE "quillgame.dll"
#define GAMELIB_ID_SUFFIX ".id"

/* What the library's export `vxsgame_tables` returns: a binary interface with the
 * separately built library (little-endian, 8-byte pointers, fixed offsets). */
typedef struct GamelibTables {
    uint32_t version;                   /* 0x00: GAMELIB_TABLES_VERSION */
    const char *id;                     /* 0x08: GAMELIB_ID, the plain form */
    uint32_t module_count;              /* 0x10: 0 main, 1 sdk; only two are used */
    uintptr_t unused;                   /* 0x18 */
    const uint64_t *const *entries;     /* 0x20: per module, sorted guest entry addresses */
    const GuestFn *const *fns;          /* 0x28: per module, host functions in that order */
    const uint64_t *const *counts;      /* 0x30: per module, a pointer to its entry count */
    const uint8_t *const *mid_flags;    /* 0x38: per module, non-zero: may be entered inside */
} GamelibTables;

typedef const GamelibTables *(*GamelibTablesFn)(void);

QUILL_STATIC_ASSERT(offsetof(GamelibTables, version) == 0x00, "version");
QUILL_STATIC_ASSERT(offsetof(GamelibTables, id) == 0x08, "identifier");
QUILL_STATIC_ASSERT(offsetof(GamelibTables, module_count) == 0x10, "module count");
QUILL_STATIC_ASSERT(offsetof(GamelibTables, entries) == 0x20, "entries");
QUILL_STATIC_ASSERT(offsetof(GamelibTables, fns) == 0x28, "functions");
QUILL_STATIC_ASSERT(offsetof(GamelibTables, counts) == 0x30, "counts");
QUILL_STATIC_ASSERT(offsetof(GamelibTables, mid_flags) == 0x38, "mid-function flags");

/* Loads the library once per process (later calls give the first outcome); on
 * failure the reason for the fatal line is copied into `reason`. */
bool gamelib_load(const char *game_folder, char *reason, size_t reason_size);
/* The accepted library's tables, or null. */
const GamelibTables *gamelib_tables(void);
/* Whether a usable library exists: one is loaded, or a candidate file has a matching
 * identifier file (needed here also for VXRECOMP_GAME_LIB). */
bool gamelib_present(const char *game_folder);
/* gamelib_present, and when there is none, why, naming the file ("can't read %s (%s)",
 * "%s is missing", "%s was built for another version"). */
bool gamelib_present_why(const char *game_folder, char *reason, size_t reason_size);
/* The file exists and its identifier file matches. */
bool gamelib_current(const char *path);
/* 2 or 3: the x86-64 level the library must be built for; worked out once. */
int gamebuild_x86_level(void);
/* GAMELIB_ID, followed by "-v2" at level 2: what an identifier file must hold. */
const char *gamebuild_expected_id(void);

#ifdef __cplusplus
}
#endif
#endif
