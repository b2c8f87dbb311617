// Until input and game adaptation exist.
#include "input/bind.h"
#include "input/game.h"
#include "input/input.h"

#include "log.h"

#include <cstring>

void game_hooks_init(void) {}
void game_crash_note(void) { rt_log("[crash] playing %s: not started , star 0\n", game_info()->title); }
bool bind_settings_load(const char *key, const char *) {
    return strncmp(key, "bind_pad_", 9) == 0 || strncmp(key, "bind_key_", 9) == 0;
}
void bind_settings_save(BindPrintFn, void *) {}
void input_set_vibration(uint32_t, const RumbleValue *) {}

