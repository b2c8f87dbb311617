// For the graphics' tests (the button signs), which link no input layer: the bindings
// at their defaults and their labels.
#include "input/bind.h"

#include <SDL.h>

int16_t g_bind_pad[16] = {1, 0, 3, 2, 7, 8, 9, 10, 26, 27, 6, 4, 13, 11, 14, 12};
int16_t g_bind_key[24] = {44, 42, 27, 225, 0, 0, 20, 21, 224, 514, 41, 43, 9, 23, 11, 10, 26, 22, 4, 7, 82, 81, 80, 79};
const char *bind_key_label(int code) {
    static const char *const mouse[] = {"Mouse Left", "Mouse Middle", "Mouse Right", "Mouse 4",
                                        "Mouse 5",    "Wheel Up",     "Wheel Down"};
    if (code >= 512 && code <= 518) return mouse[code - 512];
    if (code < 1 || code > 511) return "(none)";
    const char *name = SDL_GetScancodeName((SDL_Scancode)code);
    return name && name[0] ? name : "(unnamed key)";
}
