// Rumble: the game's values as stored, the HD rumble encoder, the haptics fill, and
// the pump on virtual pads whose rumble and effect callbacks record what reached them.
#include "input/rumble.h"
#include "settings.h"
#include "temp_dir.h"
#include "virtual_pads.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

uint64_t g_now = 1000000000;
uint64_t clock_ns() { return g_now; }

struct Seen {
    std::vector<std::pair<uint16_t, uint16_t>> motors;
    std::vector<std::vector<uint8_t>> effects;
} g_seen;

int on_rumble(void *, Uint16 low, Uint16 high) {
    g_seen.motors.push_back({low, high});
    return 0;
}
int on_effect(void *, const void *data, int size) {
    const uint8_t *b = static_cast<const uint8_t *>(data);
    g_seen.effects.push_back(std::vector<uint8_t>(b, b + size));
    return 0;
}

SDL_GameController *open_pad(const vp::Model &m) {
    int id = vp::attach(m, on_rumble, on_effect);
    return id < 0 ? nullptr : SDL_GameControllerOpen(vp::index_of(id));
}

void set(uint32_t handle, float low, float low_hz, float high, float high_hz) {
    RumbleValue v = {low, low_hz, high, high_hz};
    input_set_vibration(handle, &v);
}

class Rumble : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS), 0) << SDL_GetError();
        rumble_reset();
        rumble_set_clock(clock_ns);
        g_seen = Seen{};
        g_settings.rumble = true;
        g_settings.rumble_strength = 1;
        g_settings.hd_rumble = true;
        input_pad_takes_pointer();  // the controller, not the keyboard, is in use
    }
    void TearDown() override {
        rumble_set_clock(nullptr);
        SDL_Quit();
    }
    void pump(SDL_GameController *pad, uint64_t after_ms) {
        g_now += after_ms * 1000000;
        rumble_pump(pad, false);
    }
};

TEST_F(Rumble, StoredValuesAndMotorLevels) {
    set(0x0100, 1, 160, 1, 320);  // npad id 1: not taken
    set(0x0000, 2.5f, NAN, 0.1f, INFINITY);
    set(0x2001, 0.25f, 160, 0, 320);
    RumbleValue left, right;
    rumble_mix(&left, &right, false);
    EXPECT_EQ(left.low_amplitude, 1.0f);
    EXPECT_EQ(left.low_frequency, 0.0f);
    EXPECT_EQ(left.high_frequency, 0.0f);
    EXPECT_EQ(right.low_amplitude, 0.25f) << "handheld is louder than player 1's silent right";
    EXPECT_EQ(rumble_motor_level(&right, 1), 32767);
    EXPECT_EQ(rumble_motor_level(&right, 0), 0);
    EXPECT_EQ(rumble_motor_level(&left, 2), 65535);
}

TEST_F(Rumble, PeaksReachTheNextPumpOnce) {
    set(0x0000, 0.8f, 160, 0, 320);
    set(0x0000, 0, 160, 0, 320);  // a pulse between two pumps
    RumbleValue left, right;
    rumble_mix(&left, &right, true);
    EXPECT_EQ(left.low_amplitude, 0.8f);
    rumble_mix(&left, &right, true);
    EXPECT_EQ(left.low_amplitude, 0.0f);
}

TEST_F(Rumble, HdEncoderTable) {
    struct Case {
        RumbleValue v;
        float s;
        uint8_t bytes[4];
    };
    const Case cases[] = {
        {{0.5f, 160, 0, 320}, 1, {0x00, 0x01, 0x40, 0x62}},  // low code 68, lf 64, hf 256
        {{0, 160, 0, 320}, 1, {0x00, 0x01, 0x40, 0x40}},     // neutral
        {{0.5f, 160, 0, 320}, 0, {0x00, 0x01, 0x40, 0x40}},  // no strength
        {{1, 10, 1, 5000}, 1, {0xFC, 0xC9, 0x01, 0x72}},     // full, frequencies clamped
        {{0.005f, 160, 0.005f, 320}, 1, {0x00, 0x03, 0xC0, 0x40}},  // the smallest codes
    };
    for (const Case &c : cases) {
        uint8_t out[4];
        rumble_hd_encode(&c.v, c.s, out);
        EXPECT_EQ(0, std::memcmp(out, c.bytes, 4))
            << c.v.low_amplitude << " " << c.v.high_amplitude << ": " << std::hex << (int)out[0] << " "
            << (int)out[1] << " " << (int)out[2] << " " << (int)out[3];
    }
}

