// Sleeps, thread priorities and performance cores, symbols and backtraces, and the
// fatal notice's text.
#include "plat.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gnu/libc-version.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(PlatSleep, DeadlinesInThePastReturnAtOnce) {
    plat_sleep_until_ns(0);
    // By the time the call looks at the clock, this deadline has been reached or passed.
    plat_sleep_until_ns(plat_now_ns());
    plat_sleep_until_ns(plat_now_ns() - 1000000000ull);
    uint64_t deadline = plat_now_ns() + 300000; // through the timer and the spin
    plat_sleep_until_ns(deadline);
    EXPECT_GE(plat_now_ns(), deadline);
    uint64_t before = plat_now_ns();
    // Takes a length in nanoseconds, not a deadline like the calls above.
    plat_sleep_guest(100000);
    EXPECT_GE(plat_now_ns() - before, 100000u);
}

// The guest's short sleeps in a tight loop: they spin for the first millisecond, then
// sleep on the timer, until a gap of more than 5 us starts a new window.
TEST(PlatSleep, GuestSpinWindow) {
    // The caller keeps the state: last_wake is when the sleep before ended, and the function keeps
    // the start of its spin window in window. The times are made up, so the result doesn't depend
    // on the machine's speed.
    uint64_t last_wake = 0, window = 0, now = 1000000000ull;
    std::vector<bool> spun;
    // 200 calls at 11 us each cover 2.2 ms, well past the first millisecond.
    for (int i = 0; i < 200; i++) {
        spun.push_back(plat_guest_sleep_spins(now, 10000, last_wake, &window));
        last_wake = now + 10000; // the wake-up
        now = last_wake + 1000;  // 1 us later the next call
    }
    size_t first_sleep = 0;
    while (first_sleep < spun.size() && spun[first_sleep]) first_sleep++;
    // Call i starts i * 11 us into the window. Call 90 starts at 990 us and still spins; call 91
    // starts at 1,001 us and sleeps, so 91 calls spun.
    EXPECT_EQ(first_sleep, 91u); // 11 us a call: the calls started within 1 ms
    // The gap between calls is only 1 us, so no new window opens and the rest must all sleep.
    for (size_t i = first_sleep; i < spun.size(); i++) ASSERT_FALSE(spun[i]) << i;
    // This must come before the next call, which starts a new window and stores it.
    EXPECT_FALSE(plat_guest_sleep_spins(last_wake + 5000, 10000, last_wake, &window)); // 5 us: the same window
    EXPECT_TRUE(plat_guest_sleep_spins(last_wake + 5001, 10000, last_wake, &window));  // a new one
    // The long gap would open a new window, but a sleep of 50,000 ns is too long to spin in any
    // case.
    EXPECT_FALSE(plat_guest_sleep_spins(last_wake + 99999, 50000, last_wake, &window)); // not short
}

TEST(PlatThreads, PrioritiesNeverFail) {
    // The change is made on a thread that ends right after, so the test's own thread keeps its
    // priority.
    std::thread([] {
        plat_thread_background();
        // On Linux the nice value belongs to each thread, so getpriority is asked about this
        // thread's id. A higher value means a lower priority.
        EXPECT_GE(getpriority(PRIO_PROCESS, (id_t)gettid()), 5);
    }).join();
    testing::internal::CaptureStderr();
    // Two threads ask one after the other, so a refusal logged for each thread instead of once
    // would show as a second line.
    for (int i = 0; i < 2; i++)
        std::thread([] { plat_thread_realtime(); }).join();
    std::string err = testing::internal::GetCapturedStderr();
    // Raised, or refused with one line for the whole process.
    EXPECT_TRUE(err.empty() || (err.rfind("[plat] time-critical thread priority refused (error ", 0) == 0 &&
                                err.find('\n') == err.size() - 1))
        << err;
}

void make_dirs(const std::string &path) { std::filesystem::create_directories(path); }

// Describes one made-up machine and the conditions for one run. A null pcore_env leaves the
// variable unset, which differs from "" (set but empty). no_tree leaves out the cpu folder
// altogether, while empty kinds still gives four CPUs online with nothing to tell them apart.
struct CpuTree {
    std::string kinds; // "" none, "core" core/atom lists, "capacity" capacities, "clock"/"clocks equal" top clocks
    std::vector<int> affinity;
    const char *pcore_env;
    bool no_tree;
};

