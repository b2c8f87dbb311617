// The binding tables, their names and settings lines, and the capture of a new
// binding. The tables are read without a lock by the threads that build the
// controller state: each entry is one 16-bit store.
#include "input/bind.h"

#include "input/input.h"
#include "input/input_sdl.h"

#include "log.h"
#include "settings.h"

#include <SDL2/SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// The row's index is the action number, and `setting` is what follows "bind_pad_" or "bind_key_"
// in the settings file, so renaming one orphans saved lines.
struct ActionRow {
    const char *setting, *name, *help;
};
const ActionRow kActions[BIND_ACTIONS] = {
    {"a", "A", "Jump, confirm, grab"},
    {"b", "B", "Jump, back"},
    {"x", "X", "Spin"},
    {"y", "Y", "Spin"},
    {"lstick", "Left stick press", ""},
    {"rstick", "Right stick press", ""},
    {"l", "L", "Camera behind Tavik"},
    {"r", "R", "Glint Pointer to the middle"},
    {"zl", "ZL", "Crouch, ground pound"},
    {"zr", "ZR", "Shoot Glint Bits"},
    {"plus", "Plus", "Pause"},
    {"minus", "Minus", ""},
    {"left", "D-pad Left", "Camera left"},
    {"up", "D-pad Up", "Camera up"},
    {"right", "D-pad Right", "Camera right"},
    {"down", "D-pad Down", "Camera down"},
    {"ls_up", "Left stick Up", "Move"},
    {"ls_down", "Left stick Down", "Move"},
    {"ls_left", "Left stick Left", "Move"},
    {"ls_right", "Left stick Right", "Move"},
    {"rs_up", "Right stick Up", "Camera"},
    {"rs_down", "Right stick Down", "Camera"},
    {"rs_left", "Right stick Left", "Camera"},
    {"rs_right", "Right stick Right", "Camera"},
};

struct PadRow {
    const char *setting, *nintendo, *xbox, *playstation;
};
// The index is the pad code. The four face buttons have no fixed label: `bind_pad_label` works
// theirs out before it reaches this table, so it never returns these nulls.
const PadRow kPads[28] = {
    {"south", nullptr, nullptr, nullptr},
    {"east", nullptr, nullptr, nullptr},
    {"west", nullptr, nullptr, nullptr},
    {"north", nullptr, nullptr, nullptr},
    {"back", "Minus", "View", "Create"},
    {"guide", "Home", "Xbox", "PS"},
    {"start", "Plus", "Menu", "Options"},
    {"lstick", "Left stick press", "LS (press)", "L3"},
    {"rstick", "Right stick press", "RS (press)", "R3"},
    {"lshoulder", "L", "LB", "L1"},
    {"rshoulder", "R", "RB", "R1"},
    {"dpad_up", "D-pad Up", "D-pad Up", "D-pad Up"},
    {"dpad_down", "D-pad Down", "D-pad Down", "D-pad Down"},
    {"dpad_left", "D-pad Left", "D-pad Left", "D-pad Left"},
    {"dpad_right", "D-pad Right", "D-pad Right", "D-pad Right"},
    {"misc1", "Capture", "Share", "Mute"},
    {"rpaddle1", "Right paddle 1", "Paddle P1", "Right back button"},
    {"lpaddle1", "Left paddle 1", "Paddle P3", "Left back button"},
    {"rpaddle2", "Right paddle 2", "Paddle P2", "Right Fn"},
    {"lpaddle2", "Left paddle 2", "Paddle P4", "Left Fn"},
    {"touchpad", "Touchpad", "Touchpad", "Touchpad"},
    {"misc2", "Misc 2", "Misc 2", "Misc 2"},
    {"misc3", "Misc 3", "Misc 3", "Misc 3"},
    {"misc4", "Misc 4", "Misc 4", "Misc 4"},
    {"misc5", "Misc 5", "Misc 5", "Misc 5"},
    {"misc6", "Misc 6", "Misc 6", "Misc 6"},
    {"ltrigger", "ZL", "LT", "L2"},
    {"rtrigger", "ZR", "RT", "R2"},
};

