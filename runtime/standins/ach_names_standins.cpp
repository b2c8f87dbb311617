// Until the achievements page exists: the table's own title and description.
#include "achievements/ach_table.h"
#include "ui/ach_popup.h"

void achievement_names(int game, int i, std::string *title, std::string *description) {
    const AchInfo *row = ach_info(game, i);
    if (title) *title = row ? row->title : "";
    if (description) *description = row ? row->description : "";
}
