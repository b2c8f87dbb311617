// Host replacements of the SDK's heap functions (nn::lmem, nn::mem). The SDK's own
// code still does the work: each wrapper calls it on the caller's context, gives unit
// heaps a larger host block, and logs allocation failures once per caller.
#include "bytes.h"
#include "crash.h"
#include "dispatch.h"
#include "env.h"
#include "loader.h"
#include "log.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// ---- The SDK's own functions -----------------------------------------------------

enum SdkFn {
    // These values index both kSdkNames and s_sdk, so a new function needs its enumerator before
    // kSdkFnCount and its name at the same position in the name table.
    kCreateUnitHeap,
    kDestroyUnitHeap,
    kAllocateFromUnitHeap,
    kCreateFrameHeap,
    kAllocateFromFrameHeap,
    kStdInitialize,
    kStdInitializeB,
    kStdAllocate,
    kStdAllocateAligned,
    kSdkFnCount
};

const char *const kSdkNames[kSdkFnCount] = {
    "_ZN2nn4lmem14CreateUnitHeapEPvmmiiPNS0_6detail8HeapHeadE",
    "_ZN2nn4lmem15DestroyUnitHeapEPNS0_6detail8HeapHeadE",
    "_ZN2nn4lmem20AllocateFromUnitHeapEPNS0_6detail8HeapHeadE",
    "_ZN2nn4lmem15CreateFrameHeapEPvmi",
    "_ZN2nn4lmem21AllocateFromFrameHeapEPNS0_6detail8HeapHeadEmi",
    "_ZN2nn3mem17StandardAllocator10InitializeEPvm",
    "_ZN2nn3mem17StandardAllocator10InitializeEPvmb",
    "_ZN2nn3mem17StandardAllocator8AllocateEm",
    "_ZN2nn3mem17StandardAllocator8AllocateEmm",
};

// Guest addresses found so far, with 0 meaning not looked up yet; call_sdk fills a slot on the
// first call that needs it.
std::atomic<uint64_t> s_sdk[kSdkFnCount];

// Two threads may look the same name up at once; both find the same address.
void call_sdk(GuestCpu *cpu, SdkFn fn) {
    uint64_t address = s_sdk[fn].load(std::memory_order_acquire);
    if (!address) {
        address = loader_find_symbol(kSdkNames[fn]);
        if (!address) {
            rt_log("FATAL: heaps: no SDK implementation of %s\n", kSdkNames[fn]);
            rt_fatal_trace();
        }
        s_sdk[fn].store(address, std::memory_order_release);
    }
    // The SDK code runs on the caller's own registers: it takes its arguments from them and leaves
    // its result in x0. A wrapper must therefore save any argument, and the return address in x30,
    // before coming here if it needs them afterwards.
    guest_call(cpu, address);
}

// ---- Switches --------------------------------------------------------------------

int unit_heap_scale() {
    static const int scale = [] {
        int64_t v = env_int("VXRECOMP_UNIT_HEAP_SCALE", 4);
        // Anything below 2, zero and negatives included, becomes 1, which turns the enlargement
        // off; with the variable unset the scale is 4. The upper clamp keeps the cast to int in
        // range.
        return v < 2 ? 1 : v > INT32_MAX ? INT32_MAX : (int)v;
    }();
    return scale;
}

bool log_heaps() {
    static const bool on = env_defined("VXRECOMP_LOG_HEAPS");
    return on;
}

// ---- Unit heaps' host blocks -----------------------------------------------------

constexpr int kUnitHeaps = 256;
// Ties a heap's address to the host block beneath it, so that destroying the heap can free the
// block. s_unit_lock guards the whole table.
struct UnitHeapBlock {
    uint64_t heap;
    void *block; // null: a free entry
};
std::mutex s_unit_lock;
UnitHeapBlock s_unit[kUnitHeaps];

void record_unit_heap(uint64_t heap, void *block) {
    std::lock_guard<std::mutex> hold(s_unit_lock);
    for (UnitHeapBlock &e : s_unit)
        if (!e.block) {
            e = {heap, block};
            return;
        }
    // A full table keeps the block in use for the heap: only its release is lost.
}

