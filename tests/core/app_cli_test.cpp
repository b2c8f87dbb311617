// The command line: accepted and refused argument lists, and the --done marker.
#include "app_cli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Checks the command-line parser, the help text and the --done marker by calling them inside the
// test process. Argument lists go through one helper, which builds an argv, captures stderr and
// returns the exit code, the message and a copy of the filled options. The parser tests compare
// those three with fixed expectations, while the marker test works on real files below a temporary
// folder shared by the whole process.
struct ParseResult {
    int code;
    std::string err;
    CliOptions options;
};

// The arguments are taken by value because the program name is inserted in front and the parser
// wants writable char pointers into the strings.
ParseResult parse(std::vector<std::string> args) {
    args.insert(args.begin(), "quill2recomp");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    // Being static, this is the same object for each call, so whatever an earlier parse left in it
    // is still there when the next one starts.
    static CliOptions options;
    testing::internal::CaptureStderr();
    int code = app_cli_parse((int)argv.size(), argv.data(), &options);
    return {code, testing::internal::GetCapturedStderr(), options};
}

// The lambda runs on the first call and later calls get the same folder. mkdtemp writes the final
// name over the X's, hence a local array and not a string literal.
std::string tmp_dir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/quill_cli_XXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    return dir;
}

struct Case {
    const char *name;
    std::vector<std::string> args;
    int code;
    std::string err; // the whole message on stderr
};

TEST(AppCli, AcceptsAndRefuses) {
    std::string dir = tmp_dir();
    // Code 0 means accepted, 2 refused. --help lifts the check on combinations ("-h --prepare"
    // passes) but not the one on unknown options, on either side of it. --play=twd1 passes the
    // parser; the start-up code refuses it later.
    const Case cases[] = {
        {"nothing", {}, 0, ""},
        {"play", {"--play"}, 0, ""},
        {"play twd2", {"--play=twd2"}, 0, ""},
        {"play twd1 passes here", {"--play=twd1"}, 0, ""},
        {"play other game", {"--play=twd3"}, 2, "Invalid argument: --play=twd3. See --help.\n"},
        {"empty play game", {"--play="}, 2, "Invalid argument: --play=. See --help.\n"},
        {"unknown", {"--fast"}, 2, "Invalid argument: --fast. See --help.\n"},
        {"option with more letters", {"--playx"}, 2, "Invalid argument: --playx. See --help.\n"},
        {"value option longer name", {"--gamex=a"}, 2, "Invalid argument: --gamex=a. See --help.\n"},
        {"empty data root", {"--data-root="}, 2, "Invalid argument: --data-root=. See --help.\n"},
        {"done last", {"--play", "--done"}, 2, "Invalid argument: --done. See --help.\n"},
        {"game twice", {"--prepare", "--game", dir, "--game=" + dir}, 2,
         "Invalid argument: --game=" + dir + ". See --help.\n"},
        {"prepare alone", {"--prepare"}, 2, "Use --prepare --game=<folder>.\n"},
        {"prepare with play", {"--prepare", "--game", dir, "--play"}, 2, "Use --prepare --game=<folder>.\n"},
        {"prepare with folder", {"--prepare", "--game", dir, "f"}, 2, "Use --prepare --game=<folder>.\n"},
        {"prepare missing folder", {"--prepare", "--game=/nonexistent/x"}, 2, "The game's folder can't be found.\n"},
        {"prepare ok", {"--prepare", "--game", dir, "--done", dir + "/done.txt"}, 0, ""},
        {"game without prepare", {"--game", dir}, 2, "Use --prepare --game=<folder>.\n"},
        {"done without play", {"--done=x"}, 2, "--done goes with --prepare or --play.\n"},
        {"done with play", {"--play", "--done=x"}, 0, ""},
        {"help", {"--help"}, 0, ""},
        {"-h with prepare alone", {"-h", "--prepare"}, 0, ""},
        {"unknown before help", {"--x", "--help"}, 2, "Invalid argument: --x. See --help.\n"},
        {"unknown after help", {"--help", "--x"}, 2, "Invalid argument: --x. See --help.\n"},
        {"one folder", {"games/twd2"}, 0, ""},
        {"two folders", {"a", "b"}, 2, "Invalid argument: b. See --help.\n"},
    };
    for (const Case &c : cases) {
        ParseResult r = parse(c.args);
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

TEST(AppCli, FillsOptionsWithAbsolutePaths) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Mixes both ways of giving a value, "--data-root root" and "--done=...". The relative paths
    // must come back joined to the current folder, and the absolute one unchanged.
    ParseResult r = parse({"--play=twd2", "--data-root", "root", "--done=/abs/done", "folder"});
    ASSERT_EQ(r.code, 0);
    EXPECT_TRUE(r.options.play);
    EXPECT_STREQ(r.options.play_game, "twd2");
    EXPECT_EQ(std::string(r.options.data_root), std::string(cwd) + "/root");
    EXPECT_STREQ(r.options.done, "/abs/done");
    EXPECT_EQ(std::string(r.options.folder), std::string(cwd) + "/folder");
    EXPECT_FALSE(r.options.prepare);
}

TEST(AppCli, HelpText) {
    testing::internal::CaptureStdout();
    app_cli_help();
    std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 can match at the very start alone, so this is a "begins with" check.
    EXPECT_EQ(out.rfind("Quillrun2\n  --prepare --game=<folder>\n", 0), 0u);
    EXPECT_NE(out.find("  --help               Show this help.\n\n"), std::string::npos);
    // Counts the lines, so adding or removing a help line means changing this number.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 11);
}

TEST(AppCli, MarkDone) {
    std::string dir = tmp_dir() + "/marker";
    // The folder must be missing here, or the next marker write would not show that it creates
    // one.
    fs::remove_all(dir);
    std::string path = dir + "/done.txt";
    // A null or empty path means that no marker was asked for, which counts as success.
    EXPECT_TRUE(app_cli_mark_done(nullptr, true, "v0.0.1"));
    EXPECT_TRUE(app_cli_mark_done("", true, "v0.0.1"));
    ASSERT_TRUE(app_cli_mark_done(path.c_str(), true, "v0.0.1")); // creates the one folder
    std::ifstream in(path);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(line, "Quillrun2 v0.0.1: the game is set up.\n");
    // With false the marker is deleted. No text is written then, so the version may be null.
    EXPECT_TRUE(app_cli_mark_done(path.c_str(), false, nullptr));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(app_cli_mark_done(path.c_str(), false, nullptr)); // already gone
    // Only one folder is made: a missing grandparent fails the write.
    std::string deep = tmp_dir() + "/no/such/done.txt";
    EXPECT_FALSE(app_cli_mark_done(deep.c_str(), true, "v0.0.1"));
}

} // namespace
