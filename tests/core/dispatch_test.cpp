// Branch dispatch over tables made here, host stubs, overrides, the registry of host
// replacements, guest_call, the host-replacement heap and function names.
#include "dispatch.h"

#include "layout.h"
#include "loader.h"
#include "plat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exercises the step from a guest address to a host function. Small hand-made tables of two
// modules, or random ones, are installed together with matching module records; then a guest
// program counter is dispatched and the function reached is recognised by the value it leaves in
// x0. Stubs, overrides, module records and tables are global to the process, and several expected
// stub addresses and override numbers count from an empty table, so those tests need a process in
// which nothing was registered before. Fatal cases run in the child process of a death test, which
// leaves the parent's state alone.
constexpr uint64_t kMain = GUEST_MAIN_BASE, kSdk = GUEST_SDK_BASE;

// Each marks x0 with its own value and keeps the mid-function entry it saw.
uint64_t g_seen_mid;
// The link register fn_lr found on entry; the guest_call test reads it.
uint64_t g_seen_lr;
void fn_a(GuestCpu *c) { c->x[0] = 0xA, g_seen_mid = c->mid_entry; }
void fn_b(GuestCpu *c) { c->x[0] = 0xB, g_seen_mid = c->mid_entry; }
void fn_c(GuestCpu *c) { c->x[0] = 0xC, g_seen_mid = c->mid_entry; }
void fn_d(GuestCpu *c) { c->x[0] = 0xD, g_seen_mid = c->mid_entry; }
void fn_e(GuestCpu *c) { c->x[0] = 0xE, g_seen_mid = c->mid_entry; }
// Leaves g_seen_mid alone and has a value unlike those of the table functions, so an override
// can't be mistaken for the function it replaces.
void fn_override(GuestCpu *c) { c->x[0] = 0x0F; }
void fn_lr(GuestCpu *c) { g_seen_lr = c->x[30], c->x[0] = 0x1F; }

// main: a at 0x1000 (clear), b at 0x1100 (may be entered inside), c at 0x1200 (may be
// entered inside, the last). sdk: d at 0x1000 (may be entered inside), an entry without
// host code at 0x1100, e at 0x1200 (clear).
const uint64_t kMainEntries[] = {kMain + 0x1000, kMain + 0x1100, kMain + 0x1200};
// The entries, functions and flags of a module are parallel arrays: index 1 is fn_b at 0x1100 with
// flag 1 in all three.
const GuestFn kMainFns[] = {fn_a, fn_b, fn_c};
const uint8_t kMainMid[] = {0, 1, 1};
const uint64_t kMainCount = 3;
const uint64_t kSdkEntries[] = {kSdk + 0x1000, kSdk + 0x1100, kSdk + 0x1200};
const GuestFn kSdkFns[] = {fn_d, nullptr, fn_e};
const uint8_t kSdkMid[] = {1, 0, 0};
const uint64_t kSdkCount = 3;
// The outer arrays are indexed by module, 0 for main and 1 for sdk, in the same order as
// g_modules.
const uint64_t *const kEntries[] = {kMainEntries, kSdkEntries};
const GuestFn *const kFns[] = {kMainFns, kSdkFns};
const uint64_t *const kCounts[] = {&kMainCount, &kSdkCount};
const uint8_t *const kMids[] = {kMainMid, kSdkMid};
// The third field is the number of modules, 2 here and 1 in the random test. The tables are
// pointers throughout, so the arrays behind them must live as long as the tables are installed.
const GamelibTables kTables = {3, GAMELIB_ID, 2, 0, kEntries, kFns, kCounts, kMids};

