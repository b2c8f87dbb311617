// The two input scripts of test runs, played once per presented frame: the button
// script (VXRECOMP_INPUT) presses the guest controller's buttons and sticks directly;
// the host-input script (VXRECOMP_HOST_INPUT) acts as a person at the host would,
// through the bindings and through synthetic SDL events tagged so that the blocking of
// scripted runs lets them pass.
#include "input/input.h"

#include "input/bind.h"

#include "env.h"
#include "log.h"

#include <SDL2/SDL.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Set by a "shot" entry to build/<text>.png. An empty string means no request, the state the test
// reset restores.
char g_window_shot_request[256];

namespace {

// ---- The button script ----
std::atomic<uint64_t> s_buttons{0};
// Written by input_button_script_frame once per frame and read by input_script_buttons; atomics
// because the controller may be read on another thread.
std::atomic<int32_t> s_stick[4];

// The index is the button's bit in the guest set: "A" gives bit 0, "ZL" bit 8, "DOWN" bit 15.
// Reordering the names would change what scripts press.
const char *const kButtonNames[16] = {"A",    "B",    "X",     "Y",    "LSTICK", "RSTICK", "L",     "R",
                                      "ZL",   "ZR",   "PLUS",  "MINUS", "LEFT",  "UP",     "RIGHT", "DOWN"};

// One name of the button script onto the set and the sticks (-1: the axis untouched).
bool apply_button_name(const char *name, uint64_t *buttons, int64_t stick[4]) {
    for (int i = 0; i < 16; i++)
        if (strcmp(name, kButtonNames[i]) == 0) {
            *buttons |= 1ull << i;
            return true;
        }
    static const struct {
        const char *name;
        int axis, value;
    } kSticks[] = {{"STICK_UP", 1, 32767},     {"STICK_DOWN", 1, -32767},  {"STICK_LEFT", 0, -32767},
                   {"STICK_RIGHT", 0, 32767},  {"RSTICK_UP", 3, 32767},    {"RSTICK_DOWN", 3, -32767},
                   {"RSTICK_LEFT", 2, -32767}, {"RSTICK_RIGHT", 2, 32767}};
    // Axes are assigned, not added, so of two entries active in one frame the later one in the
    // script wins.
    for (const auto &s : kSticks)
        if (strcmp(name, s.name) == 0) {
            stick[s.axis] = s.value;
            return true;
        }
    // An angle in degrees, counted from the right towards up, at full deflection: STICK_90 gives
    // (0, 32767), STICK_45 gives (23170, 23170). Anything left over after the number rejects the
    // name.
    if (strncmp(name, "STICK_", 6) == 0 && isdigit((unsigned char)name[6])) {
        char *end = nullptr;
        double degrees = strtod(name + 6, &end);
        if (*end) return false;
        double a = degrees * M_PI / 180.0;
        stick[0] = std::lround(32767 * std::cos(a));
        stick[1] = std::lround(32767 * std::sin(a));
        return true;
    }
    return false;
}

// ---- The host-input script ----
struct HostEntry {
    // In frames: the entry is active from start up to, but not including, start + duration.
    unsigned long start, duration;
    char kind[8];
    char text[400];
};
constexpr int kMaxEntries = 256;
HostEntry s_entries[kMaxEntries];
// -1 means the script has not been read yet; 0 means there is nothing to play.
int s_entry_count = -1;

// s_keys is rebuilt from zero each frame; s_previous_keys changes only when the result differs and
// is what input_script_key reads.
uint8_t s_keys[BIND_KEY_CODES], s_previous_keys[BIND_KEY_CODES];
std::atomic<uint32_t> s_pad{0};
std::atomic<int32_t> s_host_stick[4];
uint32_t s_previous_pad = 0;
int32_t s_previous_stick[4];

// Splits the variable at commas into start:kind:text:duration. "60:key:Space:5" is active in
// frames 60 to 64. Only the first 2047 characters and 256 valid entries count, and neither a comma
// nor a colon can appear in the text.
void read_host_script() {
    s_entry_count = 0;
    const char *value = env_value("VXRECOMP_HOST_INPUT");
    if (!value) return;
    std::string text(value, strnlen(value, 2047));
    size_t at = 0;
    while (at <= text.size() && s_entry_count < kMaxEntries) {
        size_t comma = text.find(',', at);
        std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        HostEntry e{};
        e.duration = 10;
        // Three fields suffice: without a fourth the duration stays 10. Parts that do not match
        // are dropped without a message, among them the empty one after a trailing comma.
        if (sscanf(part.c_str(), "%lu:%7[a-z]:%399[^:]:%lu", &e.start, e.kind, e.text, &e.duration) >= 3)
            s_entries[s_entry_count++] = e;
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
}

// SDL copies the event into its queue, so the callers may pass locals. Only a negative result is
// an error; an event dropped by a filter returns 0 and is not logged.
void push(SDL_Event &e) {
    if (SDL_PushEvent(&e) < 0) rt_log("[input] test: an event was not queued: %s\n", SDL_GetError());
}

void push_key(SDL_Scancode code, bool down, uint16_t mod) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    // Keyboard and text events have no device field, so the tag travels in the window id; mouse
    // and controller events carry it in which.
    e.key.windowID = INPUT_TEST_TAG;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.scancode = code;
    e.key.keysym.sym = SDL_GetKeyFromScancode(code);
    e.key.keysym.mod = mod;
    push(e);
}

void push_text(char c) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    e.text.windowID = INPUT_TEST_TAG;
    // The zeroed event supplies the terminator, so the text is a one-byte string.
    e.text.text[0] = c;
    push(e);
}

