// The host input state: dead zones, the speed hold, Enter as A, pad slots and the
// active pad on virtual pads, focus loss, wheel pulses, the device in use and the
// blocking of scripted runs.
#include "input/bind.h"
#include "input/input.h"
#include "input/skip.h"

#include "settings.h"
#include "virtual_pads.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <string>

namespace {

// Reads what the pads contribute on their own, apart from the keyboard, so a test can tell which
// device produced a bit.
InputResult pad_result() {
    InputResult r;
    input_pad_state(&r);
    return r;
}
InputResult key_result() {
    InputResult r;
    input_keys_state(&r);
    return r;
}

// Same order as the window's loop: the pointer handler decides which device and pad are in use,
// then the input handler changes the state. Tests that only care about the device in use call the
// first one alone.
void send(const SDL_Event &e) {
    input_pointer_event(&e);
    input_handle_event(&e);
}

void key(int scancode, bool down) { send(vp::key_event(down ? SDL_KEYDOWN : SDL_KEYUP, scancode)); }

// Each test begins with one Xbox pad open and at rest, and the log of its opening kept for the
// tests. stick() and button() then drive that pad, key() the keyboard.
class Host : public ::testing::Test {
  protected:
    void SetUp() override {
        vp::sdl();
        id = vp::attach(vp::kXbox);
        ASSERT_GE(id, 0);
        testing::internal::CaptureStderr();
        input_open_pad(id);
        vp::rest(id);
        input_handle_event(nullptr); // opens the pads SDL lists
        log = testing::internal::GetCapturedStderr();
    }
    // Sets the virtual pad's own axis as well as sending the event, so that code reading the pad
    // and code reading the event see the same value.
    void stick(int axis, int16_t v) {
        vp::axis(id, axis, v);
        send(vp::pad_event(SDL_CONTROLLERAXISMOTION, id, axis, v));
    }
    void button(int b, bool down) {
        vp::button(id, b, down);
        send(vp::pad_event(down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP, id, b));
    }
    int id = -1;
    std::string log;
};

TEST_F(Host, DeadZones) {
    EXPECT_THAT(log, testing::HasSubstr("[input] playing with Xbox Wireless Controller (045e:0b12"));
    struct Case {
        int16_t x;
        int32_t expected;
    } cases[] = {{(int16_t)(0.04 * 32767), 0}, {32767, 32767}, {-32768, -32767}, {(int16_t)(0.525 * 32767), 16384}};
    // Travel beyond the dead zone is stretched over the full range: with a dead zone of 0.05,
    // 0.525 becomes (0.525 - 0.05) / 0.95 = 0.5, or 16384. The value 0.04 lies inside it and gives
    // 0, and -32768 is held to -32767 so both directions reach equally far.
    for (const Case &c : cases) {
        stick(SDL_CONTROLLER_AXIS_LEFTX, c.x);
        EXPECT_NEAR(pad_result().stick[0], c.expected, 2) << c.x;
    }
    stick(SDL_CONTROLLER_AXIS_LEFTX, 0);
    stick(SDL_CONTROLLER_AXIS_RIGHTY, -32768);
    EXPECT_EQ(pad_result().stick[3], 32767) << "the guest's y points up";
    g_settings.deadzone_right = 0.3f;
    // A quarter of the travel is inside a dead zone of 0.3 but outside one of 0.05. The stick does
    // not move again below, so the later non-zero value can only come from the pump noticing the
    // setting.
    stick(SDL_CONTROLLER_AXIS_RIGHTY, (int16_t)(-0.25 * 32767));
    EXPECT_EQ(pad_result().stick[3], 0);
    g_settings.deadzone_right = 0.05f;
    input_rumble_pump();
    EXPECT_GT(pad_result().stick[3], 0) << "a changed dead zone recomputes the result";
}

TEST_F(Host, FaceButtonsAndBackWithTheRightTrigger) {
    button(SDL_CONTROLLER_BUTTON_A, true); // south
    EXPECT_EQ(pad_result().bits, 1u) << "labels: the button marked A presses A";
    g_settings.face_buttons = 1;
    // The button stays held while the setting changes; the pump has to work out the bits again
    // without a new event.
    input_rumble_pump();
    EXPECT_EQ(pad_result().bits, 2u) << "nintendo: the south button presses B";
    g_settings.face_buttons = 0;
    button(SDL_CONTROLLER_BUTTON_A, false);

    button(SDL_CONTROLLER_BUTTON_BACK, true);
    EXPECT_EQ(pad_result().bits, 1u << 11);
    // Back alone is bit 11 and the right trigger alone is bit 9. Held together they ask for triple
    // speed and both bits are withheld from the game; letting go of Back gives the trigger its bit
    // again.
    stick(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
    EXPECT_EQ(pad_result().bits, 0u) << "neither Minus nor ZR";
    EXPECT_EQ(game_speed(), 3u);
    button(SDL_CONTROLLER_BUTTON_BACK, false);
    EXPECT_EQ(pad_result().bits, 1u << 9);
    EXPECT_EQ(game_speed(), 1u);
}

TEST_F(Host, NinthPadAndTheActivePadAfterADetach) {
    int second = vp::attach(vp::kDualSense);
    testing::internal::CaptureStderr();
    input_open_pad(second);
    // The fixture's pad, the DualSense and these six fill the eight slots. Opening the DualSense a
    // second time must not use up a slot, and the ninth pad is turned away.
    for (int i = 0; i < 6; i++) input_open_pad(vp::attach(vp::kSwitchPro));
    input_open_pad(second); // already open: nothing
    int ninth = vp::attach(vp::kSwitchPro);
    input_open_pad(ninth);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, testing::HasSubstr("[input] a controller that can't be used: too many\n"));
    // Opening further pads does not change the active one; it takes a press, as below.
    EXPECT_EQ(input_pad_type(), PAD_TYPE_XBOXONE);

    // Pressing a button on the DualSense makes it the active pad.
    button(SDL_CONTROLLER_BUTTON_A, false);
    SDL_Event press = vp::pad_event(SDL_CONTROLLERBUTTONDOWN, second, 0);
    input_pointer_event(&press);
    EXPECT_EQ(input_pad_type(), PAD_TYPE_PS5);
    EXPECT_FALSE(input_keys_in_use());
    // A synthetic event naming a pad that does not exist leaves the active pad.
    SDL_Event ghost = vp::pad_event(SDL_CONTROLLERBUTTONDOWN, INPUT_TEST_TAG, 0);
    input_pointer_event(&ghost);
    EXPECT_EQ(input_pad_type(), PAD_TYPE_PS5);

    testing::internal::CaptureStderr();
    // The pad is detached before the event is handled, as with a real unplugging. The removed
    // event names the pad by its instance id, not by a device index.
    SDL_JoystickDetachVirtual(vp::index_of(second));
    SDL_Event gone{};
    gone.type = SDL_CONTROLLERDEVICEREMOVED;
    gone.cdevice.which = second;
    input_handle_event(&gone);
    out = testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, testing::HasSubstr("[input] controller gone: DualSense Wireless Controller\n"));
    EXPECT_THAT(out, testing::HasSubstr("[input] playing with Xbox Wireless Controller"));
    EXPECT_EQ(input_pad_type(), PAD_TYPE_XBOXONE) << "the first slot's pad";

