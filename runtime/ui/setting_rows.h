/* The row builders of the settings pages: each ties one ui::Row to one setting of
 * g_settings, one command or one input binding. Rows live for one frame; a change goes
 * into g_settings at once and the settings file is written once at the end of the
 * frame that changed it (a slider drag steps many times a frame). */
#ifndef QUILL_UI_SETTING_ROWS_H
#define QUILL_UI_SETTING_ROWS_H

#include "ui/rows.h"

#include <functional>
#include <string>
#include <vector>

namespace ui {

// `get` may return any index; one outside the list shows "?" and steps to a valid one.
Row choice(const char *title, const char *help, std::vector<std::string> options, std::function<int()> get,
           std::function<void(int)> set);
Row toggle(const char *title, const char *help, bool *field, std::function<void()> after);
// lo < hi, step > 0.
Row slider(const char *title, const char *help, float *field, float lo, float hi, float step,
           std::function<std::string(float)> format);
Row action(const char *title, const char *help, std::function<void()> run);
// Device 0 the controller (action 0..15), 1 the keyboard and mouse (action 0..23).
Row binding_row(int device, int action);

// What a row's change calls: the settings file is due.
void settings_changed();
// Writes the settings file when a change is due; true when it wrote.
bool settings_flush();

// "%g" of a float, as the pages print numbers.
std::string number_text(float v);

} // namespace ui

#endif
