// Guest threads, handle waits and the arbiter of guest mutexes, condition variables
// and addresses.
#include "kernel_thread.h"

#include "hle/vi.h"

#include "crash.h"
#include "dispatch.h"
#include "env.h"
#include "layout.h"
#include "log.h"
#include "plat.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sched.h>

// The display service's vertical-sync read handle (0 until the game asks for it).

__thread uint64_t g_blocked_ns;

namespace {

constexpr size_t kHostStack = 256u << 20; // reserved; the host commits it as used
constexpr int kMaxWaitHandles = 64;       // the platform's limit for one wait

// Set only in kernel_thread_body, so null means that the caller is a host thread.
thread_local GuestThread *t_current;
thread_local GuestThread *t_host_waiter; // a record for host threads that block
thread_local RtThreadBlock t_block;

GuestThread *s_all;      // all threads, newest first
// Here and in g_waitlist a blocked thread enters itself and takes itself off after it wakes.
// Wakers change its fields or signal it, but they do not unlink it.
GuestThread *s_sync;     // blocked in WaitSynchronization
GuestThread *g_waitlist; // blocked on a guest mutex, condition variable or address
uint64_t s_next_id = KERNEL_FIRST_THREAD_ID;
// Only moves up, so a thread-local block is not handed to a second thread.
uint64_t s_next_tls = GUEST_TLS_BASE;

using Lock = KernelLock;

void init_wake(GuestThread *t) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC); // deadlines follow plat_now_ns
    pthread_cond_init(&t->wake, &attr);
    pthread_condattr_destroy(&attr);
}

// The record the caller blocks on: its guest thread, or for a host thread (a
// service's worker calling in) a private record that no handle names.
GuestThread *self() {
    if (t_current) return t_current;
    if (!t_host_waiter) {
        // The record is zeroed and no handle reaches it, so a host thread competes in choose with
        // priority 0.
        t_host_waiter = static_cast<GuestThread *>(calloc(1, sizeof(GuestThread)));
        if (!t_host_waiter) {
            rt_log("FATAL: out of host memory for a kernel wait\n");
            rt_fatal_trace();
        }
        t_host_waiter->header.type = KOBJ_THREAD;
        init_wake(t_host_waiter);
    }
    return t_host_waiter;
}

uint64_t deadline_after(int64_t ns) {
    // A sum that wraps or passes half the range is held at UINT64_MAX >> 1, so a very long timeout
    // gives a deadline far ahead instead of one in the past.
    uint64_t now = plat_now_ns();
    uint64_t d = now + (uint64_t)ns;
    return d < now || d > (UINT64_MAX >> 1) ? (UINT64_MAX >> 1) : d;
}

// One wait on the caller's own condition, g_klock held; false once the deadline
// (when `timed`) has passed.
bool block(GuestThread *t, bool timed, uint64_t deadline) {
    uint64_t start = plat_now_ns();
    // The pthread waits free g_klock while asleep and take it again before they return, so state
    // read before the call may have changed. A true result says only that the thread woke in time,
    // perhaps for no reason.
    int rc;
    if (timed) {
        struct timespec ts;
        // A deadline of 2500000000 becomes 2 s and 500000000 ns, as tv_nsec has to stay below one
        // second.
        ts.tv_sec = (time_t)(deadline / 1000000000ull);
        ts.tv_nsec = (long)(deadline % 1000000000ull);
        rc = pthread_cond_timedwait(&t->wake, &g_klock, &ts);
    } else {
        rc = pthread_cond_wait(&t->wake, &g_klock);
    }
    uint64_t end = plat_now_ns();
    g_blocked_ns += end - start;
    return !(timed && (rc == ETIMEDOUT || end >= deadline));
}

// p points at the link that leads to the current entry, so the head needs no special case. The
// member pointer picks the chain, sync_next or arbiter_next. A thread that isn't listed changes
// nothing.
void list_remove(GuestThread **head, GuestThread *t, GuestThread *GuestThread::*next) {
    for (GuestThread **p = head; *p; p = &((*p)->*next)) {
        if (*p != t) continue;
        *p = t->*next;
        t->*next = nullptr;
        return;
    }
}

