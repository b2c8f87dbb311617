// Kernel objects, the handle table and the guest memory map.
#include "kernel.h"

#include "crash.h"
#include "env.h"
#include "kernel_watch.h"
#include "layout.h"
#include "loader.h"
#include "log.h"
#include "plat.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Keeps the guest's kernel state: a table that turns 32-bit handles into host objects, a list of
// address regions sorted by start, and a page bitmap for the alias region. Writers change all
// three under g_klock, while handle_get reads a slot with one atomic load and needs no lock. Guest
// addresses serve directly as host pointers, so a mapping call commits its pages first and then
// records them in the list or the bitmap. kernel_query_memory joins both records into one answer
// for the guest, and kernel_init fills the list from the loaded modules.
pthread_mutex_t g_klock = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr int kSlots = 4096; // slot 0 unused: handles 0x101..0x10FF
constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kAliasPages = KERNEL_ALIAS_SIZE / kPage;
constexpr uint64_t kAliasWords = kAliasPages / 64; // 0xC000
constexpr uint64_t kAliasEnd = GUEST_ALIAS_BASE + KERNEL_ALIAS_SIZE;
constexpr uint64_t kLogStep = 0x10000; // pages: a line every 256 MiB of new maximum

// Read without the lock by handle_get, so slots are loaded and stored atomically.
KernelObject *s_slots[kSlots];

KernelRegion s_map[KERNEL_MAX_REGIONS];
// The first s_nregions entries of s_map are live and sorted by start address. kernel_query_memory
// depends on that order when it stops at the first region above its address.
int s_nregions;
uint64_t s_heap_size;

uint64_t *s_phys;       // the alias region's page bitmap, made on first use
uint64_t s_phys_pages;  // mapped now
uint64_t s_phys_max;    // most ever mapped
uint64_t s_phys_logged; // the maximum at the last line
uint64_t s_alias_hwm;   // 4 GiB + end offset of the highest page ever mapped

using Lock = KernelLock;

[[noreturn]] void fatal_unlocked(const char *text) {
    rt_log("%s", text);
    rt_fatal_trace();
}

bool prof_svc() {
    static const bool on = env_nonempty("VXRECOMP_PROF_SVC");
    return on;
}

// Call with g_klock held: the scan and the store must be one step, or two callers could take the
// same slot. With slots 1 and 2 taken, slot 3 gives handle 0x103. Returns 0 when all 4,095 usable
// slots are full.
uint32_t slot_new_locked(KernelObject *object) {
    for (int s = 1; s < kSlots; s++) {
        if (__atomic_load_n(&s_slots[s], __ATOMIC_RELAXED)) continue;
        // The release store pairs with the acquire load in handle_get, so a thread that sees the
        // pointer also sees the fields filled in before it.
        __atomic_store_n(&s_slots[s], object, __ATOMIC_RELEASE);
        object->refs++;
        return 0x100u + (uint32_t)s;
    }
    return 0;
}

template <typename T> T *object_new(uint32_t type) {
    // calloc leaves refs, signaled and the type's own fields at zero. No constructor runs, so T
    // has to stay a plain struct with its header member.
    T *object = static_cast<T *>(calloc(1, sizeof(T)));
    if (!object) fatal_unlocked("FATAL: out of host memory for a kernel object\n");
    object->header.type = type;
    return object;
}

// Checks the type before a caller casts the header to the full object. An empty slot and an object
// of another type both give null, which the callers report as KERNEL_BAD_HANDLE.
KernelObject *typed(uint32_t handle, uint32_t type) {
    KernelObject *object = handle_get(handle);
    return object && object->type == type ? object : nullptr;
}

// ---- The map, all under g_klock --------------------------------------------------

