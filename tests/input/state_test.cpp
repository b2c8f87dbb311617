// The game-state readers and the run tracker over a fixture that lays out the game's
// objects in scratch guest memory: the scene record and names block, the save-data
// holder chain with its type words, the stage list and star records, the bank, the
// hero chain, the coin record and the game's run record.
#include "achievements/achievements.h"
#include "input/content.h"
#include "input/game.h"
#include "input/state.h"

#include "kernel_fixture.h"
#include "scene_rows.h"

#include <gmock/gmock.h>

#include <cstring>
#include <string>
#include <vector>

namespace {
// Holds a copy of every record handed to ach_on_clear(), so a test can count clears and still
// check an earlier one after more frames. SetUp() empties it because it outlives each fixture.
std::vector<RunRecord> s_clears;
}
void ach_on_clear(const struct RunRecord *run) { s_clears.push_back(*run); }

namespace {

using testing::HasSubstr;

// Offsets of each object from the fixture's base.
enum : uint64_t {
    // The gaps are part of the layout. Stage records and stage names are 0x40 apart and star
    // records 0x200 per stage, so the 0x1000 bytes from kStarRecords hold eight stages before they
    // would run into kStageNames. A new object has to fit below the 0x10000 bytes that SetUp()
    // clears.
    kScene = 0x100, kB = 0x200, kQ = 0x300, kD = 0x400, kHolder = 0x500, kFlagOwner = 0x600, kDescriptor = 0x680,
    kFlags = 0x700, kValues = 0x800, kValueArray = 0x900, kPlay = 0xA00, kStages = 0xB00, kStageArray = 0xB80,
    kNames = 0x1000, kSlots = 0x1800, kBank = 0x1900, kBankCount = 0x1980, kL1 = 0x2000, kL2 = 0x2100,
    kL3 = 0x2300, kCoins = 0x2400, kRun1 = 0x2800, kRun2 = 0x2880, kRun3 = 0x2900, kRun4 = 0x2A00,
    kHero = 0x3000, kStageRecords = 0x5000, kStarRecords = 0x6000, kStageNames = 0x7000,
};

// A test calls build() first, since it selects the game and sets the offsets that place() and
// hero() write through, then changes single words and calls the readers or track(). Offsets count
// from base; the readers return full addresses, hence the base + ... in the expectations.
class State : public ::testing::Test {
  protected:
    void SetUp() override {
        kt::window();
        // The scratch block is taken once for the whole process and cleared for each test, so
        // objects keep their addresses from test to test but none of their contents.
        static uint64_t scratch = kt::scratch(0x10000);
        base = scratch;
        memset(reinterpret_cast<void *>(base), 0, 0x10000);
        scene_rows(rows, base);
        // The override is handed the fixture's own array, so TearDown() takes it back before that
        // array goes away.
        game_content_override(rows);
        s_clears.clear();
    }
    void TearDown() override {
        game_content_override(nullptr);
        game_select("twd1");
    }
    void put(uint64_t offset, uint64_t value) { memcpy(reinterpret_cast<void *>(base + offset), &value, 8); }
    void put32(uint64_t offset, uint32_t value) { memcpy(reinterpret_cast<void *>(base + offset), &value, 4); }
    void put16(uint64_t offset, uint16_t value) { memcpy(reinterpret_cast<void *>(base + offset), &value, 2); }
    void put8(uint64_t offset, uint8_t value) { *reinterpret_cast<uint8_t *>(base + offset) = value; }
    // Stores the full address base + to, as the game's own pointers would be. Nothing is rounded:
    // an odd `to` makes a link that breaks the multiple-of-8 rule, which the last test relies on.
    void link(uint64_t from, uint64_t to) { put(from, base + to); }