// The code segments end 0x1000 after each module's last entry.
void use_tables(const GamelibTables *tables = &kTables) {
    // The records are reset whole, so nothing from an earlier test remains. text_size limits how
    // far the last function can be entered inside: with 0x2000, main's 0x1FFC is still code and
    // 0x2000 is not.
    g_modules[0] = {};
    g_modules[0].name = "main", g_modules[0].base = kMain, g_modules[0].text_size = 0x2000;
    g_modules[0].image_size = 0x10000;
    g_modules[1] = {};
    g_modules[1].name = "sdk", g_modules[1].base = kSdk, g_modules[1].text_size = 0x2000;
    g_modules[1].image_size = 0x10000;
    g_nmodules = 2;
    // Installed last, when the records of both modules are complete.
    dispatch_init_tables(tables);
}

// Dispatches one address from a known state. x0 is cleared so that a value in it comes from the
// function reached, and g_seen_mid gets a value that is no entry, which tells "not written" from
// the 0 of a normal entry. x30 is left as the caller set it.
uint64_t run(uint64_t pc, GuestCpu *cpu) {
    cpu->pc = pc;
    cpu->x[0] = 0;
    cpu->mid_entry = 0;
    g_seen_mid = ~0ull;
    rt_dispatch(cpu);
    return cpu->x[0];
}

void reserve_window() {
    // Static, so the range is reserved once per process however many tests ask for it. A failed
    // ASSERT leaves this helper but not the test that called it.
    static bool reserved = plat_reserve_guest(GUEST_WINDOW_LO, GUEST_WINDOW_HI);
    ASSERT_TRUE(reserved);
}

// A pc that is an entry runs its function with mid_entry 0. A pc between entries runs the function
// before it, if that one is flagged, and hands over the pc itself: 0x1104 reaches fn_b, which sees
// kMain + 0x1104.
TEST(Dispatch, FindsEntriesAndMidFunctionEntries) {
    use_tables();
    const struct {
        const char *name;
        uint64_t pc;
        uint64_t x0;
        uint64_t mid; // the mid-function entry the function saw
    } cases[] = {
        {"first entry of main", kMain + 0x1000, 0xA, 0},
        {"inner entry of main", kMain + 0x1100, 0xB, 0},
        {"last entry of main", kMain + 0x1200, 0xC, 0},
        {"inside a flagged function", kMain + 0x1104, 0xB, kMain + 0x1104},
        {"one past main's last entry", kMain + 0x1204, 0xC, kMain + 0x1204},
        {"last word of main's code", kMain + 0x1FFC, 0xC, kMain + 0x1FFC},
        {"first entry of sdk", kSdk + 0x1000, 0xD, 0},
        {"last entry of sdk", kSdk + 0x1200, 0xE, 0},
        {"inside sdk's flagged function", kSdk + 0x1010, 0xD, kSdk + 0x1010},
        {"cached first entry again", kMain + 0x1000, 0xA, 0},
    };
    GuestCpu cpu = {};
    for (int round = 0; round < 2; round++) { // the second round runs from the cache
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(run(c.pc, &cpu), c.x0);
            EXPECT_EQ(g_seen_mid, c.mid);
        }
    }
    EXPECT_EQ(dispatch_lookup(kMain + 0x1000), (GuestFn)fn_a);
    EXPECT_EQ(dispatch_lookup(kSdk + 0x1200), (GuestFn)fn_e);
    // The plain lookup knows exact entries alone: 0x1204 gives null here although dispatch enters
    // fn_c for it, and so does an entry without host code.
    EXPECT_EQ(dispatch_lookup(kMain + 0x1204), nullptr);
    EXPECT_EQ(dispatch_lookup(kSdk + 0x1100), nullptr);
}

