// The demo title played by the program from boot to its own exit, without a window:
// every step it reports must pass, and the session log must hold the whole run.
#include "demo_root.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(DemoPlay, RunsFromBootToItsExit) {
    TempDir root;
    ProgramRun run = run_on_demo(root, {"--play"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const char *steps[] = {
        "[version] Quillrun2 v0.0.1 (Linux, x86-64)\n",
        "[start] Quillrun2 v0.0.1, build ",
        "[start] started straight into the game (--play: no start screen)",
        "[pc] ",
        "[boot] the game code\n",
        "[gamelib] extracted/twd2/quillgame.dll (11 functions in 2 modules)\n",
        "loaded main  at 7640000000 ",
        "loaded sdk   at 7006000000 ",
        "relocated main ",
        "relocated sdk ",
        "main thread: prio 49, stack 0x40000, system resource size 0x800000\n",
        "init sdk (DT_INIT 7006001000, 1 init_array entries)\n",
        "init main (DT_INIT 0, 3 init_array entries)\n",
        "[guest] demo: the kernel\n",
        "[guest] demo: heap and memory map ok\n",
        "[guest] demo: events ok\n",
        "[guest] demo: mutex handed over\n",
        "[guest] demo: condition variable ok\n",
        "[guest] demo: threads ok\n",
        "[guest] demo: ticks ok\n",
        "[guest] demo: the services\n",
        "[sm] GetService demo:no\n",
        "[ipc] no HLE implementation for service 'demo:no', using logging stub\n",
        "[ipc] STUB demo:no cmd 9 (in 4 bytes, x0 a0 b0 c0) -> ok\n",
        "[guest] demo: services ok\n",
        "[guest] demo: done\n",
        "ExitProcess\n",
    };
    size_t at = 0;
    for (const char *step : steps) {
        size_t found = run.err.find(step, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << run.err;
        at = found;
    }
    EXPECT_EQ(run.err.find("FATAL"), std::string::npos) << run.err;

    // The session's file holds the same run and ends with its exit line.
    std::string text = session_logs(root);
    EXPECT_NE(text.find("[guest] demo: done\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[exit] the session ended"), std::string::npos) << text;
}

// Stereo floats at 48 kHz from `skip` frames on hold a second of a 440 Hz tone at half
// amplitude: counted by sign changes and measured by its RMS.
void expect_tone(const std::string &bytes, size_t skip) {
    size_t frames = bytes.size() / 8, from = skip, to = from + 48000;
    ASSERT_LE(to, frames) << "less than a second of sound";
    std::vector<float> left(frames);
    for (size_t i = 0; i < frames; i++) memcpy(&left[i], bytes.data() + 8 * i, 4);
    int crossings = 0;
    double power = 0;
    for (size_t i = from + 1; i < to; i++) {
        if ((left[i - 1] < 0) != (left[i] < 0)) crossings++;
        power += (double)left[i] * left[i];
    }
    EXPECT_NEAR(crossings / 2.0, 440.0, 2.0) << "a 440 Hz tone";
    EXPECT_NEAR(std::sqrt(power / (to - from - 1)), 0.5 / std::sqrt(2.0), 0.01) << "at half amplitude";
}

// The demo's sound steps: a renderer opened through the service, a looping 440 Hz sine
// at half amplitude through the final mix, and the renderer's own WAV dump of it.
TEST(DemoPlay, PlaysItsToneThroughTheAudioRenderer) {
    TempDir root;
    std::string wav = root / "tone.wav";
    ProgramRun run = run_on_demo(root, {"--play"}, {"SDL_AUDIODRIVER=dummy", "VXRECOMP_AUDIO_WAV=" + wav});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const char *sound[] = {
        "[guest] demo: sound\n",
        "[sm] GetService audren:u\n",
        "[audren] work buffer size 0x15000 (240 samples, 2 mix buffers, 0 submixes, 1 voices, 1 sinks, 0 effects)\n",
        "[audren] renderer 48000 Hz, 240 samples/frame, 1 voices, 1 mixes, 2 mix buffers, 0 splitters (0 "
        "destinations), 0 effects, rev REV8\n",
        "[audren] device sink: used 1, 2 channels from final mix buffers 0 1 0 0 0 0\n",
        "[guest] demo: renderer started\n",
        "[guest] demo: sound ok\n",
        "[guest] demo: done\n",
    };
    size_t at = 0;
    for (const char *line : sound) {
        size_t found = run.err.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << run.err;
        at = found;
    }
    EXPECT_EQ(run.err.find("SDL audio open failed"), std::string::npos) << run.err;

    // At least the first 256 frames were flushed: 1.28 s of stereo floats at 48 kHz.
    std::string bytes = read_file(wav);
    ASSERT_GT(bytes.size(), 44u + 256u * 240 * 8) << "the dump holds too little";
    ASSERT_EQ(bytes.compare(0, 4, "RIFF"), 0);
    uint32_t rate;
    memcpy(&rate, bytes.data() + 24, 4);
    EXPECT_EQ(rate, 48000u);
    expect_tone(bytes.substr(44), 240);
}

// The same tone through SDL's disk driver, the way a sound device gets it.
TEST(DemoPlay, ItsToneReachesTheSoundDevice) {
    TempDir root;
    std::string raw = root / "device.raw";
    ProgramRun run = run_on_demo(root, {"--play"}, {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + raw});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("[audren] speakers stereo (device: 0 channels)\n"), std::string::npos) << run.err;
    std::string bytes = read_file(raw);
    // The device plays silence until the renderer starts.
    size_t start = 0;
    while (start + 8 <= bytes.size() && bytes.compare(start, 8, std::string(8, '\0')) == 0) start += 8;
    expect_tone(bytes.substr(start), 0);
}

} // namespace
