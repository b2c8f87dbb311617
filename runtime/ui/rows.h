/* The settings pages' scrolling lists: a page is a title, rows and three hooks;
 * ui::rows draws the rows with a help line below them and turns keys, clicks, drags
 * and the wheel into the rows' callbacks. Keeps one scroll offset per list id. */
#ifndef QUILL_UI_ROWS_H
#define QUILL_UI_ROWS_H

#include "ui/kit.h"

#include <functional>
#include <string>
#include <vector>

namespace ui {

// The kind of row follows from which callbacks are present.
struct Row {
    std::string title;   // also the last part of the focus name
    std::string help;    // under the list while the row has the focus
    std::string prefix;  // keeps equal titles apart in focus names
    std::function<std::string()> value;
    std::function<int()> sign;  // a sign code before the value, -1 none
    std::function<void(int)> change;
    std::function<void()> activate;
    std::function<float()> fraction;  // with value: a slider
    std::function<bool()> enabled;    // absent: enabled
    bool heading = false;
};

// Focus names are id + "/" + prefix + title; the bottom 100 units of box hold the help.
void rows(const std::string &id, Box box, const std::vector<Row> &rows);

}  // namespace ui

struct Page {
    std::string title;
    std::vector<ui::Row> rows;
    std::function<void(ui::Box)> draw;  // over the list, after the rows
    std::function<bool()> modal;        // while true the page takes over
    std::function<void()> back;         // what Back does while modal
};

#endif
