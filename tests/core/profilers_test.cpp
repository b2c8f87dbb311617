// The frame-bound profilers: range variables, the function profile's file, the
// backtrace and trace limits, the timeline's lines and the sampler's file.
#include "fnprof.h"
#include "kernel_fixture.h"
#include "run_program.h"
#include "temp_dir.h"
#include "timeline.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// What the process writes to stderr while it lives.
class StderrCapture {
  public:
    explicit StderrCapture(const std::string &path) : path_(path) {
        // Text that stdio still holds for stderr goes to the old destination first. Left in the
        // buffer, it would end up in the capture file after the switch.
        fflush(stderr);
        // The duplicate keeps the real stderr open while descriptor 2 points at the file. It is
        // also the sign that a capture is running: restore() sets it back to -1.
        saved_ = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Replacing descriptor 2 itself also catches output that bypasses stdio. After that fd is
        // a spare handle, and closing it leaves descriptor 2 open on the file.
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture() { restore(); }
    // Reading ends the capture: what is logged after the first call goes to the real stderr, and a
    // second call reads the same file again. Call it after the last action whose messages matter.
    std::string text() {
        restore();
        return read_file(path_);
    }

  private:
    void restore() {
        // Both text() and the destructor come here, so the second visit must find -1 and leave
        // descriptor 2 alone.
        if (saved_ < 0) return;
        // Pushes buffered text into the file before descriptor 2 is switched back, or the end of
        // the log would be lost to the test.
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

// A final newline adds no empty entry: "a\nb\n" gives two lines and "" gives none. The tests that
// compare line counts rely on this.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A profiler armed by its range variable, dumping into a temporary file, with what it
// logs captured.
struct DumpRun {
    DumpRun(const char *range_var, const char *range, const char *out_var, const char *file)
        : out(tmp / file), err(tmp / "err.txt") {
        setenv(range_var, range, 1);
        setenv(out_var, out.c_str(), 1);
    }
    // The order of these members matters. The paths in out and err are built from tmp, so tmp
    // comes first; on destruction err goes first and puts stderr back while tmp still exists.
    TempDir tmp;
    std::string out;
    StderrCapture err;
};

} // namespace

// Only the form is judged here, not the order of the numbers. "10:3" has to pass because the
// timeline takes the second number as a count, while the function profile and the sampler take it
// as the last frame.
TEST(ProfRange, ReadsTwoNumbersJoinedByAColon) {
    struct Case {
        const char *text;
        bool ok;
        long first, second;
    } cases[] = {
        {"100:200", true, 100, 200}, {"0:50", true, 0, 50},  {"5:5", true, 5, 5}, {"10:3", true, 10, 3},
        {"10", false, 0, 0},         {"", false, 0, 0},       {"a:b", false, 0, 0}, {":4", false, 0, 0},
        {nullptr, false, 0, 0},
    };
    for (const Case &c : cases) {
        // No case contains -7, so a parser that reports success without storing its numbers fails
        // the comparisons below.
        long first = -7, second = -7;
        EXPECT_EQ(prof_range_parse(c.text, &first, &second), c.ok) << (c.text ? c.text : "(null)");
        if (c.ok) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(second, c.second);
        }
    }
}

// The first frame of the range switches counting on, the last one switches it off and writes the
// file. With "2:4" the hits made during frames 2 and 3 count, and frame 4 itself is outside.
TEST(Fnprof, CountsBetweenItsFramesAndWritesTheProfileOnce) {
    DumpRun run("VXRECOMP_FNPROF", "2:4", "VXRECOMP_FNPROF_OUT", "fnprof.txt");
    const std::string &out = run.out;
    fnprof_frame(1);
    EXPECT_EQ(g_fnprof, 0);
    fnprof_frame(2);
    EXPECT_EQ(g_fnprof, 1);
    // The hits come as 5, 9 and 3, out of order on purpose: the expected profile lists the highest
    // count first.
    for (int i = 0; i < 5; i++) fnprof_hit(0x7640001000, 0, 0);
    for (int i = 0; i < 9; i++) fnprof_hit(0x7640002000, 0, 0);
    for (int i = 0; i < 3; i++) fnprof_hit(0x7006000040, 0, 0);
    // Two addresses whose first slots collide (low 32 bits equal) keep their own counts.
    fnprof_hit(0x7100003000, 0, 0);
    fnprof_hit(0x7100003000, 0, 0);
    // 0x7100003000 and 0x7200003000 share the low half 0x00003000. A table that compared only that
    // half would report one function with 3 hits instead of two with 2 and 1.
    fnprof_hit(0x7200003000, 0, 0);
    fnprof_frame(3);
    // Nothing may be written before the last frame. The comparison works because read_file gives
    // an empty string for a file that does not exist, as it does again after the remove below.
    EXPECT_EQ(read_file(out), "");
    fnprof_frame(4);
    EXPECT_EQ(g_fnprof, 0);
    std::string profile = read_file(out);
    EXPECT_EQ(profile, "7640002000 9\n7640001000 5\n7006000040 3\n7100003000 2\n7200003000 1\n");
    // Finished for good: a later pass of the same frames changes nothing.
    remove(out.c_str());
    fnprof_frame(2);
    EXPECT_EQ(g_fnprof, 0);
    fnprof_frame(4);
    EXPECT_EQ(read_file(out), "");
    std::string log = run.err.text();
    // The log is taken after the second pass over frames 2 and 4, so a count of 1 also shows that
    // this pass logged nothing.
    EXPECT_EQ(count_of(log, "[fnprof] on at frame 2\n"), 1);
    EXPECT_EQ(count_of(log, "[fnprof] 5 functions, written " + out + " (frames 2-4)\n"), 1);
}

TEST(Fnprof, MalformedRangeNeverSwitchesOn) {
    // "0:x" is the delicate one: a range from frame 0 is switched on before main, so that early
    // check must also reject a text whose second half is no number.
    for (const char *text : {"100", "x:5", "", "0:x"}) {
        SCOPED_TRACE(text);
        // Read once: each text needs its own process, so run this file's probe.
        ProgramRun run = run_program({"/proc/self/exe", "--gtest_filter=Fnprof.ProbeRangeStaysOff"},
                                     {std::string("VXRECOMP_FNPROF=") + text, "QUILL_PROBE=1"});
        // The child exits with 0 when its probe passes, but also when the probe skips itself.
        // QUILL_PROBE must therefore be passed, or this loop would succeed without testing
        // anything.
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    }
}

TEST(Fnprof, ProbeRangeStaysOff) {
    if (!getenv("QUILL_PROBE")) GTEST_SKIP() << "run by MalformedRangeNeverSwitchesOn";
    // 200 frames go well past the 100 and the 5 in the malformed texts, so a range that was half
    // accepted would show.
    for (uint64_t frame = 0; frame < 200; frame++) {
        fnprof_frame(frame);
        ASSERT_EQ(g_fnprof, 0) << frame;
    }
}

// The flag is set before main when the range starts at frame 0.
TEST(Fnprof, OnFromStartUpOnlyForFrameZero) {
    // "00:5" also means frame 0, yet the flag is expected to be 0 at start-up: the early switch
    // goes by the text, a single 0 before the colon, and not by the parsed number.
    struct Case {
        const char *range;
        const char *expect;
    } cases[] = {{"0:50", "1"}, {"1:50", "0"}, {"00:5", "0"}};
    for (const Case &c : cases) {
        ProgramRun run = run_program({"/proc/self/exe", "--gtest_filter=Fnprof.ProbeStartFlag"},
                                     {std::string("VXRECOMP_FNPROF=") + c.range,
                                      std::string("QUILL_PROBE_FNPROF=") + c.expect});
        EXPECT_EQ(run.exit_code, 0) << c.range << run.out << run.err;
    }
}

TEST(Fnprof, ProbeStartFlag) {
    const char *expect = getenv("QUILL_PROBE_FNPROF");
    if (!expect) GTEST_SKIP() << "run by OnFromStartUpOnlyForFrameZero";
    // No fnprof_frame call comes before this, so the flag still holds what it was given before
    // main.
    EXPECT_EQ(g_fnprof, atoi(expect));
}

TEST(Fnprof, ListedFunctionIsReportedOnceWithItsObject) {
    kt::window();
    TempDir tmp;
    // Builds the three words a report prints: the object's first word is the vtable address, its
    // second is 0x1234, and the vtable holds 0x7640005550 at +0x100.
    uint64_t object = kt::scratch(0x1000);
    uint64_t vtable = kt::scratch(0x1000);
    *reinterpret_cast<uint64_t *>(object) = vtable;
    *reinterpret_cast<uint64_t *>(object + 8) = 0x1234;
    *reinterpret_cast<uint64_t *>(vtable + 0x100) = 0x7640005550;
    // The list mixes a comma and plain blanks as separators and names 7640001000 twice. The
    // repeated entry must not lead to a second report.
    setenv("VXRECOMP_FNPROF_BT", "7640001000, 7640001000 7640002000", 1);
    StderrCapture err(tmp / "err.txt");
    fnprof_hit(0x7640001000, 0x7640009000, object);
    fnprof_hit(0x7640001000, 0x7640009000, 0x55);
    fnprof_hit(0x7640002000, 0x7640009004, 0x99);
    fnprof_hit(0x7640003000, 0x7640009008, 0x99);
    std::string log = err.text();
    EXPECT_EQ(count_of(log, "[fnprof-bt] 7640001000 entered"), 1);
    char first[256];
    snprintf(first, sizeof first,
             "[fnprof-bt] 7640001000 entered from guest lr 7640009000 x0 %llx (vtable %llx, +0x100 7640005550, "
             "[x0+8] 1234):\n",
             (unsigned long long)object, (unsigned long long)vtable);
    EXPECT_EQ(count_of(log, first), 1) << log;
    // 0x99 is no address the guest can read, so the report still appears, with the three words as
    // 0.
    EXPECT_EQ(count_of(log, "[fnprof-bt] 7640002000 entered from guest lr 7640009004 x0 99 (vtable 0, +0x100 0, "
                            "[x0+8] 0):\n"),
              1);
    EXPECT_EQ(count_of(log, "[fnprof-bt] 7640003000"), 0);
    // The object of the first report is kept: the later hits with 0x55 and 0x99 do not replace it.
    EXPECT_EQ(g_bt_first_x0, object);
}

// x0 is often no pointer at all: words the guest does not have read as 0, without a
// fault and without committing anything.
TEST(Fnprof, BacktraceObjectOutsideTheGuestsMemoryReadsAsZero) {
    kt::window();
    TempDir tmp;
    // Three kinds of bad address are tried: an object whose page is hidden, one that was never
    // committed, and a readable object whose first word leads to the hidden page.
    uint64_t hidden = kt::scratch(0x1000), pointing = kt::scratch(0x1000);
    *reinterpret_cast<uint64_t *>(pointing) = hidden; // a "vtable" the guest cannot read
    *reinterpret_cast<uint64_t *>(pointing + 8) = 0x77;
    ASSERT_EQ(plat_protect(hidden, 0x1000, 0), 0);
    uint64_t uncommitted = GUEST_WINDOW_HI - 0x10000;
    ASSERT_FALSE(plat_is_committed(uncommitted, 8));
    setenv("VXRECOMP_FNPROF_BT", "7640004000 7640004100 7640004200", 1);
    StderrCapture err(tmp / "err.txt");
    fnprof_hit(0x7640004000, 0x10, uncommitted);
    fnprof_hit(0x7640004100, 0x10, hidden);
    fnprof_hit(0x7640004200, 0x10, pointing);
    std::string log = err.text();
    // The same question as before the hits. A read that commits memory on touch would print the
    // right zeros and still fail here.
    EXPECT_FALSE(plat_is_committed(uncommitted, 8));
    char want[3][200];
    snprintf(want[0], sizeof want[0], "[fnprof-bt] 7640004000 entered from guest lr 10 x0 %llx (vtable 0, +0x100 0, "
             "[x0+8] 0):\n", (unsigned long long)uncommitted);
    snprintf(want[1], sizeof want[1], "[fnprof-bt] 7640004100 entered from guest lr 10 x0 %llx (vtable 0, +0x100 0, "
             "[x0+8] 0):\n", (unsigned long long)hidden);
    // Each word is judged on its own: the vtable address and the 77 come from the readable object
    // and are printed, and only the word behind the hidden vtable becomes 0.
    snprintf(want[2], sizeof want[2], "[fnprof-bt] 7640004200 entered from guest lr 10 x0 %llx (vtable %llx, "
             "+0x100 0, [x0+8] 77):\n", (unsigned long long)pointing, (unsigned long long)hidden);
    for (const char *w : want) EXPECT_EQ(count_of(log, w), 1) << w << log;
    plat_protect(hidden, 0x1000, 2);
}

namespace {
// Written on the guest thread and read by the test's thread, hence atomic.
std::atomic<uint64_t> s_last_fn, s_last_from;
void hit_many(GuestCpu *cpu) {
    // fnprof_hit is not handed x1, so the "x1 42" expected in the trace can only come from the
    // running thread's registers.
    cpu->x[1] = 0x42;
    // 50 hits more than the 20000 that are traced. The index doubles as x0, which makes each line
    // unique although only three functions take turns.
    for (int i = 0; i < 20050; i++) fnprof_hit(0x7640001000 + 4 * (i % 3), 0x7640008000, i);
    GuestThread *self = kernel_current_thread();
    uint64_t fn = 0, from = 0;
    if (fnprof_last(self, &fn, &from)) {
        s_last_fn = fn;
        s_last_from = from;
    }
}
} // namespace

TEST(Fnprof, TracedThreadStopsAfterItsLimitAndKeepsItsLastFunction) {
    kt::window();
    TempDir tmp;
    uint32_t handle = kt::make(hit_many, 0);
    GuestThread *t = kt::thread(handle);
    uint64_t fn = 1, from = 1;
    EXPECT_FALSE(fnprof_last(t, &fn, &from));
    char hex[32];
    snprintf(hex, sizeof hex, "%x", handle);
    setenv("VXRECOMP_FNTRACE_THREAD", hex, 1);
    StderrCapture err(tmp / "err.txt");
    fnprof_hit(0x7640001000, 0, 0); // a host thread is never traced
    ASSERT_EQ(kernel_start_thread_handle(handle), KERNEL_OK);
    // The thread has to be finished before the log is read, or the line count would depend on
    // timing.
    kt::until_ended(handle);
    std::string log = err.text();
    EXPECT_EQ(count_of(log, "[fntrace] "), 20000);
    EXPECT_EQ(count_of(log, "[fntrace] 7640001000 ?+7640001000 <- ?+7640008000 x0 0 x1 42\n"), 1);
    EXPECT_TRUE(fnprof_last(t, &fn, &from));
    // 20049 % 3 is 0, so the last hit is 0x7640001000. The last traced one has index 19999, which
    // gives 0x7640001004. The record therefore goes on after the trace has stopped.
    EXPECT_EQ(fn, 0x7640001000 + 4 * (20049 % 3));
    EXPECT_EQ(from, 0x7640008000u);
    EXPECT_EQ(s_last_fn.load(), fn);
    EXPECT_EQ(s_last_from.load(), from);
}

// Here the second number is a count: "10:3" covers frames 10, 11 and 12.
TEST(Timeline, CoversExactlyTheGivenFrames) {
    TempDir tmp;
    setenv("VXRECOMP_TIMELINE", "10:3", 1);
    StderrCapture err(tmp / "err.txt");
    std::vector<bool> on;
    for (uint64_t frame = 8; frame <= 15; frame++) {
        timeline_frame(frame);
        on.push_back(g_timeline);
        // Noted between the calls for frames 11 and 12, which makes it the third of the four
        // lines.
        if (g_timeline && frame == 11) timeline_note("wait for objects", 0xabc, plat_now_ns());
    }
    EXPECT_EQ(on, (std::vector<bool>{false, false, true, true, true, false, false, false}));
    std::vector<std::string> lines = lines_of(err.text());
    ASSERT_EQ(lines.size(), 4u);
    const char *want[] = {"frame 10 presented", "frame 11 presented", "thread 0: wait for objects abc took ",
                          "frame 12 presented"};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(lines[i].rfind("[time] ", 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find(want[i]), std::string::npos) << lines[i];
    }
    EXPECT_NE(lines[0].find("---- frame 10"), std::string::npos);
    EXPECT_EQ(lines[2].substr(lines[2].size() - 3), " ms");
}

TEST(Timeline, OneNumberNeverSwitchesOn) {
    setenv("VXRECOMP_TIMELINE", "10", 1);
    for (uint64_t frame = 0; frame < 30; frame++) {
        timeline_frame(frame);
        ASSERT_FALSE(g_timeline) << frame;
    }
}

// The parser's form allows a sign, but a count of -1 taken as unsigned would keep the timeline on
// from frame 10. Frames 10 to 29 would show that.
TEST(Timeline, NegativeCountNeverSwitchesOn) {
    setenv("VXRECOMP_TIMELINE", "10:-1", 1);
    for (uint64_t frame = 0; frame < 30; frame++) {
        timeline_frame(frame);
        ASSERT_FALSE(g_timeline) << frame;
    }
}

// The parser accepts "5:5", so the sampler itself has to refuse a range that ends where it starts,
// without a file or a message.
TEST(Sampler, EqualFramesAreInvalidAndSampleNothing) {
    DumpRun run("VXRECOMP_SAMPLE", "5:5", "VXRECOMP_SAMPLE_OUT", "samples.txt");
    for (uint64_t frame = 0; frame < 12; frame++) fnprof_sample_frame(frame);
    EXPECT_EQ(read_file(run.out), "");
    EXPECT_EQ(run.err.text(), "");
}

namespace {
// Keeps the calling thread running for `ms` of its own CPU time.
void spin_cpu_ms(int ms) {
    struct timespec start{}, now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    // Volatile keeps the compiler from removing the additions and leaving a loop that only reads
    // the clock.
    volatile uint64_t sink = 0;
    do {
        for (int i = 0; i < 10000; i++) sink = sink + i;
        // The nanosecond part may be negative and still add up: from 1.9 s to 2.05 s the condition
        // below computes 1000 - 850 = 150 ms.
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < ms);
}
} // namespace

TEST(Sampler, WritesOneNamedLinePerSampleOfTheCallingThread) {
    DumpRun run("VXRECOMP_SAMPLE", "3:6", "VXRECOMP_SAMPLE_OUT", "samples.txt");
    const std::string &out = run.out;
    fnprof_sample_frame(1);
    fnprof_sample_frame(4); // the first frame at or after 3 starts it
    spin_cpu_ms(150);
    fnprof_sample_frame(7); // at or after the last frame: written
    fnprof_sample_frame(8);
    std::vector<std::string> lines = lines_of(read_file(out));
    ASSERT_FALSE(lines.empty());
    unsigned count = 0;
    // The header repeats the range as it was set, 3-6, while the start message further down names
    // frame 4, where sampling really began.
    ASSERT_EQ(sscanf(lines[0].c_str(), "# graphics thread, frames 3-6, %u samples", &count), 1) << lines[0];
    EXPECT_EQ(lines.size(), count + 1);
    for (size_t i = 1; i < lines.size(); i++) {
        EXPECT_FALSE(lines[i].empty());
        // Semicolons separate the functions of one stack, so two in a row would mean a function
        // without a name.
        EXPECT_EQ(lines[i].find(";;"), std::string::npos) << lines[i];
    }
    std::string log = run.err.text();
    EXPECT_EQ(count_of(log, "[sample] sampling the graphics thread from frame 4\n"), 1);
    EXPECT_EQ(count_of(log, "[sample] " + std::to_string(count) + " samples of the graphics thread (frames 3-6): " +
                                out + "\n"),
              1);
}

TEST(Fnprof, ProfileGoesUnderBuildByDefault) {
    TempDir tmp;
    std::string here = std::filesystem::current_path();
    // The default path is relative, so the test moves into its temporary folder. Nothing here
    // creates "build" there: the profiler has to do that.
    std::filesystem::current_path(tmp.path());
    unsetenv("VXRECOMP_FNPROF_OUT");
    setenv("VXRECOMP_FNPROF", "1:2", 1);
    fnprof_frame(1);
    fnprof_hit(0x7640001000, 0, 0);
    fnprof_frame(2);
    // Only after frame 2, because the relative path is resolved when the profile is written.
    std::filesystem::current_path(here);
    EXPECT_EQ(read_file(tmp / "build/fnprof.txt"), "7640001000 1\n");
}

TEST(Fnprof, UnwritableProfileIsLoggedNotCrashed) {
    DumpRun run("VXRECOMP_FNPROF", "1:2", "VXRECOMP_FNPROF_OUT", "missing/fnprof.txt");
    fnprof_frame(1);
    fnprof_hit(0x7640001000, 0, 0);
    fnprof_frame(2);
    // A failed write still ends the profile: counting must not go on past the last frame.
    EXPECT_EQ(g_fnprof, 0);
    std::string log = run.err.text();
    EXPECT_EQ(count_of(log, "[fnprof] cannot write " + run.out + "\n"), 1) << log;
    EXPECT_EQ(count_of(log, "functions, written"), 0);
}

namespace {
// A disk that fills up shows only when the file is flushed: a profiler run over
// frames 1 and 2 into /dev/full, and what it logged.
std::string log_of_full_disk(const char *range_var, const char *out_var, void (*frame)(uint64_t)) {
    TempDir tmp;
    setenv(range_var, "1:2", 1);
    // /dev/full can be opened, but writes to it fail for lack of space. Buffered output hides that
    // until the flush, so a check of the open alone would miss it.
    setenv(out_var, "/dev/full", 1);
    StderrCapture err(tmp / "err.txt");
    frame(1);
    fnprof_hit(0x7640001000, 0, 0);
    frame(2);
    return err.text();
}
} // namespace

TEST(Fnprof, FullDiskIsLoggedNotReportedWritten) {
    std::string log = log_of_full_disk("VXRECOMP_FNPROF", "VXRECOMP_FNPROF_OUT", fnprof_frame);
    EXPECT_EQ(count_of(log, "[fnprof] cannot write /dev/full\n"), 1) << log;
    EXPECT_EQ(count_of(log, "functions, written"), 0) << log;
}

TEST(Sampler, FullDiskIsLoggedNotReportedWritten) {
    std::string log = log_of_full_disk("VXRECOMP_SAMPLE", "VXRECOMP_SAMPLE_OUT", fnprof_sample_frame);
    EXPECT_EQ(count_of(log, "[sample] cannot write /dev/full\n"), 1) << log;
    // The start message says "sampling the graphics thread", so the text counted here belongs to
    // the success message alone.
    EXPECT_EQ(count_of(log, "samples of the graphics thread"), 0) << log;
}

namespace {
// Code built without frame pointers leaves any value in rbp; -8 is a common one, and
// reading 16 bytes there wraps past the top of the address space.
void spin_with_rbp_minus_8(int ms) {
    struct timespec start{}, now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    do {
        // Fixed registers: no operand may land in rbp itself.
        uint64_t left = 2000000;
        // r11 holds the real rbp while rcx counts down, and rbp is restored before the compiler's
        // own code runs again. Two million rounds between clock reads keep the thread inside the
        // loop nearly all the time, so samples land while rbp is -8.
        asm volatile("mov %%rbp, %%r11\n\t"
                     "mov $-8, %%rbp\n\t"
                     "1: dec %%rcx\n\t"
                     "jnz 1b\n\t"
                     "mov %%r11, %%rbp"
                     : "+c"(left)
                     :
                     : "r11", "cc");
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < ms);
}
} // namespace

TEST(Sampler, AFramePointerThatIsNoPointerEndsTheSample) {
    DumpRun run("VXRECOMP_SAMPLE", "1:2", "VXRECOMP_SAMPLE_OUT", "samples.txt");
    fnprof_sample_frame(1);
    spin_with_rbp_minus_8(150);
    fnprof_sample_frame(2);
    std::vector<std::string> lines = lines_of(read_file(run.out));
    ASSERT_FALSE(lines.empty());
    unsigned count = 0;
    ASSERT_EQ(sscanf(lines[0].c_str(), "# graphics thread, frames 1-2, %u samples", &count), 1) << lines[0];
    // Without a single sample the check below would say nothing about the bad frame pointer.
    EXPECT_GT(count, 0u);
    // Interrupted inside the loop: the instruction address alone, no callers.
    int alone = 0;
    // Adds 1 for each line without a semicolon, that is, for a stack of one entry.
    for (size_t i = 1; i < lines.size(); i++) alone += lines[i].find(';') == std::string::npos;
    EXPECT_GT(alone, 0);
}
