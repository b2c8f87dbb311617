// The guest function profiler. fnprof_hit runs at every guest function entry on every
// guest thread while on, so it hashes into a fixed table with atomics only; everything
// slow (reading the settings, sorting, writing) happens on the presenting thread or
// once.
#include "fnprof.h"

#include "env.h"
#include "kernel_watch.h"
#include "layout.h"
#include "loader.h"
#include "log.h"
#include "plat.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <vector>

extern "C" {
int g_fnprof;
uint64_t g_bt_first_x0;
}

namespace {

constexpr uint32_t kSlots = 1u << 18;
constexpr int kBacktraceMax = 256;
constexpr uint32_t kTraceLines = 20000;

struct Slot {
    std::atomic<uint64_t> address;
    std::atomic<uint64_t> count;
};
Slot s_slots[kSlots];

// The backtrace list and the traced thread are read by the first entry; entries that
// race with it pass over them rather than wait.
enum { kUnread = 0, kReading = 1, kReady = 2 };
std::atomic<int> s_lists{kUnread};
uint64_t s_bt[kBacktraceMax];
std::atomic<bool> s_bt_done[kBacktraceMax];
int s_nbt;
bool s_has_traced;
uint64_t s_traced;
std::atomic<uint32_t> s_trace_lines{0};

void read_lists() {
    const char *bt = env_text("VXRECOMP_FNPROF_BT");
    while (bt && *bt && s_nbt < kBacktraceMax) {
        while (*bt == ',' || *bt == ' ') bt++;
        if (!*bt) break;
        char *end = nullptr;
        unsigned long long v = strtoull(bt, &end, 16);
        if (end == bt) break; // not a number: the rest of the list cannot be trusted
        s_bt[s_nbt++] = v;
        bt = end;
    }
    const char *traced = env_text("VXRECOMP_FNTRACE_THREAD");
    if (traced) {
        char *end = nullptr;
        unsigned long long v = strtoull(traced, &end, 16);
        if (end != traced && *end == '\0') {
            s_traced = v;
            s_has_traced = true;
        }
    }
}

// x0 need not be a pointer at all: a read that faulted would end the game, and one
// that committed the page would change the guest's memory map, so only words the
// guest really has are read (0 otherwise).
uint64_t peek64(uint64_t address) {
    uint64_t word = 0;
    if (!kernel_peek_guest(address, &word, 8)) return 0;
    return word;
}

void report_backtrace(uint64_t address, uint64_t lr, uint64_t x0) {
    for (int i = 0; i < s_nbt; i++) {
        if (s_bt[i] != address) continue;
        if (s_bt_done[i].exchange(true)) return; // listed twice: the first entry speaks for both
        uint64_t vtable = 0, slot = 0, next = 0;
        if (guest_in_window(x0) && guest_in_window(x0 + 15)) {
            vtable = peek64(x0);
            if (guest_in_window(vtable + 0x100) && guest_in_window(vtable + 0x107)) slot = peek64(vtable + 0x100);
            next = peek64(x0 + 8);
        }
        if (i == 0) __atomic_store_n(&g_bt_first_x0, x0, __ATOMIC_RELAXED);
        rt_log("[fnprof-bt] %llx entered from guest lr %llx x0 %llx (vtable %llx, +0x100 %llx, [x0+8] %llx):\n",
               (unsigned long long)address, (unsigned long long)lr, (unsigned long long)x0,
               (unsigned long long)vtable, (unsigned long long)slot, (unsigned long long)next);
        plat_print_backtrace();
        return;
    }
}

void trace(GuestThread *t, uint64_t address, uint64_t lr, uint64_t x0) {
    if (s_trace_lines.load(std::memory_order_relaxed) >= kTraceLines) return;
    if (s_trace_lines.fetch_add(1, std::memory_order_relaxed) >= kTraceLines) return;
    uint64_t fn_off = address, lr_off = lr;
    const char *fn = loader_symbol_at(address, &fn_off);
    char fn_name[256];
    snprintf(fn_name, sizeof fn_name, "%s", fn ? fn : "?"); // the lookup may share its buffer
    const char *from = loader_symbol_at(lr, &lr_off);
    rt_log("[fntrace] %llx %s+%llx <- %s+%llx x0 %llx x1 %llx\n", (unsigned long long)address, fn_name,
           (unsigned long long)fn_off, from ? from : "?", (unsigned long long)lr_off, (unsigned long long)x0,
           (unsigned long long)t->cpu.x[1]);
}

void count(uint64_t address) {
    uint32_t i = ((uint32_t)address >> 2) * 227761u & (kSlots - 1);
    for (uint32_t probes = 0; probes < kSlots; probes++, i = (i + 1) & (kSlots - 1)) {
        uint64_t held = s_slots[i].address.load(std::memory_order_relaxed);
        if (held == 0) {
            uint64_t expected = 0;
            if (s_slots[i].address.compare_exchange_strong(expected, address, std::memory_order_relaxed))
                held = address;
            else
                held = expected;
        }
        if (held == address) {
            s_slots[i].count.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
}

// ---- frame ranges ------------------------------------------------------------------

struct Range {
    bool read;
    bool on; // armed or running; off for good once false after reading
    long first;
    long second;
};

void read_range(Range &r, const char *variable) {
    if (r.read) return;
    r.read = true;
    r.on = prof_range_parse(env_text(variable), &r.first, &r.second);
}

bool frame_is(uint64_t frame, long value) {
    return value >= 0 && frame == (uint64_t)value;
}

Range s_fnprof_range;

void write_profile() {
    std::vector<std::pair<uint64_t, uint64_t>> rows;
    for (uint32_t i = 0; i < kSlots; i++) {
        uint64_t a = s_slots[i].address.load(std::memory_order_relaxed);
        if (a) rows.emplace_back(a, s_slots[i].count.load(std::memory_order_relaxed));
    }
    std::stable_sort(rows.begin(), rows.end(), [](const auto &x, const auto &y) { return x.second > y.second; });
    const char *path = env_text("VXRECOMP_FNPROF_OUT");
    if (!path) {
        path = "build/fnprof.txt";
        mkdir("build", 0777);
    }
    FILE *f = fopen(path, "w");
    if (!f) {
        rt_log("[fnprof] cannot write %s\n", path);
        return;
    }
    for (const auto &row : rows)
        fprintf(f, "%llx %llu\n", (unsigned long long)row.first, (unsigned long long)row.second);
    // A full disk shows only at the flush: a cut-off profile is not "written".
    bool failed = ferror(f) != 0;
    if (fclose(f) != 0) failed = true;
    if (failed) {
        rt_log("[fnprof] cannot write %s\n", path);
        return;
    }
    rt_log("[fnprof] %d functions, written %s (frames %ld-%ld)\n", (int)rows.size(), path, s_fnprof_range.first,
           s_fnprof_range.second);
}

// Counting from start-up: the profile then covers the game's own start.
__attribute__((constructor)) void fnprof_from_start() {
    const char *v = env_text("VXRECOMP_FNPROF");
    if (v && v[0] == '0' && v[1] == ':') __atomic_store_n(&g_fnprof, 1, __ATOMIC_RELAXED);
}

} // namespace

bool prof_range_parse(const char *text, long *first, long *second) {
    if (!text) return false;
    long a = 0, b = 0;
    if (sscanf(text, "%ld:%ld", &a, &b) != 2) return false;
    *first = a;
    *second = b;
    return true;
}

void fnprof_hit(uint64_t address, uint64_t lr, uint64_t x0) {
    int state = s_lists.load(std::memory_order_acquire);
    if (state == kUnread) {
        int expected = kUnread;
        if (s_lists.compare_exchange_strong(expected, kReading, std::memory_order_acquire)) {
            read_lists();
            s_lists.store(kReady, std::memory_order_release);
            state = kReady;
        }
    }
    if (state == kReady && s_nbt) report_backtrace(address, lr, x0);
    GuestThread *t = kernel_current_thread();
    if (t) {
        __atomic_store_n(&t->last_fn, address, __ATOMIC_RELAXED);
        __atomic_store_n(&t->last_fn_return, lr, __ATOMIC_RELAXED);
        if (state == kReady && s_has_traced && t->handle == s_traced) trace(t, address, lr, x0);
    }
    count(address);
}

bool fnprof_last(GuestThread *thread, uint64_t *fn, uint64_t *from) {
    if (!thread) return false;
    uint64_t f = __atomic_load_n(&thread->last_fn, __ATOMIC_RELAXED);
    if (!f) return false;
    *fn = f;
    *from = __atomic_load_n(&thread->last_fn_return, __ATOMIC_RELAXED);
    return true;
}

void fnprof_frame(uint64_t frame) {
    Range &r = s_fnprof_range;
    if (!r.read) {
        read_range(r, "VXRECOMP_FNPROF");
        // The start-up constructor only looks at "0:"; a range that then fails to
        // read must not leave the profiler counting for ever.
        if (!r.on) __atomic_store_n(&g_fnprof, 0, __ATOMIC_RELAXED);
    }
    if (!r.on) return;
    if (frame_is(frame, r.first)) {
        __atomic_store_n(&g_fnprof, 1, __ATOMIC_RELAXED);
        rt_log("[fnprof] on at frame %llu\n", (unsigned long long)frame);
    }
    if (frame_is(frame, r.second)) {
        __atomic_store_n(&g_fnprof, 0, __ATOMIC_RELAXED);
        write_profile();
        r.on = false;
    }
}
