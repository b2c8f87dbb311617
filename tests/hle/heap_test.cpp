// The heap wrappers over made-up SDK heap functions: the unit heaps' host blocks and
// their scale, what destroying frees, and the once-per-caller failure lines.
#include "guest_sdk.h"

#include "dispatch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the heap wrappers on a bare register set, with made-up SDK functions behind them that note
// their arguments or answer 0. call() looks a wrapper up by its mangled symbol and the wrapper
// goes on to the SDK function of the same name. The tests then compare three things: the registers
// the SDK saw, the memory malloc holds mapped, and the lines on stderr. The made-up SDK has to be
// registered before a wrapper runs, which call() sees to.
const char *const kCreateUnit = "_ZN2nn4lmem14CreateUnitHeapEPvmmiiPNS0_6detail8HeapHeadE";
const char *const kDestroyUnit = "_ZN2nn4lmem15DestroyUnitHeapEPNS0_6detail8HeapHeadE";
const char *const kAllocUnit = "_ZN2nn4lmem20AllocateFromUnitHeapEPNS0_6detail8HeapHeadE";
const char *const kCreateFrame = "_ZN2nn4lmem15CreateFrameHeapEPvmi";
const char *const kAllocFrame = "_ZN2nn4lmem21AllocateFromFrameHeapEPNS0_6detail8HeapHeadEmi";
const char *const kStdInit = "_ZN2nn3mem17StandardAllocator10InitializeEPvm";
const char *const kStdInitB = "_ZN2nn3mem17StandardAllocator10InitializeEPvmb";
const char *const kStdAlloc = "_ZN2nn3mem17StandardAllocator8AllocateEm";
const char *const kStdAllocAligned = "_ZN2nn3mem17StandardAllocator8AllocateEmm";

// What the made-up SDK saw and answers.
struct Seen {
    // The registers as the wrapper passed them on, which may differ from what the caller gave; lr
    // is x30.
    uint64_t x0, x1, x2, lr;
    int calls;
};
Seen g_create, g_destroy;
bool g_create_returns_zero;

// Each call overwrites the arguments but carries the count on. Left alone, x0 still holds the
// block's address and so serves as the returned heap.
void sdk_create_unit(GuestCpu *c) {
    g_create = {c->x[0], c->x[1], c->x[2], c->x[30], g_create.calls + 1};
    if (g_create_returns_zero) c->x[0] = 0; // the head was placed at x5
}
void sdk_destroy_unit(GuestCpu *c) { g_destroy = {c->x[0], 0, 0, 0, g_destroy.calls + 1}; }
// A zero in x0 is a null pointer to the caller, which is how an allocation reports failure.
void sdk_fails(GuestCpu *c) { c->x[0] = 0; }
void sdk_nothing(GuestCpu *) {}

// Made on first use and kept until the process ends. The language runs the initialisation of a
// local static once, even with several threads calling.
GuestSdk &sdk() {
    static GuestSdk s({{kCreateUnit, sdk_create_unit},
                       {kDestroyUnit, sdk_destroy_unit},
                       {kAllocUnit, sdk_fails},
                       {kCreateFrame, sdk_nothing},
                       {kAllocFrame, sdk_fails},
                       {kStdInit, sdk_nothing},
                       {kStdInitB, sdk_nothing},
                       {kStdAlloc, sdk_fails},
                       {kStdAllocAligned, sdk_fails}});
    return s;
}

// x5 is the sixth argument, the heap head of the unit heap's create; x3 and x4 stay 0. Since the
// wrapper runs the SDK function with another lr, the check makes sure that the caller's is put
// back.
GuestCpu call(const char *symbol, uint64_t x0, uint64_t x1, uint64_t x2, uint64_t lr, uint64_t x5 = 0) {
    sdk();
    GuestFn fn = hle_lookup_impl(symbol);
    EXPECT_NE(fn, nullptr) << symbol;
    GuestCpu cpu = {};
    cpu.x[0] = x0, cpu.x[1] = x1, cpu.x[2] = x2, cpu.x[5] = x5, cpu.x[30] = lr;
    if (fn) fn(&cpu);
    EXPECT_EQ(cpu.x[30], lr) << "the caller's lr is kept";
    return cpu;
}

