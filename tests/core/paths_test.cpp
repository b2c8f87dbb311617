// The data root: how it is chosen and entered, resource lookup, the guard around
// deleting game files, the older-layout moves and the copies list.
#include "paths.h"
#include "plat.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Checks path handling from two sides: some tests start a built program in a child process and
// judge its exit code, output and leftover files, while others call the rt_ functions inside the
// test process. Child runs go through run(), which clears the variables that steer the data root,
// so a case sees just what it passes in. In-process tests set VXRECOMP_DATA_ROOT and call
// rt_paths_init() first, because relative folders in later calls count from the root it enters.
// Log wording is asserted too, so rewording a message breaks tests. The helper below inspects the
// link itself, so a dangling link counts as present.
bool lexists(const std::string &path) { return fs::symlink_status(path).type() != fs::file_type::not_found; }

struct RunResult {
    // Exit status of the child, or 128 plus the signal number when a signal ended it: SIGABRT (6)
    // gives 134.
    int code;
    std::string out, err;
};

// Runs a program in `cwd` with a clean environment for what the paths module reads.
RunResult run(const std::string &program, const std::vector<std::string> &args, const std::string &cwd,
        const std::map<std::string, std::string> &env = {}) {
    // Output goes to files, not pipes: the parent reads nothing until waitpid() returns, and a
    // child that filled a pipe would block for good.
    TempDir capture;
    std::string out_path = capture / "out", err_path = capture / "err";
    pid_t pid = fork();
    if (pid == 0) {
        // Cleared before the caller's values are set, so a case can still hand in one of these
        // itself, such as DISPLAY, while the shell that started the tests can't influence a run.
        for (const char *name : {"VXRECOMP_DATA_ROOT", "VXRECOMP_SETTINGS", "DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME"})
            unsetenv(name);
        for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        // 126 stands for a folder that can't be entered and 127 for a program that can't be
        // started. _exit() is used since this is still a copy of the test process, whose exit
        // handlers and buffered output must not run twice.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        // The array borrows the characters of program and args, which stay alive until execv()
        // replaces the process. execv() needs the closing null pointer and doesn't change the
        // strings, so the casts do no harm.
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Both files are read while the result is being built, before capture is destroyed.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(out_path), read_file(err_path)};
}

// A copy of a built program in a folder of its own: it finds its resources and its
// default data root beside itself.
std::string place_program(const std::string &name, const std::string &folder) {
    fs::create_directories(folder);
    std::string to = folder + "/" + name;
    // copy_file() throws if the target already exists, so a test places a given program once per
    // folder.
    fs::copy_file(std::string(QUILL_BINARY_DIR) + "/" + name, to);
    fs::permissions(to, fs::perms::owner_all);
    return to;
}

// Runs in place from the build folder, so tests use it where an option, the environment or the
// starting folder settles the data root. Checking the program's own folder as root takes a copy
// from place_program().
const std::string kProgram = std::string(QUILL_BINARY_DIR) + "/quill2recomp";

// The complete refusal text, matched as one block with the root spelled the way the test passed
// it.
std::string cannot_write_text(const std::string &path) {
    return "Quillrun2 can't write to its folder:\n" + path +
           "\n\nIt keeps game files, and saves next to the program. Move the \"Quillrun2\" folder somewhere you can "
           "write to (e.g. Documents or Desktop, not Program Files) and start it again.\n";
}

// ---- Choosing the data root --------------------------------------------------------