// In the order of the key codes from 512 on, so code and name convert by adding or taking away
// `BIND_KEY_MOUSE_LEFT`.
const char *const kMouse[7] = {"Mouse Left", "Mouse Middle", "Mouse Right", "Mouse 4",
                               "Mouse 5",    "Wheel Up",     "Wheel Down"};

// Saving compares with these values and resetting copies them, so they must equal the starting
// values of `g_bind_pad`; otherwise an untouched table would be saved as changed. Action 0 (A) has
// code 1, "east".
constexpr int16_t kPadDefaults[BIND_PAD_ACTIONS] = {1, 0, 3, 2, 7, 8, 9, 10, 26, 27, 6, 4, 13, 11, 14, 12};
// Tied to the starting values of `g_bind_key` in the same way. 0 leaves the stick presses unbound,
// and 514 is the right mouse button, 512 + 2.
constexpr int16_t kKeyDefaults[BIND_ACTIONS] = {44, 42, 27, 225, 0,  0,  20, 21, 224, 514, 41, 43,
                                                9,  23, 11, 10,  26, 22, 4,  7,  82,  81,  80, 79};

// A key SDL cannot name is stored in this form, which no SDL key name has.
constexpr const char *kScancodePrefix = "scancode ";

std::atomic<uint32_t (*)(void)> s_clock{SDL_GetTicks};
// A device of -1 means that no capture waits. A binding, a cancel and the timeout each try to swap
// the device for -1; the first to succeed ends the capture and the others do nothing, so it can't
// end twice.
std::atomic<int> s_device{-1}, s_action{-1};
std::atomic<uint32_t> s_deadline{0};

std::atomic<int> s_result{BIND_NONE}, s_result_device{0}, s_result_action{-1}, s_result_swapped{-1};
std::atomic<uint32_t> s_changes{0};

// Stores the details before the result and raises the count last. The count tells a new result
// from an old one when both have the same value, as after two plain bindings in a row.
void record(int result, int device, int action, int swapped) {
    s_result_device.store(device);
    s_result_action.store(action);
    s_result_swapped.store(swapped);
    s_result.store(result);
    s_changes.fetch_add(1);
}

// Relaxed order keeps each entry whole but gives no order between entries, so a reader can see a
// swap half done.
int16_t load16(const int16_t &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
void store16(int16_t &v, int16_t x) { __atomic_store_n(&v, x, __ATOMIC_RELAXED); }

// The pad kind the button signs show: 1 Switch, 2 Xbox, 3 PlayStation.
int pad_kind() {
    // A setting from 1 to 3 fixes the kind; any other value follows the detected pad, and a type
    // not listed here gets Xbox signs.
    int icons = g_settings.button_icons;
    if (icons >= 1 && icons <= 3) return icons;
    int type = input_pad_type();
    if (type == PAD_TYPE_PS3 || type == PAD_TYPE_PS4 || type == PAD_TYPE_PS5) return 3;
    if (type >= PAD_TYPE_SWITCH_PRO && type <= PAD_TYPE_JOYCON_PAIR) return 1;
    return 2;
}

// The face letter (0 A, 1 B, 2 X, 3 Y) a sign shows at face position 0..3.
int face_letter(int kind, int position) {
    // On a Switch pad the lower button is B, so position 0 gives 1. With `face_buttons` 0 the
    // codes follow the printed letters, as `bind_face` assigns them, and code 0 then stands for B
    // on other pads too.
    static const int kSwapped[4] = {1, 0, 3, 2};
    if (kind == 1 || g_settings.face_buttons == 0) return kSwapped[position];
    return position;
}

void cancel(int device) {
    int expected = device;
    if (!s_device.compare_exchange_strong(expected, -1)) return;
    record(BIND_CANCELLED, device, s_action.load(), -1);
}

void bind_code(int device, int code) {
    int expected = device;
    if (!s_device.compare_exchange_strong(expected, -1)) return;
    int action = s_action.load();
    int16_t *table = device ? g_bind_key : g_bind_pad;
    int count = device ? BIND_ACTIONS : BIND_PAD_ACTIONS;
    if (action < 0 || action >= count) return;
    int16_t previous = load16(table[action]);
    int swapped = -1;
    // Another action that held the code takes this action's old one: with A on 1 and B on 0,
    // binding A to 0 moves B to 1. If this action was unbound, the other becomes unbound. Should
    // several hold the code, each gets the old one and the last is reported.
    for (int i = 0; i < count; i++) {
        if (i == action || load16(table[i]) != code) continue;
        store16(table[i], previous);
        swapped = i;
    }
    store16(table[action], (int16_t)code);
    const char *name = device ? bind_key_label(code) : bind_pad_setting(code);
    rt_log("[input] %s %s -> %s%s%s\n", device ? "keyboard" : "controller", bind_input_name(action),
           name ? name : "(none)", swapped >= 0 ? ", changing places with " : "",
           swapped >= 0 ? bind_input_name(swapped) : "");
    record(swapped >= 0 ? BIND_SWAPPED : BIND_BOUND, device, action, swapped);
}

// `count` limits the search, so a pad line for a stick direction, such as "bind_pad_ls_up", finds
// nothing.
int action_by_setting(const char *name, int count) {
    for (int i = 0; i < count; i++)
        if (strcmp(kActions[i].setting, name) == 0) return i;
    return -1;
}

} // namespace

