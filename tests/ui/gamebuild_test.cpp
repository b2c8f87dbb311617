// The game-code build with the stand-in generator and the system compiler: job counts,
// retries, generator and compiler failures, the progress it reports, the identifier
// at CPU level 2, the work folder in every outcome and children killed at exit.
#include "ui/gamebuild.h"

#include "gamelib.h"
#include "paths.h"
#include "plat.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Filled through record(), the callback that BuildRoot::run() hands to the build, and emptied by
// each new BuildRoot, so a test that reads it after run() sees just its own build's reports in the
// order they came. The step text is copied into a std::string, so the callback's pointer need not
// outlive the call.
std::vector<std::pair<double, std::string>> g_reports;
void record(double fraction, const char *step) { g_reports.emplace_back(fraction, step); }

// A data root with extracted/twd2/exefs/{main,sdk}; the generator is tools/gen.py.
struct BuildRoot {
    TempDir temp;
    std::string game;
    BuildRoot() {
        fs::create_directories(temp / "extracted/twd2");
        // The variable is set before rt_paths_init() so that the paths are set up for this
        // temporary root. It stays set when the object goes; the next BuildRoot overwrites it.
        setenv("VXRECOMP_DATA_ROOT", temp.path().c_str(), 1);
        rt_paths_init();
        game = temp.path() + "/extracted/twd2";
        write_file(game + "/exefs/main", "not the demo's");
        write_file(game + "/exefs/sdk", "not the demo's");
        g_reports.clear();
    }
    // A compiler script: `body` runs before the real compile.
    std::string compiler(const std::string &body) {
        std::string path = temp / "cc.sh";
        // exec replaces the shell, so the builder gets cc's own exit status. A body that exits by
        // itself keeps this last line from running, which is how the tests fake a failed compile.
        write_file(path, "#!/bin/sh\n" + body + "\nexec cc \"$@\"\n");
        chmod(path.c_str(), 0755);
        return path;
    }
    // Runs one build to its end and hands back its stderr and error text. The work folder is
    // checked here, so every test that builds through run() covers it, whether the build succeeds
    // or fails.
    bool run(int jobs, std::string *log, std::string *error) {
        GamebuildProgress p{record, jobs};
        char text[400] = "";
        // Capture must end before another starts, as GoogleTest allows one stderr capture at a
        // time; nothing between the two calls may return early.
        testing::internal::CaptureStderr();
        bool ok = gamebuild_run(game.c_str(), &p, text, sizeof text);
        *log = testing::internal::GetCapturedStderr();
        *error = text;
        EXPECT_FALSE(fs::exists(game + "/.gamebuild")) << "the work folder is left";
        return ok;
    }
};

TEST(Gamebuild, JobsAreClampedAndTheCallersValueLogged) {
    for (int jobs : {0, 200}) {
        SCOPED_TRACE(jobs);
        BuildRoot r;
        std::string log, error;
        ASSERT_TRUE(r.run(jobs, &log, &error)) << log;
        EXPECT_NE(log.find(", " + std::to_string(jobs) + " jobs\n"), std::string::npos) << log;
        EXPECT_NE(log.find("[gamebuild] done in"), std::string::npos) << log;
        // 3 files and a table per module, and the entry unit.
        EXPECT_NE(log.find("; 8 files compiled from"), std::string::npos) << log;
        // Compared through gamebuild_expected_id() so that the check does not depend on the CPU
        // level in force; the exact text for level 2 has its own test.
        EXPECT_EQ(read_file(r.game + "/quillgame.dll.id"), std::string(gamebuild_expected_id()) + "\n");
        EXPECT_TRUE(fs::is_regular_file(r.game + "/quillgame.dll"));
    }
}

TEST(Gamebuild, OneJobCompilesOneAtATime) {
    BuildRoot r;
    // Each compile marks itself running; a second one at the same time leaves a note.
    std::string busy = r.temp / "busy", overlap = r.temp / "overlap";
    // The script looks for the marker before making its own, and the sleep widens the time in
    // which an overlap would show. It calls cc itself rather than leaving that to the final exec,
    // because after an exec nothing would be left to remove the marker; rc carries the compiler's
    // status past the rm.
    setenv("VXRECOMP_CC",
           r.compiler("[ -e " + busy + " ] && touch " + overlap + "\ntouch " + busy + "\nsleep 0.05\ncc \"$@\"; rc=$?\nrm -f " +
                      busy + "\nexit $rc")
               .c_str(),
           1);
    std::string log, error;
    ASSERT_TRUE(r.run(1, &log, &error)) << log;
    EXPECT_FALSE(fs::exists(overlap));
}

TEST(Gamebuild, FlakyRetriesEveryUnitOnce) {
    setenv("VXRECOMP_GAMEBUILD_FLAKY", "", 1);
    BuildRoot r;
    std::string log, error;
    ASSERT_TRUE(r.run(4, &log, &error)) << log;
    // The entry unit, 3 files and a table per module.
    EXPECT_EQ(count_of(log, "trying again (1 of 4)"), 9) << log;
    EXPECT_EQ(count_of(log, "trying again (2 of 4)"), 0) << log;
    unsetenv("VXRECOMP_GAMEBUILD_FLAKY");
}

