// Guest memory for benchmarks: the guest window reserved once, and committed, zeroed
// blocks below the kernel's regions handed out in order.
#pragma once

#include "layout.h"
#include "plat.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

inline void bench_window() {
    static bool reserved = plat_reserve_guest(GUEST_WINDOW_LO, GUEST_WINDOW_HI);
    if (!reserved) abort();
}

inline uint64_t bench_guest_bytes(uint64_t bytes) {
    static uint64_t next = GUEST_STACK_BASE + 0x1000000;
    uint64_t at = next;
    next += (bytes + 0xFFF) & ~0xFFFull;
    plat_commit(at, bytes);
    memset(reinterpret_cast<void *>(at), 0, bytes);
    return at;
}
