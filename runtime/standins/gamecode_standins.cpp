// What generated game code reaches before the served game files exist: a game-code
// library must always find these names.
#include <cstdint>

extern "C" {

// Null: the game data is not an extracted folder, so the game reads it its own way.
char *game_files_open(void) { return nullptr; }
bool game_files_read(char *, const char *, uint64_t, void *, uint64_t) { return false; }
int64_t game_files_size(char *, const char *) { return -1; }
void game_files_close(char *) {}

} // extern "C"
