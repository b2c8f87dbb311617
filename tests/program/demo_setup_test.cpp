// The headless set-up as a launcher runs it, and the whole road of a new user: the
// demo's game files set up into an empty data root, then played.
#include "demo_root.h"
#include "run_program.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The path is joined by the compiler, so QUILL_BINARY_DIR has to be a string literal.
const std::string kGameFiles = QUILL_BINARY_DIR "/demo-game-files";

// An empty `game` leaves the --game option out altogether instead of passing an empty argument.
ProgramRun prepare(const TempDir &root, const std::string &game, const std::vector<std::string> &env = {}) {
    std::vector<std::string> argv = {program_path(), "--data-root", root.path(), "--prepare"};
    if (!game.empty()) argv.insert(argv.end(), {"--game", game});
    return run_program(argv, env);
}

// Keeps the lines that begin with "progress ", so other output between them cannot upset the
// checks on order and on the last line.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("progress ", 0) == 0) lines.push_back(line);
    return lines;
}

// The title of a "progress F TITLE" line, and its fraction.
std::string title_of(const std::string &line) { return line.substr(line.find(' ', 9) + 1); }
// The number starts at index 9, right after "progress ", and stod stops at the space behind it:
// "progress 0.0100 No game found there" gives 0.01.
double fraction_of(const std::string &line) { return std::stod(line.substr(9)); }

TEST(DemoSetup, ANewUserSetsTheGameUpThenPlaysIt) {
    TempDir root;
    ProgramRun set_up = prepare(root, kGameFiles);
    ASSERT_EQ(set_up.exit_code, 0) << set_up.out << read_file(root / "quillrun2-setup.log");
    std::vector<std::string> lines = lines_of(set_up.out);
    // A stage shorter than one poll may print no line of its own; the build's always does.
    ASSERT_GE(lines.size(), 2u) << set_up.out;
    EXPECT_EQ(lines.back(), "progress 1.0000 Game files ready.");
    // The stages in their order, each fraction at or above the one before.
    const char *stages[] = {"Starting", "Looking for the game", "Copying Tumbleweald 2",
                            "Preparing Tumbleweald 2 for this computer", "Game files ready."};
    // This index moves forward and never back. A repeated title leaves it in place and a stage
    // that printed nothing is stepped over, but a title from an earlier stage runs it to 5 and
    // fails the assertion.
    size_t stage = 0;
    double last = 0;
    for (const std::string &line : lines) {
        while (stage < 5 && title_of(line) != stages[stage]) stage++;
        ASSERT_LT(stage, 5u) << "out of order: " << line << "\n" << set_up.out;
        EXPECT_GE(fraction_of(line), last) << line;
        last = fraction_of(line);
    }
    // The loop above lets a stage be missing, so the build's line is asked for on its own.
    EXPECT_NE(set_up.out.find("Preparing Tumbleweald 2 for this computer"), std::string::npos) << set_up.out;
    std::string log = read_file(root / "quillrun2-setup.log");
    EXPECT_NE(log.find("[gamebuild] done in"), std::string::npos) << log;
    EXPECT_EQ(log.find("refusing"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(root / "extracted/twd2/.gamebuild"));

    // Runs on the same root without naming the game folder again, so it has to find what the
    // set-up left there.
    ProgramRun play = run_program({program_path(), "--data-root", root.path(), "--play"},
                                  {"VXRECOMP_HIDDEN=1", "SDL_AUDIODRIVER=dummy"});
    EXPECT_EQ(play.exit_code, 0) << play.err;
    // The guest's line may come out on either stream or in a session log, so all three are
    // searched as one text.
    EXPECT_NE((play.out + play.err + session_logs(root)).find("[guest] demo: done\n"), std::string::npos)
        << play.out << play.err;
}

TEST(DemoSetup, TheGameFolderInPlaceNeedsNoCopyAndNoBuild) {
    TempDir root;
    fs::copy(QUILL_BINARY_DIR "/demo-root/extracted", root / "extracted", fs::copy_options::recursive);
    // The same folder with and without a trailing slash. The second pass runs on the root as the
    // first one left it.
    for (const std::string &game : {root / "extracted/twd2", root / "extracted/twd2/"}) {
        SCOPED_TRACE(game);
        ProgramRun run = prepare(root, game);
        EXPECT_EQ(run.exit_code, 0) << run.out;
        std::vector<std::string> lines = lines_of(run.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "progress 1.0000 Game files ready.");
        // Searches the whole output, not just the progress lines.
        EXPECT_EQ(run.out.find("Copying"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("Preparing"), std::string::npos) << run.out;
    }
}

TEST(DemoSetup, AFailedSearchEndsWithItsLineAndCode1) {
    // Nothing is put in `empty`, so there is no game in it for the search to find.
    TempDir root, empty;
    ProgramRun run = prepare(root, empty.path());
    EXPECT_EQ(run.exit_code, 1);
    std::vector<std::string> lines = lines_of(run.out);
    ASSERT_FALSE(lines.empty()) << run.out;
    // A failure keeps the fraction it had reached; it does not run on to 1.0000.
    EXPECT_EQ(lines.back(), "progress 0.0100 No game found there");
    EXPECT_NE(read_file(root / "quillrun2-setup.log")
                  .find("[setup] No game found there: Choose a folder with a game's extracted files"),
              std::string::npos);
}

TEST(DemoSetup, AReaderThatGoesAwayGivesCode130) {
    TempDir root;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Standard output becomes the pipe's write end. Both original descriptors are then closed,
        // as a read end still open in the child would count as a reader and keep its writes from
        // failing.
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::string r = root.path(), g = kGameFiles, p = program_path();
        execl(p.c_str(), p.c_str(), "--data-root", r.c_str(), "--prepare", "--game", g.c_str(), (char *)nullptr);
        // Reached only when execl fails. 127 cannot be mistaken for the expected 130, and _exit
        // skips the exit handlers the child shares with the test program.
        _exit(127);
    }
    close(out[1]);
    close(out[0]); // gone before the first line
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // An exit status means something only after a normal exit. A program killed by SIGPIPE would
    // stop here: 130 has to be its own exit code.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 130);
}

} // namespace
