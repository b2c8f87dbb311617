// Scripted keys, read afresh each frame so that a test may change them.
#include "ui/ui_test_keys.h"

#include "env.h"
#include "input/input.h"
#include "ui/kit.h"

#include <SDL.h>

#include <cstdlib>
#include <cstring>

namespace {

// Plays scripted key presses into the UI from a list in the environment. Each call advances the
// frame counter, walks the whole list from its start and passes the entries for the current frame
// to press_named, which uses ui::press for a known name or sends a synthetic SDL event through
// input_pointer_event. The counter advances even while no list is set, so a list that appears
// later still counts frames from the first call.
int s_frame;

struct Named {
    const char *name;
    ui::Key key;
};
const Named kKeys[] = {{"up", ui::Up},     {"down", ui::Down}, {"left", ui::Left},       {"right", ui::Right},
                       {"ok", ui::Ok},     {"back", ui::Back}, {"menu", ui::Menu},       {"tableft", ui::TabLeft},
                       {"tabright", ui::TabRight}};

void press_named(const char *name, size_t length) {
    for (const Named &k : kKeys)
        if (strlen(k.name) == length && strncmp(name, k.name, length) == 0) {
            ui::press(k.key);
            return;
        }
    SDL_Event e;
    memset(&e, 0, sizeof e);
    if (length >= 3 && strncmp(name, "pad", 3) == 0) {
        e.type = SDL_CONTROLLERBUTTONDOWN;
        e.cbutton.button = SDL_CONTROLLER_BUTTON_A;
        e.cbutton.state = SDL_PRESSED;
        input_pointer_event(&e);
    } else if (length >= 8 && strncmp(name, "keyboard", 8) == 0) {
        e.type = SDL_KEYDOWN;
        e.key.state = SDL_PRESSED;
        e.key.keysym.sym = SDLK_RETURN;
        e.key.keysym.scancode = SDL_SCANCODE_RETURN;
        input_pointer_event(&e);
    }
}

} // namespace

void ui_test_keys(void) {
    s_frame++;
    const char *text = env_text("VXRECOMP_UI_KEYS");
    if (!text) return;
    const char *p = text;
    while (*p) {
        char *end = nullptr;
        long n = strtol(p, &end, 10);
        // An entry without a number or a colon ends the walk; with "3:ok,x", frame 3 has already
        // pressed ok by then.
        if (end == p || *end != ':') return;
        const char *name = end + 1;
        const char *stop = strchr(name, ',');
        size_t length = stop ? (size_t)(stop - name) : strlen(name);
        if (n == s_frame) press_named(name, length);
        if (!stop) return;
        p = stop + 1;
    }
}
