// The game table and its selection.
#include "input/game.h"

#include <atomic>
#include <cstring>

namespace {

// Holds the identity rows of the two games and one atomic index, which game_select moves and
// game_info reads.
const GameInfo kGames[2] = {
    {"twd1", "Tumbleweald", 0x0100A3E017F48000ull, "e19a4c07b2f35d81"},
    {"twd2", "Tumbleweald 2", 0x0100C61D05B2E000ull, "6a0c4e9f27b3d150"},
};

std::atomic<int> s_selected{0};

} // namespace

bool game_select(const char *id) {
    if (!id) return false;
    for (int i = 0; i < 2; i++) {
        if (strcmp(id, kGames[i].id) == 0) {
            s_selected.store(i);
            return true;
        }
    }
    return false;
}

// Only 0 or 1 is ever stored, so the row exists.
const GameInfo *game_info(void) { return &kGames[s_selected.load()]; }