void insert_locked(uint64_t address, uint64_t size, uint32_t state, uint32_t permission) {
    // The lock is given up before the fatal report. fatal_unlocked does not return, so the
    // caller's Lock does not unlock a second time.
    if (s_nregions == KERNEL_MAX_REGIONS) {
        pthread_mutex_unlock(&g_klock);
        fatal_unlocked("FATAL: too many regions\n");
    }
    // Walks down from the end and stops at an equal address, so a duplicate lands after the older
    // entry. With starts 0x1000, 0x3000 and 0x5000, inserting 0x3000 stops at index 2.
    int at = s_nregions;
    while (at > 0 && s_map[at - 1].address > address)
        at--;
    memmove(&s_map[at + 1], &s_map[at], sizeof(KernelRegion) * (size_t)(s_nregions - at));
    s_map[at] = KernelRegion{address, size, state, permission};
    s_nregions++;
}

// Drops one entry, the oldest of those that share the address, and does not touch the pages
// themselves. An address that merely lies inside a region matches nothing.
void remove_locked(uint64_t address) {
    for (int i = 0; i < s_nregions; i++) {
        if (s_map[i].address != address) continue;
        memmove(&s_map[i], &s_map[i + 1], sizeof(KernelRegion) * (size_t)(s_nregions - i - 1));
        s_nregions--;
        return;
    }
}

// Needs s_phys to exist and the page to be below kAliasPages. Page 70 is bit 6 of word 1.
bool phys_bit(uint64_t page) {
    return (s_phys[page / 64] >> (page % 64)) & 1;
}

// The run of pages around `page` with its state, within [lo, hi) pages.
void phys_run(uint64_t page, uint64_t lo, uint64_t hi, uint64_t *first, uint64_t *end) {
    bool state = s_phys && phys_bit(page);
    // A word equal to full has all 64 pages in the wanted state, so both loops can step over it
    // whole. The region has 3,145,728 pages, and this scan runs under g_klock.
    uint64_t full = state ? ~0ull : 0;
    uint64_t a = page;
    while (a > lo) {
        if (s_phys == nullptr) {
            a = lo;
            break;
        }
        // a is the exclusive side: at a = 128 the word below is word 1, which covers pages 64 to
        // 127. Testing a - 64 against lo keeps the jump from passing the lower bound.
        if (a % 64 == 0 && a - 64 >= lo && s_phys[a / 64 - 1] == full) {
            a -= 64;
            continue;
        }
        if (phys_bit(a - 1) != state) break;
        a--;
    }
    uint64_t b = page + 1;
    while (b < hi) {
        if (s_phys == nullptr) {
            b = hi;
            break;
        }
        if (b % 64 == 0 && b + 64 <= hi && s_phys[b / 64] == full) {
            b += 64;
            continue;
        }
        if (phys_bit(b) != state) break;
        b++;
    }
    *first = a;
    *end = b;
}

// memcpy puts no alignment demand on the guest address.
void put_u32(uint64_t address, uint32_t value) {
    memcpy(reinterpret_cast<void *>(address), &value, 4);
}
void put_u64(uint64_t address, uint64_t value) {
    memcpy(reinterpret_cast<void *>(address), &value, 8);
}

} // namespace

// ---- Objects and handles ----------------------------------------------------------

KernelObject *handle_get(uint32_t handle) {
    // This value is not a table index. It names whichever thread asks, so the result differs from
    // thread to thread.
    if (handle == KERNEL_CURRENT_THREAD) return reinterpret_cast<KernelObject *>(kernel_current_thread());
    if (handle < KERNEL_HANDLE_FIRST || handle > KERNEL_HANDLE_LAST) return nullptr;
    return __atomic_load_n(&s_slots[handle - 0x100], __ATOMIC_ACQUIRE);
}

uint32_t kernel_new_handle(KernelObject *object) {
    uint32_t handle;
    {
        Lock hold;
        handle = slot_new_locked(object);
    }
    if (!handle) fatal_unlocked("FATAL: out of handles\n");
    return handle;
}

void kernel_signal(KernelObject *object) {
    // With g_klock held, this store can't fall between a waiter's check of the flag and its sleep,
    // which would lose the wake-up.
    object->signaled = 1;
    kernel_wake_sync_waiters_of(object);
}