    // The whole layout for game `game` (0 "twd1", 1 "twd2").
    void build(int game) {
        ASSERT_TRUE(game_select(game ? "twd2" : "twd1"));
        const GameContent &row = rows[game];
        // Has to be set before place() below, which finds the stage name and the star number by
        // it.
        stage_offset = row.stage_offset;
        link(0, kScene);
        link(kScene + 0x18, kB);
        link(kScene + 0x48, kNames);
        place("Game", "W1S01Zorrel", 1);
        link(kB + 0x10, kQ);
        link(kQ + 0x18, kD);
        link(kD, kHolder);
        // The holder's first four words lead to the flag owner, the value list, the play record
        // and the stage list, in that order.
        link(kHolder, kFlagOwner);
        link(kHolder + 8, kValues);
        link(kHolder + 16, kPlay);
        link(kHolder + 24, kStages);
        // The first word of each of these objects is its type, taken from the selected game's row.
        // The search compares it, so an object with a wrong word here makes zorrel_look() fail
        // even when every link is good.
        put(kFlagOwner, row.state_types[0]);
        link(kFlagOwner + 8, kDescriptor);
        link(kDescriptor, kFlags);
        // 40 flags take five bytes, with flag 39 the top bit of the last one. The 30 values set
        // below are 16 bits each.
        put32(kDescriptor + 8, 40);
        put(kValues, row.state_types[1]);
        link(kValues + 8, kValueArray);
        put32(kValues + 0x10, 30);
        put(kPlay, row.state_types[2]);
        put(kStages, row.state_types[3]);
        link(kStages + 8, kStageArray);
        put32(kStages + 0x18, 0);
        link(kQ + 0x10, kSlots);
        link(kSlots + 8, kFlags); // a slot of another kind comes first
        link(kSlots + 16, kBank);
        put(kBank, row.state_types[4]);
        link(kBank + 0x20, kBankCount);
        put16(kBankCount, 77);
        // The hero chain and the coin record.
        uint32_t link1 = game ? 0x148 : 0xC8, slot = game ? 0x15 : 0x14, link3 = game ? 0x20 : 0x18;
        link(kNames + link1, kL1);
        link(kL1 + 0x20, kL2);
        link(kL2 + 8 * slot, kL3);
        link(kL3 + link3, kHero);
        link(kL2 + 0x120, kCoins);
        // The game's run record.
        link(kB, kRun1);
        link(kRun1 + 0x20, kRun2);
        link(kRun2 + 0x30, kRun3);
        link(kRun3 + 0x20, kRun4);
        mode_at = game ? 0x8D8 : 0x57C;
        health_at = game ? 0x890 : 0x528;
        max_at = game ? 0x2FC : 0x588;
    }
    uint64_t run_record() const { return ach_game_now() ? kRun4 : kRun1; }
    // The old text is cleared first because the names are copied without a terminator. Without
    // that, placing "W1S01" over "W1S01Zorrel" would leave the longer name standing. The block
    // holds the scene name, the stage name and the star number, each stage_offset bytes after the
    // one before.
    void place(const std::string &scene, const std::string &stage, uint32_t star) {
        memset(reinterpret_cast<void *>(base + kNames), 0, 3 * stage_offset);
        memcpy(reinterpret_cast<void *>(base + kNames), scene.c_str(), scene.size());
        memcpy(reinterpret_cast<void *>(base + kNames + stage_offset), stage.c_str(), stage.size());
        put32(kNames + 2 * stage_offset, star);
    }
    // Stage record i named `name`; "twd2" with `stars` star records.
    uint64_t stage(int i, const std::string &name, int stars = 0) {
        uint64_t record = kStageRecords + 0x40 * (uint64_t)i, text = kStageNames + 0x40 * (uint64_t)i,
                 star = kStarRecords + 0x200 * (uint64_t)i;
        memcpy(reinterpret_cast<void *>(base + text), name.c_str(), name.size() + 1);
        link(kStageArray + 8 * (uint64_t)i, record);
        link(record, text);
        link(record + 0x10, star);
        put32(record + 0x18, (uint32_t)stars);
        put32(kStages + 0x18, (uint32_t)i + 1);
        return record;
    }
    // Stars count from 1 and take 16 bytes each: star 3 of stage 1 is at 0x6000 + 0x200 + 0x20 =
    // 0x6220. A stage has room for 32.
    uint64_t star(int stage_index, int n) const { return kStarRecords + 0x200 * (uint64_t)stage_index + 16 * (uint64_t)(n - 1); }
    // Health is written as 32 bits and the mode as 16, at the offsets build() chose for the game.
    // A health of -1 becomes 0xFFFFFFFF and reads back as -1, the same value zr_health() gives
    // when there is no hero.
    void hero(int health, int mode) {
        put32(kHero + health_at, (uint32_t)health);
        put16(kHero + mode_at, (uint16_t)mode);
    }
    // One call stands for one frame of the game: the run's frame count goes up by one with each
    // call in a followed stage. The result is only what that frame logged.
    std::string track() {
        testing::internal::CaptureStderr();
        zorrel_track();
        return testing::internal::GetCapturedStderr();
    }

