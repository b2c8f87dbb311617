// Guest window reservation, commit on first touch, protection and the fault handler.
//
// The window is mapped PROT_NONE. A touch of a page that was never committed faults;
// the handler commits the 64 KiB block around it and the access is retried. Pages
// that plat_protect made inaccessible on purpose (the write watch) fault too, so the
// handler keeps its own map of which pages are committed and which are restricted,
// rather than guessing from the fault.
#include "plat.h"

#include "crash.h"
#include "layout.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

uint64_t g_plat_guest_lo, g_plat_guest_hi;

namespace {

constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kBlock = 0x10000; // what a first touch commits
constexpr uint64_t kWindowPages = (GUEST_WINDOW_HI - GUEST_WINDOW_LO) / kPage;
constexpr size_t kAltStackSize = 256 * 1024; // the whole fault report runs on it

// One bit per 4 KiB page of the window. Static zero pages cost nothing until set.
std::atomic<uint64_t> s_committed[kWindowPages / 64];
std::atomic<uint64_t> s_restricted[kWindowPages / 64];
std::atomic<bool> s_crash_installed;
thread_local uint64_t t_last_fault; // a repeat at the same address is not a race
thread_local bool t_altstack;

uint64_t page_index(uint64_t address) { return (address - GUEST_WINDOW_LO) / kPage; }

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

// Clamps [address, address + length) to the window in whole pages; false when empty.
bool window_pages(uint64_t address, uint64_t length, uint64_t *first, uint64_t *count) {
    if (length == 0 || g_plat_guest_hi == 0) return false;
    uint64_t lo = address & ~(kPage - 1);
    uint64_t hi = (address + length + kPage - 1) & ~(kPage - 1);
    if (hi < lo) hi = GUEST_WINDOW_HI; // wrapped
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

void install_altstack() {
    if (t_altstack) return;
    // Never freed: the thread's signal stack lives as long as the thread may fault.
    void *stack = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = stack;
    ss.ss_size = kAltStackSize;
    if (sigaltstack(&ss, nullptr) == 0) t_altstack = true;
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
    if (bit_get(s_restricted, page)) return s_crash_installed.load() && rt_fault_watch(address, pc);
    if (!bit_get(s_committed, page)) {
        uint64_t block = address & ~(kBlock - 1);
        if (block < GUEST_WINDOW_LO) block = GUEST_WINDOW_LO;
        if (mprotect(reinterpret_cast<void *>(block), kBlock, PROT_READ | PROT_WRITE) != 0) {
            raw_write("[plat] commit on first touch failed\n");
            return false; // to the report, not another fault at the same place
        }
        bits_set(s_committed, page_index(block), kBlock / kPage, true);
        t_last_fault = 0;
        return true;
    }
    // Committed read-write: another thread committed it between our fault and now.
    // The same address faulting twice running is no race but a real fault (an
    // instruction fetch from guest memory, say).
    if (t_last_fault == address) return false;
    t_last_fault = address;
    return true;
}

void fault_handler(int sig, siginfo_t *info, void *context) {
    auto *uc = static_cast<ucontext_t *>(context);
    uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
    uint64_t pc = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
    if (sig == SIGSEGV && g_plat_guest_hi && guest_in_window(address) && resolve_window_fault(address, pc))
        return;
    if (s_crash_installed.load()) {
        uint64_t rsp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
        uint64_t ret = rsp ? *reinterpret_cast<const uint64_t *>(rsp) : 0;
        char text[64];
        snprintf(text, sizeof text, "%s (code %d)", signal_text(sig), info->si_code);
        rt_fault_report(text, address, pc, ret);
    }
    // No report: let the default action end the process at the same instruction.
    signal(sig, SIG_DFL);
}

void install_handler() {
    static std::atomic<bool> done;
    if (done.exchange(true)) return;
    struct sigaction sa{};
    sa.sa_sigaction = fault_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaction(sig, &sa, nullptr);
}

} // namespace

bool plat_reserve_guest(uint64_t low, uint64_t high) {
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
    uint64_t first, count;
    if (!window_pages(address, length, &first, &count)) return length == 0;
    void *start = reinterpret_cast<void *>(GUEST_WINDOW_LO + first * kPage);
    if (mprotect(start, count * kPage, PROT_READ | PROT_WRITE) != 0) {
        fprintf(stderr, "[plat] commit %llx+%llx failed (%d)\n", (unsigned long long)address,
                (unsigned long long)length, errno);
        return false;
    }
    bits_set(s_committed, first, count, true);
    bits_set(s_restricted, first, count, false);
    return true;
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
    if (!window_pages(address, size, &first, &count)) return -1;
    if (!plat_commit(address, size)) return -1;
    int prot = mode == 0 ? PROT_NONE : mode == 1 ? PROT_READ : PROT_READ | PROT_WRITE;
    void *start = reinterpret_cast<void *>(GUEST_WINDOW_LO + first * kPage);
    if (mprotect(start, count * kPage, prot) != 0) return -1;
    bits_set(s_restricted, first, count, prot != (PROT_READ | PROT_WRITE));
    return 0;
}

int plat_mem_describe(uint64_t address, char *buffer, size_t size) {
    if (!g_plat_guest_hi || !guest_in_window(address)) {
        int n = snprintf(buffer, size, "free, protection 0, region %llx+0 (allocation 0)",
                         (unsigned long long)(address & ~(kPage - 1)));
        return n < 0 ? 0 : n;
    }
    uint64_t page = page_index(address);
    bool committed = bit_get(s_committed, page), restricted = bit_get(s_restricted, page);
    // The run of pages around the address in the same state.
    uint64_t lo = page, hi = page + 1;
    while (lo > 0 && bit_get(s_committed, lo - 1) == committed && bit_get(s_restricted, lo - 1) == restricted) lo--;
    while (hi < kWindowPages && bit_get(s_committed, hi) == committed && bit_get(s_restricted, hi) == restricted)
        hi++;
    unsigned long prot = !committed ? PROT_NONE : restricted ? PROT_READ : PROT_READ | PROT_WRITE;
    int n = snprintf(buffer, size, "%s, protection %#lx, region %llx+%llx (allocation %llx)",
                     committed ? "committed" : "reserved", prot,
                     (unsigned long long)(GUEST_WINDOW_LO + lo * kPage), (unsigned long long)((hi - lo) * kPage),
                     (unsigned long long)g_plat_guest_lo);
    return n < 0 ? 0 : n;
}

void plat_crash_handler_install(void) {
    install_altstack();
    install_handler();
    s_crash_installed.store(true);
}
