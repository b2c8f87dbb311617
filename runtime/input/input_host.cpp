// The host input state. Events, the cursor and the rumble pump run on the main
// thread, input_frame on the render thread, and the guest threads read the results:
// every shared word is written with an atomic store and read with a plain load, no
// lock; a reader may see one result half old, which the guest takes as one frame's mix.
#include "input/input.h"

#include "input/bind.h"
#include "input/input_sdl.h"
#include "input/motion.h"
#include "input/rumble.h"
#include "input/skip.h"
#include "input/wiimote.h"

#include "env.h"
#include "log.h"
#include "settings.h"
#include "ui/menu.h"

#include <SDL2/SDL.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Turns SDL events, scripted input and the bindings into two results, one for the keyboard and
// mouse and one for the active controller. Events change the key array or the pad slots, and
// recompute_keys or recompute_pad then rebuilds the whole result from the present state instead of
// patching it. input_pointer_event separately tracks which device was used last and who owns the
// pointer, which input_mouse_frame and input_mouse_points read. input_frame counts down wheel
// notches and plays the scripts, while input_rumble_pump also notices changed settings. Choices
// taken from the environment are made once and stand until input_test_reset.
constexpr int kSlots = 8;
// SDL's scancode for F4, the key that holds the fast speed.
constexpr int kF4 = 61;

// Codes up to 511 are SDL scancodes and 512 to 516 are mouse buttons 1 to 5; the two wheel
// directions have codes of their own.
uint8_t s_keys[BIND_KEY_CODES];
InputResult s_key_result, s_pad_result;

// Null marks a free slot. A slot owns its open pad until pad_removed closes it; s_active only
// borrows one of them.
std::atomic<SDL_GameController *> s_slots[kSlots];
std::atomic<SDL_GameController *> s_active{nullptr};
std::atomic<int> s_type{-1};
std::atomic<int> s_labels[4];

std::atomic<float> s_mouse_x{0}, s_mouse_y{0};
std::atomic<bool> s_moved{false}, s_pad_pointer{false}, s_mouse_pointer{false};
// Time of the last mouse use; 0 means none yet, which keeps the cursor hidden.
std::atomic<uint64_t> s_mouse_ns{0};
// Mouse travel since the cursor was last hidden.
std::atomic<int64_t> s_travel{0};
std::atomic<bool> s_cursor_shown{true};

std::atomic<bool> s_click_held{false};
std::atomic<int64_t> s_click_until{0};
std::atomic<bool> s_keys_in_use{true};
// Frames for which a wheel notch still counts as a held key.
std::atomic<int> s_wheel_up{0}, s_wheel_down{0};
std::atomic<bool> s_pad_speed{false};
// The settings recompute_pad last worked with; input_rumble_pump compares them with the present
// ones.
float s_dz_left = -1, s_dz_right = -1;
int s_face = -1;
bool s_opened_all = false;

// The test-run decisions, each taken once: -1 undecided.
std::atomic<int> s_scripted{-1}, s_leave{-1}, s_muted{-1}, s_host_script{-1}, s_forced_type{-2}, s_real_gyro{-1};

// Two threads may both run decide the first time. The exchange lets one answer stand, and the
// loser takes the winner's, so all callers agree.
bool decided(std::atomic<int> &word, bool (*decide)()) {
    int v = word.load();
    if (v < 0) {
        v = decide() ? 1 : 0;
        int expected = -1;
        // A failed exchange has put the stored value into expected.
        if (!word.compare_exchange_strong(expected, v)) v = expected;
    }
    return v == 1;
}

bool host_script() {
    return decided(s_host_script, [] { return env_defined("VXRECOMP_HOST_INPUT"); });
}
bool real_gyro() {
    return decided(s_real_gyro, [] { return env_defined("VXRECOMP_REAL_GYRO"); });
}