int16_t g_bind_pad[BIND_PAD_ACTIONS] = {1, 0, 3, 2, 7, 8, 9, 10, 26, 27, 6, 4, 13, 11, 14, 12};
int16_t g_bind_key[BIND_ACTIONS] = {44, 42, 27, 225, 0, 0, 20, 21, 224, 514, 41, 43,
                                    9,  23, 11, 10, 26, 22, 4, 7, 82, 81, 80, 79};

const char *bind_input_name(int action) { return action >= 0 && action < BIND_ACTIONS ? kActions[action].name : "?"; }
const char *bind_input_action(int action) {
    return action >= 0 && action < BIND_ACTIONS ? kActions[action].help : "";
}
const char *bind_action_setting(int action) {
    return action >= 0 && action < BIND_ACTIONS ? kActions[action].setting : nullptr;
}
const char *bind_pad_setting(int code) { return code >= 0 && code < 28 ? kPads[code].setting : nullptr; }

const char *bind_pad_label(int code) {
    if (code < 0 || code > 27) return "(none)";
    int kind = pad_kind();
    if (code <= 3) {
        static const char *const kLetters[4] = {"A", "B", "X", "Y"};
        static const char *const kPsNames[4] = {"Cross", "Circle", "Square", "Triangle"};
        // With Xbox signs, code 0 reads "A" when `face_buttons` is 1 and "B" when it is 0.
        int letter = face_letter(kind, code);
        return kind == 3 ? kPsNames[letter] : kLetters[letter];
    }
    const PadRow &row = kPads[code];
    return kind == 1 ? row.nintendo : kind == 3 ? row.playstation : row.xbox;
}

const char *bind_key_label(int code) {
    if (code >= BIND_KEY_MOUSE_LEFT && code <= BIND_KEY_WHEEL_DOWN) return kMouse[code - BIND_KEY_MOUSE_LEFT];
    if (code >= 1 && code <= 511) {
        const char *name = SDL_GetScancodeName((SDL_Scancode)code);
        // SDL gives an empty name for a scancode it can't name. `bind_settings_save` compares with
        // this exact placeholder, so the two texts must change together.
        return name && name[0] ? name : "(unnamed key)";
    }
    return "(none)";
}

int bind_key_from_name(const char *name) {
    if (!name || !name[0]) return 0;
    for (int i = 0; i < 7; i++)
        if (strcasecmp(name, kMouse[i]) == 0) return BIND_KEY_MOUSE_LEFT + i;
    size_t prefix = strlen(kScancodePrefix);
    if (strncmp(name, kScancodePrefix, prefix) == 0) {
        char *end = nullptr;
        long code = strtol(name + prefix, &end, 10);
        // The number must fill the rest of the text and lie in the scancode range: "scancode 300"
        // gives 300, while "scancode 12x" and "scancode 600" give 0.
        return end != name + prefix && *end == 0 && code >= 1 && code <= 511 ? (int)code : 0;
    }
    int code = SDL_GetScancodeFromName(name);
    return code >= 1 && code <= 511 ? code : 0;
}

int bind_pad_from_name(const char *name) {
    if (!name) return -1;
    for (int i = 0; i < 28; i++)
        if (strcmp(kPads[i].setting, name) == 0) return i;
    return -1;
}

