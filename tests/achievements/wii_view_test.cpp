// The Wii view over objects built in mapped guest memory, and the set runtime running a
// synthetic condition text.
#include "achievements/ach_earned.h"
#include "achievements/ach_table.h"
#include "achievements/ach_wii.h"
#include "achievements/ra.h"
#include "input/game.h"
#include "layout.h"
#include "paths.h"
#include "plat.h"
#include "reader_fakes.h"
#include "settings.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

// The online client, as this test wants it: set id 77 has a condition text.
static std::string s_definition;
void ra_earned(void) {}
// An empty text counts as having none yet. The copy comes from strdup, as the caller is expected
// to free it.
char *ra_definition(uint32_t id) { return id == 77 && !s_definition.empty() ? strdup(s_definition.c_str()) : nullptr; }

namespace {

// SetUp commits 0x10000 bytes from here. The objects lie at +0x100 and +0x400 with their arrays
// 0x100 further on, and the actor test uses +0x2000 and +0x2100.
constexpr uint64_t k_mem = 0x7300000000ull;
uint64_t s_object;   // the game object that the root's pointer leads to
uint32_t s_counter;  // what the root's computed field shows

uint64_t get_object(uint64_t) { return s_object; }
uint64_t get_counter(uint64_t) { return s_counter; }
// Not a readable address, just something other than null, so the pointer field has a target whose
// numeric fields must then read 0.
uint64_t get_dummy(uint64_t) { return 1; }

// The first number is the offset on the Wii side and the fourth the offset in host memory: the
// 16-bit value is seen at +4 but fetched from +8.
const WiiViewField t_element_fields[] = {
    {0, 4, WII_U32, 0, nullptr, nullptr},
    {4, 2, WII_U16, 8, nullptr, nullptr},
};
// Four elements of 8 bytes on the Wii side, 16 bytes apart in host memory. Element 2 is seen at
// +16 and read from +32.
const WiiViewType t_elements = {"t_elements", 8 * 4, t_element_fields, 2, 8, 16};
const WiiViewField t_object_fields[] = {
    {0, 1, WII_U8, 0, nullptr, nullptr},
    {2, 2, WII_U16, 2, nullptr, nullptr},
    {4, 4, WII_U32, 4, nullptr, nullptr},
    {8, 4, WII_RAW, 8, nullptr, nullptr},
    {12, 8, WII_WORDS, 16, nullptr, nullptr},
    {20, 8, WII_COMPUTED, 0, nullptr, get_counter},  // wider than the value: zeros above
    {(uint32_t)-8, 4, WII_U32, 0x20, nullptr, nullptr},
    {28, 4, WII_POINTER, 0x28, &t_elements, nullptr},
};
// The 8 is the number of entries in t_object_fields and is written by hand, so it must change with
// the table.
const WiiViewType t_object = {"t_object", 64, t_object_fields, 8, 0, 0};
const WiiViewField t_dummy_fields[] = {{0, 4, WII_U32, 0, nullptr, nullptr}};
const WiiViewType t_dummy = {"t_dummy", 16, t_dummy_fields, 1, 0, 0};
// Pointer fields here get their target from a function, while the one in t_object_fields has none
// and follows the pointer stored at host offset 0x28.
const WiiViewField t_root_fields[] = {
    {0x10000, 4, WII_POINTER, 0, &t_object, get_object},
    {0x10010, 4, WII_COMPUTED, 0, nullptr, get_counter},
    {0x10020, 4, WII_POINTER, 0, &t_dummy, get_dummy},
};
const WiiViewType t_root = {"t_root", 0, t_root_fields, 3, 0, 0};

struct WiiView : ::testing::Test {
    TempDir root;
    void SetUp() override {
        // A function's static is set once per process, so the window is reserved for the first
        // test and the later ones reuse the result.
        static bool reserved = plat_reserve_guest(GUEST_WINDOW_LO, GUEST_WINDOW_HI);
        ASSERT_TRUE(reserved);
        ASSERT_TRUE(plat_commit(k_mem, 0x10000));
        // The memory stays committed between tests, so what the last one wrote is cleared before
        // the objects are built.
        memset(reinterpret_cast<void *>(k_mem), 0, 0x10000);
        setenv("VXRECOMP_DATA_ROOT", root.path().c_str(), 1);
        rt_paths_init();
        g_settings.achievements = true;
        game_select("twd2");
        ach_wii_root_override(1, &t_root);
        s_object = k_mem + 0x100;
        // Two objects with different values, so that moving s_object from one to the other can be
        // seen in what is read.
        build(s_object, 1);
        build(k_mem + 0x400, 2);
    }
    // A game object: fields scaled by k, an array of 4 elements behind +0x28.
    void build(uint64_t at, uint32_t k) {
        uint8_t *p = reinterpret_cast<uint8_t *>(at);
        p[0] = (uint8_t)(0xA0 + k);
        uint16_t h = (uint16_t)(0x1234 * k);
        memcpy(p + 2, &h, 2);
        uint32_t w = 0x11223344u * k;
        memcpy(p + 4, &w, 4);
        memcpy(p + 8, k == 1 ? "ABCD" : "WXYZ", 4);
        // Each word is stored in the host's little-endian order, and the view turns each one round
        // by itself, so for k = 1 the bytes read as 1 to 8 in order.
        uint32_t words[2] = {0x01020304u * k, 0x05060708u};
        memcpy(p + 16, words, 8);
        uint32_t before = 0xBEEF0000u + k;
        memcpy(p + 0x20, &before, 4);
        uint64_t array = at + 0x100;
        memcpy(p + 0x28, &array, 8);
        for (uint32_t e = 0; e < 4; e++) {
            uint32_t v = 100 * k + e;
            uint16_t v16 = (uint16_t)(7 * e);
            memcpy(reinterpret_cast<void *>(array + 16 * e), &v, 4);
            memcpy(reinterpret_cast<void *>(array + 16 * e + 8), &v16, 2);
        }
    }
    std::vector<uint8_t> read(uint32_t address, uint32_t count) {
        // Filled with 0xEE so that a byte the view leaves unwritten can't pass for a zero. The
        // full count is expected even where nothing is mapped.
        std::vector<uint8_t> out(count, 0xEE);
        EXPECT_EQ(ach_wii_read(address, out.data(), count, nullptr), count);
        return out;
    }
    uint32_t be32(uint32_t address) {
        auto b = read(address, 4);
        return (uint32_t)b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3];
    }
};

