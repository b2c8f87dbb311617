/*
 * Turns SDL events into queued UI keys, typed text and a pointer, then feeds them to an
 * immediate-mode frame that also settles which item has the focus. event fills s_in under its
 * lock; begin copies that input into s_f and opens the ImGui frame; item reads the copy, records
 * its box and reports focus and activation; end spends the direction keys left over on focus moves
 * and renders. A frame needs begin, the drawing calls, then end, and a focus move made in end
 * shows in the next frame. Typed text skips the queue and changes its target string directly.
 */
#include "ui/kit.h"

#include "log.h"
#include "paths.h"
#include "plat.h"
#include "vk/menu_textures.h"
#include "vk/sign_paint.h"

#include <SDL.h>
#include <SDL_vulkan.h>

#include <cmath>
#include <mutex>
#include <unordered_map>

namespace ui {

// Pixels per unit, then the canvas size in units. A 2880 x 2160 drawable gives S = 2 and 1440 x
// 1080 units; a wider 1920 x 1080 one gives S = 1 and W = 1920.
float S = 1, W = 1440, H = 1080;
ImDrawList *dl = nullptr;
double now = 0;

namespace {

double host_clock() { return (double)plat_now_ns() / 1e9; }
bool host_renderer() { return vk_imgui_init(); }

// Shared between the window thread's events and the UI frame, under `lock`.
struct Input {
    std::mutex lock;
    std::vector<Key> queue;
    // Zero while no direction is held; the Key values start at 1, so none can be mistaken for it.
    Key repeating = (Key)0;
    double repeat_pressed = 0, repeat_last = 0;
    // Not owned: the string must stay alive until the target is changed or cleared.
    std::string *target = nullptr;
    int max_length = 0;
    Pointer live = {};
    double mouse_time = 0;  // 0: never
    // ui::focus is called from the window thread too (the menu empties it on opening).
    std::string focus;
    bool focus_by_pointer = false;
};
Input s_in;

// Window thread only.
int s_stick[2] = {0, 0};

// The UI thread's frame.
struct Frame {
    std::vector<Key> presses;
    Pointer pointer = {};
    std::vector<Known> known;
    // Stays false when the focused item was not drawn; end then gives the focus to the frame's
    // first item.
    bool focus_seen = false;
    bool hold = false;
    float dt = 0.016f;
    // Kept between frames by item name, so a fade continues where it was; two items of one name
    // would share it.
    std::unordered_map<std::string, float> glow;
    ImFont *fonts[3] = {};
};
Frame s_f;

// The caller holds s_in.lock. The mutex is not recursive, so this and the two repeat helpers must
// not take it themselves.
void queue_key(Key k) { s_in.queue.push_back(k); }

// Under the lock: a repeating key's press and release.
void repeat_down(Key k, double t) {
    queue_key(k);
    s_in.repeating = k;
    s_in.repeat_pressed = s_in.repeat_last = t;
}
void repeat_up(Key k) {
    // Another direction may have taken over: with Up held and then Down pressed, releasing Up
    // leaves Down repeating.
    if (s_in.repeating == k) s_in.repeating = (Key)0;
}

// Removes the last UTF-8 character: its continuation bytes, then its lead byte.
void backspace(std::string &s) {
    while (!s.empty() && ((unsigned char)s.back() & 0xC0) == 0x80) s.pop_back();
    if (!s.empty()) s.pop_back();
}

// SDL reports the mouse in window units while Pointer holds drawable pixels. A window 1440 wide
// with a drawable of 2880 gives 2; an unknown window gives 1.
float pixel_density(uint32_t window_id) {
    SDL_Window *w = SDL_GetWindowFromID(window_id);
    if (!w) return 1;
    int ww = 0, wh = 0, dw = 0, dh = 0;
    SDL_GetWindowSize(w, &ww, &wh);
    SDL_Vulkan_GetDrawableSize(w, &dw, &dh);
    return ww > 0 && dw > 0 ? (float)dw / (float)ww : 1;
}

// Nintendo pads carry A on the east button; others on the south one.
bool east_confirms(int32_t which) {
    SDL_GameController *pad = SDL_GameControllerFromInstanceID(which);
    if (!pad) return false;
    SDL_GameControllerType t = SDL_GameControllerGetType(pad);
    return t == SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO
#if SDL_VERSION_ATLEAST(2, 24, 0)
           || t == SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT ||
           t == SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT || t == SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR
#endif
        ;
}

// While a target is set, this takes key and text events before the key map sees them, so typing
// "w" does not also move the focus. Mouse and pad events still pass.
bool typing_event(const SDL_Event *e) {
    std::lock_guard<std::mutex> g(s_in.lock);
    if (!s_in.target) return false;
    std::string &s = *s_in.target;
    switch (e->type) {
    case SDL_KEYDOWN: {
        SDL_Scancode sc = e->key.keysym.scancode;
        if (sc == SDL_SCANCODE_RETURN || sc == SDL_SCANCODE_ESCAPE || sc == SDL_SCANCODE_TAB ||
            sc == SDL_SCANCODE_KP_ENTER) {
            // Ends the typing and keeps the text. The key is consumed here, so Escape does not
            // also queue Back, nor Return Ok.
            s_in.target = nullptr;
        } else if (sc == SDL_SCANCODE_BACKSPACE) {
            backspace(s);
        }
        return true;
    }
    case SDL_TEXTINPUT:
        for (const char *p = e->text.text; *p && (int)s.size() < s_in.max_length; p++) s.push_back(*p);
        return true;
    case SDL_KEYUP: return true;
    default: return false;
    }
}

// Matches scancodes, that is positions on the keyboard, so the W/A/S/D cluster stays in place on
// other layouts. Releases of mapped keys are consumed too.
bool key_event(const SDL_Event *e, double t) {
    bool down = e->type == SDL_KEYDOWN;
    struct Map {
        SDL_Scancode a, b, c;
        Key key;
        bool repeats;
    };
    static const Map kMap[] = {
        {SDL_SCANCODE_W, SDL_SCANCODE_UP, SDL_SCANCODE_UNKNOWN, Up, true},
        {SDL_SCANCODE_S, SDL_SCANCODE_DOWN, SDL_SCANCODE_UNKNOWN, Down, true},
        {SDL_SCANCODE_A, SDL_SCANCODE_LEFT, SDL_SCANCODE_UNKNOWN, Left, true},
        {SDL_SCANCODE_D, SDL_SCANCODE_RIGHT, SDL_SCANCODE_UNKNOWN, Right, true},
        {SDL_SCANCODE_RETURN, SDL_SCANCODE_SPACE, SDL_SCANCODE_KP_ENTER, Ok, false},
        {SDL_SCANCODE_ESCAPE, SDL_SCANCODE_BACKSPACE, SDL_SCANCODE_UNKNOWN, Back, false},
        {SDL_SCANCODE_Q, SDL_SCANCODE_PAGEUP, SDL_SCANCODE_UNKNOWN, TabLeft, false},
        {SDL_SCANCODE_E, SDL_SCANCODE_TAB, SDL_SCANCODE_PAGEDOWN, TabRight, false},
    };
    SDL_Scancode sc = e->key.keysym.scancode;
    for (const Map &m : kMap) {
        // Empty table slots hold SDL_SCANCODE_UNKNOWN, so without the first test an unknown key
        // would match the first row and act as Up.
        if (sc == SDL_SCANCODE_UNKNOWN || (sc != m.a && sc != m.b && sc != m.c)) continue;
        // The kit repeats keys itself: the system's repeats are taken and dropped.
        if (e->key.repeat) return true;
        std::lock_guard<std::mutex> g(s_in.lock);
        if (m.repeats) {
            if (down) repeat_down(m.key, t);
            else repeat_up(m.key);
        } else if (down) {
            queue_key(m.key);
        }
        return true;
    }
    return false;
}

bool pad_button_event(const SDL_Event *e, double t) {
    bool down = e->type == SDL_CONTROLLERBUTTONDOWN;
    int b = e->cbutton.button;
    std::lock_guard<std::mutex> g(s_in.lock);
    switch (b) {
    case SDL_CONTROLLER_BUTTON_A:
    case SDL_CONTROLLER_BUTTON_B: {
        bool east = b == SDL_CONTROLLER_BUTTON_B;
        // The button confirms when both sides agree. On a pad that is not Nintendo's, B compares
        // true with false and gives Back, while A compares false with false and gives Ok.
        if (down) queue_key(east == east_confirms(e->cbutton.which) ? Ok : Back);
        return true;
    }
    case SDL_CONTROLLER_BUTTON_LEFTSHOULDER: if (down) queue_key(TabLeft); return true;
    case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER: if (down) queue_key(TabRight); return true;
    case SDL_CONTROLLER_BUTTON_DPAD_UP:
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: {
        Key k = b == SDL_CONTROLLER_BUTTON_DPAD_UP     ? Up
                : b == SDL_CONTROLLER_BUTTON_DPAD_DOWN ? Down
                : b == SDL_CONTROLLER_BUTTON_DPAD_LEFT ? Left
                                                       : Right;
        if (down) repeat_down(k, t);
        else repeat_up(k);
        return true;
    }
    default: return false;
    }
}

bool pad_axis_event(const SDL_Event *e, double t) {
    int axis = e->caxis.axis;
    if (axis != SDL_CONTROLLER_AXIS_LEFTX && axis != SDL_CONTROLLER_AXIS_LEFTY) return false;
    int &state = s_stick[axis == SDL_CONTROLLER_AXIS_LEFTY];
    float v = e->caxis.value / 32767.0f;
    // Leaving a direction takes less than entering it, so a stick held near the edge
    // does not chatter.
    int next = v < (state == -1 ? -0.4f : -0.6f) ? -1 : v > (state == 1 ? 0.4f : 0.6f) ? 1 : 0;
    // Axis events keep coming while the stick moves within one direction; going on would queue the
    // key again and restart its repeat.
    if (next == state) return true;
    const Key neg = axis == SDL_CONTROLLER_AXIS_LEFTX ? Left : Up, pos = axis == SDL_CONTROLLER_AXIS_LEFTX ? Right : Down;
    std::lock_guard<std::mutex> g(s_in.lock);
    // A quick flip can go from -1 to 1 without a stop at 0, so the old direction is released
    // before the new one is pressed.
    if (state) repeat_up(state < 0 ? neg : pos);
    if (next) repeat_down(next < 0 ? neg : pos, t);
    state = next;
    return true;
}

// Collects into s_in.live until begin copies it. The flags stay set until then, so a click shorter
// than a frame is not lost.
bool mouse_event(const SDL_Event *e, double t) {
    std::lock_guard<std::mutex> g(s_in.lock);
    Pointer &p = s_in.live;
    switch (e->type) {
    case SDL_MOUSEMOTION: {
        float d = pixel_density(e->motion.windowID);
        p.x = e->motion.x * d, p.y = e->motion.y * d, p.moved = true;
        s_in.mouse_time = t;
        return true;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        bool down = e->type == SDL_MOUSEBUTTONDOWN;
        if (e->button.button == SDL_BUTTON_LEFT) {
            float d = pixel_density(e->button.windowID);
            p.x = e->button.x * d, p.y = e->button.y * d;
            s_in.mouse_time = t;
            p.held = down;
            // A press also counts as a move: item focuses the box under a moved pointer and
            // activates only what is focused, so a click works after the pointer has been still.
            if (down) p.moved = p.clicked = true;
        } else if (e->button.button == SDL_BUTTON_RIGHT && down) {
            queue_key(Back);
        }
        return true;
    }
    case SDL_MOUSEWHEEL: p.wheel += e->wheel.preciseY; return true;
    default: return false;
    }
}

// Removes the oldest match only; a second press of the same key stays for the next call.
bool take(std::vector<Key> &keys, Key k) {
    for (size_t i = 0; i < keys.size(); i++)
        if (keys[i] == k) {
            keys.erase(keys.begin() + (ptrdiff_t)i);
            return true;
        }
    return false;
}

std::string focus_name() {
    std::lock_guard<std::mutex> g(s_in.lock);
    return s_in.focus;
}
// Takes the lock itself, so it must not be called with s_in.lock held.
void set_focus(const std::string &name, bool by_pointer = false) {
    std::lock_guard<std::mutex> g(s_in.lock);
    s_in.focus = name;
    s_in.focus_by_pointer = by_pointer;
}

void load_fonts() {
    ImGuiIO &io = ImGui::GetIO();
    // Pairs of first and last character, ended by 0. Static because ImGui keeps the pointer until
    // the font atlas is built.
    static const ImWchar kRanges[] = {0x0020, 0x017F, 0x2010, 0x2026, 0x2122, 0x2122, 0};
    char path[1200];
    if (rt_resource(SIGN_FONT_NAME, SIGN_FONT_DEV_PATH, path, sizeof path)) {
        const float sizes[3] = {54.4f, 83.2f, 166.4f};
        for (int i = 0; i < 3; i++) s_f.fonts[i] = io.Fonts->AddFontFromFileTTF(path, sizes[i], nullptr, kRanges);
    }
    if (!s_f.fonts[0]) {
        rt_log("[ui] no font of our own: ImGui's\n");
        ImFont *f = io.Fonts->AddFontDefault();
        for (ImFont *&slot : s_f.fonts) slot = f;
    }
    // A size that failed to load borrows the small font, so a slot is not left null.
    for (ImFont *&slot : s_f.fonts)
        if (!slot) slot = s_f.fonts[0];
}

// The focus move of one direction press (see the scoring below).
void move_focus(Key k) {
    const std::vector<Known> &items = s_f.known;
    if (items.empty()) return;
    std::string name = focus_name();
    int at = -1;
    for (int i = (int)items.size(); i-- > 0;)
        if (items[i].name == name) {
            at = i;
            break;
        }
    // The focused item was not drawn this frame, so there is no box to move from; the press only
    // brings the focus back to the first item.
    if (at < 0) {
        set_focus(items[0].name);
        return;
    }
    const Box &f = items[at].box;
    float fx = f.x + f.w / 2, fy = f.y + f.h / 2;
    bool sideways = k == Left || k == Right;
    int best = -1;
    float best_score = 0;
    for (int i = 0; i < (int)items.size(); i++) {
        const Box &c = items[i].box;
        float dx = c.x + c.w / 2 - fx, dy = c.y + c.h / 2 - fy;
        float along = k == Right ? dx : k == Left ? -dx : k == Up ? -dy : dy;
        // Drops the focused item itself and whatever lies behind it or less than 4 units ahead.
        if (along < 4) continue;
        float across = sideways ? std::fabs(dy) : std::fabs(dx);
        float sizes = sideways ? (f.h + c.h) / 2 : (f.w + c.w) / 2;
        float gap = std::max(0.0f, across - sizes);
        // Boxes that do not overlap across the move come only after all that do.
        float score = along + 3 * gap + 0.1f * across + (gap > 0 ? 3000 : 0);
        // The lowest score wins and a tie keeps the earlier item. For Down from a 100 x 40 box at
        // (0, 0), an equal box at (0, 60) scores 60. One at (200, 30) has a gap of 100 and scores
        // 30 + 300 + 20 + 3000 = 3350.
        if (best < 0 || score < best_score) best = i, best_score = score;
    }
    if (best >= 0) set_focus(items[best].name);
}

}  // namespace

double (*clock)() = host_clock;
bool (*start_renderer)() = host_renderer;

// On false no ImGui frame was opened, so end must not be called; the input stays queued for the
// next successful begin.
bool begin(float width, float height) {
    if (!ImGui::GetCurrentContext()) {
        IMGUI_CHECKVERSION();
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        load_fonts();
    }
    if (!start_renderer()) return false;
    S = std::min(width / 1440, height / 1080);
    if (std::isnan(height / 1080)) S = width / 1440;
    W = width / S, H = height / S;
    double t = clock();
    // Capped at 0.1 s so that a stall does not make animations jump; the first frame has no
    // predecessor and assumes 0.016 s.
    s_f.dt = now > 0 ? (float)std::min(t - now, 0.1) : 0.016f;
    now = t;
    {
        std::lock_guard<std::mutex> g(s_in.lock);
        // The press itself was queued at once. Repeats start after 0.38 s and then come at least
        // 0.07 s apart, one per frame at the most.
        if (s_in.repeating && now - s_in.repeat_pressed > 0.38 && now - s_in.repeat_last > 0.07) {
            queue_key(s_in.repeating);
            s_in.repeat_last = now;
        }
        // Presses that nobody took in the last frame land in the queue by the swap and are dropped
        // by the clear.
        s_f.presses.swap(s_in.queue);
        s_in.queue.clear();
        s_f.pointer = s_in.live;
        // Only what belongs to a single frame is reset; the position and the held button carry
        // over.
        s_in.live.moved = s_in.live.clicked = false;
        s_in.live.wheel = 0;
    }
    ImGuiIO &io = ImGui::GetIO();
    io.DisplaySize = ImVec2(width, height);
    io.DeltaTime = s_f.dt > 0 ? s_f.dt : 0.001f;
    ImGui::NewFrame();
    dl = ImGui::GetBackgroundDrawList();
    s_f.known.clear();
    s_f.focus_seen = false;
    return true;
}

void end(void *command_buffer) {
    // Runs after the items: the moves need this frame's boxes, and sideways items must have had
    // their chance to take Left and Right.
    for (Key k : {Up, Down, Left, Right})
        while (take(s_f.presses, k)) move_focus(k);
    if (!s_f.focus_seen && !s_f.known.empty()) set_focus(s_f.known[0].name);
    ImGui::Render();
    if (command_buffer) vk_imgui_render(ImGui::GetDrawData(), (VkCommandBuffer)command_buffer);
}

bool event(const SDL_Event *e) {
    if (!e) return false;
    double t = clock();
    if (typing_event(e)) return true;
    switch (e->type) {
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL: return mouse_event(e, t);
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: return pad_button_event(e, t);
    case SDL_CONTROLLERAXISMOTION: return pad_axis_event(e, t);
    case SDL_KEYDOWN:
    case SDL_KEYUP: return key_event(e, t);
    default: return false;
    }
}

void press(Key key) {
    std::lock_guard<std::mutex> g(s_in.lock);
    queue_key(key);
}

// Takes the press, so of several callers asking for one press in a frame the first gets it.
bool pressed(Key key) { return take(s_f.presses, key); }

void type_into(std::string *target, int max_length) {
    std::lock_guard<std::mutex> g(s_in.lock);
    s_in.target = target;
    s_in.max_length = max_length;
}

bool typing(const std::string *s) {
    std::lock_guard<std::mutex> g(s_in.lock);
    return s ? s_in.target == s : s_in.target != nullptr;
}

std::string typed(const std::string *target) {
    std::lock_guard<std::mutex> g(s_in.lock);
    return target ? *target : std::string();
}

void set_typed(std::string *target, const std::string &text) {
    std::lock_guard<std::mutex> g(s_in.lock);
    if (target) *target = text;
}

bool mouse_shown() {
    std::lock_guard<std::mutex> g(s_in.lock);
    return s_in.mouse_time > 0 && clock() - s_in.mouse_time < 10;
}

void focus(const std::string &name) {
    set_focus(name);
    // The item may not be drawn before the next frame; without this, end would hand the focus to
    // the first item of the current one.
    s_f.focus_seen = true;
}

bool focused(const std::string &name) {
    std::lock_guard<std::mutex> g(s_in.lock);
    return s_in.focus == name;
}

bool focus_by_pointer() {
    std::lock_guard<std::mutex> g(s_in.lock);
    return s_in.focus_by_pointer;
}

// Affects item alone: pressed still answers and end still moves the focus.
void hold_input(bool hold) { s_f.hold = hold; }
bool input_held() { return s_f.hold; }

ItemState item(const std::string &name, Box box, bool sideways) {
    s_f.known.push_back({name, box});
    Pointer &p = s_f.pointer;
    // The far edges are excluded, so of two boxes that touch, one has the shared edge.
    auto inside = [&] { return box.x * S <= p.x && p.x < (box.x + box.w) * S && box.y * S <= p.y && p.y < (box.y + box.h) * S; };
    if (!s_f.hold && p.moved && inside()) set_focus(name, true);
    ItemState st = {};
    st.focused = focused(name);
    if (st.focused) s_f.focus_seen = true;
    if (st.focused && !s_f.hold) {
        if (take(s_f.presses, Ok)) st.activated = true;
        // A click is spent on the first item under it, so no later one sees it.
        if (p.clicked && inside()) st.activated = true, p.clicked = false;
        if (sideways) {
            if (take(s_f.presses, Left)) st.side = -1;
            if (take(s_f.presses, Right)) st.side = +1;
        }
    }
    float &g = s_f.glow[name];
    // Moves by a share of the remaining distance that depends on the time passed, so the fade
    // looks alike at different frame rates: at 0.016 s it is 1 - exp(-0.288), about a quarter.
    g += ((st.focused ? 1.0f : 0.0f) - g) * (1 - std::exp(-18 * s_f.dt));
    st.glow = g;
    return st;
}

Pointer &pointer() { return s_f.pointer; }
float dt() { return s_f.dt; }
ImFont *font(Font f) { return f >= Small && f <= Large ? s_f.fonts[f] : nullptr; }
const std::vector<Known> &known() { return s_f.known; }

}  // namespace ui
