// The set-up thread over folders a user might choose: where the game is found, which
// of several is taken, the four failure messages, the copy into the data root, the
// job count and a second start while one runs.
#include "ui/setup.h"

#include "paths.h"
#include "plat.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Starts the real set-up through setup_start and judges it from the state it leaves in g_setup,
// the files under the data root and the lines on stderr. lay_game writes a small game folder,
// SetupRoot gives the process a fresh data root and waits for a run's end, and a marker byte in
// the main module tells which source was copied. The generator can't succeed here, so a found game
// ends in failure too, and the title shows how far the run came. g_setup, the environment and the
// core count belong to the whole process: tests that change the core count or the busy flag put
// them back.
const char *kFirst = "e19a4c07b2f35d81", *kSecond = "6a0c4e9f27b3d150", *kOld = "0123456789abcdef";

// A main module's first 96 bytes: the magic, the build id at 64 and a marker at 90
// that tells which copy was taken.
std::string nso_head(const char *build_prefix, char marker) {
    std::string head(96, '\0');
    head.replace(0, 4, "NSO0");
    // Takes two hex digits for each of bytes 64 to 71: the prefix "0123..." puts 0x01 at 64 and
    // 0x23 at 65. std::stoi throws on text that isn't hex, so a prefix needs 16 hex digits.
    for (int i = 0; i < 8; i++) head[64 + i] = (char)std::stoi(std::string(build_prefix + 2 * i, 2), nullptr, 16);
    // Lies outside the bytes the prefix fills, so two copies of one game can differ in the marker
    // and still be the same build.
    head[90] = marker;
    return head;
}

// exefs/{main,sdk} and romfs/{tovi.config,StageData/} under `dir`.
void lay_game(const std::string &dir, const char *prefix, char marker = 'x') {
    write_file(dir + "/exefs/main", nso_head(prefix, marker));
    write_file(dir + "/exefs/sdk", "sdk");
    write_file(dir + "/romfs/tovi.config", "config");
    write_file(dir + "/romfs/StageData/stage.bin", std::string(1000, 's'));
}

// A data root of its own (the current folder) and a place for the chosen folders.
struct SetupRoot {
    TempDir temp;
    // Both paths are made from temp, so temp has to be declared before them: members are
    // initialised in the order of declaration.
    std::string root = temp / "data", user = temp / "user";
    SetupRoot() {
        fs::create_directories(root);
        fs::create_directories(user);
        // Set before rt_paths_init so that the paths start from this root and not from one an
        // earlier case left behind.
        setenv("VXRECOMP_DATA_ROOT", root.c_str(), 1);
        rt_paths_init();
        // The generator fails at once: a found game is copied, then not built.
        setenv("VXRECOMP_GEN", "/bin/false", 1);
    }
    // Runs one set-up to its end.
    SetupState run(const std::string &folder, int game = 1) {
        setup_start(folder, game);
        // Polls up to 3000 times, 5 ms apart, so about 15 seconds at most. The lock sits in a
        // block of its own and is released before the sleep, or the set-up could hardly get at
        // g_setup to report its end.
        for (int i = 0; i < 3000; i++) {
            {
                std::lock_guard<std::mutex> lock(g_setup_mutex);
                if (!g_setup.busy) break;
            }
            plat_sleep_until_ns(plat_now_ns() + 5000000ull);
        }
        SetupState s;
        // The snapshot is taken with the mutex held. After a run that didn't end in time it still
        // has busy set, which the EXPECT_FALSE on busy then reports.
        std::lock_guard<std::mutex> lock(g_setup_mutex);
        setup_snapshot(&s);
        return s;
    }
    // The marker of the copied main module, 0 when nothing was copied.
    char copied() const {
        std::string main = read_file(root + "/extracted/twd2/exefs/main");
        // A main module of any length but 96 counts as not copied, which also keeps the index 90
        // within the string.
        return main.size() == 96 ? main[90] : 0;
    }
};

struct FindCase {
    const char *name;
    std::function<std::string(const std::string &user)> lay; // returns the chosen folder
    const char *title;
    // Zero stands for "nothing copied", so a case that expects a copy needs a marker other than 0.
    char copied; // the marker of the copy taken, 0: none
};

