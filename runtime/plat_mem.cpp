// Guest window reservation, commit on first touch, protection and the fault handler.
//
// The window is mapped PROT_NONE. A touch of a page that was never committed faults;
// the handler commits the 64 KiB block around it and the access is retried. Pages
// that plat_protect made inaccessible on purpose (the write watch) fault too, so the
// handler keeps its own map of which pages are committed and which are restricted,
// rather than guessing from the fault.
#include "plat.h"

#include "layout.h"
#include "log.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <execinfo.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

uint64_t g_plat_guest_lo, g_plat_guest_hi;

namespace {

constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kBlock = 0x10000; // what a first touch commits
constexpr uint64_t kWindowPages = (GUEST_WINDOW_HI - GUEST_WINDOW_LO) / kPage;
constexpr size_t kAltStackSize = 256 * 1024; // the whole fault report runs on it
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// One bit per 4 KiB page of the window. Static zero pages cost nothing until set.
std::atomic<uint64_t> s_committed[kWindowPages / 64];
std::atomic<uint64_t> s_restricted[kWindowPages / 64];
std::atomic<bool> s_crash_installed;
std::atomic<PlatFaultWatch> s_watch;
std::atomic<PlatFaultReport> s_report;
struct sigaction s_previous[kSignalCount]; // "the next handler" for faults not ours
// The last fault this thread took for a commit race, with the protection generation
// seen then: the same address faulting again with no protection change in between is
// no race but a real fault.
thread_local uint64_t t_last_fault, t_last_generation;

// The thread's signal stack, given back when the thread ends: threads come and go
// (the guest makes and ends its own), and each stack is a mapping of its own.
struct AltStack {
    void *base = nullptr;
    ~AltStack() {
        if (!base) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(base, kAltStackSize);
    }
};
thread_local AltStack t_altstack;

// Keeps the maps and the host's protection in step: without it, a watch re-protecting
// a page while a fault handler opens it again could leave the page inaccessible with
// its restricted bit clear. A spin lock, as the fault handler takes it too; no holder
// touches guest memory, so no holder can fault while holding it.
std::atomic_flag s_state_lock = ATOMIC_FLAG_INIT;
// Counts the holders of the lock, that is the changes of protection (and a few
// non-changes, which only cost a retry).
std::atomic<uint64_t> s_generation;
struct StateLock {
    StateLock() {
        while (s_state_lock.test_and_set(std::memory_order_acquire)) __builtin_ia32_pause();
    }
    ~StateLock() {
        s_generation.fetch_add(1, std::memory_order_release);
        s_state_lock.clear(std::memory_order_release);
    }
};

uint64_t page_index(uint64_t address) { return (address - GUEST_WINDOW_LO) / kPage; }
void *page_address(uint64_t page) { return reinterpret_cast<void *>(GUEST_WINDOW_LO + page * kPage); }

bool bit_get(const std::atomic<uint64_t> *map, uint64_t page) {
    return (map[page / 64].load(std::memory_order_acquire) >> (page % 64)) & 1;
}

void bits_set(std::atomic<uint64_t> *map, uint64_t first, uint64_t count, bool on) {
    for (uint64_t p = first; p < first + count; p++) {
        uint64_t bit = 1ull << (p % 64);
        if (on)
            map[p / 64].fetch_or(bit, std::memory_order_release);
        else
            map[p / 64].fetch_and(~bit, std::memory_order_release);
    }
}

// The whole pages of [address, address + length) clamped to the window; false when
// that is empty. `inside` tells whether nothing was clamped away.
bool window_pages(uint64_t address, uint64_t length, uint64_t *first, uint64_t *count, bool *inside = nullptr) {
    if (length == 0 || g_plat_guest_hi == 0) return false;
    uint64_t lo = address & ~(kPage - 1);
    uint64_t end = address + length;
    bool wrapped = end < address;
    uint64_t hi = wrapped ? ~0ull & ~(kPage - 1) : (end + kPage - 1) & ~(kPage - 1);
    if (!wrapped && hi < end) hi = ~0ull & ~(kPage - 1); // rounding wrapped
    if (inside) *inside = !wrapped && lo >= GUEST_WINDOW_LO && hi <= GUEST_WINDOW_HI;
    if (lo < GUEST_WINDOW_LO) lo = GUEST_WINDOW_LO;
    if (hi > GUEST_WINDOW_HI) hi = GUEST_WINDOW_HI;
    if (lo >= hi) return false;
    *first = page_index(lo);
    *count = (hi - lo) / kPage;
    return true;
}

// Writes without stdio: safe inside the signal handler.
void raw_write(const char *text) {
    ssize_t n = write(2, text, strlen(text));
    (void)n;
}

// Commits the never-committed runs among the pages [first, first + count), leaving
// committed pages (watched ones included) as they are. The runs committed, or -1
// when the host refused one (errno set). Safe inside the signal handler.
int commit_runs(uint64_t first, uint64_t count) {
    int runs = 0;
    uint64_t p = first, end = first + count;
    while (p < end) {
        if (bit_get(s_committed, p)) {
            p++;
            continue;
        }
        uint64_t run = p;
        while (p < end && !bit_get(s_committed, p)) p++;
        if (mprotect(page_address(run), (p - run) * kPage, PROT_READ | PROT_WRITE) != 0) return -1;
        bits_set(s_committed, run, p - run, true);
        runs++;
    }
    return runs;
}

void install_altstack() {
    if (t_altstack.base) return;
    void *stack = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = stack;
    ss.ss_size = kAltStackSize;
    if (sigaltstack(&ss, nullptr) == 0) t_altstack.base = stack;
    else munmap(stack, kAltStackSize);
}

const char *signal_text(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    default: return "signal";
    }
}