// A heap that stayed in the game's own memory has no entry here: block remains null and the free
// does nothing.
void release_unit_heap(uint64_t heap) {
    void *block = nullptr;
    {
        std::lock_guard<std::mutex> hold(s_unit_lock);
        for (UnitHeapBlock &e : s_unit)
            if (e.block && e.heap == heap) {
                block = e.block;
                // Clearing the entry under the lock makes it reusable and ensures that only one
                // caller takes the block, so the free can wait until the lock is released.
                e = {};
                break;
            }
    }
    free(block);
}

// ---- Failure lines ---------------------------------------------------------------

constexpr int kFailedCallers = 64;
std::mutex s_failed_lock;
uint64_t s_failed[kFailedCallers];
int s_failed_count;

// Callers are told apart by return address alone, so one call site that fails with different sizes
// or heaps still gets a single line while it is in the list.
void note_failure(const char *kind, uint64_t size, uint64_t lr) {
    {
        std::lock_guard<std::mutex> hold(s_failed_lock);
        for (int i = 0; i < s_failed_count; i++)
            if (s_failed[i] == lr) return;
        // The list stops growing at 64 callers: those in it stay silent, while a caller that found
        // no room is logged at each failure.
        if (s_failed_count < kFailedCallers) s_failed[s_failed_count++] = lr;
    }
    rt_log("[heaps] %s FAILED (size %#llx) from lr %llx\n", kind, (unsigned long long)size, (unsigned long long)lr);
}

// ---- The wrappers ----------------------------------------------------------------

void create_unit_heap(GuestCpu *cpu) {
    // Following the signature, x0 is the memory, x1 its size, x2 the unit size and x5 the place
    // for the heap head. They are read now because the SDK call may overwrite them.
    const uint64_t lr = cpu->x[30], size = cpu->x[1], unit = cpu->x[2], placement = cpu->x[5];
    const int scale = unit_heap_scale();
    void *block = nullptr;
    uint64_t scaled = 0;
    // With a scale of 1, a zero size or unit, or a product that overflows, the registers stay as
    // they are and the SDK builds the heap in the game's memory. A failed host allocation ends the
    // same way.
    if (scale > 1 && unit != 0 && size_mul(size, (uint64_t)scale, &scaled) && scaled) {
        uint64_t rounded = 0;
        // The size is rounded up to whole 4096-byte pages because aligned_alloc expects a multiple
        // of the alignment. With scale 4, a heap of 5000 bytes becomes 20000 scaled, the block is
        // 20480 bytes, and the SDK is told 20000.
        if (size_add(scaled, 4095, &rounded) && (block = aligned_alloc(4096, rounded & ~4095ull)) != nullptr) {
            memset(block, 0, scaled);
            // Only the memory and its size are swapped. The unit size stays the game's, so the
            // extra room turns into more units, not larger ones.
            cpu->x[0] = (uint64_t)(uintptr_t)block;
            cpu->x[1] = scaled;
        }
    }
    call_sdk(cpu, kCreateUnitHeap);
    // This must be the address the game later passes to destroy_unit_heap, or the block won't be
    // found; the placement stands in when the SDK returns null.
    const uint64_t heap = cpu->x[0] ? cpu->x[0] : placement;
    if (block) record_unit_heap(heap, block);
    if (log_heaps())
        rt_log("[heaps] unit heap %#llx bytes, unit %#llx (%llu units, x%d) from lr %llx -> %llx\n",
               (unsigned long long)size, (unsigned long long)unit, (unsigned long long)(unit ? size / unit : 0),
               block ? scale : 1, (unsigned long long)lr, (unsigned long long)cpu->x[0]);
}

void destroy_unit_heap(GuestCpu *cpu) {
    const uint64_t heap = cpu->x[0];
    // The SDK goes first because its code still works on the heap, which may lie in the host block
    // that release_unit_heap then frees.
    call_sdk(cpu, kDestroyUnitHeap);
    release_unit_heap(heap);
}