void store_byte(uint8_t &b, uint8_t v) { __atomic_store_n(&b, v, __ATOMIC_RELAXED); }
uint8_t load_byte(const uint8_t &b) { return __atomic_load_n(&b, __ATOMIC_RELAXED); }
void store_result(InputResult &to, const InputResult &from) {
    __atomic_store_n(&to.bits, from.bits, __ATOMIC_RELAXED);
    for (int i = 0; i < 4; i++) __atomic_store_n(&to.stick[i], from.stick[i], __ATOMIC_RELAXED);
}
void load_result(const InputResult &from, InputResult *to) {
    to->bits = __atomic_load_n(&from.bits, __ATOMIC_RELAXED);
    for (int i = 0; i < 4; i++) to->stick[i] = __atomic_load_n(&from.stick[i], __ATOMIC_RELAXED);
}

bool key_held(int code) {
    if (code < 1 || code >= BIND_KEY_CODES) return false;
    // A key counts as held when either the real keyboard or the host script holds it.
    return load_byte(s_keys[code]) || input_script_key(code);
}

bool action_held(int action) {
    int code = __atomic_load_n(&g_bind_key[action], __ATOMIC_RELAXED);
    return code >= 1 && code <= 518 && key_held(code);
}

// Builds the result in a local and stores it at the end, so readers don't see a half-collected set
// of bits.
void recompute_keys() {
    InputResult r{};
    for (int i = 0; i < BIND_PAD_ACTIONS; i++)
        if (action_held(i)) r.bits |= 1ull << i;
    bool enter_bound = false;
    for (int i = 0; i < BIND_ACTIONS; i++) {
        int code = __atomic_load_n(&g_bind_key[i], __ATOMIC_RELAXED);
        if (code == SDL_SCANCODE_RETURN || code == SDL_SCANCODE_KP_ENTER) enter_bound = true;
    }
    // With no action bound to either Enter key, both act as button 0. One binding of either, to
    // any action, turns this off, so that Enter doesn't do two things at once.
    if (!enter_bound && (key_held(SDL_SCANCODE_RETURN) || key_held(SDL_SCANCODE_KP_ENTER))) r.bits |= 1;
    // Opposite keys held together cancel to 0; one alone gives the full 32767 or -32767.
    auto axis = [](int positive, int negative) { return (action_held(positive) - action_held(negative)) * 32767; };
    r.stick[0] = axis(19, 18);
    r.stick[1] = axis(16, 17);
    r.stick[2] = axis(23, 22);
    r.stick[3] = axis(20, 21);
    store_result(s_key_result, r);
}

// SDL's y axis grows downwards and the result's upwards. Plain negation of -32768 would give
// 32768, one past the range.
int32_t negate(int32_t v) { return v <= -32767 ? 32767 : -v; }

// One stick through its dead zone: the travel past it scaled to the whole range.
void dead_zone(int32_t *x, int32_t *y, float zone) {
    double fx = *x / 32767.0, fy = *y / 32767.0;
    // The length of both axes together is compared with the zone, so the zone is round and the
    // stick's direction is kept.
    double m = std::sqrt(fx * fx + fy * fy);
    // The test for 0 matters when the zone is 0: the scale below divides by m.
    if (m == 0 || m <= zone) {
        *x = *y = 0;
        return;
    }
    // With a zone of 0.2, a stick at 0.6 gives (0.6 - 0.2) / 0.8 = 0.5, so movement starts from 0
    // at the zone's edge and still reaches 1.
    double scale = (m - zone) / (1 - zone) / m;
    // A corner can be longer than 1, so each axis is clamped.
    fx = std::fmax(-1.0, std::fmin(1.0, fx * scale));
    fy = std::fmax(-1.0, std::fmin(1.0, fy * scale));
    *x = (int32_t)std::lround(fx * 32767);
    *y = (int32_t)std::lround(fy * 32767);
}