    // SDL2's added event carries a device index: a pad already open is not opened twice.
    SDL_Event added{};
    added.type = SDL_CONTROLLERDEVICEADDED;
    added.cdevice.which = vp::index_of(id);
    testing::internal::CaptureStderr();
    input_handle_event(&added);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::Not(testing::HasSubstr("connected")));
}

TEST_F(Host, KeyboardEnterFocusAndWheel) {
    // The keys used here are W for the left stick up, the left arrow for the right stick's x, and
    // F4 for the speed hold.
    key(SDL_SCANCODE_RETURN, true);
    EXPECT_EQ(key_result().bits, 1u) << "Enter acts as A while unbound";
    key(SDL_SCANCODE_W, true);
    key(SDL_SCANCODE_LEFT, true);
    EXPECT_EQ(key_result().stick[1], 32767);
    EXPECT_EQ(key_result().stick[2], -32767);
    key(SDL_SCANCODE_F4, true);
    EXPECT_EQ(game_speed(), 3u);
    SDL_Event focus{};
    focus.type = SDL_WINDOWEVENT;
    focus.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
    // The releases of keys held at this moment would go to another window, so losing the focus
    // must let go of the buttons, the sticks and the speed hold at once.
    input_handle_event(&focus);
    EXPECT_EQ(key_result().bits, 0u);
    EXPECT_EQ(key_result().stick[1], 0);
    EXPECT_EQ(game_speed(), 1u);

    g_bind_key[7] = SDL_SCANCODE_KP_ENTER; // r on keypad Enter
    key(SDL_SCANCODE_RETURN, true);
    EXPECT_EQ(key_result().bits, 0u) << "a binding to either Enter ends Enter's A";
    key(SDL_SCANCODE_RETURN, false);
    // The binding table is global, so the test puts back the scancode it replaced, here 21 for the
    // R key and further down 27 for X.
    g_bind_key[7] = 21;

    g_bind_key[2] = BIND_KEY_WHEEL_UP;
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.y = 1;
    input_handle_event(&wheel);
    // The wheel has no release event, so the pulse is counted down by input_frame. Each pass reads
    // before it ends a frame: the bit is seen in passes 1 to 4 and is gone after the fourth
    // input_frame.
    for (int frame = 1; frame <= 4; frame++) {
        EXPECT_EQ(key_result().bits, 1u << 2) << frame;
        input_frame(frame);
    }
    EXPECT_EQ(key_result().bits, 0u) << "one notch holds for four frames";
    g_bind_key[2] = 27;
}

