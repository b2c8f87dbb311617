// The picture's shape and the widescreen hooks. One ratio r = picture aspect / (16/9)
// drives everything: the presentation draws the game's picture with it and the game
// code asks it wherever the game computes a screen width, a layout, a field of view or
// a projection. Widened layout panes keep their sizes from before widening, so that a
// pass with another ratio (or with r back at 1) starts again from the game's own sizes.
#include "input/picture.h"

#include "input/state.h"

#include "env.h"
#include "log.h"
#include "plat.h"
#include "settings.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<uint32_t> s_ratio{0}; // the f32 pattern; 0 until set
float s_override = -1;
thread_local bool t_own_width = false;
bool s_layouts_adjusted = false;

float bits_float(uint32_t bits) { return std::bit_cast<float>(bits); }
uint32_t float_bits(float f) { return std::bit_cast<uint32_t>(f); }

float ratio() {
    float r = bits_float(s_ratio.load(std::memory_order_relaxed));
    return r > 0 ? r : 1.0f;
}

// ---- Layout panes ----
constexpr uint32_t kChildren = 32, kFirstChild = 40, kTransX = 88, kTransY = 92, kScaleX = 112, kWidth = 120,
                   kHeight = 124, kBase = 234, kFlags = 235, kName = 236, kPaneBytes = kName + 24;

struct Slot {
    uint64_t pane;
    float w0, t0x, w1, t1x, h0, t0y, h1, t1y;
};
Slot s_slots[256];

// A pane is used only when all of its fields are readable and committed.
bool pane_ok(uint64_t pane) {
    return zr_ok(pane, 0) && zr_ok(pane, kPaneBytes) && plat_is_committed(pane, kPaneBytes);
}

float pane_f(uint64_t pane, uint32_t at) {
    float v = 0;
    zr_read(pane, at, &v, 4);
    return v;
}

void pane_set(uint64_t pane, uint32_t at, float v) { memcpy(reinterpret_cast<void *>(pane + at), &v, 4); }

// One axis of a pane in its slot: the game's own size and offset (size0, trans0) are
// taken anew unless the pane still has the size it was given (size1); then only an
// offset the game has moved since (from trans1) is taken. Returns the game's own size.
float slot_axis(bool held, float size, float trans, float &size0, float size1, float &trans0, float trans1) {
    if (held && size == size1) {
        if (trans != trans1) trans0 = trans;
    } else {
        size0 = size;
        trans0 = trans;
    }
    return size0;
}

void layout_widen_panes(uint64_t pane, float r, float parent_scale, bool marked, int depth) {
    if (!pane_ok(pane)) return;
    static const bool log = env_defined("VXRECOMP_LOG_LAYOUTS"); // read once: this runs for every pane of every pass
    uint8_t base = 0, flags = 0;
    zr_read(pane, kBase, &base, 1);
    zr_read(pane, kFlags, &flags, 1);
    float scale = parent_scale * pane_f(pane, kScaleX);
    marked = marked || flags == 4;
    float width = pane_f(pane, kWidth), height = pane_f(pane, kHeight);
    float w = width * scale;
    uint32_t h = (uint32_t)((uint32_t)(pane >> 3) * 0x9E3779B1u) >> 24;
    int found_at = -1, empty_at = -1;
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t at = (h + i) & 255;
        if (s_slots[at].pane == pane) {
            found_at = (int)at;
            break;
        }
        if (s_slots[at].pane == 0) {
            empty_at = (int)at;
            break;
        }
    }
    bool found = found_at >= 0;
    if (depth > 0 && marked && ((w >= 800 && w <= 840) || std::fabs(w - 1400) < 1 || found)) {
        if (log && !found) {
            char name[25] = {};
            zr_read(pane, kName, name, 24);
            rt_log("[layout] as wide as the picture: %s (%.0f units, %.0f high)\n", name, w, height);
        }
        // With the table full a new pane stays as the game made it: a pane widened in
        // another's slot could never be put back.
        if ((r != 1 || found) && (found || empty_at >= 0)) {
            Slot &s = s_slots[found ? found_at : empty_at];
            bool held = found;
            s.pane = pane;
            float m = slot_axis(held, width, pane_f(pane, kTransX), s.w0, s.w1, s.t0x, s.t1x);
            float t = m > 0 ? std::max(std::min(m, 832.0f) * r / m, 1.0f) : 1.0f;
            s.w1 = s.w0 * t;
            pane_set(pane, kWidth, s.w1);
            float v = s.t0x;
            if (base % 3 != 1) v *= t;
            s.t1x = v;
            pane_set(pane, kTransX, v);
            float hb = slot_axis(held, height, pane_f(pane, kTransY), s.h0, s.h1, s.t0y, s.t1y);
            float o = (r < 1 && hb >= 440) ? 1 / r : 1;
            s.h1 = s.h0 * o;
            pane_set(pane, kHeight, s.h1);
            v = s.t0y;
            if (base < 3 || base > 5) v *= o;
            s.t1y = v;
            pane_set(pane, kTransY, v);
        }
    }
    uint32_t children = 0;
    zr_read(pane, kChildren, &children, 4);
    if (depth > 11 || children == 0) return;
    uint64_t link = 0;
    zr_read(pane, kFirstChild, &link, 8);
    for (uint32_t i = 0; i < children && i < 256 && zr_ok(link, 0); i++) {
        layout_widen_panes(link - 8, r, scale, marked, depth + 1);
        uint64_t next = 0;
        zr_read(link, 0, &next, 8);
        link = next;
    }
}

} // namespace

