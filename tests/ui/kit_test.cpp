// The kit's input and focus, headless: hand-made SDL events, the UI clock put back by
// the test, and no renderer (frames are only finished).
#include "ui/kit.h"

#include <SDL.h>
#include "ui_headless.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {


class Kit : public testing::Test {
  protected:
    void SetUp() override {
        ui_headless();
    }
    // One UI frame at time t running `body`; returns what body saw.
    void frame(double t, const std::function<void()> &body = [] {}) {
        t_now = t;
        ASSERT_TRUE(ui::begin(1440, 1080));
        body();
        ui::end(nullptr);
    }
    // How many presses of k the frame at t holds.
    int presses(double t, ui::Key k) {
        int n = 0;
        frame(t, [&] {
            while (ui::pressed(k)) n++;
        });
        return n;
    }
};

SDL_Event key(bool down, SDL_Scancode sc, bool repeat = false) {
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.keysym.scancode = sc;
    e.key.repeat = repeat;
    return e;
}
SDL_Event axis(int which, float v) {
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = SDL_CONTROLLERAXISMOTION;
    e.caxis.axis = (uint8_t)which;
    e.caxis.value = (int16_t)(v * 32767);
    return e;
}
SDL_Event pad(bool down, int button) {
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
    e.cbutton.button = (uint8_t)button;
    e.cbutton.which = 12345;  // no open controller
    return e;
}
SDL_Event mouse(uint32_t type, int x, int y, int button = SDL_BUTTON_LEFT) {
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = type;
    if (type == SDL_MOUSEMOTION) e.motion.x = x, e.motion.y = y;
    else e.button.x = x, e.button.y = y, e.button.button = (uint8_t)button;
    return e;
}
SDL_Event text(const char *s) {
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = SDL_TEXTINPUT;
    strncpy(e.text.text, s, sizeof e.text.text - 1);
    return e;
}
void send(SDL_Event e) { ui::event(&e); }

TEST_F(Kit, KeysAreSeenByTheNextFrameOnly) {
    frame(1.0);
    send(key(true, SDL_SCANCODE_RETURN));
    send(key(false, SDL_SCANCODE_RETURN));
    send(key(true, SDL_SCANCODE_ESCAPE));
    EXPECT_EQ(presses(1.1, ui::Ok), 1);  // Back is left untaken...
    EXPECT_EQ(presses(1.2, ui::Back), 0);  // ...and gone a frame later
    // The system's own repeats are used and dropped; unmapped keys are not used.
    SDL_Event rep = key(true, SDL_SCANCODE_SPACE, true), other = key(true, SDL_SCANCODE_F7);
    EXPECT_TRUE(ui::event(&rep));
    EXPECT_FALSE(ui::event(&other));
    EXPECT_EQ(presses(1.3, ui::Ok), 0);
    ui::press(ui::TabRight);
    EXPECT_EQ(presses(1.4, ui::TabRight), 1);
}

TEST_F(Kit, HeldDirectionRepeats) {
    frame(10.0);
    t_now = 10.0;
    send(key(true, SDL_SCANCODE_DOWN));
    struct Step {
        double t;
        int presses;
    } steps[] = {{10.01, 1}, {10.2, 0}, {10.37, 0}, {10.39, 1}, {10.42, 0}, {10.47, 1}, {10.5, 0}, {10.58, 1}};
    for (const Step &s : steps) EXPECT_EQ(presses(s.t, ui::Down), s.presses) << "at " << s.t;
    send(key(false, SDL_SCANCODE_DOWN));
    EXPECT_EQ(presses(11.0, ui::Down), 0);
    // Releasing another key keeps the repeating one.
    t_now = 12.0;
    send(key(true, SDL_SCANCODE_W));
    send(key(false, SDL_SCANCODE_S));
    EXPECT_EQ(presses(12.01, ui::Up), 1);
    EXPECT_EQ(presses(12.5, ui::Up), 1);
    send(key(false, SDL_SCANCODE_W));
}

