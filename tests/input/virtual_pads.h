// Virtual SDL gamepads with the vendor and product ids of real ones, for the tests of
// face buttons, labels and the active controller.
#pragma once

#include "input/input_sdl.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

namespace vp {

struct Model {
    const char *name;
    uint16_t vendor, product;
};
inline constexpr Model kXbox{"Xbox Wireless Controller", 0x045E, 0x0B12};
inline constexpr Model kDualSense{"DualSense Wireless Controller", 0x054C, 0x0CE6};
inline constexpr Model kSwitchPro{"Pro Controller", 0x057E, 0x2009};

inline void sdl() {
    SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
    ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS), 0) << SDL_GetError();
}

// Attaches a pad, with rumble and effect callbacks when given; returns its instance
// id (-1 on failure).
inline int attach(const Model &m, int (*rumble)(void *, Uint16, Uint16) = nullptr,
                  int (*effect)(void *, const void *, int) = nullptr) {
    SDL_VirtualJoystickDesc d;
    SDL_zero(d);
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = SDL_CONTROLLER_AXIS_MAX;
    d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    d.vendor_id = m.vendor;
    d.product_id = m.product;
    d.name = m.name;
    d.Rumble = rumble;
    d.SendEffect = effect;
    int index = SDL_JoystickAttachVirtualEx(&d);
    if (index < 0) return -1;
    return SDL_JoystickGetDeviceInstanceID(index);
}

inline int index_of(int instance_id) {
    for (int i = 0, n = SDL_NumJoysticks(); i < n; i++)
        if (SDL_JoystickGetDeviceInstanceID(i) == instance_id) return i;
    return -1;
}

inline SDL_Joystick *joystick(int instance_id) { return SDL_JoystickFromInstanceID(instance_id); }

// Sets a gamepad button or axis of an opened virtual pad, through the mapping SDL
// chose for its ids, and lets SDL see it.
inline void button(int instance_id, int b, bool down) {
    SDL_GameController *pad = SDL_GameControllerFromInstanceID(instance_id);
    SDL_GameControllerButtonBind bind = SDL_GameControllerGetBindForButton(pad, (SDL_GameControllerButton)b);
    ASSERT_EQ(bind.bindType, SDL_CONTROLLER_BINDTYPE_BUTTON) << b;
    SDL_JoystickSetVirtualButton(joystick(instance_id), bind.value.button, down);
    SDL_GameControllerUpdate();
}
inline void axis(int instance_id, int a, int16_t v) {
    SDL_GameController *pad = SDL_GameControllerFromInstanceID(instance_id);
    SDL_GameControllerButtonBind bind = SDL_GameControllerGetBindForAxis(pad, (SDL_GameControllerAxis)a);
    ASSERT_EQ(bind.bindType, SDL_CONTROLLER_BINDTYPE_AXIS) << a;
    // A trigger's joystick axis rests at its low end.
    if (a >= SDL_CONTROLLER_AXIS_TRIGGERLEFT) v = (int16_t)(v * 2 - 32768 + (v > 0));
    SDL_JoystickSetVirtualAxis(joystick(instance_id), bind.value.axis, v);
    SDL_GameControllerUpdate();
}
// Triggers released: a virtual axis starts in the middle.
inline void rest(int instance_id) {
    axis(instance_id, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 0);
    axis(instance_id, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 0);
}

inline SDL_Event pad_event(Uint32 type, int which, int button_or_axis, int16_t value = 0) {
    SDL_Event e{};
    e.type = type;
    if (type == SDL_CONTROLLERAXISMOTION) {
        e.caxis.which = which;
        e.caxis.axis = (uint8_t)button_or_axis;
        e.caxis.value = value;
    } else {
        e.cbutton.which = which;
        e.cbutton.button = (uint8_t)button_or_axis;
        e.cbutton.state = type == SDL_CONTROLLERBUTTONDOWN;
    }
    return e;
}

inline SDL_Event key_event(Uint32 type, int scancode, bool repeat = false, uint32_t window = 0) {
    SDL_Event e{};
    e.type = type;
    e.key.keysym.scancode = (SDL_Scancode)scancode;
    e.key.repeat = repeat;
    e.key.windowID = window;
    return e;
}

} // namespace vp
