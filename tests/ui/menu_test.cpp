// The in-game menu, headless: which events open and close it and which reach the game,
// the capture window after closing, binding captures taking the controller's buttons
// first, and no UI frame while there is nothing to show.
#include "ui/menu.h"

#include "input/bind.h"
#include "pages_support.h"
#include "ui/kit.h"
#include "ui/settings_frame.h"
#include "ui_headless.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <chrono>
#include <thread>

namespace {

std::atomic<uint64_t> g_ns{1000000000};
uint64_t test_ns() {
    return g_ns;
}

SDL_Event key(uint32_t type, SDL_Scancode code, int repeat = 0) {
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = type;
    e.key.keysym.scancode = code;
    e.key.repeat = (Uint8)repeat;
    return e;
}
SDL_Event pad(uint32_t type, int button) {
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = type;
    e.cbutton.button = (Uint8)button;
    return e;
}
bool send(SDL_Event e) {
    return menu_handle_event(&e);
}

class Menu : public testing::Test {
  protected:
    void SetUp() override {
        ui_headless();
        menu_test_clock(test_ns);
        close();
    }
    void TearDown() override {
        close();
        menu_test_clock(nullptr);
    }
    static void close() {
        if (menu_is_open()) send(key(SDL_KEYDOWN, SDL_SCANCODE_F1));
        send(key(SDL_KEYUP, SDL_SCANCODE_F1));
        send(pad(SDL_CONTROLLERBUTTONUP, SDL_CONTROLLER_BUTTON_BACK));
        send(pad(SDL_CONTROLLERBUTTONUP, SDL_CONTROLLER_BUTTON_START));
        g_ns += 1000000000;
    }
    SettingsFile file;
};

const int kBack = SDL_CONTROLLER_BUTTON_BACK, kStart = SDL_CONTROLLER_BUTTON_START;

TEST_F(Menu, EventsOpenCloseAndPass) {
    struct Step {
        SDL_Event e;
        bool taken, open_after;
    } steps[] = {
        {key(SDL_KEYDOWN, SDL_SCANCODE_F1), true, true},
        {key(SDL_KEYDOWN, SDL_SCANCODE_F1, 1), true, true}, // a repeat toggles nothing
        {key(SDL_KEYUP, SDL_SCANCODE_F1), false, true},     // releases reach the game
        {key(SDL_KEYDOWN, SDL_SCANCODE_Q), true, true},     // no press reaches the game
        {key(SDL_KEYDOWN, SDL_SCANCODE_DOWN), true, true},
        {key(SDL_KEYUP, SDL_SCANCODE_DOWN), false, true},
        {key(SDL_KEYDOWN, SDL_SCANCODE_F1), true, false},
        {pad(SDL_CONTROLLERBUTTONDOWN, kStart), false, false}, // Start alone opens nothing
        {pad(SDL_CONTROLLERBUTTONUP, kStart), false, false},
        {pad(SDL_CONTROLLERBUTTONDOWN, kBack), false, false},
        {pad(SDL_CONTROLLERBUTTONDOWN, kStart), true, true}, // Back with Start
        {pad(SDL_CONTROLLERBUTTONUP, kStart), false, true},
        {pad(SDL_CONTROLLERBUTTONDOWN, kStart), false, false}, // both held again: closes, passes on
        {pad(SDL_CONTROLLERBUTTONUP, kBack), false, false},
        {pad(SDL_CONTROLLERBUTTONUP, kStart), false, false},
        {key(SDL_KEYDOWN, SDL_SCANCODE_F1), true, true},
        {pad(SDL_CONTROLLERBUTTONDOWN, kStart), true, false}, // Start alone closes
    };
    int i = 0;
    for (const Step &s : steps) {
        EXPECT_EQ(send(s.e), s.taken) << "step " << i;
        EXPECT_EQ(menu_is_open(), s.open_after) << "step " << i;
        i++;
    }
}

TEST_F(Menu, InputCapturedWhileOpenAnd250msAfter) {
    EXPECT_FALSE(menu_input_captured());
    send(key(SDL_KEYDOWN, SDL_SCANCODE_F1));
    EXPECT_TRUE(menu_input_captured());
    g_ns += 5000000000ull;
    EXPECT_TRUE(menu_input_captured());
    send(key(SDL_KEYDOWN, SDL_SCANCODE_F1));
    EXPECT_FALSE(menu_is_open());
    g_ns += 249000000;
    EXPECT_TRUE(menu_input_captured());
    g_ns += 2000000;
    EXPECT_FALSE(menu_input_captured());
}

TEST_F(Menu, ABindingCaptureTakesBackAndStartButNotF1) {
    bind_reset(0);
    send(key(SDL_KEYDOWN, SDL_SCANCODE_F1));
    bind_capture_begin(0, 10);
    EXPECT_TRUE(send(pad(SDL_CONTROLLERBUTTONDOWN, kStart)));
    EXPECT_TRUE(menu_is_open()); // Start went to the capture, not to closing
    EXPECT_FALSE(bind_capture_active(nullptr, nullptr, nullptr));
    EXPECT_EQ(g_bind_pad[10], kStart);
    send(pad(SDL_CONTROLLERBUTTONUP, kStart));
    bind_capture_begin(0, 10);
    EXPECT_TRUE(send(key(SDL_KEYDOWN, SDL_SCANCODE_F1)));
    EXPECT_FALSE(menu_is_open());
    SDL_Event esc = key(SDL_KEYDOWN, SDL_SCANCODE_ESCAPE);
    EXPECT_TRUE(bind_capture_event(&esc)); // still waiting: F1 did not end it
    bind_reset(0);
}

TEST_F(Menu, NoUiFrameWithNothingToShow) {
    g_settings.show_fps = true; // with no rate source there is no mark either
    menu_shown_rate = nullptr;
    t_now += 1;
    double before = ui::now;
    menu_render(nullptr, 1280, 720);
    EXPECT_EQ(ui::now, before);
    // Keys the event tests left queued would page away.
    ASSERT_TRUE(ui::begin(1280, 720));
    for (int k = ui::Up; k <= ui::Menu; k++)
        while (ui::pressed((ui::Key)k)) {
        }
    ui::end(nullptr);
    settings_set_page_index(0);
    menu_test_open();
    EXPECT_TRUE(menu_is_open());
    menu_render(nullptr, 1280, 720);
    EXPECT_EQ(ui::now, (double)t_now);
    EXPECT_TRUE(ui::focused("page/Game/Language")); // opening focuses the first row
    close();
    menu_shown_rate = [] { return 59.9; };
    t_now += 1;
    menu_render(nullptr, 1280, 720);
    EXPECT_EQ(ui::now, (double)t_now);
    menu_shown_rate = nullptr;
    g_settings.show_fps = false;
}

// The window thread hands events over while the presenting thread draws the menu.
TEST_F(Menu, EventsWhileTheMenuDraws) {
    std::atomic<bool> stop{false};
    std::thread window([&] {
        for (int i = 0; i < 20000 && !stop; i++) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            send(key(SDL_KEYDOWN, SDL_SCANCODE_F1));
            send(key(SDL_KEYUP, SDL_SCANCODE_F1));
            send(key(SDL_KEYDOWN, SDL_SCANCODE_DOWN));
            send(key(SDL_KEYUP, SDL_SCANCODE_DOWN));
            menu_input_captured();
        }
    });
    for (int i = 0; i < 300; i++) {
        t_now += 0.02;
        menu_render(nullptr, 1280, 720);
    }
    stop = true;
    window.join();
}

} // namespace

namespace {

TEST(MenuLeave, QuitEndsThroughTheRuntimesShutdown) {
    EXPECT_EXIT(
        {
            menu_request_leave(MENU_LEAVE_QUIT);
            menu_apply_window_requests(nullptr);
            fprintf(stderr, "still running\n");
            exit(3);
        },
        testing::ExitedWithCode(0), "\\[menu\\] quit");
    EXPECT_EQ(menu_leave_request(), MENU_LEAVE_NONE); // the request went with the child
}

TEST(MenuAt, ReadOnce) {
    setenv("VXRECOMP_MENU_AT", "12", 1);
    EXPECT_EQ(menu_open_at(), 12);
    setenv("VXRECOMP_MENU_AT", "40", 1);
    EXPECT_EQ(menu_open_at(), 12);
    unsetenv("VXRECOMP_MENU_AT");
}

} // namespace
