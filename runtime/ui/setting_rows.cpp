/*
 * Turns pointers, numbers and callbacks into Row objects whose closures do the work later: value
 * reads the setting each time it is asked for, change writes it and calls settings_changed. That
 * call only raises a flag, and settings_flush does the saving. Whatever the captured pointers
 * refer to has to outlive the row. Binding rows work differently: activate starts a capture, and
 * value and sign then follow its state.
 */
#include "ui/setting_rows.h"

#include "input/bind.h"
#include "settings.h"

#include <atomic>
#include <cmath>
#include <cstdio>

namespace ui {

namespace {

// Rows change on the drawing thread; the flag is atomic so that a page built on one
// thread and flushed on another (the start screen, then the game) still writes once.
std::atomic<bool> g_save_due{false};

} // namespace

void settings_changed() {
    g_save_due.store(true);
}

bool settings_flush() {
    // Reads and clears the flag in one step, before the save, so a change that comes in during
    // settings_save raises it again and goes out with the next flush.
    if (!g_save_due.exchange(false)) return false;
    settings_save();
    return true;
}

std::string number_text(float v) {
    char text[32];
    snprintf(text, sizeof text, "%g", (double)v);
    return text;
}

Row choice(const char *title, const char *help, std::vector<std::string> options, std::function<int()> get,
           std::function<void(int)> set) {
    Row row;
    row.title = title;
    row.help = help;
    row.value = [options, get] {
        int i = get();
        return i >= 0 && i < (int)options.size() ? options[i] : std::string("?");
    };
    int n = (int)options.size();
    row.change = [n, get, set](int d) {
        if (n <= 0) return;
        int i = get();
        // The added n keeps a step back from 0 positive: with n = 3, i = 0 and d = -1 it gives (-1
        // + 3) % 3 = 2. A negative index goes to 0 whichever way the step went.
        int next = i < 0 ? 0 : ((i + d) % n + n) % n;
        set(next);
        settings_changed();
    };
    return row;
}

Row toggle(const char *title, const char *help, bool *field, std::function<void()> after) {
    Row row;
    row.title = title;
    row.help = help;
    row.value = [field] { return std::string(*field ? "On" : "Off"); };
    row.change = [field, after](int) {
        *field = !*field;
        if (after) after();
        settings_changed();
    };
    return row;
}

Row slider(const char *title, const char *help, float *field, float lo, float hi, float step,
           std::function<std::string(float)> format) {
    Row row;
    row.title = title;
    row.help = help;
    row.value = [field, format] { return format(*field); };
    row.fraction = [field, lo, hi] {
        float f = (*field - lo) / (hi - lo);
        return f < 0 ? 0.0f : f > 1 ? 1.0f : f;
    };
    row.change = [field, lo, hi, step](int d) {
        // Snaps to multiples of step counted from 0, not from lo: with step 0.05, value 0.52 and d
        // = 1, 0.57 / 0.05 = 11.4 rounds to 11, so 0.55. The clamps come after, as the rounded
        // value can lie past either end.
        float v = roundf(((float)d * step + *field) / step) * step;
        if (v < lo) v = lo;
        if (v > hi) v = hi;
        *field = v;
        settings_changed();
    };
    return row;
}

Row action(const char *title, const char *help, std::function<void()> run) {
    Row row;
    row.title = title;
    row.help = help;
    row.activate = std::move(run);
    return row;
}

namespace {

bool capturing(int device, int action, int *ms_left) {
    int d = -1, a = -1, ms = 0;
    if (!bind_capture_active(&d, &a, &ms) || d != device || a != action) return false;
    if (ms_left) *ms_left = ms;
    return true;
}

} // namespace

Row binding_row(int device, int action) {
    Row row;
    std::string act = bind_input_action(action);
    std::string name = bind_input_name(action);
    if ((device == 1 && action >= 16) || act.empty())
        row.title = name;
    else
        row.title = act + "  (" + name + ")";
    // Both devices' rows for one action can have the same title on one page; the prefix keeps
    // their focus names apart.
    row.prefix = device == 0 ? "pad " : "key ";
    row.help =
        device == 0
            ? "OK, then press the controller's button for it. One that's taken changes places with it."
            : "OK, then press the key or mouse button for it. One that's taken changes places with it.";
    row.value = [device, action] {
        int ms = 0;
        if (capturing(device, action, &ms)) {
            char text[64];
            // Rounded up to whole seconds: 2001 ms shows 3, and the last millisecond still shows
            // 1.
            snprintf(text, sizeof text, "Press it now %g", (double)((ms + 999) / 1000));
            return std::string(text);
        }
        if (device == 0) return std::string(bind_pad_label(action < 16 ? g_bind_pad[action] : -1));
        return std::string(bind_key_label(action < 24 ? g_bind_key[action] : 0));
    };
    row.sign = [device, action] {
        if (capturing(device, action, nullptr)) return -1;
        if (device == 1 && (action >= 24 || g_bind_key[action] == 0)) return -1;
        // Controller signs take 64..79 and keyboard ones 96..119, so the two can't be confused; -1
        // stands for no sign.
        return (device == 0 ? 64 : 96) + action;
    };
    row.activate = [device, action] { bind_capture_begin(device, action); };
    return row;
}

} // namespace ui
