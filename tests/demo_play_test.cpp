// The demo title played by the program from boot to its own exit, without a window:
// every step it reports must pass, and the session log must hold the whole run.
#include "demo_root.h"

#include <gtest/gtest.h>

#include <string>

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
        "[gamelib] extracted/twd2/quillgame.dll (17 functions in 2 modules)\n",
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

    // The romfs movie, through the demo's own stream reader, both tracks to their ends.
    const char *movie_steps[] = {
        "[guest] demo: a movie\n",
        "[movie] source \"rom:/movie/demo.webm\": 13292 bytes, matroska,webm, 2 tracks, 1.0 s\n",
        "[movie] decoder vp9 configured: 320x180 0 Hz 0 ch\n",
        "[movie] decoder vorbis configured: 0x0 48000 Hz 2 ch\n",
        "[movie] decoder video stopped\n",
        "[movie] decoder audio stopped\n",
        "[guest] demo: movie 10 frames, 48704 samples\n",
        "[guest] demo: done\n",
    };
    at = 0;
    for (const char *step : movie_steps) {
        size_t found = run.err.find(step, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << run.err;
        at = found;
    }

    // The session's file holds the same run and ends with its exit line.
    std::string text = session_logs(root);
    EXPECT_NE(text.find("[guest] demo: done\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[exit] the session ended"), std::string::npos) << text;
}

} // namespace