// Resolves a fault inside the window when it can; true means "retry the access".
bool resolve_window_fault(uint64_t address, uint64_t pc) {
    uint64_t page = page_index(address);
    if (bit_get(s_restricted, page)) {
        PlatFaultWatch watch = s_crash_installed.load() ? s_watch.load() : nullptr;
        return watch && watch(address, pc);
    }
    if (!bit_get(s_committed, page)) {
        uint64_t block = (address & ~(kBlock - 1)) < GUEST_WINDOW_LO ? GUEST_WINDOW_LO : address & ~(kBlock - 1);
        uint64_t first = page_index(block);
        uint64_t count = kBlock / kPage;
        if (first + count > kWindowPages) count = kWindowPages - first;
        int runs;
        {
            StateLock hold;
            runs = commit_runs(first, count);
        }
        if (runs < 0) {
            raw_write("[plat] commit on first touch failed\n");
            return false; // to the report, not another fault at the same place
        }
        t_last_fault = 0;
        return true;
    }
    // Committed read-write: another thread committed or opened it between our fault
    // and now. The same address faulting again with no change of protection since the
    // last retry is a real fault (an instruction fetch from guest memory, say); the
    // address alone is not enough, as a watched page is closed and opened again all
    // the time.
    uint64_t generation = s_generation.load(std::memory_order_acquire);
    if (t_last_fault == address && t_last_generation == generation) return false;
    t_last_fault = address;
    t_last_generation = generation;
    return true;
}

// The word at the host stack pointer, 0 when it can't be read (a stack overflow
// leaves the pointer in the guard page). Reading through the kernel cannot fault.
uint64_t stack_word(uint64_t rsp) {
    uint64_t word = 0;
    if (rsp == 0 || !plat_peek(reinterpret_cast<const void *>(rsp), &word, sizeof word)) return 0;
    return word;
}

void pass_on(int sig, siginfo_t *info, void *context) {
    for (int i = 0; i < kSignalCount; i++) {
        if (kSignals[i] != sig) continue;
        const struct sigaction &old = s_previous[i];
        if ((old.sa_flags & SA_SIGINFO) && old.sa_sigaction) {
            old.sa_sigaction(sig, info, context);
            return;
        }
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
            old.sa_handler(sig);
            return;
        }
    }
    // Let the default action end the process at the same instruction.
    signal(sig, SIG_DFL);
}

void fault_handler(int sig, siginfo_t *info, void *context) {
    int saved_errno = errno;
    auto *uc = static_cast<ucontext_t *>(context);
    uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
    uint64_t pc = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
    if (sig == SIGSEGV && g_plat_guest_hi && guest_in_window(address) && resolve_window_fault(address, pc)) {
        errno = saved_errno;
        return;
    }
    PlatFaultReport report = s_crash_installed.load() ? s_report.load() : nullptr;
    if (report) {
        uint64_t ret = stack_word(static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]));
        char text[64];
        snprintf(text, sizeof text, "%s (code %d)", signal_text(sig), info->si_code);
        report(text, address, pc, ret);
    }
    pass_on(sig, info, context);
    errno = saved_errno;
}

void install_handler() {
    static std::atomic<bool> done;
    if (done.exchange(true)) return;
    struct sigaction sa{};
    sa.sa_sigaction = fault_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < kSignalCount; i++) sigaction(kSignals[i], &sa, &s_previous[i]);
}

} // namespace

bool plat_reserve_guest(uint64_t low, uint64_t high) {
    if (high <= low) return false;
    void *want = reinterpret_cast<void *>(low);
    void *got = mmap(want, high - low, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE,
                     -1, 0);
    if (got == MAP_FAILED) return false;
    if (got != want) { // a kernel without MAP_FIXED_NOREPLACE treats it as a hint
        munmap(got, high - low);
        return false;
    }
    g_plat_guest_lo = low;
    g_plat_guest_hi = high;
    install_altstack();
    install_handler();
    return true;
}

