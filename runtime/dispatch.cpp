// Guest branch dispatch: the per-thread cache, host stubs, overrides and the
// generated functions' tables; with the host-replacement registry, guest_call,
// guest_sym, the host-replacement heap and the names of generated functions.
#include "dispatch.h"

#include "crash.h"
#include "env.h"
#include "layout.h"
#include "loader.h"
#include "log.h"
#include "plat.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr int kMaxStubs = 4096;
constexpr int kMaxOverrides = 1024;
constexpr int kCacheSize = 4096; // per host thread, indexed by (pc >> 2) & 0xFFF
constexpr int kSymCacheSize = 64;
constexpr uint64_t kStubSize = 16;
constexpr int kUnimplementedLines = 3;
constexpr uint64_t kNameReach = 0x100000; // how far past a function's start a host address is still named by it

struct HleStub {
    const char *name; // the registry's own copy
    GuestFn fn;       // null: an unimplemented import
};

struct HleOverride {
    uint64_t address;
    GuestFn fn;
    const char *note;
};

struct DispatchModule {
    const uint64_t *entries = nullptr; // ascending
    const GuestFn *fns = nullptr;
    const uint8_t *mid = nullptr;
    uint64_t count = 0;
    uint64_t first = 1, last = 0;     // an empty module holds no address
    uint64_t code_lo = 1, code_hi = 0; // its code segment: the only place a mid-function entry may lie
    // The search index: bucket b covers the addresses from first + (b << shift) on,
    // and its entries are those from index[b] to before index[b + 1]. A miss then
    // reads one word of the index and a line or two of the entries, where a binary
    // search over the whole table takes a cache miss at almost every level. Null:
    // search the whole table.
    uint32_t *index = nullptr;
    unsigned shift = 0;
};

struct CacheEntry {
    uint64_t pc;
    GuestFn fn;
};

struct SymEntry {
    const char *name;
    uint64_t address;
};

struct NamePair {
    uintptr_t host;
    uint64_t guest;
};

HleStub s_stubs[kMaxStubs];
std::atomic<int> s_stub_count;
std::mutex s_stub_lock; // stubs are registered from guest threads too
std::atomic<uint64_t> s_stub_calls[kMaxStubs];

HleOverride s_overrides[kMaxOverrides];
std::atomic<int> s_override_count;
std::mutex s_override_lock;
// One bit per cache entry's worth of addresses ((pc >> 2) & 0xFFF), set for every
// override's address before the count that makes the row visible grows: a miss
// scans the overrides only when its bit is set, which with the game's few
// overrides is seldom.
std::atomic<uint64_t> s_override_bits[kCacheSize / 64];

DispatchModule s_modules[2];

__attribute__((tls_model("initial-exec"))) thread_local CacheEntry t_cache[kCacheSize];
thread_local uint64_t t_last_stub;
thread_local char t_fn_name[32];

SymEntry s_syms[kSymCacheSize];
std::mutex s_sym_lock;

uint64_t s_heap_next = GUEST_HLE_HEAP_BASE;
std::mutex s_heap_lock;

NamePair *s_names;
uint64_t s_name_count;

[[noreturn]] void fatal_line(const char *text) {
    rt_log("%s", text);
    rt_fatal_trace();
}

uint64_t stub_address(int index) { return GUEST_STUB_BASE + kStubSize * (uint64_t)index; }

void hle_unimplemented(GuestCpu *cpu) {
    uint64_t index = (t_last_stub - GUEST_STUB_BASE) / kStubSize;
    if (s_stub_calls[index].fetch_add(1, std::memory_order_relaxed) < kUnimplementedLines)
        rt_log("[hle] UNIMPLEMENTED %s (x0=%llx x1=%llx lr=%llx) -> returning 0\n", s_stubs[index].name,
               (unsigned long long)cpu->x[0], (unsigned long long)cpu->x[1], (unsigned long long)cpu->x[30]);
    cpu->x[0] = 0;
}

// About one entry a bucket: a miss reads one index word and, where functions are
// of even size, one line of entries; the index costs 4 bytes an entry.
constexpr uint64_t kEntriesPerBucket = 1;

// Where pc's place among the entries lies, for first <= pc <= last: all entries
// before *lo are below pc and all from *hi on are above it.
inline void bucket_of(const DispatchModule &m, uint64_t pc, const uint64_t **lo, const uint64_t **hi) {
    if (!m.index) {
        *lo = m.entries, *hi = m.entries + m.count;
        return;
    }
    uint64_t b = (pc - m.first) >> m.shift;
    *lo = m.entries + m.index[b], *hi = m.entries + m.index[b + 1];
}

// The index of pc among the module's entries, or -1.
int64_t exact_index(const DispatchModule &m, uint64_t pc) {
    if (pc < m.first || pc > m.last) return -1;
    const uint64_t *lo, *hi;
    bucket_of(m, pc, &lo, &hi);
    const uint64_t *at = std::lower_bound(lo, hi, pc);
    return at != hi && *at == pc ? at - m.entries : -1;
}

