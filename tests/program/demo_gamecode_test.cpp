// The demo title's game code loaded into this process: its tables are accepted, they
// hold every function of demo/functions.txt, and its nn::init::Start runs the
// modules' initialisers through the start-up stubs and then nnMain.
#include "dispatch.h"
#include "gamelib.h"
#include "layout.h"
#include "loader.h"
#include "plat.h"
#include "rtld.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char *kDemoLib = QUILL_BINARY_DIR "/demo/quillgame.dll";

struct DemoFunction {
    uint64_t address;
    bool mid;
    std::string symbol;
};

std::vector<DemoFunction> demo_functions() {
    std::ifstream f(QUILL_SOURCE_DIR "/demo/functions.txt");
    std::vector<DemoFunction> out;
    for (std::string line; std::getline(f, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        std::string module, offset, flags, symbol;
        s >> module >> offset >> flags >> symbol;
        uint64_t base = module == "main" ? GUEST_MAIN_BASE : GUEST_SDK_BASE;
        out.push_back({base + std::stoull(offset, nullptr, 16), flags == "m", symbol});
    }
    return out;
}

void load_demo() {
    setenv("VXRECOMP_GAME_LIB", kDemoLib, 1);
    char reason[512] = "";
    ASSERT_TRUE(gamelib_load(nullptr, reason, sizeof reason)) << reason;
    ASSERT_NE(gamelib_tables(), nullptr);
}

// What the module loader would leave: main without DT_INIT and a two-entry init
// array; the sdk with both DT_INIT and a one-entry init array.
void place_modules() {
    ASSERT_TRUE(plat_reserve_guest(GUEST_WINDOW_LO, GUEST_WINDOW_HI));
    const struct {
        const char *name;
        uint64_t base, init;
        std::vector<uint64_t> init_array;
    } modules[] = {
        {"main", GUEST_MAIN_BASE, 0, {GUEST_MAIN_BASE + 0x1200, 0, GUEST_MAIN_BASE + 0x1300}},
        {"sdk", GUEST_SDK_BASE, GUEST_SDK_BASE + 0x1000, {GUEST_SDK_BASE + 0x1100}},
    };
    for (int i = 0; i < 2; i++) {
        GuestModule &m = g_modules[i];
        m = {};
        m.name = modules[i].name;
        m.base = modules[i].base;
        m.image_size = 0x10000;
        m.text_offset = 0;
        m.text_size = 0x4000;
        m.init = modules[i].init;
        m.init_array = m.base + 0x8000;
        m.init_array_size = 8 * modules[i].init_array.size();
        ASSERT_TRUE(plat_commit(m.init_array, 0x1000));
        memcpy((void *)(uintptr_t)m.init_array, modules[i].init_array.data(), m.init_array_size);
    }
    g_nmodules = 2;
}

TEST(DemoGamecode, ItsIdentifierFileMatchesThisBuild) { EXPECT_TRUE(gamelib_current(kDemoLib)); }

TEST(DemoGamecode, TablesHoldEveryListedFunction) {
    load_demo();
    place_modules();
    dispatch_init();
    std::vector<DemoFunction> functions = demo_functions();
    ASSERT_GE(functions.size(), 9u);
    for (const DemoFunction &f : functions) {
        SCOPED_TRACE(f.symbol);
        GuestFn fn = dispatch_lookup(f.address);
        ASSERT_NE(fn, nullptr);
        uint64_t offset = 1;
        const char *name = rt_host_fn_name((const void *)fn, &offset);
        ASSERT_NE(name, nullptr);
        char expected[32];
        snprintf(expected, sizeof expected, "f_%llx", (unsigned long long)f.address);
        EXPECT_STREQ(name, expected);
        EXPECT_EQ(offset, 0u);
    }
}

TEST(DemoGamecode, StartRunsTheInitialisersThenMain) {
    load_demo();
    place_modules();
    dispatch_init();
    uint64_t init_sdk = hle_register("<rtld_init_sdk>", rtld_init_sdk);
    uint64_t init_main = hle_register("<rtld_init_main>", rtld_init_main);
    uint64_t fini = hle_register("<rtld_fini>", rtld_fini);
    // demo_run drives the kernel and ends the process: here it only notes its call.
    static uint64_t s_run_handle;
    hle_override(GUEST_MAIN_BASE + 0x1600, [](GuestCpu *c) { s_run_handle = c->x[0]; }, "test");

    GuestCpu cpu = {};
    uint64_t stack = hle_alloc(0x10000) + 0x10000;
    cpu.sp = stack;
    cpu.x[0] = 0x101; // the main thread's handle
    cpu.x[2] = init_sdk;
    cpu.x[3] = init_main;
    cpu.x[4] = fini;
    cpu.x[19] = 0x1919;
    cpu.x[30] = 0x7777;
    testing::internal::CaptureStderr();
    guest_call(&cpu, GUEST_MAIN_BASE + 0x1000);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_NE(log.find("init sdk (DT_INIT 7006001000, 1 init_array entries)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("init main (DT_INIT 0, 3 init_array entries)\n"), std::string::npos) << log;
    void *lib = dlopen(kDemoLib, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto *trace = (const uint64_t *)dlsym(lib, "demo_trace");
    auto *count = (const uint32_t *)dlsym(lib, "demo_trace_count");
    ASSERT_TRUE(trace && count);
    std::vector<uint64_t> ran(trace, trace + *count);
    const std::vector<uint64_t> expected = {
        GUEST_MAIN_BASE + 0x1000, // nn::init::Start
        GUEST_SDK_BASE + 0x1000,  // the sdk's DT_INIT, not its init array
        GUEST_MAIN_BASE + 0x1200, // main's init array, skipping its empty entry
        GUEST_MAIN_BASE + 0x1300,
        GUEST_MAIN_BASE + 0x1100, // nnMain
        GUEST_MAIN_BASE + 0x1500, // through a register
        GUEST_MAIN_BASE + 0x1410, // inside demo_mid_entry
        GUEST_SDK_BASE + 0x1200,  // into the other module
    };
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(s_run_handle, 0x101u); // demo_run gets the main thread's handle
    EXPECT_EQ(cpu.x[0], 0x3120u);
    EXPECT_EQ(cpu.x[19], 0x1919u); // callee-saved registers come back from the guest stack
    EXPECT_EQ(cpu.sp, stack);
    EXPECT_EQ(cpu.x[30], 0x7777u);
    EXPECT_EQ(cpu.mid_entry, 0u);
}

TEST(DemoGamecode, InitArrayOutsideTheModuleIsNotRead) {
    place_modules();
    g_modules[0].init_array = g_modules[0].base + g_modules[0].image_size - 8;
    g_modules[0].init_array_size = 16;
    GuestCpu cpu = {};
    testing::internal::CaptureStderr();
    rtld_init_main(&cpu);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("init main: the init array at 764000fff8 lies outside the module\n"), std::string::npos) << log;
    rtld_fini(&cpu);
}

// A game-code library is linked against these: the program must export each, built
// or standing in, or the library does not load.
TEST(DemoGamecode, ProgramExportsWhatGeneratedCodeCalls) {
    const char *names[] = {"rt_dispatch", "rt_svc",      "rt_udf",          "rt_brk",          "rt_cvt_note",
                           "watch_arm",   "fnprof_hit",  "g_fnprof",        "g_watch_lo",      "g_watch_hi",
                           "game_files_open", "game_files_read", "game_files_size", "game_files_close"};
    for (const char *name : names) EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

} // namespace
