// The achievement probe: snapshots of the objects under the run's roots, value search
// and timer search.
#include "achievements/ach_probe.h"
#include "achievements/achievements.h"
#include "env.h"
#include "kernel.h"
#include "layout.h"
#include "log.h"
#include "plat.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unordered_set>

namespace {

// Runs a three-step search over guest memory, driven by ach_probe once a frame. At the chosen
// frame, gather walks pointers from the roots into s_list, snapshot copies those objects and
// find_values logs the requested numbers; 60 and 120 frames later the same addresses are copied
// again, and find_timers compares the three copies. An object's index in s_list is also its slot
// in each copy, so the list must stay unchanged until the last step.
constexpr uint64_t k_hi = 0x773FFFF000ull;
constexpr int k_levels = 3, k_find_hits = 40, k_timers = 200;

// For a root, parent is -1 and offset holds the root's number. Otherwise parent is an index into
// s_list and offset is the byte position in the parent where the pointer was found.
struct Entry {
    uint64_t address;
    int32_t parent;
    uint32_t offset;
};

Entry *s_list;
int s_count;
std::unordered_set<uint64_t> s_listed;
uint8_t *s_snap[3];
uint64_t s_region_base[64], s_region_size[64];
int s_regions = -1;
int64_t s_frame = -2;  // -2: not read yet

int64_t probe_frame() {
    // Read once and kept, so a later change of the variable has no effect. A negative result turns
    // the probe off.
    if (s_frame == -2) s_frame = env_defined("VXRECOMP_ACH_PROBE") ? env_int("VXRECOMP_ACH_PROBE", -1) : -1;
    return s_frame;
}

// True when a is 8-byte aligned and a whole ACH_PROBE_BYTES block from it fits in one data region.
// The region list is fetched on the first call and reused. The checks subtract rather than add, so
// an address near the top of a region cannot overflow the sum.
bool readable(uint64_t a) {
    if (a < GUEST_WINDOW_LO || a >= k_hi || (a & 7)) return false;
    if (s_regions < 0) s_regions = kernel_data_regions(s_region_base, s_region_size, 64);
    for (int i = 0; i < s_regions; i++)
        if (a >= s_region_base[i] && a - s_region_base[i] <= s_region_size[i] &&
            s_region_size[i] - (a - s_region_base[i]) >= ACH_PROBE_BYTES)
            return true;
    return false;
}

void add(uint64_t a, int parent, uint32_t offset) {
    s_list[s_count++] = Entry{a, parent, offset};
    s_listed.insert(a);
}

void snapshot(int which) {
    if (!s_snap[which]) s_snap[which] = static_cast<uint8_t *>(calloc(ACH_PROBE_OBJECTS, ACH_PROBE_BYTES));
    if (!s_snap[which]) return;
    for (int i = 0; i < s_count; i++) {
        uint8_t *to = s_snap[which] + (size_t)i * ACH_PROBE_BYTES;
        // An object that can no longer be read gets zeros, so its slot holds no bytes left from an
        // earlier use.
        if (!plat_peek(reinterpret_cast<const void *>(s_list[i].address), to, ACH_PROBE_BYTES))
            memset(to, 0, ACH_PROBE_BYTES);
    }
}

uint32_t word(int which, int entry, uint32_t offset) {
    uint32_t v;
    memcpy(&v, s_snap[which] + (size_t)entry * ACH_PROBE_BYTES + offset, 4);
    return v;
}

// Breadth-first search: each pass scans the objects added by the pass before. Passes 0 to k_levels
// make four, so an object can lie up to four pointers below its root. s_listed keeps an object
// from entering twice, which also ends cycles.
void gather(const uint64_t *roots, int root_count) {
    if (!s_list) s_list = static_cast<Entry *>(calloc(ACH_PROBE_OBJECTS, sizeof(Entry)));
    s_count = 0;
    s_listed.clear();
    if (!s_list) return;
    for (int r = 0; r < root_count && s_count < ACH_PROBE_OBJECTS; r++)
        if (readable(roots[r]) && !s_listed.count(roots[r])) add(roots[r], -1, (uint32_t)r);
    int level_start = 0, level_end = s_count;
    for (int level = 0; level <= k_levels && level_start < level_end; level++) {
        for (int i = level_start; i < level_end && s_count < ACH_PROBE_OBJECTS; i++) {
            // Pointers are sought in the first 128 * 8 = 1024 bytes of an object, though snapshots
            // hold all 4096.
            uint64_t words[128];
            if (!plat_peek(reinterpret_cast<const void *>(s_list[i].address), words, sizeof words)) continue;
            for (int w = 0; w < 128 && s_count < ACH_PROBE_OBJECTS; w++) {
                // The low three bits are dropped so that a pointer carrying tag bits still
                // matches: a word ending in 0x13 is tried as 0x10.
                uint64_t a = words[w] & ~7ull;
                if (!readable(a) || s_listed.count(a)) continue;
                add(a, i, (uint32_t)w * 8);
            }
        }
        level_start = level_end;
        level_end = s_count;
    }
}

void find_values(uint32_t frame) {
    const char *text = env_text("VXRECOMP_ACH_PROBE_FIND");
    if (!text || !s_snap[0]) return;
    const char *p = text;
    while (*p) {
        char *end = nullptr;
        // Base 0 accepts decimal, 0x hex and leading-zero octal. Values are separated by commas,
        // and the list ends at the first other character. Just the low 32 bits are compared, with
        // up to k_find_hits hits logged per value.
        unsigned long long v = strtoull(p, &end, 0);
        if (end == p) break;
        int hits = 0;
        for (int i = 0; i < s_count && hits < k_find_hits; i++)
            for (uint32_t o = 0; o + 4 <= ACH_PROBE_BYTES && hits < k_find_hits; o += 4) {
                if (word(0, i, o) != (uint32_t)v) continue;
                char path[256];
                ach_probe_path(i, path);
                rt_log("[ach-probe] %u at %s +%#x (%#llx)\n", (unsigned)v, path, o,
                       (unsigned long long)(s_list[i].address + o));
                hits++;
            }
        p = *end == ',' ? end + 1 : end;
        if (*end != ',') break;
    }
    (void)frame;
}

void find_timers() {
    if (!s_snap[0] || !s_snap[1] || !s_snap[2]) return;
    int timers = 0;
    for (int i = 0; i < s_count && timers < k_timers; i++)
        for (uint32_t o = 0; o + 4 <= ACH_PROBE_BYTES; o += 4) {
            uint32_t a = word(0, i, o), b = word(1, i, o), c = word(2, i, o);
            // A word that gains 50 to 60 in both 60-frame gaps counts as a timer, which allows for
            // some missed ticks: 100, 158, 215 gives 58 and 57 and passes. The subtraction is
            // unsigned, so a falling word wraps to a huge difference and is rejected.
            if (b - a < 50 || b - a > 60 || c - b < 50 || c - b > 60) continue;
            char path[256];
            ach_probe_path(i, path);
            rt_log("[ach-probe] a timer: %s +%#x (%#llx) = %u\n", path, o,
                   (unsigned long long)(s_list[i].address + o), c);
            timers++;
            // Below offset 64 the start o - 64 would wrap around. The dump covers 16 words before
            // the timer, the timer in a bracket, and up to 7 after it.
            if (o >= 64) {
                char line[560];
                int n = 0;
                for (uint32_t k = o - 64; k <= o + 28 && k + 4 <= ACH_PROBE_BYTES; k += 4) {
                    int w = snprintf(line + n, sizeof line - (size_t)n, k == o ? " [%08x" : " %08x", word(2, i, k));
                    if (w < 0 || (size_t)w >= sizeof line - (size_t)n) break;
                    n += w;
                }
                rt_log("[ach-probe]   %s ]\n", line);
            }
        }
    rt_log("[ach-probe] done: %d timers\n", timers);
}

}  // namespace

