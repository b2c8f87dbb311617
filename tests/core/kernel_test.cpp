// Kernel objects, handles and the guest memory map, through the supervisor calls.
#include "kernel_fixture.h"

#include "loader.h"

#include <sys/resource.h>
#include <unistd.h>

using namespace kt;

namespace {

// Mirrors the record the memory query writes into guest memory. Two 64-bit and six 32-bit fields
// make 16 + 24 = 40 bytes without padding. query() copies the raw bytes over it, so field order
// and widths must follow what the call writes.
struct MemInfo {
    uint64_t base, size;
    uint32_t state, attribute, permission, ipc, device, pad;
};
static_assert(sizeof(MemInfo) == 40);

// Runs call 0x06 with the output buffer in x0 and the address in x2. x1 is preset to 0x55 so that
// finding 0 there proves the call wrote the register and it was not merely left alone.
MemInfo query(uint64_t address) {
    // One buffer serves every query and the next one overwrites it. The record is copied out
    // before returning, which lets a test hold several results side by side.
    static uint64_t out = scratch(64);
    GuestCpu cpu{};
    svc(cpu, 0x06, {out, 0x55, address});
    EXPECT_EQ(cpu.x[0], 0u);
    EXPECT_EQ(cpu.x[1], 0u);
    MemInfo m;
    memcpy(&m, reinterpret_cast<void *>(out), sizeof m);
    return m;
}

// Every handle made here names the same static event. Callers care only about slot numbers, and
// static storage keeps the object alive behind handles that a test leaves open.
uint32_t new_handle() {
    static KernelEvent dummy{{KOBJ_EVENT, 0, 0}};
    return kernel_new_handle(&dummy.header);
}

class Kernel : public testing::Test {
  protected:
    void SetUp() override { window(); }
};

} // namespace

// ---- Handles -------------------------------------------------------------------------