// Two slots name the same object, so refs ends at 2 and a signal through one handle is seen
// through the other. Either output pointer may be null.
KernelEvent *kernel_create_event_pair(uint32_t *write_handle, uint32_t *read_handle) {
    KernelEvent *event = object_new<KernelEvent>(KOBJ_EVENT);
    uint32_t w = kernel_new_handle(&event->header);
    uint32_t r = kernel_new_handle(&event->header);
    if (write_handle) *write_handle = w;
    if (read_handle) *read_handle = r;
    if (prof_svc()) {
        uint64_t offset;
        // The return address lies in the caller, so the log line names the module that asked for
        // the event.
        const char *module = plat_symbol(__builtin_return_address(0), &offset);
        rt_log("[evt] hle w=%x r=%x from %s\n", w, r, module ? module : "?");
    }
    return event;
}

KernelSharedMemory *kernel_create_shared_memory(uint64_t size, KernelMapFn on_map, uint32_t *handle) {
    KernelSharedMemory *memory = object_new<KernelSharedMemory>(KOBJ_SHARED_MEMORY);
    memory->size = size;
    memory->on_map = on_map;
    uint32_t h = kernel_new_handle(&memory->header);
    if (handle) *handle = h;
    return memory;
}

// Only records the range: no page is committed and the region list does not change.
uint32_t kernel_create_transfer_memory(uint64_t address, uint64_t size, uint32_t *handle) {
    KernelTransferMemory *memory = object_new<KernelTransferMemory>(KOBJ_TRANSFER_MEMORY);
    memory->address = address;
    memory->size = size;
    uint32_t h = kernel_new_handle(&memory->header);
    if (handle) *handle = h;
    return KERNEL_OK;
}

uint32_t kernel_signal_event(uint32_t handle) {
    // The waiters are woken once the lock is free, so that they do not wake only to
    // wait for it.
    GuestThread *waiters[16];
    int n;
    {
        Lock hold;
        KernelObject *event = typed(handle, KOBJ_EVENT);
        if (!event) return KERNEL_BAD_HANDLE;
        event->signaled = 1;
        // The result is -1 when more than 16 threads wait. They are then woken right here under
        // the lock, and the loop below runs zero times.
        n = kernel_sync_waiters(event, waiters, 16);
        if (n < 0) kernel_wake_sync_waiters_of(event);
    }
    for (int i = 0; i < n; i++)
        kernel_wake(waiters[i]);
    return KERNEL_OK;
}

uint32_t kernel_clear_event(uint32_t handle) {
    Lock hold;
    KernelObject *event = typed(handle, KOBJ_EVENT);
    if (!event) return KERNEL_BAD_HANDLE;
    event->signaled = 0;
    return KERNEL_OK;
}

uint32_t kernel_reset_signal(uint32_t handle) {
    Lock hold;
    KernelObject *event = typed(handle, KOBJ_EVENT);
    if (!event) return KERNEL_BAD_HANDLE;
    // Unlike kernel_clear_event, which succeeds either way, this tells the caller that there was
    // no signal to take back.
    if (!event->signaled) return KERNEL_BAD_STATE;
    event->signaled = 0;
    return KERNEL_OK;
}

uint32_t kernel_close_handle(uint32_t handle) {
    // Values outside the table, KERNEL_CURRENT_THREAD among them, are accepted and ignored.
    if (handle < KERNEL_HANDLE_FIRST || handle > KERNEL_HANDLE_LAST) return KERNEL_OK;
    Lock hold;
    KernelObject *object = s_slots[handle - 0x100];
    if (object) {
        // The object is not freed even when refs reaches 0, since another thread may just have
        // loaded the pointer through handle_get without the lock.
        __atomic_store_n(&s_slots[handle - 0x100], nullptr, __ATOMIC_RELEASE);
        if (object->refs) object->refs--;
    }
    return KERNEL_OK;
}

// ---- The memory map -------------------------------------------------------------

bool kernel_guest_range(uint64_t address, uint64_t size) {
    // Comparing size with the room that is left avoids address + size, which could wrap. At
    // GUEST_WINDOW_HI - 0x1000 a size of 0x1000 passes and 0x1001 fails.
    return address >= GUEST_WINDOW_LO && address <= GUEST_WINDOW_HI && size <= GUEST_WINDOW_HI - address;
}

