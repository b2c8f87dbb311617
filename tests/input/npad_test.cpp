// The npad replacements called as the game calls them: a GuestCpu over guest memory.
// The menu and motion are this test's own, so that their answers can be
// set and their calls seen.
#include "input/bind.h"
#include "input/input.h"
#include "input/motion_fuse.h"
#include "input/motion.h"
#include "input/pointer.h"
#include "ui/menu.h"

#include "fake_wiimote.h"
#include "kernel_fixture.h"
#include "dispatch.h"
#include "settings.h"

#include <SDL2/SDL.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <string>

namespace {
bool s_captured = false;
int s_motion_pad; // stands for a controller with a gyroscope
} // namespace

// Defined outside the unnamed namespace so that it has external linkage and answers the input
// code's calls; linking the menu's own definition as well would clash with it.
bool menu_input_captured(void) { return s_captured; }

namespace {

// Mirrors what the replacement writes to guest memory, because read() copies it out byte for byte:
// order and sizes must stay as they are. The stick array holds left x, left y, right x, right y.
struct State {
    int64_t sampling;
    uint64_t buttons;
    int32_t stick[4];
    uint32_t attributes;
};

class Npad : public ::testing::Test {
  protected:
    void SetUp() override {
        kt::window();
        memory = kt::scratch(0x1000);
        // With no dead zones a scripted stick value arrives unscaled, so the tests can compare
        // exact numbers such as 16000.
        g_settings.deadzone_left = g_settings.deadzone_right = 0;
    }
    // One GetNpadState(NpadFullKeyState*, const u32&) call as the game makes it.
    State read(uint32_t id = 0) {
        static GuestFn fn = hle_lookup_impl("_ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj");
        EXPECT_NE(fn, nullptr);
        // The id is passed by reference, so it needs a place in guest memory; 0x100 keeps it clear
        // of the state written at the start of the block.
        kt::poke(memory + 0x100, id);
        GuestCpu cpu{};
        cpu.x[0] = memory;
        cpu.x[1] = memory + 0x100;
        fn(&cpu);
        State s;
        memcpy(&s, reinterpret_cast<void *>(memory), sizeof s);
        return s;
    }
    // The scripts of a test run, played for one frame.
    void frame(uint64_t n, const char *buttons, const char *host = nullptr) {
        setenv("VXRECOMP_INPUT", buttons, 1);
        // A null host leaves the variable from an earlier call in force; an empty string is what
        // clears it.
        if (host) setenv("VXRECOMP_HOST_INPUT", host, 1);
        input_frame(n);
    }
    uint64_t memory = 0;
};

TEST_F(Npad, OtherIdsAndVibrationHandles) {
    State first = read(0);
    EXPECT_EQ(first.attributes, 1u);
    for (uint32_t id : {1u, 0x20u}) {
        State s = read(id);
        EXPECT_EQ(s.attributes, 0u);
        EXPECT_EQ(s.buttons, 0u);
        EXPECT_EQ(s.sampling, ++first.sampling) << "every read of any id advances it";
    }
    GuestFn handles = hle_lookup_impl(
        "_ZN2nn3hid25GetVibrationDeviceHandlesEPNS0_21VibrationDeviceHandleEiRKjNS_4util10BitFlagSetILi32ENS0_"
        "12NpadStyleTagEEE");
    ASSERT_NE(handles, nullptr);
    struct Case {
        int count;
        uint32_t id;
        int64_t result;
        uint32_t first;
    } cases[] = {{5, 0, 2, 0x03000000}, {1, 0x20, 1, 0x03002000}, {0, 0, 0, 0}, {-3, 0, -3, 0}};
    // The result is the count cut to the two devices there are: 5 gives 2, while 0 and -3 come
    // back unchanged with nothing written. The id sits in the handle's second byte, so id 0x20
    // gives 0x03000000 + 0x2000 = 0x03002000, and the second device adds 1.
    for (const Case &c : cases) {
        // Cleared before each case, so a zero afterwards proves that the slot was not written.
        memset(reinterpret_cast<void *>(memory + 0x200), 0, 16);
        kt::poke(memory + 0x100, c.id);
        GuestCpu cpu{};
        cpu.x[0] = memory + 0x200;
        // Widened through int64_t to keep the sign: -3 must reach the register as a negative
        // 64-bit number to compare equal with the result.
        cpu.x[1] = (uint64_t)(int64_t)c.count;
        cpu.x[2] = memory + 0x100;
        cpu.x[3] = 1;
        handles(&cpu);
        EXPECT_EQ((int64_t)cpu.x[0], c.result) << c.count;
        EXPECT_EQ(kt::peek(memory + 0x200), c.first) << c.count;
        EXPECT_EQ(kt::peek(memory + 0x204), c.count >= 2 ? 0x03000001u : 0u) << c.count;
        EXPECT_EQ(kt::peek(memory + 0x208), 0u) << "never a third";
    }
    GuestFn info = hle_lookup_impl(
        "_ZN2nn3hid22GetVibrationDeviceInfoEPNS0_19VibrationDeviceInfoERKNS0_21VibrationDeviceHandleE");
    kt::poke(memory + 0x100, 0x03000001);
    GuestCpu cpu{};
    cpu.x[0] = memory + 0x300;
    cpu.x[1] = memory + 0x100;
    info(&cpu);
    EXPECT_EQ(kt::peek(memory + 0x300), 1u);
    EXPECT_EQ(kt::peek(memory + 0x304), 1u);
    GuestFn style = hle_lookup_impl("_ZN2nn3hid15GetNpadStyleSetERKj");
    for (uint32_t id : {0u, 1u}) {
        kt::poke(memory + 0x100, id);
        // The same register carries the id's address in and the style set out, so it is loaded
        // again for each id.
        cpu.x[0] = memory + 0x100;
        style(&cpu);
        EXPECT_EQ(cpu.x[0], id == 0 ? 1u : 0u);
    }
}

TEST_F(Npad, MergeClampsAndDirections) {
    // W on the keyboard and the stick pushed up add past the range.
    frame(0, "", "0:key:W:100,0:lstick:0/32767:100,0:rstick:16000/-16001:100");
    testing::internal::CaptureStderr();
    State s = read();
    EXPECT_EQ(s.stick[1], 32767);
    EXPECT_EQ(s.stick[2], 16000);
    EXPECT_EQ(s.stick[3], -16001);
    EXPECT_EQ(s.buttons, (1ull << 17) | (1ull << 23)) << "16000 sets no direction, -16001 does";
    frame(1, "1:A:1", "0:key:W:100,0:lstick:0/32767:100,0:rstick:16000/-16001:100");
    s = read();
    EXPECT_EQ(s.buttons & 1, 1u);
    // 0x820001 is the two stick directions from before, 0x800000 and 0x20000, plus A in bit 0. The
    // read number in the line is the state's sampling number.
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("[input] buttons 0x820001 (read " + std::to_string(s.sampling) + ")"));
    EXPECT_EQ(input_buttons(), s.buttons);
    // Presses count changes from up to down between reads: the first read with A adds one, the
    // next finds it still held and adds none.
    EXPECT_EQ(input_presses(0), 1u);
    read();
    EXPECT_EQ(input_presses(0), 1u) << "held, not pressed again";
    EXPECT_EQ(input_presses(12), 0u);
}

