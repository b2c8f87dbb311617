// A save written through the service by a child that is killed (SIGKILL) at a random
// moment before, during or after its commit: the save on disk is always the last
// committed one or the new one whole, and the next mount drops what the killed child
// left uncommitted, with its log line.
#include "input/game.h"
#include "save_writer.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr size_t kBytes = 1 << 20;
#if defined(__SANITIZE_THREAD__)
// Each round starts a writer, ten times slower under ThreadSanitizer; what is tested
// here is the files a kill leaves, which the plain build covers with all 200 rounds.
constexpr int kRounds = 40;
#else
constexpr int kRounds = 200;
#endif

// Starts save_writer for `generation` with its stderr in `log`; kills it after `delay`
// (never, when negative). True when it ran to its end.
bool run_writer(const TempDir &d, unsigned generation, const std::string &log, std::chrono::microseconds delay) {
    std::string program = std::string(QUILL_BINARY_DIR) + "/save_writer";
    std::string gen = std::to_string(generation), size = std::to_string(kBytes);
    unlink(log.c_str()); // a child killed before it opens the log must not leave the last one's
    pid_t pid = fork();
    if (pid == 0) {
        int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_WRONLY);
        if (err < 0 || null < 0) _exit(3);
        dup2(err, 2);
        dup2(null, 1);
        setenv("VXRECOMP_SAVE_DIR", d.path().c_str(), 1);
        execl(program.c_str(), program.c_str(), gen.c_str(), size.c_str(), (char *)nullptr);
        _exit(4);
    }
    if (pid < 0) return false;
    if (delay.count() >= 0) {
        std::this_thread::sleep_for(delay);
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SaveKill, AKilledWriterLeavesOneWholeSave) {
    TempDir d;
    std::string save = d / (std::string(game_info()->id) + "/save_0");
    std::string slot = save + "/slot.dat", pending = slot + ".pending", log = d / "writer.log";
    write_file(slot, save_writer_bytes(0, kBytes));

    // How long one undisturbed run takes, so that the kills spread over all of it.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_writer(d, 1, log, std::chrono::microseconds(-1))) << read_file(log);
    auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_EQ(read_file(slot), save_writer_bytes(1, kBytes));

    std::mt19937 random(20261226);
    long span = whole.count() * 5 / 4;
    int streak = 0; // rounds in a row with the same outcome: > 0 old saves, < 0 new ones
    unsigned committed = 1;
    int kept_old = 0, got_new = 0, left_pending = 0, dropped = 0;
    bool stale = false;
    for (int round = 0; round < kRounds; round++) {
        unsigned generation = (unsigned)round + 2;
        run_writer(d, generation, log,
                   std::chrono::microseconds(std::uniform_int_distribution<long>(0, span)(random)));
        std::string text = read_file(log);
        if (stale && text.find("[fs] mounted host directory") != std::string::npos) {
            EXPECT_NE(text.find("[save] dropping uncommitted " + pending + "\n"), std::string::npos)
                << "round " << round << ":\n" << text;
            dropped++;
        }
        std::string now = read_file(slot);
        if (now == save_writer_bytes(generation, kBytes)) {
            committed = generation;
            got_new++;
            streak = streak < 0 ? streak - 1 : -1;
        } else {
            ASSERT_EQ(now == save_writer_bytes(committed, kBytes), true)
                << "round " << round << ": a save that is neither the last committed nor the new one";
            kept_old++;
            streak = streak > 0 ? streak + 1 : 1;
        }
        // A loaded machine runs the writer slower or faster than the first run: keep the
        // kills spread over before and after the commit.
        if (streak >= 10) span = span * 3 / 2, streak = 0;
        if (streak <= -10) span = span * 3 / 4 + 1, streak = 0;
        stale = std::filesystem::exists(pending);
        if (stale) left_pending++;
    }
    // The next undisturbed run drops what the last kill left and commits.
    ASSERT_TRUE(run_writer(d, 9999, log, std::chrono::microseconds(-1))) << read_file(log);
    if (stale) {
        EXPECT_NE(read_file(log).find("[save] dropping uncommitted"), std::string::npos);
    }
    EXPECT_EQ(read_file(slot), save_writer_bytes(9999, kBytes));
    EXPECT_FALSE(std::filesystem::exists(pending));
    printf("%d kills: %d kept the last committed save, %d had the new one; %d left a working copy, %d of those "
           "dropped at the next mount (one run %lld us, kills within %ld us at the end)\n",
           kRounds, kept_old, got_new, left_pending, dropped, (long long)whole.count(), span);
    EXPECT_GT(kept_old, 0) << "no kill came before a commit";
    EXPECT_GT(got_new, 0) << "no kill came after a commit";
}

} // namespace
