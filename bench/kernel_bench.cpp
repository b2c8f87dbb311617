// The kernel's hot paths: a supervisor call round trip, an event wake-up between two
// guest threads beside a bare condition-variable hand-off, and a contended guest
// mutex handed over through the arbiter.
#include "bench_guest.h"
#include "dispatch.h"
#include "kernel.h"
#include "kernel_watch.h"
#include "layout.h"
#include "plat.h"
#include "svc.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Rounds for each contender of the mutex benchmark; two contenders make 40,000 acquisitions, which
// sizes the latency array and divides the total time.
constexpr int kSamples = 20000;
constexpr int kPairSamples = 4000; // per repetition of a pair

// The static makes the reservation once per process, however many benchmarks call this. Each
// benchmark that uses guest memory calls it before asking for any.
void window() {
    kernel_watch_off(); // no frames come here: a stall report would only fill the output
    static bool reserved = plat_reserve_guest(GUEST_WINDOW_LO, GUEST_WINDOW_HI);
    if (!reserved) abort();
}

uint64_t guest_words(uint64_t bytes) { return bench_guest_bytes(bytes); }

// Arguments go to x0, x1 and so on in list order, and the result comes back from x0. The registers
// are a fresh zeroed set, so a guest thread calling this keeps its own untouched.
uint64_t svc(uint32_t number, std::initializer_list<uint64_t> args) {
    GuestCpu cpu{};
    int i = 0;
    for (uint64_t a : args)
        cpu.x[i++] = a;
    rt_svc(&cpu, number, 0);
    return cpu.x[0];
}

// The argument reaches the new thread in x0, where the thread functions below read it as a host
// pointer.
uint32_t start(const char *name, GuestFn fn, uint64_t argument) {
    uint32_t handle;
    kernel_create_thread(hle_register(name, fn), argument, 0, 44, 0, &handle);
    kernel_start_thread_handle(handle);
    return handle;
}

// Waits without a timeout. The handle list is one static word shared by all calls, so only one
// thread at a time may join.
void join(uint32_t handle) {
    static uint64_t list = guest_words(4);
    memcpy(reinterpret_cast<void *>(list), &handle, 4);
    int32_t index;
    kernel_wait_sync(list, 1, -1, &index);
}

// Sorts the caller's samples in place and needs at least one of them. With 20,000 samples the
// median is index 10,000 and the 99th percentile index 19,800.
void report(benchmark::State &state, std::vector<uint64_t> &ns, const char *prefix) {
    std::sort(ns.begin(), ns.end());
    state.counters[std::string(prefix) + "median_us"] = ns[ns.size() / 2] / 1000.0;
    state.counters[std::string(prefix) + "p99_us"] = ns[ns.size() * 99 / 100] / 1000.0;
}

// ---- GetSystemTick -----------------------------------------------------------------------

void BM_GetSystemTick(benchmark::State &state) {
    GuestCpu cpu{};
    for (auto _ : state) {
        rt_svc(&cpu, 0x1E, 0);
        benchmark::DoNotOptimize(cpu.x[0]);
    }
}
BENCHMARK(BM_GetSystemTick);

// The host clock alone, the floor under the call above.
void BM_HostClock(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(plat_now_ns());
}
BENCHMARK(BM_HostClock);

// ---- Event wake-up -------------------------------------------------------------------------

struct PingPong {
    // Each direction has its own event: the `_w` handle is signalled, the `_r` handle is waited on
    // and cleared. Each list is the guest address of a one-handle array holding the `_r` handle.
    uint32_t go_w, go_r, ack_w, ack_r;
    uint64_t list_go, list_ack;
    std::atomic<uint64_t> sent;
    std::vector<uint64_t> latency;
};

void event_waiter(GuestCpu *cpu) {
    auto *p = reinterpret_cast<PingPong *>(cpu->x[0]);
    int32_t index;
    for (int i = 0; i < kPairSamples; i++) {
        kernel_wait_sync(p->list_go, 1, -1, &index);
        // Taken before the clear and the acknowledgement, so neither counts in the sample. `sent`
        // still holds this round's time, because the signaller can't go on until it is
        // acknowledged.
        p->latency[i] = plat_now_ns() - p->sent.load(std::memory_order_acquire);
        // The clear must come before the acknowledgement. The other way round, the signaller could
        // send the next go in between, the clear would wipe it out, and both threads would wait
        // for ever.
        svc(0x12, {p->go_r});
        svc(0x11, {p->ack_w});
    }
}

