/* The set runtime and the Wii view: the online set's condition texts for the type-22
 * achievements run in rcheevos, whose memory reads are answered from a Wii-shaped
 * image made up on demand, byte by byte, from the running game's objects in guest
 * memory (described by constant trees of types and fields, k1_ for the first game and
 * k2_ for the second). Everything runs on the thread that presents the game's frames. */
#ifndef QUILL_ACHIEVEMENTS_ACH_WII_H
#define QUILL_ACHIEVEMENTS_ACH_WII_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Field kinds. */
enum { WII_POINTER = 0, WII_U8 = 1, WII_U16 = 2, WII_U32 = 3, WII_RAW = 4, WII_COMPUTED = 5, WII_WORDS = 6 };

/* A computed field's value (its low 32 bits) or a pointer's host object. */
typedef uint64_t (*WiiGetter)(uint64_t host);
struct WiiViewType;

typedef struct WiiViewField {
    uint32_t wii_offset;   /* from the object's start; negative ones down to -256 wrap */
    uint8_t width;         /* bytes, at most 64 */
    uint8_t kind;
    uint32_t host_offset;
    const struct WiiViewType *child;  /* WII_POINTER */
    WiiGetter getter;      /* WII_COMPUTED; or a pointer's host object */
} WiiViewField;

typedef struct WiiViewType {
    const char *name;      /* for log lines */
    uint32_t wii_size;
    const WiiViewField *fields;
    int32_t field_count;
    uint32_t wii_stride;   /* 0: not an array; else one element is described */
    uint32_t host_stride;
} WiiViewType;

enum { WII_OBJECTS = 1024, WII_UNMAPPED_KEPT = 256 };

/* The roots of the two games: field offsets are absolute Wii addresses. */
extern const WiiViewType k1_root, k2_root;

/* Once per frame from achievements_frame: makes the runtime, activates, runs a frame. */
void ach_ra_frame(void);
/* Resets every trigger when the runtime is active (the save file changed). */
void ach_ra_reset(void);
/* The runtime's event handler (an rc_runtime_event_t). */
void ach_ra_event(const void *event);
/* Fills `buffer` with `count` bytes of the Wii view from `address`; returns count. */
uint32_t ach_wii_read(uint32_t address, uint8_t *buffer, uint32_t count, void *user);
/* Advances the view's frame stamp: host pointers are followed again. */
void ach_wii_frame(void);
/* Reads of unmapped places reported so far. */
uint32_t ach_wii_unmapped(void);
/* The host pointer of virtual object j, resolved at most once per view frame; 0: none. */
uint64_t ach_wii_host_pointer(int j);
/* The Wii virtual-table value of an actor, from its name. */
uint32_t ach_wii_actor_vtable(uint64_t actor);

/* Test seams: a root in place of game `game`'s (null restores); forget every virtual
 * object, the unmapped table and the runtime, as at the process's start. */
void ach_wii_root_override(int game, const WiiViewType *root);
void ach_wii_reset(void);

#ifdef __cplusplus
}
#endif
#endif