// Climbs the parent links, which yields the chain leaf first, then prints it backwards. Root 2, a
// pointer at 0x18, then one at 0x40 gives "root2/18/40". An entry outside the list gives an empty
// string, and a path too long for the buffer is cut.
void ach_probe_path(int entry, char out[256]) {
    int chain[64], depth = 0;
    for (int e = entry; e >= 0 && e < s_count && depth < 64; e = s_list[e].parent) chain[depth++] = e;
    out[0] = 0;
    if (!depth) return;
    int n = snprintf(out, 256, "root%d", (int)s_list[chain[depth - 1]].offset);
    for (int k = depth - 2; k >= 0 && n > 0 && n < 255; k--) n += snprintf(out + n, 256 - (size_t)n, "/%x", s_list[chain[k]].offset);
}

bool ach_probe_allocated(void) { return s_list || s_snap[0] || s_snap[1] || s_snap[2]; }

void ach_probe(uint32_t frame, const uint64_t *roots, int count) {
    int64_t at = probe_frame();
    if (at < 0) return;
    if (frame == (uint64_t)at) {
        gather(roots, roots ? count : 0);
        snapshot(0);
        rt_log("[ach-probe] %d objects from %d roots at run frame %u\n", s_count, count, frame);
        find_values(frame);
    } else if (frame == (uint64_t)at + 60 && s_list) {
        snapshot(1);
    } else if (frame == (uint64_t)at + 120 && s_list) {
        snapshot(2);
        find_timers();
    }
}