    GameContent rows[2];
    uint64_t base = 0;
    uint32_t stage_offset = 32;
    uint64_t mode_at = 0, health_at = 0, max_at = 0;
};

TEST_F(State, PointerRuleAtTheTopOfTheWindow) {
    EXPECT_TRUE(zr_ok(0x773FFFFEF8ull, 0));
    EXPECT_FALSE(zr_ok(0x773FFFFEF8ull, 8));
    EXPECT_FALSE(zr_ok(0x7000000004ull, 0));    // not a multiple of 8
    EXPECT_FALSE(zr_ok(0x6FFFFFFFF8ull, 0));    // below the window
    EXPECT_TRUE(zr_ok(0x6FFFFFFFF8ull, 8));     // the offset brings it in
    // The sum would wrap to 0x7000000008, which is aligned and inside the window, so a check of
    // the sum alone would accept it.
    EXPECT_FALSE(zr_ok(0xFFFFFFFFFFFFFFF8ull, 0x7000000010ull)); // no wrap-around
    // Backs the last page of the window with real memory, so that the read below tests the rule at
    // the last accepted address and not a missing page. It is static because the page needs
    // committing only once.
    static bool top = plat_commit(0x773FFFF000ull, 0x1000);
    ASSERT_TRUE(top);
    uint64_t v = 1;
    memcpy(reinterpret_cast<void *>(0x773FFFFEF8ull), &v, 8);
    EXPECT_TRUE(zr_read(0x773FFFFEF8ull, 0, &v, 8));
    EXPECT_EQ(v, 1u);
    // v still holds 1 from the good read, so the 0 checked next shows that a refused read clears
    // its destination.
    EXPECT_FALSE(zr_read(0x773FFFFEF8ull, 8, &v, 8));
    EXPECT_EQ(v, 0u);
}

TEST_F(State, LookFindsTheSaveFileAndItsData) {
    build(0);
    put8(kHolder + 0x48, 'O');
    uint64_t id = 0;
    ASSERT_TRUE(zorrel_look(&id));
    // The byte at holder + 0x48 goes into the top byte of the id, which is clear in a window
    // address. With that byte 0 the id is the plain holder address, as the next test expects.
    EXPECT_EQ(id, (base + kHolder) ^ (uint64_t('O') << 56));
    EXPECT_TRUE(zr_orrin_file());
    // Flag n is bit n % 8 of byte n / 8: byte 4 starts at flag 32, and 0x81 sets its bits 0 and 7.
    put8(kFlags + 4, 0x81); // flags 32 and 39
    EXPECT_EQ(zr_flag(32), 1);
    EXPECT_EQ(zr_flag(39), 1);
    EXPECT_EQ(zr_flag(33), 0);
    EXPECT_EQ(zr_flag(-1), 0);
    put8(kFlags + 5, 0xFF);
    EXPECT_EQ(zr_flag(40), 0); // the count is 40
    put16(kValueArray + 2 * 29, 1234);
    // A value is really stored just past the count of 30, so the 0 read for index 30 comes from
    // the limit and not from empty memory.
    put16(kValueArray + 2 * 30, 999);
    EXPECT_EQ(zr_value(29), 1234);
    EXPECT_EQ(zr_value(30), 0);
    put16(kPlay + 6, 0x1234);
    EXPECT_EQ(zr_play_u16(6), 0x1234);
    // The 16-bit word at 6 is little-endian, so byte 7 is its high half, 0x12.
    EXPECT_EQ(zr_play_u8(7), 0x12);
    EXPECT_EQ(zr_bank(), 77);

    // Outside a stage of play there is no save file to name.
    place("Title", "W1S01Zorrel", 1);
    EXPECT_FALSE(zorrel_look(&id));
    EXPECT_EQ(id, 0u);
    // The scene is right here but the stage name lacks its "Zorrel" ending, and that alone makes
    // the look fail and the id 0.
    place("Game", "W1S01", 1);
    EXPECT_FALSE(zorrel_look(&id));
}

TEST_F(State, CountsAtTheirLimits) {
    struct Case {
        uint32_t flags, values;
        // The largest counts accepted are 4095 flags and 1023 values, and no flags or values at
        // all is still a valid file. Each refused case puts only one count over its limit.
        bool found;
    } cases[] = {{4095, 1023, true}, {4096, 10, false}, {10, 1024, false}, {0, 0, true}};
    build(1);
    for (const Case &c : cases) {
        put32(kDescriptor + 8, c.flags);
        put32(kValues + 0x10, c.values);
        uint64_t id;
        EXPECT_EQ(zorrel_look(&id), c.found) << c.flags << " flags, " << c.values << " values";
        EXPECT_EQ(id, c.found ? base + kHolder : 0);
    }
    EXPECT_FALSE(zr_orrin_file()); // the second game has no second hero's file
}

TEST_F(State, FlagOwnerBehindOneMoreLink) {
    // The holder's first word may name an object whose second word is the flag owner.
    build(1);
    put(kHolder, base + 0x1400);
    // 0x1111 is not the flag owner's type, so the search has to go on to the second word.
    put(0x1400, 0x1111);
    link(0x1408, kFlagOwner);
    EXPECT_TRUE(zorrel_look(nullptr));
}

TEST_F(State, BreakingAnyLinkGivesTheNeutralValue) {
    struct Case {
        const char *what;
        uint64_t slot;
        uint64_t value; // written over the slot: 0 or an address breaking the rule
        int reader;     // 0 the holder search, 1 the hero, 2 the run record, 3 the bank, 4 coins
    } cases[] = {
        {"global", 0, 0, 0},
        {"scene record misaligned", 0, 0x7000000104ull, 0},
        {"B", kScene + 0x18, 0, 0},
        {"Q", kB + 0x10, 0, 0},
        {"D", kQ + 0x18, 0, 0},
        {"holder", kD, 0x773FFFFF00ull, 0},
        {"flag owner", kHolder, 0, 0},
        {"flag owner's type", kFlagOwner, 0x1234, 0},
        {"value list", kHolder + 8, 0, 0},
        {"play record", kHolder + 16, 0, 0},
        {"stage list", kHolder + 24, 0, 0},
        {"flag descriptor", kFlagOwner + 8, 0, 0},
        {"flag bytes", kDescriptor, 0, 0},
        {"value array", kValues + 8, 0, 0},
        {"names block", kScene + 0x48, 0, 1},
        {"first hero link", kNames + 0x148, 0, 1},
        {"second hero link", kL1 + 0x20, 0x7000000001ull, 1},
        {"third hero link", kL2 + 8 * 0x15, 0, 1},
        {"hero", kL3 + 0x20, 0, 1},
        {"hero at the top", kL3 + 0x20, 0x773FFFFE00ull, 1},
        {"run record", kB, 0, 2},
        {"run record's second link", kRun1 + 0x20, 0, 2},
        {"run record's last link", kRun3 + 0x20, 0x70000000F1ull, 2},
        {"bank slots", kQ + 0x10, 0, 3},
        {"bank counter", kBank + 0x20, 0, 3},
        {"coin record", kL2 + 0x120, 0, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Rebuilding repairs the link broken by the case before. Coins need the first game,
        // because the second reads 0 coins even with every link whole.
        build(c.reader == 4 ? 0 : 1);
        hero(3, 2);
        put32(run_record() + 0x54, 55);
        put32(kCoins + 0x14, 12);
        ASSERT_TRUE(zorrel_look(nullptr));
        ASSERT_EQ(zr_mode(), 2);
        // The bits were written at 0x54, where the second game keeps them. The first game reads
        // 0x44, so the coin case sees 0 here.
        ASSERT_EQ(zr_run_bits(), c.reader == 4 ? 0 : 55);
        ASSERT_EQ(zr_bank(), 77);
        put(c.slot, c.value);
        switch (c.reader) {
        case 0:
            EXPECT_FALSE(zorrel_look(nullptr));
            EXPECT_EQ(zr_flag(0), 0);
            EXPECT_EQ(zr_bank(), 0);
            break;
        case 1:
            EXPECT_EQ(zr_tavik(), 0u);
            EXPECT_EQ(zr_mode(), -1);
            EXPECT_EQ(zr_health(), -1);
            EXPECT_EQ(zr_max_health(), -1);
            break;
        case 2:
            EXPECT_EQ(zr_run_record(), 0u);
            EXPECT_EQ(zr_run_bits(), 0);
            break;
        case 3:
            // The bank hangs from kQ and not from the holder, so losing it leaves the save file
            // found.
            EXPECT_TRUE(zorrel_look(nullptr));
            EXPECT_EQ(zr_bank(), 0);
            break;
        case 4:
            EXPECT_EQ(zr_run_coins(), 0);
            EXPECT_EQ(zr_run_purple(), 0);
            break;
        }
    }
}

TEST_F(State, HeroAndRunOfEachGame) {
    for (int game = 0; game < 2; game++) {
        SCOPED_TRACE(game);
        build(game);
        hero(5, 7);
        put32(kHero + max_at, 8);
        EXPECT_EQ(zr_tavik(), base + kHero);
        EXPECT_EQ(zr_health(), 5);
        EXPECT_EQ(zr_max_health(), 8);
        EXPECT_EQ(zr_mode(), 7);
        EXPECT_EQ(zr_run_record(), base + run_record());
        put32(run_record() + (game ? 0x54 : 0x44), 31);
        EXPECT_EQ(zr_run_bits(), 31);
        // Coins are the first game's: the second reads none.
        put32(kCoins + 0x14, 42);
        put32(kCoins + 0x18, 3);
        EXPECT_EQ(zr_run_coins(), game ? 0 : 42);
        EXPECT_EQ(zr_run_purple(), game ? 0 : 3);
    }
}

TEST_F(State, StarRecords) {
    build(0);
    // The two records stand in the opposite order to their names, so a reader that took the first
    // record instead of comparing names would fail.
    uint64_t record = stage(0, "W1S02Zorrel");
    stage(1, "W1S01Zorrel");
    put8(kStageRecords + 0x40 + 0x0C, 0x05);
    put8(kStageRecords + 0x40 + 0x0D, 0x01);
    put8(record + 0x0C, 0x02);
    ASSERT_TRUE(zorrel_look(nullptr));
    EXPECT_EQ(zr_stars("W1S01Zorrel"), 0x05u);
    EXPECT_EQ(zr_zorrel_flags("W1S01Zorrel"), 1);
    EXPECT_EQ(zr_stars("W1S02Zorrel"), 0x02u);
    EXPECT_EQ(zr_stars("W1S01Zorre"), 0u); // exactly the name
    EXPECT_EQ(zr_stars("W1S01ZorrelX"), 0u);
    EXPECT_EQ(zr_star_flags("W1S01Zorrel", 1), 0); // the first game keeps no star records
    EXPECT_EQ(zr_stars(nullptr), 0u);

    build(1);
    stage(0, "One", 1);
    stage(1, "Twenty", 20);
    put8(star(0, 1) + 8, 1);
    for (int n = 1; n <= 20; n++) put8(star(1, n) + 8, 1);
    // Star n is bit n - 1 of the result, so with star 3 not won the sixteen bits 0xFFFF lose 0x4
    // and give 0xFFFB.
    put8(star(1, 3) + 8, 0x06); // bit 0 clear: not won
    put32(star(1, 3) + 4, 4321);
    put8(kStageRecords + 0x40 + 0x0A, 0x01);
    ASSERT_TRUE(zorrel_look(nullptr));
    EXPECT_EQ(zr_stars("One"), 0x1u);
    EXPECT_EQ(zr_stars("Twenty"), 0xFFFBu); // only the first 16 count
    EXPECT_EQ(zr_star_flags("Twenty", 3), 0x06);
    EXPECT_EQ(zr_star_flags("Twenty", 0), 0);
    EXPECT_EQ(zr_star_flags("Twenty", 20), 1);
    EXPECT_EQ(zr_star_flags("Twenty", 21), 0);
    EXPECT_EQ(zr_best_time("Twenty", 3), 4321u);
    EXPECT_EQ(zr_zorrel_flags("Twenty"), 1);
    // No new look comes before the read, so the count is taken from memory at each call. Read as
    // signed it is -1, and the list counts as empty.
    put32(kStages + 0x18, 0xFFFFFFFF); // a negative count
    EXPECT_EQ(zr_stars("One"), 0u);
}

TEST_F(State, DumpOncePerHolder) {
    build(1);
    stage(0, "W1S01Zorrel", 2);
    put8(star(0, 2) + 8, 1);
    put32(star(0, 2) + 4, 600);
    put8(kFlags, 0x03);
    put32(kDescriptor + 8, 4);
    put32(kValues + 0x10, 2);
    put16(kValueArray, 9);
    setenv("VXRECOMP_ACH_DUMP", "1", 1);
    testing::internal::CaptureStderr();
    zorrel_look(nullptr);
    zorrel_look(nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    unsetenv("VXRECOMP_ACH_DUMP");
    EXPECT_THAT(log, HasSubstr("[ach-dump] holder " + [&] {
                         char t[32];
                         snprintf(t, sizeof t, "%llx", (unsigned long long)(base + kHolder));
                         return std::string(t);
                     }() + ": 4 flags, 2 values\n"));
    // Flags print lowest first: 0x03 with a count of 4 gives 1100.
    EXPECT_THAT(log, HasSubstr("[ach-dump] flags 1100\n"));
    EXPECT_THAT(log, HasSubstr("[ach-dump] values 9 0\n"));
    EXPECT_THAT(log, HasSubstr(" bank 77\n"));
    // Bytes 8..31: the star records' address, then their count.
    uint64_t stars = base + kStarRecords;
    char address[32];
    snprintf(address, sizeof address, "%02x%02x%02x%02x %02x%02x%02x%02x", unsigned(stars & 0xFF),
             unsigned(stars >> 8 & 0xFF), unsigned(stars >> 16 & 0xFF), unsigned(stars >> 24 & 0xFF),
             unsigned(stars >> 32 & 0xFF), unsigned(stars >> 40 & 0xFF), 0u, 0u);
    EXPECT_THAT(log, HasSubstr(std::string("[ach-dump] W1S01Zorrel: 00000000 00000000 ") + address +
                               " 02000000 00000000 | 1: miss 0 time 0 flag 00 | 2: miss 0 time 600 flag 01\n"));
    // The first and last places of the header are the same, so the second look at this holder
    // dumped nothing.
    EXPECT_EQ(log.find("[ach-dump] holder"), log.rfind("[ach-dump] holder"));
}

// ---- The run tracker ----

TEST_F(State, RunStartsCountsHitsAndModes) {
    build(0);
    place("Game", "W1S01Zorrel", 1);
    hero(3, 2);
    EXPECT_THAT(track(), HasSubstr("[achievement] a run: W1S01Zorrel, star 1\n"));
    // The pointer is kept over the following frames, even over the start of a new run, because the
    // tracker reuses the same record.
    const RunProgress *run = zr_run();
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->frames, 1u);
    EXPECT_EQ(run->hits, 0); // from unseen to 3 is no hit
    EXPECT_EQ(run->mode_entries[2], 1); // the first mode seen counts as an entry
    EXPECT_EQ(run->modes_entered, 1u << 2);
    struct Step {
        int health, mode, hits, entries_of_5;
    } steps[] = {{2, 2, 1, 0}, {2, 5, 1, 1}, {4, 5, 1, 1}, {0, 2, 2, 1}, {-1, 5, 2, 2}, {0, 5, 2, 2}};
    for (const Step &s : steps) {
        hero(s.health, s.mode);
        track();
        EXPECT_EQ(run->hits, s.hits) << s.health;
        EXPECT_EQ(run->mode_entries[5], s.entries_of_5) << s.health;
    }
    EXPECT_EQ(run->modes_entered, (1u << 2) | (1u << 5));

    // Another scene neither counts a frame nor ends the run.
    uint32_t frames = run->frames;
    place("Loading", "W1S01Zorrel", 1);
    track();
    EXPECT_EQ(run->frames, frames);
    // The same stage with another star is a new run.
    place("Game", "W1S01Zorrel", 2);
    EXPECT_THAT(track(), HasSubstr("a run: W1S01Zorrel, star 2"));
    EXPECT_EQ(run->frames, 1u);
    EXPECT_EQ(run->hits, 0);
    // Maps and the stages not played for stars are not followed.
    for (const char *stage : {"WorldMap01Zorrel", "CastleHubZorrel", "W1S01"}) {
        place("Game", stage, 1);
        track();
        EXPECT_EQ(zr_run(), nullptr) << stage;
    }
}

TEST_F(State, DeathsCountFromTheRunsStart) {
    for (int game = 0; game < 2; game++) {
        build(game);
        int index = game ? 24 : 17;
        put16(kValueArray + 2 * index, 4);
        place("Game", "W2S01Zorrel", 1);
        // This frame starts the run and takes the 4 deaths already in the save as its zero, so the
        // later 6 gives 2.
        track();
        put16(kValueArray + 2 * index, 6);
        track();
        ASSERT_NE(zr_run(), nullptr);
        EXPECT_EQ(zr_run()->deaths, 2) << game;
        // A frame on the map drops the run, so the second game starts a new one although its stage
        // and star have the same names.
        place("Game", "WorldMap01Zorrel", 1);
        track();
    }
}

TEST_F(State, FirstGameClearsFromTheRunRecord) {
    build(0);
    place("Game", "W3S01Zorrel", 1);
    put32(kRun1 + 0x0C, 1); // a clear state already there at the start is none
    track();
    for (int i = 0; i < 1232; i++) track();
    EXPECT_TRUE(s_clears.empty());
    // The state has to leave 1 before another 1 can count as a clear.
    put32(kRun1 + 0x0C, 0);
    track();
    put32(kRun1 + 0x0C, 1);
    // The run was tracked as star 1, but the clear reports the star from the run record.
    put16(kRun1 + 0x10, 3);
    put32(kRun1 + 0x44, 90);
    put32(kRun1 + 0x4C, 57);
    hero(2, 1); // after mode 0 from the start
    std::string log = track();
    EXPECT_THAT(log, HasSubstr("[achievement] a clear: W3S01Zorrel star 3, 20.6 s, jumps 0 spins 0 deaths 0 hits 0, "
                               "modes 0x3 (now 1), health 2, glint bits 90 coins 57 purple 0\n"));
    ASSERT_EQ(s_clears.size(), 1u);
    // 1 + 1232 + 1 + 1 calls of track() make 1235 frames, and at 60 a second that is the 20.6 s in
    // the log.
    EXPECT_EQ(s_clears[0].frames, 1235u);
    EXPECT_STREQ(s_clears[0].stage, "W3S01Zorrel");
    track(); // the state stays 1: no second clear
    EXPECT_EQ(s_clears.size(), 1u);
}

TEST_F(State, SecondGameClearsFromARisingCounter) {
    build(1);
    stage(0, "W4S02Zorrel", 6);
    // The counters start at 1 and not 0, so the first frame has to take them as they stand; only a
    // later rise is a clear.
    for (int n = 1; n <= 6; n++) put16(star(0, n) + 0x0A, 1);
    place("Game", "W4S02Zorrel", 2);
    track();
    track();
    EXPECT_TRUE(s_clears.empty());
    // The fifth star's counter rises: star 5, though the run was tracked as star 2.
    put16(star(0, 5) + 0x0A, 2);
    track();
    ASSERT_EQ(s_clears.size(), 1u);
    EXPECT_EQ(s_clears[0].star, 5);
    track();
    EXPECT_EQ(s_clears.size(), 1u);
    // Two counters rising in one frame: the first is the star, and both are kept.
    put16(star(0, 3) + 0x0A, 2);
    put16(star(0, 6) + 0x0A, 2);
    track();
    ASSERT_EQ(s_clears.size(), 2u);
    EXPECT_EQ(s_clears[1].star, 3);
    track();
    EXPECT_EQ(s_clears.size(), 2u);
    EXPECT_EQ(s_clears[1].coins, 0);
}

} // namespace

// ---- The developer's search aids ----

TEST_F(State, SearchAidsFollowTheirLinksAndLog) {
    build(1);
    const SearchAidPlaces &at = rows[1].aids;
    enum : uint64_t { kList = 0x8000, kObject = 0x8100, kSpc = 0x8200, kSub = 0x8300, kMoves = 0x8400,
                      kCats = 0x8500, kArray = 0x8900 };
    put(kScene + at.spine, 0x51);
    put(kScene + at.demo_nerve[1], 0x56);
    link(kNames + at.object_list, kList);
    link(kList + 8 * 3, kObject);
    put(kObject, 0xAB0000);        // its vtable word
    put32(kObject + 4 * 23, 0x2323); // the last of its 24 words
    link(kB + 0x18, kSpc); // the scene record's link at 0x18 is kB
    put32(kSpc + 4 * 16, 0x1616);
    link(kHero + at.sub_link, kSub);
    // The search that logs "its position at +0x30" recognises the object by this link back to the
    // hero.
    link(kSub + 0x30, kHero); // the object links back to the hero
    put32(kSub + at.sub_words, 7);
    link(kHero + at.moves_link, kMoves);
    link(kMoves + at.cats_link, kCats);
    put32(kCats + 16 * 2, 99);
    // Entries are 16 bytes, and the one numbered 44 holds a link in its second half, which the log
    // follows to the array.
    link(kCats + 16 * 44 + 8, kArray);
    put32(kArray, 0x4444);
    setenv("VXRECOMP_ACH_RUNREC", "1", 1);
    setenv("VXRECOMP_ACH_OBJ", "3", 1);
    setenv("VXRECOMP_ACH_SPC", "1", 1);
    setenv("VXRECOMP_ACH_TAVIKWORDS", "1", 1);
    setenv("VXRECOMP_ACH_FINDTAVIK", "1", 1);
    setenv("VXRECOMP_ACH_CATS", "1", 1);
    std::string log;
    for (int i = 0; i < 1200; i++) {
        // i counts from 0, so the change is seen by the 101st call, the number its log line
        // carries.
        if (i == 100) put32(kSub + at.sub_words + 4, 9);
        log += track();
    }
    for (const char *name : {"VXRECOMP_ACH_RUNREC", "VXRECOMP_ACH_OBJ", "VXRECOMP_ACH_SPC", "VXRECOMP_ACH_TAVIKWORDS",
                             "VXRECOMP_ACH_FINDTAVIK", "VXRECOMP_ACH_CATS"})
        unsetenv(name);
    auto hex = [&](uint64_t offset) {
        char text[32];
        // The # puts 0x before the number, except for zero, which prints as a bare 0. That is why
        // the expected lines have "nerve 0" and "vtable 0" beside 0x51.
        snprintf(text, sizeof text, "%#llx", (unsigned long long)(base + offset));
        return std::string(text);
    };
    EXPECT_THAT(log, HasSubstr("[ach-runrec] scene " + hex(kScene) + " spine 0x51 nerve 0 next 0; demo nerves 0 0x56\n"));
    EXPECT_THAT(log, HasSubstr("[ach-obj] " + hex(kObject) + " vtable 0xab0000: 00ab0000 00000000"));
    EXPECT_THAT(log, HasSubstr(" 00002323\n"));
    EXPECT_THAT(log, HasSubstr("[ach-spc] " + hex(kSpc) + " vtable 0: 00001616 "));
    EXPECT_THAT(log, HasSubstr("[ach-tavik] 1: words 00000007 00000000, jumps 0 spins 0\n"));
    EXPECT_THAT(log, HasSubstr("[ach-tavik] 101: words 00000007 00000009,"));
    EXPECT_EQ(log.find("[ach-tavik] 2: words"), std::string::npos) << "unchanged words are not logged again";
    char found[96];
    snprintf(found, sizeof found, "[ach-tavik] 20: actor +%#x -> module, its position at +0x30, words 00000000 00000000",
             at.sub_link);
    EXPECT_THAT(log, HasSubstr(found));
    EXPECT_THAT(log, HasSubstr("[ach-cats] moves " + hex(kMoves) + " cats " + hex(kCats) + ":"));
    EXPECT_THAT(log, HasSubstr("[ach-cats] 2: 99 00000000 00000000 00000000\n"));
    EXPECT_THAT(log, HasSubstr("[ach-cats] 44's array " + hex(kArray) + ": 00004444 "));
}

TEST_F(State, SearchAidsSkipBrokenLinks) {
    build(1);
    setenv("VXRECOMP_ACH_RUNREC", "1", 1);
    setenv("VXRECOMP_ACH_OBJ", "3", 1);
    setenv("VXRECOMP_ACH_SPC", "1", 1);
    // The address lies inside the scratch block, so only its alignment can get it refused. The
    // object list was never linked and is 0, the other kind of broken link, while the scene line
    // is still logged.
    link(kB + 0x18, 0xFFF9); // not a multiple of 8: the rule refuses it
    std::string log;
    for (int i = 0; i < 60; i++) log += track();
    unsetenv("VXRECOMP_ACH_RUNREC");
    unsetenv("VXRECOMP_ACH_OBJ");
    unsetenv("VXRECOMP_ACH_SPC");
    EXPECT_THAT(log, HasSubstr("[ach-runrec] scene "));
    EXPECT_EQ(log.find("[ach-obj]"), std::string::npos);
    EXPECT_EQ(log.find("[ach-spc]"), std::string::npos);
}
