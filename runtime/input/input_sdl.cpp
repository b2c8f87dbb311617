// SDL2 at the edge: type numbers, labels and pad ids in SDL3's terms.
#include "input/input_sdl.h"

#include <SDL2/SDL.h>

namespace {

// Translates SDL2's controller numbers into the PAD_TYPE and PAD_LABEL codes that the input code
// works with. An opened pad goes through input_sdl_pad_type, which hands SDL2's type and the two
// device ids to input_sdl_type_from; the resulting type then picks a label row in
// input_sdl_face_label. A null pad gives type -1, which in turn gives PAD_LABEL_UNKNOWN, so the
// calls can be chained without a check in between. No pad is opened or closed here.
constexpr uint16_t kNintendo = 0x057E, kSony = 0x054C, kMicrosoft = 0x045E;

// Virtual pads and pads SDL2 leaves untyped say what they are through their ids.
int type_by_ids(uint16_t vendor, uint16_t product) {
    switch (vendor) {
    case kNintendo:
        if (product == 0x2006) return PAD_TYPE_JOYCON_LEFT;
        if (product == 0x2007) return PAD_TYPE_JOYCON_RIGHT;
        if (product == 0x2008) return PAD_TYPE_JOYCON_PAIR;
        return PAD_TYPE_SWITCH_PRO;
    case kSony:
        if (product == 0x0CE6 || product == 0x0DF2) return PAD_TYPE_PS5;
        if (product == 0x0268) return PAD_TYPE_PS3;
        return PAD_TYPE_PS4;
    case kMicrosoft:
        if (product == 0x028E || product == 0x028F || product == 0x0291 || product == 0x0719) return PAD_TYPE_XBOX360;
        return PAD_TYPE_XBOXONE;
    default: return PAD_TYPE_STANDARD;
    }
}

} // namespace

// With this hint on, SDL2 swaps A with B and X with Y on Nintendo pads, and button 0 would be the
// east one there; the label rows below count on 0 being south.
void input_sdl_hints(void) { SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0"); }

int input_sdl_type_from(int sdl2_type, uint16_t vendor, uint16_t product) {
    switch (sdl2_type) {
    case SDL_CONTROLLER_TYPE_XBOX360: return PAD_TYPE_XBOX360;
    case SDL_CONTROLLER_TYPE_XBOXONE: return PAD_TYPE_XBOXONE;
    case SDL_CONTROLLER_TYPE_PS3: return PAD_TYPE_PS3;
    case SDL_CONTROLLER_TYPE_PS4: return PAD_TYPE_PS4;
    case SDL_CONTROLLER_TYPE_PS5: return PAD_TYPE_PS5;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO: return PAD_TYPE_SWITCH_PRO;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT: return PAD_TYPE_JOYCON_LEFT;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT: return PAD_TYPE_JOYCON_RIGHT;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR: return PAD_TYPE_JOYCON_PAIR;
    case SDL_CONTROLLER_TYPE_VIRTUAL:
    // The ids decide only when a vendor is known. An untyped pad with 0x057E and 0x2006 becomes
    // PAD_TYPE_JOYCON_LEFT; the same vendor with an unlisted product counts as a Switch Pro.
    case SDL_CONTROLLER_TYPE_UNKNOWN: return vendor ? type_by_ids(vendor, product) : PAD_TYPE_STANDARD;
    default: return PAD_TYPE_STANDARD;
    }
}

int input_sdl_pad_type(SDL_GameController *pad) {
    if (!pad) return -1;
    return input_sdl_type_from(SDL_GameControllerGetType(pad), SDL_GameControllerGetVendor(pad),
                               SDL_GameControllerGetProduct(pad));
}

int input_sdl_face_label(int type, int position) {
    // Rows run south, east, west, north, so position 0 reads A on an Xbox pad, B on a Nintendo pad
    // and a cross on a PlayStation pad.
    static const int kXbox[4] = {PAD_LABEL_A, PAD_LABEL_B, PAD_LABEL_X, PAD_LABEL_Y};
    static const int kNintendoFace[4] = {PAD_LABEL_B, PAD_LABEL_A, PAD_LABEL_Y, PAD_LABEL_X};
    static const int kPlayStation[4] = {PAD_LABEL_CROSS, PAD_LABEL_CIRCLE, PAD_LABEL_SQUARE, PAD_LABEL_TRIANGLE};
    if (position < 0 || position > 3 || type < 0) return PAD_LABEL_UNKNOWN;
    switch (type) {
    case PAD_TYPE_SWITCH_PRO:
    case PAD_TYPE_JOYCON_PAIR:
    case PAD_TYPE_JOYCON_LEFT:
    case PAD_TYPE_JOYCON_RIGHT: return kNintendoFace[position];
    case PAD_TYPE_PS3:
    case PAD_TYPE_PS4:
    case PAD_TYPE_PS5: return kPlayStation[position];
    default: return kXbox[position];
    }
}

SDL_GameController *input_sdl_pad(int instance_id) {
    if (!SDL_WasInit(SDL_INIT_GAMECONTROLLER)) return nullptr;
    return SDL_GameControllerFromInstanceID(instance_id);
}

int input_sdl_pad_id(SDL_GameController *pad) {
    if (!pad) return -1;
    return SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(pad));
}