// Each row misses for a different reason: a clear flag, an address outside the code, an entry with
// no host function, or an address that belongs to no module or stub.
TEST(DispatchDeathTest, NoFunctionIsFatal) {
    use_tables();
    const struct {
        const char *name;
        uint64_t pc;
    } cases[] = {
        {"inside a function whose flag is clear", kMain + 0x1004},
        {"past main's code, after a flagged last function", kMain + 0x2000},
        {"below main's first entry", kMain + 0x800},
        {"the sdk entry without host code", kSdk + 0x1100},
        {"inside the sdk's clear last function", kSdk + 0x1204},
        {"a stub not registered", GUEST_STUB_BASE + 0x1000},
        {"between the modules", 0x7100000000ull},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GuestCpu cpu = {};
        // run does not touch x30, so the message must show this value. It lies 0x9990 into main,
        // past the 0x2000 bytes of code, and is therefore expected as "?+" with the whole address.
        cpu.x[30] = 0x7640009990;
        char expected[160];
        // The text is used as a regular expression, which is why the parentheses, the question
        // mark and the plus are escaped.
        snprintf(expected, sizeof expected, "FATAL: no function at %llx \\(lr=7640009990 \\?\\+7640009990\\)",
                 (unsigned long long)c.pc);
        EXPECT_DEATH(run(c.pc, &cpu), expected);
    }
}

TEST(DispatchDeathTest, WithoutModuleRecordsNothingIsEnteredInside) {
    // With no module records there is no known end of code. Exact entries still work, but 0x1204,
    // which the full set-up would enter through fn_c, becomes fatal.
    g_nmodules = 0;
    dispatch_init_tables(&kTables);
    GuestCpu cpu = {};
    EXPECT_EQ(run(kMain + 0x1200, &cpu), 0xCu);
    EXPECT_DEATH(run(kMain + 0x1204, &cpu), "FATAL: no function at 7640001204");
}

TEST(DispatchDeathTest, NoTablesAtAll) {
    // Null tables are allowed and behave as empty ones: the lookup finds nothing and dispatch is
    // fatal.
    dispatch_init_tables(nullptr);
    GuestCpu cpu = {};
    EXPECT_EQ(dispatch_lookup(kMain + 0x1000), nullptr);
    EXPECT_DEATH(run(kMain + 0x1000, &cpu), "FATAL: no function at 7640001000");
}

TEST(Dispatch, OverridesComeBeforeGeneratedFunctions) {
    use_tables();
    // hle_override returns a running number that counts accepted calls, not distinct addresses:
    // the second override of 0x1100 below still gets 3, though it has no effect.
    EXPECT_EQ(hle_override(kMain + 0x1100, fn_override, "test"), 1);
    // 0x1104 lies inside the flagged fn_b, so without this override it would be entered there.
    EXPECT_EQ(hle_override(kMain + 0x1104, fn_override, "inside"), 2);
    GuestCpu cpu = {};
    EXPECT_EQ(run(kMain + 0x1100, &cpu), 0x0Fu);
    EXPECT_EQ(run(kMain + 0x1104, &cpu), 0x0Fu);
    EXPECT_EQ(run(kMain + 0x1100, &cpu), 0x0Fu); // never cached in place of the override
    // The plain lookup does not see overrides and still answers with the generated function.
    EXPECT_EQ(dispatch_lookup(kMain + 0x1100), (GuestFn)fn_b);
    // The first override of an address wins; an override whose address shares the
    // cache entry of an entry's (16 KiB further on) leaves that entry alone.
    EXPECT_EQ(hle_override(kMain + 0x1100, fn_lr, "later"), 3);
    // 0x5200 is 0x1200 + 0x4000. It is beyond main's 0x2000 bytes of code, so nothing but the
    // override can answer for it, while 0x1200 must go on reaching fn_c.
    EXPECT_EQ(hle_override(kMain + 0x5200, fn_lr, "same cache entry as c"), 4);
    EXPECT_EQ(run(kMain + 0x1100, &cpu), 0x0Fu);
    EXPECT_EQ(run(kMain + 0x1200, &cpu), 0xCu);
    EXPECT_EQ(run(kMain + 0x5200, &cpu), 0x1Fu);
    // Many overrides, each found among the others.
    for (uint64_t i = 0; i < 500; i++) hle_override(kSdk + 0x100000 + i * 0x24, fn_override, "many");
    for (uint64_t i = 0; i < 500; i++) EXPECT_EQ(run(kSdk + 0x100000 + i * 0x24, &cpu), 0x0Fu) << i;
    EXPECT_EQ(run(kSdk + 0x1000, &cpu), 0xDu);
}