// Collects raw buttons and sticks, takes out the speed chord, moves the face buttons, applies the
// bindings and last the dead zones. The order matters: bindings must see the faces after
// bind_face, and the chord must be gone before either.
void recompute_pad() {
    uint32_t raw = 0;
    int32_t stick[4] = {};
    // The host script replaces the controller entirely, even when one is active.
    if (host_script()) {
        input_script_pad(&raw, stick);
    } else if (SDL_GameController *pad = s_active.load()) {
        for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX && b <= 25; b++)
            if (SDL_GameControllerGetButton(pad, (SDL_GameControllerButton)b)) raw |= 1u << b;
        // Triggers are axes from 0 to 32767; past 16000, about half way, they count as buttons.
        if (SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT) > 16000) raw |= 1u << BIND_PAD_LTRIGGER;
        if (SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT) > 16000) raw |= 1u << BIND_PAD_RTRIGGER;
        stick[0] = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTX);
        stick[1] = negate(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTY));
        stick[2] = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_RIGHTX);
        stick[3] = negate(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_RIGHTY));
    }
    constexpr uint32_t kSpeed = (1u << 4) | (1u << BIND_PAD_RTRIGGER);
    bool speed = (raw & kSpeed) == kSpeed;
    // exchange returns the former state, so speed_hold is called only when the chord begins or
    // ends.
    if (speed != s_pad_speed.exchange(speed)) speed_hold(speed);
    // While both are held, neither the button nor the trigger reaches the game.
    if (speed) raw &= ~kSpeed;
    // The four faces are lifted out before any is put back; otherwise swapping 0 and 1 would mix
    // moved bits with ones still to be read.
    uint32_t faces = raw & 0xF;
    raw &= ~0xFu;
    for (int i = 0; i < 4; i++)
        if (faces & (1u << i)) raw |= 1u << bind_face(0, i);
    InputResult r{};
    for (int i = 0; i < BIND_PAD_ACTIONS; i++) {
        int code = __atomic_load_n(&g_bind_pad[i], __ATOMIC_RELAXED);
        // An action with a code outside 0 to 27 gives no bit, and the range also keeps the shift
        // inside the 32-bit word.
        if (code >= 0 && code <= 27 && (raw & (1u << code))) r.bits |= 1ull << i;
    }
    s_dz_left = g_settings.deadzone_left;
    s_dz_right = g_settings.deadzone_right;
    s_face = g_settings.face_buttons;
    dead_zone(&stick[0], &stick[1], s_dz_left);
    dead_zone(&stick[2], &stick[3], s_dz_right);
    for (int i = 0; i < 4; i++) r.stick[i] = stick[i];
    store_result(s_pad_result, r);
}

void store_mouse(uint32_t window_id, int x, int y) {
    SDL_Window *window = SDL_GetWindowFromID(window_id);
    int w = 0, h = 0;
    if (window) SDL_GetWindowSize(window, &w, &h);
    // Without a window of real size the last position stays, and the divisions below can't meet 0.
    // In a window 1280 wide, x = 640 is stored as 0.5.
    if (w <= 0 || h <= 0) return;
    s_mouse_x.store((float)x / w);
    s_mouse_y.store((float)y / h);
}

// Clears the array but not the result made from it: input_reset and the focus-lost case call
// recompute_keys afterwards.
void release_keys() {
    for (uint8_t &b : s_keys) store_byte(b, 0);
    s_click_held.store(false);
}

// SDL2 opens a pad by device index, which shifts as devices come and go, so the index is looked up
// just before use.
int device_index_of(int instance_id) {
    for (int i = 0, n = SDL_NumJoysticks(); i < n; i++)
        if (SDL_JoystickGetDeviceInstanceID(i) == instance_id) return i;
    return -1;
}

const char *pad_name(SDL_GameController *pad) {
    const char *name = pad ? SDL_GameControllerName(pad) : nullptr;
    return name ? name : "?";
}

// Searches bind_face backwards, for the physical position that yields this code.
const char *place_of(int code) {
    for (int p = 0; p < 4; p++)
        if (bind_face(0, p) == code) return p == 3 ? "top" : p == 2 ? "left" : p == 1 ? "right" : "bottom";
    return "bottom";
}