// Bytes of large blocks the C library's malloc holds mapped: how a test sees that a
// host block was freed. Sanitizers bring an allocator of their own, which keeps no
// such count; there the frees go unchecked.
size_t mapped_bytes() { return mallinfo2().hblkhd; }
// Tried once with 4 MiB: if the count doesn't grow by at least that much, the allocator in use
// doesn't keep it and the checks on it are skipped.
bool malloc_counts_maps() {
    static const bool counts = [] {
        size_t before = mapped_bytes();
        void *probe = malloc(1 << 22);
        bool grew = mapped_bytes() >= before + (1 << 22);
        free(probe);
        return grew;
    }();
    return counts;
}
// An exact comparison, so no other large block may be mapped or freed between taking the count and
// this check.
void expect_mapped(size_t bytes) {
    if (malloc_counts_maps()) {
        EXPECT_EQ(mapped_bytes(), bytes);
    }
}
// A lower bound, because alignment and whole pages can make the mapping larger than the bytes
// asked for.
void expect_mapped_at_least(size_t bytes) {
    if (malloc_counts_maps()) {
        EXPECT_GE(mapped_bytes(), bytes);
    }
}

size_t count(const std::string &text, const std::string &line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
    return n;
}

// Stands for the memory a guest hands to a heap. The vector is not resized, so its address holds
// for the whole run.
std::vector<uint8_t> g_guest_memory(0x10000);
uint64_t guest_memory() { return (uint64_t)(uintptr_t)g_guest_memory.data(); }

TEST(Heaps, UnitHeapGetsAScaledZeroedHostBlockThatDestroyFrees) {
    setenv("VXRECOMP_LOG_HEAPS", "", 1);
    unsetenv("VXRECOMP_UNIT_HEAP_SCALE");
    size_t before = mapped_bytes();
    testing::internal::CaptureStderr();
    GuestCpu cpu = call(kCreateUnit, guest_memory(), 0x10000, 0x40, 0x7640001234);
    std::string err = testing::internal::GetCapturedStderr();
    uint64_t block = g_create.x0;
    EXPECT_NE(block, guest_memory());
    EXPECT_EQ(block % 4096, 0u);
    // Without a setting the scale is 4: 0x10000 bytes become 0x40000. The unit size stays as it
    // was, and the log counts the units before scaling, 0x10000 / 0x40 = 1024.
    EXPECT_EQ(g_create.x1, 0x40000u);
    EXPECT_EQ(g_create.x2, 0x40u);
    EXPECT_EQ(g_create.lr, 0u) << "the SDK runs with lr 0 under guest_call";
    EXPECT_EQ(cpu.x[0], block);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(block);
    // Samples the first and the last byte of each of the 64 pages; the OR is 0 just when both are.
    for (uint64_t i = 0; i < 0x40000; i += 0x1000) ASSERT_EQ(bytes[i] | bytes[i + 0xFFF], 0) << i;
    char line[160];
    snprintf(line, sizeof line, "[heaps] unit heap 0x10000 bytes, unit 0x40 (1024 units, x4) from lr 7640001234 -> %llx\n",
             (unsigned long long)block);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    expect_mapped_at_least(before + 0x40000);

    // A heap that got no block (unit 0): its destroy passes through and frees nothing.
    call(kCreateUnit, guest_memory(), 0x10000, 0, 0x7640001238);
    EXPECT_EQ(g_create.x0, guest_memory());
    EXPECT_EQ(g_create.x1, 0x10000u);
    // Taken again here because the first heap's block is still mapped and has to stay so through
    // the next destroy.
    size_t with_block = mapped_bytes();
    call(kDestroyUnit, guest_memory(), 0, 0, 0x764000123c);
    EXPECT_EQ(g_destroy.x0, guest_memory());
    expect_mapped(with_block);

    call(kDestroyUnit, block, 0, 0, 0x7640001240);
    // Both destroys reached the SDK, the one that passed through and the one that freed a block.
    EXPECT_EQ(g_destroy.calls, 2);
    expect_mapped(before);
    call(kDestroyUnit, block, 0, 0, 0x7640001240); // a second destroy frees nothing twice
    expect_mapped(before);
}

TEST(Heaps, UnitHeapPlacedByItsHeadArgumentIsRecordedByIt) {
    unsetenv("VXRECOMP_UNIT_HEAP_SCALE");
    size_t before = mapped_bytes();
    g_create_returns_zero = true;
    call(kCreateUnit, guest_memory(), 0x10000, 0x40, 0x7640001234, 0x7240000100);
    EXPECT_NE(g_create.x0, guest_memory());
    expect_mapped_at_least(before + 0x40000);
    // Create answered 0, so the guest knows this heap by its head argument. The block must be
    // found and freed under that address.
    call(kDestroyUnit, 0x7240000100, 0, 0, 0x7640001240);
    expect_mapped(before);
}

TEST(Heaps, ScaleOneLeavesTheGuestsMemory) {
    setenv("VXRECOMP_UNIT_HEAP_SCALE", "1", 1);
    setenv("VXRECOMP_LOG_HEAPS", "1", 1);
    testing::internal::CaptureStderr();
    GuestCpu cpu = call(kCreateUnit, guest_memory(), 0x10000, 0x40, 0x7640001234);
    std::string err = testing::internal::GetCapturedStderr();
    // With a scale of 1 the guest's own address and size go through unchanged, and the line is
    // still logged, with x1.
    EXPECT_EQ(g_create.x0, guest_memory());
    EXPECT_EQ(g_create.x1, 0x10000u);
    EXPECT_EQ(cpu.x[0], guest_memory());
    EXPECT_NE(err.find("(1024 units, x1) from lr 7640001234"), std::string::npos) << err;
}