int bind_face(int pad, int position) {
    // Codes other than the four face positions pass through unchanged, so a caller can hand over
    // any button.
    if (position < 0 || position > 3 || g_settings.face_buttons == 1) return position;
    int label = PAD_LABEL_UNKNOWN;
    SDL_GameController *controller = pad ? input_sdl_pad(pad) : nullptr;
    if (controller) label = input_sdl_face_label(input_sdl_pad_type(controller), position);
    if (label == PAD_LABEL_UNKNOWN) label = input_pad_label(position);
    // Turns the printed label into the code whose default action has that letter. A gives 1, so
    // the button marked A acts as A both on an Xbox pad, where it is the lower one, and on a
    // Switch pad, where it is the right one. PlayStation signs count as the Xbox letters in the
    // same places.
    switch (label) {
    case PAD_LABEL_A:
    case PAD_LABEL_CROSS: return 1;
    case PAD_LABEL_B:
    case PAD_LABEL_CIRCLE: return 0;
    case PAD_LABEL_X:
    case PAD_LABEL_SQUARE: return 3;
    case PAD_LABEL_Y:
    case PAD_LABEL_TRIANGLE: return 2;
    default: {
        static const int kXboxLike[4] = {1, 0, 3, 2};
        return kXboxLike[position];
    }
    }
}

void bind_reset(int device) {
    if (device) {
        for (int i = 0; i < BIND_ACTIONS; i++) store16(g_bind_key[i], kKeyDefaults[i]);
    } else {
        for (int i = 0; i < BIND_PAD_ACTIONS; i++) store16(g_bind_pad[i], kPadDefaults[i]);
    }
    rt_log("[input] %s bindings reset to the defaults\n", device ? "keyboard" : "controller");
    record(BIND_RESET, device ? 1 : 0, -1, -1);
}

void bind_capture_begin(int device, int action) {
    if (device != 0 && device != 1) return;
    if (action < 0 || action >= (device ? BIND_ACTIONS : BIND_PAD_ACTIONS)) return;
    // Beginning again while a capture waits replaces it and restarts the 5 s, with no result
    // recorded for the first.
    s_action.store(action);
    s_deadline.store(s_clock.load()() + 5000);
    // Written last: the device word alone says that a capture waits.
    s_device.store(device);
}

bool bind_capture_active(int *device, int *action, int *ms_left) {
    int d = s_device.load();
    if (d >= 0) {
        // The signed difference stays right when the millisecond counter wraps: a deadline of
        // 0x100 and a clock of 0xFFFFFF00 leave 512 ms.
        int32_t left = (int32_t)(s_deadline.load() - s_clock.load()());
        if (left <= 0) {
            int expected = d;
            // Time runs out only here, so this function has to be polled for a capture to end by
            // itself. If an event ended it first, the exchange fails and that result stands.
            if (s_device.compare_exchange_strong(expected, -1)) record(BIND_TIMED_OUT, d, s_action.load(), -1);
            d = -1;
        } else {
            if (device) *device = d;
            if (action) *action = s_action.load();
            if (ms_left) *ms_left = left;
            return true;
        }
    }
    if (device) *device = -1;
    if (action) *action = -1;
    if (ms_left) *ms_left = 0;
    return false;
}

