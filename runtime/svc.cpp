// The supervisor-call entry and its table.
//
// Index:
//   switches      the environment read once per process
//   ticks         the 19.2 MHz system tick
//   guest frames  frame-pointer walks for the sleep and Break lines
//   small calls   Break, OutputDebugString, GetInfo, ConnectToNamedPort
//   the table     one case per call number
//   rt_svc        profiling, timeline, tracing around the table
#include "svc.h"

#include "timeline.h"

#include "boot.h"
#include "crash.h"
#include "env.h"
#include "input/game.h"
#include "ipc.h"
#include "kernel.h"
#include "layout.h"
#include "log.h"
#include "plat.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/random.h>
#include <unistd.h>

// The frame timeline of the profilers.

namespace {

// ---- switches --------------------------------------------------------------------

struct Switches {
    bool prof, trace;
    // Factor applied to host nanoseconds before they become ticks; read_switches lets only values
    // above zero through.
    double tick_scale;
    bool scaled; // tick_scale is not 1
};

// Written once, before s_switches_read is stored with release order. A reader that sees the flag
// through its acquire load therefore sees the complete structure; reading it without that check
// could give the zeroed initial state.
Switches s_switches;
std::atomic<bool> s_switches_read{false};

// The initialiser of the static local runs once even when several guest threads make their first
// call together. The others wait for it, so s_switches is filled for each of them on return.
__attribute__((noinline, cold)) void read_switches() {
    static const bool once = [] {
        Switches v{};
        const char *k = env_text("VXRECOMP_TICK_SCALE");
        v.prof = env_nonempty("VXRECOMP_PROF_SVC");
        v.trace = env_nonempty("VXRECOMP_TRACE_SVC");
        v.tick_scale = k ? strtod(k, nullptr) : 1.0;
        // The negated test also catches NaN, which a plain "<= 0" would let through. Text without
        // a number makes strtod return 0 and ends here too.
        if (!(v.tick_scale > 0)) v.tick_scale = 1.0; // a malformed factor keeps real time
        v.scaled = v.tick_scale != 1.0;
        s_switches = v;
        s_switches_read.store(true, std::memory_order_release);
        return true;
    }();
    (void)once;
}

// Read on every call, GetSystemTick's included: one load and a branch once read.
inline const Switches &switches() {
    if (__builtin_expect(!s_switches_read.load(std::memory_order_acquire), 0)) read_switches();
    return s_switches;
}

// ---- ticks -------------------------------------------------------------------------

// ns x 192 / 10000 = ns x 12 / 625, rounded down. Below kTickFastLimit one 128-bit
// multiplication by ceil(12 x 2^69 / 625) and a shift give exactly that: the
// multiplier's excess, under 2^-69 per nanosecond, stays below the 1/625 that
// separates the true quotient from the next whole tick. Beyond (18 years of host
// uptime, or a large tick scale) the two-step form holds for every value.
constexpr uint64_t kTickMultiplier = 11333679558887148513ull; // ceil(12 * 2^69 / 625)
constexpr uint64_t kTickFastLimit = 1ull << 59;

// 625 ns are exactly 12 ticks and one second is 19200000. Rounding is downward: 52 ns give 0
// ticks, 53 ns give 1.
inline uint64_t ticks_of(uint64_t ns) {
    if (__builtin_expect(ns < kTickFastLimit, 1))
        return (uint64_t)(((unsigned __int128)ns * kTickMultiplier) >> 69);
    // Dividing before multiplying keeps the product inside 64 bits, and nothing is lost because
    // each whole 10000 ns is exactly 192 ticks. For 25000 ns: 2 x 192 + 5000 x 192 / 10000 = 384 +
    // 96 = 480.
    return (ns / 10000) * 192 + (ns % 10000) * 192 / 10000;
}

inline uint64_t ticks_now(const Switches &s) {
    uint64_t ns = plat_now_ns();
    // A double holds 53 bits of precision, so large times lose their lowest bits here. The
    // unscaled path skips this step and stays exact in integers.
    if (s.scaled) ns = (uint64_t)((double)ns * s.tick_scale);
    return ticks_of(ns);
}

// ---- guest frames ------------------------------------------------------------------

uint64_t read_u64(uint64_t address) {
    uint64_t v;
    memcpy(&v, reinterpret_cast<const void *>(address), 8);
    return v;
}

// Return addresses of up to `count` frames from the frame pointer; 0 where missing.
int guest_frames(uint64_t fp, uint64_t *out, int count, bool strict) {
    int n = 0;
    uint64_t last = 0;
    while (n < count) {
        // Each frame record is 16 bytes: the caller's frame pointer, then the return address. Both
        // must lie in guest memory before either is read. The strict walk also wants 8-byte
        // alignment and rising addresses, so a chain that loops back ends; the loose walk is
        // bounded by count alone.
        if (!kernel_guest_range(fp, 16) || (strict && (fp % 8 != 0 || fp <= last))) break;
        out[n++] = read_u64(fp + 8);
        last = fp;
        fp = read_u64(fp);
    }
    return n;
}

// ---- small calls -------------------------------------------------------------------

[[noreturn]] void svc_break(GuestCpu *cpu, uint64_t pc) {
    uint64_t reason = cpu->x[0], info = cpu->x[1], size = cpu->x[2];
    // A four-byte info block is read as a result code, with the module in the low 9 bits and the
    // description in the next 13. For example 0xF601 is module 1, description 123.
    if (size == 4 && kernel_guest_range(info, 4)) {
        uint32_t result;
        memcpy(&result, reinterpret_cast<const void *>(info), 4);
        fprintf(stderr, "[kernel] svcBreak info: result %#x (module %u, description %u)\n", result,
                result & 0x1FF, (result >> 9) & 0x1FFF);
    }
    // A frame adds at most 17 characters, a space and 16 hex digits. 24 of them take 408, and the
    // heading with lr at most 41, so len stays below the 544 bytes here and the remaining size
    // passed to snprintf cannot wrap.
    char line[24 * 20 + 64];
    int len = snprintf(line, sizeof line, "[kernel] guest stack: lr %llx", (unsigned long long)cpu->x[30]);
    uint64_t frames[24];
    int n = guest_frames(cpu->x[29], frames, 24, true);
    for (int i = 0; i < n; i++)
        len += snprintf(line + len, sizeof line - (size_t)len, " %llx", (unsigned long long)frames[i]);
    snprintf(line + len, sizeof line - (size_t)len, "\n");
    fputs(line, stderr);
    rt_log("FATAL: svcBreak(reason=%llx, info=%llx, size=%llx) at %llx\n",
            (unsigned long long)reason, (unsigned long long)info, (unsigned long long)size,
            (unsigned long long)pc);
    rt_fatal_trace();
}

uint32_t output_debug_string(uint64_t text, uint64_t length) {
    // The range is checked with the caller's full length, before the cut to kMax, so a long text
    // that leaves guest memory is refused even if its first 4000 bytes are readable.
    if (!kernel_guest_range(text, length)) return KERNEL_BAD_REGION;
    constexpr uint64_t kMax = 4000; // one log line
    if (length > kMax) length = kMax;
    // The text ends at a NUL within the length, so the line's end is judged there.
    if (const void *nul = memchr(reinterpret_cast<const void *>(text), 0, length))
        length = (uint64_t)(static_cast<const char *>(nul) - reinterpret_cast<const char *>(text));
    // The 16 spare bytes cover the 8-byte prefix, an added newline and the NUL: at most 4010 bytes
    // are used.
    char line[kMax + 16];
    memcpy(line, "[guest] ", 8);
    memcpy(line + 8, reinterpret_cast<const void *>(text), length);
    size_t n = 8 + length;
    if (length && line[n - 1] != '\n') line[n++] = '\n';
    line[n] = 0;
    rt_log("%.*s", (int)n, line);
    return KERNEL_OK;
}

// The value is zeroed before the id is looked at, so an unknown id hands back 0 along with its
// error.
uint32_t get_info(uint32_t id, uint64_t sub, uint64_t *value) {
    *value = 0;
    switch (id) {
    case 0:
        *value = 0xF;
        break;
    case 1:
        *value = ~0ull;
        break;
    case 2:
        *value = GUEST_ALIAS_BASE;
        break;
    case 3:
        *value = KERNEL_ALIAS_SIZE;
        break;
    case 4:
        *value = GUEST_HEAP_BASE;
        break;
    case 5:
        *value = KERNEL_HEAP_MAX;
        break;
    case 6:
    case 21:
        *value = 0xCD500000;
        break;
    case 7:
    case 22:
        *value = kernel_used_memory();
        break;
    // These ids are accepted and answer with the zero stored at the top, unlike an unlisted id,
    // which fails with KERNEL_BAD_ENUM.
    case 8:
    case 9:
    case 17:
    case 20:
    case 28:
        break;
    case 11: {
        uint32_t hi = 0, lo = 0;
        // If either draw falls short, the low clock bits are mixed into the high half, so the call
        // still succeeds with a value that varies.
        if (getrandom(&hi, 4, 0) != 4 || getrandom(&lo, 4, 0) != 4) hi ^= (uint32_t)plat_now_ns();
        *value = (uint64_t)hi << 32 | lo;
        break;
    }
    case 12:
        *value = GUEST_WINDOW_LO;
        break;
    case 13:
        *value = 0x740000000ull;
        break;
    case 14:
        *value = GUEST_STACK_BASE;
        break;
    case 15:
        *value = GUEST_STACK_END - GUEST_STACK_BASE;
        break;
    case 16:
        *value = g_system_resource_size;
        break;
    case 18:
        *value = game_info()->title_id;
        break;
    default:
        rt_log("[kernel] GetInfo unknown id %u/%llu\n", id, (unsigned long long)sub);
        return KERNEL_BAD_ENUM;
    }
    return KERNEL_OK;
}

uint32_t connect_named_port(uint64_t name_address, uint64_t *handle) {
    *handle = 0;
    char name[16] = {};
    // Port names are at most 11 characters; a name that runs off the window is none.
    for (int i = 0; i < 12; i++) {
        // Checking one byte at a time accepts a short name that ends right at the edge of guest
        // memory: "sm:" needs only four readable bytes. The array is zeroed and longer than the
        // loop, so name is terminated even when no NUL turns up in twelve characters.
        if (!kernel_guest_range(name_address + (uint64_t)i, 1)) return KERNEL_NOT_FOUND;
        name[i] = *reinterpret_cast<const char *>(name_address + (uint64_t)i);
        if (!name[i]) break;
    }
    uint32_t h = ipc_connect_named_port(name);
    if (!h) return KERNEL_NOT_FOUND;
    *handle = h;
    return KERNEL_OK;
}

[[noreturn]] void exit_process() {
    rt_log("ExitProcess\n");
    log_finish("the program ended");
    // _exit does not flush stdio buffers, so pending output would be lost without these two calls.
    fflush(stdout);
    fflush(stderr);
    _exit(0); // no static destructors while other guest threads still run
}

[[noreturn]] void unimplemented(const GuestCpu *cpu, uint32_t number, uint64_t pc) {
    rt_log("FATAL: unimplemented svc 0x%x at %llx (x0=%llx x1=%llx x2=%llx)\n", number,
            (unsigned long long)pc, (unsigned long long)cpu->x[0], (unsigned long long)cpu->x[1],
            (unsigned long long)cpu->x[2]);
    rt_fatal_trace();
}

// ---- the table ---------------------------------------------------------------------

uint32_t w(const GuestCpu *cpu, int n) {
    // A 32-bit argument is the low half of its register; whatever the guest left in the upper half
    // is ignored.
    return (uint32_t)cpu->x[n];
}
// The sign comes from bit 31, not bit 63: a register holding 0xFFFFFFFF reads as -1.
int32_t i32(const GuestCpu *cpu, int n) {
    return (int32_t)(uint32_t)cpu->x[n];
}
int64_t i64(const GuestCpu *cpu, int n) {
    return (int64_t)cpu->x[n];
}

// The guest's registers are both input and output. The result code goes to x[0] and further
// results to x[1] and x[2], so a case must read its arguments before it stores over them. Handlers
// deliver extra results through locals, which are copied to the registers after the call.
void run(GuestCpu *cpu, uint32_t number, uint64_t pc) {
    uint64_t *x = cpu->x;
    switch (number) {
    case 0x01: {
        uint64_t address;
        x[0] = kernel_set_heap_size(x[1], &address);
        // On failure x[1] keeps the size the guest asked for, because address is only used after
        // success.
        if (x[0] == KERNEL_OK) x[1] = address;
        break;
    }
    // These three calls are accepted without any effect.
    case 0x02:
    case 0x03:
    case 0x0F:
        x[0] = KERNEL_OK;
        break;
    case 0x04:
        x[0] = kernel_map_memory(x[0], x[1], x[2]);
        break;
    case 0x05:
        x[0] = kernel_unmap_memory(x[0], x[1], x[2]);
        break;
    case 0x06: {
        uint32_t r = kernel_query_memory(x[0], x[2]);
        x[0] = r;
        x[1] = 0;
        break;
    }
    case 0x07:
        // No break is needed, since exit_process does not return; the ExitThread case below and
        // the final svc_break call end the same way.
        exit_process();
    case 0x08: {
        uint32_t handle;
        x[0] = kernel_create_thread(x[1], x[2], x[3], i32(cpu, 4), i32(cpu, 5), &handle);
        x[1] = handle;
        break;
    }
    case 0x09:
        x[0] = kernel_start_thread_handle(w(cpu, 0));
        break;
    case 0x0A:
        kernel_exit_thread();
    case 0x0B:
        // A sleep has no result, so x[0] keeps the duration the guest passed.
        kernel_sleep_thread(i64(cpu, 0));
        break;
    case 0x0C: {
        int32_t priority;
        x[0] = kernel_get_priority(w(cpu, 1), &priority);
        x[1] = (uint32_t)priority;
        break;
    }
    case 0x0D:
        x[0] = kernel_set_priority(w(cpu, 0), i32(cpu, 1));
        break;
    case 0x0E: {
        int32_t core;
        uint32_t r = kernel_get_core(w(cpu, 2), &core);
        x[0] = r;
        x[1] = (uint32_t)core;
        // The mask of four cores is stored only on success; on an error x[2] still holds the
        // guest's handle argument.
        if (r == KERNEL_OK) x[2] = 0xF;
        break;
    }
    case 0x10:
        x[0] = (uint32_t)kernel_current_core();
        break;
    case 0x11:
        x[0] = kernel_signal_event(w(cpu, 0));
        break;
    case 0x12:
        x[0] = kernel_clear_event(w(cpu, 0));
        break;
    case 0x13:
        x[0] = kernel_map_shared_memory(w(cpu, 0), x[1], x[2]);
        break;
    case 0x14:
        x[0] = kernel_unmap_shared_memory(x[1]);
        break;
    case 0x15: {
        uint32_t handle;
        x[0] = kernel_create_transfer_memory(x[1], x[2], &handle);
        x[1] = handle;
        break;
    }
    case 0x16:
        x[0] = kernel_close_handle(w(cpu, 0));
        break;
    case 0x17:
        x[0] = kernel_reset_signal(w(cpu, 0));
        break;
    case 0x18: {
        int32_t index;
        x[0] = kernel_wait_sync(x[1], i32(cpu, 2), i64(cpu, 3), &index);
        x[1] = (uint32_t)index;
        break;
    }
    case 0x19:
        x[0] = kernel_cancel_sync(w(cpu, 0));
        break;
    case 0x1A:
        x[0] = kernel_arbitrate_lock(w(cpu, 0), x[1], w(cpu, 2));
        break;
    case 0x1B:
        x[0] = kernel_arbitrate_unlock(x[0]);
        break;
    case 0x1C:
        x[0] = kernel_wait_key(x[0], x[1], w(cpu, 2), i64(cpu, 3));
        break;
    case 0x1D:
        x[0] = kernel_signal_key(x[0], i32(cpu, 1));
        break;
    case 0x1E:
        // Reached when a diagnostic is on, since rt_svc otherwise answers this call itself. Both
        // ways go through ticks_now with the same switches, so turning a diagnostic on does not
        // shift the clock.
        x[0] = rt_ticks();
        break;
    case 0x1F: {
        uint64_t handle;
        x[0] = connect_named_port(x[1], &handle);
        x[1] = handle;
        break;
    }
    case 0x21:
        x[0] = ipc_handle_request(cpu, w(cpu, 0));
        break;
    case 0x22: {
        // The message is decoded and answered in place: a buffer that leaves the
        // window is refused before anything reads it.
        if (!kernel_guest_range(x[0], IPC_MESSAGE_BYTES)) {
            x[0] = KERNEL_BAD_REGION;
            break;
        }
        // The request is handled with tpidrro pointing at the caller's buffer in place of the
        // thread's own area. It must be put back before returning, or the guest would go on using
        // the message buffer as its thread-local storage.
        uint64_t tls = cpu->tpidrro;
        cpu->tpidrro = x[0];
        uint32_t r = ipc_handle_request(cpu, w(cpu, 2));
        cpu->tpidrro = tls;
        x[0] = r;
        break;
    }
    case 0x24:
        x[0] = KERNEL_OK;
        x[1] = 0x81;
        break;
    case 0x25: {
        uint64_t id;
        x[0] = kernel_get_thread_id(w(cpu, 1), &id);
        x[1] = id;
        break;
    }
    case 0x26:
        // Bit 31 of the reason marks a notification: it is logged and the guest continues. Without
        // that bit the call is fatal.
        if (x[0] & 0x80000000u) {
            rt_log("[kernel] Break notification %llx\n", (unsigned long long)x[0]);
            x[0] = KERNEL_OK;
            break;
        }
        svc_break(cpu, pc);
    case 0x27:
        x[0] = output_debug_string(x[0], x[1]);
        break;
    case 0x29: {
        uint64_t value;
        x[0] = get_info(w(cpu, 1), x[3], &value);
        x[1] = value;
        break;
    }
    case 0x2C:
        x[0] = kernel_map_physical(x[0], x[1], true);
        break;
    case 0x2D:
        x[0] = kernel_map_physical(x[0], x[1], false);
        break;
    case 0x34:
        x[0] = kernel_wait_address(x[0], w(cpu, 1), i32(cpu, 2), i64(cpu, 3));
        break;
    case 0x35:
        x[0] = kernel_signal_address(x[0], w(cpu, 1), i32(cpu, 2), i32(cpu, 3));
        break;
    case 0x45: {
        uint32_t wh, rh;
        kernel_create_event_pair(&wh, &rh);
        if (switches().prof)
            rt_log("[evt] guest w=%llx r=%llx lr=%llx\n", (unsigned long long)wh, (unsigned long long)rh,
                   (unsigned long long)x[30]);
        x[0] = KERNEL_OK;
        x[1] = wh;
        x[2] = rh;
        break;
    }
    default:
        // An unlisted number ends the process instead of returning an error to the guest.
        unimplemented(cpu, number, pc);
    }
}

// ---- profiling -----------------------------------------------------------------------

constexpr int kProfSlots = 32, kProfCalls = 128;
constexpr uint64_t kReportNs = 2000000000ull;
// The row is the low five bits of the thread id, so threads 3 and 35 share row 3. The column is
// the call number, which must stay below 128; svc_full keeps larger numbers away from the
// profiler.
std::atomic<uint64_t> s_prof_count[kProfSlots][kProfCalls];
std::atomic<uint64_t> s_prof_ns[kProfSlots][kProfCalls];
// Host time of the last report; 0 means none has been timed yet.
std::atomic<uint64_t> s_prof_report{0};
// Counts "[slow]" lines over all threads, so that logging stops after 20000 of them.
std::atomic<int> s_slow_lines{0};

void prof_report(uint64_t now) {
    uint64_t last = s_prof_report.load(std::memory_order_relaxed);
    if (last == 0) { // the first call starts the clock
        s_prof_report.compare_exchange_strong(last, now);
        return;
    }
    if (now - last <= kReportNs) return;
    if (now - s_prof_report.exchange(now) <= kReportNs) return; // another thread reports
    for (int slot = 0; slot < kProfSlots; slot++) {
        char line[kProfCalls * 32 + 32];
        int len = snprintf(line, sizeof line, "[svcprof] t%d", slot);
        bool any = false;
        for (int n = 0; n < kProfCalls; n++) {
            // Each counter is read and zeroed in one step, so a report covers only what was added
            // since the previous one. An addition made by another thread meanwhile falls into this
            // report or the next and is not lost.
            uint64_t count = s_prof_count[slot][n].exchange(0);
            uint64_t ns = s_prof_ns[slot][n].exchange(0);
            if (!count) continue;
            any = true;
            len += snprintf(line + len, sizeof line - (size_t)len, " %02x:%llu/%llums", n,
                            (unsigned long long)count, (unsigned long long)(ns / 1000000));
        }
        if (any) rt_log("%s\n", line);
    }
}

void run_profiled(GuestCpu *cpu, uint32_t number, uint64_t pc) {
    // The arguments are saved first because run overwrites the registers with results.
    uint64_t a0 = cpu->x[0], a1 = cpu->x[1], a2 = cpu->x[2], a3 = cpu->x[3], lr = cpu->x[30];
    uint32_t h0 = 0;
    // For a wait on objects the first handle of the guest's list is noted, but only when the list
    // is not empty and its first entry is readable. It is copied before the wait because the guest
    // may reuse the memory afterwards.
    if (number == 0x18 && (uint32_t)a2 != 0 && kernel_guest_range(a1, 4))
        memcpy(&h0, reinterpret_cast<const void *>(a1), 4);
    uint64_t start = plat_now_ns();
    run(cpu, number, pc);
    uint64_t now = plat_now_ns(), took = now - start;
    GuestThread *t = kernel_current_thread();
    uint64_t id = t ? t->id : 0;
    // Object and address waits of the first guest thread are logged however short they are. Other
    // calls must take more than 10 ms, and sleeps and key waits are left out because they are
    // meant to block.
    bool first = id == KERNEL_FIRST_THREAD_ID && (number == 0x18 || number == 0x34);
    bool slow = took > 10000000ull && number != 0x0B && number != 0x1C;
    if ((first || slow) && s_slow_lines.fetch_add(1, std::memory_order_relaxed) < 20000)
        rt_log("[slow] t%llu svc%02x %llums a=%llx,%llx,%llx,%llx h0=%x lr=%llx\n", (unsigned long long)id,
               number, (unsigned long long)(took / 1000000), (unsigned long long)a0, (unsigned long long)a1,
               (unsigned long long)a2, (unsigned long long)a3, h0, (unsigned long long)lr);
    // Calls made without a guest thread are counted in row 31, together with threads whose id ends
    // in those five bits.
    int slot = t ? (int)(id & 31) : 31;
    s_prof_ns[slot][number].fetch_add(took, std::memory_order_relaxed);
    s_prof_count[slot][number].fetch_add(1, std::memory_order_relaxed);
    prof_report(now);
}

// ---- timeline --------------------------------------------------------------------------

void run_timed(GuestCpu *cpu, uint32_t number, uint64_t pc) {
    uint64_t start = plat_now_ns();
    // Taken before the call, because x[0] holds the waited-on address only until the result
    // replaces it.
    uint64_t value = number == 0x1C || number == 0x34 ? cpu->x[0] : pc;
    // The sleep is called directly instead of through the table, then logged with its callers.
    // That line appears for every sleep, even one too short for the timeline.
    if (number == 0x0B) {
        kernel_sleep_thread((int64_t)cpu->x[0]);
        uint64_t frames[4] = {};
        // The loose walk stops only at an address outside guest memory or after four frames;
        // frames that are missing print as 0.
        guest_frames(cpu->x[29], frames, 4, false);
        rt_log("[time] sleep from %llx %llx %llx %llx %llx\n", (unsigned long long)cpu->x[30],
               (unsigned long long)frames[0], (unsigned long long)frames[1], (unsigned long long)frames[2],
               (unsigned long long)frames[3]);
    } else {
        run(cpu, number, pc);
    }
    // Calls of up to 0.3 ms leave no timeline note, so 250000 ns is dropped and 400000 ns is kept.
    if (plat_now_ns() - start <= 300000) return;
    const char *name = "svc";
    switch (number) {
    case 0x0B:
        name = "sleep";
        break;
    case 0x18:
        name = "wait for objects";
        break;
    case 0x1A:
        name = "lock";
        break;
    case 0x1C:
        name = "wait for a condition";
        break;
    case 0x34:
        name = "wait for an address";
        break;
    default:
        // A call without a name of its own is told apart by its number, so that replaces the guest
        // address.
        value = number;
        break;
    }
    timeline_note(name, value, start);
}

} // namespace