TEST(Dispatch, StubsKeepTheirFirstFunction) {
    use_tables();
    // Stubs are handed out 16 bytes apart from GUEST_STUB_BASE, so this must be the first
    // registration in the process.
    uint64_t a = hle_register("nn::a", fn_a);
    uint64_t b = hle_register("nn::b", fn_b);
    EXPECT_EQ(a, GUEST_STUB_BASE);
    EXPECT_EQ(b, GUEST_STUB_BASE + 16);
    std::string same = "nn::a"; // another copy of the text
    // Names are compared by their text, not by pointer. A second registration, with another
    // function or with null, returns the old address and changes nothing, so running a below still
    // reaches fn_a.
    EXPECT_EQ(hle_register(same.c_str(), fn_c), a);
    EXPECT_EQ(hle_register("nn::a", nullptr), a);
    GuestCpu cpu = {};
    EXPECT_EQ(run(a, &cpu), 0xAu);
    EXPECT_EQ(run(b, &cpu), 0xBu);
    // The next free slot, at 0x7080000020, has no stub yet and must be as fatal as any unknown
    // address.
    EXPECT_DEATH(run(b + 16, &cpu), "FATAL: no function at 7080000020");
}

TEST(Dispatch, UnimplementedImportLogsThreeTimesAndAnswersZero) {
    use_tables();
    uint64_t other = hle_register("nn::other", nullptr);
    // A null function marks an import without a host replacement. Its stub can be called: it logs
    // and answers 0 in x0.
    uint64_t stub = hle_register("_ZN2nn7missingEv", nullptr);
    GuestCpu cpu = {};
    testing::internal::CaptureStderr();
    for (int i = 0; i < 6; i++) {
        cpu.pc = stub;
        // x0 differs on each call, so the log shows which calls were reported: 100, 101 and 102,
        // the first three of six. run is not used here because it would clear x0.
        cpu.x[0] = 0x100 + i;
        cpu.x[1] = 7;
        cpu.x[30] = 0x7640001234;
        rt_dispatch(&cpu);
        EXPECT_EQ(cpu.x[0], 0u);
    }
    // The limit of three counts per stub, so this one still logs. Its x0 is the 0 that the last
    // call answered, and x1 and lr are left over from the loop.
    cpu.pc = other;
    rt_dispatch(&cpu);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log,
              "[hle] UNIMPLEMENTED _ZN2nn7missingEv (x0=100 x1=7 lr=7640001234) -> returning 0\n"
              "[hle] UNIMPLEMENTED _ZN2nn7missingEv (x0=101 x1=7 lr=7640001234) -> returning 0\n"
              "[hle] UNIMPLEMENTED _ZN2nn7missingEv (x0=102 x1=7 lr=7640001234) -> returning 0\n"
              "[hle] UNIMPLEMENTED nn::other (x0=0 x1=7 lr=7640001234) -> returning 0\n");
}

TEST(Dispatch, RegistersFromManyThreadsAtOnce) {
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::string> names[kThreads];
    std::vector<uint64_t> got[kThreads];
    std::atomic<uint64_t> shared_seen[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // A thread's names are complete before that thread starts, and its vector is not changed
        // afterwards.
        for (int i = 0; i < kEach; i++) names[t].push_back("thread" + std::to_string(t) + "_" + std::to_string(i));
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                got[t].push_back(hle_register(names[t][i].c_str(), fn_a));
                // Halfway through, each thread also registers the same name, so the threads may
                // meet on it. All must get one address.
                if (i == kEach / 2) shared_seen[t] = hle_register("shared", fn_b);
            }
        });
    }
    for (auto &th : threads) th.join();
    std::set<uint64_t> all;
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(shared_seen[t].load(), shared_seen[0].load());
        for (int i = 0; i < kEach; i++) {
            all.insert(got[t][i]);
            // Registering again with null serves as a lookup: it returns the address the thread
            // got.
            EXPECT_EQ(hle_register(names[t][i].c_str(), nullptr), got[t][i]);
        }
    }
    all.insert(shared_seen[0]);
    // 4 * 500 names of their own and one shared make 2001 stubs. No two names share an address,
    // and since slots are given out without gaps from the base, the last is slot 2000.
    EXPECT_EQ(all.size(), (size_t)kThreads * kEach + 1);
    EXPECT_EQ(*all.rbegin(), GUEST_STUB_BASE + 16ull * kThreads * kEach);
}