TEST_F(WiiView, EveryFieldKindBigEndian) {
    uint32_t pointer = be32(0x10000);
    EXPECT_EQ(pointer, 0x80B00100u);
    // Drops the 0x80 in the top byte: 0x80B00100 becomes 0xB00100, the form of address that read()
    // is given.
    uint32_t base = pointer & 0xFFFFFF;
    EXPECT_EQ(read(base, 1)[0], 0xA1);
    EXPECT_EQ(read(base + 2, 2), (std::vector<uint8_t>{0x12, 0x34}));
    EXPECT_EQ(be32(base + 4), 0x11223344u);
    EXPECT_EQ(read(base + 8, 4), (std::vector<uint8_t>{'A', 'B', 'C', 'D'}));
    EXPECT_EQ(read(base + 12, 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    s_counter = 0xCAFEBABE;
    EXPECT_EQ(read(base + 20, 8), (std::vector<uint8_t>{0, 0, 0, 0, 0xCA, 0xFE, 0xBA, 0xBE}));
    EXPECT_EQ(be32(base - 8), 0xBEEF0001u) << "a field before the pointer's target";
    EXPECT_EQ(be32(0x10010), 0xCAFEBABEu) << "the root's computed field";
    // The array: elements at the Wii stride, read at the host stride.
    uint32_t array = be32(base + 28) & 0xFFFFFF;
    // The next object starts at the size plus a gap, rounded to 256: 64 + 511 is 575, which rounds
    // down to 512, so the array is at 0xB00300. The gap leaves room for fields at negative
    // offsets.
    EXPECT_EQ(array, 0xB00100u + ((64 + 511) & ~255u));
    for (uint32_t e = 0; e < 4; e++) {
        EXPECT_EQ(be32(array + 8 * e), 100 + e);
        EXPECT_EQ(read(array + 8 * e + 4, 2), (std::vector<uint8_t>{0, (uint8_t)(7 * e)}));
    }
}

TEST_F(WiiView, UnmappedReadsAreLoggedOnceTheBytePastAPointerIsQuiet) {
    testing::internal::CaptureStderr();
    // A pointer takes four bytes, so 0x10004 and 0x10024 are the first bytes after the two root
    // pointers. They read 0 and are not counted as unmapped.
    EXPECT_EQ(read(0x10004, 1)[0], 0);
    EXPECT_EQ(read(0x10024, 1)[0], 0);
    EXPECT_EQ(ach_wii_unmapped(), 0u);
    EXPECT_EQ(be32(0x10008), 0u);
    EXPECT_EQ(be32(0x10008), 0u);
    EXPECT_EQ(read(0x2000, 4), (std::vector<uint8_t>(4, 0))) << "below 0x10000: not reported";
    EXPECT_EQ(read(0xF00000, 4), (std::vector<uint8_t>(4, 0))) << "no virtual object there";
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "[achievement] the set reads t_root +0x10008: not mapped (read as 0)\n"), 1) << log;
    // The text without its last digit matches +0x10008 to +0x1000b, the four bytes of one read.
    // The second read of the same address adds no lines.
    EXPECT_EQ(count_of(log, "the set reads t_root +0x1000"), 4) << "one line per offset";
    EXPECT_EQ(count_of(log, "not mapped"), 4) << log;
    EXPECT_EQ(ach_wii_unmapped(), 4u);
}