uint64_t rt_ticks(void) { return ticks_now(switches()); }

uint64_t rt_ticks_of(uint64_t ns) { return ticks_of(ns); }

namespace {

// At most one diagnostic handles a call: profiling comes first, then the timeline, then tracing.
// With profiling on, a number above 0x7F is still passed to the later ones.
__attribute__((noinline)) void svc_full(GuestCpu *cpu, uint32_t number, uint64_t pc, const Switches &s) {
    if (s.prof && number <= 0x7F) {
        run_profiled(cpu, number, pc);
        return;
    }
    if (__atomic_load_n(&g_timeline, __ATOMIC_RELAXED)) {
        run_timed(cpu, number, pc);
        return;
    }
    if (s.trace) {
        uint64_t a0 = cpu->x[0], a1 = cpu->x[1], a2 = cpu->x[2], a3 = cpu->x[3];
        // The trace line is written after the call, so one that does not return, such as
        // ExitThread, leaves none. The arguments were copied above because the registers now hold
        // the results.
        run(cpu, number, pc);
        rt_log("[svc] %02x(%llx, %llx, %llx, %llx) -> %llx %llx %llx  @%llx\n", number,
               (unsigned long long)a0, (unsigned long long)a1, (unsigned long long)a2, (unsigned long long)a3,
               (unsigned long long)cpu->x[0], (unsigned long long)cpu->x[1], (unsigned long long)cpu->x[2],
               (unsigned long long)pc);
        return;
    }
    run(cpu, number, pc);
}

} // namespace

void rt_svc(GuestCpu *cpu, uint32_t number, uint64_t pc) {
    const Switches &s = switches();
    // The tick is read on the game's timing paths, often several times a frame:
    // with no diagnostics on it is served here, before the table.
    if (number == 0x1E && !s.prof && !s.trace && !__atomic_load_n(&g_timeline, __ATOMIC_RELAXED)) {
        cpu->x[0] = ticks_now(s);
        return;
    }
    svc_full(cpu, number, pc, s);
}
