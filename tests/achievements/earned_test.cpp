// The earned file over a temporary data root, and the popup queue.
#include "achievements/ach_earned.h"
#include "achievements/ach_table.h"
#include "input/game.h"
#include "paths.h"
#include "settings.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace {

// An array, not a pointer, so sizeof k_header gives the text's length plus its terminating zero;
// FirstAwardWritesHeaderAndRecord takes 1 off to find where the record begins.
const char k_header[] = "# Quillrun2: the achievements earned, and when (Unix time). Delete a line to earn it again.\n";

// Gives each test a new data root. The variable is set before rt_paths_init so that the paths come
// from it, and game_select makes game 1 the running one, which the popup test relies on.
struct Earned : ::testing::Test {
    TempDir root;
    std::string file2;
    void SetUp() override {
        setenv("VXRECOMP_DATA_ROOT", root.path().c_str(), 1);
        rt_paths_init();
        g_settings.achievements = true;
        g_settings.achievement_popups = true;
        game_select("twd2");
        file2 = root / "achievements-twd2.txt";
    }
    // Returns what the award wrote to stderr, so an empty string proves that nothing was logged.
    // The reason given here comes back in the log line.
    std::string award(int game, int i) {
        testing::internal::CaptureStderr();
        ach_award(game, i, "seen in play");
        return testing::internal::GetCapturedStderr();
    }
    const char *id(int i) { return ach_info(1, i)->id; }
};

TEST_F(Earned, FirstAwardWritesHeaderAndRecord) {
    std::string log = award(1, 0);
    std::string text = read_file(file2);
    // rfind with position 0 can match only at the very start, so this is a "starts with" test; the
    // later rfind checks work the same way.
    ASSERT_EQ(text.rfind(k_header, 0), 0u) << text;
    std::string record = text.substr(sizeof k_header - 1);
    EXPECT_EQ(record.rfind(std::string(id(0)) + " ", 0), 0u);
    EXPECT_EQ(record.back(), '\n');
    EXPECT_EQ(count_of(log, "[achievement] earned \"First Star\" (seen in play)\n"), 1) << log;
    EXPECT_NE(ach_earned(1, 0), 0u);
    EXPECT_FALSE(ach_file_error(1));
    // Earned already: nothing written, nothing logged.
    EXPECT_EQ(award(1, 0), "");
    EXPECT_EQ(read_file(file2), text);
}

// What a file the user may have edited gives.
TEST_F(Earned, ReaderRules) {
    // Packs one case for each reader rule into a single file; the 250 x's are there to be longer
    // than one read, with a good record right after them.
    std::string text = std::string("# comment\n") + id(0) + " 100\n" + id(0) + " 200\n" + id(1) + "\n" +
                       "no_such_row 5\n# " + id(2) + " 7\n" + id(3) + " 0\n" + id(3) + " 300\n" +
                       std::string(250, 'x') + "\n" + id(4) + " 400\n" + "First_Star 9\n";
    write_file(file2, text);
    EXPECT_EQ(ach_earned(1, 0), 100u) << "the first line with a time wins";
    EXPECT_EQ(ach_earned(1, 1), 0u) << "an id alone is no record";
    EXPECT_EQ(ach_earned(1, 2), 0u) << "a comment";
    EXPECT_EQ(ach_earned(1, 3), 300u) << "a time of 0 leaves it unearned";
    EXPECT_EQ(ach_earned(1, 4), 400u) << "a long line is read in pieces";
    EXPECT_FALSE(ach_file_error(1));
    award(1, 5);
    std::string after = read_file(file2);
    // The award must append: if the file were rewritten from the known records, the comment and
    // the unknown ids would be lost.
    EXPECT_EQ(after.rfind(text, 0), 0u) << "unknown ids and all else stay";
    EXPECT_EQ(count_of(after, k_header), 0) << "the header only heads an empty file";
    EXPECT_EQ(ach_earned(2, 0), 0u);
    EXPECT_EQ(ach_earned(0, -1), 0u);
    EXPECT_EQ(ach_earned(1, ach_count(1)), 0u);
}

TEST_F(Earned, CutLastLineGetsItsLineEndFirst) {
    // Without the added line ending the next record would join this one, as "2" followed directly
    // by the new id, and both would be spoilt.
    write_file(file2, std::string(k_header) + id(0) + " 100\n" + id(1) + " 2");  // a crash mid-append
    award(1, 2);
    std::string text = read_file(file2);
    EXPECT_NE(text.find(std::string(id(1)) + " 2\n" + id(2) + " "), std::string::npos) << text;
    EXPECT_EQ(ach_earned(1, 1), 2u);
}

TEST_F(Earned, FolderAtTheFilesPathIsAnErrorTheAwardStands) {
    // A folder cannot be opened for writing, so the append fails whatever rights the test runs
    // with.
    ASSERT_EQ(mkdir(file2.c_str(), 0755), 0);
    std::string log = award(1, 0);
    EXPECT_NE(ach_earned(1, 0), 0u);
    EXPECT_TRUE(ach_file_error(1));
    EXPECT_EQ(count_of(log, "(seen in play) - achievements file not written\n"), 1) << log;
    EXPECT_EQ(ach_next_popup(), 0) << "the popup still shows";
}

TEST_F(Earned, PopupQueue) {
    // Rows 0 to 15 fill the queue; 16 to 19 find it full.
    for (int i = 0; i < 20; i++) award(1, i);
    award(0, 0);  // not the running game: recorded, never queued
    EXPECT_NE(ach_earned(0, 0), 0u);
    for (int i = 0; i < ACH_POPUP_QUEUE; i++) EXPECT_EQ(ach_next_popup(), i);
    EXPECT_EQ(ach_next_popup(), -1);
    EXPECT_NE(ach_earned(1, 19), 0u) << "past the queue's 16: earned without a popup";
    award(1, 30);
    award(1, 31);
    // The call made while popups are off takes row 30 out and still answers -1, so row 31 is next
    // once they are back on.
    g_settings.achievement_popups = false;
    EXPECT_EQ(ach_next_popup(), -1);
    g_settings.achievement_popups = true;
    EXPECT_EQ(ach_next_popup(), 31) << "an entry taken while off is dropped";
}

TEST_F(Earned, OffAwardsNothing) {
    g_settings.achievements = false;
    EXPECT_EQ(award(1, 0), "");
    award(1, -1);
    EXPECT_EQ(ach_earned(1, 0), 0u);
    EXPECT_EQ(read_file(file2), "");
}

}  // namespace