// Runs the one-time set-up in a child of its own and returns what it logged, then the
// calling thread's CPUs afterwards.
std::string pcore_lines(const CpuTree &c) {
    TempDir tmp;
    const std::string &root = tmp.path();
    std::string cpu = root + "/sys/devices/system/cpu";
    // Without this folder the lookup fails with error 2, the number in the first line that case
    // expects.
    if (!c.no_tree) {
        make_dirs(cpu);
        write_file(cpu + "/online", "0-3\n");
    }
    if (c.kinds == "core") {
        make_dirs(root + "/sys/devices/cpu_core");
        make_dirs(root + "/sys/devices/cpu_atom");
        write_file(root + "/sys/devices/cpu_core/cpus", "0-1\n");
        write_file(root + "/sys/devices/cpu_atom/cpus", "2-3\n");
    } else if (c.kinds == "capacity") {
        // CPUs 0 and 1 get the higher capacity, so they are the performance half, as in the
        // core/atom lists above.
        for (int i = 0; i < 4; i++) {
            make_dirs(cpu + "/cpu" + std::to_string(i));
            write_file(cpu + "/cpu" + std::to_string(i) + "/cpu_capacity", i < 2 ? "1024\n" : "480\n");
        }
    } else if (c.kinds.rfind("clock", 0) == 0) {
        // Three tiers: only cpu 0 runs at the highest clock.
        const char *clocks[] = {"5200000\n", "4800000\n", "3600000\n", "3600000\n"};
        for (int i = 0; i < 4; i++) {
            make_dirs(cpu + "/cpu" + std::to_string(i) + "/cpufreq");
            write_file(cpu + "/cpu" + std::to_string(i) + "/cpufreq/cpuinfo_max_freq",
                       c.kinds == "clocks equal" ? "4000000\n" : clocks[i]);
        }
    }
    int fds[2];
    // The returned word matches no expected text, so a failed pipe fails the test.
    if (pipe(fds) != 0) return "pipe";
    pid_t child = fork();
    if (child == 0) {
        // From here on, all the child writes to stderr goes into the pipe, so the platform layer's
        // lines and the final cpus line arrive in the order they were written.
        dup2(fds[1], 2);
        close(fds[0]);
        // Host root, environment and affinity are changed in the child only, so nothing has to be
        // put back in the parent.
        plat_set_host_root(root.c_str());
        if (c.pcore_env) setenv("VXRECOMP_PCORE", c.pcore_env, 1);
        else unsetenv("VXRECOMP_PCORE");
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int i : c.affinity) CPU_SET(i, &set);
        // The affinity must be in place before the first plat_thread_perf_core call, since the
        // set-up there runs once and takes the allowed CPUs into account.
        if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(3);
        // Kind 0 is asked for twice and kind 3 once, yet the expected text has one line for 0 and
        // one for 1: a repeat adds no line, and neither does 3.
        for (int kind : {0, 1, 0, 3}) plat_thread_perf_core(kind);
        // Reads the mask back into the same set, so the last line shows whether the calls narrowed
        // this thread's CPUs.
        sched_getaffinity(0, sizeof set, &set);
        std::string cpus = "cpus";
        for (int i = 0; i < CPU_SETSIZE; i++)
            if (CPU_ISSET(i, &set)) cpus += " " + std::to_string(i);
        fprintf(stderr, "%s\n", cpus.c_str());
        // Ends the child here, so it doesn't run the destructor of its copy of tmp or return into
        // the test.
        _exit(0);
    }
    // The parent must close its own copy of the write end; otherwise the read loop would never see
    // the end of the pipe.
    close(fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, (size_t)n);
    close(fds[0]);
    int status = 0;
    // Collects the child so that it doesn't stay a zombie. The status isn't looked at: a child
    // that stopped early is noticed by the lines missing from its output.
    waitpid(child, &status, 0);
    return out;
}

