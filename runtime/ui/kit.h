/* The front end's immediate-mode widget kit: one UI frame is ui::begin, a screen's
 * drawing and item calls, and ui::end. This part owns the frame (scale, canvas, draw
 * list, clock), the input (SDL events turned into UI keys, typed text and a pointer),
 * the focus (one focused item, named by a string) and the directional focus moves.
 * Events come on the window thread; the frame runs on the thread that draws the UI. */
#ifndef QUILL_UI_KIT_H
#define QUILL_UI_KIT_H

#include <imgui.h>

#include <string>
#include <vector>

union SDL_Event;

namespace ui {

enum Key : int { Up = 1, Down = 2, Left = 3, Right = 4, Ok = 5, Back = 6, TabLeft = 7, TabRight = 8, Menu = 9 };
enum Font : int { Small = 0, Medium = 1, Large = 2 };

// A box in virtual units (pixels = units x S).
struct Box {
    float x, y, w, h;
};
struct Known {
    std::string name;
    Box box;
};
struct ItemState {
    bool focused;
    bool activated;
    int side;    // -1 left, 0 none, +1 right
    float glow;  // 0..1
};
// This frame's copy of the pointer, in drawable pixels.
struct Pointer {
    float x, y, wheel;
    bool moved, clicked, held;
};

// Set by begin, read by every drawing call.
extern float S, W, H;
extern ImDrawList *dl;
extern double now;  // seconds of the UI clock, 0 before the first frame
// The UI clock (seconds); tests put their own here.
extern double (*clock)();
// Starts the renderer (vk_imgui_init); headless tests put their own here.
extern bool (*start_renderer)();

bool begin(float width, float height);
// Moves and settles the focus and records the frame into a Vulkan command buffer (none
// given: the frame is only finished).
void end(void *command_buffer);
bool event(const SDL_Event *e);
void press(Key key);
bool pressed(Key key);
void type_into(std::string *target, int max_length);
bool typing(const std::string *s);
// A string that is being typed into is changed on the window thread: read and change it
// only through these while it is the target.
std::string typed(const std::string *target);
void set_typed(std::string *target, const std::string &text);
bool mouse_shown();
void focus(const std::string &name);
bool focused(const std::string &name);
// The pointer put the focus where it is (keys and ui::focus clear this).
bool focus_by_pointer();
void hold_input(bool hold);
bool input_held();
ItemState item(const std::string &name, Box box, bool sideways);
// This frame's pointer; rows may clear its flags for one item.
Pointer &pointer();
float dt();
// The three fonts (ImGui's default where ours is missing); null before the first begin.
ImFont *font(Font f);
// This frame's items, in drawing order.
const std::vector<Known> &known();

}  // namespace ui

#endif
