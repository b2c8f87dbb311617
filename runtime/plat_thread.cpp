// Thread priorities and keeping the busy threads on performance cores.
//
// Linux has no per-thread power-throttling control: the "[pcore]" lines say the
// throttling was left unchanged. A hybrid CPU is recognised by the kernel's two CPU
// kinds (/sys/devices/cpu_core and cpu_atom, Intel) or by unequal cpu_capacity
// values (others), else by the cores' unequal top clocks (cpufreq's
// cpuinfo_max_freq); "CPU sets" are affinity masks.
#include "plat.h"

#include "env.h"
#include "log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int kMaxCpus = CPU_SETSIZE;
const char *const kKindNames[] = {"game update", "graphics", "vsync"};

// Filled once by pcore_setup under s_pcore_once and only read afterwards, which is why it needs no
// lock.
struct PcoreState {
    bool disabled;
    bool use_set; // restrict the busy threads to `perf`
    cpu_set_t perf;
    // Starts with a space because it is appended directly to the per-thread log line.
    char description[64];
};
PcoreState s_pcore;
std::once_flag s_pcore_once;
// One bit per thread kind, set once that kind has been logged.
std::atomic<unsigned> s_kinds_logged;
std::atomic<bool> s_realtime_refused_logged;

// Reads a kernel CPU list ("0-3,8,10-11") into `set`; false when it can't be read.
bool read_cpu_list(const char *relative, bool *set) {
    char path[4200];
    snprintf(path, sizeof path, "%s%s", plat_host_root(), relative);
    FILE *f = fopen(path, "re");
    if (!f) return false;
    char text[4096];
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = 0;
    memset(set, 0, kMaxCpus * sizeof *set);
    const char *p = text;
    bool any = false;
    while (*p && *p != '\n') {
        char *end;
        long a = strtol(p, &end, 10);
        if (end == p || a < 0) return false;
        long b = a;
        p = end;
        if (*p == '-') {
            b = strtol(p + 1, &end, 10);
            if (end == p + 1 || b < a) return false;
            p = end;
        }
        // Both ends are included: "0-3,8" marks 0, 1, 2, 3 and then 8. Numbers from kMaxCpus up
        // are dropped, which keeps the index inside the array.
        for (long c = a; c <= b && c < kMaxCpus; c++) set[c] = any = true;
        if (*p == ',') p++;
        else if (*p && *p != '\n') return false;
    }
    // An empty list counts as a failure. After any failure `set` may be cleared or partly filled,
    // so callers must go by the result.
    return any;
}

bool read_long(const char *relative, long *value) {
    char path[4200];
    snprintf(path, sizeof path, "%s%s", plat_host_root(), relative);
    FILE *f = fopen(path, "re");
    if (!f) return false;
    bool ok = fscanf(f, "%ld", value) == 1;
    fclose(f);
    return ok;
}

