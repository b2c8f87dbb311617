// The supervisor-call entry: the numbers it does not serve, the tick, GetInfo,
// Break, debug output, ports and sessions, process exit, tracing.
#include "kernel_fixture.h"

#include "boot.h"
#include "input/game.h"
#include "ipc.h"

#include <cstdlib>
#include <unistd.h>
#include <vector>

using namespace kt;

namespace {

// SetUp calls window() ahead of each test body, so a test can go straight to scratch() and the
// call helpers.
class Svc : public testing::Test {
  protected:
    void SetUp() override { window(); }
};

// Copies the string with its closing NUL into scratch memory and hands back the address as the
// number a call takes in a register. Guest addresses double as host pointers here, hence the plain
// memcpy. strlen stops at the first NUL, so "abc\0" copies four bytes.
uint64_t text(const char *s) {
    uint64_t at = scratch(strlen(s) + 1);
    memcpy(reinterpret_cast<void *>(at), s, strlen(s) + 1);
    return at;
}

} // namespace

TEST_F(Svc, NumbersOutsideTheTableAreFatal) {
    for (uint32_t n : {0x00u, 0x20u, 0x23u, 0x2Bu, 0x33u, 0x44u, 0x46u, 0x80u}) {
        char pattern[128];
        // The message is matched as a regular expression, so its parentheses are escaped. The
        // arguments appear in hex without a prefix: 0x11 is printed as 11. EXPECT_DEATH runs the
        // call in a child process, which lets the loop go on after each fatal exit.
        snprintf(pattern, sizeof pattern,
                 "FATAL: unimplemented svc 0x%x at 7640001000 \\(x0=11 x1=22 x2=33\\)", n);
        EXPECT_DEATH(svc0(n, {0x11, 0x22, 0x33}), pattern);
    }
}

TEST_F(Svc, SystemTickRunsAt19200000PerSecond) {
    // The clock is read on both sides of the call, so the tick must fall between the two converted
    // readings, however long the call takes.
    uint64_t before = plat_now_ns();
    uint64_t ticks = svc0(0x1E);
    uint64_t after = plat_now_ns();
    // 19,200,000 ticks per 1,000,000,000 ns reduces to 192/10000, so one second gives 19,200,000.
    // The product is 128 bits wide because ns * 192 passes 64 bits after roughly three years of
    // nanoseconds.
    auto tick = [](uint64_t ns) { return (uint64_t)((unsigned __int128)ns * 192 / 10000); };
    EXPECT_GE(ticks, tick(before));
    EXPECT_LE(ticks, tick(after));
    // The initialisers run left to right, so the host reading is the earlier one and may not
    // exceed the guest's. This ties both to the same clock and scale.
    uint64_t host = rt_ticks(), guest = svc0(0x1E);
    EXPECT_LE(host, guest);
}

// The tick of any host time, against the plain 128-bit product and quotient, on both
// sides of the limit where the quick multiplication hands over.
TEST_F(Svc, TickOfEveryHostTimeRoundsDown) {
    auto exact = [](uint64_t ns) { return (uint64_t)((unsigned __int128)ns * 192 / 10000); };
    // 52 ns is 9984/10000 of a tick and gives 0, while 53 ns is 10176/10000 and gives 1. The
    // entries around 1 << 59 and the largest values cover the far end of the range.
    std::vector<uint64_t> times = {0, 1, 52, 53, 625, 10000, 1000000000ull, 3600ull * 1000000000ull,
                                   (1ull << 59) - 1, 1ull << 59, (1ull << 59) + 1, ~0ull >> 1, ~0ull};
    // 192/10000 equals 12/625, so each multiple of 625 is a whole number of ticks and the value
    // before it must still round down: 625 gives 12, 624 gives 11.
    for (uint64_t k = 1; k < 2000; k++) times.push_back(k * 625 - 1), times.push_back(k * 625);
    // A xorshift generator with a fixed seed, so a failing value comes back on the next run. The
    // seed must not be zero, or every later value would be zero too.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 100000; i++) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        times.push_back(x >> (i % 8)); // all magnitudes, most of them past the limit
        // Shifting by 5 brings the value below 1 << 59. Rounding to a multiple of 625 and adding
        // 624 then lands one nanosecond before a whole number of ticks, where a result rounded up
        // would show.
        times.push_back((x >> 5) / 625 * 625 + 624);
    }
    for (uint64_t ns : times) ASSERT_EQ(rt_ticks_of(ns), exact(ns)) << ns;
}

TEST_F(Svc, TheTickIsTracedAndProfiledToo) {
    auto traced = [] {
        // The variable is set in the child process that EXPECT_EXIT starts, so it doesn't reach
        // the other tests.
        setenv("VXRECOMP_TRACE_SVC", "1", 1);
        svc0(0x1E);
        _exit(0);
    };
    EXPECT_EXIT(traced(), testing::ExitedWithCode(0), "\\[svc\\] 1e\\(");
}