// Each character becomes key down, text, key up, and {Name} a tap of the named key without text.
// "a{Return}" queues a down, the text "a", a up, Return down, Return up. The whole text is queued
// in one call.
void type_text(const char *text) {
    rt_log("[input] test: typing \"%s\"\n", text);
    for (const char *p = text; *p; p++) {
        if (*p == '{') {
            const char *close = strchr(p + 1, '}');
            // 31 characters leave room for the terminator. An unclosed brace or a longer name
            // falls through, and the brace is typed as an ordinary character.
            if (close && close - p - 1 <= 31) {
                char name[32];
                memcpy(name, p + 1, close - p - 1);
                name[close - p - 1] = 0;
                SDL_Scancode code = SDL_GetScancodeFromName(name);
                push_key(code, true, 0);
                push_key(code, false, 0);
                p = close;
                continue;
            }
        }
        unsigned char c = (unsigned char)*p;
        // SDL's key codes for letters are the lower-case characters, so "A" has to be looked up as
        // "a".
        SDL_Scancode code = SDL_GetScancodeFromKey((SDL_Keycode)tolower(c));
        // Before the keyboard's layout is known SDL maps no key: the key's own name.
        if (code == SDL_SCANCODE_UNKNOWN) {
            char name[2] = {(char)toupper(c), 0};
            code = SDL_GetScancodeFromName(c == ' ' ? "Space" : name);
        }
        // Only capital letters carry shift. Other characters are sent without a modifier, and the
        // text event delivers the character itself.
        uint16_t mod = isupper(c) ? KMOD_LSHIFT : 0;
        push_key(code, true, mod);
        push_text((char)c);
        push_key(code, false, mod);
    }
}

// SDL numbers windows from 1, so trying ids 1 to 63 finds one without a handle being passed in;
// null if there is none.
SDL_Window *first_window() {
    for (uint32_t id = 1; id < 64; id++)
        if (SDL_Window *w = SDL_GetWindowFromID(id)) return w;
    return nullptr;
}

void push_mouse_button(SDL_Window *window, int button, bool down, int x, int y) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.which = INPUT_TEST_TAG;
    e.button.windowID = window ? SDL_GetWindowID(window) : 0;
    e.button.button = (uint8_t)button;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = 1;
    e.button.x = x;
    e.button.y = y;
    push(e);
}