TEST_F(Kit, StickHysteresis) {
    frame(20.0);
    t_now = 20.0;
    send(axis(SDL_CONTROLLER_AXIS_LEFTX, 0.5f));  // from rest: not enough
    EXPECT_EQ(presses(20.01, ui::Right), 0);
    send(axis(SDL_CONTROLLER_AXIS_LEFTX, 0.7f));
    EXPECT_EQ(presses(20.02, ui::Right), 1);
    send(axis(SDL_CONTROLLER_AXIS_LEFTX, 0.5f));  // still held: it goes on repeating
    EXPECT_EQ(presses(20.5, ui::Right), 1);
    send(axis(SDL_CONTROLLER_AXIS_LEFTX, 0.35f));  // released
    EXPECT_EQ(presses(21.0, ui::Right), 0);
    // Y: positive is down; straight from down to up swaps the repeating key.
    t_now = 22.0;
    send(axis(SDL_CONTROLLER_AXIS_LEFTY, 0.9f));
    send(axis(SDL_CONTROLLER_AXIS_LEFTY, -0.9f));
    int down = 0, up = 0;
    frame(22.01, [&] {
        while (ui::pressed(ui::Down)) down++;
        while (ui::pressed(ui::Up)) up++;
    });
    EXPECT_EQ(down, 1);
    EXPECT_EQ(up, 1);
    EXPECT_EQ(presses(22.5, ui::Up), 1);
    SDL_Event trigger = axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 1);
    EXPECT_FALSE(ui::event(&trigger));
    send(axis(SDL_CONTROLLER_AXIS_LEFTY, 0));
}

TEST_F(Kit, PadButtonsWithoutAKnownController) {
    frame(30.0);
    send(pad(true, SDL_CONTROLLER_BUTTON_A));
    send(pad(false, SDL_CONTROLLER_BUTTON_A));
    send(pad(true, SDL_CONTROLLER_BUTTON_B));
    send(pad(true, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER));
    int ok = 0, back = 0, tab = 0;
    frame(30.1, [&] {
        ok = ui::pressed(ui::Ok), back = ui::pressed(ui::Back), tab = ui::pressed(ui::TabRight);
    });
    EXPECT_EQ(ok + back + tab, 3);
    SDL_Event guide = pad(true, SDL_CONTROLLER_BUTTON_GUIDE);
    EXPECT_FALSE(ui::event(&guide));
}

TEST_F(Kit, TypingTakesKeysAndRemovesWholeCharacters) {
    std::string name = "ab";
    ui::type_into(&name, 8);
    EXPECT_TRUE(ui::typing(nullptr));
    EXPECT_TRUE(ui::typing(&name));
    send(text("\xc3\xa9"));  // é, two bytes
    EXPECT_EQ(ui::typed(&name), "ab\xc3\xa9");
    send(key(true, SDL_SCANCODE_BACKSPACE));
    EXPECT_EQ(ui::typed(&name), "ab");
    send(text("\xe2\x82\xac"));  // €, three bytes
    send(key(true, SDL_SCANCODE_BACKSPACE));
    EXPECT_EQ(ui::typed(&name), "ab");
    send(text("cdefghijk"));  // cut at 8 bytes
    EXPECT_EQ(ui::typed(&name), "abcdefgh");
    // Keys while typing are no UI keys; Enter ends typing without an OK.
    send(key(true, SDL_SCANCODE_W));
    send(key(true, SDL_SCANCODE_RETURN));
    EXPECT_FALSE(ui::typing(nullptr));
    EXPECT_EQ(presses(40.0, ui::Ok) + presses(40.01, ui::Up), 0);
    send(key(true, SDL_SCANCODE_RETURN));
    EXPECT_EQ(presses(40.02, ui::Ok), 1);
    // Text with nobody typing is not used.
    SDL_Event stray = text("x");
    EXPECT_FALSE(ui::event(&stray));
}

TEST_F(Kit, DirectionalFocusScoring) {
    auto layout = [&](const std::vector<ui::Known> &items) {
        for (const ui::Known &k : items) ui::item(k.name, k.box, false);
    };
    // Up: one box overlapping horizontally 200 units up, one off to the side 100 up.
    std::vector<ui::Known> up = {{"start", {500, 600, 200, 60}}, {"far", {520, 400, 200, 60}}, {"side", {900, 500, 100, 60}}};
    ui::focus("start");
    ui::press(ui::Up);
    frame(50.0, [&] { layout(up); });
    EXPECT_TRUE(ui::focused("far"));
    // Right: a neighbour 3 units to the right is no move.
    std::vector<ui::Known> row = {{"a", {100, 100, 200, 60}}, {"b", {103, 100, 200, 60}}};
    ui::focus("a");
    ui::press(ui::Right);
    frame(50.1, [&] { layout(row); });
    EXPECT_TRUE(ui::focused("a"));
    // A screen without the focused name ends with the focus on its first item.
    ui::focus("gone");
    frame(50.2);  // nothing drawn: the focus is seen through ui::focus of the last frame
    frame(50.3, [&] { layout(row); });
    EXPECT_TRUE(ui::focused("a"));
    // A direction with the focus nowhere puts it on the first item.
    frame(50.4, [&] {
        ui::focus("nowhere");
        layout(up);
        ui::press(ui::Down);
    });
    ui::press(ui::Down);
    frame(50.5, [&] {
        ui::focus("nowhere");
        layout(up);
    });
    EXPECT_TRUE(ui::focused("start"));
}

