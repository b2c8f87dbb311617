// Helpers for the kernel tests: the guest window, guest scratch words, supervisor
// calls on a register context, and host functions run as guest threads.
#pragma once

#include "dispatch.h"
#include "kernel.h"
#include "layout.h"
#include "plat.h"
#include "svc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <sched.h>

namespace kt {

// Every test thread enters through one stub, registered before any thread runs, and
// finds its host function in x19.
inline void trampoline(GuestCpu *cpu) { reinterpret_cast<GuestFn>(cpu->x[19])(cpu); }
inline uint64_t trampoline_entry() {
    static uint64_t entry = hle_register("test trampoline", trampoline);
    return entry;
}

inline void window() {
    // Death tests run in a fresh copy of the program: the kernel's tables start empty.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static bool reserved = plat_reserve_guest(GUEST_WINDOW_LO, GUEST_WINDOW_HI);
    ASSERT_TRUE(reserved) << "the guest window is taken";
    trampoline_entry();
}

// Committed guest memory that no kernel region names (the stack region's low end).
inline uint64_t scratch(uint64_t bytes) {
    static std::atomic<uint64_t> next{GUEST_STACK_BASE + 0x1000000};
    uint64_t at = next.fetch_add((bytes + 0xFFF) & ~0xFFFull);
    plat_commit(at, bytes);
    memset(reinterpret_cast<void *>(at), 0, bytes);
    return at;
}

inline uint32_t *word(uint64_t address) {
    return reinterpret_cast<uint32_t *>(address);
}
inline uint32_t peek(uint64_t address) {
    return __atomic_load_n(word(address), __ATOMIC_SEQ_CST);
}
inline void poke(uint64_t address, uint32_t v) {
    __atomic_store_n(word(address), v, __ATOMIC_SEQ_CST);
}

// One supervisor call with x0, x1, ... set from the list; the context keeps results.
inline GuestCpu &svc(GuestCpu &cpu, uint32_t number, std::initializer_list<uint64_t> args = {}) {
    int i = 0;
    for (uint64_t a : args)
        cpu.x[i++] = a;
    rt_svc(&cpu, number, 0x7640001000);
    return cpu;
}
inline uint64_t svc0(uint32_t number, std::initializer_list<uint64_t> args = {}) {
    GuestCpu cpu{};
    return svc(cpu, number, args).x[0];
}

inline GuestThread *thread(uint32_t handle) {
    return reinterpret_cast<GuestThread *>(handle_get(handle));
}

// A guest thread that will run `fn` (its argument in x0), not started; its handle.
inline uint32_t make(GuestFn fn, uint64_t argument, int32_t priority = 44) {
    uint32_t handle = 0;
    EXPECT_EQ(kernel_create_thread(trampoline_entry(), argument, 0, priority, 0, &handle), KERNEL_OK);
    thread(handle)->cpu.x[19] = reinterpret_cast<uint64_t>(fn);
    return handle;
}

inline uint32_t spawn(GuestFn fn, uint64_t argument, int32_t priority = 44) {
    uint32_t handle = make(fn, argument, priority);
    EXPECT_EQ(kernel_start_thread_handle(handle), KERNEL_OK);
    return handle;
}

// Waits (yielding) until the thread blocks with the wait kind (KWAIT_NONE: a handle
// wait) or has ended.
inline void until_blocked(uint32_t handle, uint32_t kind) {
    GuestThread *t = thread(handle);
    for (;;) {
        pthread_mutex_lock(&g_klock);
        bool there = kind == KWAIT_NONE ? t->in_sync_wait : t->wait_kind == kind;
        pthread_mutex_unlock(&g_klock);
        if (there) return;
        sched_yield();
    }
}

inline void until_ended(uint32_t handle) {
    int32_t index;
    uint64_t at = scratch(4);
    poke(at, handle);
    ASSERT_EQ(kernel_wait_sync(at, 1, -1, &index), KERNEL_OK);
}

} // namespace kt
