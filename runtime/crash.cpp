// The fatal report, the fault report, and the debugging aids that live beside them.
//
// The report must not fail: every name lookup falls back to "?", guest memory is only
// read where it is committed (the report never commits pages), and the log writes
// straight into its file from the first step on. A second fault while a report is
// being written ends the process at once with what has been written.
#include "crash.h"

#include "dispatch.h"
#include "env.h"
#include "input/game.h"
#include "kernel.h"
#include "kernel_watch.h"
#include "layout.h"
#include "loader.h"
#include "log.h"
#include "plat.h"
#include "vk/window.h"

#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

uint64_t g_watch_lo, g_watch_hi;

namespace {

constexpr int kMaxGuestFrames = 32;
constexpr uint64_t kWatchPage = 0x4000;
constexpr int kMaxWatchTexts = 160;
constexpr int kMaxCvtSites = 512;
constexpr uint64_t kImageNameSpan = 0x10000000; // pc within 256 MiB past the program's base

char s_fault_text[400];
std::atomic<pthread_t> s_reporter; // the thread writing a report
std::atomic<bool> s_reporting;
std::atomic<bool> s_at_notice; // the report is written; the notice may wait for the user
std::atomic<bool> s_crash_tested;

uint64_t s_watch_page;
char s_watch_texts[kMaxWatchTexts][48];
int s_watch_count;
// Taken in the fault handler of whichever thread touched the page: a spin, not a mutex.
std::atomic_flag s_watch_lock = ATOMIC_FLAG_INIT;

std::mutex s_cvt_lock;
uint64_t s_cvt_sites[kMaxCvtSites];
int s_cvt_count;

// Children (the generator, the compiler, curl) must not outlive the program.
[[noreturn]] void die() {
    plat_kill_children();
    signal(SIGABRT, SIG_DFL);
    abort();
}

// Only one thread reports. A fault of the reporting thread itself ends the process
// at once; another thread waits a while for the report to finish, then ends it too,
// but never takes the fatal notice away from a user who is reading it.
void enter_report() {
    pthread_t self = pthread_self();
    if (!s_reporting.exchange(true)) {
        s_reporter.store(self);
        return;
    }
    if (pthread_equal(s_reporter.load(), self)) {
        const char text[] = "\n*** a second fault while writing the report: ending\n";
        ssize_t n = write(2, text, sizeof text - 1);
        (void)n;
        die();
    }
    for (int i = 0; i < 100 || s_at_notice.load(); i++) usleep(50000);
    die();
}

uint64_t program_base() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&program_base), &info) && info.dli_fbase)
        return reinterpret_cast<uint64_t>(info.dli_fbase);
    return 0;
}

// Names a host code address: a generated function, a library symbol, optionally the
// program's own image, else "?".
const char *name_host(uint64_t address, uint64_t *offset, bool try_image) {
    const void *p = reinterpret_cast<const void *>(address);
    if (const char *name = rt_host_fn_name(p, offset)) return name;
    if (const char *name = plat_symbol(p, offset)) return name;
    uint64_t base = program_base();
    if (try_image && base && address >= base && address - base < kImageNameSpan) {
        *offset = address - base;
        return "quill2recomp";
    }
    *offset = address;
    return "?";
}

const char *name_guest(uint64_t address, uint64_t *offset) {
    const char *name = loader_symbol_at(address, offset);
    return name ? name : "?";
}

void print_guest(const GuestCpu *cpu) {
    rt_log("guest: sp=%llx lr=%llx\n", (unsigned long long)cpu->sp, (unsigned long long)cpu->x[30]);
    for (int r = 0; r < 32; r += 4) {
        uint64_t v[4];
        for (int i = 0; i < 4; i++) v[i] = r + i < 31 ? cpu->x[r + i] : cpu->x31;
        rt_log("  x%-2d %016llx  x%-2d %016llx  x%-2d %016llx  x%-2d %016llx\n", r, (unsigned long long)v[0],
               r + 1, (unsigned long long)v[1], r + 2, (unsigned long long)v[2], r + 3, (unsigned long long)v[3]);
    }
    uint64_t offset = 0;
    const char *name = name_guest(cpu->x[30], &offset);
    rt_log("guest stack:\n  lr %llx %s+%llx\n", (unsigned long long)cpu->x[30], name, (unsigned long long)offset);
    uint64_t frame = cpu->x[29];
    for (int n = 0; n < kMaxGuestFrames; n++) {
        uint64_t words[2];
        // Only committed, readable guest memory: a page the guest or the watch made
        // inaccessible ends the chain instead of faulting in the middle of the report.
        if (frame % 8 || !kernel_peek_guest(frame, words, sizeof words)) break;
        uint64_t ret = words[1], next = words[0];
        name = name_guest(ret, &offset);
        rt_log("  #%-2d %llx %s+%llx\n", n, (unsigned long long)ret, name, (unsigned long long)offset);
        if (next <= frame) break;
        frame = next;
    }
}