bool plat_commit(uint64_t address, uint64_t length) {
    if (length == 0) return true;
    uint64_t first, count;
    bool inside = false;
    int error = EINVAL; // outside the window there is nothing of ours to commit
    if (window_pages(address, length, &first, &count, &inside) && inside) {
        StateLock hold;
        if (mprotect(page_address(first), count * kPage, PROT_READ | PROT_WRITE) == 0) {
            bits_set(s_committed, first, count, true);
            bits_set(s_restricted, first, count, false);
            return true;
        }
        error = errno;
    }
    rt_log("[plat] commit %llx+%llx failed (%d)\n", (unsigned long long)address, (unsigned long long)length, error);
    return false;
}

int plat_commit_untouched(uint64_t address, uint64_t length) {
    uint64_t first, count;
    if (!window_pages(address, length, &first, &count)) return 0;
    int runs = 0;
    // Run by run, so that one refusal does not hide the runs that worked.
    for (uint64_t p = first; p < first + count; p++) {
        if (bit_get(s_committed, p)) continue;
        uint64_t run = p;
        while (p < first + count && !bit_get(s_committed, p)) p++;
        StateLock hold;
        if (commit_runs(run, p - run) > 0) runs++;
    }
    return runs;
}

bool plat_is_committed(uint64_t address, uint64_t length) {
    uint64_t first, count;
    if (!window_pages(address, length, &first, &count)) return false;
    for (uint64_t p = first; p < first + count; p++)
        if (!bit_get(s_committed, p)) return false;
    return true;
}

int plat_protect(uint64_t address, uint64_t size, int mode) {
    uint64_t first, count;
    bool inside = false;
    if (!window_pages(address, size, &first, &count, &inside) || !inside) return -1;
    int prot = mode == 0 ? PROT_NONE : mode == 1 ? PROT_READ : PROT_READ | PROT_WRITE;
    bool restricting = prot != (PROT_READ | PROT_WRITE);
    int error = 0;
    {
        StateLock hold;
        if (commit_runs(first, count) < 0) {
            error = errno;
        } else {
            // Marked before the change: a fault on a page already made inaccessible
            // must go to the watch, never be taken for a commit race.
            if (restricting) bits_set(s_restricted, first, count, true);
            if (mprotect(page_address(first), count * kPage, prot) != 0) return -1;
            if (!restricting) bits_set(s_restricted, first, count, false);
            return 0;
        }
    }
    rt_log("[plat] commit %llx+%llx failed (%d)\n", (unsigned long long)address, (unsigned long long)size, error);
    return -1;
}

int plat_mem_describe(uint64_t address, char *buffer, size_t size) {
    if (!g_plat_guest_hi || !guest_in_window(address)) {
        int n = snprintf(buffer, size, "outside the guest window");
        return n < 0 ? 0 : n;
    }
    uint64_t page = page_index(address);
    bool committed = bit_get(s_committed, page), restricted = bit_get(s_restricted, page);
    auto same = [&](uint64_t p) {
        return bit_get(s_committed, p) == committed && bit_get(s_restricted, p) == restricted;
    };
    // The run of pages around the address in the same state; whole words at a time
    // where they are uniform (the window is 7.6 million pages).
    uint64_t word_c = committed ? ~0ull : 0, word_r = restricted ? ~0ull : 0;
    auto uniform = [&](uint64_t w) {
        return s_committed[w].load(std::memory_order_relaxed) == word_c &&
               s_restricted[w].load(std::memory_order_relaxed) == word_r;
    };
    uint64_t lo = page, hi = page + 1;
    while (lo > 0) {
        if (lo % 64 == 0 && lo >= 64 && uniform(lo / 64 - 1)) {
            lo -= 64;
            continue;
        }
        if (!same(lo - 1)) break;
        lo--;
    }
    while (hi < kWindowPages) {
        if (hi % 64 == 0 && hi + 64 <= kWindowPages && uniform(hi / 64)) {
            hi += 64;
            continue;
        }
        if (!same(hi)) break;
        hi++;
    }
    unsigned long prot = !committed ? PROT_NONE : restricted ? PROT_READ : PROT_READ | PROT_WRITE;
    int n = snprintf(buffer, size, "%s, protection %#lx, region %llx+%llx (allocation %llx)",
                     committed ? "committed" : "reserved", prot, (unsigned long long)(GUEST_WINDOW_LO + lo * kPage),
                     (unsigned long long)((hi - lo) * kPage), (unsigned long long)g_plat_guest_lo);
    return n < 0 ? 0 : n;
}

void plat_crash_handler_install(PlatFaultWatch watch, PlatFaultReport report) {
    install_altstack();
    install_handler();
    s_watch.store(watch);
    s_report.store(report);
    if (!s_crash_installed.exchange(true)) {
        // backtrace() loads its unwinder on first use; do that now, not in the handler.
        void *frames[2];
        backtrace(frames, 2);
    }
}

// Through the kernel, so an unreadable page gives an error instead of a fault.
bool plat_peek(const void *address, void *out, size_t length) {
    struct iovec local = {out, length};
    struct iovec remote = {const_cast<void *>(address), length};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == (ssize_t)length;
}
