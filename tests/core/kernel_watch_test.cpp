// The watchdogs' decisions, the thread dump and the per-thread CPU loads, with host
// functions running as guest threads.
#include "kernel_fixture.h"
#include "kernel_watch.h"

#include <cstdlib>
#include <dirent.h>
#include <ctime>
#include <string>
#include <unistd.h>

using namespace kt;

namespace {

class Watchdog : public testing::Test {
  protected:
    void SetUp() override { window(); }
};

constexpr uint64_t kS = 1000000000ull, kMs = 1000000ull;

TEST(WatchPlan, EnvironmentPicksTheWatchdogs) {
    struct Case {
        const char *hang, *stall, *short_ms;
        double want_hang, want_stall, want_short;
    } cases[] = {
        {nullptr, nullptr, nullptr, 0, 10, 300}, // defaults
        {"2.5", "0", nullptr, 2.5, 0, 300},      // no stall watchdog, the short one stays
        {nullptr, nullptr, "0", 0, 10, 0},       // no short-stall watchdog
        {"", "abc", "12x", 0, 10, 300},          // unreadable values keep the defaults
        {"-1", "3", "50", -1, 3, 50},
    };
    for (const Case &c : cases) {
        auto put = [](const char *name, const char *v) { v ? setenv(name, v, 1) : unsetenv(name); };
        put("VXRECOMP_HANG_DUMP", c.hang);
        put("VXRECOMP_STALL_DUMP", c.stall);
        put("VXRECOMP_SHORT_STALL_MS", c.short_ms);
        KernelWatchPlan p = kernel_watch_plan();
        EXPECT_EQ(p.hang_dump_s, c.want_hang) << (c.hang ? c.hang : "unset");
        EXPECT_EQ(p.stall_s, c.want_stall) << (c.stall ? c.stall : "unset");
        EXPECT_EQ(p.short_ms, c.want_short) << (c.short_ms ? c.short_ms : "unset");
    }
    unsetenv("VXRECOMP_HANG_DUMP");
    unsetenv("VXRECOMP_STALL_DUMP");
    unsetenv("VXRECOMP_SHORT_STALL_MS");
}

// Seconds (of the once-a-second check) at which the stall watchdog dumps, over a run
// where `counts[i]` is the present count at second i + 1.
std::vector<int> stall_dumps(std::vector<uint64_t> counts, double seconds) {
    KernelStallWatch w;
    kernel_stall_begin(&w, 0, counts.empty() ? 0 : counts[0]);
    std::vector<int> at;
    for (size_t i = 0; i < counts.size(); i++)
        if (kernel_stall_check(&w, (i + 1) * kS, counts[i], seconds)) at.push_back((int)i + 1);
    return at;
}

int thread_count() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (const dirent *e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Benchmarks switch the watchdogs off by a call, whatever the environment asks.
TEST(WatchPlan, SwitchedOffNoWatchdogStarts) {
    auto body = [] {
        setenv("VXRECOMP_HANG_DUMP", "1", 1);
        setenv("VXRECOMP_SHORT_STALL_MS", "5", 1);
        int before = thread_count();
        kernel_watch_off();
        kernel_watch_start();
        usleep(50000);
        _exit(thread_count() == before ? 0 : 1);
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
    auto control = [] { // the same without the call starts all three
        setenv("VXRECOMP_HANG_DUMP", "1", 1);
        int before = thread_count();
        kernel_watch_start();
        usleep(50000);
        _exit(thread_count() == before + 3 ? 0 : 1);
    };
    EXPECT_EXIT(control(), testing::ExitedWithCode(0), "");
}

TEST(WatchStall, OneDumpPerStall) {
    // A 12-second stall: one dump, once more than 10 s have passed.
    EXPECT_EQ(stall_dumps(std::vector<uint64_t>(12, 7), 10), std::vector<int>{11});
    // Never before the first frame.
    EXPECT_TRUE(stall_dumps(std::vector<uint64_t>(30, 0), 10).empty());
    // A new frame re-arms it: a second stall gets its own dump.
    std::vector<uint64_t> counts(5, 3);
    counts.insert(counts.end(), 5, 4);
    EXPECT_EQ(stall_dumps(counts, 2), (std::vector<int>{3, 9}));
    // Frames that keep coming never dump.
    std::vector<uint64_t> moving;
    for (uint64_t i = 1; i <= 20; i++) moving.push_back(i);
    EXPECT_TRUE(stall_dumps(moving, 1).empty());
}

TEST(WatchShortStall, ReportsOncePerStallAndTheRecovery) {
    KernelShortWatch w;
    kernel_short_begin(&w, 0, 0);
    // Before the first frame too.
    EXPECT_EQ(kernel_short_check(&w, 25 * kMs, 0, 0, 100), KSHORT_NONE);
    EXPECT_EQ(kernel_short_check(&w, 125 * kMs, 0, 40, 100), KSHORT_STALL);
    EXPECT_EQ(w.waited_ms, 125);
    EXPECT_EQ(w.audio_since, 40u);
    for (uint64_t t = 150; t < 2000; t += 25) EXPECT_EQ(kernel_short_check(&w, t * kMs, 0, 50, 100), KSHORT_NONE);
    EXPECT_EQ(kernel_short_check(&w, 2000 * kMs, 1, 90, 100), KSHORT_RECOVERED);
    EXPECT_EQ(w.waited_ms, 2000);
    EXPECT_EQ(w.audio_since, 90u);
    // A frame after a pause too short to report ends it quietly; the sound count
    // starts again from each new frame.
    EXPECT_EQ(kernel_short_check(&w, 2050 * kMs, 2, 100, 100), KSHORT_NONE);
    EXPECT_EQ(kernel_short_check(&w, 2200 * kMs, 2, 130, 100), KSHORT_STALL);
    EXPECT_EQ(w.audio_since, 30u);
}

// The dump lines of one thread: from its header to the next thread's.
std::string block_of(const std::string &dump, uint32_t handle) {
    char head[48];
    snprintf(head, sizeof head, "[hang] thread %x ", handle);
    size_t at = dump.find(head);
    if (at == std::string::npos) return "";
    size_t end = dump.find("[hang] thread ", at + 1);
    return dump.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

int frames_in(const std::string &block) {
    int n = 0;
    for (size_t at = block.find("[hang]     #"); at != std::string::npos; at = block.find("[hang]     #", at + 1))
        n++;
    return n;
}

TEST_F(Watchdog, FrameChainEndsAtTheFirstBadFrame) {
    uint64_t frames = scratch(0x1000);
    auto frame = [&](int i) { return frames + 16 * (uint64_t)i; };
    auto link = [&](int i, uint64_t next, uint64_t ret) {
        uint64_t *w = reinterpret_cast<uint64_t *>(frame(i));
        w[0] = next;
        w[1] = ret;
    };
    link(0, frame(1), 0x1110); // 0 -> 1 -> back to 0: the loop ends the list
    link(1, frame(0), 0x2220);
    for (int i = 10; i < 60; i++) link(i, frame(i + 1), 0x3330 + (uint64_t)i); // a long chain
    link(2, frame(3) + 4, 0x4440); // next one misaligned
    struct Case {
        const char *what;
        uint64_t fp;
        int want;
    } cases[] = {
        {"loop", frame(0), 2},          {"long chain", frame(10), 24},
        {"zero", 0, 0},                 {"misaligned", frame(0) + 4, 0},
        {"misaligned next", frame(2), 1}, {"uncommitted", GUEST_WINDOW_HI - 0x10000, 0},
        {"outside the window", GUEST_WINDOW_HI - 8, 0},
    };
    std::vector<uint32_t> handles;
    for (const Case &c : cases) {
        uint32_t h = make(trampoline, 0);
        thread(h)->cpu.x[29] = c.fp;
        thread(h)->cpu.x[30] = 0x9990;
        thread(h)->cpu.pc = 0x8880;
        handles.push_back(h);
    }
    testing::internal::CaptureStderr();
    kernel_dump_threads(false);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("[hang] ---- threads\n"), std::string::npos);
    for (size_t i = 0; i < handles.size(); i++) {
        std::string b = block_of(out, handles[i]);
        ASSERT_FALSE(b.empty()) << cases[i].what;
        EXPECT_EQ(frames_in(b), cases[i].want) << cases[i].what << "\n" << b;
        EXPECT_NE(b.find(" run wait_addr 0\n[hang]   pc 8880 lr 9990 "), std::string::npos) << b;
    }
    std::string loop = block_of(out, handles[0]);
    EXPECT_NE(loop.find("[hang]     #0 1110 "), std::string::npos) << loop;
    EXPECT_NE(loop.find("[hang]     #1 2220 "), std::string::npos) << loop;
    EXPECT_EQ(out.find("kernel lock held"), std::string::npos);
}

void wait_forever(GuestCpu *cpu) {
    int32_t index;
    kernel_wait_sync(cpu->x[0], 1, -1, &index);
}

std::atomic<bool> s_stop{false};
void spin(GuestCpu *) {
    while (!s_stop.load()) sched_yield();
}

// Reads the pipe until `needle` has come, then hands everything to the real stderr.
std::string read_until(int fd, const char *needle) {
    std::string text;
    char chunk[4096];
    while (text.find(needle) == std::string::npos) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, (size_t)n);
    }
    return text;
}

// A fresh process: the running-only dump counts every waiting thread there is.
void short_stall_with_lock_held() {
    setenv("VXRECOMP_SHORT_STALL_MS", "40", 1);
    setenv("VXRECOMP_STALL_DUMP", "0", 1);
    unsetenv("VXRECOMP_HANG_DUMP");
    uint32_t write_end, read_end;
    kernel_create_event_pair(&write_end, &read_end);
    uint64_t list = scratch(4);
    poke(list, read_end);
    uint32_t waiter = spawn(wait_forever, list);
    until_blocked(waiter, KWAIT_NONE);
    spawn(spin, 0, 12); // the only running thread, known by its priority
    make(trampoline, 0); // never started: not in a running-only dump
    int fds[2];
    if (pipe(fds) != 0) _exit(3);
    int saved = dup(2);
    dup2(fds[1], 2);
    pthread_mutex_lock(&g_klock);
    kernel_watch_start();
    std::string text = read_until(fds[0], "on a GPU sync)\n");
    pthread_mutex_unlock(&g_klock);
    dup2(saved, 2);
    fprintf(stderr, "%s", text.c_str());
    _exit(0);
}

TEST_F(Watchdog, ShortStallReportsAHeldKernelLockAndStillListsTheThreads) {
    EXPECT_EXIT(short_stall_with_lock_held(), testing::ExitedWithCode(0),
                "\\[stall\\] no frame for [0-9]+ ms \\(frame 0; kernel lock HELD; sound frames since: 0\\): the "
                "running guest threads\n"
                "\\[hang\\] \\(kernel lock held: reading the threads without it\\)\n"
                "\\[hang\\] ---- threads\n"
                "\\[hang\\] thread ([0-9a-f]+) prio 12 entry [0-9a-f]+ \\([^)]*\\) run wait_addr 0\n"
                "\\[hang\\]   pc [^\n]*\n"
                "\\[hang\\]   \\(waiting: 0 on a mutex, 0 on a condvar, 0 on an arbiter, 1 on a GPU sync\\)\n");
}

// Burns this host thread's CPU time until it has used `ns` more.
void burn(uint64_t ns) {
    auto now = [] {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return (uint64_t)ts.tv_sec * kS + (uint64_t)ts.tv_nsec;
    };
    uint64_t until = now() + ns;
    volatile uint64_t sink = 0;
    while (now() < until) sink = sink + 1;
}

// x0 points at three words: the gate's handle, the parking handle and the
// milliseconds of CPU to burn between them.
std::atomic<int> s_burned{0};
void worker(GuestCpu *cpu) {
    uint64_t words = cpu->x[0];
    int32_t index;
    kernel_wait_sync(words, 1, -1, &index);
    burn(peek(words + 8) * kMs);
    s_burned.fetch_add(1);
    kernel_wait_sync(words + 4, 1, -1, &index);
}

struct Worker {
    uint32_t handle, gate;
};

// A worker parked at its gate; named through the guest's thread object when `name`
// (the text at `name_at` when given).
Worker park_worker(uint32_t burn_ms, const char *name, uint64_t name_at = 0) {
    uint32_t gate, gate_read, park, park_read;
    kernel_create_event_pair(&gate, &gate_read);
    kernel_create_event_pair(&park, &park_read);
    uint64_t words = scratch(12);
    poke(words, gate_read);
    poke(words + 4, park_read);
    poke(words + 8, burn_ms);
    uint32_t h = make(worker, words);
    GuestThread *t = thread(h);
    if (name) {
        uint64_t object = scratch(0x200), text = name_at ? name_at : scratch(64);
        strcpy(reinterpret_cast<char *>(text), name);
        *reinterpret_cast<uint64_t *>(object + 0x1A0) = text;
        *reinterpret_cast<uint64_t *>(t->tls + 0x1F8) = object;
    }
    EXPECT_EQ(kernel_start_thread_handle(h), KERNEL_OK);
    until_blocked(h, KWAIT_NONE);
    return {h, gate};
}

// Lets the workers burn and waits until they are parked again.
void run_workers(std::initializer_list<Worker> workers) {
    int before = s_burned.load();
    for (const Worker &w : workers) kernel_signal_event(w.gate);
    while (s_burned.load() < before + (int)workers.size()) sched_yield();
    for (const Worker &w : workers) until_blocked(w.handle, KWAIT_NONE);
}

TEST_F(Watchdog, ThreadLoadsListTheBusiestThreadsOfTheInterval) {
    Worker busy = park_worker(60, "Worker"), unnamed = park_worker(30, nullptr), idle = park_worker(0, "Idle");
    char text[400];
    memset(text, 'x', sizeof text);
    kernel_thread_loads(0, text, sizeof text);
    EXPECT_STREQ(text, "");
    run_workers({busy, unnamed, idle});
    // Over a "second": 6 % and 3 %; the idle one stays under 1 % and out.
    kernel_thread_loads(1.0, text, sizeof text);
    double first = 0, second = 0;
    ASSERT_EQ(sscanf(text, "Worker %lf%%, ? %lf%%", &first, &second), 2) << text;
    EXPECT_GE(first, 6);
    EXPECT_GE(second, 3);
    EXPECT_EQ(strstr(text, "Idle"), nullptr) << text;
    // The samples were stored: nothing grew since.
    kernel_thread_loads(1.0, text, sizeof text);
    EXPECT_STREQ(text, "");
}

// A short name that ends its page, before a page the guest cannot read, is still read.
TEST_F(Watchdog, ThreadNameAtTheEndOfReadableMemory) {
    uint64_t pages = scratch(0x2000);
    ASSERT_EQ(plat_protect(pages + 0x1000, 0x1000, 0), 0);
    Worker w = park_worker(30, "Edge", pages + 0x1000 - 5);
    char text[400];
    kernel_thread_loads(0, text, sizeof text);
    run_workers({w});
    kernel_thread_loads(1.0, text, sizeof text);
    EXPECT_EQ(strncmp(text, "Edge ", 5), 0) << text;
    plat_protect(pages + 0x1000, 0x1000, 2);
}

// Seconds 0 only takes the samples; an entry that does not fit is left out. Either
// way the samples are stored for the next call.
TEST_F(Watchdog, ThreadLoadsStoreTheSamplesInEveryCase) {
    struct Case {
        double seconds;
        size_t size;
    } cases[] = {{0, 400}, {0, 8}, {1.0, 8} /* "Worker 3%" needs 10 bytes */};
    for (const Case &c : cases) {
        Worker w = park_worker(30, "Worker");
        char text[400];
        kernel_thread_loads(0, text, sizeof text);
        run_workers({w});
        memset(text, 'x', sizeof text);
        kernel_thread_loads(c.seconds, text, c.size);
        EXPECT_STREQ(text, "") << c.seconds << " " << c.size;
        kernel_thread_loads(1.0, text, sizeof text);
        EXPECT_STREQ(text, "") << c.seconds << " " << c.size;
    }
}

} // namespace
