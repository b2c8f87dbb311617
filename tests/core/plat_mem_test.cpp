// The guest window: commit on first touch, races on one block, watched pages, the
// description of memory, and positioned transfer into memory nothing has touched.
#include "layout.h"
#include "plat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Test processes don't reserve the window at start; each test reserves it here (all
// tests of this file may also share one process).
bool window() {
    static bool ok = plat_reserve_guest(GUEST_WINDOW_LO, GUEST_WINDOW_HI);
    return ok;
}

#define NEED_WINDOW()                                                                                                  \
    do {                                                                                                               \
        if (!window()) GTEST_SKIP() << "the guest window's range is taken in this process";                          \
    } while (0)

// Addresses far apart per test, so that tests sharing a process don't share pages.
uint64_t area(int n) { return GUEST_HEAP_BASE + (uint64_t)n * 0x10000000ull; }

volatile char *at(uint64_t address) { return reinterpret_cast<volatile char *>(address); }

TEST(PlatWindow, ReservedOnceAtItsAddress) {
    NEED_WINDOW();
    EXPECT_EQ(g_plat_guest_lo, GUEST_WINDOW_LO);
    EXPECT_EQ(g_plat_guest_hi, GUEST_WINDOW_HI);
    EXPECT_FALSE(plat_reserve_guest(GUEST_WINDOW_LO, GUEST_WINDOW_HI)); // taken now
}

TEST(PlatWindow, TouchCommitsItsBlock) {
    NEED_WINDOW();
    uint64_t block = area(1);
    uint64_t page = block + 0x3000;
    EXPECT_FALSE(plat_is_committed(page, 1));
    at(page + 5)[0] = 42; // a write to a reserved page
    EXPECT_EQ(at(page + 5)[0], 42);
    EXPECT_TRUE(plat_is_committed(block, 0x10000)); // the whole 64 KiB block
    EXPECT_FALSE(plat_is_committed(block + 0x10000, 1));
    EXPECT_EQ(at(block + 0x10000 + 8)[0], 0); // a read commits too, and reads zero
    char text[160];
    plat_mem_describe(block + 0x20000, text, sizeof text);
    EXPECT_EQ(std::string(text).rfind("reserved, protection 0, region ", 0), 0u) << text;
    plat_mem_describe(page, text, sizeof text);
    EXPECT_EQ(std::string(text), "committed, protection 0x3, region 7250000000+20000 (allocation 7000000000)");
    plat_mem_describe(0x1000, text, sizeof text);
    EXPECT_STREQ(text, "outside the guest window");
}

TEST(PlatWindow, ThreadsTouchingOneBlockAtOnce) {
    NEED_WINDOW();
    uint64_t base = area(2);
    constexpr int kThreads = 8, kBlocks = 64;
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            while (!go.load()) {
            }
            for (int b = 0; b < kBlocks; b++) at(base + b * 0x10000ull + t * 0x1000ull)[t] = (char)(t + 1);
        });
    go.store(1);
    for (auto &th : threads) th.join();
    for (int b = 0; b < kBlocks; b++)
        for (int t = 0; t < kThreads; t++) ASSERT_EQ(at(base + b * 0x10000ull + t * 0x1000ull)[t], t + 1);
}

TEST(PlatWindow, CommitAndProtect) {
    NEED_WINDOW();
    uint64_t base = area(3);
    EXPECT_TRUE(plat_commit(base, 0));
    EXPECT_TRUE(plat_commit(base + 10, 0x2000)); // pages covering the range
    EXPECT_TRUE(plat_is_committed(base, 0x3000));
    EXPECT_FALSE(plat_is_committed(base + 0x3000, 1));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(plat_commit(0x1000, 0x1000)); // outside the window
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[plat] commit 1000+1000 failed (22)\n");
    EXPECT_EQ(plat_protect(0x1000, 0x1000, 2), -1);
    EXPECT_EQ(plat_protect(base, 0, 2), -1);

    // Read-only: reads work; back to read-write: writes work again.
    uint64_t page = base + 0x8000;
    at(page)[0] = 9;
    ASSERT_EQ(plat_protect(page, 0x1000, 1), 0);
    EXPECT_EQ(at(page)[0], 9);
    ASSERT_EQ(plat_protect(page, 0x1000, 2), 0);
    at(page)[0] = 10;
    EXPECT_EQ(at(page)[0], 10);
}