// The fatal report proper, on the thread that holds the report.
[[noreturn]] void fatal_report() {
    log_crash_sync();
    rt_log("host backtrace (guest functions are f_<addr>):\n");
    plat_print_backtrace();
    if (const GuestCpu *cpu = kernel_current_cpu()) print_guest(cpu);
    game_crash_note();
    vk_crash_note();

    const char *cause = s_fault_text[0] ? s_fault_text : log_last_fatal();
    if (cause && cause[0]) rt_log("[crash] Quillrun2 stopped because of: %s\n", cause);
    uint64_t before = plat_now_ns();
    s_at_notice.store(true);
    plat_fatal_notice();
    // Someone read the message box: the cause should still be the log's last line.
    if (plat_now_ns() - before > 500000000ull && cause && cause[0])
        rt_log("[crash] Quillrun2 stopped because of: %s\n", cause);
    die();
}

} // namespace

void rt_fatal_trace(void) {
    enter_report();
    fatal_report();
}

void rt_fault_report(const char *description, uint64_t address, uint64_t pc, uint64_t lr) {
    enter_report();
    log_crash_sync();
    uint64_t pc_offset = 0, lr_offset = 0;
    const char *pc_name = name_host(pc, &pc_offset, true);
    const char *lr_name = name_host(lr, &lr_offset, false);
    snprintf(s_fault_text, sizeof s_fault_text, "%s accessing %#llx at %s+%llx", description,
             (unsigned long long)address, pc_name, (unsigned long long)pc_offset);
    rt_log("\n*** %s accessing %#llx\n    host pc %llx (%s+%llx)\n    host lr %llx (%s)\n", description,
           (unsigned long long)address, (unsigned long long)pc, pc_name, (unsigned long long)pc_offset,
           (unsigned long long)lr, lr_name);
    if (guest_in_window(address)) {
        char memory[160];
        plat_mem_describe(address, memory, sizeof memory);
        int phys = kernel_phys_state(address);
        rt_log("    guest memory: %s%s\n", memory,
               phys > 0 ? ", physical memory mapped there" : phys == 0 ? ", no physical memory mapped there" : "");
    }
    // The rest is the fatal report, still held by this thread: another thread's
    // report must not start in between.
    fatal_report();
}

void rt_udf(GuestCpu *, uint64_t guest_address) {
    rt_log("FATAL: undefined instruction / trap at %llx\n", (unsigned long long)guest_address);
    rt_fatal_trace();
}

void rt_brk(GuestCpu *, uint32_t immediate, uint64_t guest_address) {
    rt_log("FATAL: brk #%u at %llx\n", immediate, (unsigned long long)guest_address);
    rt_fatal_trace();
}

// ---- The memory watch ---------------------------------------------------------

void watch_arm(void) {
    static std::atomic<bool> armed;
    if (!g_watch_lo || armed.exchange(true)) return;
    s_watch_page = g_watch_lo & ~(kWatchPage - 1);
    std::thread([] {
        int result = plat_protect(s_watch_page, kWatchPage, 0);
        rt_log("[watch] page %llx protect -> %d\n", (unsigned long long)s_watch_page, result);
        bool spin = env_defined("VXRECOMP_WATCH_SPIN");
        for (;;) {
            plat_protect(s_watch_page, kWatchPage, 0);
            if (!spin) usleep(100);
        }
    }).detach();
}

bool rt_fault_watch(uint64_t address, uint64_t pc) {
    if (!s_watch_page || address < s_watch_page || address >= s_watch_page + kWatchPage) return false;
    if (address >= g_watch_lo && address < g_watch_hi) {
        uint64_t offset = 0;
        const char *name = name_host(pc, &offset, false);
        char text[48];
        snprintf(text, sizeof text, "%.36s+%llx", name, (unsigned long long)(address - g_watch_lo));
        while (s_watch_lock.test_and_set(std::memory_order_acquire)) {
        }
        bool known = false;
        for (int i = 0; i < s_watch_count && !known; i++) known = strcmp(s_watch_texts[i], text) == 0;
        bool record = !known && s_watch_count < kMaxWatchTexts;
        if (record) memcpy(s_watch_texts[s_watch_count++], text, sizeof text);
        s_watch_lock.clear(std::memory_order_release);
        if (record) rt_log("[watch] +%#llx by %s\n", (unsigned long long)(address - g_watch_lo), name);
    }
    plat_protect(s_watch_page, kWatchPage, 2);
    return true;
}

// ---- Conversion sites and crash tests ------------------------------------------

void rt_cvt_note(double value) {
    uint64_t site = reinterpret_cast<uint64_t>(__builtin_return_address(0));
    std::lock_guard<std::mutex> hold(s_cvt_lock);
    for (int i = 0; i < s_cvt_count; i++)
        if (s_cvt_sites[i] == site) return;
    if (s_cvt_count == kMaxCvtSites) return;
    s_cvt_sites[s_cvt_count++] = site;
    uint64_t offset = 0;
    const char *name = name_host(site, &offset, false);
    rt_log("[cvt] %s+%llx made %g whole\n", name, (unsigned long long)offset, value);
}

void crash_handler_install(void) { plat_crash_handler_install(rt_fault_watch, rt_fault_report); }

// The read through a null pointer is the point: the undefined-behaviour checker
// must let it reach the fault handler.
__attribute__((no_sanitize("undefined"))) void rt_crash_test(void) {
    if (!env_defined("VXRECOMP_CRASH_TEST") || s_crash_tested.exchange(true)) return;
    const char *volatile nothing = nullptr;
    rt_log("[test] crashing on purpose (VXRECOMP_CRASH_TEST): %zu\n", strlen(nothing));
}