TEST_F(Rumble, MotorsWithTheirRateLimitAndResends) {
    SDL_GameController *pad = open_pad(vp::kXbox);
    ASSERT_NE(pad, nullptr) << SDL_GetError();
    testing::internal::CaptureStderr();
    set(0x0000, 0.25f, 160, 0, 320);
    pump(pad, 0);
    EXPECT_STREQ(rumble_output_name(), "motors");
    ASSERT_EQ(g_seen.motors.size(), 1u);
    EXPECT_EQ(g_seen.motors[0], (std::pair<uint16_t, uint16_t>(32767, 0)));
    pump(pad, 5);  // within 8 ms: no pump
    set(0x0000, 1, 160, 0, 320);
    pump(pad, 2);
    EXPECT_EQ(g_seen.motors.size(), 1u);
    pump(pad, 1);
    ASSERT_EQ(g_seen.motors.size(), 2u);
    EXPECT_EQ(g_seen.motors[1].first, 65535);
    // SDL passes the same levels on to the pad only as a longer expiry, so the re-sends
    // show in the time of the last send.
    pump(pad, 50);
    uint64_t sent = rumble_last_send_ns();
    EXPECT_EQ(sent, g_now - 50000000) << "the same levels wait for 100 ms";
    pump(pad, 50);
    EXPECT_EQ(rumble_last_send_ns(), g_now);
    set(0x0000, 0, 160, 0, 320);
    pump(pad, 10);
    ASSERT_EQ(g_seen.motors.size(), 3u);
    EXPECT_EQ(g_seen.motors[2], (std::pair<uint16_t, uint16_t>(0, 0)));
    sent = rumble_last_send_ns();
    pump(pad, 200);
    pump(pad, 200);
    EXPECT_EQ(rumble_last_send_ns(), sent) << "0 after 0 is not sent again";
    rumble_pump(pad, true);  // muted
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[rumble] Xbox Wireless Controller: motors\n"), std::string::npos) << log;
    SDL_GameControllerClose(pad);
}

TEST_F(Rumble, HdPacketsToASwitchProPad) {
    SDL_GameController *pad = open_pad(vp::kSwitchPro);
    ASSERT_NE(pad, nullptr) << SDL_GetError();
    testing::internal::CaptureStderr();
    set(0x0000, 0.5f, 160, 0, 320);
    pump(pad, 0);
    EXPECT_STREQ(rumble_output_name(), "Switch HD rumble");
    ASSERT_EQ(g_seen.effects.size(), 1u);
    EXPECT_EQ(g_seen.effects[0],
              (std::vector<uint8_t>{0x10, 0x00, 0x00, 0x01, 0x40, 0x62, 0x00, 0x01, 0x40, 0x40}));
    EXPECT_TRUE(g_seen.motors.empty());
    pump(pad, 10);  // within 15 ms
    pump(pad, 20);  // the same bytes wait for 50 ms
    EXPECT_EQ(g_seen.effects.size(), 1u);
    pump(pad, 30);
    EXPECT_EQ(g_seen.effects.size(), 2u);
    set(0x0000, 0, 160, 0, 320);
    pump(pad, 20);
    pump(pad, 100);
    EXPECT_EQ(g_seen.effects.size(), 3u) << "the neutral packet is sent once";

    g_settings.hd_rumble = false;  // the same pad leaves HD rumble: the neutral packet
    pump(pad, 20);
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(rumble_output_name(), "motors");
    ASSERT_EQ(g_seen.effects.size(), 4u);
    EXPECT_EQ(g_seen.effects[3],
              (std::vector<uint8_t>{0x10, 0x00, 0x00, 0x01, 0x40, 0x40, 0x00, 0x01, 0x40, 0x40}));
    SDL_GameControllerClose(pad);
}

TEST_F(Rumble, HapticsFillPlaysTheSidesAndDecaysToSilence) {
    set(0x0000, 1, 160, 0, 320);
    rumble_set_haptic_strength(1);
    std::vector<float> buffer(4 * 4800);
    rumble_haptics_fill(buffer.data(), 4800);
    float left_peak = 0, right_peak = 0, front = 0;
    for (int f = 0; f < 4800; f++) {
        front = std::fmax(front, std::fabs(buffer[f * 4]) + std::fabs(buffer[f * 4 + 1]));
        left_peak = std::fmax(left_peak, std::fabs(buffer[f * 4 + 2]));
        right_peak = std::fmax(right_peak, std::fabs(buffer[f * 4 + 3]));
    }
    EXPECT_EQ(front, 0.0f);
    EXPECT_GT(left_peak, 0.7f);
    EXPECT_LE(left_peak, 0.8f);
    EXPECT_EQ(right_peak, 0.0f);
    set(0x0000, 0, 160, 0, 320);  // the game falls silent
    rumble_haptics_fill(buffer.data(), 4800);
    float tail = 0;
    for (int f = 4000; f < 4800; f++) tail = std::fmax(tail, std::fabs(buffer[f * 4 + 2]));
    EXPECT_LT(tail, 1e-6f);
}

