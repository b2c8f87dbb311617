// The game content the input tests run on: both games' built-in rows with the scene
// global at a place of the test's guest memory, and there the scene record whose
// names block the place is read from.
#pragma once

#include "input/content.h"

#include <cstdint>
#include <cstring>

// Both games' built-in rows with the scene global at `scene_global`; the test puts
// them in force (game_content_override) once it has set any rows of its own.
inline void scene_rows(GameContent rows[2], uint64_t scene_global) {
    rows[0] = *game_content("twd1");
    rows[1] = *game_content("twd2");
    rows[0].scene_global = rows[1].scene_global = scene_global;
}

// The scene global at `base` names the record at base + 0x100, whose word at 0x48
// names the names block at base + 0x1000 (scene, stage at 64, star at 128).
inline void scene_link_names(uint64_t base) {
    uint64_t record = base + 0x100, names = base + 0x1000;
    memcpy(reinterpret_cast<void *>(base), &record, 8);
    memcpy(reinterpret_cast<void *>(record + 0x48), &names, 8);
}