// Guest words are changed by guest code with its own atomics: only atomics here.
uint32_t *word(uint64_t address) {
    return reinterpret_cast<uint32_t *>(address);
}
uint32_t load(uint64_t address) {
    return __atomic_load_n(word(address), __ATOMIC_SEQ_CST);
}
uint32_t exchange(uint64_t address, uint32_t v) {
    return __atomic_exchange_n(word(address), v, __ATOMIC_SEQ_CST);
}
bool cas(uint64_t address, uint32_t *expected, uint32_t v) {
    return __atomic_compare_exchange_n(word(address), expected, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
// The atomics need an aligned word, and the address is about to be used as a host pointer.
bool word_ok(uint64_t address) {
    return address % 4 == 0 && kernel_guest_range(address, 4);
}

// The waiter to wake: lowest priority value, the newest among equals (the list is
// newest first and only a strictly lower value replaces the choice).
GuestThread *choose(uint32_t kind, uint64_t address, int *count) {
    // Call with g_klock held. For waiters with priorities 44, 30 and 30, newest first, the first
    // 30 met is returned and count is 3.
    GuestThread *best = nullptr;
    int n = 0;
    for (GuestThread *t = g_waitlist; t; t = t->arbiter_next) {
        // A thread that was already woken may still be linked until it runs, but its wait_kind is
        // cleared, so it can't be chosen twice.
        if (t->wait_kind != kind || t->wait_address != address) continue;
        n++;
        if (!best || t->priority < best->priority) best = t;
    }
    if (count) *count = n;
    return best;
}

void wake(GuestThread *t) {
    // Clearing wait_kind is what lets the thread go, since the arbiter loops sleep on while it is
    // set. The signal only makes them look.
    t->wait_kind = KWAIT_NONE;
    t->wait_result = KERNEL_OK;
    pthread_cond_signal(&t->wake);
}

// Hands the mutex on; the new owner is returned to be signalled, so that a caller
// may do that once g_klock is free.
GuestThread *unlock_locked(uint64_t mutex) {
    int waiters;
    GuestThread *next = choose(KWAIT_MUTEX, mutex, &waiters);
    if (!next) {
        exchange(mutex, 0);
        return nullptr;
    }
    // The count includes next itself, so 2 or more means that somebody still waits. The bit then
    // stays in the word, so that the new owner's unlock comes back to the kernel. With tag 0x105
    // and a single waiter the word becomes plain 0x105.
    exchange(mutex, next->wait_tag | (waiters >= 2 ? KERNEL_MUTEX_WAITERS : 0));
    next->wait_kind = KWAIT_NONE;
    next->wait_result = KERNEL_OK;
    return next;
}

void wake_address_waiters(uint64_t address, int32_t count) {
    // A count of 0 or less wakes all waiters on the address. The loop ends because wake clears
    // wait_kind, so choose finds another thread each time.
    for (int32_t woken = 0; count <= 0 || woken < count; woken++) {
        GuestThread *t = choose(KWAIT_ADDRESS, address, nullptr);
        if (!t) break;
        wake(t);
    }
}

GuestThread *thread_of(uint32_t handle) {
    KernelObject *object = handle_get(handle);
    return object && object->type == KOBJ_THREAD ? reinterpret_cast<GuestThread *>(object) : nullptr;
}

GuestThread *new_thread(uint64_t entry, uint64_t x0, uint64_t sp, int32_t priority, int32_t core) {
    uint64_t tls;
    {
        Lock hold;
        // Regions past the registered 1 MiB still lie in reserved window space, up
        // to the host-replacement heap.
        if (s_next_tls + KERNEL_TLS_SIZE > GUEST_HLE_HEAP_BASE) return nullptr;
        tls = s_next_tls;
        s_next_tls += KERNEL_TLS_SIZE;
    }
    if (!plat_commit(tls, KERNEL_TLS_SIZE)) return nullptr;
    auto *t = static_cast<GuestThread *>(calloc(1, sizeof(GuestThread)));
    if (!t) return nullptr;
    t->header.type = KOBJ_THREAD;
    t->entry = entry;
    t->priority = priority;
    t->core = core;
    t->tls = tls;
    t->cpu.x[0] = x0;
    // AArch64 wants the stack pointer on a 16-byte boundary, so 0x1008 becomes 0x1000.
    t->cpu.sp = sp & ~15ull;
    t->cpu.all_ones = ~0ull;
    t->cpu.tpidrro = tls;
    t->cpu.owner = reinterpret_cast<uint64_t>(t);
    init_wake(t);
    {
        Lock hold;
        t->id = s_next_id++;
        t->all_next = s_all;
        // The thread joins the list before it has a handle, so a walk of the list may briefly meet
        // handle 0.
        s_all = t;
    }
    // Has to stay outside the scope above: kernel_new_handle takes g_klock itself, and the lock is
    // not recursive.
    t->handle = kernel_new_handle(&t->header);
    return t;
}

void *kernel_thread_body(void *arg) {
    auto *t = static_cast<GuestThread *>(arg);
    // Set before guest code runs, because the kernel calls made on this host thread find their
    // guest thread through it.
    t_current = t;
    crash_handler_install();
    rt_crash_test();
    // setjmp gives 0 at first and the guest runs; kernel_exit_thread jumps back here with 1. A
    // plain return and an exit call thus reach the same ending below.
    if (setjmp(t->exit_point) == 0) guest_call(&t->cpu, t->entry);
    {
        Lock hold;
        t->exited = 1;
        // An ended thread counts as a signalled object, so waits on its handle finish. The record
        // is not freed, since handles and list walkers may still reach it.
        t->header.signaled = 1;
        kernel_wake_sync_waiters();
    }
    t_current = nullptr;
    return nullptr;
}

bool vsync_bt_on() {
    static const bool on = env_nonempty("VXRECOMP_VSYNC_BT");
    return on;
}

} // namespace

// ---- Threads ----------------------------------------------------------------------

RtThreadBlock *rt_thread_block(void) {
    return &t_block;
}

GuestThread *kernel_create_main_thread(uint64_t entry, uint64_t stack_size, int32_t priority) {
    // The rounding to 64 KiB only places the base. For 0x12345 the rounded size is 0x20000, so
    // base lies 0x20000 below GUEST_STACK_END, the region is 0x12345 long, and the stack pointer
    // starts at base + 0x12340 if base is 16-byte aligned.
    uint64_t rounded = (stack_size + 0xFFFF) & ~0xFFFFull;
    uint64_t base = GUEST_STACK_END - rounded;
    if (!kernel_add_region(base, stack_size, KMEM_STACK, KPERM_RW)) {
        rt_log("FATAL: the main thread's stack can't be committed\n");
        rt_fatal_trace();
    }
    GuestThread *t = new_thread(entry, 0, base + stack_size, priority, 0);
    if (!t) {
        rt_log("FATAL: the main thread can't be made\n");
        rt_fatal_trace();
    }
    return t;
}

void kernel_run_main(GuestThread *thread, uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3, uint64_t x4) {
    // The registers must be filled before the start, as the new host thread may read them at once.
    thread->cpu.x[0] = x0;
    thread->cpu.x[1] = x1;
    thread->cpu.x[2] = x2;
    thread->cpu.x[3] = x3;
    thread->cpu.x[4] = x4;
    kernel_start_thread(thread);
}

uint32_t kernel_thread_handle(const GuestThread *thread) {
    return thread ? thread->handle : 0;
}

uint32_t kernel_create_thread(uint64_t entry, uint64_t argument, uint64_t stack_top, int32_t priority,
                              int32_t core, uint32_t *handle) {
    // A core below 1, negative values included, is stored as 0.
    GuestThread *t = new_thread(entry, argument, stack_top, priority, core >= 1 ? core : 0);
    if (!t) {
        if (handle) *handle = 0;
        return KERNEL_OUT_OF_MEMORY;
    }
    rt_log("[kernel] CreateThread entry=%llx stack=%llx prio=%d -> %x\n", (unsigned long long)entry,
           (unsigned long long)stack_top, priority, t->handle);
    if (handle) *handle = t->handle;
    return KERNEL_OK;
}

void kernel_start_thread(GuestThread *thread) {
    {
        Lock hold;
        // started is tested and set under one lock, so a second call returns without making
        // another host thread.
        if (thread->started) return;
        thread->started = 1;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kHostStack);
    // Nothing joins these threads, so they are detached and the host frees their resources when
    // they end.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t host;
    int err = pthread_create(&host, &attr, kernel_thread_body, thread);
    pthread_attr_destroy(&attr);
    Lock hold;
    if (err != 0) {
        thread->has_host = 0;
        // Unlocked by hand before the fatal report. rt_fatal_trace does not return, so hold does
        // not unlock again.
        pthread_mutex_unlock(&g_klock);
        rt_log("FATAL: thread %x: could not start a game thread (%lu)\n", thread->handle,
                (unsigned long)err);
        rt_fatal_trace();
    }
    // The new thread may already be running guest code by the time these two fields are set.
    thread->host = host;
    thread->has_host = 1;
}

uint32_t kernel_start_thread_handle(uint32_t handle) {
    GuestThread *t = thread_of(handle);
    if (!t) return KERNEL_BAD_HANDLE;
    kernel_start_thread(t);
    return KERNEL_OK;
}

void kernel_exit_thread(void) {
    GuestThread *t = t_current;
    // Jumps back into kernel_thread_body over all frames in between. A Lock alive in one of them
    // would not be released, so don't call this with g_klock held.
    if (t) longjmp(t->exit_point, 1);
    pthread_exit(nullptr); // a host thread calling in: end just that thread
}

GuestThread *kernel_current_thread(void) {
    return t_current;
}
GuestCpu *kernel_current_cpu(void) {
    return t_current ? &t_current->cpu : nullptr;
}
uint32_t rt_thread_id(void) {
    return t_current ? t_current->handle : 0;
}
GuestThread *kernel_thread_list(void) {
    // Newer threads go in front of the returned one, so a walk that starts here misses them.
    return s_all;
}

uint32_t kernel_get_priority(uint32_t handle, int32_t *priority) {
    Lock hold;
    GuestThread *t = thread_of(handle);
    *priority = t ? t->priority : 0;
    return t ? KERNEL_OK : KERNEL_BAD_HANDLE;
}

uint32_t kernel_set_priority(uint32_t handle, int32_t priority) {
    Lock hold;
    GuestThread *t = thread_of(handle);
    if (!t) return KERNEL_BAD_HANDLE;
    // A waiting thread needs no new place in the list: choose compares priorities at each wake-up.
    t->priority = priority;
    return KERNEL_OK;
}

uint32_t kernel_get_core(uint32_t handle, int32_t *core) {
    Lock hold;
    GuestThread *t = thread_of(handle);
    *core = t ? t->core : 0;
    return t ? KERNEL_OK : KERNEL_BAD_HANDLE;
}

uint32_t kernel_get_thread_id(uint32_t handle, uint64_t *id) {
    // Needs no lock, because id is written before the handle exists and does not change
    // afterwards.
    GuestThread *t = thread_of(handle);
    *id = t ? t->id : 0;
    return t ? KERNEL_OK : KERNEL_BAD_HANDLE;
}

int32_t kernel_current_core(void) {
    if (!t_current) return 0;
    Lock hold;
    return t_current->core;
}

// ---- Waiting ------------------------------------------------------------------------

void kernel_sleep_thread(int64_t ns) {
    // Zero and negative times only give up the time slice and add nothing to g_blocked_ns.
    if (ns <= 0) {
        sched_yield();
        return;
    }
    uint64_t start = plat_now_ns();
    plat_sleep_guest((uint64_t)ns);
    g_blocked_ns += plat_now_ns() - start;
}

// Call with g_klock held, since the list changes under it. Each woken thread checks its handles
// again and goes back to sleep if none is signalled.
void kernel_wake_sync_waiters(void) {
    for (GuestThread *t = s_sync; t; t = t->sync_next)
        pthread_cond_signal(&t->wake);
}

namespace {

// Whether a thread in a handle wait has to re-check once `object` is signalled.
bool waits_for(const GuestThread *t, const KernelObject *object) {
    if (!object) return true;
    for (int32_t i = 0; i < t->sync_count; i++) {
        uint32_t h = t->sync_handles[i];
        // handle_get would resolve this value to the thread doing the signalling, not to t.
        if (h == KERNEL_CURRENT_THREAD) continue; // itself: a thread that waits has not ended
        const KernelObject *o = handle_get(h);
        // An empty slot counts as well: the waiter must wake to find the handle closed and return
        // KERNEL_BAD_HANDLE.
        if (o == object || !o) return true;
    }
    return false;
}

} // namespace

void kernel_wake_sync_waiters_of(const KernelObject *object) {
    for (GuestThread *t = s_sync; t; t = t->sync_next)
        if (waits_for(t, object)) pthread_cond_signal(&t->wake);
}

int kernel_sync_waiters(const KernelObject *object, GuestThread **out, int max) {
    int n = 0;
    for (GuestThread *t = s_sync; t; t = t->sync_next) {
        if (!waits_for(t, object)) continue;
        // The caller gets -1 rather than a partial list, so that it can't leave some waiters
        // asleep by mistake.
        if (n == max) return -1;
        out[n++] = t;
    }
    return n;
}

void kernel_wake(GuestThread *thread) {
    // May run without g_klock. If the thread has left its wait meanwhile, the signal is lost or
    // causes one spurious wake-up, which the wait loops allow for.
    pthread_cond_signal(&thread->wake);
}

uint32_t kernel_wait_sync(uint64_t handles, int32_t count, int64_t timeout_ns, int32_t *index) {
    *index = -1;
    if (count < 0 || count > kMaxWaitHandles) return KERNEL_OUT_OF_RANGE;
    // The handles are copied once, before the lock is taken, so later guest writes to the array
    // have no effect on this wait.
    uint32_t list[kMaxWaitHandles];
    if (count > 0) {
        if (!kernel_guest_range(handles, (uint64_t)count * 4)) return KERNEL_BAD_REGION;
        memcpy(list, reinterpret_cast<const void *>(handles), (size_t)count * 4);
    }
    if (vsync_bt_on()) {
        static std::atomic<int> lines;
        uint32_t vsync = vi_vsync_handle();
        for (int32_t i = 0; vsync && i < count; i++) {
            // The counter moves only on a match, so two waits in the whole process are logged.
            if (list[i] != vsync || lines.fetch_add(1) >= 2) continue;
            GuestCpu *cpu = kernel_current_cpu();
            rt_log("[vsync-bt] wait on vsync (%d handles, timeout %lld) lr %llx:\n", count,
                   (long long)timeout_ns, (unsigned long long)(cpu ? cpu->x[30] : 0));
            plat_print_backtrace();
        }
    }
    GuestThread *me = self();
    Lock hold;
    // 0 only polls, a negative timeout waits without end, and a positive one sets a single
    // deadline that spurious wake-ups don't extend.
    bool timed = timeout_ns > 0;
    uint64_t deadline = timed ? deadline_after(timeout_ns) : 0;
    for (;;) {
        // The list is read in order and the first decisive entry wins. A signalled handle at index
        // 0 returns 0 even if the handle at index 1 is closed; in the opposite order the result is
        // KERNEL_BAD_HANDLE. The signal is not used up by the wait.
        for (int32_t i = 0; i < count; i++) {
            KernelObject *object = handle_get(list[i]);
            if (!object) return KERNEL_BAD_HANDLE;
            if (object->signaled) {
                *index = i;
                return KERNEL_OK;
            }
        }
        if (timeout_ns == 0) return KERNEL_TIMED_OUT;
        // Comes after the signalled handles and the poll, so a cancel request that meets either of
        // those stays set for the next wait that would sleep.
        if (me->cancel) {
            me->cancel = 0;
            return KERNEL_CANCELLED;
        }
        me->in_sync_wait = 1;
        // list lives in this stack frame, so other threads may see the pointer only while this one
        // is queued. It is taken back after block, before any return.
        me->sync_handles = list;
        me->sync_count = count;
        me->sync_next = s_sync;
        s_sync = me;
        bool in_time = block(me, timed, deadline);
        list_remove(&s_sync, me, &GuestThread::sync_next);
        me->in_sync_wait = 0;
        me->sync_handles = nullptr;
        me->sync_count = 0;
        if (!in_time) return KERNEL_TIMED_OUT;
    }
}

uint32_t kernel_cancel_sync(uint32_t handle) {
    Lock hold;
    GuestThread *t = thread_of(handle);
    if (!t) return KERNEL_BAD_HANDLE;
    t->cancel = 1;
    pthread_cond_signal(&t->wake);
    return KERNEL_OK;
}

uint32_t kernel_arbitrate_lock(uint32_t owner, uint64_t mutex, uint32_t requester) {
    if (!word_ok(mutex)) return KERNEL_BAD_REGION;
    GuestThread *me = self();
    Lock hold;
    // The guest read the word before it called. If the word is no longer the owner plus the
    // waiters bit, the mutex has changed since, and returning lets the guest try again.
    if (load(mutex) != (owner | KERNEL_MUTEX_WAITERS)) return KERNEL_OK;
    me->wait_kind = KWAIT_MUTEX;
    me->wait_address = mutex;
    me->wait_tag = requester;
    me->arbiter_next = g_waitlist;
    g_waitlist = me;
    // unlock_locked writes the requester's tag into the mutex word and then clears wait_kind, so
    // leaving this loop means owning the mutex.
    while (me->wait_kind != KWAIT_NONE)
        block(me, false, 0);
    list_remove(&g_waitlist, me, &GuestThread::arbiter_next);
    return me->wait_result;
}

uint32_t kernel_arbitrate_unlock(uint64_t mutex) {
    if (!word_ok(mutex)) return KERNEL_BAD_REGION;
    GuestThread *next;
    {
        Lock hold;
        next = unlock_locked(mutex);
    }
    // Every waiter re-checks its wait kind, so a late signal is at worst spurious.
    if (next) pthread_cond_signal(&next->wake);
    return KERNEL_OK;
}

// The caller holds g_klock and has set wait_kind and wait_address. Unlike in kernel_wait_sync, a
// timeout of 0 gives a deadline of now.
uint32_t kernel_arbiter_wait(int64_t timeout_ns) {
    GuestThread *me = self();
    me->arbiter_next = g_waitlist;
    g_waitlist = me;
    bool timed = timeout_ns >= 0;
    uint64_t deadline = timed ? deadline_after(timeout_ns) : 0;
    while (me->wait_kind != KWAIT_NONE) {
        // A waker may clear wait_kind just as the deadline passes. The second test lets the waker
        // win, because the mutex word may already name this thread as owner and a timeout result
        // would hide that.
        if (!block(me, timed, deadline) && me->wait_kind != KWAIT_NONE) {
            me->wait_kind = KWAIT_NONE;
            me->wait_result = KERNEL_TIMED_OUT;
            break;
        }
    }
    list_remove(&g_waitlist, me, &GuestThread::arbiter_next);
    return me->wait_result;
}

uint32_t kernel_wait_key(uint64_t mutex, uint64_t key, uint32_t tag, int64_t timeout_ns) {
    if (!word_ok(mutex) || !word_ok(key)) return KERNEL_BAD_REGION;
    GuestThread *me = self();
    Lock hold;
    // Marks the key as having waiters before the mutex is handed on, so the next owner already
    // finds the mark. kernel_signal_key sets it to 0 once no waiter is left.
    exchange(key, 1);
    // Giving up the mutex and joining the wait list happen under one lock, so kernel_signal_key
    // can't run in between and miss this thread.
    if (GuestThread *next = unlock_locked(mutex)) pthread_cond_signal(&next->wake);
    me->wait_kind = KWAIT_CONDVAR;
    me->wait_address = key;
    me->wait_key = mutex;
    me->wait_tag = tag;
    return kernel_arbiter_wait(timeout_ns);
}

uint32_t kernel_signal_key(uint64_t key, int32_t count) {
    if (!word_ok(key)) return KERNEL_BAD_REGION;
    Lock hold;
    // Each pass either gives the waiter the mutex or turns it into a KWAIT_MUTEX waiter, so choose
    // does not meet it here again. A count of 0 or less goes on until none is left.
    for (int32_t handled = 0; count <= 0 || handled < count; handled++) {
        GuestThread *t = choose(KWAIT_CONDVAR, key, nullptr);
        if (!t) break;
        t->wait_result = KERNEL_OK;
        uint64_t mutex = t->wait_key;
        for (;;) {
            uint32_t w = load(mutex);
            if (w == 0) {
                // Guest code may change the word at any moment without g_klock. A failed cas
                // therefore reads it again and decides anew.
                if (!cas(mutex, &w, t->wait_tag)) continue;
                wake(t); // it owns the mutex now
                break;
            }
            // The mutex is held, so the waiters bit must be in the word before the thread is left
            // waiting for it; otherwise the holder's unlock might not enter the kernel. The thread
            // gets no signal and sleeps on.
            if (!(w & KERNEL_MUTEX_WAITERS) && !cas(mutex, &w, w | KERNEL_MUTEX_WAITERS)) continue;
            t->wait_kind = KWAIT_MUTEX; // waits on for the holder's unlock
            t->wait_address = mutex;
            break;
        }
    }
    if (!choose(KWAIT_CONDVAR, key, nullptr)) exchange(key, 0);
    return KERNEL_OK;
}

uint32_t kernel_wait_address(uint64_t address, uint32_t type, int32_t value, int64_t timeout_ns) {
    if (type > 2) return KERNEL_BAD_ENUM;
    if (!word_ok(address)) return KERNEL_BAD_REGION;
    GuestThread *me = self();
    Lock hold;
    uint32_t w = load(address);
    switch (type) {
    case 0:
        if (!((int32_t)w < value)) return KERNEL_BAD_STATE;
        break;
    case 1:
        // A failed cas puts the current word into w, so the comparison is repeated with it. With
        // value 5, a word of 3 drops to 2 and the thread waits, while a word of 5 gives
        // KERNEL_BAD_STATE.
        for (;;) {
            if (!((int32_t)w < value)) return KERNEL_BAD_STATE;
            if (cas(address, &w, w - 1)) break;
        }
        break;
    default:
        if ((int32_t)w != value) return KERNEL_BAD_STATE;
        break;
    }
    // Comes after the comparison, so a call with timeout 0 still reports a mismatch, and with type
    // 1 it still takes its decrement.
    if (timeout_ns == 0) return KERNEL_TIMED_OUT;
    me->wait_kind = KWAIT_ADDRESS;
    me->wait_address = address;
    return kernel_arbiter_wait(timeout_ns);
}

uint32_t kernel_signal_address(uint64_t address, uint32_t type, int32_t value, int32_t count) {
    if (type > 2) return KERNEL_BAD_ENUM;
    if (!word_ok(address)) return KERNEL_BAD_REGION;
    Lock hold;
    uint32_t v = (uint32_t)value;
    if (type == 1) {
        // One cas both checks that the word equals value and raises it. On a mismatch nobody is
        // woken.
        if (!cas(address, &v, v + 1)) return KERNEL_BAD_STATE;
    } else if (type == 2) {
        int n;
        choose(KWAIT_ADDRESS, address, &n);
        // n counts the waiters before any wake-up. With value 10, no waiters give 11, waiters with
        // count 0 give 8, 3 waiters with count 4 give 9, and 3 waiters with count 2 leave 10.
        uint32_t next = n == 0 ? v + 1 : count <= 0 ? v - 2 : n <= count ? v - 1 : v;
        if (!cas(address, &v, next)) return KERNEL_BAD_STATE;
    }
    // Still under g_klock, so a thread in kernel_wait_address either compares with the new word or
    // is already on the list.
    wake_address_waiters(address, count);
    return KERNEL_OK;
}