void picture_window(unsigned w, unsigned h) {
    if (s_override < 0) {
        s_override = 0;
        float a = 0, b = 0;
        const char *value = env_text("VXRECOMP_ASPECT");
        if (value && sscanf(value, "%f:%f", &a, &b) == 2 && b > 0 && a > 0) s_override = a / b / 1.7777778f;
    }
    float c;
    if (s_override > 0)
        c = s_override;
    else if (g_settings.aspect == 0)
        c = h ? (float)w / (float)h / 1.7777778f : 1;
    else if (g_settings.aspect == 2)
        c = 0.90000004f;
    else
        c = 1;
    if (std::fabs(c - 1) < 0.005f) c = 1;
    c = std::min(std::max(c, 0.75f), 2.0f);
    if (c != bits_float(s_ratio.load(std::memory_order_relaxed))) {
        rt_log("[picture] %.2f:9 (window %ux%u)\n", 16 * c, w, h);
        s_ratio.exchange(float_bits(c));
    }
}

float picture_shape(void) { return ratio(); }

bool widescreen_allowed(void) { return g_settings.aspect == 0; }

void rt_screen_own_width(int flag) { t_own_width = flag != 0; }

uint32_t rt_screen_width(uint32_t w) {
    if (t_own_width) return w;
    return (uint32_t)(2 * std::lround((double)w * ratio() * 0.5));
}

uint32_t rt_screen_width_f(uint32_t w) {
    float n = std::trunc(bits_float(w));
    if (!t_own_width) n = (float)(2 * std::lround((double)n * ratio() * 0.5));
    return float_bits(n);
}

uint32_t rt_layout_adjust(uint32_t x) { return float_bits(bits_float(x) / std::max(ratio(), 1.0f)); }
uint32_t rt_layout_adjust_y(uint32_t y) { return float_bits(bits_float(y) * std::min(ratio(), 1.0f)); }
uint32_t rt_layout_squeeze(uint32_t x) { return float_bits(bits_float(x) / ratio()); }
uint32_t rt_screen_aspect(uint32_t a) { return float_bits(bits_float(a) * ratio()); }

namespace {
float fovy(float f, float by) {
    constexpr float kDeg = 3.14159265f / 180;
    return 2 * std::atan(std::tan(f * kDeg / 2) * by) / kDeg;
}
} // namespace

uint32_t rt_fovy(uint32_t f) {
    float r = ratio();
    return r < 1 ? float_bits(fovy(bits_float(f), 1 / r)) : f;
}

uint32_t rt_fovy_own(uint32_t f) {
    float r = ratio();
    return r < 1 ? float_bits(fovy(bits_float(f), r)) : f;
}

void rt_widen_matrix(uint64_t m) {
    float v[12];
    if (!zr_read(m, 0, v, sizeof v) || !plat_is_committed(m, sizeof v)) return;
    float r = ratio();
    if (r == 1) return;
    for (int row = 0; row < 3; row++) {
        if (r > 1) v[4 * row] *= r;
        else v[4 * row + 1] /= r;
    }
    memcpy(reinterpret_cast<void *>(m), v, sizeof v);
}

uint32_t rt_layout_adjust_of(uint32_t x, uint64_t layout) {
    uint64_t holder = 0, root = 0;
    float r = ratio();
    if (zr_read(layout, 8, &holder, 8) && zr_read(holder, 32, &root, 8) && pane_ok(root) &&
        (r != 1 || s_layouts_adjusted)) {
        s_layouts_adjusted = true;
        layout_widen_panes(root, r, 1, false, 0);
    }
    return rt_layout_adjust(x);
}
