// The game table and the place read from guest memory: name lengths, the place line,
// presence texts, the crash note, the warp and teleport aids, the hooks. The scene
// record lives in scratch guest memory named by a content table of the test's own;
// the hero's chain hangs from its names block.
#include "achievements/achievements.h"
#include "input/content.h"
#include "input/game.h"
#include "input/state.h"

#include "kernel_fixture.h"
#include "scene_rows.h"
#include "settings.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <cstring>
#include <string>

// The place lines alone: the run tracker of the achievements' frame has its own tests.
void achievements_frame(void) {}

namespace {

using testing::HasSubstr;

// Each test works on a scene record in scratch guest memory at base, with the names block 0x1000
// above it. place() rewrites that block, where() and presence() ask the game code what it reads
// there, and tests that need a broken or longer pointer chain patch the memory by hand.
class Game : public ::testing::Test {
  protected:
    // The rows are filled before they are handed over, and the second game is selected before the
    // first place is written, so each test starts from scene Game, stage W1S03Zorrel, star 2.
    void SetUp() override {
        kt::window();
        base = kt::scratch(0x4000);
        scene_rows(rows, base);
        game_content_override(rows);
        ASSERT_TRUE(game_select("twd2"));
        scene_link_names(base);
        place("Game", "W1S03Zorrel", 2);
    }
    // The rows live in the fixture, so the override ends before they are destroyed.
    void TearDown() override { game_content_override(nullptr); }
    char *names() { return reinterpret_cast<char *>(base + 0x1000); }
    // Clearing the block first ends both names with zeros and empties the slots that the warp
    // tests fill from byte 128 on. The scene goes to byte 0, the stage to byte 64 and the star to
    // byte 128, so a scene longer than 64 characters would run into the stage.
    void place(const std::string &scene, const std::string &stage, uint32_t star) {
        memset(names(), 0, 0x400);
        memcpy(names(), scene.data(), scene.size());
        memcpy(names() + 64, stage.data(), stage.size());
        memcpy(names() + 128, &star, 4);
    }
    std::string where() {
        char scene[32], stage[32];
        int star;
        if (!game_where(scene, stage, &star)) return "unknown";
        return std::string(scene) + "|" + stage + "|" + std::to_string(star);
    }
    std::string presence() {
        char text[128];
        return game_presence(text, sizeof text) ? text : "none";
    }
    GameContent rows[2];
    uint64_t base = 0;
};

TEST(GameTable, SelectIsExact) {
    EXPECT_STREQ(game_info()->id, "twd1");
    EXPECT_FALSE(game_select("TWD2"));
    EXPECT_FALSE(game_select(nullptr));
    // The two refused selections leave the first game in place.
    EXPECT_STREQ(game_info()->id, "twd1");
    EXPECT_TRUE(game_select("twd2"));
    EXPECT_EQ(game_info()->title_id, 0x0100C61D05B2E000ull);
}

// Scene and stage fail differently: 32 characters, an empty text or a control character in the
// scene make the whole place unknown, but a stage of 32 characters or with byte 0x7F is only left
// empty and the star still counts.
TEST_F(Game, NameLengthsAndPointers) {
    std::string s31(31, 's'), s32(32, 's');
    struct Case {
        std::string scene, stage;
        uint32_t star;
        std::string expected;
    } cases[] = {
        {"Game", "W1S03Zorrel", 2, "Game|W1S03Zorrel|2"},
        {s31, "x", 7, s31 + "|x|7"},
        {s32, "x", 7, "unknown"},
        {"", "x", 7, "unknown"},
        {"Ga\tme", "x", 7, "unknown"},
        {"Game", s32, 4, "Game||4"},
        {"Game", "St\x7fge", 4, "Game||4"},
    };
    for (const Case &c : cases) {
        place(c.scene, c.stage, c.star);
        EXPECT_EQ(where(), c.expected) << c.scene << " / " << c.stage;
    }
    place("Game", "W1S03Zorrel", 2);
    uint64_t outside = 0x7740000000ull;
    // This pointer, at base + 0x148, leads to the names block. With an address outside the window
    // in it the reader must give up instead of following it.
    memcpy(reinterpret_cast<void *>(base + 0x100 + 0x48), &outside, 8);
    EXPECT_EQ(where(), "unknown");
    uint64_t reserved = 0x7700000000ull; // in the window, never committed
    memcpy(reinterpret_cast<void *>(base + 0x100 + 0x48), &reserved, 8);
    EXPECT_EQ(where(), "unknown");
    EXPECT_FALSE(plat_is_committed(reserved, 1)) << "reading the place commits nothing";
    // The pointer still leads to uncommitted memory, so the note comes out without a place: the
    // empty stage leaves the space before the comma, and the star is 0.
    testing::internal::CaptureStderr();
    game_crash_note();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[crash] playing Tumbleweald 2: not started , star 0\n");
    EXPECT_STREQ(game_level_name(), "?");
    EXPECT_FALSE(game_select("twd3"));
}

TEST_F(Game, PlaceLineAndCrashNote) {
    struct Case {
        std::string stage;
        uint32_t star;
        const char *line;
    } cases[] = {
        {"W1S03Zorrel", 0, "[state] Game, W1S03Zorrel\n"},
        {"W1S03Zorrel", 20, "[state] Game, W1S03Zorrel\n"},
        {"W1S03Zorrel", 19, "[state] Game, W1S03Zorrel, star 19\n"},
        {"", 3, "[state] Game, star 3\n"},
    };
    // Stars 0 and 20 are left out of the line, 19 is printed. The star 20 row thus makes the same
    // line as the star 0 row before it and logs nothing, so the order of the rows matters.
    for (const Case &c : cases) {
        place("Game", c.stage, c.star);
        testing::internal::CaptureStderr();
        game_note_place();
        game_note_place();
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, c.star == 20 ? "" : c.line) << "logged once, only when it changes: " << c.star;
    }
    place("Game", "W6S10Zorrel", 5);
    testing::internal::CaptureStderr();
    game_crash_note();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[crash] playing Tumbleweald 2: Game W6S10Zorrel, star 5\n");
    EXPECT_TRUE(game_tilts());
    EXPECT_STREQ(game_level_name(), "W6S10Zorrel");
    // The names block still holds a readable place here; the flag alone makes the note say not
    // started and takes the presence away.
    g_start_screen = 1;
    testing::internal::CaptureStderr();
    game_crash_note();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("not started"));
    EXPECT_EQ(presence(), "none");
    g_start_screen = 0;
}