TEST_F(WiiView, PointersStayWithinAFrameAndFollowTheGameTheNext) {
    uint32_t pointer = be32(0x10000), base = pointer & 0xFFFFFF;
    EXPECT_EQ(be32(base + 4), 0x11223344u);
    s_object = k_mem + 0x400;  // the game moved its object
    EXPECT_EQ(be32(0x10000), pointer);
    EXPECT_EQ(be32(base + 4), 0x11223344u) << "resolved once per frame";
    // Ends the frame. The address handed out stays the same, but what lies behind it is looked up
    // again, so the same reads now reach the second object.
    ach_wii_frame();
    EXPECT_EQ(be32(0x10000), pointer);
    EXPECT_EQ(be32(base + 4), 0x11223344u * 2);
    uint32_t array = be32(base + 28) & 0xFFFFFF;
    EXPECT_EQ(be32(array), 200u) << "children follow their parent";
}

// A damaged object never faults: pointers outside the window or into pages not
// committed, and the dummy host pointer under a numeric field, all read 0.
TEST_F(WiiView, DamagedObjectsReadZero) {
    // Both addresses are read while the object is whole, as a damaged link may no longer give one.
    uint32_t base = be32(0x10000) & 0xFFFFFF;
    uint64_t *link = reinterpret_cast<uint64_t *>(s_object + 0x28);
    uint32_t array = be32(base + 28) & 0xFFFFFF;
    const uint64_t bad[] = {0x12345678ull, GUEST_WINDOW_HI - 8, k_mem + 0x800000, GUEST_WINDOW_LO - 16};
    for (uint64_t v : bad) {
        *link = v;
        // Without a new frame the earlier target would still be in use and the bad pointer would
        // not be tried.
        ach_wii_frame();
        EXPECT_EQ(be32(array), 0u) << std::hex << v;
    }
    s_object = GUEST_WINDOW_HI - 2;  // a u32 read would run past the window
    ach_wii_frame();
    EXPECT_EQ(be32(base + 4), 0u);
    EXPECT_EQ(be32(be32(0x10020) & 0xFFFFFF), 0u) << "the dummy object's field";
}