void allocate_from_unit_heap(GuestCpu *cpu) {
    const uint64_t lr = cpu->x[30], heap = cpu->x[0];
    call_sdk(cpu, kAllocateFromUnitHeap);
    // This call takes no size, so the heap's address goes into the size field of the line and
    // shows which heap ran out.
    if (cpu->x[0] == 0) note_failure("unit heap allocation", heap, lr);
}

void create_frame_heap(GuestCpu *cpu) {
    const uint64_t lr = cpu->x[30], size = cpu->x[1];
    call_sdk(cpu, kCreateFrameHeap);
    if (log_heaps()) rt_log("[heaps] frame heap %#llx bytes from lr %llx\n", (unsigned long long)size, (unsigned long long)lr);
}

void allocate_from_frame_heap(GuestCpu *cpu) {
    const uint64_t lr = cpu->x[30], size = cpu->x[1];
    call_sdk(cpu, kAllocateFromFrameHeap);
    // Unlike in the standard allocator's wrappers, a null result for a request of zero bytes is
    // reported here too.
    if (cpu->x[0] == 0) note_failure("frame heap allocation", size, lr);
}

void std_initialize(GuestCpu *cpu) {
    // This is a member function: x0 holds the allocator object, which moves the memory to x1 and
    // its size to x2.
    const uint64_t lr = cpu->x[30], size = cpu->x[2];
    call_sdk(cpu, kStdInitialize);
    if (log_heaps())
        rt_log("[heaps] standard allocator %#llx bytes from lr %llx\n", (unsigned long long)size, (unsigned long long)lr);
}

void std_initialize_b(GuestCpu *cpu) {
    const uint64_t lr = cpu->x[30], size = cpu->x[2];
    call_sdk(cpu, kStdInitializeB);
    if (log_heaps())
        rt_log("[heaps] standard allocator %#llx bytes (b) from lr %llx\n", (unsigned long long)size,
               (unsigned long long)lr);
}

void std_allocate(GuestCpu *cpu) {
    const uint64_t lr = cpu->x[30], size = cpu->x[1];
    call_sdk(cpu, kStdAllocate);
    // A null result for zero bytes isn't counted as a failure.
    if (cpu->x[0] == 0 && size != 0) note_failure("standard allocation", size, lr);
}

void std_allocate_aligned(GuestCpu *cpu) {
    const uint64_t lr = cpu->x[30], size = cpu->x[1];
    call_sdk(cpu, kStdAllocateAligned);
    if (cpu->x[0] == 0 && size != 0) note_failure("standard allocation (aligned)", size, lr);
}

} // namespace

// These names repeat those of kSdkNames: a row puts the wrapper in the function's place, and the
// wrapper reaches the SDK's own code through call_sdk under the same name.
HLE_IMPL("_ZN2nn4lmem14CreateUnitHeapEPvmmiiPNS0_6detail8HeapHeadE", create_unit_heap);
HLE_IMPL("_ZN2nn4lmem15DestroyUnitHeapEPNS0_6detail8HeapHeadE", destroy_unit_heap);
HLE_IMPL("_ZN2nn4lmem20AllocateFromUnitHeapEPNS0_6detail8HeapHeadE", allocate_from_unit_heap);
HLE_IMPL("_ZN2nn4lmem15CreateFrameHeapEPvmi", create_frame_heap);
HLE_IMPL("_ZN2nn4lmem21AllocateFromFrameHeapEPNS0_6detail8HeapHeadEmi", allocate_from_frame_heap);
HLE_IMPL("_ZN2nn3mem17StandardAllocator10InitializeEPvm", std_initialize);
HLE_IMPL("_ZN2nn3mem17StandardAllocator10InitializeEPvmb", std_initialize_b);
HLE_IMPL("_ZN2nn3mem17StandardAllocator8AllocateEm", std_allocate);
HLE_IMPL("_ZN2nn3mem17StandardAllocator8AllocateEmm", std_allocate_aligned);