TEST_F(Host, DeviceInUseAndPointer) {
    button(SDL_CONTROLLER_BUTTON_X, true);
    EXPECT_FALSE(input_keys_in_use());
    key(SDL_SCANCODE_F3, true);
    EXPECT_FALSE(input_keys_in_use()) << "F1..F12 are the program's, not the game's";
    SDL_Event move{};
    move.type = SDL_MOUSEMOTION;
    move.motion.xrel = 7;
    move.motion.yrel = -5;
    // The movement adds up over events, and both axes count without their sign: 7 + 5 = 12 is not
    // yet enough, and one pixel more makes the mouse point.
    send(move);
    float x, y;
    EXPECT_FALSE(input_mouse_points(&x, &y)) << "12 pixels";
    move.motion.xrel = 1;
    move.motion.yrel = 0;
    send(move);
    EXPECT_TRUE(input_mouse_points(&x, &y)) << "13 pixels";
    EXPECT_FALSE(input_keys_in_use()) << "motion alone does not mark the keyboard in use";
    key(SDL_SCANCODE_A, true);
    EXPECT_TRUE(input_keys_in_use());
    // A stick takes over from the keyboard only when pushed beyond 20000 in either direction, so a
    // drifting stick does not. Exactly 20000 leaves the keyboard in use and -20001 hands over to
    // the pad, which also ends the mouse pointing.
    SDL_Event small = vp::pad_event(SDL_CONTROLLERAXISMOTION, id, 0, 20000);
    input_pointer_event(&small);
    EXPECT_TRUE(input_keys_in_use());
    small.caxis.value = -20001;
    input_pointer_event(&small);
    EXPECT_FALSE(input_keys_in_use());
    EXPECT_FALSE(input_mouse_points(&x, &y));
}