void kernel_init(void) {
    kernel_add_region(GUEST_TLS_BASE, 0x100000, KMEM_THREAD_LOCAL, KPERM_RW);
    kernel_add_region(GUEST_STUB_BASE, 0x100000, KMEM_THREAD_LOCAL, KPERM_R);
    kernel_add_region(GUEST_HLE_HEAP_BASE, GUEST_HLE_HEAP_END - GUEST_HLE_HEAP_BASE, KMEM_THREAD_LOCAL,
                      KPERM_RW);
    for (int i = 0; i < g_nmodules && i < LOADER_MAX_MODULES; i++) {
        const GuestModule &m = g_modules[i];
        // Each segment ends where the next one begins. Offsets 0, 0x3000 and 0x5000 with an image
        // size of 0x9000 give sizes 0x3000, 0x2000 and 0x4000.
        uint64_t text = m.base + m.text_offset, ro = m.base + m.ro_offset, data = m.base + m.data_offset;
        uint64_t end = m.base + m.image_size;
        // A record whose segments run backwards would give wrapped sizes: skip those.
        if (ro >= text) kernel_add_region(text, ro - text, KMEM_CODE, KPERM_RX);
        if (data >= ro) kernel_add_region(ro, data - ro, KMEM_CODE, KPERM_R);
        if (end >= data) kernel_add_region(data, end - data, KMEM_CODE_DATA, KPERM_RW);
    }
    kernel_watch_start();
}

bool kernel_add_region(uint64_t address, uint64_t size, uint32_t state, uint32_t permission) {
    // The commit comes first and outside the lock, so other threads don't find the region in the
    // list before its pages are there.
    if (!plat_commit(address, size)) return false;
    Lock hold;
    insert_locked(address, size, state, permission);
    return true;
}

void kernel_remove_region(uint64_t address) {
    Lock hold;
    remove_locked(address);
}

int kernel_data_regions(uint64_t *addresses, uint64_t *sizes, int max) {
    Lock hold;
    int n = 0;
    for (int i = 0; i < s_nregions && n < max; i++) {
        const KernelRegion &r = s_map[i];
        // Bit 1 is the write bit: KPERM_RW (3) has it, KPERM_R (1) and KPERM_RX (5) don't. Pages
        // mapped in the alias region live in the bitmap, not in this list, so they are not
        // reported here.
        if (!(r.permission & 2) || r.state == KMEM_STACK || r.state == KMEM_THREAD_LOCAL) continue;
        addresses[n] = r.address;
        sizes[n] = r.size;
        n++;
    }
    return n;
}

int kernel_regions(KernelRegion *out, int max) {
    Lock hold;
    // A negative max becomes 0, because the cast to size_t below would turn it into a huge copy.
    int n = s_nregions < max ? s_nregions : (max > 0 ? max : 0);
    memcpy(out, s_map, sizeof(KernelRegion) * (size_t)n);
    return n;
}

int kernel_phys_state(uint64_t address) {
    if (address < GUEST_ALIAS_BASE || address - GUEST_ALIAS_BASE >= KERNEL_ALIAS_SIZE) return -1;
    // The fault report asks, and the fault may have struck this very thread inside
    // the kernel with g_klock held (a guest word the arbiter touched): waiting for
    // the lock there would hang the report, so after a while the bitmap is read
    // without it.
    bool held = false;
    // Makes up to 200 tries with 1 ms between them, so about 0.2 seconds. held remembers whether
    // there is a lock to give back.
    for (int i = 0; i < 200 && !(held = pthread_mutex_trylock(&g_klock) == 0); i++)
        usleep(1000);
    uint64_t page = (address - GUEST_ALIAS_BASE) / kPage;
    uint64_t *bits = __atomic_load_n(&s_phys, __ATOMIC_ACQUIRE);
    int state = bits && (__atomic_load_n(&bits[page / 64], __ATOMIC_RELAXED) >> (page % 64)) & 1 ? 1 : 0;
    if (held) pthread_mutex_unlock(&g_klock);
    return state;
}