// The index of the last entry at or below pc, for pc >= first.
uint64_t containing_index(const DispatchModule &m, uint64_t pc) {
    if (pc > m.last) return m.count - 1;
    const uint64_t *lo, *hi;
    bucket_of(m, pc, &lo, &hi);
    return (uint64_t)(std::upper_bound(lo, hi, pc) - m.entries) - 1;
}

// Buckets of a power-of-two width chosen so that each holds at most about
// kEntriesPerBucket entries on average; a table too large for 32-bit positions is
// searched whole.
void build_index(DispatchModule &m) {
    delete[] m.index;
    m.index = nullptr;
    if (m.count == 0 || m.count > UINT32_MAX || m.last < m.first) return;
    uint64_t span = m.last - m.first, want = m.count / kEntriesPerBucket + 1;
    unsigned shift = 0;
    while (shift < 63 && (span >> shift) >= want) shift++;
    uint64_t buckets = (span >> shift) + 1;
    uint32_t *index = new (std::nothrow) uint32_t[buckets + 1];
    if (!index) return;
    uint64_t j = 0;
    for (uint64_t b = 0; b < buckets; b++) {
        uint64_t bound = m.first + (b << shift);
        while (j < m.count && m.entries[j] < bound) j++;
        index[b] = (uint32_t)j;
    }
    index[buckets] = (uint32_t)m.count; // the last bucket runs to the last entry
    m.index = index;
    m.shift = shift;
}

[[noreturn]] void no_function(GuestCpu *cpu, uint64_t pc) {
    uint64_t lr = cpu->x[30];
    uint64_t offset = lr;
    const char *symbol = loader_symbol_at(lr, &offset);
    rt_log("FATAL: no function at %llx (lr=%llx %s+%llx)\n", (unsigned long long)pc, (unsigned long long)lr,
            symbol ? symbol : "?", (unsigned long long)offset);
    rt_fatal_trace();
}

__attribute__((noinline)) void dispatch_miss(GuestCpu *cpu, uint64_t pc, CacheEntry &slot) {
    if (pc - GUEST_STUB_BASE < GUEST_STUB_END - GUEST_STUB_BASE) {
        uint64_t index = (pc - GUEST_STUB_BASE) / kStubSize;
        if (index < (uint64_t)s_stub_count.load(std::memory_order_acquire)) {
            GuestFn fn = s_stubs[index].fn;
            if (fn) return fn(cpu);
            t_last_stub = pc;
            return hle_unimplemented(cpu);
        }
    }
    int overrides = s_override_count.load(std::memory_order_acquire);
    uint64_t bit = (pc >> 2) & (kCacheSize - 1);
    if (overrides && s_override_bits[bit / 64].load(std::memory_order_relaxed) >> (bit % 64) & 1)
        for (int i = 0; i < overrides; i++)
            if (s_overrides[i].address == pc) return s_overrides[i].fn(cpu);

    for (const DispatchModule &m : s_modules) {
        int64_t i = exact_index(m, pc);
        if (i < 0) continue;
        if (!m.fns[i]) break; // no host code of its own: it may lie inside the function before it
        slot = {pc, m.fns[i]};
        return m.fns[i](cpu);
    }

    for (const DispatchModule &m : s_modules) {
        if (m.count == 0 || pc < m.first || pc < m.code_lo || pc >= m.code_hi) continue;
        uint64_t i = containing_index(m, pc);
        if (m.mid[i] && m.fns[i]) {
            cpu->mid_entry = pc;
            return m.fns[i](cpu);
        }
    }
    no_function(cpu, pc);
}

// Built with the tables, before any guest thread runs: the fault handler names
// functions through it and must not allocate.
void build_names() {
    uint64_t total = s_modules[0].count + s_modules[1].count;
    delete[] s_names;
    s_name_count = 0;
    s_names = new NamePair[total ? total : 1];
    for (const DispatchModule &m : s_modules)
        for (uint64_t i = 0; i < m.count; i++)
            if (m.fns[i]) s_names[s_name_count++] = {(uintptr_t)m.fns[i], m.entries[i]};
    std::sort(s_names, s_names + s_name_count, [](const NamePair &a, const NamePair &b) { return a.host < b.host; });
}

} // namespace

extern "C" const HleImpl __start_quill_hle[], __stop_quill_hle[];
// Keeps the table present even before any row is added (and in a binary of the core
// alone): the linker only defines a section's start and stop symbols when it exists.
HLE_IMPL(nullptr, nullptr);

void rt_dispatch(GuestCpu *cpu) {
    uint64_t pc = cpu->pc;
    CacheEntry &slot = t_cache[(pc >> 2) & (kCacheSize - 1)];
    if (__builtin_expect(slot.pc == pc && slot.fn != nullptr, 1)) return slot.fn(cpu);
    dispatch_miss(cpu, pc, slot);
}

void guest_call(GuestCpu *cpu, uint64_t address) {
    uint64_t lr = cpu->x[30];
    cpu->x[30] = 0;
    cpu->pc = address;
    rt_dispatch(cpu);
    cpu->x[30] = lr;
}