TEST_F(WiiView, DiscIdOnlyInTheSecondGameActorNames) {
    // Takes the test's root away, so the view answers as it does for the real game.
    ach_wii_root_override(1, nullptr);
    EXPECT_EQ(read(0, 4), (std::vector<uint8_t>{'Q', 'R', 'W', '2'}));
    game_select("twd1");
    testing::internal::CaptureStderr();
    EXPECT_EQ(read(0, 4), (std::vector<uint8_t>(4, 0)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    uint8_t *actor = reinterpret_cast<uint8_t *>(k_mem + 0x2000);
    uint64_t name = k_mem + 0x2100;
    // An actor's name is reached through the pointer at +8. It leads to cleared memory at first,
    // which makes the name empty.
    memcpy(actor + 8, &name, 8);
    EXPECT_EQ(ach_wii_actor_vtable(k_mem + 0x2000), 0x8E0C9DC5u) << "an empty name";
    // Five bytes, to take the terminator along.
    memcpy(reinterpret_cast<void *>(name), "Coin", 5);
    EXPECT_EQ(ach_wii_actor_vtable(k_mem + 0x2000), 0x80400080u);
    EXPECT_EQ(ach_wii_actor_vtable(0x1234), 0u);
}

TEST_F(WiiView, ObjectTableAndWindowFill) {
    // A type too large for the window: its pointer reads 0.
    static const WiiViewType huge = {"huge", 0x1000000, t_dummy_fields, 1, 0, 0};
    static const WiiViewField fields[] = {{0x10000, 4, WII_POINTER, 0, &huge, get_dummy}};
    static const WiiViewType root = {"r", 0, fields, 1, 0, 0};
    ach_wii_root_override(1, &root);
    EXPECT_EQ(be32(0x10000), 0u);
}

// The set runtime: a condition text from the client triggers an award and leaves the
// runtime; a text that cannot be read is logged and tried again.
TEST_F(WiiView, SetConditionsAward) {
    // Id 77 has a condition text in ra_definition() and 78 has none, which is why the log says 1
    // of 2.
    static const AchInfo rows[] = {{"set_one", "Set One", "", 0, 5, 77, ACH_SET, nullptr, 0, 0},
                                   {"set_two", "Set Two", "", 0, 5, 78, ACH_SET, nullptr, 0, 0}};
    static const char *const groups[] = {"G", nullptr};
    static const AchGameContent content = {rows, 2, groups, nullptr, 0, 0, nullptr, nullptr, 0};
    ach_content_override(1, &content);
    // 3405691582 is 0xCAFEBABE, and 0x10010 is the root's field that shows s_counter. The
    // condition is therefore false at 0 and true once the counter is set.
    s_definition = "0xG10010=3405691582";  // a 32-bit big-endian read of the computed field
    s_counter = 0;
    testing::internal::CaptureStderr();
    // Two frames with the condition false come first, to show that loading the text awards nothing
    // by itself.
    ach_ra_frame();
    ach_ra_frame();
    EXPECT_EQ(ach_earned(1, 0), 0u);
    s_counter = 0xCAFEBABE;
    ach_ra_frame();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(ach_earned(1, 0), 0u) << log;
    EXPECT_EQ(count_of(log, "[achievement] 1 of 2 run as the set writes them (the rest wait for the set: a RetroAchievements login)\n"), 1) << log;
    EXPECT_EQ(count_of(log, "[achievement] the set's conditions are met: 77\n"), 1) << log;
    EXPECT_EQ(count_of(log, "earned \"Set One\" (the set's conditions)"), 1) << log;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 700; i++) ach_ra_frame();
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "the set's conditions are met"), 0) << "deactivated, earned: not run again";
    // Set One is earned and no longer counted, which leaves Set Two, still without a text: 0 of 1.
    EXPECT_EQ(count_of(log, "0 of 1 run"), 1) << log;
}

TEST_F(WiiView, UnreadableConditionsAreLoggedAndRetried) {
    static const AchInfo rows[] = {{"set_one", "Set One", "", 0, 5, 77, ACH_SET, nullptr, 0, 0}};
    static const char *const groups[] = {"G", nullptr};
    static const AchGameContent content = {rows, 1, groups, nullptr, 0, 0, nullptr, nullptr, 0};
    ach_content_override(1, &content);
    // Nothing follows the equals sign, so the text can't be parsed.
    s_definition = "0xH10010=";
    testing::internal::CaptureStderr();
    // Two lines in 601 frames mean that the text is tried again after a long pause, not on every
    // frame, which would flood the log.
    for (int i = 0; i < 601; i++) ach_ra_frame();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "[achievement] 77: the set's conditions couldn't be read ("), 2) << log;
}

}  // namespace
