/* The register context of one guest thread, shared with the generated game code.
 *
 * The game-code library is compiled against this header, so every offset named
 * here is a binary interface: the fields the runtime reads and writes keep their
 * places, and the words between them belong to the generated code. C, so that the
 * generator's C output can include it as it is. */
#ifndef QUILL_CPU_H
#define QUILL_CPU_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GuestVec {
    uint64_t lo, hi; /* a 128-bit vector register; s<n> is the low 32 bits of lo */
} GuestVec;

typedef struct GuestCpu {
    uint64_t x[31];       /* 0x000: x0..x30; x29 frame pointer, x30 link register */
    uint64_t x31;         /* 0x0F8: printed as "x31" in reports; the generator's */
    uint64_t sp;          /* 0x100 */
    uint64_t pc;          /* 0x108: branch target handed to rt_dispatch */
    uint64_t gen0[2];     /* 0x110: the generator's */
    uint64_t tpidrro;     /* 0x120: the 512-byte thread-local region (IPC buffer first) */
    uint64_t all_ones;    /* 0x128: set to ~0 when a thread is created */
    uint64_t gen1;        /* 0x130: the generator's */
    uint64_t owner;       /* 0x138: the GuestThread holding this context */
    uint64_t gen2[2];     /* 0x140: the generator's */
    uint64_t mid_entry;   /* 0x150: address at which a containing function is entered */
    uint64_t gen3[21];    /* 0x158: the generator's (flags, scratch) */
    GuestVec v[32];       /* 0x200: v0..v31 */
} GuestCpu;

/* Host replacements and generated functions share this shape. */
typedef void (*GuestFn)(GuestCpu *cpu);

#define GUEST_CPU_SIZE 1024

#ifdef __cplusplus
#define QUILL_STATIC_ASSERT static_assert
#else
#define QUILL_STATIC_ASSERT _Static_assert
#endif
QUILL_STATIC_ASSERT(offsetof(GuestCpu, x) == 0x000, "x0");
QUILL_STATIC_ASSERT(offsetof(GuestCpu, x) + 8 * 29 == 0x0E8, "x29");
QUILL_STATIC_ASSERT(offsetof(GuestCpu, x) + 8 * 30 == 0x0F0, "x30");
QUILL_STATIC_ASSERT(offsetof(GuestCpu, x31) == 0x0F8, "x31");
QUILL_STATIC_ASSERT(offsetof(GuestCpu, sp) == 0x100, "sp");
QUILL_STATIC_ASSERT(offsetof(GuestCpu, pc) == 0x108, "pc");
QUILL_STATIC_ASSERT(offsetof(GuestCpu, tpidrro) == 0x120, "thread pointer");
QUILL_STATIC_ASSERT(offsetof(GuestCpu, all_ones) == 0x128, "all-ones word");
QUILL_STATIC_ASSERT(offsetof(GuestCpu, owner) == 0x138, "owner");
QUILL_STATIC_ASSERT(offsetof(GuestCpu, mid_entry) == 0x150, "mid-function entry");
QUILL_STATIC_ASSERT(offsetof(GuestCpu, v) == 0x200, "v0");
QUILL_STATIC_ASSERT(offsetof(GuestCpu, v) + 16 == 0x210, "v1");
QUILL_STATIC_ASSERT(sizeof(GuestCpu) == GUEST_CPU_SIZE, "context length");

#ifdef __cplusplus
}
#endif
#endif