// Watched pages must fault through to the watch (and, with no watch taking them, end
// the process), never be quietly committed read-write again.
TEST(PlatWindowDeathTest, WatchedPagesAreNotCommittedAway) {
    NEED_WINDOW();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        int mode;
        bool write;
    } cases[] = {{0, false}, {0, true}, {1, true}};
    int n = 0;
    for (const Case &c : cases) {
        uint64_t page = area(4) + 0x100000ull * n++;
        EXPECT_DEATH(
            {
                window();
                plat_protect(page, 0x1000, c.mode);
                // A neighbour in the same 64 KiB block, untouched: its first touch
                // must leave the watched page alone.
                at(page + 0x1000)[0] = 1;
                if (c.write) at(page)[0] = 1;
                else (void)at(page)[0];
                _exit(0);
            },
            "") << "mode " << c.mode << (c.write ? " write" : " read");
    }
}

TEST(PlatWindowDeathTest, FaultsOutsideTheWindowStillEndTheProcess) {
    NEED_WINDOW();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            window();
            volatile uint64_t nowhere = 16;
            *reinterpret_cast<volatile int *>(nowhere) = 1;
        },
        "");
}

// A fault signal at `address` as the kernel gives it, raised on this thread: what the
// handler sees when the page was closed at the access and is open again by the time
// it looks.
void fault_signal(uint64_t address) {
    siginfo_t info{};
    info.si_signo = SIGSEGV;
    info.si_code = SEGV_ACCERR;
    info.si_addr = reinterpret_cast<void *>(address);
    syscall(SYS_rt_tgsigqueueinfo, getpid(), gettid(), SIGSEGV, &info);
}