TEST(DataRoot, ChosenFromOptionEnvironmentStartFolderOrProgram) {
    TempDir t;
    // The extracted folder is what makes dev count as a development tree. plain lacks it, so a
    // program started there passes over its starting folder.
    fs::create_directories(t / "dev/extracted");
    fs::create_directories(t / "plain");
    std::string beside = place_program("quill2recomp", t / "app");
    struct Case {
        const char *name;
        std::string program;
        std::vector<std::string> args;
        std::string cwd;
        std::map<std::string, std::string> env;
        // root is both the path expected in the log line and the folder inspected afterwards;
        // reason is the text expected in parentheses.
        std::string root, reason;
    };
    // --prepare: no window and no message box whatever follows the data root.
    const std::vector<std::string> prepare = {"--prepare", "--game", t.path()};
    // Puts the row's own option ahead of the shared --prepare arguments. extra is taken by value,
    // so the shared list stays as it is for the next row.
    auto with = [&](std::vector<std::string> extra) {
        extra.insert(extra.end(), prepare.begin(), prepare.end());
        return extra;
    };
    // The order of preference is option, environment, starting folder with extracted, program's
    // folder. Rows that offer two sources at once show which one wins: env3 beats dev although dev
    // holds extracted. An option is reported under the variable's name too, so the reason text
    // can't tell those two apart.
    const Case cases[] = {
        {"option, missing parents made", kProgram, with({"--data-root", t / "opt/a/b/c"}), t / "plain", {},
         t / "opt/a/b/c", "VXRECOMP_DATA_ROOT"},
        {"environment", kProgram, prepare, t / "plain", {{"VXRECOMP_DATA_ROOT", t / "env"}}, t / "env",
         "VXRECOMP_DATA_ROOT"},
        {"option over environment", kProgram, with({"--data-root=" + (t / "opt2")}), t / "plain",
         {{"VXRECOMP_DATA_ROOT", t / "env2"}}, t / "opt2", "VXRECOMP_DATA_ROOT"},
        {"environment over a development tree", kProgram, prepare, t / "dev", {{"VXRECOMP_DATA_ROOT", t / "env3"}},
         t / "env3", "VXRECOMP_DATA_ROOT"},
        {"starting folder with extracted", kProgram, prepare, t / "dev", {}, t / "dev",
         "the starting folder has extracted/"},
        {"beside the program", beside, prepare, t / "plain", {}, t / "app", "the program's folder"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // What the program makes of the --game folder doesn't matter here, so r.code goes
        // unchecked; the root is settled and logged regardless.
        RunResult r = run(c.program, c.args, c.cwd, c.env);
        EXPECT_NE(r.err.find("[paths] data: " + c.root + " (" + c.reason + ")\n"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_directory(c.root + "/user"));
        EXPECT_FALSE(lexists(c.root + "/.write_test"));
        // The set-up log lands in the data root: it was the current folder.
        EXPECT_TRUE(fs::exists(c.root + "/quillrun2-setup.log"));
    }
    // Missing roots get created when they are chosen, so the absence of env2 shows that the losing
    // root was not even entered.
    EXPECT_FALSE(fs::exists(t / "env2"));
}

TEST(DataRoot, RootThatCannotBeWrittenEndsWithCode1AndTheText) {
    TempDir t;
    write_file(t / "file", "x");
    fs::create_directories(t / "plain");
    // An ordinary file, a path beneath an ordinary file, and a place in /proc where no folder can
    // be made. These fail even when the tests run as root, which a folder with its write
    // permission removed would not.
    const std::string roots[] = {t / "file", t / "file/under", "/proc/self/quill_root"};
    for (const std::string &root : roots) {
        SCOPED_TRACE(root);
        // Without --prepare the program is on its way to a window, but run() has taken the display
        // variables away. The text must therefore reach stderr in both modes.
        for (bool headless : {true, false}) {
            std::vector<std::string> args = {"--data-root", root};
            if (headless) args.insert(args.end(), {"--prepare", "--game", t.path()});
            RunResult r = run(kProgram, args, t / "plain");
            EXPECT_EQ(r.code, 1);
            EXPECT_NE(r.err.find(cannot_write_text(root)), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("[paths] data:"), std::string::npos);
        }
    }
    // The failed attempt must not have replaced or truncated the file that stood in the way.
    EXPECT_EQ(read_file(t / "file"), "x");
}

TEST(DataRoot, DevelopmentFlagOnlyForTheStartingFolder) {
    TempDir t;
    fs::create_directories(t / "dev/extracted");
    std::string probe = place_program("paths_probe", t / "app");
    RunResult dev = run(probe, {"init"}, t / "dev");
    // The probe prints the root, the development flag and the current folder. Equal first and last
    // paths show that initialisation entered the root.
    EXPECT_EQ(dev.out, "root " + (t / "dev") + "\ndev 1\ncwd " + (t / "dev") + "\n");
    // Starts in the same development tree, yet the flag is 0: extracted in the starting folder
    // counts only when that folder was itself chosen as root.
    RunResult given = run(probe, {"init"}, t / "dev", {{"VXRECOMP_DATA_ROOT", "rel/root"}});
    // A relative root is taken from the starting folder and kept absolute.
    EXPECT_EQ(given.out, "root " + (t / "dev/rel/root") + "\ndev 0\ncwd " + (t / "dev/rel/root") + "\n");
}

TEST(DataRoot, OlderLayoutMovesIntoUser) {
    TempDir t;
    // In old both destinations are free, so the save folder and the settings file move. In both
    // they are taken, so nothing may move and old and new content must stay side by side.
    write_file(t / "old/save/slot/data.bin", "save");
    write_file(t / "old/user/quillrecomp.ini", "volume = 0.5\n");
    write_file(t / "both/save/slot/data.bin", "old save");
    write_file(t / "both/user/save/slot/data.bin", "new save");
    write_file(t / "both/user/quillrecomp.ini", "old");
    write_file(t / "both/user/quill.ini", "new");
    // rt_paths_init() runs several times in this one process, and each call has to pick up the
    // variable's current value.
    setenv("VXRECOMP_DATA_ROOT", (t / "old").c_str(), 1);
    // Google Test allows a single stderr capture at a time, so each one is closed with
    // GetCapturedStderr() before the next starts.
    testing::internal::CaptureStderr();
    rt_paths_init();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[paths] save moved into user\n"), std::string::npos) << log;
    // The settings file was in user already; despite the wording, its move is a change of name to
    // quill.ini.
    EXPECT_NE(log.find("[paths] user/quillrecomp.ini moved into user\n"), std::string::npos) << log;
    EXPECT_EQ(read_file(t / "old/user/save/slot/data.bin"), "save");
    EXPECT_EQ(read_file(t / "old/user/quill.ini"), "volume = 0.5\n");
    EXPECT_FALSE(lexists(t / "old/save"));

    setenv("VXRECOMP_DATA_ROOT", (t / "both").c_str(), 1);
    testing::internal::CaptureStderr();
    rt_paths_init();
    log = testing::internal::GetCapturedStderr();
    // The search uses the ending that both move messages share, so one check rules out the save
    // move and the settings move together.
    EXPECT_EQ(log.find("moved into user"), std::string::npos) << log;
    EXPECT_EQ(read_file(t / "both/save/slot/data.bin"), "old save");
    EXPECT_EQ(read_file(t / "both/user/save/slot/data.bin"), "new save");
    EXPECT_EQ(read_file(t / "both/user/quill.ini"), "new");

    // A file system that refuses the no-replace flag (the seam): old saves still move,
    // and still never over what is there.
    write_file(t / "noflag/save/slot/data.bin", "save");
    // The save destination is free here and the settings destination is taken, so a single start
    // has to make one move and hold back the other.
    write_file(t / "noflag/user/quillrecomp.ini", "old");
    write_file(t / "noflag/user/quill.ini", "new");
    g_plat_noreplace_refused = true;
    setenv("VXRECOMP_DATA_ROOT", (t / "noflag").c_str(), 1);
    testing::internal::CaptureStderr();
    rt_paths_init();
    log = testing::internal::GetCapturedStderr();
    // The flag is global, so it is put back before the checks; otherwise later calls in this
    // process would run with it still on.
    g_plat_noreplace_refused = false;
    EXPECT_NE(log.find("[paths] save moved into user\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("quillrecomp.ini moved"), std::string::npos) << log;
    EXPECT_EQ(read_file(t / "noflag/user/save/slot/data.bin"), "save");
    EXPECT_EQ(read_file(t / "noflag/user/quill.ini"), "new");
    EXPECT_EQ(read_file(t / "noflag/user/quillrecomp.ini"), "old");
    unsetenv("VXRECOMP_DATA_ROOT");
}

// A path of exactly `length` characters below `base`, in folders of at most 200.
std::string path_of_length(const std::string &base, size_t length) {
    // Each round adds 201 characters and runs only if at least two are left over for a slash and
    // one letter. From a base of 20 to a length of 1023 the path grows 221, 422, 623, 824; another
    // round needs 1027, so the last part is a slash and 198 letters. The base must be at least two
    // characters shorter than length, or the last name is empty or the unsigned subtraction wraps.
    std::string path = base;
    while (path.size() + 203 <= length) path += "/" + std::string(200, 'd');
    return path + "/" + std::string(length - path.size() - 1, 'e');
}

// The longest accepted data root still gets its session log; one character more is
// refused for its length, not as a folder that cannot be written.
TEST(DataRoot, LongestRootGetsItsSessionLogAndALongerOneIsRefusedForItsLength) {
    TempDir t;
    fs::create_directories(t / "plain");
    std::string longest = path_of_length(t.path(), RT_DATA_ROOT_MAX - 1);
    // The refusal text checked further down has 1024 and 1023 written out. If RT_DATA_ROOT_MAX
    // changes, the test stops here, where the cause is plain.
    ASSERT_EQ(longest.size(), 1023u);
    // The start screen opens on the tests' display and its Quit button ends the run.
    const char *display = getenv("DISPLAY");
    // run() strips DISPLAY from the child, so the value has to be passed back in explicitly. An
    // unset variable becomes an empty string because a std::string can't be built from a null
    // pointer.
    RunResult r = run(kProgram, {"--data-root", longest}, t / "plain",
                      {{"DISPLAY", display ? display : ""},
                       {"VXRECOMP_HIDDEN", "1"},
                       {"SDL_AUDIODRIVER", "dummy"},
                       {"VXRECOMP_UI_KEYS", "5:right,6:right,7:ok"}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("[paths] data: " + longest + " ("), std::string::npos) << r.err;
    // rfind() with position 0 matches only at the start of the name, and each match adds one.
    // Exactly one session log may exist after one run.
    int logs = 0;
    for (const auto &e : fs::directory_iterator(longest + "/user/logs"))
        logs += e.path().filename().string().rfind("quillrun2_", 0) == 0;
    EXPECT_EQ(logs, 1);
    // Matched only up to the fixed prefix, since the test doesn't know the rest of the log's name.
    EXPECT_NE(r.err.find("[start] this session's log: " + longest + "/user/logs/quillrun2_"), std::string::npos)
        << r.err;

    std::string longer = path_of_length(t.path(), RT_DATA_ROOT_MAX);
    for (bool headless : {true, false}) {
        std::vector<std::string> args = {"--data-root", longer};
        if (headless) args.insert(args.end(), {"--prepare", "--game", t.path()});
        r = run(kProgram, args, t / "plain");
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("Quillrun2's data folder has too long a path (1024 characters, at most 1023):\n" +
                               longer + "\n\nChoose a folder with a shorter path and start it again.\n"),
                  std::string::npos)
            << r.err;
        // Both refusals exit with code 1, so the missing phrase is what tells a path that is too
        // long from a folder that can't be written.
        EXPECT_EQ(r.err.find("can't write"), std::string::npos) << r.err;
    }
}

// ---- Resources ---------------------------------------------------------------------

TEST(Resource, FourPlacesInOrder) {
    TempDir t;
    std::string bin = t / "app/bin", start = t / "start";
    std::string probe = place_program("paths_probe", bin);
    fs::create_directories(start);
    // The index is the order of lookup. Places 0 and 1 use the packaged name, 2 and 3 the
    // development name. The dot-dot parts stay unresolved because the result is compared as text
    // with the path the lookup reports.
    const std::string places[4] = {bin + "/logo.png", bin + "/../Resources/logo.png", start + "/assets/logo.png",
                                   bin + "/../assets/logo.png"};
    struct Case {
        const char *name;
        // Indexes into places: the files that exist for this row.
        std::vector<int> present;
        const char *packaged, *dev;
        // Room for the result including its terminating null. A path of 40 characters fails with
        // 40 and fits with 41, which the last two rows check at the exact boundary.
        int size;
        std::string want; // "found <path>" or "none untouched"
    };
    const Case cases[] = {
        {"beside the program first", {0, 1, 2, 3}, "logo.png", "assets/logo.png", 4096, "found " + places[0]},
        {"then Resources", {1, 2, 3}, "logo.png", "assets/logo.png", 4096, "found " + places[1]},
        {"then the starting folder", {2, 3}, "logo.png", "assets/logo.png", 4096, "found " + places[2]},
        {"then the program's parent", {3}, "logo.png", "assets/logo.png", 4096, "found " + places[3]},
        {"nothing there", {}, "logo.png", "assets/logo.png", 4096, "none untouched"},
        {"no packaged name skips the first two", {0, 1, 2}, nullptr, "assets/logo.png", 4096, "found " + places[2]},
        {"no development name skips the last two", {2, 3}, "logo.png", nullptr, 4096, "none untouched"},
        {"a path that does not fit is not cut", {0}, "logo.png", nullptr, (int)places[0].size(), "none untouched"},
        {"a path that just fits", {0}, "logo.png", nullptr, (int)places[0].size() + 1, "found " + places[0]},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one tree, so files from the previous row must go first or an earlier
        // place would win again.
        for (const std::string &p : places) fs::remove(p);
        for (int i : c.present) write_file(places[i], "png");
        // An argument can't be null, so a missing name travels as a dash. Starting the probe in
        // start is what makes place 2 the starting folder.
        RunResult r = run(probe, {"resource", c.packaged ? c.packaged : "-", c.dev ? c.dev : "-", std::to_string(c.size)},
                    start);
        EXPECT_EQ(r.out, c.want + "\n");
    }
}

// ---- Guarded deletion -------------------------------------------------------------

const char *const kAppMade[] = {"exefs",     "romfs",       "romfs.src",  "romfs.src.tmp", "romfs.bin",
                                "quillgame.dll", "quillgame.dll.id", ".gamebuild", ".extract",
                                "extract.log", "xci_secure", "nso_raw", "update_pfs", ".DS_Store"};

// A data root with both game folders full of app-made files and files of the user's,
// a look-alike game folder outside it, and a twin in other letter case.
struct GameTree {
    // Members are initialised in declaration order, and root and game are built from the ones
    // above them, so this order must stay.
    TempDir t;
    std::string root = t / "root";
    std::string game = root + "/extracted/twd2";
    GameTree() {
        // twd2 and TWD2 are separate folders only on a file system that tells letter case apart;
        // elsewhere the second would overwrite the first.
        for (const char *id : {"twd1", "twd2", "TWD2"}) {
            std::string g = root + "/extracted/" + id;
            write_file(g + "/exefs/main", "code");
            write_file(g + "/romfs/data/level.bin", "level");
            write_file(g + "/quillgame.dll", "lib");
            write_file(g + "/user/keep.txt", "mine");
            write_file(g + "/notes.txt", "mine");
        }
        // Same folder name and same file names as a real game folder, so only its location can
        // give it away.
        write_file(t / "outside/twd2/exefs/main", "other");
        write_file(t / "outside/twd2/quillgame.dll", "other");
        write_file(t / "outside/important.txt", "keep");
        write_file(root + "/user/quill.ini", "keep");
        // Initialising enters root, which is why the tests can pass folders such as
        // extracted/twd2. The variable is needed only during that call. The constructor also uses
        // the single stderr capture, so a test must build its tree before starting its own.
        setenv("VXRECOMP_DATA_ROOT", root.c_str(), 1);
        testing::internal::CaptureStderr();
        rt_paths_init();
        testing::internal::GetCapturedStderr();
        unsetenv("VXRECOMP_DATA_ROOT");
    }
    // Everything that is not app-made, and everything outside the game folder.
    void expect_untouched_outside(const std::string &deleted_game) const {
        for (const char *id : {"twd1", "twd2", "TWD2"}) {
            std::string g = root + "/extracted/" + id;
            EXPECT_EQ(read_file(g + "/user/keep.txt"), "mine") << g;
            EXPECT_EQ(read_file(g + "/notes.txt"), "mine") << g;
            // The user's files were checked above this, so they must survive even in the deleted
            // game. The comparison is on text: deleted_game has to be the full path as built here,
            // and an empty string exempts no folder, so the files of all three games are checked.
            if (g == deleted_game) continue;
            EXPECT_EQ(read_file(g + "/exefs/main"), "code") << g;
            EXPECT_EQ(read_file(g + "/romfs/data/level.bin"), "level") << g;
        }
        EXPECT_EQ(read_file(t / "outside/twd2/exefs/main"), "other");
        EXPECT_EQ(read_file(t / "outside/twd2/quillgame.dll"), "other");
        EXPECT_EQ(read_file(t / "outside/important.txt"), "keep");
        EXPECT_EQ(read_file(root + "/user/quill.ini"), "keep");
    }
};

TEST(GameFiles, FoldersThatAreTheGameFolderPass) {
    struct Case {
        const char *name;
        std::string folder; // relative to the data root, which is the current folder
    };
    // The tree's location isn't known until a row runs, so one @ stands for the data root and two
    // for the temporary folder above it.
    const Case cases[] = {
        {"relative", "extracted/twd2"},
        {"absolute with a trailing slash", "@/extracted/twd2/"},
        {"dot-dot parts that resolve to it", "extracted/twd1/../twd2"},
        {"through a link to extracted", "@@/link_to_extracted/twd2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tree per row, since deletion uses it up; building it also moves the current
        // folder into the new root.
        GameTree tree;
        // A link higher up the path is accepted because it leads to the real folder. A link
        // standing in for the game folder itself is refused, as the next tests show.
        fs::create_directory_symlink(tree.root + "/extracted", tree.t / "link_to_extracted");
        std::string folder = c.folder;
        // The double mark is tested first because it also begins with a single one.
        if (folder.rfind("@@", 0) == 0) folder = tree.t.path() + folder.substr(2);
        else if (folder.rfind("@", 0) == 0) folder = tree.root + folder.substr(1);
        EXPECT_TRUE(rt_remove_game_files(folder.c_str()));
        for (const char *name : kAppMade) EXPECT_FALSE(lexists(tree.game + "/" + name)) << name;
        EXPECT_TRUE(fs::is_directory(tree.game)); // the user's files keep it
        tree.expect_untouched_outside(tree.game);
    }
}

TEST(GameFiles, FoldersThatAreNotAGameFolderAreRefused) {
    struct Case {
        const char *name;
        std::string folder;
    };
    // Leading to the right place isn't enough. extracted/twd2/romfs/.. resolves to the game folder
    // but its last part isn't the game's name, and links/twd2 has the name but is a link. The
    // climbing path goes up three levels from twd2, past the data root, and lands in outside/twd2.
    const Case cases[] = {
        {"other letter case", "extracted/TWD2"},
        {"other letter case of extracted", "Extracted/twd2"},
        {"dot-dot parts that climb out", "extracted/twd2/../../../outside/twd2"},
        {"a look-alike outside the data root", "@@/outside/twd2"},
        {"extracted itself", "extracted"},
        {"a folder beneath a game folder", "extracted/twd2/romfs"},
        {"a game folder ending in dot-dot", "extracted/twd2/romfs/.."},
        {"a link named like the game", "@@/links/twd2"},
        {"a link to the game folder", "@@/game_link"},
        {"the data root", "."},
        {"empty", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GameTree tree;
        fs::create_directories(tree.t / "links");
        fs::create_directory_symlink(tree.game, tree.t / "links/twd2");
        fs::create_directory_symlink(tree.game, tree.t / "game_link");
        std::string folder = c.folder.rfind("@@", 0) == 0 ? tree.t.path() + c.folder.substr(2) : c.folder;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(rt_remove_game_files(folder.c_str()));
        // exefs is a name that may be deleted, so only the folder can be the reason for refusal.
        // With an empty folder the joined path is /exefs at the top of the file system, which must
        // never be tried.
        EXPECT_FALSE(rt_remove_game_file(folder.c_str(), "exefs"));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("[paths] refusing to delete game files in " + folder +
                           " (not <data root>/extracted/<game>)\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("[paths] refusing to delete " + folder +
                           "/exefs (not app-created game files in the data root)\n"),
                  std::string::npos)
            << log;
        tree.expect_untouched_outside("");
    }
}

TEST(GameFiles, AGameFolderThatIsALinkIsRefused) {
    GameTree tree;
    // extracted/twd1 pointing at the look-alike outside the data root.
    fs::remove_all(tree.root + "/extracted/twd1");
    // Name and position are both right here; being a link is the only ground for refusal.
    fs::create_directory_symlink(tree.t / "outside/twd2", tree.root + "/extracted/twd1");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rt_remove_game_files("extracted/twd1"));
    EXPECT_FALSE(rt_remove_game_file("extracted/twd1", "quillgame.dll"));
    testing::internal::GetCapturedStderr();
    // expect_untouched_outside() wouldn't fit, because twd1's own files were removed above; the
    // link's target is checked directly.
    EXPECT_EQ(read_file(tree.t / "outside/twd2/exefs/main"), "other");
    EXPECT_EQ(read_file(tree.t / "outside/twd2/quillgame.dll"), "other");
}

TEST(GameFiles, NamesAndLinksInsideAGameFolder) {
    GameTree tree;
    const char *game = "extracted/twd2";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rt_remove_game_file(game, "user"));
    EXPECT_FALSE(rt_remove_game_file(game, "notes.txt"));
    // This and the next name both lead to the neighbouring game. The second starts with romfs, so
    // matching just the beginning of a name against the permitted ones would let it through.
    EXPECT_FALSE(rt_remove_game_file(game, "../twd1"));
    EXPECT_FALSE(rt_remove_game_file(game, "romfs/../../twd1"));
    EXPECT_FALSE(rt_remove_game_file(game, nullptr));
    // Deleting something that isn't there counts as success, since the caller's goal is already
    // met.
    EXPECT_TRUE(rt_remove_game_file(game, "romfs.bin")); // nothing there
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[paths] refusing to delete extracted/twd2/user (not app-created game files in the data root)\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(fs::is_directory(tree.root + "/extracted/twd1/exefs"));

    // A romfs that is a link is left in place, and so is what it points to; a link
    // deeper in a tree is removed as a link.
    fs::remove_all(tree.game + "/romfs");
    fs::create_directory_symlink(tree.t / "outside", tree.game + "/romfs");
    // Going through this link while emptying exefs would reach important.txt and the look-alike
    // game, which the final check would notice.
    fs::create_directory_symlink(tree.t / "outside", tree.game + "/exefs/deep_link");
    // A test with exists() follows the link, finds nothing and would report success, so the
    // refusal below depends on looking at the link itself.
    fs::create_symlink(tree.t / "missing", tree.game + "/romfs.bin"); // dangling
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rt_remove_game_file(game, "romfs"));
    EXPECT_FALSE(rt_remove_game_file(game, "romfs.bin"));
    // Returns false because the two links remain, but still removes the rest: exefs and
    // quillgame.dll are gone afterwards. One refusal must not end the whole deletion.
    EXPECT_FALSE(rt_remove_game_files(game));
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[paths] refusing to delete extracted/twd2/romfs (a link)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[paths] refusing to delete extracted/twd2/romfs.bin (a link)\n"), std::string::npos) << log;
    EXPECT_TRUE(fs::is_symlink(tree.game + "/romfs"));
    EXPECT_TRUE(fs::is_symlink(tree.game + "/romfs.bin"));
    EXPECT_FALSE(lexists(tree.game + "/exefs"));
    EXPECT_FALSE(lexists(tree.game + "/quillgame.dll"));
    tree.expect_untouched_outside(tree.game);
}

TEST(GameFiles, EmptyGameFolderIsRemovedAndSizesCountOnlyAppMadeFiles) {
    GameTree tree;
    const std::string g1 = tree.root + "/extracted/twd1";
    // With the user's files gone only app-made entries remain, so this time the game folder itself
    // has to disappear as well.
    fs::remove_all(g1 + "/user");
    fs::remove(g1 + "/notes.txt");
    write_file(g1 + "/.gamebuild/obj/a.o", std::string(1000, 'o'));
    // outside holds 14 bytes in three files, so following this link would give 1026 instead of
    // 1012.
    fs::create_directory_symlink(tree.t / "outside", g1 + "/romfs/data/link");
    // 4 (exefs/main) + 5 (romfs/data/level.bin) + 3 (quillgame.dll) + 1000; the link is not followed.
    EXPECT_EQ(rt_game_files_size("extracted/twd1"), 1012u);
    EXPECT_TRUE(rt_remove_game_files("extracted/twd1"));
    EXPECT_FALSE(lexists(g1));
    EXPECT_EQ(rt_game_files_size("extracted/twd1"), 0u);
    EXPECT_EQ(read_file(tree.game + "/exefs/main"), "code");
    EXPECT_EQ(read_file(tree.t / "outside/important.txt"), "keep");
}

// ---- The copies list ---------------------------------------------------------------

struct CopiesTree {
    TempDir t;
    // app, where the probe sits, is the data root in these tests; start stays without extracted so
    // that it isn't chosen instead.
    std::string app = t / "app", start = t / "start", list = t / "xdg/Quillrun2/copies.txt";
    std::string probe = place_program("paths_probe", t / "app");
    // Keeps the list inside the temporary folder, away from the real one of whoever runs the
    // tests. It is a member so that a test can add variables between calls.
    std::map<std::string, std::string> env = {{"XDG_DATA_HOME", t / "xdg"}};
    CopiesTree() { fs::create_directories(start); }
    RunResult call(const std::vector<std::string> &args) { return run(probe, args, start, env); }
    std::string copy(const std::string &name) {
        // A listed folder counts as a copy only if it has extracted, so that is created along with
        // it.
        fs::create_directories(t / name + "/extracted");
        return t / name;
    }
};

TEST(Copies, ListKeepsThisCopyFirstAndReadsAtMost16) {
    CopiesTree c;
    c.call({"note"});
    EXPECT_FALSE(fs::exists(c.list)); // no extracted here yet
    fs::create_directories(c.app + "/extracted");
    std::string a = c.copy("a"), b = c.copy("b");
    // The entries are a live copy, a folder that doesn't exist, a blank line, a copy with a
    // Windows line ending, and this copy last. The rewrite drops the second and third, trims the
    // line ending and moves this copy to the top without repeating it.
    write_file(c.list, a + "\n" + c.t / "gone" + "\n\n" + b + "\r\n" + c.app + "\n");
    c.call({"note"});
    EXPECT_EQ(read_file(c.list), c.app + "\n" + a + "\n" + b + "\n");
    // The dead entry is the evidence here: any rewrite would have dropped it, so finding it still
    // there shows that the file wasn't written.
    std::string before = c.app + "\n" + c.t / "gone" + "\n";
    write_file(c.list, before);
    c.call({"note"});
    EXPECT_EQ(read_file(c.list), before); // already first: left as it is

    std::string lines;
    for (int i = 0; i < 20; i++) lines += c.copy("copy" + std::to_string(i)) + "\n";
    // The limit counts entries read, not entries accepted. Of 21 lines the first 16 are read:
    // no_extracted, which is passed over, and copy0 to copy14, which leaves 15.
    write_file(c.list, c.t / "no_extracted" + "\n" + lines);
    fs::create_directories(c.t / "no_extracted");
    RunResult r = c.call({"earlier"});
    std::string want = "15\n";
    for (int i = 0; i < 15; i++) want += c.t / ("copy" + std::to_string(i)) + "\n";
    EXPECT_EQ(r.out, want);

    // A data root given from outside keeps no list.
    c.env["VXRECOMP_DATA_ROOT"] = c.app;
    // The root is the same folder as before and the list still has its entries; only the way the
    // root was chosen differs.
    EXPECT_EQ(c.call({"earlier"}).out, "0\n");
}

TEST(Copies, SavesCachesAndSettingsFromAnEarlierCopy) {
    CopiesTree c;
    std::string old = c.copy("old");
    write_file(old + "/user/save/slot0/data.bin", std::string(200000, 's'));
    write_file(old + "/cache/vk_pipelines.bin", "pipes");
    write_file(old + "/cache/spirv/a.spv", "spv");
    write_file(old + "/user/quill.ini", "volume = 0.25\n");
    write_file(c.t / "secret", "secret");
    // Points out of the save folder, so copying must skip it: neither the link nor the content
    // behind it may turn up in the new copy.
    fs::create_symlink(c.t / "secret", old + "/user/save/slot0/link");
    // The last argument asks for the caches as well; the second call further down passes 0 to
    // leave them out.
    RunResult r = c.call({"copy", old, "1"});
    EXPECT_EQ(r.out, "1\n");
    EXPECT_EQ(read_file(c.app + "/user/save/slot0/data.bin"), std::string(200000, 's'));
    EXPECT_FALSE(lexists(c.app + "/user/save/slot0/link"));
    EXPECT_EQ(read_file(c.app + "/cache/vk_pipelines.bin"), "pipes");
    EXPECT_EQ(read_file(c.app + "/cache/spirv/a.spv"), "spv");
    EXPECT_EQ(read_file(c.app + "/user/quill.ini"), "volume = 0.25\n");
    EXPECT_NE(r.err.find("[paths] saves from " + old + ": copied\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[paths] settings from " + old + "/user/quill.ini: copied\n"), std::string::npos) << r.err;

    // Saves already here are never touched, nor settings; caches only when asked.
    std::string other = c.copy("other");
    // slot1 doesn't exist in this copy, yet it must not arrive: saves that are already here block
    // the whole save folder, and slots are not merged one by one.
    write_file(other + "/user/save/slot1/data.bin", "theirs");
    write_file(other + "/cache/shaders.bin", "shaders");
    write_file(other + "/user/quill.ini", "volume = 0.75\n");
    r = c.call({"copy", other, "0"});
    // Leaving things alone because they already exist still counts as success.
    EXPECT_EQ(r.out, "1\n");
    EXPECT_FALSE(lexists(c.app + "/user/save/slot1"));
    EXPECT_FALSE(lexists(c.app + "/cache/shaders.bin"));
    EXPECT_EQ(read_file(c.app + "/user/quill.ini"), "volume = 0.25\n");
}

} // namespace
