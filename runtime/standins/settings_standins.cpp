// Until the settings pages exist: an empty frame that Back leaves.
#include "ui/settings_frame.h"

bool settings_draw(ui::Box box, bool) {
    ui::panel(box, "Settings");
    return !ui::pressed(ui::Back);
}
std::vector<ui::Hint> settings_hints(void) { return {}; }
