/* The guest address window: the guest's memory is the host range
 * [GUEST_WINDOW_LO, GUEST_WINDOW_HI) at the same addresses, so a guest pointer is
 * used by host code unchanged. Every address here is fixed; the rest of the
 * runtime places its guest-visible data by these constants. */
#ifndef QUILL_LAYOUT_H
#define QUILL_LAYOUT_H

#include <stdint.h>

#define GUEST_WINDOW_LO 0x7000000000ull
#define GUEST_WINDOW_HI 0x7740000000ull /* 29 GiB, not included */

#define GUEST_SDK_BASE 0x7006000000ull       /* the sdk module's image */
#define GUEST_STUB_BASE 0x7080000000ull      /* host stubs, 16 bytes each */
#define GUEST_STUB_END 0x7080100000ull       /* 4096 stubs */
#define GUEST_TLS_BASE 0x7090000000ull       /* thread-local regions, 512 bytes a thread */
#define GUEST_HLE_HEAP_BASE 0x7092000000ull  /* the host-replacement heap */
#define GUEST_HLE_HEAP_END 0x70A0000000ull
#define GUEST_STACK_BASE 0x7200000000ull     /* the stack region */
#define GUEST_STACK_END 0x7240000000ull      /* the main thread's stack ends here */
#define GUEST_HEAP_BASE 0x7240000000ull      /* the guest heap */
#define GUEST_ALIAS_BASE 0x7340000000ull     /* the alias region */
#define GUEST_MAIN_BASE 0x7640000000ull      /* the main module's image */

static inline int guest_in_window(uint64_t address) {
    return address >= GUEST_WINDOW_LO && address < GUEST_WINDOW_HI;
}

#endif
