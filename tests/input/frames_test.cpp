// A test run as the window and the game make it, with this test standing in for the
// window's loop and the present path: a render thread presents frames (input_frame,
// then game_note_place), the main thread pumps SDL's events through the blocking, the
// pointer and the input handlers, and a guest thread reads its controller through
// GetNpadState every frame. The button script and the host-input script must both
// make the game see A at frame 30.
#include "input/game.h"
#include "input/input.h"

#include "kernel_fixture.h"
#include "dispatch.h"

#include <SDL2/SDL.h>
#include <gmock/gmock.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

struct Played {
    std::string log;
    uint64_t first_a_frame = 0;
};

Played play(uint64_t frames) {
    kt::window();
    uint64_t memory = kt::scratch(0x1000);
    GuestFn read = hle_lookup_impl("_ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj");
    EXPECT_NE(read, nullptr);
    EXPECT_EQ(SDL_Init(SDL_INIT_EVENTS), 0);
    Played run;
    testing::internal::CaptureStderr();
    std::atomic<uint64_t> presented{0};
    for (uint64_t f = 1; f <= frames; f++) {
        input_frame(f);
        game_note_place();
        presented.store(f);
        // The window's loop: every queued event, as ui_run hands them on.
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
            if (input_user_blocked(&e)) continue;
            input_pointer_event(&e);
            input_handle_event(&e);
        }
        input_rumble_pump();
        // The game's read of this frame, on a thread of its own.
        std::thread guest([&] {
            GuestCpu cpu{};
            kt::poke(memory + 0x100, 0);
            cpu.x[0] = memory;
            cpu.x[1] = memory + 0x100;
            read(&cpu);
        });
        guest.join();
        uint64_t buttons;
        memcpy(&buttons, reinterpret_cast<void *>(memory + 8), 8);
        if ((buttons & 1) && !run.first_a_frame) run.first_a_frame = f;
    }
    run.log = testing::internal::GetCapturedStderr();
    return run;
}

TEST(Frames, ButtonScriptPressesAAtFrame30) {
    setenv("VXRECOMP_INPUT", "30:A:5", 1);
    Played run = play(40);
    EXPECT_EQ(run.first_a_frame, 30u);
    EXPECT_THAT(run.log, testing::HasSubstr("[input] scripted run: keyboard, mouse and controllers ignored\n"));
    EXPECT_THAT(run.log, testing::ContainsRegex("\\[input\\] buttons 0x1 \\(read [0-9]+\\)"));
}

TEST(Frames, HostScriptHoldsTheKeyBoundToA) {
    setenv("VXRECOMP_HOST_INPUT", "30:key:Space:5,10:shot:frames_title", 1);
    Played run = play(40);
    EXPECT_EQ(run.first_a_frame, 30u);
    EXPECT_THAT(run.log, testing::ContainsRegex("\\[input\\] buttons 0x1 \\(read [0-9]+\\)"));
    EXPECT_STREQ(g_window_shot_request, "build/frames_title.png") << "left for the show step, which clears it";
}

TEST(Frames, TaggedKeyEventsPassAndTheUsersDoNot) {
    setenv("VXRECOMP_HOST_INPUT", "20:sdlkey:Space:10", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0);
    SDL_Event user{};
    user.type = SDL_KEYDOWN;
    user.key.keysym.scancode = SDL_SCANCODE_X; // the user's key for the guest's X
    SDL_PushEvent(&user);
    Played run = play(40);
    EXPECT_EQ(run.first_a_frame, 20u) << "pushed at frame 20, handled in the loop pass after it";
    EXPECT_THAT(run.log, testing::Not(testing::HasSubstr("buttons 0x4 ")));
}

} // namespace