TEST(Gamebuild, FourFailuresAreRetriedAndFiveFailTheBuild) {
    // A unit gets five attempts, the first and four retries. With 4 failures the fifth attempt
    // compiles; with 5 it fails too and no retry is left.
    for (int failures : {4, 5}) {
        SCOPED_TRACE(failures);
        BuildRoot r;
        // main_001 fails `failures` times; the count lives beside the script.
        std::string count = r.temp / "count";
        // Each attempt is a new shell, so the count has to live in a file; a missing file reads as
        // 0. For 4 failures, attempts 1 to 4 print their number and exit 1, and attempt 5 finds n
        // = 5 and falls through to the real compile.
        setenv("VXRECOMP_CC",
               r.compiler("case \"$*\" in *main_001.c*) n=$(cat " + count + " 2>/dev/null || echo 0); n=$((n+1)); echo $n > " +
                          count + "; if [ $n -le " + std::to_string(failures) +
                          " ]; then echo \"main_001.c: error: attempt $n\"; exit 1; fi;; esac")
                   .c_str(),
               1);
        std::string log, error;
        bool ok = r.run(4, &log, &error);
        for (int i = 1; i <= 4; i++)
            EXPECT_NE(log.find("failed (main_001.c: error: attempt " + std::to_string(i) + "), trying again (" +
                               std::to_string(i) + " of 4)"),
                      std::string::npos)
                << log;
        if (failures == 4) {
            EXPECT_TRUE(ok) << log;
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, "the game code didn't compile");
            EXPECT_NE(log.find("main_001.c failed: main_001.c: error: attempt 5\n"), std::string::npos) << log;
            // A failed build leaves neither the library nor its identifier.
            EXPECT_FALSE(fs::exists(r.game + "/quillgame.dll"));
            EXPECT_FALSE(fs::exists(r.game + "/quillgame.dll.id"));
        }
    }
}