TEST(PlatThreads, PerformanceCoreLines) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    sched_getaffinity(0, sizeof mine, &mine);
    // The children bind themselves to CPUs 0 to 3, which fails or gives a smaller mask where these
    // aren't available.
    for (int i = 0; i < 4; i++)
        if (!CPU_ISSET(i, &mine)) GTEST_SKIP() << "needs CPUs 0 to 3";
    // Serves as a format: the two %s take the same description, one for each thread's line.
    const std::string kThreads = "[pcore] game update thread: power throttling unchanged (refused)%s\n"
                                 "[pcore] graphics thread: power throttling unchanged (refused)%s\n";
    auto threads = [&](const char *description) {
        char text[512];
        snprintf(text, sizeof text, kThreads.c_str(), description, description);
        return std::string(text);
    };
    // The expected text is the child's whole stderr, so an extra line fails too. In the capacity
    // case the machine has 2 + 2 CPUs but the affinity is {0, 2}: only CPU 0 is both allowed and
    // fast, hence "the 1 performance ones" and "cpus 0". In the last case {0, 1} allows 2 + 0,
    // there is nothing to choose between, and the affinity stays as it was.
    struct Case {
        CpuTree tree;
        std::string expected;
    } cases[] = {
        {{"core", {0, 1, 2, 3}, "0", false},
         "[pcore] off (VXRECOMP_PCORE=0): default scheduling, thread power throttling unchanged\ncpus 0 1 2 3\n"},
        {{"", {0, 1, 2, 3}, nullptr, true},
         "[pcore] CPU set information unavailable (error 2): power throttling off only\n" +
             threads(" (CPU sets unavailable)") + "cpus 0 1 2 3\n"},
        {{"", {0, 1, 2, 3}, "1", false},
         "[pcore] CPU not hybrid (4 logical processors, one efficiency class): power throttling off, no CPU sets\n" +
             threads(" (not hybrid: no CPU sets)") + "cpus 0 1 2 3\n"},
        {{"core", {0, 1, 2, 3}, "", false},
         "[pcore] hybrid CPU: 2 performance + 2 efficiency logical processors; game/graphics/vsync threads prefer "
         "the 2 performance ones, power throttling off\n" +
             threads(" (performance-core CPU sets)") + "cpus 0 1\n"},
        {{"capacity", {0, 2}, nullptr, false},
         "[pcore] hybrid CPU: 2 performance + 2 efficiency logical processors (affinity-limited); game/graphics/vsync "
         "threads prefer the 1 performance ones, power throttling off\n" +
             threads(" (performance-core CPU sets)") + "cpus 0\n"},
        {{"clock", {0, 1, 2, 3}, nullptr, false},
         "[pcore] hybrid CPU: 1 performance + 3 efficiency logical processors; game/graphics/vsync threads prefer "
         "the 1 performance ones, power throttling off\n" +
             threads(" (performance-core CPU sets)") + "cpus 0\n"},
        {{"clocks equal", {0, 1, 2, 3}, nullptr, false},
         "[pcore] CPU not hybrid (4 logical processors, one efficiency class): power throttling off, no CPU sets\n" +
             threads(" (not hybrid: no CPU sets)") + "cpus 0 1 2 3\n"},
        {{"core", {0, 1}, nullptr, false},
         "[pcore] hybrid CPU: 2 performance + 2 efficiency logical processors; the process affinity allows 2 + 0: no "
         "CPU sets (the affinity decides), power throttling off\n" +
             threads(" (affinity decides: no CPU sets)") + "cpus 0 1\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(pcore_lines(c.tree), c.expected);
}

TEST(PlatSymbols, LibrariesByNameTheProgramByNothing) {
    uint64_t offset = 0;
    // The function is part of the program itself, and such an address gets null, just like one
    // that belongs to nothing or a null pointer.
    EXPECT_EQ(plat_symbol(reinterpret_cast<const void *>(&plat_symbol), &offset), nullptr);
    EXPECT_EQ(plat_symbol(reinterpret_cast<const void *>(0x1234), &offset), nullptr);
    EXPECT_EQ(plat_symbol(nullptr, &offset), nullptr);
    const char *name = plat_symbol(reinterpret_cast<const void *>(&gnu_get_libc_version), &offset);
    ASSERT_NE(name, nullptr);
    // The name comes without its folder.
    EXPECT_STREQ(name, "libc.so.6");
    EXPECT_GT(offset, 0u);
}

TEST(PlatSymbols, BacktraceLines) {
    testing::internal::CaptureStderr();
    plat_print_backtrace();
    std::string err = testing::internal::GetCapturedStderr();
    std::istringstream lines(err);
    std::string line;
    // A frame number of one or two digits, padded on either side, then the address as 16
    // hexadecimal digits, then name+offset with the offset in hexadecimal. The name may hold
    // neither a space nor a plus sign.
    std::regex form("  #[0-9] ?[0-9]? [0-9a-f]{16} [^ +]+\\+[0-9a-f]+");
    int count = 0;
    bool program = false, libc = false;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, form)) << line;
        // The space before and the plus after make this match the whole name, not a part of a
        // longer one.
        program |= line.find(" quill2recomp+") != std::string::npos;
        libc |= line.find(" libc.so.6+") != std::string::npos;
        count++;
    }
    EXPECT_GE(count, 3);
    EXPECT_LE(count, 64);
    EXPECT_TRUE(program) << err;
    EXPECT_TRUE(libc) << err;
}