void pad_removed(int instance_id) {
    for (int i = 0; i < kSlots; i++) {
        SDL_GameController *pad = s_slots[i].load();
        if (!pad || input_sdl_pad_id(pad) != instance_id) continue;
        rt_log("[input] controller gone: %s\n", pad_name(pad));
        // The slot is emptied first, so the search for a successor can't pick the pad that is
        // leaving.
        s_slots[i].store(nullptr);
        if (s_active.load() == pad) {
            SDL_GameController *next = nullptr;
            // The lowest filled slot takes over, or null when none is left.
            for (int j = 0; j < kSlots && !next; j++) next = s_slots[j].load();
            input_set_active_pad(next);
        }
        // Closed last, after s_active and the motion code have been moved off it.
        SDL_GameControllerClose(pad);
        break;
    }
    // Without this the buttons held at the moment of removal would stay in the result.
    recompute_pad();
}

void open_all() {
    // Set before the early return, so the scan for pads already plugged in is tried once only.
    s_opened_all = true;
    if (input_leave_pads() || !SDL_WasInit(SDL_INIT_GAMECONTROLLER)) return;
    for (int i = 0, n = SDL_NumJoysticks(); i < n; i++)
        if (SDL_IsGameController(i)) input_open_pad(SDL_JoystickGetDeviceInstanceID(i));
}

} // namespace

void input_keys_changed(void) { recompute_keys(); }
void input_pad_changed(void) { recompute_pad(); }

bool input_scripted(void) {
    return decided(s_scripted, [] {
        bool scripted;
        // When this variable is present it decides alone: 0 lets the user's devices through even
        // though a script is set. Without it, either script makes the run a scripted one.
        if (env_defined("VXRECOMP_NO_USER_INPUT")) scripted = env_int("VXRECOMP_NO_USER_INPUT", 0) != 0;
        else scripted = env_defined("VXRECOMP_INPUT") || env_defined("VXRECOMP_HOST_INPUT");
        if (scripted) rt_log("[input] scripted run: keyboard, mouse and controllers ignored\n");
        return scripted;
    });
}

bool input_leave_pads(void) {
    // The window asks this before it starts SDL's gamepad part: the moment to make
    // button 0 the south button whatever the pad prints on it.
    input_sdl_hints();
    return decided(s_leave, [] {
        bool leave = input_scripted() || env_defined("VXRECOMP_HIDDEN");
        if (leave) rt_log("[input] test run: controllers left alone (none opened)\n");
        return leave;
    });
}

void input_open_pad(int instance_id) {
    for (int i = 0; i < kSlots; i++) {
        SDL_GameController *pad = s_slots[i].load();
        // open_all and SDL's added event can both name the same pad; the second request ends here.
        if (pad && input_sdl_pad_id(pad) == instance_id) return;
    }
    int free_slot = -1;
    for (int i = 0; i < kSlots && free_slot < 0; i++)
        if (!s_slots[i].load()) free_slot = i;
    int index = device_index_of(instance_id);
    // Tested before opening, so no pad is opened without a slot to own it.
    if (free_slot < 0) {
        rt_log("[input] a controller that can't be used: %s\n", "too many");
        return;
    }
    SDL_GameController *pad = index >= 0 ? SDL_GameControllerOpen(index) : nullptr;
    if (!pad) {
        rt_log("[input] a controller that can't be used: %s\n", index < 0 ? "no such controller" : SDL_GetError());
        return;
    }
    s_slots[free_slot].store(pad);
    rt_log("[input] controller connected: %s\n", pad_name(pad));
    // The first pad becomes active at once; a later one has to be used, or wait until the active
    // one is removed.
    if (!s_active.load()) input_set_active_pad(pad);
}

