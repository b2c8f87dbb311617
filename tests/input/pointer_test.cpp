// The pointer's hooks over a fake game-code table: the game's routine at its two
// entries, the stick's offset on top of the game's position, and hiding while the
// hero rides the companion with auto-aim on (the hero's chain in scratch memory).
#include "input/content.h"
#include "input/game.h"
#include "input/host_input.h"
#include "input/pointer.h"

#include "fake_main.h"
#include "fake_wiimote.h"
#include "kernel_fixture.h"
#include "scene_rows.h"
#include "settings.h"

#include <SDL.h>
#include <gmock/gmock.h>

#include <cmath>
#include <cstring>
#include <thread>

namespace {
uint64_t s_entered_at = 0;
int s_routine_runs = 0, s_second_runs = 0;
float s_game_x = 0; // where the game's own routine puts the pointer
} // namespace

namespace {

constexpr uint64_t kRoutine = GUEST_MAIN_BASE + 0x10000;

void routine(GuestCpu *cpu) {
    s_routine_runs++;
    s_entered_at = cpu->mid_entry;
    memcpy(reinterpret_cast<void *>(cpu->x[1] + 36), &s_game_x, 4);
}

void second(GuestCpu *) { s_second_runs++; }

// The routine, flagged for mid-function entry, and optionally its second entry as a
// function of its own.
FakeMain *tables(bool own_second) {
    if (own_second) return new FakeMain({{kRoutine, routine, true}, {kRoutine + 400, second}});
    return new FakeMain({{kRoutine, routine, true}});
}

class Pointer : public ::testing::Test {
  protected:
    void SetUp() override {
        kt::window();
        static uint64_t scratch = kt::scratch(0x4000);
        object = scratch;
        memset(reinterpret_cast<void *>(scratch + 0x100), 0, 0x3F00);
        memset(reinterpret_cast<void *>(object), 0, 64);
        *reinterpret_cast<uint8_t *>(object + 44) = 1; // shown
        s_routine_runs = s_second_runs = 0;
        s_entered_at = 0;
        scene_rows(rows, object + 0x100);
        rows[0].pointer_routine = rows[1].pointer_routine = kRoutine;
        game_content_override(rows);
        g_settings.stick_pointer = true;
        g_settings.stick_pointer_speed = 100;
        g_settings.wiimote = false;
    }
    void TearDown() override { game_content_override(nullptr); }
    void enter(uint64_t pc) {
        GuestCpu cpu{};
        cpu.x[1] = object;
        cpu.pc = pc;
        rt_dispatch(&cpu);
    }
    float x() const { return *reinterpret_cast<float *>(object + 36); }
    uint8_t shown() const { return *reinterpret_cast<uint8_t *>(object + 44); }
    GameContent rows[2];
    uint64_t object = 0;
};

TEST_F(Pointer, BothEntriesRunTheGamesRoutineFromTheirOwnPlace) {
    static FakeMain *main = tables(false);
    (void)main;
    pointer_hooks_init();
    enter(kRoutine);
    EXPECT_EQ(s_routine_runs, 1);
    EXPECT_EQ(s_entered_at, 0u);
    enter(kRoutine + 400);
    EXPECT_EQ(s_routine_runs, 2);
    EXPECT_EQ(s_entered_at, kRoutine + 400) << "the second entry is entered at +400, not at the start";

    // The stick's part goes on top of wherever the game puts the pointer.
    pointer_stick(1, 0);
    s_game_x = 0.2f;
    enter(kRoutine);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    enter(kRoutine);
    float moved = x() - 0.2f;
    EXPECT_GT(moved, 0.03f * 2.6666667f * 0.9f);
    EXPECT_LE(moved, 0.05f * 2.6666667f + 1e-4f) << "a long gap moves as if 0.05 s had passed";
    s_game_x = -0.5f;
    enter(kRoutine);
    EXPECT_GE(x() - -0.5f, moved) << "the part stays when the game moves its own position";
    for (int i = 0; i < 30; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        enter(kRoutine);
    }
    EXPECT_FLOAT_EQ(x(), 1) << "capped at the edge";

    // The second game's hero riding the companion (mode 10) with auto-aim on.
    ASSERT_TRUE(game_select("twd2"));
    g_settings.dabbo_auto_aim = true;
    uint64_t base = object;
    auto put = [](uint64_t at, uint64_t v) { memcpy(reinterpret_cast<void *>(at), &v, 8); };
    put(base + 0x100, base + 0x200);         // scene record
    put(base + 0x200 + 0x48, base + 0x400);  // names block
    put(base + 0x400 + 0x148, base + 0x800);
    put(base + 0x800 + 0x20, base + 0x900);
    put(base + 0x900 + 8 * 0x15, base + 0xA00);
    put(base + 0xA00 + 0x20, base + 0x1000); // the hero
    *reinterpret_cast<uint16_t *>(base + 0x1000 + 0x8D8) = 10;
    enter(kRoutine);
    EXPECT_EQ(shown(), 0);
    EXPECT_EQ(x(), 0);
    g_settings.dabbo_auto_aim = false;
    game_select("twd1");
    pointer_stick(0, 0);
}

TEST_F(Pointer, ASecondEntryOfItsOwnRunsItself) {
    static FakeMain *main = tables(true);
    (void)main;
    pointer_hooks_init();
    enter(kRoutine + 400);
    EXPECT_EQ(s_second_runs, 1);
    EXPECT_EQ(s_routine_runs, 0);
}

TEST_F(Pointer, NoRoutineNoHooks) {
    rows[0].pointer_routine = rows[1].pointer_routine = kRoutine + 0x800;
    static FakeMain *main = tables(false);
    (void)main;
    testing::internal::CaptureStderr();
    pointer_hooks_init();
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("[pointer] the game's pointer code isn't at 7640010800: no stick pointer\n"));
}

