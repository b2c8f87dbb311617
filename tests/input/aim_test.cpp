// The companion's aim over a fake reach test (each target answers yes once the leeway
// reaches what it needs) and targets laid out in scratch guest memory; the presented
// frame is this test's own.
#include "input/aim.h"
#include "input/content.h"
#include "input/game.h"
#include "input/pointer.h"

#include "fake_main.h"
#include "kernel_fixture.h"
#include "scene_rows.h"
#include "settings.h"
#include "vk/present.h"

#include <gmock/gmock.h>

#include <bit>
#include <cstring>
#include <limits>
#include <map>

namespace {
uint64_t s_frame = 0;
std::map<uint64_t, float> s_needs; // target -> leeway at which the game's test says yes
int s_asks = 0;
uint64_t test_frames(void) { return s_frame; }

constexpr uint64_t kReach = GUEST_MAIN_BASE + 0x20000;

void reach_test(GuestCpu *cpu) {
    s_asks++;
    float leeway = std::bit_cast<float>((uint32_t)cpu->v[1].lo);
    auto it = s_needs.find(cpu->x[0]);
    cpu->x[0] = it != s_needs.end() && leeway >= it->second ? 1 : 0;
}

class Aim : public ::testing::Test {
  protected:
    void SetUp() override {
        aim_test_frames(test_frames);
        kt::window();
        static FakeMain tables({{kReach, reach_test}});
        static uint64_t scratch = kt::scratch(0x40000);
        base = scratch;
        memset(reinterpret_cast<void *>(base), 0, 0x40000);
        scene_rows(rows, base);
        rows[0].reach_test = rows[1].reach_test = kReach;
        game_content_override(rows);
        ASSERT_TRUE(game_select("twd2"));
        s_needs.clear();
        g_settings.dabbo_aim = 2;
        g_settings.dabbo_auto_aim = false;
    }
    void TearDown() override {
        game_content_override(nullptr);
        game_select("twd1");
        g_settings.dabbo_aim = 0;
        g_settings.dabbo_auto_aim = false;
    }
    // The game's own ask: target, point, limit, its leeway 10.
    int point(uint64_t target, uint64_t *answer) {
        GuestCpu cpu{};
        cpu.x[0] = target;
        cpu.x[1] = base + 0x10;
        cpu.x[30] = 0x1234;
        cpu.v[0].lo = std::bit_cast<uint32_t>(500.0f);
        cpu.v[1].lo = std::bit_cast<uint32_t>(10.0f);
        int applies = rt_dabbo_aim_point(&cpu);
        *answer = cpu.x[0];
        EXPECT_EQ(cpu.x[30], 0x1234u);
        return applies;
    }
    uint64_t base = 0;
    GameContent rows[2];
};

TEST_F(Aim, HelpAnswersForTheTargetNeedingTheLeastLeeway) {
    uint64_t a = base + 0x1000, b = base + 0x2000, answer;
    s_needs[a] = 10 + 100; // missed by about 100 screen units
    s_needs[b] = 10 + 50;
    rt_dabbo_aim_in(0);
    EXPECT_EQ(point(a, &answer), 0) << "no lock-on target: the game decides";
    rt_dabbo_aim_in(a);
    s_frame = 100;
    ASSERT_EQ(point(a, &answer), 1);
    EXPECT_EQ(answer, 0u);
    point(b, &answer);
    s_frame++;
    point(a, &answer);
    EXPECT_EQ(answer, 0u) << "another target needs less";
    point(b, &answer);
    EXPECT_EQ(answer, 1u);
    // Only a: it becomes the chosen one and is answered yes.
    s_frame += 6;
    point(a, &answer);
    s_frame++;
    point(a, &answer);
    EXPECT_EQ(answer, 1u);
    // A target still missed with the full help leaves the list.
    s_needs[a] = 10 + 151;
    s_frame++;
    point(a, &answer);
    EXPECT_EQ(answer, 0u);
    s_frame++;
    s_needs[a] = 10;
    point(a, &answer);
    EXPECT_EQ(answer, 1u) << "the game's own test still says yes";

    g_settings.dabbo_aim = 0;
    EXPECT_EQ(point(a, &answer), 0) << "help off: the game decides";
}

TEST_F(Aim, HelpListHoldsSixtyFourTargets) {
    rt_dabbo_aim_in(1);
    uint64_t answer;
    s_frame = 1000;
    for (int i = 0; i < 65; i++) {
        uint64_t t = base + 0x1000 + 0x100 * (uint64_t)i;
        s_needs[t] = i == 64 ? 11 : 100; // the 65th would need the least
        point(t, &answer);
    }
    s_frame++;
    point(base + 0x1000 + 0x100 * 64, &answer);
    EXPECT_EQ(answer, 0u) << "a 65th candidate is not taken";
}

class AutoAim : public Aim {
  protected:
    void SetUp() override {
        Aim::SetUp();
        g_settings.dabbo_auto_aim = true;
        // The hero's chain from the names block; the hero at the origin.
        put(base, base + 0x100);
        put(base + 0x100 + 0x48, base + 0x400);
        put(base + 0x400 + 0x148, base + 0x800);
        put(base + 0x800 + 0x20, base + 0x900);
        put(base + 0x900 + 8 * 0x15, base + 0xA00);
        put(base + 0xA00 + 0x20, base + 0x1000);
    }
    void put(uint64_t at, uint64_t v) { memcpy(reinterpret_cast<void *>(at), &v, 8); }
    // Target i at x = distance through its position pointer; its ref object points at it.
    uint64_t target(int i, float distance) {
        uint64_t t = base + 0x4000 + 0x200 * (uint64_t)i, position = t + 0x100, ref = t + 0x180;
        put(t + 24, position);
        memcpy(reinterpret_cast<void *>(position), &distance, 4);
        put(ref + 192, t);
        s_needs[t] = 0;
        return ref;
    }
    uint64_t ask(uint64_t ref) {
        GuestCpu cpu{};
        cpu.x[30] = 0x99;
        EXPECT_EQ(rt_dabbo_aim_ask(&cpu, ref), 1);
        EXPECT_EQ(cpu.x[30], 0x99u);
        return cpu.x[0];
    }
};

TEST_F(AutoAim, TheChosenTargetKeepsItsMargin) {
    struct Case {
        float other;
        bool takes_over;
    } cases[] = {{500, false}, {400, false}, {390, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.other);
        s_frame += 100;
        uint64_t chosen = target(0, 520), other = target(1, 10000);
        ask(chosen);
        ask(other);
        s_frame++;
        EXPECT_EQ(ask(chosen), 1u);
        target(1, c.other);
        ask(other);
        s_frame++;
        EXPECT_EQ(ask(chosen), c.takes_over ? 0u : 1u);
        EXPECT_EQ(ask(other), c.takes_over ? 1u : 0u);
    }
}

TEST_F(AutoAim, TargetsWhosePointersBreakTheRuleAreSkipped) {
    s_frame += 1000;
    uint64_t ref = target(2, 100);
    uint64_t t = base + 0x4000 + 0x400;
    put(t + 24, 0);
    put(t + 32, 0x7000000003ull); // the matrix pointer is misaligned
    ask(ref);
    s_frame++;
    EXPECT_EQ(ask(ref), 0u);
    put(t + 32, 0x773FFFFFF0ull); // beyond the window's top
    s_frame++;
    EXPECT_EQ(ask(ref), 0u);
    // A good matrix: its last column is the place.
    uint64_t m = t + 0x100;
    float matrix[12] = {1, 0, 0, 200, 0, 1, 0, 0, 0, 0, 1, 0};
    memcpy(reinterpret_cast<void *>(m), matrix, sizeof matrix);
    put(t + 32, m);
    ask(ref);
    s_frame++;
    EXPECT_EQ(ask(ref), 1u);
    EXPECT_EQ(ask(0), 0u) << "no ref: no target";
}

TEST_F(AutoAim, HidesThePointerWhileRiding) {
    EXPECT_FALSE(dabbo_aim_hides_pointer());
    *reinterpret_cast<uint16_t *>(base + 0x1000 + 0x8D8) = 10;
    EXPECT_TRUE(dabbo_aim_hides_pointer());
    game_select("twd1");
    EXPECT_FALSE(dabbo_aim_hides_pointer());
}

} // namespace