TEST(DispatchDeathTest, FullTablesAreFatal) {
    // The loop registers 4097 different names, which must be too many.
    EXPECT_DEATH(
        {
            char name[32];
            for (int i = 0; i <= 4096; i++) {
                snprintf(name, sizeof name, "stub%d", i);
                hle_register(name, fn_a);
            }
        },
        "FATAL: too many HLE stubs\n");
    // Likewise 1025 overrides, on addresses 4 bytes apart.
    EXPECT_DEATH(
        {
            for (int i = 0; i <= 1024; i++) hle_override(kMain + 4ull * i, fn_a, "full");
        },
        "FATAL: too many overrides\n");
}

// guest_call runs the function with x30 at 0 and then puts the caller's value back, while x0 keeps
// the function's result and pc stays at the address called.
TEST(Dispatch, GuestCallClearsLrWhileItRuns) {
    use_tables();
    uint64_t stub = hle_register("lr", fn_lr);
    GuestCpu cpu = {};
    cpu.x[30] = 0x7640005555;
    // Not 0, so that the 0 expected below can only have been written by fn_lr.
    g_seen_lr = 1;
    guest_call(&cpu, stub);
    EXPECT_EQ(g_seen_lr, 0u);
    EXPECT_EQ(cpu.x[30], 0x7640005555u);
    EXPECT_EQ(cpu.x[0], 0x1Fu);
    EXPECT_EQ(cpu.pc, stub);
}

TEST(DispatchDeathTest, MissingGuestSymbolIsFatal) {
    // An unknown symbol does not come back as null: the process ends and names the symbol.
    EXPECT_DEATH(guest_sym("_ZN2nn6absentEv"), "FATAL: guest symbol _ZN2nn6absentEv not found\n");
}

void hle_signal(GuestCpu *c) { c->x[0] = 1; }
void hle_clear(GuestCpu *c) { c->x[0] = 3; }
// Adds a row to the table that hle_lookup_impl searches. The two functions are compared by address
// here and not called.
HLE_IMPL("_ZN2nn2os11SignalEventEPNS0_9EventTypeE", hle_signal);
HLE_IMPL("_ZN2nn2os10ClearEventEPNS0_9EventTypeE", hle_clear);

TEST(Dispatch, LooksUpHostReplacements) {
    const char *signal = "_ZN2nn2os11SignalEventEPNS0_9EventTypeE";
    const char *clear = "_ZN2nn2os10ClearEventEPNS0_9EventTypeE";
    const struct {
        // The skip text is looked for anywhere in the symbol, with case counting. "Signal" hides
        // the first symbol and leaves the second; an empty text hides both, unlike an unset
        // variable.
        const char *skip; // VXRECOMP_HLE_SKIP; null: unset
        const char *symbol;
        GuestFn fn;
    } cases[] = {
        {nullptr, signal, hle_signal},
        {nullptr, clear, hle_clear},
        {nullptr, "_ZN2nn2os11SignalEvent", nullptr}, // exact names only
        {nullptr, "", nullptr},
        {"", signal, nullptr}, // an empty text occurs in every symbol
        {"", clear, nullptr},
        {"Signal", signal, nullptr},
        {"Signal", clear, hle_clear},
        {"signal", signal, hle_signal}, // case counts
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.skip ? c.skip : "(unset)") + " " + c.symbol);
        // The variable changes between lookups in one process, so each lookup must follow its
        // current value.
        if (c.skip)
            setenv("VXRECOMP_HLE_SKIP", c.skip, 1);
        else
            unsetenv("VXRECOMP_HLE_SKIP");
        EXPECT_EQ(hle_lookup_impl(c.symbol), c.fn);
    }
    unsetenv("VXRECOMP_HLE_SKIP");
    size_t count = 0;
    const HleImpl *rows = hle_impl_rows(&count);
    int null_rows = 0;
    // Some rows have a null symbol, so code that walks the rows has to skip those. The least count
    // of 3 is the two rows above and one such row.
    for (size_t i = 0; i < count; i++) null_rows += rows[i].symbol == nullptr;
    EXPECT_GE(count, 3u);
    EXPECT_GE(null_rows, 1); // the row that keeps the section present
}

