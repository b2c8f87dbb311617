// The fatal and fault reports, each crash in a process of its own (death tests), and
// the memory watch and conversion notes, which do not end the process.
#include "crash.h"

#include "demo_root.h"
#include "kernel_fixture.h"
#include "layout.h"
#include "plat.h"
#include "run_program.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A store the test means to fault; the undefined-behaviour checker lets it through.
__attribute__((no_sanitize("undefined"), noinline)) void store_at(uint64_t address) {
    *reinterpret_cast<volatile int *>(address) = 1;
}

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
             store_at(0);
         },
         "\\*\\*\\* SIGSEGV \\(code 1\\) accessing 0\n    host pc [0-9a-f]+ \\(.*\\)\n    host lr [0-9a-f]+ \\(.*\\)\n"
         "host backtrace \\(guest functions are f_<addr>\\):\n.*"
         "\\[crash\\] Quillrun2 stopped because of: SIGSEGV \\(code 1\\) accessing 0 at "},
        {"access outside the window",
         [] {
             reserve_window();
             store_at(GUEST_WINDOW_HI + 0x1000);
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
             store_at(GUEST_HEAP_BASE);
         },
         "\\*\\*\\* SIGSEGV \\(code 2\\) accessing 0x7240000000\n.*    guest memory: committed, protection "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(c.crash(), testing::KilledBySignal(SIGABRT), c.pattern);
    }
}


// Several threads fault at once: one report, whole, and the process ends by abort.
TEST_F(CrashDeath, ThreadsFaultingTogetherGiveOneReport) {
    auto crash = [] {
        reserve_window();
        static std::atomic<int> ready;
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; i++)
            threads.emplace_back([] {
                crash_handler_install();
                ready++;
                while (ready.load() < 4) {
                }
                store_at(0);
            });
        for (auto &t : threads) t.join();
    };
    struct OneReport : testing::MatcherInterface<const std::string &> {
        bool MatchAndExplain(const std::string &err, testing::MatchResultListener *) const override {
            return count_of(err, "*** SIGSEGV") == 1 && count_of(err, "host backtrace") == 1 &&
                   count_of(err, "[crash] Quillrun2 stopped because of: SIGSEGV") == 1;
        }
        void DescribeTo(std::ostream *os) const override { *os << "one whole fault report"; }
    };
    EXPECT_EXIT(crash(), testing::KilledBySignal(SIGABRT), testing::Matcher<const std::string &>(new OneReport));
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

// Touches each word of [first, first + 4 * n) with a step of `step` words, a few
// times, with pauses long enough for the watch thread to close the page again.
void touch_words(uint64_t first, int n, int step) {
    for (int round = 0; round < 4; round++)
        for (int k = 0; k < n; k++) {
            *reinterpret_cast<volatile uint32_t *>(first + 4ull * step * k) = (uint32_t)k;
            usleep(300);
        }
}

// At most 160 accessor texts are recorded, also when two threads record at once;
// the accesses beyond them still complete.
TEST(Watch, KeepsAtMost160TextsFromAnyNumberOfThreads) {
    reserve_window();
    const uint64_t page = GUEST_HEAP_BASE + 0x200000;
    ASSERT_TRUE(plat_commit(page, 0x4000));
    g_watch_lo = page;
    g_watch_hi = page + 0x4000;
    testing::internal::CaptureStderr();
    watch_arm();
    std::thread a([&] { touch_words(page, 150, 2); }), b([&] { touch_words(page + 4, 150, 2); });
    a.join();
    b.join();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[watch] +"), 160) << err;
    EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(page + 4 + 8 * 149), 149u);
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
    EXPECT_EQ(count_of(err, "[cvt] "), 2) << err;
    EXPECT_NE(err.find(" made 2.5 whole\n"), std::string::npos);
    EXPECT_NE(err.find(" made 7 whole\n"), std::string::npos);
}

} // namespace

// ---- Reports from a guest thread ------------------------------------------------