TEST(Heaps, OtherHeapsAreOnlyLogged) {
    setenv("VXRECOMP_LOG_HEAPS", "1", 1);
    testing::internal::CaptureStderr();
    call(kCreateFrame, guest_memory(), 0x2000, 0, 0x7640000010);
    // These are member functions: the object takes x0, which moves the memory to x1 and the size
    // to x2, one register later than for the frame heap.
    call(kStdInit, 0x7240000000, guest_memory(), 0x8000, 0x7640000020);
    call(kStdInitB, 0x7240000000, guest_memory(), 0x9000, 0x7640000030);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[heaps] frame heap 0x2000 bytes from lr 7640000010\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[heaps] standard allocator 0x8000 bytes from lr 7640000020\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[heaps] standard allocator 0x9000 bytes (b) from lr 7640000030\n"), std::string::npos) << err;
}

TEST(Heaps, AFailingCallerIsLoggedOnce) {
    // The unit allocation takes a heap and no size, so its line shows x0, the heap's address, as
    // the size. The others show x1. The lr in each line follows from the case's place: the first
    // is 0x7640000100 and each case adds 0x100.
    const struct {
        const char *symbol;
        uint64_t x0, x1;
        const char *line; // null: no failure
    } cases[] = {
        {kAllocUnit, 0x7240000100, 0, "[heaps] unit heap allocation FAILED (size 0x7240000100) from lr 7640000100\n"},
        {kAllocFrame, 0x7240000200, 0x30, "[heaps] frame heap allocation FAILED (size 0x30) from lr 7640000200\n"},
        {kStdAlloc, 0x7240000300, 0x40, "[heaps] standard allocation FAILED (size 0x40) from lr 7640000300\n"},
        {kStdAllocAligned, 0x7240000400, 0x50,
         "[heaps] standard allocation (aligned) FAILED (size 0x50) from lr 7640000400\n"},
        {kStdAlloc, 0x7240000300, 0, nullptr}, // nothing asked, nothing failed
    };
    uint64_t lr = 0x7640000100;
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        // The case without a line gets an lr that has not failed before, so that its silence comes
        // from the size of 0 and not from a caller already logged.
        for (int i = 0; i < 3; i++) call(c.symbol, c.x0, c.x1, 0, c.line ? lr : 0x7640009999);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.line) {
            EXPECT_EQ(count(err, c.line), 1u) << err;
        } else {
            EXPECT_EQ(err.find("FAILED"), std::string::npos) << err;
        }
        lr += 0x100;
    }
}

TEST(Heaps, PastSixtyFourCallersEachFailureIsLogged) {
    testing::internal::CaptureStderr();
    for (uint64_t i = 0; i < 64; i++) call(kStdAlloc, 0, 0x10, 0, 0x7640010000 + 4 * i);
    // 64 callers are remembered. This is the 65th, so it can't be recognised and its three
    // failures give three lines, 67 in all.
    for (int repeat = 0; repeat < 3; repeat++) call(kStdAlloc, 0, 0x10, 0, 0x7640020000);
    call(kStdAlloc, 0, 0x10, 0, 0x7640010000); // one of the 64: still once
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "FAILED"), 64u + 3u) << err;
    EXPECT_EQ(count(err, "from lr 7640020000\n"), 3u);
}

TEST(Heaps, TwoThreadsFailingAtOnceLogEachCallerOnce) {
    sdk();
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++)
        threads.emplace_back([] {
            // Both threads go through the same 32 callers, so 4000 failures must come down to 32
            // lines; a check and a record that aren't one step would give more.
            for (int i = 0; i < 2000; i++) call(kAllocFrame, 0, 0x20, 0, 0x7640030000 + 4 * (i % 32));
        });
    for (auto &t : threads) t.join();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "FAILED"), 32u) << err;
}

TEST(HeapsDeathTest, AMissingSdkFunctionIsFatal) {
    static GuestSdk empty({});
    // The wrapper itself is found even with an empty SDK; the fatal error comes when it runs and
    // looks for the function behind it.
    GuestFn fn = hle_lookup_impl(kCreateFrame);
    ASSERT_NE(fn, nullptr);
    GuestCpu cpu = {};
    // The call runs in a child process, so the test itself survives the exit and can match the
    // message.
    EXPECT_DEATH(fn(&cpu), "FATAL: heaps: no SDK implementation of _ZN2nn4lmem15CreateFrameHeapEPvmi\n");
}

} // namespace
