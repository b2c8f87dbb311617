/*
 * Draws one frame of the settings and handles its input in a fixed order. The page list is built
 * anew, a modal page or the tab keys come first, then the tabs, the rows and the page's own
 * drawing, and last a finished capture and the file write. Only the page index and the count of
 * binding changes already seen outlive the frame, so a Page pointer is good for a single call of
 * settings_draw.
 */
#include "ui/settings_frame.h"

#include "input/bind.h"
#include "settings.h"
#include "ui/setting_rows.h"

#include <algorithm>
#include <string>

namespace {

int g_page = 0;
uint32_t g_bind_changes_seen = 0;

} // namespace

std::vector<Page> (*settings_page_list)(bool) = settings_pages;

int settings_page_index() {
    return g_page;
}
void settings_set_page_index(int page) {
    g_page = page;
}

std::vector<ui::Hint> settings_hints() {
    return {{{38}, "Choose"}, {{39}, "Back"}, {{40, 41}, "Pages"}};
}

static void drop_directions() {
    // Each call of pressed takes one press, so these loops use up what is waiting before the rows
    // under a modal could act on it.
    for (ui::Key k : {ui::Up, ui::Down, ui::Left, ui::Right, ui::TabLeft, ui::TabRight})
        while (ui::pressed(k)) {
        }
}

static void save_new_binding() {
    uint32_t changes = 0;
    int result = bind_last_result(nullptr, nullptr, nullptr, &changes);
    // The last result can still be read long after its capture; the counter is what tells a new
    // one from one already handled. A capture that ended any other way changes no binding worth
    // saving.
    if (changes != g_bind_changes_seen && (result == BIND_BOUND || result == BIND_SWAPPED))
        ui::settings_changed();
    g_bind_changes_seen = changes;
}

bool settings_draw(ui::Box box, bool in_game) {
    std::vector<Page> pages = settings_page_list(in_game);
    ui::panel(box, "");
    int n = (int)pages.size();
    // settings_set_page_index stores its number unchecked, so the range is enforced here, before
    // the index is used.
    if (g_page < 0 || g_page >= n) g_page = 0;
    if (n == 0) {
        ui::settings_flush();
        return !ui::pressed(ui::Back);
    }
    Page *page = &pages[g_page];

    if (page->modal && page->modal()) {
        if (ui::pressed(ui::Back)) {
            if (page->back) page->back();
            ui::settings_flush();
            return true;
        }
        ui::hold_input(true);
        drop_directions();
    } else {
        ui::hold_input(false);
        int before = g_page;
        if (ui::pressed(ui::TabLeft)) g_page = (g_page - 1 + n) % n;
        if (ui::pressed(ui::TabRight)) g_page = (g_page + 1) % n;
        if (g_page != before) {
            ui::focus("");
            ui::type_into(nullptr, 64);
        }
    }

    // Margins of 44 and gaps of 18: a box 942 wide with 4 pages leaves 942 - 88 - 54 = 800, so 200
    // for each tab.
    float t = (box.w - 88 - 18 * (float)(n - 1)) / (float)n;
    for (int i = 0; i < n; i++) {
        ui::Box tab = {box.x + 44 + (float)i * (t + 18), box.y + 32, t, 62};
        ui::ItemState st = ui::item("tab/" + pages[i].title, tab, false);
        if (st.activated && g_page != i) {
            g_page = i;
            ui::type_into(nullptr, 64);
        }
        float glow = i == g_page ? std::max(st.glow, 0.85f) : st.glow * 0.6f;
        ui::pill(tab, glow, true);
        float width = std::max(ui::text_width(ui::Medium, 31, pages[i].title), 1.0f);
        float size = std::min(31.0f, (t - 24) / width * 31);
        ui::text(ui::Medium, size, tab.x + t / 2, tab.y + 31, ui::rgba(40, 48, 66), pages[i].title, 0.5f,
                 false);
    }
    // A click on a tab may have moved g_page since the pointer was taken.
    page = &pages[g_page];

    ui::Box list = {box.x + 50, box.y + 118, box.w - 112, box.h - 138};
    ui::rows("page/" + page->title, list, page->rows);
    // Let go before the page's own drawing, so that what a modal page draws on top can take the
    // input its rows were denied.
    ui::hold_input(false);
    if (page->draw) page->draw(list);

    // Nothing has the focus after a change with the tab keys, so it goes to the first row that
    // isn't a heading. The name has to match the one ui::rows gives that row.
    if (ui::focused("")) {
        for (const ui::Row &row : page->rows)
            if (!row.heading) {
                ui::focus("page/" + page->title + "/" + row.prefix + row.title);
                break;
            }
    }

    save_new_binding();
    // One write per frame however often the rows changed (a drag steps many times).
    ui::settings_flush();

    // While a capture waits, Back may be the very press it is waiting for, so it doesn't leave.
    if (bind_capture_active(nullptr, nullptr, nullptr)) return true;
    return !ui::pressed(ui::Back);
}
