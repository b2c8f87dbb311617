/* Guest threads and the blocking calls: every guest thread is a host thread of its
 * own running generated code on its own GuestCpu; sleeps, handle waits with time-outs
 * and cancellation, the guest mutex arbiter, process-wide condition variables and
 * address arbitration all block the host thread on its own condition variable under
 * g_klock, so a wake-up reaches exactly the thread chosen. Also the runtime's
 * per-host-thread block. */
#ifndef QUILL_KERNEL_THREAD_H
#define QUILL_KERNEL_THREAD_H

#include "cpu.h"
#include "kernel.h"

#include <pthread.h>
#include <setjmp.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { KWAIT_NONE = 0, KWAIT_MUTEX = 1, KWAIT_CONDVAR = 2, KWAIT_ADDRESS = 3 };

#define KERNEL_FIRST_THREAD_ID 0x50
#define KERNEL_TLS_SIZE 512
#define KERNEL_MUTEX_WAITERS 0x40000000u /* bit of a guest mutex word: others wait */

/* The kernel's thread object; allocated zeroed, never freed. The wait fields and
 * links are guarded by g_klock. */
typedef struct GuestThread {
    KernelObject header; /* signaled once the thread has ended */
    GuestCpu cpu;
    pthread_t host;
    uint8_t has_host; /* the host made the thread */
    uint64_t entry;
    uint64_t tls; /* its 512-byte thread-local region */
    uint64_t id;  /* 0x50 for the first, never reused */
    uint32_t handle;
    int32_t priority; /* lower is more urgent */
    int32_t core;
    uint8_t cancel;
    uint8_t in_sync_wait;
    uint32_t wait_kind;
    uint64_t wait_address;
    uint64_t wait_key; /* condition-variable wait: the mutex word to take back */
    uint32_t wait_tag; /* written into the mutex word when it is handed over */
    uint32_t wait_result;
    struct GuestThread *arbiter_next;
    struct GuestThread *sync_next;
    pthread_cond_t wake;
    jmp_buf exit_point;
    uint8_t started;
    uint8_t exited;
    struct GuestThread *all_next;
    uint64_t last_cpu_ns; /* host CPU time at the last load sample */
    uint64_t last_fn;     /* last guest function entered (function profiler) */
    uint64_t last_fn_return;
    /* While in a handle wait: the handles it waits on (its own copy), so that a
     * signal wakes only the threads that wait on the object signalled. */
    const uint32_t *sync_handles;
    int32_t sync_count;
} GuestThread;

/* Nanoseconds this host thread spent blocked in kernel sleeps and waits (and the
 * graphics waits that add theirs). */
extern __thread uint64_t g_blocked_ns;

/* The runtime's per-host-thread block, for the game hooks. */
typedef struct RtThreadBlock {
    char stage_name[32]; /* kept by the stage-name readers */
    uint8_t own_width;   /* the screen-width hook's flag */
    uint64_t aim_target; /* guest address of the companion's lock-on target */
} RtThreadBlock;
RtThreadBlock *rt_thread_block(void);

/* ---- Threads -------------------------------------------------------------------- */

/* Start-up's main thread: its stack just below the heap, entered in the map. */
GuestThread *kernel_create_main_thread(uint64_t entry, uint64_t stack_size, int32_t priority);
/* Sets x0..x4 and starts the thread. */
void kernel_run_main(GuestThread *thread, uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3, uint64_t x4);
uint32_t kernel_thread_handle(const GuestThread *thread);
/* A new thread, not started; 0xD001 when no thread-local region is left. */
uint32_t kernel_create_thread(uint64_t entry, uint64_t argument, uint64_t stack_top, int32_t priority,
                              int32_t core, uint32_t *handle);
/* Starts a thread once on a host thread of its own; a host refusal is fatal. */
void kernel_start_thread(GuestThread *thread);
uint32_t kernel_start_thread_handle(uint32_t handle);
/* Ends the calling guest thread (only its host thread); does not return. */
[[noreturn]] void kernel_exit_thread(void);
GuestThread *kernel_current_thread(void);
GuestCpu *kernel_current_cpu(void);
/* The caller's handle, 0 on a host thread. */
uint32_t rt_thread_id(void);
/* Head of the list of all threads, newest first; hold g_klock while walking it. */
GuestThread *kernel_thread_list(void);

/* The thread calls; 0xE401 for a handle that names no thread. */
uint32_t kernel_get_priority(uint32_t handle, int32_t *priority);
uint32_t kernel_set_priority(uint32_t handle, int32_t priority);
uint32_t kernel_get_core(uint32_t handle, int32_t *core);
uint32_t kernel_get_thread_id(uint32_t handle, uint64_t *id);
int32_t kernel_current_core(void);

/* ---- Waiting -------------------------------------------------------------------- */

/* 0 or below yields; else sleeps and counts the time as blocked. */
void kernel_sleep_thread(int64_t ns);
/* Waits for any of `count` handles at the guest address `handles`; the index of the
 * signaled one (or -1) through `index`. Timeout 0 polls, below 0 waits for ever. */
uint32_t kernel_wait_sync(uint64_t handles, int32_t count, int64_t timeout_ns, int32_t *index);
uint32_t kernel_cancel_sync(uint32_t handle);
uint32_t kernel_arbitrate_lock(uint32_t owner, uint64_t mutex, uint32_t requester);
uint32_t kernel_arbitrate_unlock(uint64_t mutex);
uint32_t kernel_wait_key(uint64_t mutex, uint64_t key, uint32_t tag, int64_t timeout_ns);
uint32_t kernel_signal_key(uint64_t key, int32_t count);
uint32_t kernel_wait_address(uint64_t address, uint32_t type, int32_t value, int64_t timeout_ns);
uint32_t kernel_signal_address(uint64_t address, uint32_t type, int32_t value, int32_t count);
/* Signals every thread blocked in a handle wait; g_klock held. */
void kernel_wake_sync_waiters(void);
/* Signals the threads in a handle wait that `object` concerns: those waiting on it,
 * and those holding a handle that names nothing any more (their re-check reports
 * it); the others would only re-check and wait again. g_klock held. */
void kernel_wake_sync_waiters_of(const KernelObject *object);
/* The threads blocked in handle waits that `object` concerns (null: all of them),
 * at most `max`, with g_klock held; -1 when there are more. Their wake conditions
 * may be signalled after the lock is let go: every waiter re-checks what it waits
 * for. */
int kernel_sync_waiters(const KernelObject *object, GuestThread **out, int max);
void kernel_wake(GuestThread *thread);
/* The shared blocking step of the arbiter waits: g_klock held, the wait kind set. */
uint32_t kernel_arbiter_wait(int64_t timeout_ns);

#ifdef __cplusplus
}
#endif
#endif
