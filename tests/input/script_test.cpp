// The scripts of test runs: frame ranges, stick angles, synthetic key events and
// typing, screenshot requests, entries too short to use.
#include "input/input.h"

#include "virtual_pads.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Buttons {
    uint64_t bits;
    int32_t stick[4];
};

Buttons buttons_at(const char *script, uint64_t frame) {
    setenv("VXRECOMP_INPUT", script, 1);
    input_button_script_frame(frame);
    Buttons b;
    input_script_buttons(&b.bits, b.stick);
    return b;
}

TEST(ButtonScript, FramesNamesAndSticks) {
    for (uint64_t frame : {99, 100, 104, 105}) {
        Buttons b = buttons_at("100:A:5", frame);
        EXPECT_EQ(b.bits, frame >= 100 && frame <= 104 ? 1u : 0u) << frame;
    }
    Buttons up = buttons_at("0:STICK_90", 9);
    EXPECT_EQ(up.stick[0], 0);
    EXPECT_EQ(up.stick[1], 32767);
    EXPECT_EQ(buttons_at("0:STICK_90", 10).stick[1], 0) << "ten frames when the duration is left out";
    Buttons angle = buttons_at("0:STICK_45", 0);
    EXPECT_EQ(angle.stick[0], 23170);
    EXPECT_EQ(angle.stick[1], 23170);
    Buttons mix = buttons_at("0:B:9,0:DOWN:9,0:STICK_LEFT:9,0:STICK_RIGHT:9,0:RSTICK_DOWN:9,0:a:9,x", 3);
    EXPECT_EQ(mix.bits, (1u << 1) | (1u << 15)) << "names are exact";
    EXPECT_EQ(mix.stick[0], 32767) << "the last entry that sets an axis wins";
    EXPECT_EQ(mix.stick[3], -32767);
    unsetenv("VXRECOMP_INPUT");
}

std::vector<SDL_Event> queued() {
    std::vector<SDL_Event> out;
    SDL_Event e;
    SDL_PumpEvents();
    while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1)
        if (e.type == SDL_KEYDOWN || e.type == SDL_KEYUP || e.type == SDL_TEXTINPUT || e.type == SDL_CONTROLLERBUTTONDOWN ||
            e.type == SDL_CONTROLLERBUTTONUP)
            out.push_back(e);
    return out;
}

// "D:scancode+mod", "U:scancode", "T:text" for the events of one frame.
std::vector<std::string> describe(const std::vector<SDL_Event> &events) {
    std::vector<std::string> out;
    for (const SDL_Event &e : events) {
        if (e.type == SDL_TEXTINPUT) {
            EXPECT_EQ(e.text.windowID, (uint32_t)INPUT_TEST_TAG);
            out.push_back(std::string("T:") + e.text.text);
        } else if (e.type == SDL_KEYDOWN || e.type == SDL_KEYUP) {
            EXPECT_EQ(e.key.windowID, (uint32_t)INPUT_TEST_TAG);
            out.push_back(std::string(e.type == SDL_KEYDOWN ? "D:" : "U:") + SDL_GetScancodeName(e.key.keysym.scancode) +
                          (e.key.keysym.mod & KMOD_LSHIFT ? "+shift" : ""));
        } else {
            EXPECT_EQ(e.cbutton.which, INPUT_TEST_TAG);
            out.push_back(std::string(e.type == SDL_CONTROLLERBUTTONDOWN ? "PD:" : "PU:") +
                          std::to_string(e.cbutton.button));
        }
    }
    return out;
}

TEST(HostScript, SyntheticEventsTypingAndShots) {
    ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0);
    setenv("VXRECOMP_HOST_INPUT", "50:sdlkey:Return:30,10:type:Hi {Return},5:shot:title,7:key,8:sdlpad:north:1,8:sdlpad:nope", 1);
    std::vector<std::vector<std::string>> frames(90);
    for (uint64_t f = 0; f < frames.size(); f++) {
        input_frame(f);
        frames[f] = describe(queued());
        if (f == 5) {
            EXPECT_STREQ(g_window_shot_request, "build/title.png");
            g_window_shot_request[0] = 0;
        }
    }
    using V = std::vector<std::string>;
    EXPECT_EQ(frames[10], (V{"D:H+shift", "T:H", "U:H+shift", "D:I", "T:i", "U:I", "D:Space", "T: ", "U:Space",
                             "D:Return", "U:Return"}));
    EXPECT_EQ(frames[50], (V{"D:Return"}));
    EXPECT_EQ(frames[80], (V{"U:Return"}));
    EXPECT_EQ(frames[8], (V{"PD:3"}));
    EXPECT_EQ(frames[9], (V{"PU:3"}));
    EXPECT_EQ(frames[10].size(), 11u);
    size_t others = 0;
    for (uint64_t f = 0; f < frames.size(); f++)
        if (f != 8 && f != 9 && f != 10 && f != 50 && f != 80) others += frames[f].size();
    EXPECT_EQ(others, 0u) << "the two-field entry and the unknown pad name make nothing";
    EXPECT_STREQ(g_window_shot_request, "");
    unsetenv("VXRECOMP_HOST_INPUT");
}

TEST(HostScript, HeldKeysAndPadThroughTheBindings) {
    setenv("VXRECOMP_HOST_INPUT", "3:key:Space:2,3:pad:east:1,4:lstick:-32767/0:1", 1);
    InputResult keys, pad;
    input_frame(2);
    input_keys_state(&keys);
    EXPECT_EQ(keys.bits, 0u);
    input_frame(3);
    input_keys_state(&keys);
    input_pad_state(&pad);
    EXPECT_EQ(keys.bits, 1u) << "Space is A's key";
    EXPECT_EQ(pad.bits, 2u) << "no pad type: labelled like an Xbox pad, whose east button is B";
    input_frame(4);
    input_pad_state(&pad);
    EXPECT_EQ(pad.bits, 0u);
    EXPECT_EQ(pad.stick[0], -32767);
    input_frame(5);
    input_keys_state(&keys);
    input_pad_state(&pad);
    EXPECT_EQ(keys.bits, 0u);
    EXPECT_EQ(pad.stick[0], 0);
    unsetenv("VXRECOMP_HOST_INPUT");
}

} // namespace