TEST(DispatchDeathTest, HeapHandsOutRoundedZeroedMemory) {
    reserve_window();
    // Sizes are rounded up to 64 bytes: 1 takes 64, 65 takes 128 and 64 takes 64. The first block
    // is expected at the heap's base, so nothing may have been allocated before.
    uint64_t a = hle_alloc(1);
    uint64_t b = hle_alloc(65);
    uint64_t c = hle_alloc(64);
    EXPECT_EQ(a, GUEST_HLE_HEAP_BASE);
    EXPECT_EQ(b, a + 64);
    EXPECT_EQ(c, b + 128);
    auto *bytes = (unsigned char *)(uintptr_t)b;
    EXPECT_EQ(std::count(bytes, bytes + 65, 0), 65);
    memset(bytes, 0xFF, 65);
    // 64 + 128 + 64 = 256 bytes, the rounded sizes and not the ones asked for.
    uint64_t in_use = c + 64 - GUEST_HLE_HEAP_BASE;
    // The largest possible size would wrap round to 0 when rounded up to 64, so it shows that the
    // heap refuses it and does not hand out an empty block.
    EXPECT_DEATH(hle_alloc(~0ull), "FATAL: HLE heap exhausted \\(asked for 18446744073709551615 bytes, " +
                                       std::to_string(in_use) + " in use\\)");
    uint64_t rest = GUEST_HLE_HEAP_END - (c + 64);
    // One byte too many. This runs in the child, so the parent's heap does not move and the next
    // line can still take the exact rest.
    EXPECT_DEATH(hle_alloc(rest + 1), "asked for " + std::to_string(rest + 1) + " bytes");
    uint64_t last = hle_alloc(rest); // ends exactly at the heap's end
    EXPECT_EQ(last + rest, GUEST_HLE_HEAP_END);
    // Reading the very last byte shows that memory is there up to the end, and zeroed.
    EXPECT_EQ(*(volatile unsigned char *)(uintptr_t)(GUEST_HLE_HEAP_END - 1), 0);
    EXPECT_DEATH(hle_alloc(1), "FATAL: HLE heap exhausted \\(asked for 1 bytes, 234881024 in use\\)");
}

