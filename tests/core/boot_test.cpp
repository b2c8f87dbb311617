// Start-up: the guest window's restart rule, the main.npdm reader and the roads of
// the boot sequence, each in a process of its own.
#include "boot.h"

#include "demo_root.h"
#include "run_program.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Tests start-up mostly from outside: apart from the npdm reader, which is called directly on
// files built here, each test starts the real program with chosen arguments and environment and
// judges it by exit code or signal, stderr and the files it leaves. A temporary folder serves as
// data root, so runs do not see each other's markers and logs. Tests that need a game work on the
// demo root, and the guest window tests preload a library that can occupy the address range.
std::string npdm_bytes(size_t size, const char *magic, uint8_t priority, uint32_t resource, uint32_t stack) {
    // The file starts as zeros and a field is written only if it fits whole: the resource size at
    // 0x14 needs 0x18 bytes, the stack size at 0x1C needs 0x20. Thus size 0 gives an empty string.
    std::string bytes(size, '\0');
    if (size >= 4) memcpy(bytes.data(), magic, 4);
    if (size > 0x0E) bytes[0x0E] = (char)priority;
    if (size >= 0x18) memcpy(bytes.data() + 0x14, &resource, 4);
    if (size >= 0x20) memcpy(bytes.data() + 0x1C, &stack, 4);
    return bytes;
}

// A file counts only if it has at least 128 bytes and begins with META. Otherwise all three values
// fall back together to 44, 0x100000 and 0, even where the fields themselves are well formed, as
// in the 127-byte case.
TEST(Npdm, ReadsOrFallsBack) {
    TempDir dir;
    struct Case {
        const char *name;
        bool present;
        std::string bytes;
        // The order here is priority, stack, resource, while npdm_bytes takes the resource before
        // the stack. So 0x3e00000, 0x40000 in the "valid" row is expected back as 0x40000,
        // 0x3e00000.
        NpdmInfo want;
    } cases[] = {
        {"missing", false, "", {44, 0x100000, 0}},
        {"127 bytes", true, npdm_bytes(127, "META", 49, 0x1000, 0x40000), {44, 0x100000, 0}},
        {"not META", true, npdm_bytes(128, "ATEM", 49, 0x1000, 0x40000), {44, 0x100000, 0}},
        {"empty", true, "", {44, 0x100000, 0}},
        {"valid", true, npdm_bytes(128, "META", 49, 0x3e00000, 0x40000), {49, 0x40000, 0x3e00000}},
        {"longer file", true, npdm_bytes(0x300, "META", 28, 0, 0x80000), {28, 0x80000, 0}},
    };
    for (const Case &c : cases) {
        // The row's name becomes the file name, so names must differ and hold no slash.
        std::string path = dir / (std::string(c.name) + ".npdm");
        // "missing" has no file at all, whereas "empty" has one of zero bytes; both must give the
        // fallback.
        if (c.present) write_file(path, c.bytes);
        NpdmInfo got = npdm_read(path.c_str());
        EXPECT_EQ(got.priority, c.want.priority) << c.name;
        EXPECT_EQ(got.stack_size, c.want.stack_size) << c.name;
        EXPECT_EQ(got.system_resource_size, c.want.system_resource_size) << c.name;
    }
}

// The program with the squatter library preloaded, which notes every process start.
ProgramRun run_preloaded(const std::string &starts, bool squat, const char *reexec) {
    std::vector<std::string> env = {"LD_PRELOAD=" QUILL_BINARY_DIR "/libwindow_squatter.so",
                                    "QUILL_TEST_STARTS=" + starts};
    // A bare name without "=" stands for a variable that is not set, as opposed to one set to an
    // empty text. That is why a start without a count is noted as "start -".
    env.push_back(squat ? "QUILL_TEST_SQUAT=1" : "QUILL_TEST_SQUAT");
    env.push_back(reexec ? std::string("VXRECOMP_REEXEC=") + reexec : "VXRECOMP_REEXEC");
    // --help makes the program end by itself once start-up has got past the guest window.
    return run_program({program_path(), "--help"}, env);
}