const HleImpl *hle_impl_rows(size_t *count) {
    *count = (size_t)(__stop_quill_hle - __start_quill_hle);
    return __start_quill_hle;
}

GuestFn hle_lookup_impl(const char *symbol) {
    if (!symbol) return nullptr;
    const char *skip = env_value("VXRECOMP_HLE_SKIP");
    if (skip && strstr(symbol, skip)) return nullptr;
    for (const HleImpl *row = __start_quill_hle; row < __stop_quill_hle; row++)
        if (row->symbol && strcmp(row->symbol, symbol) == 0) return row->fn;
    return nullptr;
}

uint64_t hle_register(const char *name, GuestFn fn) {
    if (!name) name = "";
    std::lock_guard<std::mutex> hold(s_stub_lock);
    int count = s_stub_count.load(std::memory_order_relaxed);
    for (int i = 0; i < count; i++)
        if (strcmp(s_stubs[i].name, name) == 0) return stub_address(i);
    if (count == kMaxStubs) fatal_line("FATAL: too many HLE stubs\n");
    const char *copy = strdup(name);
    s_stubs[count] = {copy ? copy : "?", fn};
    // The row is complete before the count that makes it visible to dispatch grows.
    s_stub_count.store(count + 1, std::memory_order_release);
    return stub_address(count);
}

int hle_override(uint64_t address, GuestFn fn, const char *note) {
    std::lock_guard<std::mutex> hold(s_override_lock);
    int count = s_override_count.load(std::memory_order_relaxed);
    if (count == kMaxOverrides) fatal_line("FATAL: too many overrides\n");
    s_overrides[count] = {address, fn, note};
    uint64_t bit = (address >> 2) & (kCacheSize - 1);
    s_override_bits[bit / 64].fetch_or(1ull << (bit % 64), std::memory_order_relaxed);
    s_override_count.store(count + 1, std::memory_order_release);
    return count + 1;
}

void dispatch_init_tables(const GamelibTables *t) {
    for (int i = 0; i < 2; i++) {
        DispatchModule &m = s_modules[i];
        delete[] m.index;
        m = DispatchModule{};
        if (!t || t->module_count <= (uint32_t)i) continue;
        m.entries = t->entries[i];
        m.fns = t->fns[i];
        m.mid = t->mid_flags[i];
        m.count = t->counts[i] ? *t->counts[i] : 0;
        if (m.count && m.entries) {
            m.first = m.entries[0];
            m.last = m.entries[m.count - 1];
        } else {
            m.count = 0;
        }
        if (i < g_nmodules) {
            m.code_lo = g_modules[i].base + g_modules[i].text_offset;
            m.code_hi = m.code_lo + g_modules[i].text_size;
        }
        build_index(m);
    }
    build_names();
    plat_set_host_namer(rt_host_fn_name);
}

void dispatch_init(void) { dispatch_init_tables(gamelib_tables()); }

GuestFn dispatch_lookup(uint64_t address) {
    for (const DispatchModule &m : s_modules) {
        int64_t i = exact_index(m, address);
        if (i >= 0) return m.fns[i];
    }
    return nullptr;
}

uint64_t guest_sym(const char *name) {
    {
        std::lock_guard<std::mutex> hold(s_sym_lock);
        for (const SymEntry &e : s_syms) {
            if (!e.name) break;
            if (e.name == name) return e.address;
        }
    }
    uint64_t address = loader_find_symbol(name);
    if (!address) {
        rt_log("FATAL: guest symbol %s not found\n", name);
        rt_fatal_trace();
    }
    std::lock_guard<std::mutex> hold(s_sym_lock);
    for (SymEntry &e : s_syms) {
        if (!e.name) {
            e = {name, address};
            break;
        }
    }
    return address;
}

uint64_t hle_alloc(uint64_t length) {
    uint64_t at;
    {
        std::lock_guard<std::mutex> hold(s_heap_lock);
        at = s_heap_next;
        uint64_t room = GUEST_HLE_HEAP_END - at;
        uint64_t rounded = length > room ? room + 1 : (length + 63) & ~63ull;
        if (rounded > room) {
            rt_log("FATAL: HLE heap exhausted (asked for %llu bytes, %llu in use)\n",
                    (unsigned long long)length, (unsigned long long)(at - GUEST_HLE_HEAP_BASE));
            rt_fatal_trace();
        }
        s_heap_next = at + rounded;
    }
    if (length) {
        plat_commit(at, length);
        memset((void *)(uintptr_t)at, 0, length);
    }
    return at;
}

const char *rt_host_fn_name(const void *host_address, uint64_t *offset) {
    uintptr_t address = (uintptr_t)host_address;
    const NamePair *after = std::upper_bound(s_names, s_names + s_name_count, address,
                                             [](uintptr_t a, const NamePair &p) { return a < p.host; });
    if (after == s_names) return nullptr;
    const NamePair &pair = after[-1];
    uint64_t distance = address - pair.host;
    if (distance > kNameReach) return nullptr;
    snprintf(t_fn_name, sizeof t_fn_name, "f_%llx", (unsigned long long)pair.guest);
    if (offset) *offset = distance;
    return t_fn_name;
}