// A watch closes and opens its page all the time: a thread that lost the race at one
// address before must be let through again at the same address.
TEST(PlatWindowDeathTest, RepeatedRacesAtOneAddressAreRetried) {
    NEED_WINDOW();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint64_t page = area(7);
    EXPECT_EXIT(
        {
            window();
            at(page)[0] = 1;
            fault_signal(page);
            plat_protect(page, 0x1000, 0);
            plat_protect(page, 0x1000, 2);
            fault_signal(page);
            at(page + 0x100000)[0] = 1; // the handler is still there: a first touch commits
            _exit(at(page)[0] == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A fault that retrying can't cure (an instruction fetch: guest memory is never
// executable) ends the process instead of looping.
TEST(PlatWindowDeathTest, FaultsOnOpenPagesEndTheProcess) {
    NEED_WINDOW();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint64_t page = area(8);
    EXPECT_DEATH(
        {
            window();
            at(page)[0] = (char)0xC3; // ret
            reinterpret_cast<void (*)()>(page)();
            _exit(0);
        },
        "");
}

// The fault handler reports through the hook it was given, and with none lets the
// signal's own action end the process.
TEST(PlatWindowDeathTest, UnresolvedFaultsGoToTheReportHook) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static volatile uint64_t nowhere = 0x10;
    EXPECT_EXIT(
        {
            plat_crash_handler_install(nullptr, [](const char *what, uint64_t address, uint64_t, uint64_t) {
                fprintf(stderr, "reported %s at %llx\n", what, (unsigned long long)address);
                _exit(7);
            });
            (void)*at(nowhere);
        },
        testing::ExitedWithCode(7), "reported SIGSEGV \\(code [0-9]+\\) at 10");
#if !defined(__SANITIZE_THREAD__) // ThreadSanitizer's own handler takes the signal's place
    EXPECT_EXIT(
        {
            plat_crash_handler_install(nullptr, nullptr);
            (void)*at(nowhere);
        },
        testing::KilledBySignal(SIGSEGV), "");
#endif
}

// Each thread's signal stack goes with the thread.
TEST(PlatWindowDeathTest, SignalStacksEndWithTheirThreads) {
    NEED_WINDOW(); // and AddressSanitizer, which can't have it, keeps signal stacks of its own
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            void *stacks[16] = {};
            for (void *&stack : stacks)
                std::thread([&stack] {
                    plat_crash_handler_install(nullptr, nullptr);
                    stack_t ss{};
                    if (sigaltstack(nullptr, &ss) == 0 && !(ss.ss_flags & SS_DISABLE)) stack = ss.ss_sp;
                }).join();
            int unmapped = 0;
            for (void *stack : stacks)
                unmapped += stack && msync(stack, 0x1000, MS_ASYNC) != 0 && errno == ENOMEM;
            _exit(unmapped == 16 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

std::string temp_file(const std::string &data) {
    char name[] = "/tmp/plat_mem_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
    return name;
}

TEST(PlatWindow, ReadIntoUntouchedGuestMemory) {
    NEED_WINDOW();
    std::string data(3 * 0x10000 + 123, 0);
    for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 7 + 1);
    std::string path = temp_file(data);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    uint64_t buffer = area(5) + 0x800; // not page-aligned, several blocks, none touched
    testing::internal::CaptureStderr();
    int64_t n = plat_pread(fd, reinterpret_cast<void *>(buffer), data.size(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(n, (int64_t)data.size());
    EXPECT_EQ(memcmp(reinterpret_cast<const void *>(buffer), data.data(), data.size()), 0);
    EXPECT_NE(err.find("[plat] read fd "), std::string::npos) << err;
    EXPECT_NE(err.find("not used yet - 1 page runs committed, trying again (1)"), std::string::npos) << err;

    // End of file: what there was; past it: 0; nothing asked: 0.
    EXPECT_EQ(plat_pread(fd, reinterpret_cast<void *>(buffer), 1000, data.size() - 10), 10);
    EXPECT_EQ(plat_pread(fd, reinterpret_cast<void *>(buffer), 1000, data.size() + 5), 0);
    EXPECT_EQ(plat_pread(fd, reinterpret_cast<void *>(buffer), 0, 0), 0);
    close(fd);
    EXPECT_EQ(plat_pread(fd, reinterpret_cast<void *>(buffer), 10, 0), -1); // no file behind it
    unlink(path.c_str());
}

TEST(PlatWindow, WriteFromUntouchedGuestMemory) {
    NEED_WINDOW();
    std::string path = temp_file("");
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint64_t buffer = area(6);
    testing::internal::CaptureStderr();
    EXPECT_EQ(plat_pwrite(fd, reinterpret_cast<const void *>(buffer), 0x20000, 100), 0x20000);
    testing::internal::GetCapturedStderr();
    std::vector<char> back(0x20000 + 100, 1);
    EXPECT_EQ(plat_pread(fd, back.data(), back.size(), 0), (int64_t)back.size());
    for (char c : back) ASSERT_EQ(c, 0); // untouched memory is zero; the hole before it too
    close(fd);
    unlink(path.c_str());
}

TEST(PlatWindow, ReadFailureIsLoggedAndReported) {
    NEED_WINDOW();
    int fd = open("/tmp", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    char buffer[16];
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(plat_pread(fd, buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(errno, EIO);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[plat] read fd "), std::string::npos);
    EXPECT_NE(err.find(" at 0 (16 bytes, buffer "), std::string::npos) << err;
    EXPECT_NE(err.find("failed: error 21\n"), std::string::npos) << err; // EISDIR
    close(fd);
}

} // namespace