TEST(Dispatch, NamesGeneratedFunctionsByTheirEntry) {
    // Host addresses only: the functions are named, never called.
    const uint64_t entries[] = {kMain + 0x1000, kMain + 0x2000};
    // The two functions of main have the one of sdk between them in host memory, so the search
    // must order functions across modules and not within one.
    const GuestFn fns[] = {(GuestFn)0x50000000, (GuestFn)0x50300000};
    const uint64_t sdk_entries[] = {kSdk + 0x1000};
    const GuestFn sdk_fns[] = {(GuestFn)0x50100000};
    const uint8_t mid[] = {0, 0};
    const uint64_t count = 2, sdk_count = 1;
    const uint64_t *const e[] = {entries, sdk_entries};
    const GuestFn *const f[] = {fns, sdk_fns};
    const uint64_t *const n[] = {&count, &sdk_count};
    const uint8_t *const m[] = {mid, mid};
    const GamelibTables tables = {3, GAMELIB_ID, 2, 0, e, f, n, m};
    use_tables(&tables);
    const struct {
        // A function's name covers its start and up to 0x100000 bytes after it, unless another
        // function begins sooner: 0x50200000 still belongs to the sdk function at 0x50100000, one
        // byte more has no name.
        uintptr_t host;
        const char *name;
        uint64_t offset;
    } cases[] = {
        {0x4FFFFFFF, nullptr, 0},
        {0x50000000, "f_7640001000", 0},
        {0x500FFFFF, "f_7640001000", 0xFFFFF},
        {0x50100000, "f_7006001000", 0}, // the sdk's function lies between main's two
        {0x50200000, "f_7006001000", 0x100000},
        {0x50200001, nullptr, 0},
        {0x50300000, "f_7640002000", 0},
        {0x50400000, "f_7640002000", 0x100000},
        {0x50400001, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        // A value that no row expects, so an offset left unwritten is noticed.
        uint64_t offset = 77;
        const char *name = rt_host_fn_name((const void *)c.host, &offset);
        if (!c.name) {
            EXPECT_EQ(name, nullptr);
            continue;
        }
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(offset, c.offset);
        // The offset pointer may be null when only the name is wanted.
        EXPECT_STREQ(rt_host_fn_name((const void *)c.host, nullptr), c.name);
    }
}

// The search over the entries against a plain binary search over the same table,
// for tables of many shapes: even, dense, sparse, clustered, tiny, with entries
// that have no host code and flags drawn at random.
template <int N> void pool_fn(GuestCpu *c) { c->x[0] = 0x100 + N, g_seen_mid = c->mid_entry; }
// Entry i gets function i % 8, so landing on a neighbouring entry shows in x0. The values start at
// 0x100, which keeps 0 free to mean that nothing is entered.
const GuestFn kPool[] = {pool_fn<0>, pool_fn<1>, pool_fn<2>, pool_fn<3>,
                         pool_fn<4>, pool_fn<5>, pool_fn<6>, pool_fn<7>};

// Owns the arrays that GamelibTables merely points to, and must outlive their use. The count is a
// member because the tables take its address.
struct RandomTable {
    std::vector<uint64_t> entries;
    std::vector<GuestFn> fns;
    std::vector<uint8_t> mid;
    uint64_t count;
};

// Builds a table of count entries from kMain + 0x1000 upwards. Each gap is at least 4, so the
// entries are strictly ascending and word-aligned, which the searches rely on.
RandomTable random_table(std::mt19937_64 &rng, uint64_t count, int shape) {
    RandomTable t;
    uint64_t at = kMain + 0x1000;
    for (uint64_t i = 0; i < count; i++) {
        t.entries.push_back(at);
        uint64_t gap;
        switch (shape) {
        case 0: gap = 0x40; break;                                    // even
        case 1: gap = 4; break;                                       // every word an entry
        // Gaps from 4 bytes to 0x100000.
        case 2: gap = 4 * (1 + rng() % 0x40000); break;               // sparse
        // About one gap in 64 is a jump of 0x100000; the others are 4 to 16 bytes.
        default: gap = rng() % 64 ? 4 * (1 + rng() % 4) : 0x100000; // dense clusters far apart
        }
        at += gap;
        // About one entry in 20 has no host code. The pool index still follows i, so the expected
        // value can be worked out from the position alone.
        t.fns.push_back(rng() % 20 ? kPool[i % 8] : nullptr);
        t.mid.push_back(rng() % 2);
    }
    t.count = count;
    return t;
}

// What rt_dispatch must enter for pc (x0 of the pool function, 0: nothing) and the
// mid-function entry it must see.
std::pair<uint64_t, uint64_t> expected_entry(const RandomTable &t, uint64_t pc, uint64_t code_hi) {
    const uint64_t *begin = t.entries.data(), *end = begin + t.count;
    const uint64_t *at = std::lower_bound(begin, end, pc);
    // An entry without host code does not return here. It falls through, finds itself as the
    // function before pc and ends as "nothing".
    if (at != end && *at == pc && t.fns[at - begin])
        return {0x100 + (uint64_t)(at - begin) % 8, 0};
    if (pc < t.entries[0] || pc >= code_hi) return {0, 0};
    // The last entry at or below pc. The check above made sure that pc is not below the first
    // entry, so the subtraction can't go under 0.
    uint64_t i = (uint64_t)(std::upper_bound(begin, end, pc) - begin) - 1;
    if (t.mid[i] && t.fns[i]) return {0x100 + i % 8, pc};
    return {0, 0};
}

TEST(Dispatch, SearchAgreesWithPlainBinarySearch) {
    // The fixed seed gives the same tables and addresses on every run, so a mismatch can be
    // repeated.
    std::mt19937_64 rng(2026);
    const struct {
        uint64_t count;
        int shape;
    } tables[] = {{1, 0}, {2, 2}, {3, 1}, {5, 3}, {4096, 0}, {20000, 1}, {20000, 2}, {20000, 3}, {100000, 3}};
    for (const auto &shape : tables) {
        SCOPED_TRACE(testing::Message() << shape.count << " entries, shape " << shape.shape);
        RandomTable t = random_table(rng, shape.count, shape.shape);
        const uint64_t *e[] = {t.entries.data()};
        const GuestFn *f[] = {t.fns.data()};
        const uint64_t *n[] = {&t.count};
        const uint8_t *m[] = {t.mid.data()};
        GamelibTables tables = {3, GAMELIB_ID, 1, 0, e, f, n, m};
        g_modules[0] = {};
        g_modules[0].name = "main", g_modules[0].base = kMain;
        // Code ends 0x100 after the last entry, leaving room for addresses inside the last
        // function.
        g_modules[0].text_size = t.entries.back() - kMain + 0x100;
        g_nmodules = 1;
        dispatch_init_tables(&tables);
        uint64_t code_hi = kMain + g_modules[0].text_size;

        std::vector<uint64_t> pcs;
        for (uint64_t i = 0; i < 4000; i++) {
            uint64_t entry = t.entries[rng() % t.count];
            pcs.push_back(entry);
            // The words beside an entry are where a search is easily one off. Depending on the
            // shape they are inside a function, another entry or outside the code.
            pcs.push_back(entry + 4);
            pcs.push_back(entry - 4);
            uint64_t span = code_hi - t.entries[0] + 0x200;
            // Spreads addresses from 0x100 below the first entry to 0x100 past the end of the
            // code, rounded down to whole words, so both outsides are tried too.
            pcs.push_back((t.entries[0] - 0x100 + rng() % span) & ~3ull);
        }
        pcs.push_back(t.entries[0]);
        pcs.push_back(t.entries.back());
        // The last word of code, which belongs to the last entry.
        pcs.push_back(code_hi - 4);

        int mismatches = 0;
        // A thread of its own, so that no cache entry of an earlier table answers.
        std::thread([&] {
            GuestCpu cpu = {};
            for (uint64_t pc : pcs) {
                const uint64_t *at = std::lower_bound(t.entries.data(), t.entries.data() + t.count, pc);
                // What the plain lookup must return: the function at exactly this address, or
                // null, also where the entry has no host code.
                GuestFn exact = at != t.entries.data() + t.count && *at == pc ? t.fns[at - t.entries.data()] : nullptr;
                auto [x0, mid] = expected_entry(t, pc, code_hi);
                bool ok = dispatch_lookup(pc) == exact;
                // Dispatch runs only where a function is expected, since a miss would end the
                // process; for the rest the lookup alone is compared. The order in the condition
                // matters: run must come before g_seen_mid is read.
                if (x0) ok = ok && run(pc, &cpu) == x0 && g_seen_mid == mid;
                // All mismatches are counted, but no more than the first five are printed for each
                // table.
                if (!ok && ++mismatches <= 5) ADD_FAILURE() << "pc " << std::hex << pc;
            }
        }).join();
        EXPECT_EQ(mismatches, 0);
    }
}

} // namespace
