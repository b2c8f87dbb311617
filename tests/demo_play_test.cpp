// The demo title played by the program from boot to its own exit, without a window:
// every step it reports must pass, and the session log must hold the whole run.
#include "demo_root.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The game data and the save through fsp-srv, in order.
const char *const kFileSteps[] = {
    "[guest] demo: the files\n",
    "[sm] GetService fsp-srv\n",
    "[fs] romfs: ",
    "[guest] demo: romfs data/stage/stage1.dat read through fsp-srv ok\n",
    "[fs] mounted host directory user/save/twd2/save_0\n",
    "[guest] demo: save 0 mounted\n",
    "[save] write user/save/twd2/save_0/progress.sav.pending off 0 size 24 <- guest ",
    "[save] committed user/save/twd2/save_0/progress.sav (24 bytes)\n",
    "[guest] demo: save written and committed\n",
    "[save] read user/save/twd2/save_0/progress.sav off 0 size 64 -> guest ",
    "[guest] demo: save read back ok\n",
    "[guest] demo: files ok\n",
};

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
    // The files, in their own order; the save stays on disk, committed.
    at = 0;
    for (const char *step : kFileSteps) {
        size_t found = run.err.find(step, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << run.err;
        at = found;
    }
    EXPECT_EQ(read_file(root / "user/save/twd2/save_0/progress.sav"), "stage 1 cleared, 3 stars");
    EXPECT_EQ(run.err.find("FATAL"), std::string::npos) << run.err;

    // The session's file holds the same run and ends with its exit line.
    std::string text = session_logs(root);
    EXPECT_NE(text.find("[guest] demo: done\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[exit] the session ended"), std::string::npos) << text;
}

} // namespace
