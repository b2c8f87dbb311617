// Bindings: the settings lines, the capture from hand-made SDL events, face buttons
// and labels on virtual Xbox, DualSense and Switch Pro pads.
#include "input/bind.h"
#include "input/input.h"

#include "settings.h"
#include "virtual_pads.h"

#include <gmock/gmock.h>

#include <cstdarg>
#include <cstring>
#include <string>

namespace {

// Checks that a binding set by a settings line, a captured event or a reset ends up in g_bind_key
// and g_bind_pad, the two tables indexed by action. Settings lines go in through
// bind_settings_load and come out through this callback, which appends each formatted piece to a
// string. A capture is begun for one device and action, fed events, and then asked through
// bind_last_result how it ended. Several tests expect the default bindings at their start and
// leave their own changes behind, so they count on fresh tables.
void collect(void *context, const char *format, ...) {
    // vsnprintf cuts a longer line to 255 characters and still ends it with a zero.
    char line[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    *static_cast<std::string *>(context) += line;
}

// Empty when no binding differs from its default, which makes it a quick check for untouched
// tables.
std::string saved() {
    std::string out;
    bind_settings_save(collect, &out);
    return out;
}

TEST(BindSettings, LinesReadAndKeptOrIgnored) {
    struct Case {
        const char *key, *value;
        // Whether the loader claims the line as one of its own. A line with a bad value or an
        // unknown action is still claimed, while "bind_pad" without an action is left to others.
        bool taken;
        int action;      // -1: no table entry to check
        bool pad;
        // The table entry after the line. A value that can't be read leaves the entry as it was:
        // "no such key" keeps x at 27 and "scancode 3x" keeps zr at 514.
        int expected;
    } cases[] = {
        {"bind_pad_a", "South", true, 0, true, 1},       // names are exact: kept
        {"bind_pad_a", "west", true, 0, true, 2},
        {"bind_pad_ls_up", "south", true, -1, true, 0},  // no pad binding for a stick direction
        {"bind_key_a", "space", true, 0, false, 44},     // SDL's names in any case
        {"bind_key_b", "none", true, 1, false, 0},
        {"bind_key_x", "no such key", true, 2, false, 27},
        {"bind_key_y", "wheel DOWN", true, 3, false, 518},
        {"bind_key_zl", "scancode 300", true, 8, false, 300},
        {"bind_key_zr", "scancode 3x", true, 9, false, 514},
        {"bind_key_plus", "Escape", true, 10, false, 41},
        {"bind_key_nothing", "A", true, -1, false, 0},
        {"bind_pad", "south", false, -1, true, 0},
        {"volume", "1", false, -1, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        EXPECT_EQ(bind_settings_load(c.key, c.value), c.taken);
        if (c.action >= 0) {
            EXPECT_EQ(c.pad ? g_bind_pad[c.action] : g_bind_key[c.action], c.expected);
        }
    }
}

TEST(BindSettings, SaveWritesOnlyWhatDiffersAndReadsItBack) {
    EXPECT_EQ(saved(), "");
    bind_settings_load("bind_pad_zr", "rshoulder");
    bind_settings_load("bind_key_a", "Return");
    bind_settings_load("bind_key_lstick", "Mouse 4");
    bind_settings_load("bind_key_b", "none");
    g_bind_key[2] = 300; // a scancode SDL has no name for
    std::string text = saved();
    // Pad lines come first, then key lines in action order, not in the order they were loaded:
    // lstick was set before b and is written after x. The unbound b needs its "none" line, or it
    // would come back at its default.
    EXPECT_EQ(text, "bind_pad_zr = rshoulder\n"
                    "bind_key_a = Return\n"
                    "bind_key_b = none\n"
                    "bind_key_x = scancode 300\n"
                    "bind_key_lstick = Mouse 4\n");
    // 0 is the pad and 1 the keyboard; each reset restores one table, so an empty save needs both.
    bind_reset(0);
    bind_reset(1);
    EXPECT_EQ(saved(), "");
    // Every line comes back as it was written.
    for (size_t at = 0; at < text.size();) {
        // For "bind_key_a = Return" at position 0, eq is 10 and end is 19: the value starts at 13,
        // past the three characters of " = ", and is 19 - 10 - 3 = 6 long.
        size_t end = text.find('\n', at), eq = text.find(" = ", at);
        bind_settings_load(text.substr(at, eq - at).c_str(), text.substr(eq + 3, end - eq - 3).c_str());
        at = end + 1;
    }
    EXPECT_EQ(saved(), text);
    g_bind_key[0] = 44;
    EXPECT_EQ(saved().find("bind_key_a"), std::string::npos) << "a binding back at its default loses its line";
}

TEST(BindSettings, ThroughTheSettingsFile) {
    const char text[] = "volume = 0.5\nbind_key_a = Return\nbind_pad_x = ltrigger\nbind_key_rs_up = none\n";
    // The length leaves out the literal's closing zero.
    settings_parse_text(text, sizeof text - 1);
    EXPECT_EQ(g_bind_key[0], 40);
    EXPECT_EQ(g_bind_pad[2], 26);
    EXPECT_EQ(g_bind_key[20], 0);
    char out[8192];
    ASSERT_GT(settings_render(out, sizeof out), 0);
    std::string rendered(out);
    // The pad line is expected before the key lines although the text read had a key line first.
    size_t tail = rendered.find("bind_pad_x = ltrigger\nbind_key_a = Return\nbind_key_rs_up = none\n");
    ASSERT_NE(tail, std::string::npos) << rendered;
    // The match has to end exactly where the output ends, so a setting written after the bindings
    // fails here.
    EXPECT_EQ(tail + strlen("bind_pad_x = ltrigger\nbind_key_a = Return\nbind_key_rs_up = none\n"), rendered.size())
        << "the binding lines come last";
}

TEST(BindNames, LabelsAndLookups) {
    EXPECT_STREQ(bind_input_name(23), "Right stick Right");
    EXPECT_STREQ(bind_input_name(24), "?");
    EXPECT_STREQ(bind_input_action(24), "");
    EXPECT_STREQ(bind_key_label(0), "(none)");
    // 518 is Wheel Down and the last key code, so 519 is out of range and reads like an unbound
    // key.
    EXPECT_STREQ(bind_key_label(519), "(none)");
    EXPECT_STREQ(bind_key_label(517), "Wheel Up");
    EXPECT_STREQ(bind_key_label(44), "Space");
    // In range, but SDL has no name for it; the settings file keeps such a key by its number.
    EXPECT_STREQ(bind_key_label(300), "(unnamed key)");
    EXPECT_EQ(bind_key_from_name("mouse left"), 512);
    EXPECT_EQ(bind_key_from_name(""), 0);
    EXPECT_EQ(bind_pad_from_name("rtrigger"), 27);
    // Pad names must match in case, unlike the key names above.
    EXPECT_EQ(bind_pad_from_name("Rtrigger"), -1);
    EXPECT_STREQ(bind_pad_label(28), "(none)");
    // A value other than 0 picks the label family whatever pad is in use: 1 gives Switch names, 2
    // Xbox and 3 PlayStation.
    g_settings.button_icons = 3;
    EXPECT_STREQ(bind_pad_label(27), "R2");
    EXPECT_STREQ(bind_pad_label(0), "Circle"); // labels layout: south carries B
    g_settings.button_icons = 1;
    EXPECT_STREQ(bind_pad_label(4), "Minus");
    g_settings.button_icons = 2;
    EXPECT_STREQ(bind_pad_label(5), "Xbox");
    // Now code 0 stands for the pad's own south button, which an Xbox pad labels A. With 0 the
    // face buttons go by label, and code 0 carries B.
    g_settings.face_buttons = 1;
    EXPECT_STREQ(bind_pad_label(0), "A");
    // g_settings is shared by the whole process, so both values are put back.
    g_settings.face_buttons = 0;
    g_settings.button_icons = 0;
}

class Capture : public ::testing::Test {
  protected:
    // Static because bind_test_clock takes a plain function, which also makes s_now static. Time
    // moves only when a test changes s_now.
    static uint32_t clock() { return s_now; }
    void SetUp() override {
        s_now = 1000;
        bind_test_clock(clock);
    }
    void TearDown() override { bind_test_clock(nullptr); }
    // Returns how the last capture or reset ended, passing null for the outputs the caller doesn't
    // want.
    static int result(int *action = nullptr, int *swapped = nullptr) {
        return bind_last_result(nullptr, action, swapped, nullptr);
    }
    static inline uint32_t s_now;
};

TEST_F(Capture, KeyboardEvents) {
    SDL_Event wheel{}, click{}, up = vp::key_event(SDL_KEYUP, 30), other{};
    wheel.type = SDL_MOUSEWHEEL;
    click.type = SDL_MOUSEBUTTONDOWN;
    other.type = SDL_WINDOWEVENT;
    EXPECT_FALSE(bind_capture_event(&up)) << "no capture waits";

    bind_capture_begin(1, 3); // y
    int device, action, left;
    ASSERT_TRUE(bind_capture_active(&device, &action, &left));
    EXPECT_EQ(device, 1);
    EXPECT_EQ(action, 3);
    EXPECT_EQ(left, 5000);
    // These are swallowed (true) so that they don't act elsewhere during a capture, but the
    // capture goes on: a held key's repeat, F5, a key release, and a wheel event whose y is still
    // 0. The window event is passed on.
    SDL_Event repeat = vp::key_event(SDL_KEYDOWN, 30, true), f5 = vp::key_event(SDL_KEYDOWN, SDL_SCANCODE_F5);
    for (SDL_Event *e : {&repeat, &f5, &up, &wheel}) EXPECT_TRUE(bind_capture_event(e));
    EXPECT_FALSE(bind_capture_event(&other));
    EXPECT_TRUE(bind_capture_active(nullptr, nullptr, nullptr)) << "nothing of these binds";
    // Space belongs to A by default, so binding it to Y makes the two change places: Y gets 44 and
    // A gets Y's old key, 225. No key ends up on both actions.
    SDL_Event space = vp::key_event(SDL_KEYDOWN, 44); // a's key
    testing::internal::CaptureStderr();
    EXPECT_TRUE(bind_capture_event(&space));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("[input] keyboard Y -> Space, changing places with A\n"));
    int swapped;
    EXPECT_EQ(result(&action, &swapped), BIND_SWAPPED);
    EXPECT_EQ(swapped, 0);
    EXPECT_EQ(g_bind_key[3], 44);
    EXPECT_EQ(g_bind_key[0], 225);
    EXPECT_FALSE(bind_capture_active(&device, nullptr, nullptr));
    EXPECT_EQ(device, -1);

    bind_capture_begin(1, 10);
    // Mouse buttons follow on from 512 for the left one, so SDL's button 4 is 512 + 4 - 1 = 515.
    click.button.button = 4;
    EXPECT_TRUE(bind_capture_event(&click));
    EXPECT_EQ(g_bind_key[10], 515);
    bind_capture_begin(1, 10);
    wheel.wheel.y = -1;
    EXPECT_TRUE(bind_capture_event(&wheel));
    EXPECT_EQ(g_bind_key[10], 518);
    bind_capture_begin(1, 10);
    SDL_Event same = vp::key_event(SDL_KEYDOWN, 44); // y holds Space now
    // Beginning again replaces the capture still waiting for action 10, so Space goes to Y.
    bind_capture_begin(1, 3);
    EXPECT_TRUE(bind_capture_event(&same));
    EXPECT_EQ(result(), BIND_BOUND) << "the key it already holds";
    bind_capture_begin(1, 10);
    // Escape ends a capture without binding, and action 10 keeps its wheel code. A settings line
    // can still bind Escape.
    SDL_Event escape = vp::key_event(SDL_KEYDOWN, SDL_SCANCODE_ESCAPE);
    EXPECT_TRUE(bind_capture_event(&escape));
    EXPECT_EQ(result(), BIND_CANCELLED);
    EXPECT_EQ(g_bind_key[10], 518);
}

TEST_F(Capture, ControllerEventsTimeOutAndRange) {
    // Actions 16 to 23 are the stick directions, which have keys but no pad buttons. Such a
    // request, like one for action 24 below, starts no capture.
    bind_capture_begin(0, 16);
    EXPECT_FALSE(bind_capture_active(nullptr, nullptr, nullptr)) << "a stick direction has no pad binding";
    bind_capture_begin(1, 24);
    EXPECT_FALSE(bind_capture_active(nullptr, nullptr, nullptr));

    bind_capture_begin(0, 9); // zr
    // None of these binds: the guide button, a trigger at exactly 16000, a stick axis and a
    // keyboard key while a pad is awaited. They are swallowed all the same. The trigger counts
    // from 16001, tried next.
    SDL_Event guide = vp::pad_event(SDL_CONTROLLERBUTTONDOWN, 99, SDL_CONTROLLER_BUTTON_GUIDE);
    SDL_Event pull = vp::pad_event(SDL_CONTROLLERAXISMOTION, 99, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 16000);
    SDL_Event stick = vp::pad_event(SDL_CONTROLLERAXISMOTION, 99, SDL_CONTROLLER_AXIS_LEFTX, 32000);
    SDL_Event key = vp::key_event(SDL_KEYDOWN, 30);
    for (SDL_Event *e : {&guide, &pull, &stick, &key}) EXPECT_TRUE(bind_capture_event(e));
    EXPECT_TRUE(bind_capture_active(nullptr, nullptr, nullptr));
    pull.caxis.value = 16001;
    EXPECT_TRUE(bind_capture_event(&pull));
    EXPECT_EQ(g_bind_pad[9], 26);
    int swapped;
    EXPECT_EQ(result(nullptr, &swapped), BIND_SWAPPED) << "zl held the left trigger";
    EXPECT_EQ(swapped, 8);
    EXPECT_EQ(g_bind_pad[8], 27);

    bind_capture_begin(0, 6);
    // Button 16 is SDL's first paddle; it is stored under SDL's own number.
    SDL_Event paddle = vp::pad_event(SDL_CONTROLLERBUTTONDOWN, 99, 16);
    EXPECT_TRUE(bind_capture_event(&paddle));
    EXPECT_EQ(g_bind_pad[6], 16);

    bind_capture_begin(0, 6);
    // The limit is 5000 ms from the beginning: at 4999 the capture still waits, one more
    // millisecond ends it.
    s_now += 4999;
    EXPECT_TRUE(bind_capture_active(nullptr, nullptr, nullptr));
    s_now += 1;
    EXPECT_FALSE(bind_capture_active(nullptr, nullptr, nullptr));
    int action;
    EXPECT_EQ(result(&action), BIND_TIMED_OUT);
    EXPECT_EQ(action, 6);
    uint32_t before, after;
    // The last output counts results, so a caller can tell a new result from an old one of the
    // same kind. A reset adds one as well, with action -1 because it concerns the whole device.
    bind_last_result(nullptr, nullptr, nullptr, &before);
    EXPECT_TRUE(bind_capture_event(&paddle) == false) << "the capture is over";
    bind_reset(0);
    EXPECT_EQ(bind_last_result(nullptr, &action, nullptr, &after), BIND_RESET);
    EXPECT_EQ(action, -1);
    EXPECT_EQ(after, before + 1);
    EXPECT_EQ(g_bind_pad[9], 27);
}

TEST(BindFace, VirtualPadsByTheirLabels) {
    vp::sdl();
    struct Case {
        vp::Model model;
        int type, south_labels, south_nintendo;
    } cases[] = {
        {vp::kXbox, PAD_TYPE_XBOXONE, 1, 0},
        {vp::kDualSense, PAD_TYPE_PS5, 1, 0},
        {vp::kSwitchPro, PAD_TYPE_SWITCH_PRO, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model.name);
        int id = vp::attach(c.model);
        ASSERT_GE(id, 0) << SDL_GetError();
        // The pad has to be opened before input_sdl_pad can find it by its id.
        input_open_pad(id);
        SDL_GameController *pad = input_sdl_pad(id);
        ASSERT_NE(pad, nullptr);
        EXPECT_EQ(input_sdl_pad_type(pad), c.type);
        g_settings.face_buttons = 0;
        // By label, an Xbox pad's south button (A) becomes code 1, where A is bound by default,
        // and button 3 becomes 2. By position it stays 0. The Switch Pro pad keeps its numbers in
        // both layouts.
        EXPECT_EQ(bind_face(id, 0), c.south_labels);
        EXPECT_EQ(bind_face(id, 3), c.type == PAD_TYPE_SWITCH_PRO ? 3 : 2);
        g_settings.face_buttons = 1;
        EXPECT_EQ(bind_face(id, 0), c.south_nintendo);
        g_settings.face_buttons = 0;
        // Codes past the four face buttons pass through unchanged.
        EXPECT_EQ(bind_face(id, 7), 7);
        // With button_icons at 0 the labels follow the active pad, so it is set before they are
        // read.
        input_set_active_pad(pad);
        EXPECT_EQ(input_pad_type(), c.type);
        EXPECT_STREQ(bind_pad_label(6), c.type == PAD_TYPE_SWITCH_PRO ? "Plus" : c.type == PAD_TYPE_PS5 ? "Options" : "Menu");
        EXPECT_STREQ(bind_pad_label(1), c.type == PAD_TYPE_PS5 ? "Cross" : "A") << "code 1 carries A";
    }
    // Drops the active pad before the check for no pad, so nothing of the last model remains in
    // the labels.
    input_set_active_pad(nullptr);
    EXPECT_EQ(bind_face(0, 0), 1) << "no pad: labelled like an Xbox pad";
}

TEST(BindFace, TypeMapOfSdl2) {
    EXPECT_EQ(input_sdl_type_from(SDL_CONTROLLER_TYPE_PS5, 0, 0), PAD_TYPE_PS5);
    EXPECT_EQ(input_sdl_type_from(SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO, 0, 0), PAD_TYPE_SWITCH_PRO);
    EXPECT_EQ(input_sdl_type_from(SDL_CONTROLLER_TYPE_XBOXONE, 0, 0), PAD_TYPE_XBOXONE);
    // SDL reports a virtual pad as such, so the vendor and product ids decide: Sony's DualSense
    // and Nintendo's Switch Pro pad are recognised, and zero ids fall back to the standard type.
    EXPECT_EQ(input_sdl_type_from(SDL_CONTROLLER_TYPE_VIRTUAL, 0x054C, 0x0CE6), PAD_TYPE_PS5);
    EXPECT_EQ(input_sdl_type_from(SDL_CONTROLLER_TYPE_VIRTUAL, 0x057E, 0x2009), PAD_TYPE_SWITCH_PRO);
    EXPECT_EQ(input_sdl_type_from(SDL_CONTROLLER_TYPE_VIRTUAL, 0, 0), PAD_TYPE_STANDARD);
}

} // namespace