void event_signaller(GuestCpu *cpu) {
    auto *p = reinterpret_cast<PingPong *>(cpu->x[0]);
    int32_t index;
    for (int i = 0; i < kPairSamples; i++) {
        // Stamped before the signal, so the waiter can't wake to an older time; the cost of the
        // signalling call is thus part of the latency.
        p->sent.store(plat_now_ns(), std::memory_order_release);
        svc(0x11, {p->go_w});
        kernel_wait_sync(p->list_ack, 1, -1, &index);
        // Left signalled, this event would end the next round's wait at once. No acknowledgement
        // can be lost here, since the next go is sent only after the clear.
        svc(0x12, {p->ack_r});
    }
}

void bare_handoff(std::vector<uint64_t> &latency) {
    std::mutex m;
    std::condition_variable go_cv, ack_cv;
    bool go = false, ack = false;
    std::atomic<uint64_t> sent{0};
    std::thread waiter([&] {
        for (int i = 0; i < kPairSamples; i++) {
            std::unique_lock<std::mutex> hold(m);
            // The flag keeps a notification sent before this thread waits from being lost. Waking
            // also needs the mutex, which the other side gives up only inside its own wait, so
            // that is part of the sample.
            go_cv.wait(hold, [&] { return go; });
            latency[i] = plat_now_ns() - sent.load(std::memory_order_acquire);
            go = false;
            ack = true;
            ack_cv.notify_one();
        }
    });
    for (int i = 0; i < kPairSamples; i++) {
        std::unique_lock<std::mutex> hold(m);
        sent.store(plat_now_ns(), std::memory_order_release);
        go = true;
        go_cv.notify_one();
        ack_cv.wait(hold, [&] { return ack; });
        ack = false;
    }
    waiter.join();
}

// Paired repetitions: each runs the guest threads' ping-pong and then the bare
// hand-off, so both meet the same machine load; the ratio of each pair's medians
// is reported with its median over the pairs.
constexpr int kPairs = 15;

