// The host sampler of the graphics thread. A sampling thread interrupts the sampled
// thread with a signal of its own about once a millisecond while that thread is
// running; the handler, on the sampled thread, records the interrupted instruction
// address and the callers found by the frame-pointer chain inside the thread's own
// stack, touching nothing else, so it is async-signal-safe and cannot fault. Names
// are resolved once, when the file is written.
#include "fnprof.h"

#include "dispatch.h"
#include "env.h"
#include "log.h"
#include "plat.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <ucontext.h>

namespace {

constexpr int kDepth = 16;
constexpr uint32_t kMaxSamples = 0x20000; // 16 MiB of addresses
constexpr uint32_t kNameSlots = 65536;
constexpr uint64_t kRunningNs = 100000; // about 400000 cycles: the thread was running

struct Sampler {
    bool read;
    bool on; // armed or running; off for good once false after reading
    bool running;
    long first;
    long last;
    uint64_t *buffer;
    uint32_t count; // written by the sampling thread only, read after the join
    pthread_t target;
    clockid_t target_clock;
    uintptr_t stack_lo, stack_hi;
    pthread_t thread;
    std::atomic<bool> stop;
};
Sampler s;

// One request at a time between the sampling thread and the handler.
uint64_t s_frame[kDepth];
std::atomic<uint64_t> s_asked{0}; // the request the handler should answer
std::atomic<uint64_t> s_answered{0};
sem_t s_done;

int sample_signal() {
    return SIGRTMIN + 5;
}

void on_sample(int, siginfo_t *, void *context) {
    int saved = errno;
    uint64_t asked = s_asked.load(std::memory_order_acquire);
    if (asked && asked != s_answered.load(std::memory_order_relaxed)) {
        const mcontext_t &m = static_cast<ucontext_t *>(context)->uc_mcontext;
        for (int i = 0; i < kDepth; i++) s_frame[i] = 0;
        s_frame[0] = (uint64_t)m.gregs[REG_RIP];
        uintptr_t fp = (uintptr_t)m.gregs[REG_RBP];
        // Frames lie between the interrupted stack pointer and the stack's top: the
        // thread's stack below its pointer need not be mapped yet (the main thread's
        // grows on demand), and code without frame pointers leaves any value in rbp.
        uintptr_t lo = std::max(s.stack_lo, (uintptr_t)m.gregs[REG_RSP]);
        for (int n = 1; n < kDepth; n++) {
            if (fp < lo || fp > s.stack_hi || s.stack_hi - fp < 16 || (fp & 7)) break;
            const uintptr_t *words = reinterpret_cast<const uintptr_t *>(fp);
            if (words[1] == 0) break;
            s_frame[n] = words[1];
            if (words[0] <= fp) break; // frames only move up the stack
            fp = words[0];
        }
        s_answered.store(asked, std::memory_order_release);
        sem_post(&s_done);
    }
    errno = saved;
}

uint64_t thread_cpu_ns() {
    struct timespec ts{};
    if (clock_gettime(s.target_clock, &ts) != 0) return 0;
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// True when the handler answered request `n` in time.
bool ask(uint64_t n) {
    s_asked.store(n, std::memory_order_release);
    if (pthread_kill(s.target, sample_signal()) != 0) return false;
    struct timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += 100000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000;
    }
    for (;;) {
        if (sem_timedwait(&s_done, &deadline) != 0) {
            if (errno == EINTR) continue;
            s_asked.store(0, std::memory_order_release);
            return false;
        }
        // A late answer to an earlier request only posts the semaphore.
        if (s_answered.load(std::memory_order_acquire) == n) return true;
    }
}

void *sampling(void *) {
    plat_thread_realtime();
    uint64_t last_cpu = thread_cpu_ns();
    uint64_t request = 0;
    while (!s.stop.load(std::memory_order_acquire)) {
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
        uint64_t cpu = thread_cpu_ns();
        bool ran = cpu - last_cpu > kRunningNs;
        last_cpu = cpu;
        if (!ran || s.count >= kMaxSamples) continue;
        if (!ask(++request)) continue;
        memcpy(&s.buffer[(size_t)s.count * kDepth], s_frame, sizeof s_frame);
        s.count++;
    }
    return nullptr;
}

bool start() {
    s.buffer = static_cast<uint64_t *>(calloc((size_t)kMaxSamples * kDepth, sizeof(uint64_t)));
    if (!s.buffer) return false;
    s.target = pthread_self();
    if (pthread_getcpuclockid(s.target, &s.target_clock) != 0) s.target_clock = CLOCK_THREAD_CPUTIME_ID;
    pthread_attr_t attr;
    if (pthread_getattr_np(s.target, &attr) == 0) {
        void *lo = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &lo, &size) == 0) {
            s.stack_lo = (uintptr_t)lo;
            s.stack_hi = (uintptr_t)lo + size;
        }
        pthread_attr_destroy(&attr);
    }
    sem_init(&s_done, 0, 0);
    struct sigaction sa{};
    sa.sa_sigaction = on_sample;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(sample_signal(), &sa, nullptr);
    s.stop.store(false);
    if (pthread_create(&s.thread, nullptr, sampling, nullptr) != 0) {
        free(s.buffer);
        s.buffer = nullptr;
        return false;
    }
    s.running = true;
    return true;
}

