// Child processes: argument lists reach the child unchanged, output files, exit codes,
// killed and running children, and children ending with the program.
#include "log.h"
#include "plat.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace {

const char *const kEcho = QUILL_BINARY_DIR "/argv_echo";

// The restarted copy of the restart test: this very binary, started again by
// plat_exec. It takes the log over, writes one line to each stream and ends before
// GoogleTest starts.
const bool g_restarted = [] {
    const char *logs = getenv("QUILL_TEST_RESTART_LOGS");
    if (!logs) return false;
    unsetenv("QUILL_TEST_RESTART_LOGS");
    if (log_start(logs) != 0) _exit(20);
    printf("out: after the restart\n");
    fflush(stdout);
    rt_log("[t] err: after the restart\n");
    log_finish("test");
    _exit(0);
}();

int run(std::vector<const char *> args, const char *output = nullptr, bool append = false) {
    args.push_back(nullptr);
    PlatProc *p = plat_spawn(args.data(), output, append);
    return p ? plat_proc_wait(p, true) : -100;
}

TEST(PlatSpawn, ArgumentsArriveUnchanged) {
    // What a shell or a Windows-style command line would split, unquote or expand.
    const std::vector<std::string> cases = {
        "plain",         "with space",     "  lead and trail  ", "quote\"inside", "\"quoted\"", "back\\slash",
        "trailing\\",    "\\\"",           "\\\\\"\\\\",          "",              "tab\there",  "new\nline",
        "$HOME `id` $(id)", "a;b|c&&d>e<f", "*?[x]~",            "'single'",      "ünïcödé",    "-dash",
    };
    TempDir tmp;
    const std::string &dir = tmp.path();
    std::string out = dir + "/out";
    std::vector<const char *> args = {kEcho, "echo"};
    for (const std::string &c : cases) args.push_back(c.c_str());
    ASSERT_EQ(run(args, out.c_str()), 0);
    std::string got = read_file(out);
    std::vector<std::string> seen;
    size_t at = 0;
    while (at < got.size()) {
        size_t end = got.find('\0', at);
        ASSERT_NE(end, std::string::npos);
        seen.push_back(got.substr(at, end - at));
        at = end + 1;
    }
    EXPECT_EQ(seen, cases);
}

TEST(PlatSpawn, OutputFileCreatedAnewOrAppended) {
    TempDir tmp;
    const std::string &dir = tmp.path();
    std::string out = dir + "/log";
    { std::ofstream(out) << "old\n"; }
    ASSERT_EQ(run({kEcho, "say", "one"}, out.c_str(), false), 0);
    EXPECT_EQ(read_file(out), "one\nerr:one\n"); // stdout and stderr both, the old text gone
    ASSERT_EQ(run({kEcho, "say", "two"}, out.c_str(), true), 0);
    EXPECT_EQ(read_file(out), "one\nerr:one\ntwo\nerr:two\n");
    std::string fresh = dir + "/new";
    ASSERT_EQ(run({kEcho, "say", "x"}, fresh.c_str(), true), 0); // append creates a missing file
    EXPECT_EQ(read_file(fresh), "x\nerr:x\n");
    EXPECT_EQ(run({kEcho, "say", "nowhere"}), 0); // to /dev/null
}

TEST(PlatSpawn, ExitCodes) {
    // Exit codes are 8 bits here: 255 is the cap's own value.
    for (const char *code : {"0", "7", "254", "255"})
        EXPECT_EQ(run({kEcho, "exit", code}), atoi(code)) << code;
}

TEST(PlatSpawn, RunningChildLooksRunningUntilKilled) {
    const char *args[] = {kEcho, "sleep", nullptr};
    PlatProc *p = plat_spawn(args, nullptr, false);
    ASSERT_NE(p, nullptr);
    EXPECT_GT(plat_proc_id(p), 0);
    EXPECT_EQ(plat_proc_wait(p, false), -1);
    EXPECT_EQ(plat_proc_wait(p, false), -1); // the handle was kept
    plat_proc_kill(p);
}

TEST(PlatSpawn, ChildKilledFromOutsideIsReported) {
    const char *args[] = {kEcho, "sleep", nullptr};
    PlatProc *p = plat_spawn(args, nullptr, false);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(kill(plat_proc_id(p), SIGKILL), 0);
    EXPECT_EQ(plat_proc_wait(p, true), 255);
}

TEST(PlatSpawn, ProgramsThatCannotStart) {
    TempDir tmp;
    const std::string &dir = tmp.path();
    // A bare name is looked up along PATH, never in the current folder.
    std::string tool = dir + "/quill_local_tool";
    { std::ofstream(tool) << "#!/bin/sh\nexit 0\n"; }
    chmod(tool.c_str(), 0755);
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(dir.c_str()), 0);
    struct Case {
        const char *program, *output;
        const char *line;
    } cases[] = {
        {"/nonexistent/prog", nullptr, "[plat] could not start /nonexistent/prog (error 2)\n"},
        {"quill_local_tool", nullptr, "[plat] could not start quill_local_tool (error 2)\n"},
        {kEcho, "/nonexistent/folder/log", nullptr},
    };
    for (const Case &c : cases) {
        const char *args[] = {c.program, "exit", "0", nullptr};
        testing::internal::CaptureStderr();
        PlatProc *p = plat_spawn(args, c.output, false);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(p, nullptr) << c.program;
        if (c.line) EXPECT_EQ(err, c.line);
        else EXPECT_NE(err.find("[plat] could not start"), std::string::npos) << err;
    }
    EXPECT_EQ(run({"./quill_local_tool"}), 0); // with a folder it is taken as given
    EXPECT_EQ(run({"true"}), 0);              // found along PATH
    ASSERT_EQ(chdir(cwd), 0);
}