uint64_t kernel_heap_size(void) {
    Lock hold;
    // The heap is at most 0xD0000000 bytes and the mark counts from 4 GiB, so the mark is the
    // larger one as soon as an alias page has been mapped. A first mapping that ends 0x200000 into
    // the region gives 0x100200000.
    return s_heap_size > s_alias_hwm ? s_heap_size : s_alias_hwm;
}

// Pages mapped in the alias region are not part of this sum.
uint64_t kernel_used_memory(void) {
    uint64_t used;
    {
        Lock hold;
        used = s_heap_size;
    }
    for (int i = 0; i < g_nmodules && i < LOADER_MAX_MODULES; i++)
        used += g_modules[i].image_size;
    return used;
}

uint32_t kernel_set_heap_size(uint64_t size, uint64_t *address) {
    if (size > KERNEL_HEAP_MAX) return KERNEL_OUT_OF_MEMORY;
    if (!plat_commit(GUEST_HEAP_BASE, size)) return KERNEL_OUT_OF_MEMORY;
    {
        Lock hold;
        // The old record leaves and the new one enters under one lock, so a query can't see two
        // heaps or a gap in between. Size 0 leaves the heap without a region.
        s_heap_size = size;
        remove_locked(GUEST_HEAP_BASE);
        if (size) insert_locked(GUEST_HEAP_BASE, size, KMEM_NORMAL, KPERM_RW);
    }
    if (address) *address = GUEST_HEAP_BASE;
    return KERNEL_OK;
}

uint32_t kernel_map_memory(uint64_t destination, uint64_t source, uint64_t size) {
    // Both ranges become host pointers below, so they are checked before anything is committed or
    // copied.
    if (!kernel_guest_range(destination, size) || !kernel_guest_range(source, size)) return KERNEL_BAD_REGION;
    if (!plat_commit(destination, size)) return KERNEL_OUT_OF_MEMORY;
    // Copies, not aliases: the guest sees two independent ranges.
    memmove(reinterpret_cast<void *>(destination), reinterpret_cast<const void *>(source), size);
    Lock hold;
    insert_locked(destination, size, KMEM_STACK, KPERM_RW);
    return KERNEL_OK;
}

uint32_t kernel_unmap_memory(uint64_t destination, uint64_t source, uint64_t size) {
    if (!kernel_guest_range(destination, size) || !kernel_guest_range(source, size)) return KERNEL_BAD_REGION;
    // The two ranges share no pages, so what the guest wrote at destination has to be copied back
    // or it would be missing from source.
    memmove(reinterpret_cast<void *>(source), reinterpret_cast<const void *>(destination), size);
    kernel_remove_region(destination);
    return KERNEL_OK;
}