TEST_F(Npad, MenuCaptureLetsOnlyTheButtonScriptThrough) {
    frame(0, "0:B:10,0:STICK_LEFT:10", "0:key:Space:100,0:pad:south:100");
    // Both routes are live here: bit 1 is B from the button script, bit 0 is A from the host
    // script's Space and south button.
    EXPECT_EQ(read().buttons & 3, 3u);
    s_captured = true;
    State s = read();
    // The mask drops the stick direction bits from 16 up, which the scripted STICK_LEFT may set;
    // the stick itself is checked on its own.
    EXPECT_EQ(s.buttons & 0xFFFF, 2u) << "the keyboard's and the pad's A stay out";
    EXPECT_EQ(s.stick[0], -32767);
    // The flag is static and outlives the fixture, so it has to be put back for the tests that
    // follow.
    s_captured = false;
}

float stick_y() {
    float x, y;
    pointer_stick_now(&x, &y);
    return y;
}

TEST_F(Npad, StickPointerWithR) {
    frame(0, "0:R:10,0:STICK_UP:5");
    // Clears any stick part left in the pointer by an earlier test.
    pointer_stick(0, 0);
    State s = read();
    EXPECT_EQ(s.buttons & (1u << 7), 0u) << "no motion source: R held does not reach the game";
    EXPECT_EQ(s.stick[1], 0);
    // While R is held the left stick goes to the pointer instead of the game: the game reads 0 and
    // the pointer gets the full 1.0.
    EXPECT_FLOAT_EQ(stick_y(), 1.0f);
    // STICK_UP ran for frames 0 to 4 and R runs to 9, so at frame 6 the stick is back in the
    // middle with R still down. The release at frame 10 must nevertheless remember that the stick
    // moved.
    frame(6, "0:R:10");
    read();
    frame(10, "");
    EXPECT_EQ(read().buttons & (1u << 7), 0u) << "the stick moved: no tap";
    EXPECT_FLOAT_EQ(stick_y(), 0.0f);

    frame(20, "20:R:3");
    read();
    // Only the release can tell a tap from a hold for the pointer, so the game gets its R from
    // here on, after the script has let go of it.
    frame(23, "");
    for (int i = 0; i < 6; i++) EXPECT_NE(read().buttons & (1u << 7), 0u) << "a tap: R for 6 reads, " << i;
    EXPECT_EQ(read().buttons & (1u << 7), 0u);

    // A source pad that isn't null counts as live motion; only the address is used. R then reaches
    // the game at once for six reads, and the seventh is clear although the script still holds R,
    // since reads don't advance the frame.
    g_motion.source_pad = &s_motion_pad;
    frame(30, "30:R:10");
    for (int i = 0; i < 6; i++) EXPECT_NE(read().buttons & (1u << 7), 0u) << "with motion, R on entering, " << i;
    EXPECT_EQ(read().buttons & (1u << 7), 0u);
    g_motion.source_pad = nullptr;
}