TEST_F(Kernel, FreshTableHandsOutTheLowestSlots) {
    // The body runs in a child process, so the handles it takes and closes do not reach the other
    // tests. The literal 0x101 and 0x102 require a table from which nothing has been allocated
    // yet.
    auto body = [] {
        uint32_t w = 0, r = 0;
        KernelEvent *event = kernel_create_event_pair(&w, &r);
        bool ok = w == 0x101 && r == 0x102 && handle_get(w) == &event->header &&
                  handle_get(r) == &event->header && event->header.refs == 2;
        // Closing one end empties its slot and drops one of the two references, so the event lives
        // on through 0x102. The next allocation must fill the hole at 0x101 and not go on to
        // 0x103.
        kernel_close_handle(0x101);
        ok = ok && event->header.refs == 1 && handle_get(0x101) == nullptr && new_handle() == 0x101;
        // A failed expectation inside the child would not be reported by the parent, so the
        // verdict travels as the exit code.
        _exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

TEST_F(Kernel, HandlesOutsideTheTableNameNothing) {
    new_handle();
    // Numbers below the first handle, just past the table and far beyond it must all fail the
    // bounds check. Slots running from 0x101 to 0x10FF are 4095 in number, which makes 0x1100 the
    // first value past the end.
    for (uint32_t h : {0u, 0x100u, 0x1100u, 0xFFFFFFFFu, 0xFFFF8001u})
        EXPECT_EQ(handle_get(h), nullptr) << h;
    EXPECT_EQ(handle_get(KERNEL_CURRENT_THREAD), nullptr); // a host thread has no guest thread
}

TEST_F(Kernel, TheHandleAfterTheLastIsFatal) {
    auto body = [] {
        // The 4096th call at the latest must abort, since 4095 slots exist. Handles already taken
        // only bring the abort forward.
        for (int i = 0; i < 4096; i++)
            new_handle();
    };
    EXPECT_DEATH(body(), "FATAL: out of handles");
}

TEST_F(Kernel, CloseHandleSucceedsForAnything) {
    uint32_t h = new_handle();
    // The fresh handle appears twice: the first close frees the slot and the second finds it
    // empty, yet both return 0. The casts give the braced list one element type.
    for (uint64_t v : {(uint64_t)h, (uint64_t)h, (uint64_t)0x100, (uint64_t)0x1100,
                       (uint64_t)KERNEL_CURRENT_THREAD, (uint64_t)0})
        EXPECT_EQ(svc0(0x16, {v}), 0u) << std::hex << v;
    EXPECT_EQ(handle_get(h), nullptr);
    EXPECT_EQ(new_handle(), h); // the lowest free slot again
}

TEST_F(Kernel, EventCallsCheckTheKindOfObject) {
    uint32_t w, r, transfer, shared;
    kernel_create_event_pair(&w, &r);
    ASSERT_EQ(kernel_create_transfer_memory(0x7200000000, 0x1000, &transfer), 0u);
    kernel_create_shared_memory(0x1000, nullptr, &shared);
    // The transfer and shared memory handles are live, so their lookup succeeds and only the check
    // of the object's type can refuse them. The other values fail at the lookup. Each of the three
    // calls is tried with all five.
    for (uint32_t call : {0x11u, 0x12u, 0x17u}) {
        for (uint32_t bad : {transfer, shared, 0x10FFu, 0x1234u, KERNEL_CURRENT_THREAD})
            EXPECT_EQ(svc0(call, {bad}), KERNEL_BAD_HANDLE) << std::hex << call << " " << bad;
    }
    // The steps depend on their order, because each result follows from the flag the previous step
    // left. Call 0x11 sets the flag and 0x12 clears it whatever its state. Call 0x17 clears it
    // only if set, and otherwise returns KERNEL_BAD_STATE. The final 0x12 therefore succeeds on an
    // event that is already clear.
    struct Step {
        uint32_t call, handle, result;
    } steps[] = {
        {0x17, r, KERNEL_BAD_STATE}, // ResetSignal of an event not signaled
        {0x11, w, 0},
        {0x17, r, 0},
        {0x17, w, KERNEL_BAD_STATE}, // either end acts on the one flag
        {0x11, r, 0},
        {0x12, w, 0},
        {0x17, r, KERNEL_BAD_STATE},
        {0x12, r, 0},
    };
    for (const Step &s : steps)
        EXPECT_EQ(svc0(s.call, {s.handle}), s.result) << std::hex << s.call << " " << s.handle;
}

TEST_F(Kernel, CreateEventGivesBothEndsOfOneEvent) {
    GuestCpu cpu{};
    svc(cpu, 0x45);
    ASSERT_EQ(cpu.x[0], 0u);
    // Slots are handed out lowest first, so the ends are neighbours only while the two lowest free
    // slots are adjacent. A lone hole left by an earlier close would separate them.
    EXPECT_EQ(cpu.x[2], cpu.x[1] + 1);
    EXPECT_EQ(handle_get((uint32_t)cpu.x[1]), handle_get((uint32_t)cpu.x[2]));
    EXPECT_EQ(handle_get((uint32_t)cpu.x[1])->type, (uint32_t)KOBJ_EVENT);
}

// ---- The memory map --------------------------------------------------------------------

TEST_F(Kernel, HeapSize) {
    // 0xD0000000 is the largest accepted size and one byte more is refused. 0x1234 shows that the
    // size need not be a multiple of a page. The closing 0 matters to the query after the loop,
    // which expects to find no heap.
    struct Case {
        uint64_t size, result;
    } cases[] = {{0xD0000000, 0}, {0xD0000001, KERNEL_OUT_OF_MEMORY}, {0x200000, 0}, {0x1234, 0}, {0, 0}};
    for (const Case &c : cases) {
        GuestCpu cpu{};
        svc(cpu, 0x01, {0, c.size});
        EXPECT_EQ(cpu.x[0], c.result) << std::hex << c.size;
        if (c.result == 0) {
            EXPECT_EQ(cpu.x[1], GUEST_HEAP_BASE);
        }
    }
    EXPECT_EQ(query(GUEST_HEAP_BASE).state, (uint32_t)KMEM_FREE); // size 0: no heap region
    svc0(0x01, {0, 0x200000});
    // An address inside the region is asked for on purpose: the answer must start at the region's
    // base, not at 0x1000 past it.
    MemInfo m = query(GUEST_HEAP_BASE + 0x1000);
    EXPECT_EQ(m.base, GUEST_HEAP_BASE);
    EXPECT_EQ(m.size, 0x200000u);
    EXPECT_EQ(m.state, (uint32_t)KMEM_NORMAL);
    EXPECT_EQ(m.permission, (uint32_t)KPERM_RW);
    // 0x200000 - 4 = 0x1FFFFC is the heap's last word, so the write reaches the end of the
    // committed range. The 7 also lies above the later size of 0x100000, where it is looked for
    // again after the shrink.
    poke(GUEST_HEAP_BASE + 0x1FFFFC, 7); // committed
    svc0(0x01, {0, 0xD0000001});
    EXPECT_EQ(query(GUEST_HEAP_BASE).size, 0x200000u); // a refused size changes nothing
    svc0(0x01, {0, 0x100000});
    EXPECT_EQ(peek(GUEST_HEAP_BASE + 0x1FFFFC), 7u); // memory above a shrunk heap keeps its contents
}

TEST_F(Kernel, QueryReportsRegionsAndTheGapsBetween) {
    ASSERT_TRUE(kernel_add_region(0x7650000000, 0x4000, KMEM_CODE, KPERM_RX));
    ASSERT_TRUE(kernel_add_region(0x7650010000, 0x2000, KMEM_CODE_DATA, KPERM_RW));
    // Region ends are exclusive: 0x7650003FFF is the last byte of the first region, and the next
    // address already belongs to the gap.
    MemInfo in = query(0x7650003FFF);
    EXPECT_EQ(in.base, 0x7650000000u);
    EXPECT_EQ(in.size, 0x4000u);
    EXPECT_EQ(in.state, (uint32_t)KMEM_CODE);
    EXPECT_EQ(in.permission, (uint32_t)KPERM_RX);
    // The gap runs from the end of one region to the start of the next: 0x7650010000 -
    // 0x7650004000 = 0xC000. No other region may lie between them.
    MemInfo gap = query(0x7650004000);
    EXPECT_EQ(gap.base, 0x7650004000u);
    EXPECT_EQ(gap.size, 0xC000u);
    EXPECT_EQ(gap.state, 0u);
    EXPECT_EQ(gap.permission, 0u);
    // Above every region: free up to the end of the address space.
    KernelRegion map[KERNEL_MAX_REGIONS];
    int n = kernel_regions(map, KERNEL_MAX_REGIONS);
    // The regions are sorted by start address, not by end, and they may overlap, so the highest
    // end has to be searched for and not taken from the last entry.
    uint64_t top = 0;
    for (int i = 0; i < n; i++)
        top = std::max(top, map[i].address + map[i].size);
    MemInfo last = query(0x77F0000000);
    EXPECT_EQ(last.base, top);
    EXPECT_EQ(last.base + last.size, KERNEL_QUERY_END);
    EXPECT_EQ(last.state, 0u);
    // A record that would run off the window is refused, not written.
    GuestCpu cpu{};
    // Only 8 bytes are left before the end of the window, while the record needs 40.
    svc(cpu, 0x06, {GUEST_WINDOW_HI - 8, 0, 0x7650000000});
    EXPECT_EQ(cpu.x[0], KERNEL_BAD_REGION);
}

TEST_F(Kernel, RegionsAtOneAddressKeepTheirOrder) {
    // Two regions may begin at the same address. The later one is placed after the earlier, so
    // 0x1000 must come before 0x2000 in the listing.
    ASSERT_TRUE(kernel_add_region(0x7660000000, 0x1000, KMEM_CODE, KPERM_R));
    ASSERT_TRUE(kernel_add_region(0x7660000000, 0x2000, KMEM_CODE_DATA, KPERM_RW));
    KernelRegion map[KERNEL_MAX_REGIONS];
    int n = kernel_regions(map, KERNEL_MAX_REGIONS), at = -1;
    for (int i = 0; i < n; i++)
        if (map[i].address == 0x7660000000) {
            at = i;
            break;
        }
    ASSERT_GE(at, 0);
    // Guards the read of the entry after the first match.
    ASSERT_LT(at + 1, n);
    EXPECT_EQ(map[at].size, 0x1000u);
    EXPECT_EQ(map[at + 1].size, 0x2000u);
    for (int i = 1; i < n; i++)
        EXPECT_LE(map[i - 1].address, map[i].address);
    // Removal goes by address alone and takes one entry per call. The 0x1000 region goes first,
    // and the second call below removes the 0x2000 one, so that neither stays behind for later
    // tests.
    kernel_remove_region(0x7660000000); // the first of the two goes
    n = kernel_regions(map, KERNEL_MAX_REGIONS);
    for (int i = 0; i < n; i++)
        if (map[i].address == 0x7660000000) {
            EXPECT_EQ(map[i].size, 0x2000u);
        }
    kernel_remove_region(0x7660000000);
}

TEST_F(Kernel, TheRegionAfterTheLastIsFatal) {
    auto body = [] {
        // The loop bound is inclusive, which makes one call more than the table holds. Even from
        // an empty table the last call has to abort and not just return false.
        for (int i = 0; i <= KERNEL_MAX_REGIONS; i++)
            kernel_add_region(0x7670000000 + 0x1000ull * i, 0x1000, 5, 3);
    };
    EXPECT_DEATH(body(), "FATAL: too many regions");
}

TEST_F(Kernel, DataRegionsAreTheWritableOnesOutsideStacksAndThreadAreas) {
    // The counts below require that the child starts with no other writable region of a qualifying
    // kind. The regions added here vanish when it exits.
    auto body = [] {
        kernel_add_region(0x7680000000, 0x1000, KMEM_CODE, KPERM_RX);
        kernel_add_region(0x7681000000, 0x1000, KMEM_CODE_DATA, KPERM_RW);
        kernel_add_region(0x7682000000, 0x1000, KMEM_STACK, KPERM_RW);
        kernel_add_region(0x7683000000, 0x1000, KMEM_THREAD_LOCAL, KPERM_RW);
        kernel_add_region(0x7684000000, 0x3000, KMEM_SHARED, KPERM_RW);
        uint64_t a[4] = {}, s[4] = {};
        // The last argument is the capacity of the arrays. Capacity 0 gives 0 and 1 gives the
        // lowest address only. Capacity 4 still gives 2, because the first region is not writable
        // and the stack and thread-local ones are excluded by their state.
        bool ok =
            kernel_data_regions(a, s, 0) == 0 && kernel_data_regions(a, s, 1) == 1 && a[0] == 0x7681000000;
        ok = ok && kernel_data_regions(a, s, 4) == 2 && a[1] == 0x7684000000 && s[1] == 0x3000;
        _exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

TEST_F(Kernel, InitRegistersTheFixedAreasAndEachModulesThreeRegions) {
    auto body = [] {
        // The module table has to be filled before kernel_init(), which derives the code and data
        // regions from it.
        g_nmodules = 1;
        g_modules[0] = GuestModule{};
        g_modules[0].name = "main";
        g_modules[0].base = GUEST_MAIN_BASE;
        g_modules[0].ro_offset = 0x10000;
        g_modules[0].data_offset = 0x18000;
        g_modules[0].image_size = 0x20000;
        kernel_init();
        KernelRegion map[16];
        int n = kernel_regions(map, 16);
        // The two offsets cut the image of 0x20000 bytes in three: executable code up to 0x10000,
        // read-only data for 0x18000 - 0x10000 = 0x8000, and writable data for the remaining
        // 0x8000. The entries stand in address order, as the listing returns them.
        KernelRegion want[] = {
            {GUEST_STUB_BASE, 0x100000, KMEM_THREAD_LOCAL, KPERM_R},
            {GUEST_TLS_BASE, 0x100000, KMEM_THREAD_LOCAL, KPERM_RW},
            {GUEST_HLE_HEAP_BASE, 0xE000000, KMEM_THREAD_LOCAL, KPERM_RW},
            {GUEST_MAIN_BASE, 0x10000, KMEM_CODE, KPERM_RX},
            {GUEST_MAIN_BASE + 0x10000, 0x8000, KMEM_CODE, KPERM_R},
            {GUEST_MAIN_BASE + 0x18000, 0x8000, KMEM_CODE_DATA, KPERM_RW},
        };
        bool ok = n == 6;
        // Checking ok in the condition keeps the loop from reading entries when the count was
        // wrong, and ends it at the first mismatch.
        for (int i = 0; ok && i < 6; i++)
            ok = map[i].address == want[i].address && map[i].size == want[i].size &&
                 map[i].state == want[i].state && map[i].permission == want[i].permission;
        // Only the module counts as used: 0x10000 + 0x8000 + 0x8000 = 0x20000. The three fixed
        // areas add nothing.
        ok = ok && kernel_used_memory() == 0x20000;
        _exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

TEST_F(Kernel, MapMemoryMakesACopyAndUnmapCopiesBack) {
    uint64_t src = scratch(0x2000), dst = GUEST_STACK_BASE + 0x20000000;
    poke(src, 0x11);
    // Mapping copies the source to the destination and registers a stack region there. Until the
    // unmap the two ranges are separate memory, so a write to one does not show in the other.
    ASSERT_EQ(svc0(0x04, {dst, src, 0x2000}), 0u);
    EXPECT_EQ(peek(dst), 0x11u);
    poke(dst, 0x22);
    EXPECT_EQ(peek(src), 0x11u); // not an alias
    MemInfo m = query(dst + 0x1000);
    EXPECT_EQ(m.base, dst);
    EXPECT_EQ(m.state, (uint32_t)KMEM_STACK);
    // Unmapping copies the destination back over the source, so 0x22 replaces 0x11, and removes
    // the region.
    ASSERT_EQ(svc0(0x05, {dst, src, 0x2000}), 0u);
    EXPECT_EQ(peek(src), 0x22u);
    EXPECT_EQ(query(dst).state, 0u);
    // In turn: a destination outside the window, a source outside it, a source that starts inside
    // and runs 0x1000 past the end, and a size that wraps. dst + ~0 is dst - 1, which a check of
    // the end address alone would accept.
    struct Case {
        uint64_t dst, src, size;
    } bad[] = {{0x1000, src, 0x1000},
               {dst, 0x1000, 0x1000},
               {GUEST_WINDOW_HI - 0x1000, src, 0x2000},
               {dst, src, ~0ull}};
    for (const Case &c : bad) {
        EXPECT_EQ(svc0(0x04, {c.dst, c.src, c.size}), KERNEL_BAD_REGION);
        EXPECT_EQ(svc0(0x05, {c.dst, c.src, c.size}), KERNEL_BAD_REGION);
    }
}

namespace {
int s_map_calls;
uint64_t s_mapped_at;
// Reads the address from the object during the callback, which shows that the kernel stores it
// before calling.
void on_map(KernelSharedMemory *m) {
    s_map_calls++;
    s_mapped_at = m->address;
}
} // namespace

TEST_F(Kernel, SharedMemoryIsZeroedMappedAndCalledBack) {
    uint32_t h, w, r;
    KernelSharedMemory *m = kernel_create_shared_memory(0x3000, on_map, &h);
    kernel_create_event_pair(&w, &r);
    uint64_t at = scratch(0x3000);
    // Dirties the third page beforehand, so that reading 0 there after the map shows that zeroing
    // covers the whole 0x3000 bytes.
    poke(at + 0x2000, 9);
    s_map_calls = 0;
    // A live handle of the wrong kind and a number without an object both fail before the callback
    // runs.
    EXPECT_EQ(svc0(0x13, {w, at, 0x3000}), KERNEL_BAD_HANDLE);
    EXPECT_EQ(svc0(0x13, {0x1234, at, 0x3000}), KERNEL_BAD_HANDLE);
    EXPECT_EQ(s_map_calls, 0);
    ASSERT_EQ(svc0(0x13, {h, at, 0x3000}), 0u);
    EXPECT_EQ(peek(at + 0x2000), 0u);
    EXPECT_EQ(m->address, at);
    EXPECT_EQ(s_map_calls, 1);
    EXPECT_EQ(s_mapped_at, at);
    MemInfo q = query(at);
    EXPECT_EQ(q.state, (uint32_t)KMEM_SHARED);
    EXPECT_EQ(q.size, 0x3000u);
    EXPECT_EQ(svc0(0x14, {0x999, at, 0x3000}), 0u); // the handle is not looked at
    EXPECT_EQ(query(at).state, 0u);
}

TEST_F(Kernel, TransferMemoryAddsNoRegion) {
    GuestCpu cpu{};
    uint64_t at = GUEST_STACK_BASE + 0x30000000;
    svc(cpu, 0x15, {0, at, 0x4000, 3});
    ASSERT_EQ(cpu.x[0], 0u);
    // The cast relies on the header standing at the start of the object. The type check below
    // confirms what kind of object it is.
    auto *t = reinterpret_cast<KernelTransferMemory *>(handle_get((uint32_t)cpu.x[1]));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->header.type, (uint32_t)KOBJ_TRANSFER_MEMORY);
    EXPECT_EQ(t->address, at);
    EXPECT_EQ(t->size, 0x4000u);
    EXPECT_EQ(query(at).state, 0u);
}

// ---- Physical memory in the alias region --------------------------------------------------

TEST_F(Kernel, PhysicalMemoryShowsInQueries) {
    // Unmapping first makes the starting state certain, and it succeeds on pages that were not
    // mapped. The state is 0 for unmapped, 1 for mapped and -1 outside the region, whose upper
    // bound is exclusive.
    ASSERT_EQ(svc0(0x2D, {GUEST_ALIAS_BASE, 0x10000}), 0u);
    EXPECT_EQ(kernel_phys_state(GUEST_ALIAS_BASE), 0);
    EXPECT_EQ(kernel_phys_state(GUEST_ALIAS_BASE - 1), -1);
    EXPECT_EQ(kernel_phys_state(GUEST_ALIAS_BASE + KERNEL_ALIAS_SIZE), -1);
    // The free run may begin below the alias region, because free space in front of the region
    // joins it. Hence the comparison and not an exact base.
    MemInfo before = query(GUEST_ALIAS_BASE + 0x5000);
    EXPECT_EQ(before.state, 0u);
    EXPECT_LE(before.base, GUEST_ALIAS_BASE);
    ASSERT_EQ(svc0(0x2C, {GUEST_ALIAS_BASE, 0x3000}), 0u);
    MemInfo m = query(GUEST_ALIAS_BASE + 0x2FFF);
    EXPECT_EQ(m.base, GUEST_ALIAS_BASE);
    EXPECT_EQ(m.size, 0x3000u);
    EXPECT_EQ(m.state, (uint32_t)KMEM_NORMAL);
    EXPECT_EQ(m.permission, (uint32_t)KPERM_RW);
    MemInfo f = query(GUEST_ALIAS_BASE + 0x3000);
    EXPECT_EQ(f.base, GUEST_ALIAS_BASE + 0x3000);
    EXPECT_EQ(f.state, 0u);
    EXPECT_EQ(kernel_phys_state(GUEST_ALIAS_BASE + 0x2000), 1);
    EXPECT_EQ(kernel_phys_state(GUEST_ALIAS_BASE + 0x3000), 0);
    // 0x3000 is the three pages just mapped, counted on top of 0x100000000. A lower bound leaves
    // room for other mapped pages.
    EXPECT_GE(kernel_heap_size(), 0x100000000ull + 0x3000);
}

// The parts of a gap outside the alias region join the free run next to them: no
// free record covers a mapped page, and walking the map by base + size meets each.
TEST_F(Kernel, GapsAroundTheAliasRegionStopAtMappedPages) {
    auto body = [] {
        const uint64_t a = GUEST_ALIAS_BASE, end = GUEST_ALIAS_BASE + KERNEL_ALIAS_SIZE;
        const uint64_t heap_end = GUEST_HEAP_BASE + 0x1000, far = 0x7700000000;
        uint64_t address = 0;
        // A heap of one page fixes where the free space below the alias region begins, namely at
        // heap_end.
        kernel_set_heap_size(0x1000, &address);
        kernel_add_region(far, 0x1000, KMEM_CODE, KPERM_R); // the gap above runs past the alias end
        kernel_map_physical(a + 0x10000, 0x2000, true);
        kernel_map_physical(end - 0x4000, 0x1000, true);
        // A query anywhere in a free run must return the whole run. a + 0x5000 lies inside the
        // alias region, yet its record starts at heap_end and stops at the first mapped page, a +
        // 0x10000. Likewise end + 0x5000 lies above the region and its record starts at end -
        // 0x3000, just after the last mapped page.
        struct Case {
            uint64_t at, base, size;
            uint32_t state;
        } cases[] = {
            {heap_end, heap_end, a + 0x10000 - heap_end, 0}, // below: up to the first mapped page
            {a + 0x5000, heap_end, a + 0x10000 - heap_end, 0},
            {a + 0x11000, a + 0x10000, 0x2000, KMEM_NORMAL},
            {a + 0x12000, a + 0x12000, end - 0x4000 - (a + 0x12000), 0},
            {end - 0x3000, end - 0x3000, far - (end - 0x3000), 0}, // the last free run goes on past the end
            {end + 0x5000, end - 0x3000, far - (end - 0x3000), 0}, // and so does the part above
        };
        bool ok = true;
        for (const Case &c : cases) {
            MemInfo m = query(c.at);
            // Mismatches go to stderr and the loop continues, so one failing run shows every wrong
            // case.
            if (m.base != c.base || m.size != c.size || m.state != c.state) {
                fprintf(stderr, "at %llx: %llx+%llx state %u\n", (unsigned long long)c.at,
                        (unsigned long long)m.base, (unsigned long long)m.size, m.state);
                ok = false;
            }
        }
        // A mapped page at either bound ends the outside part of the gap there.
        kernel_map_physical(a, 0x1000, true);
        kernel_map_physical(end - 0x1000, 0x1000, true);
        MemInfo below = query(heap_end), above = query(end);
        ok = ok && below.base == heap_end && below.size == a - heap_end && below.state == 0;
        ok = ok && above.base == end && above.size == far - end && above.state == 0;
        // A walk from the heap's end to the far region sees every mapped run.
        int mapped = 0;
        // The next address is base + size and not at + size, since a record may begin before the
        // address asked for. Free pages separate the four mapped runs, at a, a + 0x10000, end -
        // 0x4000 and end - 0x1000, so each is counted once.
        for (uint64_t at = heap_end; at < far;) {
            MemInfo m = query(at);
            if (m.state == KMEM_NORMAL) mapped++;
            at = m.base + m.size;
        }
        _exit(ok && mapped == 4 ? 0 : 1);
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

// The fault report asks for a page's state, and the fault may have come while this
// thread held the kernel lock: the answer must come all the same.
TEST_F(Kernel, PhysicalStateAnswersWithTheLockHeld) {
    auto body = [] {
        // Should the query wait for the lock this thread already holds, the alarm signal ends the
        // child and the test fails instead of hanging.
        alarm(20);
        kernel_map_physical(GUEST_ALIAS_BASE + 0x7000, 0x1000, true);
        pthread_mutex_lock(&g_klock);
        bool ok = kernel_phys_state(GUEST_ALIAS_BASE + 0x7000) == 1 && kernel_phys_state(GUEST_ALIAS_BASE) == 0;
        _exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

TEST_F(Kernel, PhysicalMemoryOutsideTheAliasRegionIsRefused) {
    const uint64_t end = GUEST_ALIAS_BASE + KERNEL_ALIAS_SIZE, mid = GUEST_ALIAS_BASE + 0x40000000;
    // The cases are an unaligned address, an unaligned size, size 0, a start below the region, an
    // end past it, and a start exactly at the end. The last size is page-aligned but wraps: base +
    // ~0xFFF is base - 0x1000.
    struct Case {
        uint64_t address, size;
    } bad[] = {
        {GUEST_ALIAS_BASE + 0x800, 0x1000},  {GUEST_ALIAS_BASE, 0x1800}, {GUEST_ALIAS_BASE, 0},
        {GUEST_ALIAS_BASE - 0x1000, 0x2000}, {end - 0x1000, 0x2000},     {end, 0x1000},
        {GUEST_ALIAS_BASE, ~0xFFFull},
    };
    for (const Case &c : bad)
        for (uint32_t call : {0x2Cu, 0x2Du})
            EXPECT_EQ(svc0(call, {c.address, c.size}), KERNEL_BAD_REGION)
                << std::hex << c.address << "+" << c.size;
    // A refused call must not map part of its range. mid lies inside the range of the wrapping
    // case, and end - 0x1000 is the valid first page of the one that runs past the end.
    EXPECT_EQ(kernel_phys_state(mid), 0);
    EXPECT_EQ(kernel_phys_state(end - 0x1000), 0);
    EXPECT_EQ(svc0(0x2C, {end - 0x1000, 0x1000}), 0u); // the last page itself is fine
    EXPECT_EQ(svc0(0x2D, {end - 0x1000, 0x1000}), 0u);
}

TEST_F(Kernel, MappingAgainKeepsContentsAndRemappingClears) {
    const uint64_t at = GUEST_ALIAS_BASE + 0x100000000ull;
    ASSERT_EQ(svc0(0x2C, {at, 0x2000}), 0u);
    poke(at, 0xAA);
    poke(at + 0x1000, 0xBB);
    // Only pages that are not yet mapped are cleared, so the two marked pages keep their values
    // while the two after them are added.
    ASSERT_EQ(svc0(0x2C, {at, 0x4000}), 0u); // overlaps the first two pages
    EXPECT_EQ(peek(at), 0xAAu);
    EXPECT_EQ(peek(at + 0x1000), 0xBBu);
    ASSERT_EQ(svc0(0x2D, {at + 0x1000, 0x1000}), 0u);
    EXPECT_EQ(kernel_phys_state(at + 0x1000), 0);
    EXPECT_EQ(peek(at + 0x1000), 0xBBu); // unmapping keeps the host page
    // The hole lies between page 0 and pages 2 and 3, which are still mapped, so the free record
    // is exactly one page long.
    MemInfo hole = query(at + 0x1000);
    EXPECT_EQ(hole.base, at + 0x1000);
    EXPECT_EQ(hole.size, 0x1000u);
    EXPECT_EQ(hole.state, 0u);
    // The same range is mapped again, but only page 1 had been unmapped, so it alone loses its
    // contents.
    ASSERT_EQ(svc0(0x2C, {at, 0x4000}), 0u);
    EXPECT_EQ(peek(at), 0xAAu);
    EXPECT_EQ(peek(at + 0x1000), 0u); // mapped anew: zeroed
}

// A host that refuses to commit (here: no mappings left) is out of memory to the
// guest, and the pages stay unmapped.
TEST_F(Kernel, ARefusedCommitIsOutOfMemory) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer needs mappings of its own";
#endif
    auto body = [] {
        // Every other page committed splits the reservation into one mapping per
        // page until the process's mapping limit is reached.
        uint64_t base = GUEST_ALIAS_BASE + 0x200000000ull;
        // Adjacent mappings with equal protection merge, hence the step of two pages. Linux allows
        // 65530 mappings per process by default, so 70000 rounds go past the limit. The later
        // commits fail, and their results are ignored.
        for (uint64_t i = 0; i < 70000; i++)
            plat_commit(base + i * 0x2000, 0x1000);
        // Far from the pages committed above and not beside any of them, so committing it needs a
        // new mapping and cannot just extend an existing one.
        uint64_t fresh = GUEST_ALIAS_BASE + 0x80000000ull + 0x5000;
        bool ok =
            kernel_map_physical(fresh, 0x1000, true) == KERNEL_OUT_OF_MEMORY && kernel_phys_state(fresh) == 0;
        uint64_t address = 0;
        ok = ok && kernel_set_heap_size(0x123000, &address) == KERNEL_OUT_OF_MEMORY;
        _exit(ok ? 0 : 1);
    };
    // Besides exiting with 0, the child must have written something containing "commit" to stderr.
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "commit");
}
