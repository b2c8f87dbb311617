// Skipping scenes and movies, counted in presented frames through a clock of the
// test's own, with a cutscene director laid out in guest memory.
#include "input/game.h"
#include "input/skip.h"

#include "kernel_fixture.h"
#include "settings.h"

#include <gmock/gmock.h>

#include <cstring>
#include <string>

namespace {

constexpr uint64_t kA = 1, kPlus = 1 << 10;

class Skip : public ::testing::Test {
  protected:
    static uint64_t clock() { return s_frame; }
    void SetUp() override {
        kt::window();
        ASSERT_TRUE(game_select("twd2"));
        skip_test_reset();
        skip_test_clock(clock);
        s_frame = 100;
        director = kt::scratch(0x1000);
        kt::poke(director, 0xD1EC7041);
        name("Opening");
        rt_demo_director(director);
    }
    void TearDown() override { skip_test_clock(nullptr); }
    void name(const char *text) {
        strcpy(reinterpret_cast<char *>(director + 0x800), text);
        uint64_t at = director + 0x800;
        memcpy(reinterpret_cast<void *>(director + 0x60), &at, 8);
    }
    void playing(bool on) { *reinterpret_cast<uint8_t *>(director + 0x1A) = on; }
    // One presented frame with the controller read once in it.
    uint64_t step(uint64_t buttons) {
        s_frame++;
        skip_frame();
        return skip_input(buttons);
    }
    static inline uint64_t s_frame;
    uint64_t director = 0;
};

TEST_F(Skip, PlusSkipsAfterElevenFramesAndOnlyWhenNew) {
    step(kPlus); // held before the scene
    testing::internal::CaptureStderr();
    playing(true);
    for (int i = 0; i < 12; i++) EXPECT_EQ(step(kPlus), 0u) << "Plus is hidden, never skips while held";
    EXPECT_FALSE(skip_running());
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("[state] a scene: Opening\n"));
    step(0);

    playing(false);
    for (int i = 0; i < 3; i++) step(0);
    playing(true);
    step(0); // a new scene begins here
    for (int i = 0; i < 9; i++) step(0);
    EXPECT_EQ(step(kPlus), 0u);
    EXPECT_FALSE(skip_running()) << "10 frames in";
    EXPECT_TRUE(skip_hint());
    step(0);
    testing::internal::CaptureStderr();
    step(kPlus);
    EXPECT_TRUE(skip_running()) << "11 frames in";
    EXPECT_EQ(game_speed(), 0u);
    speed_hold(true);
    EXPECT_EQ(game_speed(), 0u) << "a skip goes before fast-forward";
    speed_hold(false);
    // The game sees A on 3 reads of every 8.
    std::string pattern;
    for (int i = 0; i < 16; i++) pattern += skip_input(kPlus) ? 'A' : '.';
    EXPECT_EQ(pattern, "AA.....AAA.....A");
    playing(false);
    for (int i = 0; i < 5; i++) step(0);
    EXPECT_FALSE(skip_running());
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::AllOf(testing::HasSubstr("[skip] the scene\n"),
                                                                        testing::HasSubstr("[skip] over after 5 frames\n")));
}

TEST_F(Skip, ConversationAndGivingUp) {
    name("TalkDemo");
    playing(true);
    for (int i = 0; i < 20; i++) step(0);
    EXPECT_EQ(step(kPlus | kA), kPlus | kA) << "the conversation passes everything";
    EXPECT_FALSE(skip_running());
    EXPECT_FALSE(skip_hint());

    playing(false);
    step(0);
    step(0);
    name("Long");
    playing(true);
    for (int i = 0; i < 11; i++) step(0);
    step(kPlus);
    ASSERT_TRUE(skip_running());
    testing::internal::CaptureStderr();
    for (int i = 0; i < 10800; i++) step(0);
    EXPECT_TRUE(skip_running());
    step(0);
    EXPECT_FALSE(skip_running());
    EXPECT_EQ(game_speed(), 1u);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("[skip] given up: the scene goes on\n"));
}

TEST_F(Skip, MoviesSkipWithPlusOrLateA) {
    EXPECT_FALSE(rt_skip_movie()); // the movie begins
    for (int i = 0; i < 120; i++) {
        s_frame++;
        rt_skip_movie();
    }
    EXPECT_EQ(skip_input(kA), kA);
    EXPECT_FALSE(rt_skip_movie()) << "A at 120 frames only starts the hint";
    EXPECT_TRUE(skip_hint());
    s_frame++;
    skip_input(0);
    EXPECT_EQ(skip_input(kA), kA);
    EXPECT_TRUE(rt_skip_movie()) << "121 frames";
    EXPECT_FALSE(rt_skip_movie()) << "once";
    s_frame += 3;
    EXPECT_FALSE(rt_skip_movie()) << "a gap of 3 frames: a new movie";
    skip_input(0);
    EXPECT_EQ(skip_input(kPlus), 0u);
    EXPECT_TRUE(rt_skip_movie());
    s_frame += 3;
    EXPECT_EQ(skip_input(kPlus | kA), kPlus | kA) << "no movie, no scene: unchanged";
}

TEST_F(Skip, DirectorAndNamePointersOutsideTheWindow) {
    uint64_t far = 0x8000000000ull;
    memcpy(reinterpret_cast<void *>(director + 0x60), &far, 8);
    playing(true);
    testing::internal::CaptureStderr();
    step(0);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("[state] a scene: ?\n"));
    // A name running into a page never committed ends there.
    uint64_t page = kt::scratch(0x2000);
    memset(reinterpret_cast<void *>(page), 'n', 0x1000);
    uint64_t near_end = page + 0x1000 - 20;
    memcpy(reinterpret_cast<void *>(director + 0x60), &near_end, 8);
    playing(false);
    for (int i = 0; i < 3; i++) step(0);
    playing(true);
    testing::internal::CaptureStderr();
    step(0);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("[state] a scene: nnnnnnnnnnnnnnnnnnnn"));
    rt_demo_director(far);
    playing(false);
    for (int i = 0; i < 3; i++) step(0);
    playing(true);
    testing::internal::CaptureStderr();
    step(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a director outside the window is no director";
    kt::poke(director, 0xD1EC7041);
    rt_demo_director(director);
    kt::poke(director, 0x12345);
    step(0);
    step(0);
    step(0);
    testing::internal::CaptureStderr();
    step(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "its first word changed: another object";
}

} // namespace