TEST_F(Npad, ShortClickCountsPlayerOnesReads) {
    SDL_Event move{}, down{}, up{};
    move.type = SDL_MOUSEMOTION;
    move.motion.xrel = 30;
    input_pointer_event(&move);
    input_handle_event(&move);
    down.type = SDL_MOUSEBUTTONDOWN;
    down.button.button = SDL_BUTTON_LEFT;
    up = down;
    up.type = SDL_MOUSEBUTTONUP;
    // Press and release both arrive before any read, so without a minimum hold the game would
    // never see the click.
    for (const SDL_Event *e : {&down, &up}) {
        input_pointer_event(e);
        input_handle_event(e);
    }
    for (int i = 0; i < 4; i++) {
        read(1); // another id polled in between
        EXPECT_EQ(read().buttons & 1, 1u) << "read " << i;
    }
    EXPECT_EQ(read().buttons & 1, 0u) << "five reads after the press";
    // The index is the game button's bit number: slot 5 turns the left button into 1 << 5, and
    // that binding replaces the click as A.
    g_bind_key[5] = BIND_KEY_MOUSE_LEFT;
    input_pointer_event(&down);
    input_handle_event(&down);
    EXPECT_EQ(read().buttons & 1, 0u) << "Mouse Left bound: no click as A";
    EXPECT_NE(read().buttons & (1u << 5), 0u);
}

// A connected Wii Remote with a Nunchuk plays player 1: its buttons as the game's, the
// Nunchuk's stick on the left stick past a small dead zone; Home never reaches the game.
TEST_F(Npad, WiiRemoteButtonsAndNunchuk) {
    // Empty scripts for both routes, so that whatever is read below comes from the remote alone.
    frame(0, "", "");
    g_settings.wiimote = true;
    FakeRemote remote;
    remote.extension = true;
    remote.attach();
    struct Case {
        uint16_t remote;
        uint8_t c_z;     // byte 21: bit 1 clear holds C, bit 0 clear holds Z
        uint8_t stick_x; // 128 the middle, 100 units to the edge
        uint64_t game;
        int32_t stick;
    } cases[] = {
        {WIIMOTE_A, 3, 128, 1ull << 0, 0},
        {WIIMOTE_B, 3, 128, 1ull << 9, 0},
        {WIIMOTE_ONE | WIIMOTE_TWO, 3, 128, 1ull << 3, 0},
        {WIIMOTE_PLUS | WIIMOTE_MINUS, 3, 128, 1ull << 10 | 1ull << 11, 0},
        {WIIMOTE_LEFT | WIIMOTE_UP, 3, 128, 1ull << 12 | 1ull << 13, 0},
        {WIIMOTE_RIGHT | WIIMOTE_DOWN, 3, 128, 1ull << 14 | 1ull << 15, 0},
        {WIIMOTE_HOME, 3, 128, 0, 0},
        {0, 1, 128, 1ull << 6, 0},                     // C
        {0, 2, 128, 1ull << 8, 0},                     // Z
        {0, 3, 178, 0, 16383},                         // half right
        {0, 3, 135, 0, 0},                             // 0.07: inside the dead zone
    };
    const int none[4][2] = {{1023, 1023}, {1023, 1023}, {1023, 1023}, {1023, 1023}};
    const uint8_t level[3] = {128, 128, 154};
    std::vector<State> seen;
    // The index is captured by value because the entries run later, inside wiimote_driver_pass,
    // when the loop variable is gone.
    for (size_t i = 0; i < std::size(cases); i++)
        remote.script.push_back([&, i] {
            // An entry runs when the driver asks for its next report, so the one before has been
            // taken in by then and can be read. That is why the results lag one entry behind.
            if (i > 0) seen.push_back(read()); // what the previous report gave
            const Case &c = cases[i];
            const uint8_t nunchuk[6] = {c.stick_x, 128, 128, 128, 128, c.c_z};
            return report37(c.remote, level, none, nunchuk);
        });
    // One more entry than there are cases: it collects the last case's state and returns no
    // report.
    remote.script.push_back([&] { seen.push_back(read()); return Bytes{}; });
    testing::internal::CaptureStderr();
    wiimote_driver_pass();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(seen.size(), std::size(cases));
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(seen[i].buttons & 0xFFFF, cases[i].game) << i;
        // Stick byte 178 is (178 - 128) / 100 = 0.5 and gives 0.5 * 32767 = 16383 with the
        // fraction cut. The dead zone cuts off small values without rescaling the rest; 135 is
        // 0.07 and reads as 0.
        EXPECT_EQ(seen[i].stick[0], cases[i].stick) << i;
    }
    g_settings.wiimote = false;
}

} // namespace