void input_set_active_pad(SDL_GameController *pad) {
    // Called for each counted pad event, so an unchanged pad must return without work or a log
    // line.
    if (s_active.load() == pad) return;
    s_active.store(pad);
    if (!pad) {
        s_type.store(-1);
        for (auto &l : s_labels) l.store(0);
        motion_pad(nullptr);
        rt_log("[input] no controller\n");
        return;
    }
    int type = input_sdl_pad_type(pad);
    s_type.store(type);
    // Kept so that input_pad_label can answer from any thread without asking SDL about the pad.
    for (int i = 0; i < 4; i++) s_labels[i].store(input_sdl_face_label(type, i));
    motion_pad(pad);
    SDL_Joystick *joy = SDL_GameControllerGetJoystick(pad);
    SDL_JoystickPowerLevel power = SDL_JoystickCurrentPowerLevel(joy);
    const char *link = power == SDL_JOYSTICK_POWER_WIRED     ? "wired"
                       : power == SDL_JOYSTICK_POWER_UNKNOWN ? "connection unknown"
                                                             : "wireless";
    // SDL2 has no Steam Input handle to ask for: never ", through Steam Input".
    rt_log("[input] playing with %s (%04x:%04x, %s%s, rumble %s): A is its %s button, B its %s one\n", pad_name(pad),
           SDL_GameControllerGetVendor(pad), SDL_GameControllerGetProduct(pad), link, "",
           SDL_GameControllerHasRumble(pad) ? "yes" : "no", place_of(1), place_of(0));
}

SDL_GameController *input_active_pad(void) { return s_active.load(); }

void input_handle_event(const SDL_Event *e) {
    if (!s_opened_all) open_all();
    if (!e) return;
    switch (e->type) {
    case SDL_WINDOWEVENT:
        // Releases that happen while another window has the focus don't arrive here, so held keys
        // would stick; everything is let go now.
        if (e->window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
            release_keys();
            speed_hold(false);
            recompute_keys();
        }
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        int code = e->key.keysym.scancode;
        bool down = e->type == SDL_KEYDOWN;
        // Higher codes belong to the mouse buttons and the wheel.
        if (code >= 0 && code <= 511) {
            store_byte(s_keys[code], down);
            if (code == kF4) speed_hold(down);
        }
        recompute_keys();
        break;
    }
    case SDL_MOUSEMOTION:
        // An event without any movement doesn't count as the player moving the mouse.
        if (e->motion.xrel || e->motion.yrel) {
            store_mouse(e->motion.windowID, e->motion.x, e->motion.y);
            s_moved.store(true);
        }
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        bool down = e->type == SDL_MOUSEBUTTONDOWN;
        store_mouse(e->button.windowID, e->button.x, e->button.y);
        if (e->button.button == SDL_BUTTON_LEFT) {
            // A click may be pressed and released between two reads by the game, so it stays valid
            // for a few more: pressed at read 100, it counts up to 105.
            if (down) s_click_until.store(input_player_reads() + 5);
            s_click_held.store(down);
        }
        // Button 1 goes to code 512 and button 5 to 516, so mouse buttons can be bound like keys.
        if (e->button.button >= 1 && e->button.button <= 5) store_byte(s_keys[511 + e->button.button], down);
        recompute_keys();
        break;
    }
    case SDL_MOUSEWHEEL:
        // A wheel notch has no release event. The code is held like a key and input_frame lets it
        // go on the fourth frame; another notch before then starts the four again.
        if (e->wheel.y > 0) {
            store_byte(s_keys[BIND_KEY_WHEEL_UP], 1);
            s_wheel_up.store(4);
            recompute_keys();
        } else if (e->wheel.y < 0) {
            store_byte(s_keys[BIND_KEY_WHEEL_DOWN], 1);
            s_wheel_down.store(4);
            recompute_keys();
        }
        break;
    case SDL_CONTROLLERDEVICEADDED:
        // SDL2's added event carries a device index; slots know pads by instance id.
        if (!input_leave_pads()) input_open_pad(SDL_JoystickGetDeviceInstanceID(e->cdevice.which));
        break;
    // Unlike the added event, this one already carries the instance id.
    case SDL_CONTROLLERDEVICEREMOVED: pad_removed(e->cdevice.which); break;
    case SDL_CONTROLLERAXISMOTION:
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: recompute_pad(); break;
    case SDL_CONTROLLERSENSORUPDATE: motion_event(e); break;
    default: break;
    }
    input_rumble_pump();
}

