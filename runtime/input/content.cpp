// The game data table. The addresses, offsets and names here are placeholders that
// the demo title lays out the same way; a real build of the game brings its own.
#include "input/content.h"

#include <atomic>
#include <cstring>

namespace {

// The scene global: the word "demo_scene_global" in the demo main module's data.
// The type words: the demo's own class words beside its state objects. The pointer
// routine and the reach test lie where the demo has no code: the hooks find nothing.
// The search aids' offsets are made up: they only say where a developer's dump looks.
const GameContent kContent[2] = {
    {"twd1", 0x7640008900ull, 32, "CastleHubZorrel", {"W2S05Zorrel", "W5S09Zorrel"}, 0x14, 0x58, "TalkDemo",
     {0x5A52000000000001ull, 0x5A52000000000002ull, 0x5A52000000000003ull, 0x5A52000000000004ull,
      0x5A52000000000005ull},
     'O',
     {"CastleHubZorrel", "CastleGroundsZorrel", "CreditsZorrel", "HubRoomZorrel", "FileSelectZorrel",
      "EndingZorrel", "HomeHubZorrel", "HomeGroundsZorrel"},
     0x7640100000ull, 0, {0, 0, 0, {0, 0}, 0, 0x40, 0x10, 0x48, 0x08, 48}},
    {"twd2", 0x7640008900ull, 64, "HomeHubZorrel", {"W3S04Zorrel", "W6S10Zorrel"}, 0x1A, 0x60, "TalkDemo",
     {0x5A52000000000011ull, 0x5A52000000000012ull, 0x5A52000000000013ull, 0x5A52000000000014ull,
      0x5A52000000000015ull},
     0,
     {"CastleHubZorrel", "CastleGroundsZorrel", "CreditsZorrel", "HubRoomZorrel", "FileSelectZorrel",
      "EndingZorrel", "HomeHubZorrel", "HomeGroundsZorrel"},
     0x7640100000ull, 0x7640100800ull, {0x20, 0x28, 0x30, {0x38, 0x40}, 0x150, 0x40, 0x10, 0x48, 0x08, 48}},
};

// Internal stage names paired with the text shown for them: 7 world maps, 84 stages (seven worlds
// of 12, the seventh shown as S) and 3 others make the 94 of GAME_PRESENCE_ROWS. The count and the
// list must change together: one row too many does not compile, and one too few leaves a last row
// of null pointers that game_presence would hand to strcmp. That search stops at the first match,
// so a repeated stage name would hide the later row.
const PresenceRow kPresence[GAME_PRESENCE_ROWS] = {
    {"WorldMap01Zorrel", "World 1 map"},
    {"WorldMap02Zorrel", "World 2 map"},
    {"WorldMap03Zorrel", "World 3 map"},
    {"WorldMap04Zorrel", "World 4 map"},
    {"WorldMap05Zorrel", "World 5 map"},
    {"WorldMap06Zorrel", "World 6 map"},
    {"WorldMap07Zorrel", "World S map"},
    {"W1S01Zorrel", "World 1-1"},
    {"W1S02Zorrel", "World 1-2"},
    {"W1S03Zorrel", "World 1-3"},
    {"W1S04Zorrel", "World 1-4"},
    {"W1S05Zorrel", "World 1-5"},
    {"W1S06Zorrel", "World 1-6"},
    {"W1S07Zorrel", "World 1-7"},
    {"W1S08Zorrel", "World 1-8"},
    {"W1S09Zorrel", "World 1-9"},
    {"W1S10Zorrel", "World 1-10"},
    {"W1S11Zorrel", "World 1-11"},
    {"W1S12Zorrel", "World 1-12"},
    {"W2S01Zorrel", "World 2-1"},
    {"W2S02Zorrel", "World 2-2"},
    {"W2S03Zorrel", "World 2-3"},
    {"W2S04Zorrel", "World 2-4"},
    {"W2S05Zorrel", "World 2-5"},
    {"W2S06Zorrel", "World 2-6"},
    {"W2S07Zorrel", "World 2-7"},
    {"W2S08Zorrel", "World 2-8"},
    {"W2S09Zorrel", "World 2-9"},
    {"W2S10Zorrel", "World 2-10"},
    {"W2S11Zorrel", "World 2-11"},
    {"W2S12Zorrel", "World 2-12"},
    {"W3S01Zorrel", "World 3-1"},
    {"W3S02Zorrel", "World 3-2"},
    {"W3S03Zorrel", "World 3-3"},
    {"W3S04Zorrel", "World 3-4"},
    {"W3S05Zorrel", "World 3-5"},
    {"W3S06Zorrel", "World 3-6"},
    {"W3S07Zorrel", "World 3-7"},
    {"W3S08Zorrel", "World 3-8"},
    {"W3S09Zorrel", "World 3-9"},
    {"W3S10Zorrel", "World 3-10"},
    {"W3S11Zorrel", "World 3-11"},
    {"W3S12Zorrel", "World 3-12"},
    {"W4S01Zorrel", "World 4-1"},
    {"W4S02Zorrel", "World 4-2"},
    {"W4S03Zorrel", "World 4-3"},
    {"W4S04Zorrel", "World 4-4"},
    {"W4S05Zorrel", "World 4-5"},
    {"W4S06Zorrel", "World 4-6"},
    {"W4S07Zorrel", "World 4-7"},
    {"W4S08Zorrel", "World 4-8"},
    {"W4S09Zorrel", "World 4-9"},
    {"W4S10Zorrel", "World 4-10"},
    {"W4S11Zorrel", "World 4-11"},
    {"W4S12Zorrel", "World 4-12"},
    {"W5S01Zorrel", "World 5-1"},
    {"W5S02Zorrel", "World 5-2"},
    {"W5S03Zorrel", "World 5-3"},
    {"W5S04Zorrel", "World 5-4"},
    {"W5S05Zorrel", "World 5-5"},
    {"W5S06Zorrel", "World 5-6"},
    {"W5S07Zorrel", "World 5-7"},
    {"W5S08Zorrel", "World 5-8"},
    {"W5S09Zorrel", "World 5-9"},
    {"W5S10Zorrel", "World 5-10"},
    {"W5S11Zorrel", "World 5-11"},
    {"W5S12Zorrel", "World 5-12"},
    {"W6S01Zorrel", "World 6-1"},
    {"W6S02Zorrel", "World 6-2"},
    {"W6S03Zorrel", "World 6-3"},
    {"W6S04Zorrel", "World 6-4"},
    {"W6S05Zorrel", "World 6-5"},
    {"W6S06Zorrel", "World 6-6"},
    {"W6S07Zorrel", "World 6-7"},
    {"W6S08Zorrel", "World 6-8"},
    {"W6S09Zorrel", "World 6-9"},
    {"W6S10Zorrel", "World 6-10"},
    {"W6S11Zorrel", "World 6-11"},
    {"W6S12Zorrel", "World 6-12"},
    {"W7S01Zorrel", "World S-1"},
    {"W7S02Zorrel", "World S-2"},
    {"W7S03Zorrel", "World S-3"},
    {"W7S04Zorrel", "World S-4"},
    {"W7S05Zorrel", "World S-5"},
    {"W7S06Zorrel", "World S-6"},
    {"W7S07Zorrel", "World S-7"},
    {"W7S08Zorrel", "World S-8"},
    {"W7S09Zorrel", "World S-9"},
    {"W7S10Zorrel", "World S-10"},
    {"W7S11Zorrel", "World S-11"},
    {"W7S12Zorrel", "World S-12"},
    {"CastleHubZorrel", "Castle Gardens"},
    {"HomeHubZorrel", "Meadow Home"},
    {"TitleZorrel", "Title screen"},
};

// Points at the first of two rows, the built-in table until a test puts its own. It is atomic
// because a lookup may run on another thread than the swap.
std::atomic<const GameContent *> s_rows{kContent};

} // namespace