bool bind_capture_event(const SDL_Event *event) {
    int device = s_device.load();
    if (device < 0 || !event) return false;
    switch (event->type) {
    case SDL_KEYDOWN: {
        int code = event->key.keysym.scancode;
        // Escape cancels for either device. Repeats, F1 to F12 and codes above 511 are swallowed
        // without binding, so a key still held from before the capture doesn't bind itself.
        if (code == SDL_SCANCODE_ESCAPE && !event->key.repeat) {
            cancel(device);
        } else if (event->key.repeat || (code >= SDL_SCANCODE_F1 && code <= SDL_SCANCODE_F12) || code > 511) {
        } else if (device == 1 && code > 0) {
            bind_code(1, code);
        }
        return true;
    }
    case SDL_MOUSEBUTTONDOWN:
        // SDL numbers the buttons from 1, so the right button, 3, becomes 514. Clicks are consumed
        // even while a controller button is awaited.
        if (device == 1 && event->button.button >= 1 && event->button.button <= 5)
            bind_code(1, 511 + event->button.button);
        return true;
    case SDL_MOUSEWHEEL:
        if (device == 1 && event->wheel.y != 0) bind_code(1, event->wheel.y > 0 ? BIND_KEY_WHEEL_UP : BIND_KEY_WHEEL_DOWN);
        return true;
    case SDL_CONTROLLERAXISMOTION:
        // About half of the axis range of 32767 counts as a press, so a light touch of a trigger
        // doesn't bind. Stick movement is swallowed.
        if (device == 0 && event->caxis.value > 16000) {
            if (event->caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT) bind_code(0, BIND_PAD_LTRIGGER);
            else if (event->caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT) bind_code(0, BIND_PAD_RTRIGGER);
        }
        return true;
    case SDL_CONTROLLERBUTTONDOWN:
        // The code goes through `bind_face`, so the button marked A stores 1 on any pad with known
        // labels unless `face_buttons` is 1. The guide button can't be bound.
        if (device == 0 && event->cbutton.button <= 25 && event->cbutton.button != SDL_CONTROLLER_BUTTON_GUIDE)
            bind_code(0, bind_face(event->cbutton.which, event->cbutton.button));
        return true;
    // Releases and typed text are consumed too while the capture waits; event kinds not listed
    // here are left to the caller.
    case SDL_KEYUP:
    case SDL_TEXTINPUT:
    case SDL_MOUSEBUTTONUP:
    case SDL_CONTROLLERBUTTONUP: return true;
    default: return false;
    }
}

int bind_last_result(int *device, int *action, int *swapped, uint32_t *changes) {
    if (device) *device = s_result_device.load();
    if (action) *action = s_result_action.load();
    if (swapped) *swapped = s_result_swapped.load();
    if (changes) *changes = s_changes.load();
    return s_result.load();
}

bool bind_settings_load(const char *key, const char *value) {
    if (!key) return false;
    bool pad = strncmp(key, "bind_pad_", 9) == 0, keyboard = strncmp(key, "bind_key_", 9) == 0;
    if (!pad && !keyboard) return false;
    // From here on the line counts as taken even if its value is missing or unknown; the binding
    // then keeps its present code.
    if (!value) return true;
    int action = action_by_setting(key + 9, pad ? BIND_PAD_ACTIONS : BIND_ACTIONS);
    if (action < 0) return true;
    if (pad) {
        int code = bind_pad_from_name(value);
        if (code >= 0) store16(g_bind_pad[action], (int16_t)code);
    } else {
        int code = bind_key_from_name(value);
        // A code of 0 can mean an unknown name, so only the exact word "none" unbinds; a misspelt
        // key name changes nothing.
        if (code > 0) store16(g_bind_key[action], (int16_t)code);
        else if (strcmp(value, "none") == 0) store16(g_bind_key[action], 0);
    }
    return true;
}

void bind_settings_save(BindPrintFn print, void *context) {
    if (!print) return;
    for (int i = 0; i < BIND_PAD_ACTIONS; i++) {
        int code = load16(g_bind_pad[i]);
        if (code == kPadDefaults[i]) continue;
        const char *name = bind_pad_setting(code);
        print(context, "bind_pad_%s = %s\n", kActions[i].setting, name ? name : "(none)");
    }
    for (int i = 0; i < BIND_ACTIONS; i++) {
        int code = load16(g_bind_key[i]);
        if (code == kKeyDefaults[i]) continue;
        char numeric[32];
        const char *name;
        // Writes "none" and not the label "(none)", because loading unbinds only on the former.
        if (code == 0) {
            name = "none";
        } else if (code >= 1 && code <= 511 && strcmp(bind_key_label(code), "(unnamed key)") == 0) {
            // The placeholder label names no key, so the number is saved instead: code 300 becomes
            // "scancode 300", which `bind_key_from_name` reads back as 300.
            snprintf(numeric, sizeof numeric, "%s%d", kScancodePrefix, code);
            name = numeric;
        } else {
            name = bind_key_label(code);
        }
        print(context, "bind_key_%s = %s\n", kActions[i].setting, name);
    }
}

void bind_test_clock(uint32_t (*clock)(void)) { s_clock.store(clock ? clock : SDL_GetTicks); }