void input_pad_takes_pointer(void) {
    s_keys_in_use.store(false);
    s_pad_pointer.store(true);
}

void input_pointer_event(const SDL_Event *e) {
    if (!e) return;
    switch (e->type) {
    case SDL_KEYDOWN: {
        int code = e->key.keysym.scancode;
        // F1 to F12 leave the device in use as it was.
        if (code < SDL_SCANCODE_F1 || code > SDL_SCANCODE_F12) s_keys_in_use.store(true);
        break;
    }
    case SDL_MOUSEBUTTONDOWN:
        s_keys_in_use.store(true);
        s_mouse_ns.store(SDL_GetTicks64() * 1000000ull);
        s_pad_pointer.store(false);
        break;
    case SDL_MOUSEMOTION: {
        s_mouse_ns.store(SDL_GetTicks64() * 1000000ull);
        // fetch_add returns the total before this event, so the same distance is added again to
        // get the new one. More than 12 units must gather before the mouse takes the pointer from
        // the pad: steps of 5, 5 and 4 do it on the third.
        int64_t travel = s_travel.fetch_add(std::abs(e->motion.xrel) + std::abs(e->motion.yrel)) +
                         std::abs(e->motion.xrel) + std::abs(e->motion.yrel);
        if (travel > 12) s_pad_pointer.store(false);
        break;
    }
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERAXISMOTION: {
        // A stick or trigger must pass 20000, about 61 percent, so slight drift doesn't make the
        // pad the device in use.
        bool counts = e->type == SDL_CONTROLLERBUTTONDOWN || std::abs((int)e->caxis.value) > 20000;
        if (!counts) break;
        // A synthetic event may name a pad that is not open: the active pad stays then.
        SDL_JoystickID id = e->type == SDL_CONTROLLERBUTTONDOWN ? e->cbutton.which : e->caxis.which;
        if (SDL_GameController *pad = input_sdl_pad(id)) input_set_active_pad(pad);
        input_pad_takes_pointer();
        break;
    }
    default: break;
    }
}

bool input_user_blocked(const SDL_Event *e) {
    if (!e || !input_scripted()) return false;
    switch (e->type) {
    case SDL_KEYDOWN:
    // Script events carry the test tag and pass; untagged ones are the user's.
    case SDL_KEYUP: return e->key.windowID != INPUT_TEST_TAG;
    case SDL_TEXTINPUT: return e->text.windowID != INPUT_TEST_TAG;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: return e->button.which != INPUT_TEST_TAG;
    case SDL_MOUSEMOTION: return e->motion.which != INPUT_TEST_TAG;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: return e->cbutton.which != INPUT_TEST_TAG;
    case SDL_TEXTEDITING:
    case SDL_MOUSEWHEEL:
    case SDL_JOYAXISMOTION:
    case SDL_JOYBUTTONDOWN:
    case SDL_JOYBUTTONUP:
    case SDL_JOYDEVICEADDED:
    case SDL_CONTROLLERAXISMOTION:
    case SDL_CONTROLLERDEVICEADDED: return true;
    // Sensor data is dropped too unless VXRECOMP_REAL_GYRO asks for the real one.
    case SDL_CONTROLLERSENSORUPDATE: return !real_gyro();
    // Other events, such as window changes and pad removal, pass even in a scripted run.
    default: return false;
    }
}

void input_frame(uint64_t frame) {
    wiimote_start();
    motion_init(!input_scripted() || real_gyro());
    bool changed = false;
    for (auto [counter, code] : {std::pair{&s_wheel_up, BIND_KEY_WHEEL_UP}, std::pair{&s_wheel_down, BIND_KEY_WHEEL_DOWN}}) {
        int left = counter->load();
        if (left <= 0) continue;
        counter->store(left - 1);
        // The last counted frame releases the code, and the result has to be rebuilt because no
        // event will do it.
        if (left == 1) {
            store_byte(s_keys[code], 0);
            changed = true;
        }
    }
    if (changed) recompute_keys();
    input_host_script_frame(frame);
    motion_frame(frame);
    input_button_script_frame(frame);
}