// The restarted program's stderr is the inherited one and its stdout stays where it
// was: in the log when it went there, else the original stdout, not the stderr.
TEST(PlatExec, HandsTheLogOverAndKeepsStdout) {
    for (bool stdout_to_file : {true, false}) {
        TempDir tmp;
        std::string logs = tmp / "logs", out = tmp / "stdout.txt", err = tmp / "stderr.txt";
        pid_t program = fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            int o = open(stdout_to_file ? out.c_str() : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            if (log_start(logs.c_str()) != 0) _exit(10);
            rt_log("[t] before the restart\n");
            setenv("QUILL_TEST_RESTART_LOGS", logs.c_str(), 1);
            const char *args[] = {"plat_proc_test", nullptr};
            plat_exec(args);
            _exit(11);
        }
        int status = 0;
        ASSERT_EQ(waitpid(program, &status, 0), program);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        ASSERT_EQ(WEXITSTATUS(status), 0);
        std::vector<std::string> sessions;
        for (const auto &e : std::filesystem::directory_iterator(logs)) sessions.push_back(e.path());
        ASSERT_EQ(sessions.size(), 1u);
        std::string log = read_file(sessions[0]), mirror = read_file(err), printed = read_file(out);
        EXPECT_NE(log.find("[log] the program starts again (an update was installed)"), std::string::npos) << log;
        EXPECT_NE(log.find("[t] err: after the restart"), std::string::npos) << log;
        EXPECT_NE(mirror.find("[t] err: after the restart"), std::string::npos) << mirror;
        if (stdout_to_file) {
            EXPECT_EQ(printed, "out: after the restart\n");
            EXPECT_EQ(mirror.find("out: after the restart"), std::string::npos) << mirror;
        } else {
            EXPECT_NE(log.find("out: after the restart"), std::string::npos) << log;
        }
    }
}

// True once the process is gone or a zombie (nobody may reap it in a container).
bool ended(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    std::string stat = read_file(path);
    size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

TEST(PlatSpawn, ChildrenEndWithTheProgram) {
    for (bool terminate : {false, true}) {
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        pid_t program = fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            const char *args[] = {kEcho, "sleep", nullptr};
            PlatProc *p = plat_spawn(args, nullptr, false);
            int pid = plat_proc_id(p);
            if (write(pipe_fds[1], &pid, sizeof pid) != sizeof pid) _exit(3);
            if (terminate) plat_terminate();
            exit(0);
        }
        close(pipe_fds[1]);
        int child = 0;
        ASSERT_EQ(read(pipe_fds[0], &child, sizeof child), (ssize_t)sizeof child);
        close(pipe_fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(program, &status, 0), program);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_GT(child, 0);
        bool gone = false;
        for (int i = 0; i < 1000 && !gone; i++) { // a condition, not a time limit
            gone = ended(child);
            if (!gone) usleep(10000);
        }
        EXPECT_TRUE(gone) << (terminate ? "plat_terminate" : "exit");
        if (!gone) kill(child, SIGKILL);
    }
}

} // namespace

// A child fed through its standard input and read from its standard output: more than
// a pipe holds passes both ways while the parent writes and reads at once, and the
// error output lands in its file.
TEST(PlatSpawn, PipedChildEchoesItsInput) {
    TempDir dir;
    std::string errors = dir.path() + "/errors.txt";
    const char *argv[] = {"sh", "-c", "cat; echo oops >&2", nullptr};
    int to = -1, from = -1;
    PlatProc *proc = plat_spawn_piped(argv, errors.c_str(), &to, &from);
    ASSERT_NE(proc, nullptr);
    ASSERT_GE(to, 3);
    ASSERT_GE(from, 3);
    std::string sent(300 * 1024, 0);
    for (size_t i = 0; i < sent.size(); i++) sent[i] = (char)('a' + i % 26);
    std::thread writer([&] {
        EXPECT_TRUE(plat_write_all(to, sent.data(), sent.size()));
        close(to);
    });
    std::string got;
    char chunk[8192];
    ssize_t n;
    while ((n = read(from, chunk, sizeof chunk)) > 0) got.append(chunk, (size_t)n);
    writer.join();
    close(from);
    EXPECT_EQ(plat_proc_wait(proc, true), 0);
    EXPECT_EQ(got, sent);
    std::ifstream in(errors);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "oops");
}

TEST(PlatSpawn, PipedChildThatCannotStart) {
    const char *argv[] = {"/no/such/program", nullptr};
    int to = 5, from = 5;
    EXPECT_EQ(plat_spawn_piped(argv, nullptr, &to, &from), nullptr);
    EXPECT_EQ(to, -1);
    EXPECT_EQ(from, -1);
    EXPECT_EQ(plat_spawn_piped(argv, nullptr, nullptr, nullptr), nullptr);
}
