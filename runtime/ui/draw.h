/* The widget kit's drawing calls: text, wrapped text, pills, buttons, panels, the
 * rounded star, pictures, button signs from a glyph atlas, hints and the night sky.
 * All draw into ui::dl of the current frame, in virtual units (pixels = units x ui::S).
 * Owns the sign atlas and the sky's dot texture. */
#ifndef QUILL_UI_DRAW_H
#define QUILL_UI_DRAW_H

#include "ui/kit.h"

#include <string>
#include <vector>

namespace ui {

struct Hint {
    std::vector<int> signs;
    std::string text;
};

// A colour as the draw list takes it: red in the low byte.
constexpr unsigned rgba(unsigned r, unsigned g, unsigned b, unsigned a = 255) {
    return r | g << 8 | b << 16 | a << 24;
}

float text_width(Font font, float size, const std::string &s);
void text(Font font, float size, float x, float y, unsigned colour, const std::string &s, float align, bool shadow);
float text_wrapped(Font font, float size, float x, float y, float width, unsigned colour, const std::string &s);
void pill(Box box, float glow, bool enabled);
bool button(const std::string &name, Box box, const std::string &label, float size, bool enabled);
void panel(Box box, const std::string &title);
void star(float x, float y, float size, unsigned fill, unsigned outline, float angle);
ImTextureID picture(const void *rgba, int width, int height);
void image(ImTextureID texture, Box box, float alpha);
float sign(int code, float x, float y, float height);
void hints(float x, float y, const std::vector<Hint> &hints, float align, float size, unsigned colour);
void sky(float fade);

}  // namespace ui

#endif