int two_channels(int) { return 2; }
int four_channels(int) { return 4; }

// A DualSense plays the game's vibration through its 4-channel audio device: here SDL's
// disk driver, whose one device stands for it, writes what the callback played to a
// file. A device of another channel count, or no sound at all, gives motors.
TEST_F(Rumble, DualSenseHapticsThroughItsAudioDevice) {
    TempDir dir;
    std::string file = dir / "haptics.raw";
    const char *driver = getenv("SDL_AUDIODRIVER");
    std::string old_driver = driver ? driver : "";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    setenv("VXRECOMP_RUMBLE_DEVICE", "SYSTEM AUDIO", 1); // any case
    SDL_GameController *pad = open_pad(vp::kDualSense);
    ASSERT_NE(pad, nullptr);

    struct Case {
        const char *no_audio;
        int (*channels)(int);
        const char *log;
        const char *kind;
    } cases[] = {
        {"1", four_channels, "[rumble] DualSense Wireless Controller: motors\n", "motors"},
        {"0", two_channels,
         "[rumble] audio device \"System audio output device\": 2 channels (not 4: not its haptics)\n"
         "[rumble] no DualSense audio device (USB only): motors\n"
         "[rumble] DualSense Wireless Controller: motors\n",
         "motors"},
        {nullptr, four_channels,
         "[rumble] audio device \"System audio output device\": 4 channels\n"
         "[rumble] DualSense haptics on its audio device\n"
         "[rumble] DualSense Wireless Controller: DualSense haptics\n",
         "DualSense haptics"},
    };
    for (const Case &c : cases) {
        rumble_reset();
        rumble_set_clock(clock_ns);
        if (c.no_audio) setenv("VXRECOMP_NO_AUDIO", c.no_audio, 1);
        else unsetenv("VXRECOMP_NO_AUDIO");
        rumble_set_device_channels(c.channels);
        testing::internal::CaptureStderr();
        pump(pad, 20);
        std::string log = testing::internal::GetCapturedStderr(), ours;
        for (size_t at = 0, end; at < log.size(); at = end + 1) { // without the disk driver's own warnings
            end = log.find('\n', at);
            if (end == std::string::npos) end = log.size();
            if (log.compare(at, 9, "CRITICAL:") != 0) ours += log.substr(at, end + 1 - at);
        }
        EXPECT_EQ(ours, c.log);
        EXPECT_STREQ(rumble_output_name(), c.kind);
    }
    set(0x0000, 1, 160, 0, 320);
    g_seen = Seen{};
    pump(pad, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(g_seen.motors.empty()) << "the motors stay still while haptics play";
    SDL_GameController *other = open_pad(vp::kXbox);
    ASSERT_NE(other, nullptr);
    testing::internal::CaptureStderr();
    pump(other, 20);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[rumble] DualSense haptics closed\n[rumble] Xbox Wireless Controller: motors\n");
    SDL_GameControllerClose(other);
    rumble_reset();

    std::string raw = read_file(file);
    ASSERT_GE(raw.size(), 16u * 4800) << "at least 0.1 s played";
    std::vector<float> samples(raw.size() / 4);
    memcpy(samples.data(), raw.data(), samples.size() * 4);
    float front = 0, left = 0, right = 0;
    for (size_t f = 0; f + 3 < samples.size(); f += 4) {
        front = std::fmax(front, std::fabs(samples[f]) + std::fabs(samples[f + 1]));
        left = std::fmax(left, std::fabs(samples[f + 2]));
        right = std::fmax(right, std::fabs(samples[f + 3]));
    }
    EXPECT_EQ(front, 0.0f);
    EXPECT_GT(left, 0.5f) << "the left side on channel 3";
    EXPECT_EQ(right, 0.0f);

    SDL_GameControllerClose(pad);
    rumble_set_device_channels(nullptr);
    unsetenv("VXRECOMP_NO_AUDIO");
    unsetenv("VXRECOMP_RUMBLE_DEVICE");
    unsetenv("SDL_DISKAUDIOFILE");
    if (driver) setenv("SDL_AUDIODRIVER", old_driver.c_str(), 1);
    else unsetenv("SDL_AUDIODRIVER");
}

}  // namespace