TEST_F(Kit, PointerTakesFocusAndOneClickActivatesOneItem) {
    frame(60.0);
    t_now = 60.0;
    send(mouse(SDL_MOUSEMOTION, 150, 130));
    frame(60.1, [&] {
        ui::item("one", {100, 100, 200, 60}, false);
        ui::item("two", {400, 100, 200, 60}, false);
    });
    EXPECT_TRUE(ui::focused("one"));
    // Two overlapping items under one click: the first is activated, the second focused.
    send(mouse(SDL_MOUSEBUTTONDOWN, 150, 130));
    ui::ItemState a = {}, b = {};
    frame(60.2, [&] {
        a = ui::item("one", {100, 100, 200, 60}, false);
        b = ui::item("over", {100, 100, 200, 60}, false);
    });
    EXPECT_TRUE(a.activated);
    EXPECT_FALSE(b.activated);
    EXPECT_TRUE(b.focused);
    EXPECT_TRUE(ui::pointer().held);
    send(mouse(SDL_MOUSEBUTTONUP, 150, 130));
    // Held input: the pointer takes no focus and OK activates nothing.
    send(mouse(SDL_MOUSEMOTION, 450, 130));
    ui::press(ui::Ok);
    frame(60.3, [&] {
        ui::hold_input(true);
        a = ui::item("over", {100, 100, 200, 60}, false);
        ui::item("two", {400, 100, 200, 60}, false);
        ui::hold_input(false);
    });
    EXPECT_TRUE(ui::focused("over"));
    EXPECT_FALSE(a.activated);
    // The right button is Back; the mouse shows for 10 seconds after its last use.
    send(mouse(SDL_MOUSEBUTTONDOWN, 0, 0, SDL_BUTTON_RIGHT));
    EXPECT_EQ(presses(60.4, ui::Back), 1);
    t_now = 69.9;
    EXPECT_TRUE(ui::mouse_shown());
    t_now = 70.5;
    EXPECT_FALSE(ui::mouse_shown());
}

TEST_F(Kit, SidewaysItemsTakeLeftAndRight) {
    ui::focus("choice");
    ui::press(ui::Left);
    ui::press(ui::Right);
    ui::press(ui::Ok);
    ui::ItemState s = {};
    float glow0 = 0;
    frame(70.0, [&] { s = ui::item("choice", {0, 0, 100, 50}, true); });
    EXPECT_TRUE(s.activated);
    EXPECT_EQ(s.side, 1);  // both taken: Right comes last
    glow0 = s.glow;
    frame(70.05, [&] { s = ui::item("choice", {0, 0, 100, 50}, true); });
    EXPECT_GT(s.glow, glow0);
    EXPECT_LE(s.glow, 1.0f);
    EXPECT_NEAR(ui::S, 1.0f, 1e-6);
    EXPECT_NEAR(ui::W, 1440, 1e-3);
}

// The window thread types while the UI thread reads and wipes the same string.
TEST_F(Kit, TypingFromAnotherThread) {
    std::string field;
    ui::type_into(&field, 1 << 20);
    std::thread typist([] {
        for (int i = 0; i < 2000; i++) send(text("\xc3\xa9xyz"));
    });
    size_t seen = 0;
    for (int i = 0; i < 200; i++) {
        seen = std::max(seen, ui::typed(&field).size());
        if (i % 50 == 0) ui::set_typed(&field, "");
        frame(80 + i * 0.01);
    }
    typist.join();
    std::string last = ui::typed(&field);
    EXPECT_EQ(last.size() % 5, 0u);  // whole events only
    ui::type_into(nullptr, 0);
}

}  // namespace
