// The fatal and fault reports, each crash in a process of its own (death tests), and
// the memory watch and conversion notes, which do not end the process.
#include "crash.h"

#include "layout.h"
#include "plat.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

void reserve_window() {
    static bool reserved = plat_reserve_guest(GUEST_WINDOW_LO, GUEST_WINDOW_HI);
    ASSERT_TRUE(reserved);
    crash_handler_install();
}

class CrashDeath : public testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        unsetenv("DISPLAY"); // no message box from the fatal notice
    }
};

TEST_F(CrashDeath, ReportsEndByAbort) {
    struct Case {
        const char *name;
        void (*crash)();
        const char *pattern; // what stderr must show, in order
    } cases[] = {
        {"host null dereference",
         [] {
             reserve_window();
             *(volatile int *)nullptr = 1;
         },
         "\\*\\*\\* SIGSEGV \\(code 1\\) accessing 0\n    host pc [0-9a-f]+ \\(.*\\)\n    host lr [0-9a-f]+ \\(.*\\)\n"
         "host backtrace \\(guest functions are f_<addr>\\):\n.*"
         "\\[crash\\] Quillrun2 stopped because of: SIGSEGV \\(code 1\\) accessing 0 at "},
        {"access outside the window",
         [] {
             reserve_window();
             *(volatile int *)(GUEST_WINDOW_HI + 0x1000) = 1;
         },
         "\\*\\*\\* SIGSEGV \\(code 1\\) accessing 0x7740001000\n"},
        {"undefined instruction",
         [] {
             reserve_window();
             GuestCpu cpu{};
             rt_udf(&cpu, 0x7640001234);
         },
         "FATAL: undefined instruction / trap at 7640001234\nhost backtrace"},
        {"brk",
         [] {
             reserve_window();
             GuestCpu cpu{};
             rt_brk(&cpu, 0x3e8, 0x7640005678);
         },
         "FATAL: brk #1000 at 7640005678\nhost backtrace"},
        {"crash test switch",
         [] {
             reserve_window();
             setenv("VXRECOMP_CRASH_TEST", "1", 1);
             rt_crash_test();
         },
         "\\*\\*\\* SIGSEGV \\(code 1\\) accessing 0\n"},
        {"fault on a reserved page that can't be committed reports the window's state",
         [] {
             reserve_window();
             // A watched page is restricted: with no watch armed, its fault is unresolved.
             plat_protect(GUEST_HEAP_BASE, 0x1000, 0);
             *(volatile int *)GUEST_HEAP_BASE = 1;
         },
         "\\*\\*\\* SIGSEGV \\(code 2\\) accessing 0x7240000000\n.*    guest memory: committed, protection "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(c.crash(), testing::KilledBySignal(SIGABRT), c.pattern);
    }
}

TEST_F(CrashDeath, CrashTestSwitchOffDoesNothing) {
    unsetenv("VXRECOMP_CRASH_TEST");
    rt_crash_test();
    SUCCEED();
}

TEST(Watch, NamesEachAccessorOnceAndLetsTheAccessComplete) {
    reserve_window();
    const uint64_t page = GUEST_HEAP_BASE + 0x100000;
    ASSERT_TRUE(plat_commit(page, 0x4000));
    g_watch_lo = page + 0x100;
    g_watch_hi = page + 0x200;
    testing::internal::CaptureStderr();
    watch_arm();
    // The watch thread closes the page soon after arming; touch until it has.
    volatile uint32_t *word = reinterpret_cast<volatile uint32_t *>(page + 0x140);
    for (int i = 0; i < 2000; i++) {
        *word = (uint32_t)i;
        usleep(100);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(*word, 1999u); // every access completed
    EXPECT_NE(err.find("[watch] page 7240100000 protect -> 0\n"), std::string::npos) << err;
    size_t first = err.find("[watch] +0x40 by ");
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("[watch] +0x40 by ", first + 1), std::string::npos) << "reported twice: " << err;
    // Outside the watched page the watch does not answer.
    EXPECT_FALSE(rt_fault_watch(page + 0x4000, 0));
}

// One call site, however often it runs.
__attribute__((noinline)) void convert_here(double value) {
    rt_cvt_note(value);
    asm volatile("");
}

TEST(CvtNote, EachSiteOnce) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++) convert_here(2.5);
    rt_cvt_note(7.0); // another site
    std::string err = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = err.find("[cvt] "); at != std::string::npos; at = err.find("[cvt] ", at + 1)) lines++;
    EXPECT_EQ(lines, 2u) << err;
    EXPECT_NE(err.find(" made 2.5 whole\n"), std::string::npos);
    EXPECT_NE(err.find(" made 7 whole\n"), std::string::npos);
}

} // namespace