// What the platform layer can't name itself, the installed namer names; without one,
// the program's frames keep their offsets.
TEST(PlatSymbols, BacktraceAsksTheInstalledNamer) {
    // A lambda turned into a plain function pointer can't capture anything, so the counter has to
    // be static.
    static int asked;
    // A static keeps its value when the test is repeated in one process, so it is set back by
    // hand.
    asked = 0;
    plat_set_host_namer([](const void *, uint64_t *offset) -> const char * {
        asked++;
        *offset = 0x10;
        return "named";
    });
    testing::internal::CaptureStderr();
    plat_print_backtrace();
    // Removed before the checks, so no later backtrace in this process still uses it.
    plat_set_host_namer(nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_GT(asked, 0);
    // The offset 0x10 set by the namer is printed in hexadecimal without a prefix.
    EXPECT_NE(err.find(" named+10\n"), std::string::npos) << err;
    EXPECT_EQ(err.find(" quill2recomp+"), std::string::npos) << err;
}

TEST(PlatErrorBox, NoDisplayShowsNone) {
    const char *x_was = getenv("DISPLAY"), *w_was = getenv("WAYLAND_DISPLAY");
    // Copied at once, because the pointers from getenv may no longer be valid after the setenv and
    // unsetenv calls below.
    std::string x = x_was ? x_was : "", w = w_was ? w_was : "";
    // One variable is empty and the other unset, so both ways of having no display are covered.
    setenv("DISPLAY", "", 1);
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_FALSE(plat_error_box("no display"));
    if (!x.empty()) setenv("DISPLAY", x.c_str(), 1);
    if (!w.empty()) setenv("WAYLAND_DISPLAY", w.c_str(), 1);
}

// The log goes in with its length, so it may hold zero bytes. The buffer is larger than the 1,023
// characters the text may have, so a cut comes from the function's own limit and not from this
// buffer.
std::string notice(const std::string &log, const char *path = "/data/user/logs/session.log") {
    char out[2048];
    int n = plat_fatal_notice_text(log.data(), log.size(), path, out, sizeof out);
    // The returned count must be the length of the text without its ending zero.
    EXPECT_EQ(n, (int)strlen(out));
    return out;
}

TEST(PlatFatalNotice, Text) {
    const std::string lost = "\n\nThe graphics driver stopped the game's GPU work and reset the GPU (\"device lost\"). "
                             "It isn't a missing feature: please report it with the log below. A newer GPU driver can "
                             "help.";
    const std::string vulkan = "\n\nQuillrun2 needs a graphics driver with Vulkan 1.3: install the latest driver for "
                               "your GPU (NVIDIA, AMD or Intel).";
    const std::string details = "\n\nDetails: /data/user/logs/session.log";
    const std::string head = "Quillrun2 stopped because of an error:\n\n";
    // The last FATAL line wins over earlier ones, and over a "***" line that follows it; a "***"
    // line is the cause only when there is no FATAL. Whatever stands before FATAL on its line is
    // dropped, and so is a trailing carriage return. The log with "bin\0ary" shows that the search
    // goes on past a zero byte. The hint for the driver or for Vulkan depends on words in the
    // chosen line, so "out of handles" gets none.
    struct Case {
        std::string log, expected;
    } cases[] = {
        {"", "Quillrun2 stopped because of an error." + details},
        {"[vk] fine\n[exit] bye\n", "Quillrun2 stopped because of an error." + details},
        {"[a] x\nFATAL: vkQueueSubmit failed: -4 (device lost)\n[crash] after\n",
         head + "FATAL: vkQueueSubmit failed: -4 (device lost)" + lost + details},
        {"FATAL: first\n[x] y\nFATAL: VK_ERROR_DEVICE_LOST in the end\r\nmore", head +
             "FATAL: VK_ERROR_DEVICE_LOST in the end" + lost + details},
        {"FATAL: no Vulkan device\n*** later stars\n", head + "FATAL: no Vulkan device" + vulkan + details},
        {"[a]\n*** guest fault at 7000\n[b]\n", head + "*** guest fault at 7000" + details},
        {std::string("bin\0ary\n", 8) + "[x] FATAL: vkCreateInstance failed: -9 (x.cpp:1)",
         head + "FATAL: vkCreateInstance failed: -9 (x.cpp:1)" + vulkan + details},
        {"FATAL: out of handles\n", head + "FATAL: out of handles" + details},
    };
    for (const Case &c : cases) EXPECT_EQ(notice(c.log), c.expected) << c.log;

    // A long cause shows its first 600 characters, its hint found anywhere in it; the
    // whole text stays within 1,023.
    std::string cause = "FATAL: " + std::string(1500, 'x') + " device lost";
    // The cause has 7 + 1500 + 12 = 1,519 characters, and "device lost" stands at its very end,
    // far behind the cut at 600. The hint still appears, so it is looked for in the full line.
    std::string text = notice("[a]\n" + cause + "\n");
    EXPECT_EQ(text, head + cause.substr(0, 600) + lost + details);
    // A path of 3,000 characters overruns the limit by itself, so the text is cut to exactly
    // 1,023.
    std::string path(3000, 'p');
    EXPECT_EQ(notice(cause, path.c_str()).size(), 1023u);
}

} // namespace