TEST(Setup, FindsTheSecondGameOrSaysWhyNot) {
    const char *cant_build = "Tumbleweald 2 couldn't be prepared";
    const FindCase cases[] = {
        {"the exefs folder itself, found through its parent",
         [](const std::string &u) {
             lay_game(u + "/game", kSecond, 'e');
             return u + "/game/exefs";
         },
         cant_build, 'e'},
        {"main, sdk and tovi.config side by side",
         [](const std::string &u) {
             write_file(u + "/flat/main", nso_head(kSecond, 'f'));
             write_file(u + "/flat/sdk", "sdk");
             write_file(u + "/flat/tovi.config", "c");
             write_file(u + "/flat/StageData/a", "a");
             return u;
         },
         cant_build, 'f'},
        {"four levels below is still found",
         [](const std::string &u) {
             lay_game(u + "/a/b/c/d", kSecond, '4');
             return u;
         },
         cant_build, '4'},
        {"five levels below is too deep",
         [](const std::string &u) {
             lay_game(u + "/a/b/c/d/e", kSecond);
             return u;
         },
         "No game found there", 0},
        {"inside a dot folder",
         [](const std::string &u) {
             lay_game(u + "/.hidden/game", kSecond);
             return u;
         },
         "No game found there", 0},
        {"a packed copy (capitals)",
         [](const std::string &u) {
             write_file(u + "/pack/Game.NSP", "packed");
             return u;
         },
         "The game is still packed", 0},
        {"an old version beside a packed copy",
         [](const std::string &u) {
             lay_game(u + "/old", kOld);
             // Two reasons to refuse apply here, the old build and the packed file. The wanted
             // title shows that the unsupported version is the one told to the user.
             write_file(u + "/game.xci", "packed");
             return u;
         },
         "This version isn't supported", 0},
        {"a main that is no module",
         [](const std::string &u) {
             lay_game(u + "/bad", kSecond);
             // Overwrites the 96-byte main with five bytes while sdk, config and StageData stay.
             // The folder still looks like a game, so the answer is about its version and not "No
             // game found there".
             write_file(u + "/bad/exefs/main", "short");
             return u;
         },
         "This version isn't supported", 0},
        {"the first game only",
         [](const std::string &u) {
             lay_game(u + "/one", kFirst);
             return u;
         },
         "That's Tumbleweald", 0},
        {"a trailing separator: the parent is the folder itself",
         [](const std::string &u) {
             lay_game(u + "/game", kSecond);
             // Same layout as the first case with one slash more. The search stays inside exefs,
             // which has main and sdk but no tovi.config, and finds nothing.
             return u + "/game/exefs/";
         },
         "No game found there", 0},
        {"an empty folder",
         [](const std::string &u) { return u; },
         "No game found there", 0},
    };
    for (const FindCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case: a copy left by the case before would otherwise make copied()
        // report the wrong marker.
        SetupRoot r;
        SetupState s = r.run(c.lay(r.user));
        EXPECT_FALSE(s.busy);
        EXPECT_TRUE(s.failed);
        EXPECT_FALSE(s.done);
        EXPECT_EQ(s.title, c.title);
        EXPECT_FALSE(s.detail.empty());
        EXPECT_EQ(r.copied(), c.copied);
        if (!c.copied) {
            // A refused folder must not leave even an empty destination behind.
            EXPECT_FALSE(fs::exists(r.root + "/extracted/twd2"));
        }
    }
}

TEST(Setup, TheSecondGameIsTakenWhateverTheListingOrder) {
    for (int order = 0; order < 2; order++) {
        SCOPED_TRACE(order);
        SetupRoot r;
        // Round 0 puts the first game in b and the second in a, round 1 the other way round. A
        // search that simply took the first folder it met would copy marker '1' in one of the two
        // rounds.
        lay_game(r.user + (order ? "/a" : "/b"), kFirst, '1');
        lay_game(r.user + (order ? "/b" : "/a"), kSecond, '2');
        SetupState s = r.run(r.user);
        EXPECT_EQ(s.title, "Tumbleweald 2 couldn't be prepared");
        EXPECT_EQ(r.copied(), '2');
        // The path is relative and works because the data root is the current folder. The copy
        // must be whole, not only its main module.
        EXPECT_TRUE(game_files_complete("extracted/twd2"));
    }
}

