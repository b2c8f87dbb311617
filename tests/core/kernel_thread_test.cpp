// Guest threads, handle waits, cancellation, the mutex arbiter, condition variables
// and address arbitration, with host functions running as guest threads.
#include "kernel_fixture.h"

#include <thread>
#include <vector>

using namespace kt;

namespace {

// Each test starts from window(). The tests keep arguments for guest threads in their own locals,
// so they have to wait until those threads have ended before returning.
class Threads : public testing::Test {
  protected:
    void SetUp() override { window(); }
};

// Waits on a single handle through call 0x18. The result comes back in x0 and the index of the
// signaled handle in x1, which is 0xFFFFFFFF when none was. A timeout of -1 waits without limit.
uint32_t wait1(uint32_t handle, int64_t timeout, uint32_t *index = nullptr) {
    // One list per thread, because several guest threads wait at the same time and a shared word
    // could be overwritten before the kernel reads it.
    static thread_local uint64_t list = scratch(4);
    poke(list, handle);
    GuestCpu cpu{};
    svc(cpu, 0x18, {0, list, 1, (uint64_t)timeout});
    if (index) *index = (uint32_t)cpu.x[1];
    return (uint32_t)cpu.x[0];
}

// The value a thread stores in a mutex word to own it. It equals the thread's handle, which is why
// tests compare mutex words with what spawn() returned.
uint32_t me() {
    return rt_thread_id();
}

// Signals from host code and not through a supervisor call. The caller has to take the kernel lock
// itself, and it covers both the handle lookup and the signal.
void signal_as_a_service(uint32_t handle) {
    pthread_mutex_lock(&g_klock);
    kernel_signal(handle_get(handle));
    pthread_mutex_unlock(&g_klock);
}

// The guest SDK's mutex: a lock-free fast path, the arbiter when contended.
void guest_lock(uint64_t m) {
    for (;;) {
        // The compare-exchange expects a free word, and on failure it puts the word's current
        // value in v. That is why v starts at 0 again in each round.
        uint32_t v = 0;
        if (__atomic_compare_exchange_n(word(m), &v, me(), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return;
        // The waiters bit has to be in the word before the thread asks the arbiter. It makes the
        // owner's fast unlock fail and go through the kernel, which otherwise would not be told
        // that anyone waits. If the word changed meanwhile, everything starts over.
        if (!(v & KERNEL_MUTEX_WAITERS) &&
            !__atomic_compare_exchange_n(word(m), &v, v | KERNEL_MUTEX_WAITERS, false, __ATOMIC_SEQ_CST,
                                         __ATOMIC_SEQ_CST))
            continue;
        GuestCpu cpu{};
        svc(cpu, 0x1A, {v & ~KERNEL_MUTEX_WAITERS, m, me()});
        EXPECT_EQ(cpu.x[0], 0u);
        // The arbiter also returns 0 when the word no longer matches the owner it was given,
        // without handing anything over. Only the word itself tells whether this thread now holds
        // the mutex.
        if ((peek(m) & ~KERNEL_MUTEX_WAITERS) == me()) return;
    }
}

void guest_unlock(uint64_t m) {
    // The fast path succeeds only if the word is exactly the own id. With the waiters bit set it
    // fails, and the kernel picks the next owner.
    uint32_t v = me();
    if (__atomic_compare_exchange_n(word(m), &v, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return;
    svc0(0x1B, {m});
}

// Condition-variable wait as the SDK does it: a time-out takes the mutex back itself.
uint32_t guest_cond_wait(uint64_t key, uint64_t m, int64_t timeout) {
    uint32_t r = (uint32_t)svc0(0x1C, {m, key, me(), (uint64_t)timeout});
    // A woken thread already owns the mutex, since the kernel handed it over. Locking again in
    // that case would make the thread wait for itself.
    if (r == KERNEL_TIMED_OUT) guest_lock(m);
    return r;
}

} // namespace

// ---- Handle waits --------------------------------------------------------------------

TEST_F(Threads, WaitSynchronizationResults) {
    uint32_t w, r, transfer;
    kernel_create_event_pair(&w, &r);
    kernel_create_transfer_memory(0, 0, &transfer);
    uint64_t list = scratch(16);
    // The event is still clear here, so valid handles can only time out: at once with 0, or after
    // 1000000 ns. A bad handle is reported even with an endless timeout and even in second place,
    // so the whole list is checked before the thread blocks.
    struct Case {
        std::vector<uint32_t> handles;
        int64_t timeout;
        uint32_t result, index;
    } cases[] = {
        {{r}, 0, KERNEL_TIMED_OUT, 0xFFFFFFFF},
        {{}, 0, KERNEL_TIMED_OUT, 0xFFFFFFFF},
        {{r}, 1000000, KERNEL_TIMED_OUT, 0xFFFFFFFF},
        {{0x1234}, -1, KERNEL_BAD_HANDLE, 0xFFFFFFFF},
        {{r, 0x100}, -1, KERNEL_BAD_HANDLE, 0xFFFFFFFF},
        {{KERNEL_CURRENT_THREAD}, -1, KERNEL_BAD_HANDLE, 0xFFFFFFFF}, // a host thread has none
    };
    for (const Case &c : cases) {
        for (size_t i = 0; i < c.handles.size(); i++)
            poke(list + 4 * i, c.handles[i]);
        GuestCpu cpu{};
        svc(cpu, 0x18, {0, list, c.handles.size(), (uint64_t)c.timeout});
        EXPECT_EQ(cpu.x[0], c.result) << c.handles.size() << " " << c.timeout;
        EXPECT_EQ(cpu.x[1], c.index);
    }
    // 65 handles are more than one wait accepts. In the next case the list needs 8 bytes and only
    // 4 are left in the window.
    EXPECT_EQ(svc0(0x18, {0, list, 65, 0}), KERNEL_OUT_OF_RANGE);
    EXPECT_EQ(svc0(0x18, {0, GUEST_WINDOW_HI - 4, 2, 0}), KERNEL_BAD_REGION);
    // Signalled before the wait: at once, and again, since a wait does not clear it.
    ASSERT_EQ(svc0(0x11, {w}), 0u);
    // The transfer memory is a handle that can be waited on but is not signaled. With it in first
    // place the reported index must be 1, the position of r, although the event was signaled
    // through w.
    poke(list, transfer);
    poke(list + 4, r);
    for (int i = 0; i < 2; i++) {
        GuestCpu cpu{};
        svc(cpu, 0x18, {0, list, 2, (uint64_t)-1});
        EXPECT_EQ(cpu.x[0], 0u);
        EXPECT_EQ(cpu.x[1], 1u);
    }
}

namespace {
// Lives on the test's stack and reaches the thread as its argument in x0. The fields start at 99,
// so a thread that stored nothing is not mistaken for a result of 0.
struct Pair {
    uint32_t wait_on, reply;
    uint32_t result, index;
};
void waiter(GuestCpu *cpu) {
    auto *p = reinterpret_cast<Pair *>(cpu->x[0]);
    p->result = wait1(p->wait_on, -1, &p->index);
}
} // namespace

TEST_F(Threads, AGuestThreadWakesWhenAnotherSignals) {
    uint32_t w, r;
    kernel_create_event_pair(&w, &r);
    Pair p{r, 0, 99, 99};
    uint32_t t = spawn(waiter, reinterpret_cast<uint64_t>(&p));
    // Without this the signal could come before the wait. The wait would then return at once, and
    // the test would pass without any thread having been woken.
    until_blocked(t, KWAIT_NONE);
    signal_as_a_service(w);
    until_ended(t);
    EXPECT_EQ(p.result, 0u);
    EXPECT_EQ(p.index, 0u);
}

namespace {
struct CancelRun {
    uint32_t event;
    uint32_t results[3];
};
void cancelled(GuestCpu *cpu) {
    auto *c = reinterpret_cast<CancelRun *>(cpu->x[0]);
    c->results[0] = wait1(c->event, 0);       // polling never consumes the flag
    c->results[1] = wait1(c->event, -1);      // the blocking one does
    c->results[2] = wait1(c->event, 1000000); // and the next blocks normally
}
} // namespace

TEST_F(Threads, CancellationEndsTheNextBlockingWaitOnly) {
    uint32_t w, r;
    kernel_create_event_pair(&w, &r);
    CancelRun c{r, {}};
    uint32_t t = make(cancelled, reinterpret_cast<uint64_t>(&c));
    // make() creates the thread without starting it, so the request stays pending. The poll leaves
    // it in place and times out, the endless wait uses it up and returns KERNEL_CANCELLED, and the
    // last wait runs its full 1000000 ns.
    ASSERT_EQ(svc0(0x19, {t}), 0u); // before it runs
    ASSERT_EQ(kernel_start_thread_handle(t), 0u);
    until_ended(t);
    EXPECT_EQ(c.results[0], KERNEL_TIMED_OUT);
    EXPECT_EQ(c.results[1], KERNEL_CANCELLED);
    EXPECT_EQ(c.results[2], KERNEL_TIMED_OUT);

    Pair p{r, 0, 99, 99};
    uint32_t t2 = spawn(waiter, reinterpret_cast<uint64_t>(&p));
    // This time the thread is already blocked, so the cancellation has to wake it and not wait for
    // a later call.
    until_blocked(t2, KWAIT_NONE);
    ASSERT_EQ(svc0(0x19, {t2}), 0u); // while it waits
    until_ended(t2);
    EXPECT_EQ(p.result, KERNEL_CANCELLED);
    EXPECT_EQ(p.index, 0xFFFFFFFFu);
    // Only thread handles can be cancelled. An event is the wrong kind, and the current-thread
    // handle names nothing on the host thread that runs the test.
    EXPECT_EQ(svc0(0x19, {w}), KERNEL_BAD_HANDLE);
    EXPECT_EQ(svc0(0x19, {KERNEL_CURRENT_THREAD}), KERNEL_BAD_HANDLE);
}

namespace {
// Set only if call 0x0A returns to its caller. The test expects 0 after both threads have ended.
std::atomic<int> s_after_exit;
void returns(GuestCpu *) {}
void exits(GuestCpu *cpu) {
    rt_svc(cpu, 0x0A, 0);
    s_after_exit = 1;
}
} // namespace

TEST_F(Threads, AnEndedThreadsHandleIsSignaled) {
    // A thread may end by returning from its function or by the exit call, and both must leave the
    // handle signaled. It stays so: a poll and then an endless wait both succeed at once.
    for (GuestFn fn : {returns, exits}) {
        uint32_t t = spawn(fn, 0);
        until_ended(t);
        EXPECT_EQ(wait1(t, 0), 0u);
        EXPECT_EQ(wait1(t, -1), 0u);
        EXPECT_TRUE(thread(t)->exited);
    }
    EXPECT_EQ(s_after_exit, 0);
}

namespace {
struct Self {
    uint64_t id, priority, core, processor;
    uint32_t own;
};
// Asks about itself through the current-thread handle, which resolves only on a guest thread. The
// calls use a separate register set, so those of the running thread stay untouched. own checks
// that the kernel's current registers are the ones passed in and that their owner field points
// back to the thread.
void self_check(GuestCpu *cpu) {
    auto *s = reinterpret_cast<Self *>(cpu->x[0]);
    GuestCpu c{};
    s->id = svc(c, 0x25, {0, KERNEL_CURRENT_THREAD}).x[1];
    s->priority = svc(c, 0x0C, {0, KERNEL_CURRENT_THREAD}).x[1];
    s->core = svc(c, 0x0E, {0, 0, KERNEL_CURRENT_THREAD}).x[1];
    s->processor = svc(c, 0x10).x[0];
    s->own = kernel_current_cpu() == cpu && cpu->owner == reinterpret_cast<uint64_t>(kernel_current_thread());
}
} // namespace

TEST_F(Threads, ThreadCalls) {
    GuestCpu cpu{};
    Self s{};
    uint64_t entry = trampoline_entry();
    // The arguments are entry, thread argument, stack top, priority and core. The stack top is
    // rounded down to 16 bytes, 0x7200001238 to 0x7200001230, and a core of -2 becomes core 0.
    svc(cpu, 0x08, {0, entry, reinterpret_cast<uint64_t>(&s), 0x7200001238, 30, (uint64_t)-2});
    ASSERT_EQ(cpu.x[0], 0u);
    uint32_t t = (uint32_t)cpu.x[1];
    GuestThread *g = thread(t);
    ASSERT_NE(g, nullptr);
    // The thread begins at the trampoline, and x19 carries the host function it is to run. This
    // has to be stored before the thread is started.
    g->cpu.x[19] = reinterpret_cast<uint64_t>(self_check);
    EXPECT_EQ(g->cpu.sp, 0x7200001230u);
    EXPECT_EQ(g->cpu.all_ones, ~0ull);
    EXPECT_EQ(g->cpu.tpidrro, g->tls);
    EXPECT_EQ(g->cpu.x[0], reinterpret_cast<uint64_t>(&s));
    EXPECT_EQ(g->core, 0);
    EXPECT_GE(g->id, (uint64_t)KERNEL_FIRST_THREAD_ID);
    // Replaces the priority of 30 before the start, so the thread must read 12 when it asks for
    // its own.
    EXPECT_EQ(svc(cpu, 0x0D, {t, 12}).x[0], 0u);
    ASSERT_EQ(svc(cpu, 0x09, {t}).x[0], 0u);
    ASSERT_EQ(svc(cpu, 0x09, {t}).x[0], 0u); // started once only
    until_ended(t);
    EXPECT_EQ(s.id, g->id);
    EXPECT_EQ(s.priority, 12u);
    EXPECT_EQ(s.core, 0u);
    EXPECT_EQ(s.processor, 0u);
    EXPECT_EQ(s.own, 1u);
    svc(cpu, 0x0E, {0, 0, t});
    // The affinity mask has one bit per core, so 0xF stands for cores 0 to 3.
    EXPECT_EQ(cpu.x[2], 0xFu);
    uint32_t w, r;
    kernel_create_event_pair(&w, &r);
    // The getters must write 0 to x1 on failure too. The register set is reused throughout, so an
    // old value would otherwise show through.
    for (uint32_t bad : {w, 0x1234u, KERNEL_CURRENT_THREAD}) {
        EXPECT_EQ(svc(cpu, 0x0C, {0, bad}).x[0], KERNEL_BAD_HANDLE);
        EXPECT_EQ(cpu.x[1], 0u);
        EXPECT_EQ(svc(cpu, 0x0D, {bad, 3}).x[0], KERNEL_BAD_HANDLE);
        EXPECT_EQ(svc(cpu, 0x0E, {0, 0, bad}).x[0], KERNEL_BAD_HANDLE);
        EXPECT_EQ(cpu.x[1], 0u);
        EXPECT_EQ(svc(cpu, 0x25, {0, bad}).x[0], KERNEL_BAD_HANDLE);
        EXPECT_EQ(cpu.x[1], 0u);
        EXPECT_EQ(svc(cpu, 0x09, {bad}).x[0], KERNEL_BAD_HANDLE);
    }
    // Thread-local regions and ids are handed out in order, never reused.
    uint32_t t2;
    // The first thread has ended by now, yet the new one gets the next id and the next
    // thread-local area, not the ones that thread used. No other thread may be created in between.
    ASSERT_EQ(kernel_create_thread(entry, 0, 0, 44, 2, &t2), 0u);
    EXPECT_EQ(thread(t2)->id, g->id + 1);
    EXPECT_EQ(thread(t2)->tls, g->tls + KERNEL_TLS_SIZE);
    EXPECT_EQ(thread(t2)->core, 2);
}

TEST_F(Threads, MainThreadStackSitsBelowTheHeap) {
    // Needs a process without regions, threads or handles: the test expects exactly one region,
    // the first id, the first thread-local area and handle 0x101.
    auto body = [] {
        GuestThread *t = kernel_create_main_thread(0x7640000000, 0x12345, 44);
        KernelRegion map[8];
        int n = kernel_regions(map, 8);
        // A stack of 0x12345 bytes starts 0x20000 below the end of the stack area, while its
        // region reports the size as requested. The stack pointer is the region's end rounded down
        // to 16 bytes, 0x12340 above a 16-aligned base.
        uint64_t base = GUEST_STACK_END - 0x20000;
        bool ok = n == 1 && map[0].address == base && map[0].size == 0x12345 && map[0].state == KMEM_STACK;
        ok = ok && t->cpu.sp == ((base + 0x12345) & ~15ull) && t->tls == GUEST_TLS_BASE &&
             t->id == KERNEL_FIRST_THREAD_ID && kernel_thread_handle(t) == 0x101 && !t->started;
        _exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

TEST_F(Threads, SleepCountsAsBlocked) {
    // The counter accumulates over the whole process, so only the difference shows what this sleep
    // added.
    uint64_t before = g_blocked_ns;
    GuestCpu cpu{};
    cpu.x[5] = 77;
    svc(cpu, 0x0B, {1000000});
    EXPECT_GE(g_blocked_ns - before, 1000000u);
    EXPECT_EQ(cpu.x[0], 1000000u); // no register changes
    EXPECT_EQ(cpu.x[5], 77u);
    // Zero and negative times only have to return. Read as unsigned nanoseconds, -5 would be a
    // sleep of more than 580 years.
    svc(cpu, 0x0B, {0});
    svc(cpu, 0x0B, {(uint64_t)-5});
}

// ---- The mutex arbiter ---------------------------------------------------------------

namespace {
struct LockArgs {
    uint64_t mutex;
    uint32_t owner;
    uint32_t result;
};
// Calls the arbiter directly, without guest_lock(), so that the test alone sets the mutex word.
// The thread ends still owning the mutex, and the test releases it on its behalf.
void lock_waiter(GuestCpu *cpu) {
    auto *a = reinterpret_cast<LockArgs *>(cpu->x[0]);
    a->result = (uint32_t)svc0(0x1A, {a->owner, a->mutex, me()});
}
} // namespace

TEST_F(Threads, UnlockHandsTheMutexToTheChosenWaiter) {
    uint64_t m = scratch(4);
    const uint32_t owner = 0x1FF;
    poke(m, 0x1FE);
    // The word holds 0x1FE and not owner plus the waiters bit, so the call returns 0 without
    // waiting and without giving the mutex to the caller.
    EXPECT_EQ(svc0(0x1A, {owner, m, 0x1FD}), 0u); // not owner | waiters: at once
    // A thread blocks only if the word is exactly the owner it names plus the waiters bit. Waiting
    // for each to block before the next is spawned fixes the order in which they queue.
    poke(m, owner | KERNEL_MUTEX_WAITERS);
    LockArgs a{m, owner, 99}, b{m, owner, 99}, c{m, 0, 99};
    uint32_t ta = spawn(lock_waiter, reinterpret_cast<uint64_t>(&a));
    until_blocked(ta, KWAIT_MUTEX);
    uint32_t tb = spawn(lock_waiter, reinterpret_cast<uint64_t>(&b));
    until_blocked(tb, KWAIT_MUTEX);
    ASSERT_EQ(svc0(0x1B, {m}), 0u);
    until_ended(tb); // equal priorities: the one that began waiting later
    EXPECT_EQ(b.result, 0u);
    EXPECT_EQ(peek(m), tb | KERNEL_MUTEX_WAITERS);
    // The word now names tb, so the third thread has to pass that as the owner or it would return
    // at once. The first waiter stays queued although it named the old owner. A priority of 20
    // makes the newcomer more urgent than it.
    c.owner = tb; // the new holder
    uint32_t tc = spawn(lock_waiter, reinterpret_cast<uint64_t>(&c), 20);
    until_blocked(tc, KWAIT_MUTEX);
    ASSERT_EQ(svc0(0x1B, {m}), 0u);
    until_ended(tc); // the more urgent one, though later
    EXPECT_EQ(peek(m), tc | KERNEL_MUTEX_WAITERS);
    ASSERT_EQ(svc0(0x1B, {m}), 0u);
    until_ended(ta);
    EXPECT_EQ(peek(m), ta); // the last waiter: no waiters bit
    ASSERT_EQ(svc0(0x1B, {m}), 0u);
    EXPECT_EQ(peek(m), 0u);
    // A misaligned word, one at the end of the window and one below it.
    for (uint64_t bad : {(uint64_t)m + 2, (uint64_t)GUEST_WINDOW_HI, (uint64_t)0x1000}) {
        EXPECT_EQ(svc0(0x1A, {owner, bad, 1}), KERNEL_BAD_REGION);
        EXPECT_EQ(svc0(0x1B, {bad}), KERNEL_BAD_REGION);
    }
}

namespace {
// Shared by all counting threads. The 64-bit value is a plain field that only the guest mutex
// protects.
struct Counter {
    uint64_t mutex;
    uint64_t value; // guarded by the guest mutex only
    int rounds;
};
void count_up(GuestCpu *cpu) {
    auto *c = reinterpret_cast<Counter *>(cpu->x[0]);
    for (int i = 0; i < c->rounds; i++) {
        guest_lock(c->mutex);
        uint64_t v = c->value;
        // Yields between reading and writing the value, with the mutex held. Other threads then
        // run into the lock and take the arbiter path, and a mutex that let two in would lose an
        // increment.
        if (i % 64 == 0) sched_yield(); // hold it a while now and then
        c->value = v + 1;
        guest_unlock(c->mutex);
    }
}
} // namespace

TEST_F(Threads, ContendedGuestMutexLosesNoIncrement) {
    Counter c{scratch(4), 0, 3000};
    std::vector<uint32_t> threads;
    for (int i = 0; i < 4; i++)
        threads.push_back(spawn(count_up, reinterpret_cast<uint64_t>(&c)));
    for (uint32_t t : threads)
        until_ended(t);
    // Four threads with 3000 rounds each make 12000. The word is 0 at the end because the last
    // unlock finds no waiter and leaves no bit behind.
    EXPECT_EQ(c.value, 12000u);
    EXPECT_EQ(peek(c.mutex), 0u);
}

// ---- Condition variables ----------------------------------------------------------------

namespace {
struct CondArgs {
    uint64_t mutex, key;
    uint32_t result;
};
void cond_waiter(GuestCpu *cpu) {
    auto *a = reinterpret_cast<CondArgs *>(cpu->x[0]);
    // The mutex has to be held when the wait begins, because the call releases it as part of
    // waiting. The thread owns it again afterwards, so one unlock at the end is enough.
    guest_lock(a->mutex);
    a->result = (uint32_t)svc0(0x1C, {a->mutex, a->key, me(), (uint64_t)-1});
    EXPECT_EQ(peek(a->mutex) & ~KERNEL_MUTEX_WAITERS, me()); // woken owning the mutex
    guest_unlock(a->mutex);
}
} // namespace

TEST_F(Threads, SignalingAKeyHandsOverOneOrAll) {
    uint64_t m = scratch(4), key = scratch(4);
    CondArgs args[3];
    uint32_t t[3];
    for (int i = 0; i < 3; i++) {
        args[i] = CondArgs{m, key, 99};
        // Each thread blocks before the next one starts, so t[2] is known to be the newest. The
        // next can take the mutex because the previous wait released it.
        t[i] = spawn(cond_waiter, reinterpret_cast<uint64_t>(&args[i]));
        until_blocked(t[i], KWAIT_CONDVAR);
    }
    EXPECT_EQ(peek(key), 1u);
    EXPECT_EQ(peek(m), 0u); // each released it on waiting
    poke(m, 0x1FF);         // someone else holds the mutex: the woken become mutex waiters
    // A count of 1 moves a single waiter over to the mutex. The key word stays 1 because two
    // others still wait on it, and the kernel adds the waiters bit to the word of the pretended
    // holder.
    ASSERT_EQ(svc0(0x1D, {key, 1}), 0u);
    EXPECT_EQ(peek(key), 1u);
    EXPECT_EQ(peek(m), 0x1FFu | KERNEL_MUTEX_WAITERS);
    until_blocked(t[2], KWAIT_MUTEX); // the newest
    // A count of 0 takes all remaining waiters, after which the key word drops to 0.
    ASSERT_EQ(svc0(0x1D, {key, 0}), 0u);
    EXPECT_EQ(peek(key), 0u);
    until_blocked(t[0], KWAIT_MUTEX);
    until_blocked(t[1], KWAIT_MUTEX);
    // This unlock stands in for the pretended holder. Each woken thread unlocks in turn and so
    // passes the mutex on, which is why one call from the test releases all three.
    ASSERT_EQ(svc0(0x1B, {m}), 0u); // each unlock passes it on
    for (uint32_t h : t)
        until_ended(h);
    for (const CondArgs &a : args)
        EXPECT_EQ(a.result, 0u);
    EXPECT_EQ(peek(m), 0u);
}

TEST_F(Threads, ASignalOnAFreeMutexWakesTheWaiterAsOwner) {
    uint64_t m = scratch(4), key = scratch(4);
    CondArgs a{m, key, 99};
    uint32_t t = spawn(cond_waiter, reinterpret_cast<uint64_t>(&a));
    until_blocked(t, KWAIT_CONDVAR);
    // Nobody holds the mutex, so the waiter becomes its owner within the signal and does not have
    // to queue for it.
    ASSERT_EQ(svc0(0x1D, {key, 1}), 0u);
    EXPECT_EQ(peek(key), 0u); // none left
    until_ended(t);
    EXPECT_EQ(a.result, 0u);
    EXPECT_EQ(peek(m), 0u);
    EXPECT_EQ(svc0(0x1D, {key, 1}), 0u); // no waiters: nothing to do
}

TEST_F(Threads, ConditionWaitTimesOutAfterReleasingTheMutex) {
    uint64_t m = scratch(4), key = scratch(4);
    GuestCpu cpu{};
    // The word is set by hand to the tag passed to the call. Even with a timeout of 0 the wait
    // releases the mutex and sets the key word to 1, and the key word is still 1 after the
    // time-out.
    poke(m, 0x1FF);
    svc(cpu, 0x1C, {m, key, 0x1FF, 0});
    EXPECT_EQ(cpu.x[0], KERNEL_TIMED_OUT);
    EXPECT_EQ(peek(m), 0u);
    EXPECT_EQ(peek(key), 1u);
    svc(cpu, 0x1C, {m, key, 0x1FF, 1000000});
    EXPECT_EQ(cpu.x[0], KERNEL_TIMED_OUT);
    // The mutex address is misaligned in the first call. In the second the key would extend past
    // the end of the window.
    EXPECT_EQ(svc0(0x1C, {m + 1, key, 1, 0}), KERNEL_BAD_REGION);
    EXPECT_EQ(svc0(0x1C, {m, GUEST_WINDOW_HI - 2, 1, 0}), KERNEL_BAD_REGION);
}

namespace {
struct Queue {
    uint64_t mutex, key;
    int items, taken, total;
};
void consumer(GuestCpu *cpu) {
    auto *q = reinterpret_cast<Queue *>(cpu->x[0]);
    guest_lock(q->mutex);
    while (q->taken < q->total) {
        // The condition is tested again after every wake. The mutex is held from this test until
        // the wait releases it, so the producer cannot add an item unnoticed in between.
        while (q->items == 0)
            guest_cond_wait(q->key, q->mutex, -1);
        q->items--;
        q->taken++;
    }
    guest_unlock(q->mutex);
}
void producer(GuestCpu *cpu) {
    auto *q = reinterpret_cast<Queue *>(cpu->x[0]);
    for (int i = 0; i < q->total; i++) {
        guest_lock(q->mutex);
        q->items++;
        guest_unlock(q->mutex);
        // Signals after the unlock, so the consumer can find the mutex free when it wakes. The
        // item was added under the mutex, and a consumer that was not waiting yet sees it in the
        // count.
        svc0(0x1D, {q->key, 1});
    }
}
} // namespace

TEST_F(Threads, ProducerAndConsumerOnAConditionVariable) {
    Queue q{scratch(4), scratch(4), 0, 0, 2000};
    uint32_t c = spawn(consumer, reinterpret_cast<uint64_t>(&q));
    uint32_t p = spawn(producer, reinterpret_cast<uint64_t>(&q));
    until_ended(p);
    until_ended(c);
    EXPECT_EQ(q.taken, 2000);
    EXPECT_EQ(q.items, 0);
}

// ---- Address arbitration ----------------------------------------------------------------

TEST_F(Threads, WaitForAddressChecksTheWordFirst) {
    uint64_t a = scratch(4);
    // Type 0 waits if the word is less than the value and type 1 does the same after decrementing
    // it, while type 2 waits if they are equal. With a timeout of 0, KERNEL_TIMED_OUT means the
    // condition held. For {5, 1, 10}, 5 < 10, so the word becomes 4 and stays 4 after the
    // time-out. For {10, 1, 10} the condition fails and the word is untouched.
    struct Case {
        uint32_t word, type;
        int32_t value;
        uint32_t result, after;
    } cases[] = {
        {5, 0, 5, KERNEL_BAD_STATE, 5},
        {5, 0, 6, KERNEL_TIMED_OUT, 5},
        {(uint32_t)-3, 0, 1, KERNEL_TIMED_OUT, (uint32_t)-3}, // signed comparison
        {5, 1, 10, KERNEL_TIMED_OUT, 4},
        {10, 1, 10, KERNEL_BAD_STATE, 10},
        {5, 2, 6, KERNEL_BAD_STATE, 5},
        {5, 2, 5, KERNEL_TIMED_OUT, 5},
        {5, 3, 5, KERNEL_BAD_ENUM, 5},
    };
    for (const Case &c : cases) {
        poke(a, c.word);
        EXPECT_EQ(svc0(0x34, {a, c.type, (uint32_t)c.value, 0}), c.result)
            << c.word << " " << c.type << " " << c.value;
        EXPECT_EQ(peek(a), c.after);
    }
    EXPECT_EQ(svc0(0x34, {a + 1, 0, 9, 0}), KERNEL_BAD_REGION);
    EXPECT_EQ(svc0(0x35, {a + 1, 0, 9, 0}), KERNEL_BAD_REGION);
    EXPECT_EQ(svc0(0x35, {a, 3, 0, 0}), KERNEL_BAD_ENUM);
    poke(a, 5);
    // Signal types 1 and 2 compare the word with the value first and change nothing if they
    // differ. With a matching 5, type 1 stores 6.
    EXPECT_EQ(svc0(0x35, {a, 1, 4, 0}), KERNEL_BAD_STATE);
    EXPECT_EQ(svc0(0x35, {a, 2, 4, 0}), KERNEL_BAD_STATE);
    EXPECT_EQ(peek(a), 5u);
    EXPECT_EQ(svc0(0x35, {a, 1, 5, 0}), 0u);
    EXPECT_EQ(peek(a), 6u);
}

namespace {
struct AddressArgs {
    uint64_t address;
    uint32_t type;
    int32_t value;
    uint32_t result;
};
void address_waiter(GuestCpu *cpu) {
    auto *a = reinterpret_cast<AddressArgs *>(cpu->x[0]);
    a->result = (uint32_t)svc0(0x34, {a->address, a->type, (uint32_t)a->value, (uint64_t)-1});
}
} // namespace

TEST_F(Threads, DecrementAndWaitLeavesTheWordLowerAndBlocks) {
    uint64_t a = scratch(4);
    poke(a, 5);
    AddressArgs args{a, 1, 10, 99};
    uint32_t t = spawn(address_waiter, reinterpret_cast<uint64_t>(&args));
    until_blocked(t, KWAIT_ADDRESS);
    // The decrement is done by the time the thread is seen blocked, so the word reads 4 before any
    // signal.
    EXPECT_EQ(peek(a), 4u);
    // Signal type 0 does not compare the word with anything, so the changed value does not matter.
    ASSERT_EQ(svc0(0x35, {a, 0, 0, 1}), 0u);
    until_ended(t);
    EXPECT_EQ(args.result, 0u);
}

TEST_F(Threads, SignalAndModifyByWaitingCount) {
    const int32_t v = 7;
    // The stored value depends on who is left waiting. Waking one of two leaves 7, and waking
    // exactly both with a count of 2 stores 6. A count of 0 wakes all and stores 5, and with no
    // waiters the word becomes 8.
    struct Case {
        int waiters;
        int32_t count;
        uint32_t stored;
        int woken;
    } cases[] = {{2, 1, v, 1}, {2, 2, v - 1, 2}, {2, 0, v - 2, 2}, {0, 1, v + 1, 0}};
    for (const Case &c : cases) {
        // A new word for each case keeps its waiters apart from those of the others.
        uint64_t a = scratch(4);
        poke(a, v);
        AddressArgs args[2];
        uint32_t t[2];
        for (int i = 0; i < c.waiters; i++) {
            args[i] = AddressArgs{a, 2, v, 99};
            t[i] = spawn(address_waiter, reinterpret_cast<uint64_t>(&args[i]));
            until_blocked(t[i], KWAIT_ADDRESS);
        }
        ASSERT_EQ(svc0(0x35, {a, 2, (uint32_t)v, (uint32_t)c.count}), 0u);
        EXPECT_EQ(peek(a), c.stored) << c.waiters << " " << c.count;
        if (c.waiters == 0) continue;
        if (c.woken == 1) {
            until_ended(t[1]); // the newer of equals
            EXPECT_EQ(args[1].result, 0u);
            GuestThread *older = thread(t[0]);
            // The kernel changes the wait state of a thread under this lock, so it is read under
            // it too.
            pthread_mutex_lock(&g_klock);
            EXPECT_EQ(older->wait_kind, (uint32_t)KWAIT_ADDRESS);
            pthread_mutex_unlock(&g_klock);
            // Wakes the older thread, so that the loop below can see both end before the arguments
            // they point to go out of scope.
            svc0(0x35, {a, 0, 0, 0});
        }
        for (int i = 0; i < c.waiters; i++)
            until_ended(t[i]);
    }
}

namespace {
struct ListWait {
    uint64_t list;
    int32_t count;
    uint32_t result, index;
};
void list_waiter(GuestCpu *cpu) {
    auto *w = reinterpret_cast<ListWait *>(cpu->x[0]);
    GuestCpu c{};
    svc(c, 0x18, {0, w->list, (uint64_t)w->count, (uint64_t)-1});
    w->result = (uint32_t)c.x[0], w->index = (uint32_t)c.x[1];
}
} // namespace

// A signal wakes the threads whose handles name its object, whichever place the
// handle has in the list and however many wait; a thread whose handle was closed
// meanwhile is woken by any signal and reports the closed handle, as before.
TEST_F(Threads, ASignalReachesTheWaitersItConcerns) {
    uint32_t w1, r1, w2, r2, w3, r3;
    kernel_create_event_pair(&w1, &r1);
    kernel_create_event_pair(&w2, &r2);
    kernel_create_event_pair(&w3, &r3);
    // Writes the handles as consecutive 32-bit words, the layout call 0x18 reads, and returns the
    // address of the list.
    auto list_of = [](std::initializer_list<uint32_t> handles) {
        uint64_t at = scratch(4 * handles.size());
        int i = 0;
        for (uint32_t h : handles) poke(at + 4 * i++, h);
        return at;
    };
    ListWait on_both{list_of({r1, r2}), 2, 99, 99};
    ListWait on_third{list_of({r3}), 1, 99, 99};
    uint32_t both = spawn(list_waiter, reinterpret_cast<uint64_t>(&on_both));
    uint32_t third = spawn(list_waiter, reinterpret_cast<uint64_t>(&on_third));
    until_blocked(both, KWAIT_NONE);
    until_blocked(third, KWAIT_NONE);
    // The event signaled is the second in the first thread's list, so that thread must report
    // index 1.
    EXPECT_EQ(svc0(0x11, {w2}), 0u);
    until_ended(both);
    EXPECT_EQ(on_both.result, 0u);
    EXPECT_EQ(on_both.index, 1u);
    EXPECT_EQ(svc0(0x11, {w1}), 0u);
    signal_as_a_service(w3);
    until_ended(third);
    EXPECT_EQ(on_third.result, 0u);
    EXPECT_EQ(on_third.index, 0u);

    // More waiters than the signaller gathers at once.
    uint32_t w4, r4;
    kernel_create_event_pair(&w4, &r4);
    // All twenty share one handle list, which the wait only reads. The vector gets its full size
    // here and does not grow, so the element addresses given to the threads stay valid.
    std::vector<ListWait> many(20, ListWait{list_of({r4}), 1, 99, 99});
    std::vector<uint32_t> threads;
    for (ListWait &m : many) threads.push_back(spawn(list_waiter, reinterpret_cast<uint64_t>(&m)));
    for (uint32_t t : threads) until_blocked(t, KWAIT_NONE);
    // One signal has to wake all twenty, since a wait does not clear the event.
    EXPECT_EQ(svc0(0x11, {w4}), 0u);
    for (uint32_t t : threads) until_ended(t);
    for (const ListWait &m : many) EXPECT_EQ(m.result, 0u);

    // A closed handle: the next signal of anything makes the waiter re-check.
    uint32_t w5, r5, w6, r6;
    kernel_create_event_pair(&w5, &r5);
    kernel_create_event_pair(&w6, &r6);
    ListWait on_closed{list_of({r5}), 1, 99, 99};
    uint32_t closed = spawn(list_waiter, reinterpret_cast<uint64_t>(&on_closed));
    until_blocked(closed, KWAIT_NONE);
    // The other end, w5, stays open, so the event itself still exists and only the handle in the
    // waiter's list disappears. The signal of the unrelated w6 then makes the thread look at its
    // list again.
    EXPECT_EQ(svc0(0x16, {r5}), 0u);
    EXPECT_EQ(svc0(0x11, {w6}), 0u);
    until_ended(closed);
    EXPECT_EQ(on_closed.result, KERNEL_BAD_HANDLE);
    EXPECT_EQ(on_closed.index, 0xFFFFFFFFu);
}

TEST_F(Threads, HostThreadsWaitOnTheirOwnRecord) {
    uint64_t a = scratch(4);
    poke(a, 1);
    // Written by the host thread while this one polls it, hence atomic. 99 means the wait has not
    // returned yet.
    std::atomic<uint32_t> result{99};
    std::thread host([&] { result = (uint32_t)svc0(0x34, {a, 2, 1, (uint64_t)-1}); });
    // Not a guest thread, so no handle to watch: signal until it has been woken.
    while (result == 99) {
        // A signal sent before the wait begins is not remembered, so it is repeated. Type 0 leaves
        // the word at 1, so the thread's equality check holds whenever it gets to it.
        svc0(0x35, {a, 0, 0, 0});
        sched_yield();
    }
    host.join();
    EXPECT_EQ(result, 0u);
    // Now the test's own host thread waits. The word still matches and the earlier signals left
    // nothing pending, so the full 2000000 ns pass.
    EXPECT_EQ(svc0(0x34, {a, 2, 1, 2000000}), KERNEL_TIMED_OUT);
}