void input_rumble_pump(void) {
    bool muted = decided(s_muted, [] { return env_int("VXRECOMP_NO_RUMBLE", 0) != 0 || input_scripted(); });
    rumble_pump(s_active.load(), muted);
    // A setting can change without any controller event, so this comparison is what brings new
    // dead zones or face buttons into the result.
    if (g_settings.deadzone_left != s_dz_left || g_settings.deadzone_right != s_dz_right ||
        g_settings.face_buttons != s_face)
        recompute_pad();
}

void input_mouse_frame(SDL_Window *) {
    uint64_t now = SDL_GetTicks64() * 1000000ull, last = s_mouse_ns.load();
    bool show;
    // Hidden while the pad owns the pointer, before any mouse use, and after 10 seconds without
    // it. Otherwise a mouse that has moved shows the cursor only while the menu captures input.
    if (s_pad_pointer.load() || last == 0 || now - last > 10000000000ull) show = false;
    else if (s_moved.load() && !s_pad_pointer.load()) show = menu_input_captured();
    else show = true;
    if (show == s_cursor_shown.load()) return;
    s_cursor_shown.store(show);
    // Starts the count anew, so after hiding the mouse must again travel more than 12 units to win
    // the pointer back.
    if (!show) s_travel.store(0);
    if (SDL_WasInit(SDL_INIT_VIDEO)) SDL_ShowCursor(show ? SDL_ENABLE : SDL_DISABLE);
}

// The position is written in either case; only the return value says whether the mouse is in
// charge.
bool input_mouse_points(float *x, float *y) {
    if (x) *x = s_mouse_x.load();
    if (y) *y = s_mouse_y.load();
    bool points = s_moved.load() && !s_pad_pointer.load();
    s_mouse_pointer.store(points);
    return points;
}

bool input_keys_in_use(void) { return s_keys_in_use.load(std::memory_order_relaxed); }

static int forced_type() {
    int v = s_forced_type.load();
    // -2 means not read yet, because -1 is already an answer: no type is forced.
    if (v != -2) return v;
    const char *text = env_value("VXRECOMP_PAD_TYPE");
    v = !text                              ? -1
        : strcmp(text, "xbox") == 0        ? PAD_TYPE_XBOXONE
        : strcmp(text, "playstation") == 0 ? PAD_TYPE_PS5
                                           : PAD_TYPE_SWITCH_PRO;
    s_forced_type.store(v);
    return v;
}

int input_pad_type(void) {
    int forced = forced_type();
    // A forced type wins over the real pad, and holds even with no pad connected.
    return forced >= 0 ? forced : s_type.load(std::memory_order_relaxed);
}

int input_pad_label(int i) {
    if (i < 0 || i > 3) return 0;
    int forced = forced_type();
    if (forced >= 0) return input_sdl_face_label(forced, i);
    return s_labels[i].load(std::memory_order_relaxed);
}

void input_reset(void) {
    release_keys();
    speed_hold(false);
    // Comes last, so the stored result is built from the emptied key array.
    recompute_keys();
}

void input_keys_state(InputResult *out) { load_result(s_key_result, out); }
void input_pad_state(InputResult *out) { load_result(s_pad_result, out); }
bool input_click_held(void) { return s_click_held.load(std::memory_order_relaxed); }
int64_t input_click_until(void) { return s_click_until.load(std::memory_order_relaxed); }

void input_test_reset(void) {
    for (auto *w : {&s_scripted, &s_leave, &s_muted, &s_host_script, &s_real_gyro}) w->store(-1);
    s_forced_type.store(-2);
    release_keys();
    // The next event scans for pads again; those still open are recognised by input_open_pad and
    // left as they are.
    s_opened_all = false;
    s_keys_in_use.store(true);
    s_pad_pointer.store(false);
    s_moved.store(false);
    s_travel.store(0);
    s_wheel_up.store(0);
    s_wheel_down.store(0);
    s_pad_speed.store(false);
    input_script_test_reset();
}
