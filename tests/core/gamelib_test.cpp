// The game-code library loader: which candidates are taken or refused, and why.
// The loader tries once per process, so every load runs in a child of its own.
#include "gamelib.h"

#include "run_program.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// What the child reports back. The defaults stand for a load that failed without a reason, so a
// child that dies early can't pass for a success.
struct Outcome {
    bool ok = false;
    bool present = false; // gamelib_present before the load
    std::string reason;
    std::string log;
};

// The variant is a bare name: "ok" gives gamelib_fixtures/ok.so under the build directory. The
// tests copy it under the name quillgame.dll, so the suffix plays no part in loading.
std::string fixture(const char *variant) {
    return std::string(QUILL_BINARY_DIR "/gamelib_fixtures/") + variant + ".so";
}

// `setup` runs in the child before anything is loaded (environment, identifier
// files: the CPU level is fixed at its first use).
Outcome load_in_child(const std::string &dir, const char *folder, const std::function<void()> &setup) {
    // Parent and child share no memory after the fork, so the outcome travels through two files in
    // the case's own directory.
    std::string result = dir + "/result.txt", log = dir + "/stderr.txt";
    pid_t pid = fork();
    if (pid == 0) {
        FILE *err = freopen(log.c_str(), "w", stderr);
        if (!err) _exit(3);
        // The child leaves through _exit, which flushes no stdio buffers. Unbuffered stderr makes
        // sure every log line has reached the file by then.
        setvbuf(stderr, nullptr, _IONBF, 0);
        // Both variables may be inherited from the shell that runs the tests. They are cleared
        // before setup, which can then set them again for its case.
        unsetenv("VXRECOMP_GAME_LIB");
        unsetenv("VXRECOMP_CPU_LEVEL");
        setup();
        // Asked before the load, so the answer can't depend on the load's result.
        bool present = gamelib_present(folder);
        char reason[512] = "";
        bool ok = gamelib_load(folder, reason, sizeof reason);
        FILE *out = fopen(result.c_str(), "w");
        // Two digits and then the reason: a refused library that counted as present gives "01"
        // followed by the message. The parent splits the text at these fixed positions.
        fprintf(out, "%d%d%s", ok, present, reason);
        fclose(out);
        // _exit skips the exit handlers and stdio buffers copied from the parent, so the test
        // runner's pending output isn't written twice.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Outcome o;
    std::string text = read_file(result);
    // A text without both digits leaves the defaults in place; the exit status check above has
    // then already failed the test.
    if (text.size() >= 2) {
        o.ok = text[0] == '1';
        o.present = text[1] == '1';
        o.reason = text.substr(2);
    }
    o.log = read_file(log);
    return o;
}

// Replaces every "%s", searching again from the start each time. The value must therefore not
// contain "%s" itself, or the loop would never end.
std::string subst(const char *format, const std::string &value) {
    std::string s = format;
    for (size_t at; (at = s.find("%s")) != std::string::npos;) s.replace(at, 2, value);
    return s;
}

constexpr const char *kNotBuilt = "the game code hasn't been built: set up the game files on the start screen";
constexpr const char *kAnother = "%s was built for another version";
constexpr const char *kV2 = ", built for x86-64-v2 (this CPU has no AVX2 / FMA: slower)";

struct LoadCase {
    const char *name;
    const char *lib;       // fixture copied to <folder>/quillgame.dll; "text": not a library; null: none
    const char *id;        // the .id file, "%s" standing for the expected identifier; null: none
    const char *cpu_level; // VXRECOMP_CPU_LEVEL
    // The folder is passed as null in these rows, so the library can only be found through the
    // variable.
    bool via_env;          // VXRECOMP_GAME_LIB names the library and no folder is given
    bool ok;
    bool present;
    const char *reason;    // "%s" standing for the library's path; a prefix when it ends in "(error "
    const char *log;       // "%s" the same; must occur in the log
};

TEST(Gamelib, TakesAndRefusesCandidates) {
    // Two kinds of refusal are told apart by the present column. A wrong or missing identifier
    // file gives present false. A matching one gives present true even when the library is then
    // refused for its contents, as with "version_2" or "text". Through VXRECOMP_GAME_LIB a library
    // loads without an identifier file, although present is false, but its table is still checked.
    const LoadCase cases[] = {
        {"nothing anywhere", nullptr, nullptr, nullptr, false, false, false, kNotBuilt, ""},
        {"identifier and \\n", "ok", "%s\n", nullptr, false, true, true, "", "[gamelib] %s (3 functions in 2 modules)"},
        {"identifier and \\r\\n", "ok", "%s\r\n", nullptr, false, true, true, "", "(3 functions in 2 modules)"},
        {"identifier without newline", "ok", "%s", nullptr, false, true, true, "", "(3 functions in 2 modules)"},
        {"trailing space", "ok", "%s \n", nullptr, false, false, false, kAnother, "[gamelib] not used: %s was built"},
        {"upper case", "ok", "7E21C0F9A64D3B58\n", "3", false, false, false, kAnother, ""},
        {"no identifier file", "ok", nullptr, nullptr, false, false, false, kAnother, ""},
        {"level 2 wants -v2", "ok", "7e21c0f9a64d3b58-v2\n", "2", false, true, true, "",
         "(3 functions in 2 modules), built for x86-64-v2 (this CPU has no AVX2 / FMA: slower)\n"},
        {"level 2 refuses the plain one", "ok", "7e21c0f9a64d3b58\n", "2", false, false, false, kAnother, ""},
        {"main above the window", "main_high", "%s\n", nullptr, false, false, true,
         "%s was generated for the guest window at 7650000000, this build's is at 7000000000", ""},
        {"main below its base", "main_low", "%s\n", nullptr, false, false, true,
         "%s was generated for the guest window at 7630000000, this build's is at 7000000000", ""},
        {"sdk past its 16 MiB", "sdk_high", "%s\n", nullptr, false, false, true,
         "%s was generated for the guest window at 7000000000, this build's is at 7000000000", ""},
        {"no modules", "zero_modules", "%s\n", nullptr, false, true, true, "", "(0 functions in 0 modules)"},
        {"table version 2", "version_2", "%s\n", nullptr, false, false, true, kAnother, ""},
        {"table of another build", "other_id", "%s\n", nullptr, false, false, true, kAnother, ""},
        {"no vxsgame_tables", "no_export", "%s\n", nullptr, false, false, true, "%s: not game code", ""},
        {"not a library", "text", "%s\n", nullptr, false, false, true, "can't load %s (error ", ""},
        {"VXRECOMP_GAME_LIB without identifier", "ok", nullptr, nullptr, true, true, false, "",
         "[gamelib] %s (3 functions"},
        {"VXRECOMP_GAME_LIB with identifier", "ok", "%s\n", nullptr, true, true, true, "", "(3 functions"},
        {"VXRECOMP_GAME_LIB still checks its table", "version_2", nullptr, nullptr, true, false, false, kAnother, ""},
    };
    for (const LoadCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        const std::string &dir = temp.path();
        std::string lib = dir + "/quillgame.dll";
        if (c.lib && std::string(c.lib) == "text")
            write_file(lib, "not a shared object\n");
        else if (c.lib)
            fs::copy_file(fixture(c.lib), lib);
        // Runs in the child, on its copy of these variables. The level must be set before
        // gamebuild_expected_id is called, since the first use fixes it: with "2" the expected
        // identifier ends in "-v2". Calling it in the parent would fix the level for the children
        // forked later.
        Outcome o = load_in_child(dir, c.via_env ? nullptr : dir.c_str(), [&] {
            if (c.cpu_level) setenv("VXRECOMP_CPU_LEVEL", c.cpu_level, 1);
            if (c.via_env) setenv("VXRECOMP_GAME_LIB", lib.c_str(), 1);
            if (c.id) write_file(lib + ".id", subst(c.id, gamebuild_expected_id()));
        });
        EXPECT_EQ(o.ok, c.ok);
        EXPECT_EQ(o.present, c.present);
        std::string reason = c.ok ? "" : subst(c.reason, lib);
        // Seven is the length of "(error ". What follows it comes from the system, so only the
        // text up to there is compared; other reasons must match in full.
        if (reason.size() > 7 && reason.compare(reason.size() - 7, 7, "(error ") == 0)
            EXPECT_EQ(o.reason.substr(0, reason.size()), reason);
        else
            EXPECT_EQ(o.reason, reason);
        // An empty c.log is found in any text, so those rows check nothing here.
        EXPECT_NE(o.log.find(subst(c.log, lib)), std::string::npos) << o.log;
        if (c.ok && !(c.cpu_level && std::string(c.cpu_level) == "2")) {
            EXPECT_EQ(o.log.find(kV2), std::string::npos);
        }
        // With no candidate at all the loader must stay silent, which the search above can't show
        // because it ignores extra output.
        if (!c.lib) {
            EXPECT_EQ(o.log, "");
        }
    }
}

// The library named by the variable is tried before the one in the folder. It has no identifier
// file, so its refusal comes from the table inside it, and the loader must go on to the folder's
// library. The log has to show both steps.
TEST(Gamelib, RefusedCandidateGivesWayToTheNext) {
    TempDir temp;
    const std::string &dir = temp.path();
    fs::create_directory(dir + "/env");
    std::string env_lib = dir + "/env/quillgame.dll", lib = dir + "/quillgame.dll";
    fs::copy_file(fixture("other_id"), env_lib);
    fs::copy_file(fixture("ok"), lib);
    Outcome o = load_in_child(dir, dir.c_str(), [&] {
        setenv("VXRECOMP_GAME_LIB", env_lib.c_str(), 1);
        write_file(lib + ".id", std::string(gamebuild_expected_id()) + "\n");
    });
    EXPECT_TRUE(o.ok);
    EXPECT_NE(o.log.find("[gamelib] not used: " + env_lib + " was built for another version\n"), std::string::npos);
    EXPECT_NE(o.log.find("[gamelib] " + lib + " (3 functions in 2 modules)"), std::string::npos);
}

TEST(Gamelib, LoadsOnceAndKeepsTheFirstOutcome) {
    TempDir temp;
    // The outer directory holds no library itself, so the first load fails; the subfolder gets a
    // complete one.
    std::string dir = temp.path(), good = dir + "/good";
    fs::create_directory(good);
    fs::copy_file(fixture("ok"), good + "/quillgame.dll");
    pid_t pid = fork();
    if (pid == 0) {
        unsetenv("VXRECOMP_GAME_LIB");
        // With its identifier in place the second folder would load in a fresh process, so its
        // failure below can only come from the remembered first outcome.
        write_file(good + "/quillgame.dll.id", std::string(gamebuild_expected_id()) + "\n");
        char reason[512];
        bool first = gamelib_load(dir.c_str(), reason, sizeof reason);
        bool second = gamelib_load(good.c_str(), reason, sizeof reason);
        bool kept = std::string(reason) == kNotBuilt;
        // The good folder counts as present although the loader keeps its failure.
        bool present = gamelib_present(good.c_str());
        // The child's expectations can't reach the parent's test result, so they are folded into
        // the exit status. After a failed load gamelib_tables must also still give null.
        _exit(!first && !second && kept && present && !gamelib_tables() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Gamelib, CurrentNeedsTheFileAndItsIdentifier) {
    TempDir temp;
    std::string lib = temp / "quillgame.dll";
    EXPECT_FALSE(gamelib_current(lib.c_str()));
    write_file(lib, "x");
    EXPECT_FALSE(gamelib_current(lib.c_str()));
    // Any run of line ends after the identifier is ignored, and a content of "x" shows that the
    // library itself isn't opened for this check.
    write_file(lib + ".id", std::string(gamebuild_expected_id()) + "\n\n\r\n");
    EXPECT_TRUE(gamelib_current(lib.c_str()));
    // Only the first 127 bytes count.
    write_file(lib + ".id", std::string(gamebuild_expected_id()) + std::string(200, '\n'));
    EXPECT_TRUE(gamelib_current(lib.c_str()));
    // A zero byte isn't a line end: the comparison must cover the bytes read, not stop at the
    // terminator as a plain string comparison would.
    write_file(lib + ".id", std::string(gamebuild_expected_id()) + std::string(1, '\0') + "\n");
    EXPECT_FALSE(gamelib_current(lib.c_str()));
    fs::remove(lib);
    EXPECT_FALSE(gamelib_current(lib.c_str()));

    // A path longer than any candidate: its own identifier file counts, never one
    // whose name is the start of it.
    const size_t want = 1102 - strlen("/quillgame.dll");
    // Grows the path in components of at most 200 characters, below the usual limit of 255 for one
    // name. The last piece may overshoot and is cut back.
    std::string deep = temp.path();
    while (deep.size() < want) deep += "/" + std::string(std::min<size_t>(200, want - deep.size() + 1), 'd');
    deep.resize(want);
    // The cut can fall just after a slash: at 1087 characters "/dd" is added and 1088 are kept,
    // which end in "/". Turning it into "d" keeps the length exact.
    if (deep.back() == '/') deep.back() = 'd';
    fs::create_directories(deep);
    std::string long_lib = deep + "/quillgame.dll";
    ASSERT_EQ(long_lib.size(), 1102u);
    write_file(long_lib, "x");
    write_file(long_lib + ".", std::string(gamebuild_expected_id()) + "\n");
    // The decoy is the library's name plus a single dot, which is what ".id" would become if the
    // name were cut after 1103 characters.
    EXPECT_FALSE(gamelib_current(long_lib.c_str()));
    write_file(long_lib + ".id", std::string(gamebuild_expected_id()) + "\n");
    EXPECT_TRUE(gamelib_current(long_lib.c_str()));
}

TEST(Gamelib, LevelAndExpectedIdentifier) {
    const struct {
        const char *env;
        // False only means that level 2 isn't demanded: the processor may still decide on it, so
        // both levels are accepted then.
        bool forces_2;
    } cases[] = {{"2", true}, {"3", false}, {"2x", false}, {"", false}, {nullptr, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env ? c.env : "unset");
        pid_t pid = fork();
        if (pid == 0) {
            if (c.env)
                setenv("VXRECOMP_CPU_LEVEL", c.env, 1);
            else
                unsetenv("VXRECOMP_CPU_LEVEL");
            int level = gamebuild_x86_level();
            std::string id = gamebuild_expected_id();
            // The identifier must agree with whichever level was chosen, and asking a second time
            // must give the same level.
            bool ok = (level == 2 || level == 3) && (!c.forces_2 || level == 2) &&
                      id == (level == 2 ? GAMELIB_ID "-v2" : GAMELIB_ID) && gamebuild_x86_level() == level;
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

} // namespace

namespace {

// The program itself: the demo's library binds to the program's own exports.
TEST(Gamelib, ProgramLoadsTheDemoFromTheGameFolder) {
    // Unlike the fixtures, these cases run the whole program and judge it by its output alone.
    const struct {
        const char *name;
        bool with_library;
        const char *expected; // "%s" standing for the game folder
    } cases[] = {
        {"demo in the game folder", true, "[gamelib] %s/quillgame.dll (21 functions in 2 modules)"},
        {"no library", false,
         "FATAL: the game code hasn't been built: set up the game files on the start screen\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        std::string game = temp / "game";
        write_file(game + "/exefs/main", "");
        write_file(game + "/exefs/sdk", "");
        if (c.with_library) {
            fs::copy_file(QUILL_BINARY_DIR "/demo/quillgame.dll", game + "/quillgame.dll");
            fs::copy_file(QUILL_BINARY_DIR "/demo/quillgame.dll.id", game + "/quillgame.dll.id");
        }
        // Straight in without --play: no game-ready test sends it to the start screen.
        ProgramRun run = run_program({program_path(), game},
                                     {"DISPLAY", "VXRECOMP_GAME_LIB", "VXRECOMP_CPU_LEVEL", "VXRECOMP_NO_LAUNCHER=1",
                                      "VXRECOMP_DATA_ROOT=" + temp.path()},
                                     temp.path());
        // The streams are joined, so the test doesn't depend on which of them carries the message.
        std::string out = run.out + run.err;
        EXPECT_NE(out.find(subst(c.expected, game)), std::string::npos) << out;
    }
}

} // namespace