// Answers with the region that holds the address, or else with the gap around it, cut further by
// the alias bitmap. One lock covers both lookups, so they describe the same moment.
uint32_t kernel_query_memory(uint64_t out, uint64_t address) {
    if (!kernel_guest_range(out, 40)) return KERNEL_BAD_REGION;
    uint64_t base = 0, size = 0;
    uint32_t state = KMEM_FREE, permission = 0;
    {
        Lock hold;
        bool inside = false;
        uint64_t gap_lo = 0, gap_hi = KERNEL_QUERY_END;
        for (int i = 0; i < s_nregions; i++) {
            const KernelRegion &r = s_map[i];
            if (address >= r.address && address - r.address < r.size) {
                base = r.address, size = r.size, state = r.state, permission = r.permission;
                inside = true;
                break;
            }
            if (r.address <= address) {
                // Regions may overlap, so the gap starts after the largest end seen, not after the
                // last one. With 0x1000+0x1000 and 0x5000+0x1000 in the list, address 0x3000 gets
                // the gap from 0x2000 to 0x5000.
                if (r.address + r.size > gap_lo) gap_lo = r.address + r.size;
            } else {
                gap_hi = r.address; // sorted: the first one above ends the gap
                break;
            }
        }
        if (!inside) {
            base = gap_lo, size = gap_hi - gap_lo;
            uint64_t lo = gap_lo > GUEST_ALIAS_BASE ? gap_lo : GUEST_ALIAS_BASE;
            uint64_t hi = gap_hi < GUEST_MAIN_BASE ? gap_hi : GUEST_MAIN_BASE;
            if (lo < hi) {
                // A part of the gap outside the alias region belongs to the free run
                // that touches it (or ends at a mapped one): a free record never
                // covers mapped pages, so a walk by base + size meets every run.
                uint64_t probe = address < lo ? lo : address >= hi ? hi - 1 : address;
                uint64_t lo_page = (lo - GUEST_ALIAS_BASE) / kPage;
                // hi rounds up so that a partly covered last page is scanned too. The run is
                // trimmed back to lo and hi below, as region borders need not be page borders.
                uint64_t hi_page = (hi - GUEST_ALIAS_BASE + kPage - 1) / kPage;
                uint64_t page = (probe - GUEST_ALIAS_BASE) / kPage, first, end;
                phys_run(page, lo_page, hi_page, &first, &end);
                uint64_t run_lo = GUEST_ALIAS_BASE + first * kPage, run_hi = GUEST_ALIAS_BASE + end * kPage;
                if (run_lo < lo) run_lo = lo;
                if (run_hi > hi) run_hi = hi;
                bool mapped = s_phys && phys_bit(page);
                // Take a gap that starts 0x4000 below the alias region and an address 0x2000 below
                // it. If page 0 is mapped, the free part ends at lo and size is 0x4000. If pages 0
                // and 1 are free and page 2 is mapped, run_lo equals lo, moves down to gap_lo, and
                // size is 0x6000.
                if (mapped && address < lo) {
                    size = lo - gap_lo;
                } else if (mapped && address >= hi) {
                    base = hi, size = gap_hi - hi;
                } else if (mapped) {
                    base = run_lo, size = run_hi - run_lo, state = KMEM_NORMAL, permission = KPERM_RW;
                } else {
                    if (run_lo == lo) run_lo = gap_lo;
                    if (run_hi == hi) run_hi = gap_hi;
                    base = run_lo, size = run_hi - run_lo;
                }
            }
        }
    }
    // Written once the lock is free, so a fault on out does not strike with g_klock held. The
    // unused words are set to 0 rather than left with old guest bytes.
    put_u64(out, base);
    put_u64(out + 8, size);
    put_u32(out + 16, state);
    put_u32(out + 20, 0);
    put_u32(out + 24, permission);
    put_u32(out + 28, 0);
    put_u32(out + 32, 0);
    put_u32(out + 36, 0);
    return KERNEL_OK;
}

uint32_t kernel_map_shared_memory(uint32_t handle, uint64_t address, uint64_t size) {
    auto *memory = reinterpret_cast<KernelSharedMemory *>(typed(handle, KOBJ_SHARED_MEMORY));
    if (!memory) return KERNEL_BAD_HANDLE;
    if (!kernel_guest_range(address, size)) return KERNEL_BAD_REGION;
    rt_log("[kernel] MapSharedMemory %llx+%llx\n", (unsigned long long)address, (unsigned long long)size);
    if (!plat_commit(address, size)) return KERNEL_OUT_OF_MEMORY;
    // Each mapping starts out zeroed, even where the pages held data before.
    memset(reinterpret_cast<void *>(address), 0, size);
    {
        Lock hold;
        // Set before on_map runs, because the callback receives only the object and has to find
        // the mapping through it.
        memory->address = address;
        insert_locked(address, size, KMEM_SHARED, KPERM_RW);
    }
    if (memory->on_map) memory->on_map(memory);
    return KERNEL_OK;
}

uint32_t kernel_unmap_shared_memory(uint64_t address) {
    kernel_remove_region(address);
    return KERNEL_OK;
}

