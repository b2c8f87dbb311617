// Judging: the tables' counts, each condition type against fake readers, the
// half-second pass and its starting point, the judgement at a clear.
#include "achievements/ach_earned.h"
#include "achievements/ach_table.h"
#include "achievements/achievements.h"
#include "input/game.h"
#include "paths.h"
#include "reader_fakes.h"
#include "settings.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <set>
#include <stdlib.h>

namespace {

// The judging clock in nanoseconds, read through g_ach_now_ns. No test sets it back, so time runs
// on across the tests of this process.
uint64_t s_now;
uint64_t test_now() { return s_now; }

// Runs the real tables of game 1 against g_fake. The fake is emptied before each test because it
// is one global that the tests write to freely.
struct Pass : ::testing::Test {
    TempDir root;
    void SetUp() override {
        setenv("VXRECOMP_DATA_ROOT", root.path().c_str(), 1);
        rt_paths_init();
        g_settings.achievements = true;
        g_settings.achievement_popups = true;
        g_ach_now_ns = test_now;
        game_select("twd2");
        g_fake = FakeGame{};
    }
    // One judging pass: the clock moves on by half a second.
    std::string pass() {
        // Exactly the gap that makes achievements_frame judge; a shorter step, such as the 0.1 s
        // in OffJudgesNothingAndOnStartsAfresh, leads to no pass.
        s_now += 500000000ull;
        testing::internal::CaptureStderr();
        achievements_frame();
        return testing::internal::GetCapturedStderr();
    }
    // Looks a row up by its id, so the tests still hold when rows are added or moved; -1 when the
    // id is not in the table.
    int row(const char *id) {
        for (int i = 0; i < ach_count(1); i++)
            if (std::string(ach_info(1, i)->id) == id) return i;
        return -1;
    }
};

TEST(AchTable, CountsGroupsAndStages) {
    // Expected totals, indexed by game. A row added to a table or taken out needs its number
    // changed here too.
    const int rows[2] = {117, 84}, groups[2] = {5, 6}, runs[2] = {28, 17}, sets[2] = {30, 16};
    for (int g = 0; g < 2; g++) {
        int n = 0, run = 0, set = 0;
        const AchInfo *list = ach_list(g, &n);
        EXPECT_EQ(n, rows[g]);
        EXPECT_EQ(ach_group_count(g), groups[g]);
        // Tries both edges, one before the first and one past the last: the table functions answer
        // null there, so callers can loop until null.
        EXPECT_EQ(ach_group_name(g, -1), nullptr);
        EXPECT_EQ(ach_group_name(g, groups[g]), nullptr);
        EXPECT_EQ(ach_info(g, -1), nullptr);
        EXPECT_EQ(ach_info(g, n), nullptr);
        EXPECT_EQ(ach_ra_game(g), 0u);  // not known: no live set is fetched
        std::set<std::string> ids;
        for (int i = 0; i < n; i++) {
            ids.insert(list[i].id);
            EXPECT_EQ(list[i].set_id, 0u);
            EXPECT_GE(list[i].points, 1);
            EXPECT_LE(list[i].points, 25);
            EXPECT_LT(list[i].group, groups[g]);
            if (list[i].type == ACH_RUN) {
                run++;
                // For a run row, b is an index into the game's run conditions, so it has to stay
                // below run_count or judging would read past that array.
                EXPECT_LT(list[i].b, g_ach_content[g].run_count);
            }
            set += list[i].type == ACH_SET;
            EXPECT_EQ(ach_list_is_ra(g, i), list[i].type == ACH_SET);
        }
        // The set drops duplicates, so a repeated id would make it smaller than n; two rows with
        // one id would share a record in the earned file.
        EXPECT_EQ((int)ids.size(), n) << "ids are the earned file's keys";
        EXPECT_EQ(run, runs[g]);
        // As many conditions as run rows, so a condition added without a row, or the other way
        // round, shows up here.
        EXPECT_EQ(g_ach_content[g].run_count, runs[g]);
        EXPECT_EQ(set, sets[g]);
    }
    EXPECT_EQ(g_ach_content[0].star_list_count, 41);
    const AchStage *st = g_ach_content[1].stages;
    for (int i = 0; i < ACH_STAGES; i++) {
        // Seven rows to a world, worlds from 1 and stages from 0. Row 10 gives 10 / 7 + 1 = world
        // 2 and 10 % 7 = stage 3; row 48 gives world 7, stage 6.
        int w = i / 7 + 1, s = i % 7;
        EXPECT_EQ(st[i].world, w);
        // The first four stages of worlds 1 to 6 have six star bits, 0x3F, of which the upper
        // three, 0x38, are green. The other rows have four, 0x0F, with 0x0C green. Row 48 has 0 in
        // both, so it adds nothing to sums taken through these masks.
        uint32_t green = i == 48 ? 0 : (w <= 6 && s < 4 ? 0x38 : 0x0C);
        uint32_t full = i == 48 ? 0 : (w <= 6 && s < 4 ? 0x3F : 0x0F);
        EXPECT_EQ(st[i].green, green) << i;
        EXPECT_EQ(st[i].full, full) << i;
    }
}

// Each condition type with its edges, against the second game's stage table unless the
// row says game 0.
TEST(AchTable, ConditionTypes) {
    game_select("twd2");
    // One condition and what judging it must give. In the row, the seventh value is the condition
    // type; the string and the two numbers after it are that type's arguments, and their meaning
    // changes with the type.
    struct Case {
        const char *what;
        int game;
        AchInfo row;
        // Lambdas without captures turn into plain function pointers, so a case can set up its
        // state only through the global g_fake.
        void (*set)();
        bool met;
        // The progress expected beside the verdict. Types without a count give 0 and 0, and world
        // time gives its seconds with a need of 0.
        int have, need;
    };
    // Some of the sums: world 1 has 4 x 3 + 3 x 2 = 18 plain stars, and 0x7 on six stages with 0x1
    // on the last gives 12 + 4 + 1 = 17. Six best times of 600 frames are 3600 frames, 60 s at 60
    // frames a second, which meets a limit of 60 but not 59. Values 1 and 2 read low half first
    // make 0x20001, and high half first 0x10002, just under 0x10003.
    const Case cases[] = {
        {"star won", 1, {"x", "", "", 0, 1, 0, 0, "A", 2, 0}, [] { g_fake.stars["A"] = 2; }, true, 0, 0},
        {"star not won", 1, {"x", "", "", 0, 1, 0, 0, "A", 1, 0}, [] { g_fake.stars["A"] = 2; }, false, 0, 0},
        {"star, first hero's file only", 1, {"x", "", "", 0, 1, 0, 0, "A", 2, 1}, [] { g_fake.stars["A"] = 2; g_fake.orrin = true; }, false, 0, 0},
        {"star, second hero's file", 1, {"x", "", "", 0, 1, 0, 0, "A", 2, 2}, [] { g_fake.stars["A"] = 2; g_fake.orrin = true; }, true, 0, 0},
        {"mask met", 1, {"x", "", "", 0, 1, 0, 1, "A", 0x6, 0}, [] { g_fake.stars["A"] = 0xF; }, true, 2, 2},
        {"mask, filter fails: counts still given", 1, {"x", "", "", 0, 1, 0, 1, "A", 0x6, 2}, [] { g_fake.stars["A"] = 0x2; }, false, 1, 2},
        {"all-of, empty list", 1, {"x", "", "", 0, 1, 0, 2, "", 0, 0}, [] {}, true, 0, 0},
        {"all-of, missing list", 1, {"x", "", "", 0, 1, 0, 2, nullptr, 0, 0}, [] {}, true, 0, 0},
        {"all-of, one of two", 1, {"x", "", "", 0, 1, 0, 2, "A:1  B:2", 0, 0}, [] { g_fake.stars["A"] = 1; }, false, 1, 2},
        {"all-of, stops at a bad entry", 1, {"x", "", "", 0, 1, 0, 2, "A:1 B:x C:1", 0, 0}, [] { g_fake.stars["A"] = 1; }, true, 1, 1},
        {"any-of, empty list", 1, {"x", "", "", 0, 1, 0, 3, "", 0, 0}, [] {}, false, 0, 0},
        {"any-of, one won", 1, {"x", "", "", 0, 1, 0, 3, "A:3 B:1", 0, 0}, [] { g_fake.stars["B"] = 1; }, true, 0, 0},
        {"plain stars, rows 1-48", 1, {"x", "", "", 0, 1, 0, 4, nullptr, 3, 0},
         [] { g_fake.stars["W1S01Zorrel"] = 0x3F; g_fake.stars["W7S07Zorrel"] = 0x1; }, true, 3, 3},
        {"first game: the star list's total, with its filter", 0, {"x", "", "", 0, 1, 0, 4, nullptr, 2, 2},
         [] { g_fake.stars["Stage01Zorrel"] = 3; }, false, 2, 2},
        {"green stars over all 49 rows", 1, {"x", "", "", 0, 1, 0, 5, nullptr, 4, 0},
         [] { g_fake.stars["W1S01Zorrel"] = 0x3F; g_fake.stars["W1S05Zorrel"] = 0x4; }, true, 4, 4},
        {"all stars", 1, {"x", "", "", 0, 1, 0, 6, nullptr, 8, 0}, [] { g_fake.stars["W7S07Zorrel"] = 0xFF; }, true, 8, 8},
        {"medals leave out the 49th", 1, {"x", "", "", 0, 1, 0, 7, nullptr, 2, 0},
         [] { g_fake.medals["W1S01Zorrel"] = 1; g_fake.medals["W7S07Zorrel"] = 1; }, false, 1, 2},
        {"world 7's plain stars", 1, {"x", "", "", 0, 1, 0, 8, nullptr, 7, 0},
         [] { for (int i = 42; i < 48; i++) g_fake.stars[g_ach_content[1].stages[i].name] = 0x3; }, true, 12, 12},
        {"world 1 short of one", 1, {"x", "", "", 0, 1, 0, 8, nullptr, 1, 0},
         [] { for (int i = 0; i < 7; i++) g_fake.stars[g_ach_content[1].stages[i].name] = i < 6 ? 0x7 : 0x1; }, false, 17, 18},
        {"world out of range: need 0", 1, {"x", "", "", 0, 1, 0, 8, nullptr, 9, 0}, [] {}, false, 0, 0},
        {"world time within", 1, {"x", "", "", 0, 1, 0, 9, nullptr, 1, 60},
         [] { for (int i = 0; i < 6; i++) { const char *n = g_ach_content[1].stages[i].name; g_fake.stars[n] = 1; g_fake.best[std::string(n) + ":1"] = 600; } }, true, 60, 0},
        {"world time one frame over", 1, {"x", "", "", 0, 1, 0, 9, nullptr, 1, 59},
         [] { for (int i = 0; i < 6; i++) { const char *n = g_ach_content[1].stages[i].name; g_fake.stars[n] = 1; g_fake.best[std::string(n) + ":1"] = 600; } }, false, 60, 0},
        {"world time, a row without a time", 1, {"x", "", "", 0, 1, 0, 9, nullptr, 1, 9999},
         [] { for (int i = 1; i < 6; i++) { const char *n = g_ach_content[1].stages[i].name; g_fake.stars[n] = 1; g_fake.best[std::string(n) + ":1"] = 60; } }, false, 0, 0},
        {"sum, low half first", 1, {"x", "", "", 0, 1, 0, 10, nullptr, 4, 0x20001}, [] { g_fake.values[4] = 1; g_fake.values[5] = 2; }, true, 0, 0},
        {"sum below", 1, {"x", "", "", 0, 1, 0, 10, nullptr, 4, 0x20002}, [] { g_fake.values[4] = 1; g_fake.values[5] = 2; }, false, 0, 0},
        {"flag with filter", 1, {"x", "", "", 0, 1, 0, 11, nullptr, 9, 1}, [] { g_fake.flags[9] = 1; }, true, 0, 0},
        {"value", 1, {"x", "", "", 0, 1, 0, 12, nullptr, 3, 5}, [] { g_fake.values[3] = 5; }, true, 0, 0},
        {"play word", 1, {"x", "", "", 0, 1, 0, 13, nullptr, 16, 5}, [] { g_fake.play[16] = 4; }, false, 0, 0},
        {"mode", 1, {"x", "", "", 0, 1, 0, 14, nullptr, 3, 0}, [] { g_fake.mode = 3; }, true, 0, 0},
        {"max health without a hero", 1, {"x", "", "", 0, 1, 0, 15, nullptr, 0, 0}, [] {}, false, 0, 0},
        {"final stage with medal", 1, {"x", "", "", 0, 1, 0, 16, nullptr, 2, 0},
         [] { g_fake.stars["W7S07Zorrel"] = 1; g_fake.medals["W7S07Zorrel"] = 1; }, true, 0, 0},
        {"special case of no game", 1, {"x", "", "", 0, 1, 0, 16, nullptr, 0, 0}, [] { g_fake.stars["W7S07Zorrel"] = 1; }, false, 0, 0},
        {"first game: third stage with 7 stars", 0, {"x", "", "", 0, 1, 0, 16, nullptr, 0, 0},
         [] { g_fake.stars["Stage03Zorrel"] = 1; g_fake.stars["Stage09Zorrel"] = 0x3F; }, true, 0, 0},
        {"high half first, strictly between", 1, {"x", "", "", 0, 1, 0, 17, nullptr, 6, 0x10003}, [] { g_fake.values[6] = 1; g_fake.values[7] = 2; }, true, 0, 0},
        {"high half first, zero is not", 1, {"x", "", "", 0, 1, 0, 17, nullptr, 6, 5}, [] {}, false, 0, 0},
        {"best time below", 1, {"x", "", "", 0, 1, 0, 18, "A", 2, 100}, [] { g_fake.best["A:2"] = 99; }, true, 0, 0},
        {"best time none", 1, {"x", "", "", 0, 1, 0, 18, "A", 2, 100}, [] {}, false, 0, 0},
        {"run type is judged at a clear", 1, {"x", "", "", 0, 1, 0, 19, "A", 0, 0}, [] {}, false, 0, 0},
        {"run now, coins", 1, {"x", "", "", 0, 1, 0, 20, nullptr, 0, 10},
         [] { g_fake.running = true; g_fake.run.most_coins = 12; }, true, 12, 10},
        {"run now, both at a fixed 100", 1, {"x", "", "", 0, 1, 0, 20, nullptr, 2, 5},
         [] { g_fake.running = true; g_fake.run.most_coins = 100; g_fake.run.most_bits = 99; }, false, 0, 0},
        {"run now, other stage", 1, {"x", "", "", 0, 1, 0, 20, "B", 1, 1},
         [] { g_fake.running = true; strcpy(g_fake.run.stage, "A"); g_fake.run.most_bits = 5; }, false, 0, 0},
        {"run now, none", 1, {"x", "", "", 0, 1, 0, 20, nullptr, 1, 0}, [] {}, false, 0, 0},
        {"bank", 1, {"x", "", "", 0, 1, 0, 21, nullptr, 100, 0}, [] { g_fake.bank = 150; }, true, 150, 100},
        {"set type never here", 1, {"x", "", "", 0, 1, 0, 22, nullptr, 0, 0}, [] {}, false, 0, 0},
        {"unknown type", 1, {"x", "", "", 0, 1, 0, 40, nullptr, 0, 0}, [] {}, false, 0, 0},
    };
    for (const Case &c : cases) {
        // Cleared before set() runs, so stars or times from an earlier case cannot help a later
        // one to pass.
        g_fake = FakeGame{};
        c.set();
        // No case expects -7, so a condition type that leaves have or need unwritten fails the
        // checks below.
        int have = -7, need = -7;
        EXPECT_EQ(ach_list_met(c.game, &c.row, &have, &need), c.met) << c.what;
        EXPECT_EQ(have, c.have) << c.what;
        EXPECT_EQ(need, c.need) << c.what;
    }
}

// The first pass takes what the save file holds as the starting point; a row is earned later, when
// it goes from unmet to met. Without this, an old save would set off a flood of awards at the
// first pass.
TEST_F(Pass, StartingPointEarnsNothingTheNextStarDoes) {
    // A file that already holds 70 stars, in worlds 3 and 4.
    for (int i = 14; i < 28; i++) g_fake.stars[g_ach_content[1].stages[i].name] = 0x1F;
    pass();
    for (int i = 0; i < ach_count(1); i++) EXPECT_EQ(ach_earned(1, i), 0u) << ach_info(1, i)->id;
    int have = 0, need = 0;
    ASSERT_TRUE(ach_progress(1, row("stars_50"), &have, &need));
    // Fourteen stages with five bits each are 70 stars, but this row counts the three plain ones
    // of a stage: 14 x 3 = 42, still short of 50.
    EXPECT_EQ(have, 42);
    EXPECT_EQ(need, 50);
    EXPECT_FALSE(ach_progress(1, row("first_star"), &have, &need));
    EXPECT_FALSE(ach_progress(0, row("stars_50"), &have, &need)) << "not the running game";
    g_fake.stars["W2S02Zorrel"] = 0x2;  // the next star meets "either of two"
    // The new star changes "any_of" from unmet to met, which earns it. "stars_10" was met before
    // the star and is met after it, so there is no change to reward.
    std::string log = pass();
    EXPECT_NE(ach_earned(1, row("any_of")), 0u);
    EXPECT_EQ(ach_earned(1, row("stars_10")), 0u) << "met at the starting point, and still met";
    EXPECT_EQ(count_of(log, "[achievement] earned \"Either Way\" (seen in play)"), 1) << log;
    EXPECT_EQ(ach_next_popup(), row("any_of"));
}

TEST_F(Pass, AnotherFileIsLoggedOnceAMenuRetakesQuietly) {
    pass();
    // The save file changes while a stage is running. The pass notices, logs it and takes a new
    // starting point, so a bank of 5000 does not earn the row for 1000.
    g_fake.file = 0x2000;
    g_fake.bank = 5000;  // the new file holds a full bank
    std::string log = pass();
    EXPECT_EQ(count_of(log, "another file: what it holds is the starting point"), 1);
    EXPECT_EQ(ach_earned(1, row("bank_1000")), 0u);
    // Nothing changed since the last pass, so the message must not come again.
    log = pass();
    EXPECT_EQ(count_of(log, "another file"), 0);
    // A pass outside a stage lets go of the known file. The next file is then taken without a
    // message, but still as a starting point, so its bank of 99999 earns nothing.
    g_fake.in_stage = false;  // through a menu
    pass();
    g_fake.in_stage = true;
    g_fake.file = 0x3000;
    g_fake.bank = 99999;
    log = pass();
    EXPECT_EQ(count_of(log, "another file"), 0) << "the pass before saw no stage";
    EXPECT_EQ(ach_earned(1, row("bank_9999")), 0u);
}

TEST_F(Pass, OffJudgesNothingAndOnStartsAfresh) {
    // While the setting is off the bank reaches 5000. Had that pass been judged or kept, turning
    // achievements on again could earn the row for 1000.
    g_settings.achievements = false;
    g_fake.bank = 5000;
    pass();
    // Null is allowed for both counts when only the answer matters.
    EXPECT_FALSE(ach_progress(1, row("bank_1000"), nullptr, nullptr));
    g_settings.achievements = true;
    pass();  // the starting point
    EXPECT_EQ(ach_earned(1, row("bank_1000")), 0u);
    g_fake.bank = 20000;
    // achievements_frame is called directly here because pass() would move the clock by the full
    // half second. The bank of 20000 is picked up by the pass() after it, 0.6 s after the starting
    // point.
    s_now += 100000000ull;  // within half a second: no pass
    achievements_frame();
    EXPECT_EQ(ach_earned(1, row("bank_9999")), 0u);
    pass();
    EXPECT_NE(ach_earned(1, row("bank_9999")), 0u);
}

TEST_F(Pass, TestAidEarnsAtItsPass) {
    // The number is the pass at which the row is earned and the id follows the colon: nothing
    // after two passes, the award at the third.
    setenv("VXRECOMP_ACH_EARN", "3:first_star", 1);
    pass();
    pass();
    EXPECT_EQ(ach_earned(1, row("first_star")), 0u);
    std::string log = pass();
    EXPECT_NE(ach_earned(1, row("first_star")), 0u);
    EXPECT_EQ(count_of(log, "(VXRECOMP_ACH_EARN)"), 1);
    // The environment belongs to the whole process, so a variable left set would reach the tests
    // that run after this one.
    unsetenv("VXRECOMP_ACH_EARN");
}

TEST_F(Pass, ClearJudgesRunRowsInOrder) {
    // Made-up conditions, one per rule under test, so the expected results do not depend on the
    // real tables. The last number of a row in the list below is an index into this array.
    static const RunCondition runs[] = {
        {10.0f, -1, -1, 0, 0, 0, 0, 0, 0, -1, 0, -1, 0, 0},  // under 10 s
        {0.0f, 5, -1, 0, 0, 0, 1, 0, 0x4, -1, 0, 2, 1, 0},   // few jumps, no death, no mode 2, mode 2 once
        {0.0f, -1, -1, 0, 0, 0, 0, 0, 0, -1, 0, -1, 0, 2},   // the second hero's file
    };
    // For a run row the string is the stage and the first number the star, with 0 taking whichever
    // star was won. The "other" row names stage T and reuses condition 0, so its stage alone has
    // to keep it out.
    static const AchInfo rows[] = {
        {"any_star", "Any Star", "", 0, 1, 0, ACH_RUN, "S", 0, 0},
        {"star_two", "Star Two", "", 0, 1, 0, ACH_RUN, "S", 2, 1},
        {"other", "Other", "", 0, 1, 0, ACH_RUN, "T", 0, 0},
        {"orrin", "Orrin", "", 0, 1, 0, ACH_RUN, "S", 0, 2},
    };
    static const char *const groups[] = {"G", nullptr};
    static const AchGameContent content = {rows, 4, groups, runs, 3, 0, nullptr, nullptr, 0};
    ach_content_override(1, &content);
    // Starts zeroed, so the run has no deaths and no modes entered until the test sets them.
    RunRecord run{};
    strcpy(run.stage, "S");
    run.star = 2;
    // 600 frames at 60 a second are exactly 10.0 s, and the limit asks for less; 599 frames, set
    // further down, are about 9.98 s and pass.
    run.frames = 600;  // exactly 10 s: too slow
    // Exactly the limit of row 1, which therefore includes its own value, unlike the time limit of
    // row 0.
    run.jumps = 5;
    run.mode_entries[2] = 1;
    testing::internal::CaptureStderr();
    // Judges the rows for stage S against this one run. Row 0 fails on time, row 1 meets all its
    // terms, and row 3 fails because the fake is not on the second hero's file.
    ach_on_clear(&run);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ach_earned(1, 0), 0u);
    EXPECT_NE(ach_earned(1, 1), 0u);
    EXPECT_EQ(ach_earned(1, 2), 0u);
    EXPECT_EQ(ach_earned(1, 3), 0u);
    // Compares positions in the log to show that the rows are judged in table order, with failed
    // and earned ones mixed rather than grouped.
    size_t slow = log.find("any_star: not this time"), won = log.find("earned \"Star Two\" (a star's run)"),
           orrin = log.find("orrin: not this time");
    ASSERT_NE(slow, std::string::npos) << log;
    ASSERT_NE(won, std::string::npos) << log;
    ASSERT_NE(orrin, std::string::npos) << log;
    EXPECT_LT(slow, won);
    EXPECT_LT(won, orrin);
    // A row for another stage is passed over without even a "not this time" line.
    EXPECT_EQ(count_of(log, "other"), 0);
    run.frames = 599;
    // 0x4 is the bit for mode 2. Row 1's condition forbids it, but row 0's forbids no mode, so
    // with the faster time row 0 is now earned.
    run.modes_entered = 0x4;  // a forbidden mode does not stop row 0
    ach_on_clear(&run);
    EXPECT_NE(ach_earned(1, 0), 0u);
    // Puts the real table back; the override is global and would otherwise stay for later tests.
    ach_content_override(1, nullptr);
}

}  // namespace