// The text holds fractions of the window size: "0.5/0.25" in a 1280x720 window gives 640, 180.
// Without a window, a size or two numbers, nothing is sent but a log line.
void point(const HostEntry &entry, bool click) {
    SDL_Window *window = first_window();
    float fx, fy;
    int w = 0, h = 0;
    if (window) SDL_GetWindowSize(window, &w, &h);
    if (!window || sscanf(entry.text, "%f/%f", &fx, &fy) != 2 || w <= 0 || h <= 0) {
        rt_log("[input] test: no pointer event (window %p, \"%s\")\n", (void *)window, entry.text);
        return;
    }
    int x = (int)std::lround(fx * w), y = (int)std::lround(fy * h);
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.which = INPUT_TEST_TAG;
    e.motion.windowID = SDL_GetWindowID(window);
    e.motion.x = x;
    e.motion.y = y;
    // A fixed non-zero movement, not the distance from the previous position.
    e.motion.xrel = 20;
    push(e);
    rt_log("[input] test: pointer %s at %.0f %.0f of %dx%d\n", entry.kind, (double)x, (double)y, w, h);
    // The motion is already queued, so the pointer is in place before the press. Press and release
    // follow in the same frame; the entry's duration plays no part.
    if (click) {
        push_mouse_button(window, SDL_BUTTON_LEFT, true, x, y);
        push_mouse_button(window, SDL_BUTTON_LEFT, false, x, y);
    }
}

// Two sorts of entries: key, pad and the sticks add to this frame's state for as long as they are
// active, while the others act on single frames. With start 60 and duration 5, a key is held in
// frames 60 to 64, and an sdlkey goes down at 60 and up at 65.
void host_entry(const HostEntry &e, unsigned long frame, uint32_t *pad, int32_t stick[4]) {
    // The subtraction comes after the comparison with start, so it cannot wrap, and a huge
    // duration does not overflow as a sum would.
    bool active = frame >= e.start && frame - e.start < e.duration;
    // Tested for equality, so the caller must pass every frame number: a skipped one loses its
    // press or release.
    bool first = frame == e.start, last = frame == e.start + e.duration;
    const char *k = e.kind;
    if (strcmp(k, "key") == 0) {
        int code = bind_key_from_name(e.text);
        // Code 0 is not accepted for a key, whereas for a pad button below it is valid.
        if (active && code > 0) s_keys[code] = 1;
    } else if (strcmp(k, "pad") == 0) {
        int code = bind_pad_from_name(e.text);
        if (active && code >= 0) *pad |= 1u << code;
    } else if (strcmp(k, "lstick") == 0 || strcmp(k, "rstick") == 0) {
        int x, y;
        if (active && sscanf(e.text, "%d/%d", &x, &y) == 2) {
            int base = k[0] == 'l' ? 0 : 2;
            // Both axes are replaced, so a later entry for the same stick overrides an earlier
            // one.
            stick[base] = x;
            stick[base + 1] = y;
        }
    } else if (strcmp(k, "shot") == 0) {
        if (first) snprintf(g_window_shot_request, sizeof g_window_shot_request, "build/%s.png", e.text);
    } else if (strcmp(k, "sdlkey") == 0) {
        SDL_Scancode code = SDL_GetScancodeFromName(e.text);
        if (code == SDL_SCANCODE_UNKNOWN) return;
        if (first) push_key(code, true, 0);
        if (last) push_key(code, false, 0);
    } else if (strcmp(k, "point") == 0 || strcmp(k, "click") == 0) {
        if (first) point(e, k[0] == 'c');
    } else if (strcmp(k, "mbutton") == 0) {
        // SDL's button numbers; any text other than "right" or "middle" means the left button.
        int button = strcmp(e.text, "right") == 0 ? 3 : strcmp(e.text, "middle") == 0 ? 2 : 1;
        int x = 0, y = 0;
        // The position SDL reports for the mouse, since the text names only the button.
        SDL_GetMouseState(&x, &y);
        if (first) push_mouse_button(first_window(), button, true, x, y);
        if (last) push_mouse_button(first_window(), button, false, x, y);
    } else if (strcmp(k, "sdlpad") == 0) {
        int code = bind_pad_from_name(e.text);
        // The code is passed on as SDL's button number, so only 0 to 25 get through, and only on
        // the two edge frames.
        if (code < 0 || code > 25 || (!first && !last)) return;
        SDL_Event ev{};
        ev.type = first ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
        ev.cbutton.which = INPUT_TEST_TAG;
        ev.cbutton.button = (uint8_t)code;
        ev.cbutton.state = first ? SDL_PRESSED : SDL_RELEASED;
        push(ev);
    } else if (first) {
        // Any kind not matched above ends here and types its text once, at its start frame.
        type_text(e.text);
    }
}

} // namespace