TEST_F(Game, PresenceTexts) {
    struct Case {
        std::string scene, stage;
        uint32_t star;
        std::string text;
    } cases[] = {
        {"Game", "W1S03Zorrel", 2, "In World 1-3, star 2"},
        {"Game", "W1S03Zorrel", 10, "In World 1-3"},
        {"Game", "WorldMap01Zorrel", 3, "On the map of World 1"},
        {"Game", "WorldMap07Zorrel", 3, "On the map of World S"},
        {"Game", "HomeHubZorrel", 3, "In Meadow Home"},
        {"Game", "UnlistedZorrel", 3, "In UnlistedZorrel, star 3"},
        {"Title", "W1S03Zorrel", 2, "none"},
        {"Game", "W1S03", 2, "none"},
    };
    // Star 10 is left out of the presence text. A stage name the table lacks is shown as it stands
    // if it ends like UnlistedZorrel, but the bare W1S03 gives no text.
    for (const Case &c : cases) {
        place(c.scene, c.stage, c.star);
        EXPECT_EQ(presence(), c.text) << c.stage;
    }
    int count = 0;
    game_presence_rows(&count);
    // Pins the size of the presence table: adding or removing a row means changing this number.
    EXPECT_EQ(count, 94);
}

TEST_F(Game, WarpToAStageWithoutAStar) {
    setenv("VXRECOMP_WARP", "W4S02Zorrel", 1);
    EXPECT_TRUE(rt_no_prologue());
    strcpy(names() + 200, "short"); // slots from 128: too short to be a stage
    strcpy(names() + 256, "W1S04Zorrel");
    testing::internal::CaptureStderr();
    game_note_place();
    // A setting without a star warps to star 1. The slot at names() + 256 is logged in hex as
    // +100, and its old star reads 0 because place() cleared the block.
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("[state] warp: W1S04Zorrel (next, at +100, star 0) -> W4S02Zorrel star 1\n"));
    EXPECT_STREQ(names() + 256, "W4S02Zorrel");
    // The star goes into two neighbouring words 64 bytes before the stage name, here at bytes 192
    // and 196.
    uint32_t stars[2];
    memcpy(stars, names() + 256 - 64, 8);
    EXPECT_EQ(stars[0], 1u);
    EXPECT_EQ(stars[1], 1u);
    // The warp is spent after one use, so the next stage in the same slot stays.
    strcpy(names() + 256, "W1S05Zorrel");
    testing::internal::CaptureStderr();
    game_note_place();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::Not(HasSubstr("warp")));
}