// Takes a copy, so the caller's order survives the sort. The input must not be empty.
uint64_t median_of(std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_EventWakeUp(benchmark::State &state) {
    window();
    for (auto _ : state) {
        std::vector<double> ratios;
        std::vector<uint64_t> kernel_medians, bare_medians;
        for (int pair = 0; pair < kPairs; pair++) {
            // Both guest threads hold the address of this local, so they must be joined before the
            // pass ends and before its latencies are read.
            PingPong p{};
            p.latency.assign(kPairSamples, 0);
            kernel_create_event_pair(&p.go_w, &p.go_r);
            kernel_create_event_pair(&p.ack_w, &p.ack_r);
            p.list_go = guest_words(4);
            p.list_ack = guest_words(4);
            memcpy(reinterpret_cast<void *>(p.list_go), &p.go_r, 4);
            memcpy(reinterpret_cast<void *>(p.list_ack), &p.ack_r, 4);
            uint32_t w = start("event waiter", event_waiter, reinterpret_cast<uint64_t>(&p));
            uint32_t s = start("event signaller", event_signaller, reinterpret_cast<uint64_t>(&p));
            join(w);
            join(s);
            std::vector<uint64_t> bare(kPairSamples);
            bare_handoff(bare);
            uint64_t k = median_of(p.latency), b = median_of(bare);
            kernel_medians.push_back(k);
            bare_medians.push_back(b);
            // Dividing within the pair cancels load that slowed both halves: 6,000 ns against
            // 4,000 ns gives 1.5.
            ratios.push_back((double)k / (double)b);
        }
        std::sort(ratios.begin(), ratios.end());
        state.counters["kernel_median_us"] = median_of(kernel_medians) / 1000.0;
        state.counters["pthread_median_us"] = median_of(bare_medians) / 1000.0;
        state.counters["ratio_median"] = ratios[ratios.size() / 2];
        state.counters["ratio_min"] = ratios.front();
        state.counters["ratio_max"] = ratios.back();
    }
}
BENCHMARK(BM_EventWakeUp)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Contended guest mutex -------------------------------------------------------------------

struct Contended {
    // Guest address of the lock word: 0 when free, otherwise the owner's thread id, with
    // KERNEL_MUTEX_WAITERS added once another thread waits.
    uint64_t mutex;
    std::atomic<uint64_t> released; // when the holder asked the arbiter to hand over
    std::atomic<int> handovers;
    std::atomic<int> finished; // a thread that is done no longer waits for the other
    std::vector<uint64_t> latency;
    int rounds;
};

void guest_lock(Contended *c, uint32_t me) {
    for (;;) {
        uint32_t v = 0;
        uint32_t *word = reinterpret_cast<uint32_t *>(c->mutex);
        // On failure `v` receives the current word, from which the owner and the waiters bit are
        // read below.
        if (__atomic_compare_exchange_n(word, &v, me, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return;
        // The bit must be set before waiting, or the owner would release with a plain swap to 0
        // and never call the arbiter. If the word changed meanwhile, the swap fails and the loop
        // starts afresh.
        if (!(v & KERNEL_MUTEX_WAITERS) &&
            !__atomic_compare_exchange_n(word, &v, v | KERNEL_MUTEX_WAITERS, false, __ATOMIC_SEQ_CST,
                                         __ATOMIC_SEQ_CST))
            continue;
        svc(0x1A, {v & ~KERNEL_MUTEX_WAITERS, c->mutex, me});
        // Returning from the call doesn't prove ownership; the word does. The bit is masked off
        // because it may be set for a further waiter.
        if ((__atomic_load_n(word, __ATOMIC_SEQ_CST) & ~KERNEL_MUTEX_WAITERS) == me) {
            int n = c->handovers.fetch_add(1);
            if (n < (int)c->latency.size()) c->latency[n] = plat_now_ns() - c->released.load();
            return;
        }
    }
}

void guest_unlock(Contended *c, uint32_t me) {
    uint32_t v = me;
    // Succeeds only while the word is exactly `me`; a waiters bit makes it fail and sends the
    // release through the arbiter.
    if (__atomic_compare_exchange_n(reinterpret_cast<uint32_t *>(c->mutex), &v, 0, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST))
        return;
    // Must precede the call, since the next owner may run and read the time before the call
    // returns.
    c->released.store(plat_now_ns());
    svc(0x1B, {c->mutex});
}

// Strict alternation: the holder lets go only once the other waits, so every unlock
// is a hand-over through the arbiter.
void contender(GuestCpu *cpu) {
    auto *c = reinterpret_cast<Contended *>(cpu->x[0]);
    uint32_t me = rt_thread_id();
    uint32_t *word = reinterpret_cast<uint32_t *>(c->mutex);
    for (int i = 0; i < c->rounds; i++) {
        guest_lock(c, me);
        // Without the `finished` test, the thread with rounds left after the other ends would spin
        // here for ever. Those last rounds meet no waiter and add no hand-over.
        while (!(__atomic_load_n(word, __ATOMIC_SEQ_CST) & KERNEL_MUTEX_WAITERS) && c->finished.load() == 0)
            std::this_thread::yield();
        guest_unlock(c, me);
    }
    c->finished.fetch_add(1);
}

void BM_ContendedMutexHandOver(benchmark::State &state) {
    window();
    for (auto _ : state) {
        Contended c{};
        c.mutex = guest_words(4);
        c.rounds = kSamples;
        c.latency.assign(kSamples * 2, 0);
        uint64_t t0 = plat_now_ns();
        uint32_t a = start("contender a", contender, reinterpret_cast<uint64_t>(&c));
        uint32_t b = start("contender b", contender, reinterpret_cast<uint64_t>(&c));
        join(a);
        join(b);
        uint64_t took = plat_now_ns() - t0;
        int n = std::min<int>(c.handovers.load(), (int)c.latency.size());
        state.counters["handovers"] = n;
        // Wall time over all 40,000 acquisitions, with thread start and join included: 400 ms
        // would give 10,000 ns.
        state.counters["ns_per_acquire"] = (double)took / (2.0 * kSamples);
        if (n > 0) {
            // Drops the unused slots, whose zeros would pull the median and the percentile down.
            c.latency.resize(n);
            report(state, c.latency, "handover_");
        }
    }
}
BENCHMARK(BM_ContendedMutexHandOver)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