// Sorts the online CPUs into classes in `cls`, where a higher value means a faster core, and
// builds the mask for the busy threads. The sources are tried in order: kernel CPU kinds,
// capacities, top clocks. If none is complete, all classes become equal and the CPU counts as not
// hybrid.
void pcore_setup() {
    PcoreState &s = s_pcore;
    const char *env = env_text("VXRECOMP_PCORE");
    if (env && atoi(env) == 0) {
        s.disabled = true;
        rt_log("[pcore] off (VXRECOMP_PCORE=0): default scheduling, thread power throttling unchanged\n");
        return;
    }
    static bool online[kMaxCpus], core[kMaxCpus], atom[kMaxCpus];
    static long cls[kMaxCpus];
    // Cleared so that a list that opens but doesn't parse isn't logged with a stale error; EINVAL
    // stands in when errno is still 0.
    errno = 0;
    if (!read_cpu_list("/sys/devices/system/cpu/online", online)) {
        snprintf(s.description, sizeof s.description, " (CPU sets unavailable)");
        rt_log("[pcore] CPU set information unavailable (error %lu): power throttling off only\n",
               (unsigned long)(errno ? errno : EINVAL));
        return;
    }
    // Both lists must name at least one CPU. Classes then come from `core` alone: 1 for its
    // members, 0 for the other online CPUs.
    bool kinds = read_cpu_list("/sys/devices/cpu_core/cpus", core) && read_cpu_list("/sys/devices/cpu_atom/cpus", atom);
    bool capacities = !kinds;
    for (int c = 0; c < kMaxCpus; c++) {
        if (!online[c]) continue;
        cls[c] = kinds && core[c] ? 1 : 0;
        if (capacities) {
            char rel[96];
            snprintf(rel, sizeof rel, "/sys/devices/system/cpu/cpu%d/cpu_capacity", c);
            // One unreadable capacity rejects the whole source, since values from a partial
            // reading can't be compared. The clock pass below then overwrites what was stored.
            if (!read_long(rel, &cls[c])) capacities = false;
        }
    }
    // Without either, the fastest cores by their top clock (cpufreq): only those at the
    // highest maximum count as performance cores; all equal or unreadable is not hybrid.
    bool clocks = !kinds && !capacities;
    long top = 0;
    for (int c = 0; clocks && c < kMaxCpus; c++) {
        if (!online[c]) continue;
        char rel[96];
        snprintf(rel, sizeof rel, "/sys/devices/system/cpu/cpu%d/cpufreq/cpuinfo_max_freq", c);
        if (!read_long(rel, &cls[c])) clocks = false;
        else if (cls[c] > top) top = cls[c];
    }
    // Turns clocks into two classes: with tops of 5000000, 5000000 and 3800000 the result is 1, 1,
    // 0.
    for (int c = 0; clocks && c < kMaxCpus; c++) cls[c] = online[c] && cls[c] == top ? 1 : 0;
    // Clears values left by a pass that broke off halfway, which would otherwise look like unequal
    // cores.
    if (!kinds && !capacities && !clocks)
        for (int c = 0; c < kMaxCpus; c++) cls[c] = 0;

    cpu_set_t mask;
    CPU_ZERO(&mask);
    // If the affinity can't be read, `have_mask` stays false and every online CPU is taken as
    // allowed.
    bool have_mask = sched_getaffinity(0, sizeof mask, &mask) == 0;

    long lo = 0, hi = 0;
    bool first = true;
    int logical = 0;
    for (int c = 0; c < kMaxCpus; c++) {
        if (!online[c]) continue;
        logical++;
        if (first || cls[c] < lo) lo = cls[c];
        if (first || cls[c] > hi) hi = cls[c];
        first = false;
    }
    if (lo == hi) {
        snprintf(s.description, sizeof s.description, " (not hybrid: no CPU sets)");
        rt_log("[pcore] CPU not hybrid (%d logical processors, one efficiency class): power throttling off, no CPU "
               "sets\n",
               logical);
        return;
    }
    int perf = 0, eff = 0, perf_ok = 0, eff_ok = 0;
    CPU_ZERO(&s.perf);
    for (int c = 0; c < kMaxCpus; c++) {
        if (!online[c]) continue;
        bool allowed = !have_mask || CPU_ISSET(c, &mask);
        // Everything above the lowest class counts as performance: capacities 400, 800 and 1024
        // put both 800 and 1024 in the mask.
        if (cls[c] > lo) {
            perf++;
            if (allowed) {
                perf_ok++;
                CPU_SET(c, &s.perf);
            }
        } else {
            eff++;
            if (allowed) eff_ok++;
        }
    }
    // A mask helps only while the affinity allows both sorts. With no performance core allowed it
    // would be empty, and with no efficiency core allowed it would exclude nothing.
    if (perf_ok > 0 && eff_ok > 0) {
        s.use_set = true;
        snprintf(s.description, sizeof s.description, " (performance-core CPU sets)");
        rt_log("[pcore] hybrid CPU: %d performance + %d efficiency logical processors%s; game/graphics/vsync threads "
               "prefer the %d performance ones, power throttling off\n",
               perf, eff, perf_ok != perf || eff_ok != eff ? " (affinity-limited)" : "", perf_ok);
        return;
    }
    snprintf(s.description, sizeof s.description, " (affinity decides: no CPU sets)");
    rt_log("[pcore] hybrid CPU: %d performance + %d efficiency logical processors; the process affinity allows %d + "
           "%d: no CPU sets (the affinity decides), power throttling off\n",
           perf, eff, perf_ok, eff_ok);
}

} // namespace

void plat_thread_realtime(void) {
    // On Linux a thread id here changes that one thread, not the whole process. A negative nice
    // value normally needs extra rights, so refusal is expected and is logged once for all
    // threads.
    if (setpriority(PRIO_PROCESS, (id_t)gettid(), -10) == 0) return;
    int error = errno;
    if (!s_realtime_refused_logged.exchange(true))
        rt_log("[plat] time-critical thread priority refused (error %d): normal priority kept\n", error);
}

void plat_thread_background(void) {
    // getpriority can return -1 as a real nice value, so only errno tells a failure apart, and it
    // must be cleared first.
    errno = 0;
    int now = getpriority(PRIO_PROCESS, (id_t)gettid());
    if (errno == 0 && now >= 5) return; // already lower: raising it again needs rights
    setpriority(PRIO_PROCESS, (id_t)gettid(), 5);
}

// Must be called on the thread it is meant for, as the affinity call acts on the caller. The first
// caller runs the setup while others wait in call_once.
void plat_thread_perf_core(int kind) {
    std::call_once(s_pcore_once, pcore_setup);
    const PcoreState &s = s_pcore;
    if (s.disabled) return;
    bool sets_refused = false;
    if (s.use_set) sets_refused = sched_setaffinity(0, sizeof s.perf, &s.perf) != 0;
    // A kind outside 0 to 2 has still had the mask applied; it only goes unlogged, because it has
    // no name in kKindNames.
    if (kind < 0 || kind > 2) return;
    unsigned bit = 1u << kind;
    // fetch_or returns the earlier bits, so of several threads of one kind exactly one logs. Kind
    // 2 uses bit value 4.
    if (s_kinds_logged.fetch_or(bit) & bit) return;
    rt_log("[pcore] %s thread: power throttling %s%s%s\n", kKindNames[kind], "unchanged (refused)", s.description,
           sets_refused ? " (CPU sets refused)" : "");
}