namespace {

uint64_t s_frame;    // x29 for the crashing thread
uint64_t s_frames_n; // how many frames to lay out from s_frame (0: none)

void crash_in_guest(GuestCpu *cpu) {
    cpu->x[29] = s_frame;
    cpu->x[30] = 0x7640001234;
    for (int r = 0; r < 29; r++) cpu->x[r] = 0x1000 + r;
    cpu->x31 = 0x3131;
    for (uint64_t k = 0; k < s_frames_n; k++) {
        uint64_t *frame = reinterpret_cast<uint64_t *>(s_frame + 32 * k);
        frame[0] = s_frame + 32 * (k + 1);
        frame[1] = 0x7640002000 + k;
    }
    rt_brk(cpu, 7, 0x7640001230);
}

// frame 2: a committed page that the guest made inaccessible.
void crash_on_a_guest_thread(uint64_t frame, uint64_t frames) {
    kt::window();
    kernel_init();
    s_frame = frame ? frame : 0;
    s_frames_n = frames;
    if (frames) {
        s_frame = kt::scratch(32 * (frames + 1));
    }
    if (frame == 2) {
        s_frame = kt::scratch(0x1000);
        plat_protect(s_frame, 0x1000, 0);
    }
    kt::spawn(crash_in_guest, 0);
    for (;;) pause();
}

TEST_F(CrashDeath, GuestThreadsReportRegistersAndTheirFrameChain) {
    struct Case {
        const char *name;
        uint64_t frame, frames;
        const char *pattern;
    } cases[] = {
        {"x29 on a page never committed: the report still completes", GUEST_ALIAS_BASE + 0x10000, 0,
         "FATAL: brk #7 at 7640001230\nhost backtrace.*guest: sp=[0-9a-f]+ lr=7640001234\n"
         "  x0  0000000000001000  x1  0000000000001001  x2  0000000000001002  x3  0000000000001003\n"
         ".*  x28 000000000000101c  x29 0000007340010000  x30 0000007640001234  x31 0000000000003131\n"
         "guest stack:\n  lr 7640001234 .*\n\\[crash\\] playing Tumbleweald: .*\\[crash\\] Quillrun2 stopped because "
         "of: brk #7 at 7640001230"},
        {"x29 is 0", 0, 0, "guest stack:\n  lr 7640001234 [^\n]*\n\\[crash\\] playing"},
        {"40 frames print as 32", 1, 40, "  #0  7640002000 .*  #31 764000201f [^\n]*\n\\[crash\\] playing"},
        {"x29 on an inaccessible page: the report still completes", 2, 0,
         "guest stack:\n  lr 7640001234 [^\n]*\n\\[crash\\] playing.*\\[crash\\] Quillrun2 stopped because of: brk #7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(crash_on_a_guest_thread(c.frame, c.frames), testing::KilledBySignal(SIGABRT), c.pattern);
    }
}

// The session log keeps the run's last fatal text and ends with the cause.
TEST(CrashLog, TheSessionLogEndsWithTheCause) {
    struct Case {
        const char *name;
        std::vector<std::string> args, env;
        const char *cause;
    } cases[] = {
        {"a fatal line", {"--play=twd1"}, {},
         "[crash] Quillrun2 stopped because of: Quillrun2 plays Tumbleweald 2: --play or --play=twd2, not "
         "--play=twd1\n"},
        {"the crash-test switch on the game's main thread", {"--play"}, {"VXRECOMP_CRASH_TEST=1"},
         "[crash] Quillrun2 stopped because of: SIGSEGV (code 1) accessing 0 at "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        ProgramRun run = run_on_demo(root, c.args, c.env);
        EXPECT_EQ(run.signal, SIGABRT) << run.err;
        std::string text = session_logs(root);
        size_t last = text.rfind('\n', text.size() - 2);
        std::string last_line = text.substr(last + 1);
        // Lines in the file carry a time stamp first.
        EXPECT_NE(last_line.find(c.cause), std::string::npos) << last_line;
    }
}

} // namespace