TEST(Setup, TheGameFolderItselfIsNotCopiedOrDeleted) {
    SetupRoot r;
    // Source and destination are the same folder here. Clearing the destination before a copy
    // would delete the only game files, and the marker 'p' would be gone.
    lay_game(r.root + "/extracted/twd2", kSecond, 'p');
    testing::internal::CaptureStderr();
    SetupState s = r.run(r.root + "/extracted/twd2");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.title, "Tumbleweald 2 couldn't be prepared");
    EXPECT_EQ(r.copied(), 'p');
    EXPECT_EQ(log.find("[setup] Tumbleweald 2 from"), std::string::npos) << log;
    EXPECT_EQ(log.find("refusing"), std::string::npos) << log;
}

TEST(Setup, AFirstCopyRefusesNothingAndTheJobCountFollowsTheCores) {
    SetupRoot r;
    lay_game(r.user + "/game", kSecond, 'c');
    setup_set_cores(12);
    testing::internal::CaptureStderr();
    SetupState s = r.run(r.user);
    std::string log = testing::internal::GetCapturedStderr();
    // Set back to 0 before the checks, so that a failed one can't leave 12 cores to the tests that
    // follow.
    setup_set_cores(0);
    EXPECT_EQ(r.copied(), 'c');
    EXPECT_NE(log.find("[setup] Tumbleweald 2 from " + r.user + "/game/exefs and " + r.user + "/game/romfs\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("refusing"), std::string::npos) << log;
    EXPECT_NE(log.find(", 9 jobs\n"), std::string::npos) << log;
    EXPECT_NE(s.detail.find("the game code couldn't be prepared. The log says more"), std::string::npos) << s.detail;
}

TEST(Setup, JobCounts) {
    // Up to four cores each get a job, with one job as the least; above four it is three quarters,
    // rounded down. So 5 cores give 3 jobs (3.75), fewer than 4 cores do, and 12 give 9.
    const int cases[][2] = {{0, 1}, {1, 1}, {4, 4}, {5, 3}, {8, 6}, {12, 9}, {16, 12}, {32, 24}};
    for (const auto &c : cases) EXPECT_EQ(setup_job_count(c[0]), c[1]) << c[0];
}

TEST(Setup, ASecondStartWhileBusyChangesNothing) {
    {
        std::lock_guard<std::mutex> lock(g_setup_mutex);
        // No set-up runs here: the state of a busy one is written by hand. The block ends before
        // setup_start so that the call isn't made with the mutex already held by this thread.
        g_setup.busy = true;
        g_setup.folder = "/the/first";
        g_setup.game = 1;
        g_setup.title = "Copying Tumbleweald 2";
        g_setup.fraction = 0.2;
    }
    // Folder and game both differ from the running set-up's, so a second start that wrote either
    // of them would show.
    setup_start("/the/second", 0);
    std::lock_guard<std::mutex> lock(g_setup_mutex);
    EXPECT_TRUE(g_setup.busy);
    EXPECT_EQ(g_setup.folder, "/the/first");
    EXPECT_EQ(g_setup.game, 1);
    EXPECT_EQ(g_setup.title, "Copying Tumbleweald 2");
    EXPECT_DOUBLE_EQ(g_setup.fraction, 0.2);
    // No thread is there to clear the flag. Left set, it would make the next setup_start in this
    // process do nothing.
    g_setup.busy = false;
}

TEST(Setup, CompletenessAndProgress) {
    TempDir t;
    std::string g = t / "g";
    lay_game(g, kSecond);
    EXPECT_TRUE(game_files_complete(g));
    fs::remove_all(g + "/romfs/StageData");
    // The name exists but as a plain file, so a check for existence alone would wrongly call the
    // folder complete.
    write_file(g + "/romfs/StageData", "a file, not a folder");
    EXPECT_FALSE(game_files_complete(g));
    EXPECT_EQ(extracted_path("twd2"), "extracted/twd2");
    {
        std::lock_guard<std::mutex> lock(g_setup_mutex);
        g_setup.fraction = 0.5;
        g_setup.title = "kept";
    }
    // Half of the build is 0.65 of the whole bar, as the build is only one part of the set-up. The
    // NaN and the -1 after it must leave that fraction alone, and none of the messages replaces
    // the title.
    build_progress(0.5, "Recompiling...");
    build_progress(std::nan(""), "x");
    build_progress(-1, "x");
    std::lock_guard<std::mutex> lock(g_setup_mutex);
    EXPECT_DOUBLE_EQ(g_setup.fraction, 0.65);
    EXPECT_EQ(g_setup.title, "kept");
}

} // namespace