// During a scripted run the script's own events carry INPUT_TEST_TAG and pass, while the user's
// are blocked. The kinds from the wheel down to the sensor update are blocked even when tagged,
// and window and quit events pass untagged so the program can still be closed.
TEST(HostBlocking, TaggedAndUntaggedEvents) {
    setenv("VXRECOMP_HOST_INPUT", "", 1);
    struct Case {
        Uint32 type;
        bool tagged, blocked;
    } cases[] = {
        {SDL_KEYDOWN, false, true},
        {SDL_KEYDOWN, true, false},
        {SDL_KEYUP, true, false},
        {SDL_TEXTINPUT, false, true},
        {SDL_TEXTINPUT, true, false},
        {SDL_MOUSEBUTTONDOWN, false, true},
        {SDL_MOUSEBUTTONUP, true, false},
        {SDL_MOUSEMOTION, false, true},
        {SDL_MOUSEMOTION, true, false},
        {SDL_CONTROLLERBUTTONDOWN, false, true},
        {SDL_CONTROLLERBUTTONUP, true, false},
        {SDL_MOUSEWHEEL, true, true},
        {SDL_TEXTEDITING, true, true},
        {SDL_JOYAXISMOTION, true, true},
        {SDL_JOYBUTTONDOWN, true, true},
        {SDL_JOYDEVICEADDED, true, true},
        {SDL_CONTROLLERAXISMOTION, true, true},
        {SDL_CONTROLLERDEVICEADDED, true, true},
        {SDL_CONTROLLERSENSORUPDATE, true, true},
        {SDL_WINDOWEVENT, false, false},
        {SDL_QUIT, false, false},
    };
    for (const Case &c : cases) {
        SDL_Event e{};
        e.type = c.type;
        if (c.tagged) {
            // The tag sits in a different field for each kind of event. The kinds that reach the
            // default case are expected to be blocked with or without it.
            switch (c.type) {
            case SDL_KEYDOWN:
            case SDL_KEYUP: e.key.windowID = INPUT_TEST_TAG; break;
            case SDL_TEXTINPUT: e.text.windowID = INPUT_TEST_TAG; break;
            case SDL_MOUSEMOTION: e.motion.which = INPUT_TEST_TAG; break;
            case SDL_MOUSEBUTTONDOWN:
            case SDL_MOUSEBUTTONUP: e.button.which = INPUT_TEST_TAG; break;
            case SDL_CONTROLLERBUTTONDOWN:
            case SDL_CONTROLLERBUTTONUP: e.cbutton.which = INPUT_TEST_TAG; break;
            default: e.cdevice.which = INPUT_TEST_TAG; break;
            }
        }
        EXPECT_EQ(input_user_blocked(&e), c.blocked) << std::hex << c.type << (c.tagged ? " tagged" : "");
    }
    EXPECT_TRUE(input_leave_pads());
    // The reset comes before the next query so that the change of environment is taken up instead
    // of the earlier answer.
    input_test_reset();
    unsetenv("VXRECOMP_HOST_INPUT");
    SDL_Event key = vp::key_event(SDL_KEYDOWN, 4);
    EXPECT_FALSE(input_user_blocked(&key)) << "no script: nothing blocked";
    EXPECT_FALSE(input_leave_pads());
}

TEST(HostPadType, ForcedByTheEnvironment) {
    setenv("VXRECOMP_PAD_TYPE", "playstation", 1);
    EXPECT_EQ(input_pad_type(), PAD_TYPE_PS5);
    // Labels go by position: button 0 is the south one, a cross on a PlayStation pad and B on a
    // Switch pad. Button 4 has no label and gives 0.
    EXPECT_EQ(input_pad_label(0), PAD_LABEL_CROSS);
    EXPECT_EQ(input_pad_label(4), 0);
    input_test_reset();
    // A value that names no known pad falls back to the Switch Pro.
    setenv("VXRECOMP_PAD_TYPE", "other", 1);
    EXPECT_EQ(input_pad_type(), PAD_TYPE_SWITCH_PRO);
    EXPECT_EQ(input_pad_label(0), PAD_LABEL_B);
    unsetenv("VXRECOMP_PAD_TYPE");
}

} // namespace