TEST_F(Game, WarpRefusesTheHub) {
    setenv("VXRECOMP_WARP", "W4S02Zorrel:3", 1);
    testing::internal::CaptureStderr();
    game_note_place();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::Not(HasSubstr("warp")))
        << "no slot yet: armed for the next frame";
    // Byte 128 is the first slot and also where place() put the star, which this overwrites.
    strcpy(names() + 128, "HomeHubZorrel");
    testing::internal::CaptureStderr();
    game_note_place();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("take a new file"));
    EXPECT_STREQ(names() + 128, "HomeHubZorrel");
}

TEST_F(Game, TeleportStepsMoveTheHero) {
    // Frames come from the renderer's count, 0 without one: a step at frame 0 acts.
    setenv("VXRECOMP_TELEPORT", "0:10,20.5,-30:2;bad;0:1,2,3", 1);
    // The hero's chain of the second game from the names block.
    uint64_t hero = base + 0x2000, l1 = base + 0x3000, l2 = base + 0x3100, l3 = base + 0x3200;
    auto put = [](uint64_t at, uint64_t value) { memcpy(reinterpret_cast<void *>(at), &value, 8); };
    // The chain runs from the names block + 0x148 to l1, from l1 + 0x20 to l2, from l2 + 0xA8 to
    // l3 and from l3 + 0x20 to the hero, whose position is three floats at + 0x1C.
    put(base + 0x1000 + 0x148, l1);
    put(l1 + 0x20, l2);
    put(l2 + 8 * 0x15, l3);
    put(l3 + 0x20, hero);
    testing::internal::CaptureStderr();
    game_note_place();
    float at[3];
    memcpy(at, reinterpret_cast<void *>(hero + 0x1C), 12);
    // One call leaves the hero at the first step's place, not at the 1, 2, 3 of the last step,
    // which names the same frame. The log shows 20.5 as 20, so the exact values are checked in
    // memory.
    EXPECT_FLOAT_EQ(at[0], 10);
    EXPECT_FLOAT_EQ(at[1], 20.5f);
    EXPECT_FLOAT_EQ(at[2], -30);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("[state] teleport: Tavik at 10 20 -30 (frame 0)\n"));
    put(base + 0x1000 + 0x148, 0);
    unsetenv("VXRECOMP_TELEPORT");
}

TEST_F(Game, HooksReadTheirSettings) {
    g_settings.cheat_lives = true;
    // The lives setting answers to number 1 alone among the three numbers asked.
    EXPECT_EQ(rt_cheat(0), 0);
    EXPECT_EQ(rt_cheat(1), 1);
    EXPECT_EQ(rt_cheat(3), 0);
    EXPECT_EQ(rt_mod(), 0);
    unsetenv("VXRECOMP_WARP");
    EXPECT_FALSE(rt_no_prologue());
}

} // namespace