// Parses the script afresh each frame, so the result depends on the frame number alone. With
// "100:A:5,100:STICK_UP", A is held in frames 100 to 104 and the stick is up in frames 100 to 109,
// the default of 10.
void input_button_script_frame(uint64_t frame) {
    const char *value = env_value("VXRECOMP_INPUT");
    uint64_t buttons = 0;
    int64_t stick[4] = {0, 0, 0, 0};
    if (value) {
        std::string text(value, strnlen(value, 16383));
        size_t at = 0;
        for (;;) {
            size_t comma = text.find(',', at);
            std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            unsigned long start = 0, duration = 10;
            char name[32] = {};
            // Two fields are enough, as the duration may be missing. Unknown names are ignored,
            // since the result of apply_button_name is not used.
            if (sscanf(part.c_str(), "%lu:%31[A-Z_0-9]:%lu", &start, name, &duration) >= 2 && frame >= start &&
                frame - start < duration)
                apply_button_name(name, &buttons, stick);
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
    }
    // Stored without a script as well, which keeps the set at zero.
    for (int i = 0; i < 4; i++) s_stick[i].store((int32_t)stick[i]);
    s_buttons.store(buttons);
}

// Overwrites both outputs and does not merge, so input_npad_state calls it before adding the other
// sources.
void input_script_buttons(uint64_t *buttons, int32_t stick[4]) {
    *buttons = s_buttons.load(std::memory_order_relaxed);
    for (int i = 0; i < 4; i++) stick[i] = s_stick[i].load(std::memory_order_relaxed);
}

void input_host_script_frame(uint64_t frame) {
    // Read on the first frame and kept, unlike the button script.
    if (s_entry_count < 0) read_host_script();
    if (s_entry_count == 0) return;
    // Starting from zero is what releases a key: an entry that is no longer active simply does not
    // set it again.
    memset(s_keys, 0, sizeof s_keys);
    uint32_t pad = 0;
    int32_t stick[4] = {0, 0, 0, 0};
    for (int i = 0; i < s_entry_count; i++) host_entry(s_entries[i], (unsigned long)frame, &pad, stick);
    // The new keys are stored before the notification, so code that reacts by calling
    // input_script_key already sees them.
    if (memcmp(s_keys, s_previous_keys, sizeof s_keys) != 0) {
        for (int i = 0; i < BIND_KEY_CODES; i++) __atomic_store_n(&s_previous_keys[i], s_keys[i], __ATOMIC_RELAXED);
        input_keys_changed();
    }
    // The same order as for the keys: sticks and buttons are published first, and
    // input_pad_changed is called only when something differs.
    if (pad != s_previous_pad || memcmp(stick, s_previous_stick, sizeof stick) != 0) {
        s_previous_pad = pad;
        memcpy(s_previous_stick, stick, sizeof stick);
        for (int i = 0; i < 4; i++) s_host_stick[i].store(stick[i]);
        s_pad.store(pad);
        input_pad_changed();
    }
}

// The keys held are the published copy: the frame's work array is the render thread's.
bool input_script_key(int code) {
    // Codes outside the table count as not held.
    return code >= 0 && code < BIND_KEY_CODES && __atomic_load_n(&s_previous_keys[code], __ATOMIC_RELAXED);
}

void input_script_pad(uint32_t *bits, int32_t stick[4]) {
    *bits = s_pad.load(std::memory_order_relaxed);
    for (int i = 0; i < 4; i++) stick[i] = s_host_stick[i].load(std::memory_order_relaxed);
}

// The -1 makes the next input_host_script_frame read the environment again. No change is notified,
// and the button script's state is left alone.
void input_script_test_reset(void) {
    s_entry_count = -1;
    memset(s_keys, 0, sizeof s_keys);
    memset(s_previous_keys, 0, sizeof s_previous_keys);
    s_previous_pad = 0;
    memset(s_previous_stick, 0, sizeof s_previous_stick);
    s_pad.store(0);
    for (auto &s : s_host_stick) s.store(0);
    g_window_shot_request[0] = 0;
}
