// What the headless kit tests share: a UI clock the test sets and a renderer that only
// builds ImGui's font atlas.
#pragma once

#include "ui/kit.h"

#include "paths.h"
#include "vk/sign_paint.h"

#include <atomic>

// The window thread reads it too (events are stamped with the clock).
inline std::atomic<double> t_now{1};
inline double ui_test_clock() { return t_now; }
inline bool ui_test_renderer() {
    unsigned char *pixels;
    int w, h;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    return true;
}
inline void ui_headless() {
    ui::clock = ui_test_clock;
    ui::start_renderer = ui_test_renderer;
}

// Tests that measure text need the menu's own font (scripts/setup.sh fetches it);
// ImGui's fallback font has other metrics.
inline bool ui_test_font_present() {
    char path[1200];
    return rt_resource(SIGN_FONT_NAME, SIGN_FONT_DEV_PATH, path, sizeof path);
}