TEST_F(Svc, TickScale) {
    auto body = [] {
        setenv("VXRECOMP_TICK_SCALE", "2.5", 1);
        uint64_t before = plat_now_ns();
        uint64_t ticks = rt_ticks();
        uint64_t after = plat_now_ns();
        // At scale 2.5 a nanosecond is worth 2.5 * 0.0192 = 0.048 ticks. One tick of slack on each
        // side absorbs the rounding down and the floating-point error. The verdict leaves the
        // child as its exit code.
        bool ok = ticks >= before * 2.5 * 0.0192 - 1 && ticks <= after * 2.5 * 0.0192 + 1;
        _exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

TEST_F(Svc, GetInfo) {
    // Asks for 0x400000 bytes before anything is measured; the lower bound on used memory after
    // the loop relies on it.
    svc0(0x01, {0, 0x400000});
    // The two used-memory values are read while the table is built, so nothing between here and
    // the loop may change the amount in use. The fourth argument, 99, makes no difference to these
    // ids.
    struct Case {
        uint32_t id;
        uint64_t value;
    } cases[] = {
        {0, 0xF},
        {1, ~0ull},
        {2, 0x7340000000},
        {3, 0x300000000},
        {4, 0x7240000000},
        {5, 0xD0000000},
        {6, 0xCD500000},
        {21, 0xCD500000},
        {7, kernel_used_memory()},
        {22, kernel_used_memory()},
        {8, 0},
        {9, 0},
        {17, 0},
        {20, 0},
        {28, 0},
        {12, 0x7000000000},
        {13, 0x740000000},
        {14, 0x7200000000},
        {15, 0x40000000},
        {16, g_system_resource_size},
        {18, game_info()->title_id},
    };
    for (const Case &c : cases) {
        GuestCpu cpu{};
        svc(cpu, 0x29, {0, c.id, 0, 99});
        EXPECT_EQ(cpu.x[0], 0u) << c.id;
        EXPECT_EQ(cpu.x[1], c.value) << c.id;
    }
    EXPECT_GE(kernel_used_memory(), 0x400000u);
    // Unknown ids must also clear x1, which held the non-zero id on entry, so a caller ignoring
    // the error doesn't read its own argument as the answer. The log gives the id and the fourth
    // argument in decimal.
    for (uint32_t id : {10u, 19u, 23u, 27u, 29u, 0xFFFFFFFFu}) {
        GuestCpu cpu{};
        testing::internal::CaptureStderr();
        svc(cpu, 0x29, {0, id, 0, 5});
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(cpu.x[0], KERNEL_BAD_ENUM);
        EXPECT_EQ(cpu.x[1], 0u);
        EXPECT_EQ(err, "[kernel] GetInfo unknown id " + std::to_string(id) + "/5\n");
    }
    GuestCpu a{}, b{};
    svc(a, 0x29, {0, 11});
    svc(b, 0x29, {0, 11});
    EXPECT_NE(a.x[1], b.x[1]); // random
}

TEST_F(Svc, BreakNotificationsReturn) {
    GuestCpu cpu{};
    testing::internal::CaptureStderr();
    // With the top bit of the reason set, the call logs and returns 0. Reason 1 in the next test
    // ends the process.
    svc(cpu, 0x26, {0x80000000, 0x1234, 8});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[kernel] Break notification 80000000\n");
    EXPECT_EQ(cpu.x[0], 0u);
}

TEST_F(Svc, BreakIsFatalWithTheResultAndTheGuestStack) {
    uint64_t info = scratch(64);
    // The low nine bits are the module and the bits above them the description: 0x1234A & 0x1FF =
    // 330 and 0x1234A >> 9 = 145, the decimal numbers expected in the message.
    poke(info, 0x1234A); // module 0x14A, description 0x91
    uint64_t frames = scratch(64);
    // Two frames: fp -> {next fp, return}; the chain ends at a frame below the last.
    uint64_t f0 = frames + 16, f1 = frames + 32;
    // The first pair goes to f0 and links to f1; the second goes to f1 and links back to `frames`,
    // which is lower than both. The walk must stop there, after two return addresses.
    uint64_t words[] = {f1, 0x7640000AAA, frames, 0x7640000BBB};
    memcpy(reinterpret_cast<void *>(f0), words, 16);
    memcpy(reinterpret_cast<void *>(f1), words + 2, 16);
    GuestCpu cpu{};
    // x29 is the frame pointer and x30 the link register in the AArch64 calling convention. The
    // link register is printed first, then the return address of each frame.
    cpu.x[29] = f0;
    cpu.x[30] = 0x7640000999;
    EXPECT_DEATH(svc(cpu, 0x26, {1, info, 4}),
                 "svcBreak info: result 0x1234a \\(module 330, description 145\\)\n"
                 "\\[kernel\\] guest stack: lr 7640000999 7640000aaa 7640000bbb\n"
                 "FATAL: svcBreak\\(reason=1, info=[0-9a-f]+, size=4\\) at 7640001000");
}

TEST_F(Svc, OutputDebugStringEndsEachLine) {
    // The length caps the text, so "abcdef" with 2 prints "ab". A newline is added unless the text
    // brings one, but an empty text gets the bare prefix without any.
    struct Case {
        const char *text;
        uint64_t length;
        const char *line;
    } cases[] = {{"abc", 3, "[guest] abc\n"},
                 {"abc\n", 4, "[guest] abc\n"},
                 {"abcdef", 2, "[guest] ab\n"},
                 {"abc\0", 4, "[guest] abc\n"}, // a NUL ends the text
                 {"", 0, "[guest] "}};
    for (const Case &c : cases) {
        uint64_t at = text(c.text);
        testing::internal::CaptureStderr();
        EXPECT_EQ(svc0(0x27, {at, c.length}), 0u);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
    // Only two bytes are left before the window ends, so the third falls outside. The start
    // address alone is not enough to accept a range.
    EXPECT_EQ(svc0(0x27, {GUEST_WINDOW_HI - 2, 3}), KERNEL_BAD_REGION);
    EXPECT_EQ(svc0(0x27, {0x1000, 3}), KERNEL_BAD_REGION);
}

TEST_F(Svc, PortsAndSessions) {
    GuestCpu cpu{};
    svc(cpu, 0x1F, {0, text("sm:")});
    ASSERT_EQ(cpu.x[0], 0u);
    uint32_t session = (uint32_t)cpu.x[1];
    ASSERT_NE(handle_get(session), nullptr);
    EXPECT_EQ(handle_get(session)->type, (uint32_t)KOBJ_SESSION);
    testing::internal::CaptureStderr();
    svc(cpu, 0x1F, {0, text("bsd:u")});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ipc] ConnectToNamedPort('bsd:u') unsupported\n");
    EXPECT_EQ(cpu.x[0], KERNEL_NOT_FOUND);
    EXPECT_EQ(cpu.x[1], 0u);
    EXPECT_EQ(svc(cpu, 0x1F, {0, GUEST_WINDOW_HI - 2}).x[0], KERNEL_NOT_FOUND); // runs off the window
    // An event handle is valid but of the wrong type, so the request has to check what the handle
    // refers to as well as whether it exists.
    uint32_t w, r;
    kernel_create_event_pair(&w, &r);
    testing::internal::CaptureStderr();
    EXPECT_EQ(svc(cpu, 0x21, {w}).x[0], KERNEL_BAD_HANDLE);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(), "[ipc] SendSyncRequest on bad handle " + [&] {
            char b[16];
            snprintf(b, sizeof b, "%x", w);
            return std::string(b);
        }() + "\n");
    cpu.tpidrro = 0x7090000200;
    svc(cpu, 0x22, {0x7200000000, 0x1000, session});
    EXPECT_EQ(cpu.tpidrro, 0x7090000200u); // the user buffer only for the request
    // The first address is outside the window; the second starts inside, but 0x100 bytes from
    // there run 0x80 past the end. A refused request must leave tpidrro as it was too.
    for (uint64_t bad : {(uint64_t)0x1000, (uint64_t)GUEST_WINDOW_HI - 0x80}) {
        EXPECT_EQ(svc(cpu, 0x22, {bad, 0x100, session}).x[0], KERNEL_BAD_REGION);
        EXPECT_EQ(cpu.tpidrro, 0x7090000200u);
    }
    GuestCpu id{};
    svc(id, 0x24);
    EXPECT_EQ(id.x[0], 0u);
    EXPECT_EQ(id.x[1], 0x81u);
    for (uint32_t n : {0x02u, 0x03u, 0x0Fu})
        EXPECT_EQ(svc0(n, {7, 7, 7}), 0u);
}

TEST_F(Svc, ExitProcessEndsAtOnceWithCodeZero) {
    EXPECT_EXIT(svc0(0x07), testing::ExitedWithCode(0), "ExitProcess\n");
}

TEST_F(Svc, TracingWritesOneLinePerCall) {
    auto body = [] {
        setenv("VXRECOMP_TRACE_SVC", "1", 1);
        // After the arrow come x0, x1 and x2. The call sets the first two, and the 3 is the third
        // argument, still in its register.
        svc0(0x24, {1, 2, 3, 4});
        _exit(0);
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "\\[svc\\] 24\\(1, 2, 3, 4\\) -> 0 81 3  @7640001000\n");
}

TEST_F(Svc, ProfilingNamesWhoMadeEachEvent) {
    auto body = [] {
        setenv("VXRECOMP_PROF_SVC", "1", 1);
        GuestCpu cpu{};
        // One call yields two lines: the "hle" one, whose origin is unknown and shown as "?", and
        // then the "guest" one.
        svc(cpu, 0x45, {0, 0, 0, 0, 0, 0, 0, 0});
        _exit(0);
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "\\[evt\\] hle w=[0-9a-f]+ r=[0-9a-f]+ from \\?\n\\[evt\\] guest w=");
}