// ---- names -------------------------------------------------------------------------

struct Name {
    uint64_t address;
    char text[88];
};

const char *base_name(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void name_of(uint64_t address, char *out, size_t size) {
    uint64_t offset = 0;
    if (const char *fn = rt_host_fn_name(reinterpret_cast<const void *>(address), &offset)) {
        snprintf(out, size, "%s", fn);
        return;
    }
    Dl_info self{}, info{};
    dladdr(reinterpret_cast<void *>(&fnprof_sample_frame), &self);
    if (dladdr(reinterpret_cast<void *>(address), &info) && info.dli_fname) {
        if (self.dli_fbase && info.dli_fbase == self.dli_fbase) {
            snprintf(out, size, "exe+0x%llx", (unsigned long long)(address - (uint64_t)(uintptr_t)info.dli_fbase));
        } else if (info.dli_sname) {
            snprintf(out, size, "%s!%s", base_name(info.dli_fname), info.dli_sname);
        } else {
            snprintf(out, size, "%s", base_name(info.dli_fname));
        }
        return;
    }
    snprintf(out, size, "?");
}

const char *cached_name(Name *cache, uint64_t address) {
    uint32_t i = (uint32_t)((address * 0x9E3779B97F4A7C15ull) >> 48);
    for (uint32_t probes = 0; probes < kNameSlots; probes++, i = (i + 1) & (kNameSlots - 1)) {
        Name &n = cache[i];
        if (n.address == address) return n.text;
        if (n.address == 0) {
            n.address = address;
            name_of(address, n.text, sizeof n.text);
            return n.text;
        }
    }
    static thread_local char overflow[88];
    name_of(address, overflow, sizeof overflow);
    return overflow;
}

void finish() {
    s.stop.store(true, std::memory_order_release);
    pthread_join(s.thread, nullptr);
    s.running = false;
    const char *path = env_text("VXRECOMP_SAMPLE_OUT");
    if (!path) {
        path = "build/samples.txt";
        mkdir("build", 0777);
    }
    Name *cache = static_cast<Name *>(calloc(kNameSlots, sizeof(Name)));
    FILE *f = cache ? fopen(path, "w") : nullptr;
    bool written = false;
    if (f) {
        fprintf(f, "# graphics thread, frames %ld-%ld, %u samples\n", s.first, s.last, s.count);
        for (uint32_t i = 0; i < s.count; i++) {
            const uint64_t *frame = &s.buffer[(size_t)i * kDepth];
            for (int d = 0; d < kDepth && frame[d]; d++)
                fprintf(f, "%s%s", d ? ";" : "", cached_name(cache, frame[d]));
            fputc('\n', f);
        }
        // A full disk shows only at the flush: a cut-off file is not reported as written.
        written = ferror(f) == 0;
        if (fclose(f) != 0) written = false;
    }
    if (written) {
        rt_log("[sample] %u samples of the graphics thread (frames %ld-%ld): %s\n", s.count, s.first, s.last, path);
    } else {
        rt_log("[sample] cannot write %s\n", path);
    }
    free(cache);
    free(s.buffer);
    s.buffer = nullptr;
}

} // namespace

void fnprof_sample_frame(uint64_t frame) {
    if (!s.read) {
        s.read = true;
        s.on = prof_range_parse(env_text("VXRECOMP_SAMPLE"), &s.first, &s.last) && s.first >= 0 && s.first < s.last;
    }
    if (!s.on) return;
    if (!s.running) {
        if (frame < (uint64_t)s.first) return;
        if (!start()) {
            s.on = false;
            return;
        }
        rt_log("[sample] sampling the graphics thread from frame %llu\n", (unsigned long long)frame);
    }
    if (frame >= (uint64_t)s.last) {
        finish();
        s.on = false;
    }
}
