/*
 * Draws one settings list and acts on it in a single pass per frame, so a row's callbacks run
 * while later rows are still to be drawn. Each row is passed to item() for focus, glow and
 * activation, then painted from its callbacks, and the frame's input is turned into calls to
 * change or activate. Only the scroll offset outlives the frame. It is updated after the rows are
 * drawn, so a wheel turn or a focus move shows from the next frame on.
 */
#include "ui/rows.h"

#include "ui/draw.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace ui {

namespace {

// The scroll offset of each list by id, in layout units; a new id starts at 0, the top.
std::unordered_map<std::string, float> s_offsets;

constexpr unsigned kGold = rgba(255, 222, 70);

void arrow(float base, float tip, float cy, float a, unsigned colour) {
    dl->AddTriangleFilled(ImVec2(base * S, (cy - a) * S), ImVec2(tip * S, cy * S), ImVec2(base * S, (cy + a) * S), colour);
}

}  // namespace

// Positions are in layout units and multiplied by S only for the draw list. L is the bottom of the
// list's view, V its height, T the height of all rows and M the furthest scroll. With box.h 700
// and ten plain rows, V is 600, T 740 and M 140.
void rows(const std::string &id, Box box, const std::vector<Row> &list) {
    const float x = box.x, y = box.y, w = box.w;
    const float L = y + box.h - 100, V = box.h - 100;
    float T = 0;
    // These heights must match the steps added to top below, or the scroll range is off.
    for (const Row &r : list) T += r.heading ? 58 : 74;
    const float M = std::max(T - V, 0.0f);
    // A reference into the map: writing to offset at the end keeps it for the next frame.
    float &offset = s_offsets[id];
    float target = offset;
    std::string help;
    Pointer &ptr = pointer();

    dl->PushClipRect(ImVec2((x - 20) * S, (y - 4) * S), ImVec2((x + w + 30) * S, (L + 2) * S), true);
    float top = y - offset;
    for (const Row &r : list) {
        if (r.heading) {
            text(Small, 25, x + 18, top + 34, kGold, r.title, 0, false);
            float tw = text_width(Small, 25, r.title);
            dl->AddLine(ImVec2((x + 30 + tw) * S, (top + 35) * S), ImVec2((x + w - 10) * S, (top + 35) * S),
                        rgba(255, 255, 255, 60), 2 * S);
            top += 58;
            continue;
        }
        const float u = top + 4, v = u + 66, cy = u + 33;
        const bool enabled = !r.enabled || r.enabled();
        // A row out of the list's view can be reached by keys, not by the pointer.
        bool visible = u < L - 2 && y + 2 < v;
        // The pointer state is shared, so its flags are hidden only while item() handles this row,
        // then put back for the rows after it.
        bool moved = ptr.moved, clicked = ptr.clicked;
        if (!visible) ptr.moved = ptr.clicked = false;
        ItemState st = item(id + "/" + r.prefix + r.title, {x, u, w, 66}, (bool)r.change);
        if (!visible) ptr.moved = moved, ptr.clicked = clicked;
        if (st.focused) {
            help = r.help;
            // A focus that the pointer took stays where it is, in later frames too:
            // hovering never scrolls the list.
            if (!ptr.moved && !focus_by_pointer()) {
                // Keeps the focused row 10 units inside the view. With y 100, offset 200 and u 80
                // the target is 170, which brings u to 110.
                if (u < y + 10) target = std::max(u - (y + 10) + offset, 0.0f);
                if (v > L - 10) target = std::min(v - (L - 10) + offset, M);
            }
        }
        const float g = st.glow;
        if (g > 0.02f) {
            dl->AddRectFilled(ImVec2(x * S, u * S), ImVec2((x + w) * S, v * S), rgba(255, 255, 255, (unsigned)(44 * g)), 33 * S);
            dl->AddRect(ImVec2(x * S, u * S), ImVec2((x + w) * S, v * S), rgba(120, 250, 255, (unsigned)(230 * g)), 33 * S, 0,
                        3 * S);
        }
        const unsigned white = enabled ? rgba(255, 255, 255) : rgba(255, 255, 255, 110);
        text(Medium, 31, x + 34, cy, white, r.title, 0, false);
        const float R = x + w - 30;
        // A slider: the track is 212 units long from R - 360, so a fraction of 0.5 puts the star
        // at R - 254.
        if (r.value && r.fraction) {
            float f = r.fraction();
            dl->AddRectFilled(ImVec2((R - 360) * S, (cy - 7) * S), ImVec2((R - 148) * S, (cy + 7) * S), rgba(0, 50, 70, 190), 7 * S);
            if (f > 0.01f)
                dl->AddRectFilled(ImVec2((R - 360) * S, (cy - 7) * S), ImVec2((R - 360 + 212 * f) * S, (cy + 7) * S),
                                  enabled ? rgba(0, 213, 240) : rgba(150, 190, 200, 160), 7 * S);
            star(R - 360 + 212 * f, cy, 15, enabled ? kGold : rgba(190, 190, 170), rgba(255, 255, 255), 0);
            text(Small, 28, R - 36, cy, white, r.value(), 1, false);
        } else if (r.value) {
            // Sign and text are centred together on R - 200, the sign taking 50 units of the total
            // width.
            int s = r.sign ? r.sign() : -1;
            std::string value = r.value();
            float tw = text_width(Small, 29, value), total = tw + (s >= 0 ? 50 : 0);
            float left = R - 200 - total / 2;
            if (s >= 0) sign(s, left - 6, cy, 50);
            unsigned colour = !enabled ? rgba(255, 255, 255, 110) : st.focused ? kGold : rgba(255, 255, 255);
            text(Small, 29, s >= 0 ? left + 50 : left, cy, colour, value, 0, false);
        }
        const float a = 11 + 3 * g;
        const unsigned ink = rgba(255, 255, 255, enabled ? (unsigned)((0.45f + 0.55f * g) * 255) : 60);
        if (r.change) {
            arrow(R - 392 + 0.7f * a, R - 392 - 0.8f * a, cy, a, ink);
            arrow(R - 8 - 0.7f * a, R - 8 + 0.8f * a, cy, a, ink);
        } else if (r.activate) {
            arrow(R - 8 - 0.7f * a, R - 8 + 0.8f * a, cy, a, ink);
        }
        bool activated = st.activated;
        int side = st.side;
        float px = ptr.x / S;
        // A drag calls change until the fraction is within 0.024 of the pointer. From 0.5 towards
        // 0.6 in steps of 0.05 that takes two calls. The limit of 40 ends the loop when the value
        // stops at its end.
        if (r.fraction && r.change && st.focused && enabled && ptr.held && px >= R - 374 && px <= R - 134) {
            float p = (px - (R - 360)) / 212;
            for (int i = 0; i < 40 && p > r.fraction() + 0.024f; i++) r.change(+1);
            for (int i = 0; i < 40 && p < r.fraction() - 0.024f; i++) r.change(-1);
            // The press that grabs the slider must not also count as a step below.
            activated = false;
        }
        // A row with change but no activate steps forward when activated, or back when the pointer
        // is held on the left half of the value.
        if (activated && enabled && r.change && !r.activate)
            side = ptr.held && px >= R - 420 && px <= R - 200 ? -1 : +1;
        if (side && enabled && r.change) r.change(side);
        if (activated && enabled && r.activate) r.activate();
        top += 74;
    }
    dl->PopClipRect();

    // The wheel sets offset and target alike, so it moves at once and overrides scrolling to the
    // focus.
    if (ptr.wheel != 0) {
        offset = std::clamp(offset - 90 * ptr.wheel, 0.0f, M);
        target = offset;
    }
    // Covers the same share of the way per unit of time at any frame rate, about 23% at 60 frames
    // a second. The min brings the list back when it has become shorter.
    offset += (std::min(target, M) - offset) * (1 - std::exp(-16 * dt()));
    if (M > 0) {
        // The bar's length is the visible share: V 600 and T 1200 give 300, travelling the other
        // 300 as offset goes from 0 to M.
        float t = V * V / T, ty = y + offset / M * (V - t);
        dl->AddRectFilled(ImVec2((x + w + 14) * S, ty * S), ImVec2((x + w + 20) * S, (ty + t) * S), rgba(255, 255, 255, 120), 3 * S);
    }
    dl->AddLine(ImVec2((x + 6) * S, (L + 10) * S), ImVec2((x + w - 6) * S, (L + 10) * S), rgba(255, 255, 255, 70), 2 * S);
    text_wrapped(Small, 25, x + 22, L + 20, w - 44, rgba(200, 232, 244), help);
}

}  // namespace ui
