/* The first unit of every game-code library: what the library says of itself
 * before any generated code. */
#ifndef GAMELIB_ID
#error "the game-code build passes GAMELIB_ID"
#endif

__attribute__((visibility("default"))) const char *quillgame_built_for(void) { return GAMELIB_ID; }