uint32_t kernel_map_physical(uint64_t address, uint64_t size, bool map) {
    static std::atomic<long> log_left{[] {
        const char *v = env_text("VXRECOMP_LOG_PHYS");
        return v ? strtol(v, nullptr, 10) : 0L;
    }()};
    const char *un = map ? "" : "Un";
    // The plain load comes first so that the counter isn't pushed further down by every call once
    // the budget is spent. fetch_sub then decides which of several racing threads gets the last
    // line.
    if (log_left.load(std::memory_order_relaxed) > 0 && log_left.fetch_sub(1) > 0)
        rt_log("[kernel] %sMapPhysicalMemory %llx+%llx\n", un, (unsigned long long)address,
               (unsigned long long)size);
    // address | size has low bits set when either is unaligned, so one test covers both. address
    // is compared with kAliasEnd before the subtraction, which would otherwise wrap.
    if (address < GUEST_ALIAS_BASE || size == 0 || (address | size) % kPage != 0 || address > kAliasEnd ||
        size > kAliasEnd - address) {
        rt_log("[kernel] %sMapPhysicalMemory %llx+%llx outside the alias region\n", un,
               (unsigned long long)address, (unsigned long long)size);
        return KERNEL_BAD_REGION;
    }
    uint32_t result = KERNEL_OK;
    bool log_line = false;
    uint64_t log_mb = 0, log_hwm_mb = 0;
    {
        Lock hold;
        if (!s_phys) {
            auto *bits = static_cast<uint64_t *>(calloc(kAliasWords, sizeof(uint64_t)));
            if (!bits) return KERNEL_OUT_OF_MEMORY;
            __atomic_store_n(&s_phys, bits, __ATOMIC_RELEASE); // the fault report may look without the lock
        }
        uint64_t first = (address - GUEST_ALIAS_BASE) / kPage, end = first + size / kPage, flipped = 0;
        // Flips only pages not yet in the wanted state, one run at a time. Mapping pages 1 to 3
        // when page 2 is mapped already gives the runs [1,2) and [3,4); flipped ends at 2 and page
        // 2 keeps its contents.
        for (uint64_t p = first; p < end;) {
            if (phys_bit(p) == map) {
                p++;
                continue;
            }
            uint64_t q = p + 1;
            while (q < end && phys_bit(q) != map)
                q++;
            uint64_t run = GUEST_ALIAS_BASE + p * kPage, bytes = (q - p) * kPage;
            if (map) {
                // Pages never committed are still zero from the reservation; only
                // pages an earlier mapping used need clearing.
                for (uint64_t a = run; a < run + bytes; a += kPage)
                    if (plat_is_committed(a, kPage)) memset(reinterpret_cast<void *>(a), 0, kPage);
                // When a commit is refused, the runs before it stay mapped and counted, and this
                // run's bits are not set.
                if (!plat_commit(run, bytes)) {
                    result = KERNEL_OUT_OF_MEMORY;
                    break;
                }
                // q is the page after the run. The mark only grows; unmapping does not lower it.
                uint64_t hwm = 0x100000000ull + (q * kPage);
                if (hwm > s_alias_hwm) s_alias_hwm = hwm;
            }
            for (uint64_t i = p; i < q; i++) {
                if (map)
                    s_phys[i / 64] |= 1ull << (i % 64);
                else
                    s_phys[i / 64] &= ~(1ull << (i % 64));
            }
            flipped += q - p;
            p = q;
        }
        if (map) {
            s_phys_pages += flipped;
            if (s_phys_pages > s_phys_max) {
                s_phys_max = s_phys_pages;
                if (s_phys_max >= s_phys_logged + kLogStep) {
                    s_phys_logged = s_phys_pages;
                    log_line = true;
                    // 256 pages of 4 KiB make 1 MiB. The figures are copied here and printed after
                    // the lock is released.
                    log_mb = s_phys_pages / 256;
                    log_hwm_mb = s_alias_hwm / (1024 * 1024);
                }
            }
        } else {
            // The count stops at 0 instead of wrapping. Unmapped pages keep their old bytes until
            // the next mapping clears them.
            s_phys_pages -= flipped < s_phys_pages ? flipped : s_phys_pages;
        }
    }
    if (log_line)
        rt_log("[kernel] physical memory mapped: %llu MB (alias region up to +%llu MB)\n",
               (unsigned long long)log_mb, (unsigned long long)log_hwm_mb);
    return result;
}