// A connected remote aims the pointer: its IR pointer (y turned to the picture's down)
// smoothed by wiimote_smooth per sixtieth of a second, a gap counted as 0.05 s at most.
TEST_F(Pointer, TheWiiRemoteAimsSmoothly) {
    static FakeMain *main = tables(false);
    (void)main;
    pointer_hooks_init();
    enter(kRoutine); // the first call of all measures no time
    g_settings.wiimote = true;
    g_settings.wiimote_mid_x = g_settings.wiimote_mid_y = 0;
    g_settings.wiimote_area = 0.5f;
    g_settings.wiimote_smooth = std::cbrt(0.5f); // 0.05 s closes half the distance
    const float want_x = 0.0234375f / 0.5f, want_y = 0.0416667f / 0.5f;
    FakeRemote remote;
    remote.attach();
    const int pair[4][2] = {{300, 400}, {700, 400}, {1023, 1023}, {1023, 1023}};
    const uint8_t level[3] = {128, 128, 154}, nunchuk[6] = {};
    float seen[3][2] = {};
    auto aim = [&](int i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        pointer_stick(1, 0); // the stick does not move a pointer the remote holds
        enter(kRoutine);
        seen[i][0] = x();
        seen[i][1] = *reinterpret_cast<float *>(object + 40);
    };
    remote.script = {
        [&] { return report37(0, level, pair, nunchuk); },
        [&] { aim(0); return Bytes{}; },
        [&] { aim(1); return Bytes{}; },
        [&] {
            remote.now_ns += 200000000; // the dots are gone: the position stays
            aim(2);
            return Bytes{};
        },
    };
    testing::internal::CaptureStderr();
    wiimote_driver_pass();
    testing::internal::GetCapturedStderr();
    EXPECT_NEAR(seen[0][0], want_x / 2, 1e-4f);
    EXPECT_NEAR(seen[0][1], want_y / 2, 1e-4f);
    EXPECT_NEAR(seen[1][0], want_x * 3 / 4, 1e-4f);
    EXPECT_NEAR(seen[1][1], want_y * 3 / 4, 1e-4f);
    EXPECT_NEAR(seen[2][0], seen[1][0], 1e-6f);
    pointer_stick(0, 0);
    g_settings.wiimote = false;
}

// The mouse, once it moves, points where it is in the game's picture (the whole window
// while no picture was shown), and the stick's part is dropped while it does.
TEST_F(Pointer, TheMousePointsWhereItIs) {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "the mouse's place needs a window (Xvfb)";
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window *window = SDL_CreateWindow("pointer", 0, 0, 200, 100, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    static FakeMain *main = tables(false);
    (void)main;
    pointer_hooks_init();
    pointer_stick(1, 0);
    const struct {
        int x, y;
        float want_x, want_y;
    } cases[] = {{150, 25, 0.5f, -0.5f}, {0, 99, -1.0f, 0.98f}, {100, 50, 0.0f, 0.0f}};
    for (const auto &c : cases) {
        SDL_Event e = {};
        e.type = SDL_MOUSEMOTION;
        e.motion.windowID = SDL_GetWindowID(window);
        e.motion.x = c.x;
        e.motion.y = c.y;
        e.motion.xrel = 1;
        input_handle_event(&e);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        enter(kRoutine);
        EXPECT_NEAR(x(), c.want_x, 1e-5f) << c.x << "," << c.y;
        EXPECT_NEAR(*reinterpret_cast<float *>(object + 40), c.want_y, 1e-5f) << c.x << "," << c.y;
    }
    pointer_stick(0, 0);
    SDL_DestroyWindow(window);
}

} // namespace