TEST(GuestWindow, RestartsWhileTakenAndGivesUpAtTwenty) {
    // The count in VXRECOMP_REEXEC travels from one start to the next. Starting at 19 with the
    // range taken, the program restarts once with 20, finds it still taken and exits with 1.
    // Starting without a count gives 21 starts: "-" and then 1 to 20.
    struct Case {
        const char *name;
        bool squat;
        const char *reexec;
        int exit_code;
        const char *starts; // the VXRECOMP_REEXEC each process start saw
        bool fatal;
    } cases[] = {
        {"free range: no restart", false, nullptr, 0, "start -\n", false},
        {"free range keeps the count", false, "7", 0, "start 7\n", false},
        {"taken at 20", true, "20", 1, "start 20\n", true},
        {"taken at 19: one more restart", true, "19", 1, "start 19\nstart 20\n", true},
        {"taken from the start", true, nullptr, 1,
         "start -\nstart 1\nstart 2\nstart 3\nstart 4\nstart 5\nstart 6\nstart 7\nstart 8\nstart 9\nstart 10\n"
         "start 11\nstart 12\nstart 13\nstart 14\nstart 15\nstart 16\nstart 17\nstart 18\nstart 19\nstart 20\n",
         true},
    };
    for (const Case &c : cases) {
        // A fresh folder for each row, since the starts file gathers one line per process start
        // and is compared whole.
        TempDir dir;
        ProgramRun run = run_preloaded(dir / "starts", c.squat, c.reexec);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.name;
        EXPECT_EQ(read_file(dir / "starts"), c.starts) << c.name;
        if (c.fatal)
            EXPECT_EQ(run.err, "FATAL: guest address range 7000000000-7740000000 is not free\n") << c.name;
        else
            EXPECT_EQ(run.out.rfind("Quillrun2\n", 0), 0u) << c.name;
    }
}

// Covers the ways start-up can end before any game is entered. A refused option is an ordinary
// exit with 2, while a game name that the parser let through, or one from the environment, ends in
// the fatal report and SIGABRT.
TEST(Boot, EarlyRoads) {
    TempDir root;
    std::string data_root = "--data-root=" + root.path();
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int exit_code; // -1: ends in the fatal report (abort)
        // An empty text is found in any output, so the help row is judged by its exit code alone.
        const char *err_has;
    } cases[] = {
        {"help", {"--help"}, {}, 0, ""},
        {"bad option", {"--nope"}, {}, 2, "Invalid argument: --nope. See --help.\n"},
        {"play twd1", {data_root, "--play=twd1"}, {}, -1,
         "FATAL: Quillrun2 plays Tumbleweald 2: --play or --play=twd2, not --play=twd1\n"},
        {"unknown game", {data_root}, {"VXRECOMP_GAME=twd3"}, -1, "FATAL: VXRECOMP_GAME: twd1 or twd2\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {program_path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::vector<std::string> env = c.env;
        env.push_back("DISPLAY"); // never a message box
        ProgramRun run = run_program(argv, env);
        if (c.exit_code < 0)
            EXPECT_EQ(run.signal, SIGABRT) << c.name;
        else
            EXPECT_EQ(run.exit_code, c.exit_code) << c.name;
        // The whole stderr is added to the failure message, because the search alone would not
        // show what the program said instead.
        EXPECT_NE(run.err.find(c.err_has), std::string::npos) << c.name << ": " << run.err;
    }
}