// Compares the identifier with both rows in turn. The result points into the table itself, so a
// caller must not free it, and it goes on naming the old table's row after a later
// game_content_override.
const GameContent *game_content(const char *id) {
    // One load serves the whole search: both comparisons and the returned row come from the same
    // table even when an override lands in between. Acquire pairs with the release store there, so
    // the rows' contents are visible along with the pointer.
    const GameContent *rows = s_rows.load(std::memory_order_acquire);
    // strcmp may not be given null, so a missing identifier is answered here like an unknown one.
    if (!id) return nullptr;
    // The bound is fixed at two, so a test's table needs two rows, each with a non-null id.
    for (int i = 0; i < 2; i++)
        if (strcmp(rows[i].id, id) == 0) return &rows[i];
    // Callers have to expect null: names_block and game_tilts both test for it before they use the
    // row.
    return nullptr;
}

// Hands out the static table, which game_content_override does not touch.
const PresenceRow *game_presence_rows(int *count) {
    // The number is optional; a caller that passes null just gets the rows.
    if (count) *count = GAME_PRESENCE_ROWS;
    return kPresence;
}

// Keeps the pointer and copies nothing, so the test's array must outlive its use. Null is turned
// into kContent before the store, which is why game_content can use the loaded pointer without a
// null check.
void game_content_override(const GameContent *rows) { s_rows.store(rows ? rows : kContent, std::memory_order_release); }