TEST(Gamebuild, AGeneratorFailureOrAMissingToolIsNamed) {
    {
        BuildRoot r;
        setenv("QUILLGEN_STANDIN_FAIL", "sdk", 1);
        std::string log, error;
        EXPECT_FALSE(r.run(4, &log, &error));
        unsetenv("QUILLGEN_STANDIN_FAIL");
        EXPECT_EQ(error, "the game code couldn't be prepared");
        EXPECT_NE(log.find("[gamebuild] generator (sdk) failed: error: sdk could not be translated past file 0\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("[gamebuild] failed in"), std::string::npos) << log;
    }
    {
        BuildRoot r;
        // A library already in place does not turn a generator that can't start into a success.
        write_file(r.game + "/quillgame.dll", "an old library");
        setenv("VXRECOMP_CC", "", 1); // empty counts as unset
        setenv("VXRECOMP_GEN", (r.temp / "no-such-generator").c_str(), 1);
        std::string log, error;
        EXPECT_FALSE(r.run(4, &log, &error));
        EXPECT_EQ(error, "the game code builder didn't start");
        unsetenv("VXRECOMP_GEN");
    }
}

TEST(Gamebuild, ProgressRisesStartsLowAndLinksHigh) {
    BuildRoot r;
    setenv("QUILLGEN_STANDIN_DELAY", "0.4", 1);
    setenv("QUILLGEN_STANDIN_FILES", "2", 1);
    std::string log, error;
    ASSERT_TRUE(r.run(4, &log, &error)) << log;
    unsetenv("QUILLGEN_STANDIN_DELAY");
    // Fatal, because front() and back() below are undefined on an empty vector.
    ASSERT_FALSE(g_reports.empty());
    // The generators write nothing for 0.4 s: the passes in that time report at most 0.05.
    EXPECT_LE(g_reports.front().first, 0.05);
    EXPECT_EQ(g_reports.front().second, "Reading the game code...");
    double last = 0;
    bool linking = false;
    for (const auto &[fraction, step] : g_reports) {
        EXPECT_GE(fraction, last) << step;
        EXPECT_LE(fraction, 1.0);
        last = fraction;
        // The flag stays set, so every report from the first linking one onward must be at least
        // 0.95.
        if (step == "Finishing...") linking = true;
        if (linking) {
            EXPECT_GE(fraction, 0.95);
        }
    }
    EXPECT_TRUE(linking);
    EXPECT_DOUBLE_EQ(g_reports.back().first, 1.0);
}

TEST(Gamebuild, ProgressLinesAboveTheirTotalOrHalfWrittenDoNotPushTheFractionUp) {
    BuildRoot r;
    // A line whose done count passed its total, then one still being written.
    std::string gen = r.temp / "gen.sh";
    // Taken at face value, 30/10 would be a fraction of 3. The second line stops in the middle of
    // a word for half a second, so that the builder can read it unfinished. The braces in ${m}_000
    // keep the shell from looking for a variable named m_000, and each file defines a different
    // symbol so that they link together.
    write_file(gen, "#!/bin/sh\nm=$1; out=$4\necho \"int qg_$m = 1;\" > $out/${m}_000.c\n"
                    "printf ': progress 30/10 files 1\\n: progress 31/10 fi'\nsleep 0.5\nprintf 'les 1\\n'\n"
                    "echo \"int qg_${m}_t = 1;\" > $out/${m}_table.c\n");
    chmod(gen.c_str(), 0755);
    setenv("VXRECOMP_GEN", gen.c_str(), 1);
    std::string log, error;
    ASSERT_TRUE(r.run(4, &log, &error)) << log;
    unsetenv("VXRECOMP_GEN");
    double last = 0;
    for (const auto &[fraction, step] : g_reports) {
        EXPECT_GE(fraction, last) << step;
        if (step != "Finishing...") {
            EXPECT_LE(fraction, 0.95) << step;
        }
        last = fraction;
    }
}

TEST(Gamebuild, CpuLevel2WritesItsIdentifier) {
    setenv("VXRECOMP_CPU_LEVEL", "2", 1);
    BuildRoot r;
    std::string args = r.temp / "args";
    // Appending gathers the command lines of all compiles and of the link in one file.
    setenv("VXRECOMP_CC", r.compiler("echo \"$*\" >> " + args).c_str(), 1);
    std::string log, error;
    ASSERT_TRUE(r.run(4, &log, &error)) << log;
    EXPECT_EQ(read_file(r.game + "/quillgame.dll.id"), std::string(GAMELIB_ID) + "-v2\n");
    std::string seen = read_file(args);
    EXPECT_NE(seen.find("-march=x86-64-v2 -fPIC"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("-march=x86-64-v3"), std::string::npos) << seen;
    // The quotes are part of the argument itself, so the macro expands to a string literal. It
    // holds the plain identifier; the -v2 suffix appears in the .id file.
    EXPECT_NE(seen.find("-DGAMELIB_ID=\"" GAMELIB_ID "\" -c"), std::string::npos) << seen;
    EXPECT_NE(seen.find("-shared -o"), std::string::npos) << seen;
}

TEST(Gamebuild, TheExitHookKillsEveryChild) {
    BuildRoot r;
    std::string pids = r.temp / "pids";
    setenv("QUILLGEN_STANDIN_HANG", "main", 1);
    setenv("QUILLGEN_STANDIN_PIDS", pids.c_str(), 1);
    std::string error;
    bool ok = true;
    // gamebuild_run() blocks until the build ends, so it needs its own thread while this one calls
    // the hook. ok and error are written there and may be read only after join().
    std::thread build([&] {
        GamebuildProgress p{nullptr, 2};
        char text[400] = "";
        ok = gamebuild_run(r.game.c_str(), &p, text, sizeof text);
        error = text;
    });
    std::vector<int> ids;
    // Waits up to 200 times 25 ms, 5 seconds, for two process ids. The list is cleared and the
    // whole file read again each time, so no id is counted twice.
    for (int i = 0; i < 200 && ids.size() < 2; i++) {
        plat_sleep_until_ns(plat_now_ns() + 25000000ull);
        ids.clear();
        std::istringstream in(read_file(pids));
        for (int id; in >> id;) ids.push_back(id);
    }
    ASSERT_EQ(ids.size(), 2u);
    gamebuild_kill_children();
    build.join();
    unsetenv("QUILLGEN_STANDIN_HANG");
    unsetenv("QUILLGEN_STANDIN_PIDS");
    EXPECT_FALSE(ok);
    // Whichever comes first: the killed generator's end, or the next compile refused.
    EXPECT_TRUE(error == "the game code couldn't be prepared" || error == "the compiler didn't start") << error;
    // Signal 0 sends nothing and only asks whether the process exists. A dead process that nobody
    // has waited for still counts as existing, so ESRCH means it was reaped too.
    for (int id : ids) EXPECT_TRUE(kill(id, 0) != 0 && errno == ESRCH) << id << " still runs";
    EXPECT_FALSE(fs::exists(r.game + "/.gamebuild"));
    // Nothing starts after the hook.
    GamebuildProgress p{nullptr, 2};
    char text[400] = "";
    // The refusal lasts for the rest of the process, so a test that builds can't come after this
    // one in the same run; the one below only reads logs.
    EXPECT_FALSE(gamebuild_run(r.game.c_str(), &p, text, sizeof text));
    EXPECT_STREQ(text, "the game code builder didn't start");
}

TEST(Gamebuild, LastLineOfALog) {
    TempDir t;
    char line[300];
    // The blank last line is skipped and the carriage return dropped.
    write_file(t / "a.log", "first\nsecond line\r\n\n");
    gamebuild_last_line((t / "a.log").c_str(), line, sizeof line);
    EXPECT_STREQ(line, "second line");
    write_file(t / "b.log", std::string(5000, 'x'));
    gamebuild_last_line((t / "b.log").c_str(), line, sizeof line);
    // A line longer than the buffer is cut to 299 characters, leaving room for the terminator.
    EXPECT_EQ(strlen(line), 299u);
    // The buffer still holds the x's here, so the empty result shows that a missing file clears
    // it.
    gamebuild_last_line((t / "none.log").c_str(), line, sizeof line);
    EXPECT_STREQ(line, "");
}

} // namespace