TEST(Boot, PrepareRoadWritesOnlyTheSetupLog) {
    // The game folder exists but is empty. That gets past the parser's check for a missing folder,
    // and the set-up itself then has nothing to work on.
    TempDir root, game;
    ProgramRun run = run_program({program_path(), "--data-root", root.path(), "--prepare", "--game", game.path(),
                                  "--done", root / "done.txt"},
                                 {"DISPLAY"});
    // The set-up's own result is the exit code; its lines go to the set-up log.
    std::string log = read_file(root / "quillrun2-setup.log");
    EXPECT_FALSE(log.empty());
    // The set-up's lines must stay off stderr, and the next check makes sure that no session log
    // folder was made on this road.
    EXPECT_EQ(run.err.find("[setup]"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(root / "user/logs"));
    // Either result of the set-up is accepted; what counts is that the marker agrees with it,
    // present after exit code 0 and absent otherwise.
    if (run.exit_code == 0)
        EXPECT_EQ(read_file(root / "done.txt"), "Quillrun2 v0.0.1: the game is set up.\n");
    else
        EXPECT_FALSE(std::filesystem::exists(root / "done.txt"));
}

TEST(Boot, PlayWithoutAGameRemovesTheMarkerAndShowsTheStartScreen) {
    TempDir root;
    // A marker left from an earlier set-up. As it exists before the run, its absence afterwards
    // can only be the program's doing.
    write_file(root / "done.txt", "Quillrun2 v0.0.1: the game is set up.\n");
    ProgramRun run = run_program({program_path(), "--data-root", root.path(), "--play", "--done", root / "done.txt"},
                                 {"DISPLAY"});
    EXPECT_FALSE(std::filesystem::exists(root / "done.txt"));
    EXPECT_NE(run.err.find("straight into the game (--play: no start screen)"), std::string::npos) << run.err;
    // --play was understood, as the line before shows, but the game code must not be reached
    // without game files.
    EXPECT_EQ(run.err.find("[boot] the game code"), std::string::npos) << run.err;
}

// A game file that cannot be read (a link loop: unreadable even for root) is named in
// the log with the reason, on the --play road and when going straight in.
TEST(Boot, UnreadableGameFilesAreNamedWithTheReason) {
    struct Case {
        const char *name;
        const char *file; // below extracted/twd2, made a link to itself
        std::vector<std::string> args, env;
        std::string err_has;
    } cases[] = {
        {"--play, the library", "quillgame.dll", {"--play"}, {},
         "[boot] --play: the game in extracted/twd2 is not ready (can't read extracted/twd2/quillgame.dll (Too "
         "many levels of symbolic links)): the start screen\n"},
        {"--play, a module", "exefs/sdk", {"--play"}, {},
         "[boot] --play: the game in extracted/twd2 is not ready (can't read extracted/twd2/exefs/sdk (Too many "
         "levels of symbolic links)): the start screen\n"},
        {"straight in, the library", "quillgame.dll", {}, {"VXRECOMP_NO_LAUNCHER=1"},
         "FATAL: can't read extracted/twd2/quillgame.dll (Too many levels of symbolic links)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        // The demo files are copied because the test is about to destroy one of them, and the demo
        // root is used by other tests too.
        std::filesystem::copy(QUILL_BINARY_DIR "/demo-root/extracted", root / "extracted",
                              std::filesystem::copy_options::recursive);
        std::string file = root / ("extracted/twd2/" + std::string(c.file));
        // The real file has to go first, since create_symlink fails if the name is taken.
        std::filesystem::remove(file);
        // The target is the bare file name, which resolves in the link's own folder and so leads
        // back to the link. Opening it fails with "Too many levels of symbolic links".
        std::filesystem::create_symlink(std::filesystem::path(file).filename(), file);
        std::vector<std::string> argv = {program_path(), "--data-root", root.path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::vector<std::string> env = c.env;
        env.push_back("DISPLAY");
        ProgramRun run = run_program(argv, env);
        EXPECT_NE(run.err.find(c.err_has), std::string::npos) << run.err;
        // The same line must be in the session log. The last character of the expected text, its
        // newline, is left off for this search.
        EXPECT_NE(session_logs(root).find(c.err_has.substr(0, c.err_has.size() - 1)), std::string::npos);
    }
}

} // namespace

namespace {

// Whether the game is entered at once, for a game that is set up.
TEST(Boot, StraightInOrTheStartScreen) {
    // VXRECOMP_START_SCREEN wins over --play, and without any option or variable the start screen
    // is shown even though the game is ready.
    struct Case {
        const char *name;
        std::vector<std::string> args, env;
        bool straight_in;
    } cases[] = {
        {"--play", {"--play"}, {}, true},
        {"--play=twd2", {"--play=twd2"}, {}, true},
        {"no option", {}, {}, false},
        {"VXRECOMP_NO_LAUNCHER", {}, {"VXRECOMP_NO_LAUNCHER=1"}, true},
        {"VXRECOMP_START_SCREEN beats --play", {"--play"}, {"VXRECOMP_START_SCREEN=1"}, false},
    };
    for (const Case &c : cases) {
        TempDir root;
        // The start screen waits for the user: its Quit button, two steps right of the card.
        std::vector<std::string> env = c.env;
        // The keys are set for each row, also for those expected to go straight in.
        env.push_back("VXRECOMP_UI_KEYS=5:right,6:right,7:ok");
        ProgramRun run = run_on_demo(root, c.args, env);
        EXPECT_EQ(run.exit_code, 0) << c.name << ": " << run.err;
        // Both log lines are compared with the flag, so exactly one of them must appear: a run
        // that shows the start screen and then enters the game fails too.
        EXPECT_EQ(run.err.find("[boot] the game code\n") != std::string::npos, c.straight_in) << c.name << run.err;
        EXPECT_EQ(run.err.find("[start] started at the start screen") != std::string::npos, !c.straight_in)
            << c.name << run.err;
    }
}

} // namespace
