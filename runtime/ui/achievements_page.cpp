// The Achievements page and the names the popup shows.
#include "ui/achievements_page.h"

#include "achievements/ach_earned.h"
#include "achievements/ach_table.h"
#include "input/game.h"
#include "settings.h"
#include "ui/ach_popup.h"
#include "ui/draw.h"
#include "ui/setting_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

using ui::Row;

// Filled by position, so the order here must follow the order of the fields in AchPageClient;
// several of them share a signature, and the compiler wouldn't notice two of those swapped.
AchPageClient g_ach_page_client = {ra_status, ra_login, ra_login_outcome, ra_logout,
                                   ra_phone_status, ra_phone_start, ra_phone_stop};

const char *const g_ach_page_site = "retroachievements.org";

namespace {

// Touched only on the UI thread, except while one of the two is the typing target:
// then the window thread types into it and the page goes through ui::typed.
std::string g_login_name;
// The password gets room for its whole length at start: typing never moves it, so no
// copy of it is left behind in freed memory.
struct Reserved {
    std::string text;
    Reserved() { text.reserve(256); }
} g_password_room;
// Bound to the member above, which is constructed first because it is defined first in this file.
std::string &g_login_password = g_password_room.text;
std::string g_login_message;
// The number of the login being waited for, as login() returned it; 0 means there is none to ask
// about.
int g_login_request = 0;
// The phone logins already answered by switching achievements on.
int g_phone_logins_seen = 0;

// The volatile pointer keeps the compiler from dropping the zero writes as dead stores ahead of
// clear(), which by itself needs only to set the length. The loop covers the current length, so it
// has to run before the string is shortened.
void wipe(std::string &s) {
    volatile char *p = s.data();
    for (size_t i = 0; i < s.size(); i++) p[i] = 0;
    s.clear();
}

// Counts each byte that isn't a UTF-8 continuation byte (0x80 to 0xBF). An accented e stored as C3
// A9 gives 1, so the password row shows one star for it and not two.
size_t utf8_length(const std::string &s) {
    size_t n = 0;
    for (unsigned char c : s)
        if (c < 0x80 || c > 0xBF) n++;
    return n;
}

// In characters; the copy that the kit's lock hands out is wiped at once.
size_t typed_password_length() {
    std::string copy = ui::typed(&g_login_password);
    size_t n = utf8_length(copy);
    wipe(copy);
    return n;
}

std::string site() { return g_ach_page_site; }

// Appends st.message as a C string, so it relies on achievements_page having ended that buffer
// with a zero first.
std::string introduction(const RaStatus &st) {
    return "Your " + site() +
           " account: what's earned here goes to it, to its set for the Wii game, in Casual mode. " +
           st.message;
}

Row heading(const std::string &title) {
    Row row;
    row.title = title;
    row.heading = true;
    return row;
}

Row plain(const char *title, const std::string &help) {
    Row row;
    row.title = title;
    row.help = help;
    return row;
}

// The order matters: typing stops before the strings are read, and the password is wiped only
// after login() has returned, since the call is handed a pointer into that very string. The
// outcome comes later, through the request number that logged_out_rows polls.
void log_in() {
    ui::type_into(nullptr, 64);
    // The window thread no longer types into either string.
    g_login_request = g_ach_page_client.login(g_login_name.c_str(), g_login_password.c_str());
    wipe(g_login_password);
    g_login_message = "Logging in...";
}

// The value and enabled callbacks capture nothing and read the globals whenever they are called,
// so they follow the typing. The help texts are fixed when the rows are built.
void logged_out_rows(const RaStatus &st, std::vector<Row> &rows) {
    std::string phone_help = "A QR code: your phone's camera opens a login page this computer serves on your "
                             "network, so you type there. Only a login token is kept, never your password.";
    if (!g_login_message.empty()) phone_help += " " + g_login_message;
    rows.push_back(ui::action("Log in from your phone", phone_help.c_str(), [] { g_ach_page_client.phone_start(); }));

    Row name = plain("Name", "Your RetroAchievements user name. OK, then type; Enter when done.");
    name.value = [] {
        std::string s = ui::typed(&g_login_name);
        if (ui::typing(&g_login_name)) return s + "_";
        return s.empty() ? std::string("-") : s;
    };
    name.activate = [] { ui::type_into(&g_login_name, 63); };
    rows.push_back(name);

    Row pass = plain("Password", "Sent to " + site() + " once, for a login token; never kept.");
    pass.value = [] {
        // The row gets only the number of characters, as stars; the trailing underscore below
        // marks that typing goes into this field.
        std::string stars(typed_password_length(), '*');
        if (ui::typing(&g_login_password)) return stars + "_";
        return stars.empty() ? std::string("-") : stars;
    };
    pass.activate = [] { ui::type_into(&g_login_password, 255); };
    rows.push_back(pass);

    Row login = plain(st.state == RA_LOGGING_IN ? "Logging in..." : "Log in",
                      (g_login_message.empty() ? introduction(st) : g_login_message) +
                          " No account yet? Make one at " + site() + ".");
    // Goes through the locked copies, because either string may be the typing target while this is
    // asked.
    login.enabled = [] { return !ui::typed(&g_login_name).empty() && typed_password_length() > 0; };
    login.activate = log_in;
    rows.push_back(login);

    // Polled on each build while a request is open. An outcome of 0 leaves it open, a positive one
    // is a success, and a negative one shows the client's reason. The rows above were already made
    // with the old message, so the new one appears from the next build on. Clearing the number
    // ends the polling.
    if (g_login_request != 0) {
        char reason[300] = {0};
        int outcome = g_ach_page_client.login_outcome(g_login_request, reason, sizeof reason);
        if (outcome != 0) {
            g_login_message = outcome > 0 ? std::string("Logged in.") : std::string(reason);
            g_login_request = 0;
        }
    }
}

void account_rows(const RaStatus &st, std::vector<Row> &rows) {
    std::string help = introduction(st);
    // The counts are left out until the client knows them. With 12 sent and 3 waiting the text
    // reads "12 of this game's are on your account, 3 still to send."; with none waiting it ends
    // after "account".
    if (st.unlocks_known) {
        help += " " + std::to_string(st.sent) + " of this game's are on your account";
        help += st.waiting > 0 ? ", " + std::to_string(st.waiting) + " still to send." : std::string(".");
    }
    Row account = plain("Account", help);
    std::string value = st.user;
    if (st.score != 0) value += " (" + std::to_string(st.score) + " points)";
    // Captures a copy, since st belongs to achievements_page and is gone by the time the returned
    // page's rows are asked for their values.
    account.value = [value] { return value; };
    rows.push_back(account);
    rows.push_back(ui::action("Log out",
                              "Forgets the login here. What you earn meanwhile goes to the account the next "
                              "time you log in.",
                              [] { g_ach_page_client.logout(); }));
}

// Uses the computer's local time zone. If the conversion fails the buffer stays zeroed and the
// result is an empty string.
std::string earned_date(uint64_t when) {
    time_t t = (time_t)when;
    struct tm local;
    char text[64] = {0};
    if (localtime_r(&t, &local)) strftime(text, sizeof text, "%b %d, %Y", &local);
    return text;
}

// Goes over the table twice: once for the totals in the summary heading, then once per group to
// list the members in table order. An entry whose group number lies outside 0 to groups - 1 counts
// in the summary but gets no row.
void achievement_rows(std::vector<Row> &rows) {
    int game = ach_game_now();
    int count = ach_count(game);
    int earned = 0, points = 0, all_points = 0;
    for (int i = 0; i < count; i++) {
        const AchInfo *a = ach_info(game, i);
        if (!a) continue;
        all_points += a->points;
        // The comma joins both additions into the one statement under the if, so points grow only
        // for earned entries. ach_earned gives the time of earning, and 0 stands for not earned.
        if (ach_earned(game, i)) earned++, points += a->points;
    }
    std::string summary = std::to_string(earned) + " of " + std::to_string(count) + " earned, " +
                          std::to_string(points) + " of " + std::to_string(all_points) + " points";
    if (ach_file_error(game)) summary += " (the achievements file couldn't be read or written)";
    rows.push_back(heading(summary));

    for (int g = 0, groups = ach_group_count(game); g < groups; g++) {
        const char *group = ach_group_name(game, g);
        rows.push_back(heading(group ? group : ""));
        for (int i = 0; i < count; i++) {
            const AchInfo *a = ach_info(game, i);
            if (!a || a->group != g) continue;
            std::string title, description;
            achievement_names(game, i, &title, &description);
            uint64_t when = ach_earned(game, i);
            Row row;
            row.title = title;
            row.prefix = a->id ? a->id : "";
            row.help = description + " " + std::to_string(a->points) + (a->points == 1 ? " point." : " points.");
            if (when) row.help += " Earned " + earned_date(when) + ".";
            std::string value;
            int have = 0, need = 0;
            // Earned wins over progress. Otherwise the count is capped at the goal, so 120 towards
            // 100 shows as "100 of 100"; with no progress to report the value stays empty.
            if (when)
                value = "Earned";
            else if (ach_progress(game, i, &have, &need))
                value = std::to_string(std::min(have, need)) + " of " + std::to_string(need);
            row.value = [value] { return value; };
            rows.push_back(row);
        }
    }
}

// The page's modal hook and the panel's drawing both use this test, so the page is modal in the
// same states in which the panel is drawn.
bool phone_busy(const PhoneStatus &ph) { return ph.state == PHONE_CODE_SHOWN || ph.state == PHONE_LOGGING_IN; }

// A PhoneStatus holds the whole QR buffer: too big for the drawing thread's stack twice over.
PhoneStatus &phone_now() {
    // One buffer serves every caller: each call refreshes it and returns the same reference, so a
    // reference taken earlier sees the new contents too. That is sound only while a single thread
    // calls this.
    static PhoneStatus s;
    g_ach_page_client.phone_status(&s);
    return s;
}

} // namespace

// Falls back to the table only when ra_names reports no names. Either output pointer may be null,
// and an unknown index or a missing table text yields an empty string, so callers needn't check.
void achievement_names(int game, int i, std::string *title, std::string *description) {
    char t[160] = {0}, d[300] = {0};
    if (ra_names(game, i, t, sizeof t, d, sizeof d)) {
        if (title) *title = t;
        if (description) *description = d;
        return;
    }
    const AchInfo *row = ach_info(game, i);
    if (title) *title = row && row->title ? row->title : "";
    if (description) *description = row && row->description ? row->description : "";
}

std::string ach_page_login_name() { return ui::typed(&g_login_name); }

void ach_page_set_login(const std::string &name, const std::string &password) {
    // Ends typing first, so the window thread isn't writing into either string while it is
    // replaced.
    ui::type_into(nullptr, 64);
    g_login_name = name;
    wipe(g_login_password);
    g_login_password = password.substr(0, 255);
}

Page achievements_page(bool) {
    Settings &s = g_settings;
    Page page;
    page.title = "Achievements";
    page.rows.push_back(ui::toggle("Achievements",
                                   "Earned as you play: a star, a power-up, a challenge done. Off: nothing is "
                                   "earned or sent, and nothing pops up over the game. What a file already has "
                                   "when it's loaded doesn't count.",
                                   &s.achievements, nullptr));
    page.rows.push_back(ui::toggle("Popups",
                                   "A note at the top of the picture when one is earned. Off: they're still "
                                   "earned, and sent to RetroAchievements.",
                                   &s.achievement_popups, nullptr));
    page.rows.push_back(heading("RetroAchievements"));

    RaStatus st;
    // Zeroed before the client fills it, so a field the client leaves alone reads as 0. The line
    // after the call ends both texts by force, as they are used as C strings below.
    memset(&st, 0, sizeof st);
    g_ach_page_client.status(&st);
    st.user[sizeof st.user - 1] = st.message[sizeof st.message - 1] = 0;
    if (st.state == RA_OFF)
        page.rows.push_back(plain("Not available", st.message));
    else if (!st.has_token)
        logged_out_rows(st, page.rows);
    else
        account_rows(st, page.rows);

    // A phone login switches achievements on once; the user may switch them off again.
    PhoneStatus &ph = phone_now();
    // Compares a running count, not just the state, because PHONE_LOGGED_IN may last over many
    // builds. When logins goes from 0 to 1 the switch is turned on and 1 is remembered; if the
    // user then turns it off, it stays off until logins changes again.
    if (ph.state == PHONE_LOGGED_IN && ph.logins != g_phone_logins_seen) {
        g_phone_logins_seen = ph.logins;
        if (!s.achievements) {
            s.achievements = true;
            ui::settings_changed();
        }
    }

    achievement_rows(page.rows);
    page.draw = phone_qr_overlay;
    page.modal = [] { return phone_busy(phone_now()); };
    page.back = [] { g_ach_page_client.phone_stop(); };
    return page;
}

// The message is copied and ended with a zero here, since the status is const and its buffer might
// be full. Time left is held at 0 or above before it is split: 125 seconds gives "2:05".
std::string phone_first_text(const PhoneStatus &ph) {
    if (ph.state == PHONE_LOGGING_IN) return "Logging in...";
    char message[sizeof ph.message], text[400];
    memcpy(message, ph.message, sizeof message);
    message[sizeof message - 1] = 0;
    int left = ph.seconds_left > 0 ? ph.seconds_left : 0;
    snprintf(text, sizeof text, "%s%sScan it with your phone's camera and log in there. %d:%02d left.", message,
             message[0] ? " " : "", left / 60, left % 60);
    return text;
}

std::string phone_second_text(const PhoneStatus &ph) {
    std::string text = "Your phone needs this computer's network: its Wi-Fi, not mobile data. Back closes this.";
    // With a single address there is no other to offer. The overlay takes the Ok button under the
    // same condition, so the two must change together.
    if (ph.address_count >= 2) {
        char address[sizeof ph.address];
        memcpy(address, ph.address, sizeof address);
        address[sizeof address - 1] = 0;
        text += std::string(" The page won't open? Choose again for this computer's next address (") + address +
                ", " + std::to_string(ph.address_number) + " of " + std::to_string(ph.address_count) + ").";
    }
    return text;
}

void phone_qr_overlay(ui::Box box) {
    const PhoneStatus &ph = phone_now();
    if (!phone_busy(ph) || !ui::dl) return;
    if (ph.state == PHONE_CODE_SHOWN && ph.address_count >= 2 && ui::pressed(ui::Ok)) g_ach_page_client.phone_start();
    const float S = ui::S;
    // The panel is 660 units wide, so 330 is half of it: left centres it in the box, and left +
    // 330 is the middle line that the title and the code are centred on.
    const float left = box.x + box.w / 2 - 330, top = box.y + 20;
    ImVec2 lo(left * S, top * S), hi((left + 660) * S, (top + 600) * S);
    ui::dl->AddRectFilled(lo, hi, ui::rgba(6, 22, 52, 245), 28 * S);
    ui::dl->AddRect(lo, hi, ui::rgba(0, 214, 240), 28 * S, 0, 3 * S);
    ui::text(ui::Medium, 30, left + 330, top + 44, ui::rgba(255, 222, 70), "Log in from your phone", 0.5f, false);

    float area;
    int n = std::min(ph.qr_size, 177); // the largest code there is
    if (n <= 0) {
        ui::text(ui::Small, 28, left + 330, top + 80 + 165, ui::rgba(200, 232, 244), "Making the code...", 0.5f, false);
        area = 330;
    } else {
        // Each module gets a whole number of pixels, so the edges stay sharp; the 8 added modules
        // are the light margin of 4 on every side that a QR code needs. For n = 29 and S = 1, 330
        // / 37 is floored to 8, and the square is 296 pixels.
        float m = floorf(330 * S / (float)(n + 8));
        float square = (float)(n + 8) * m;
        float x0 = floorf((left + 330) * S - square / 2), y0 = floorf((top + 80) * S);
        ui::dl->AddRectFilled(ImVec2(x0, y0), ImVec2(x0 + square, y0 + square), ui::rgba(255, 255, 255));
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++)
                if (ra_phone_dark(&ph, x, y)) {
                    float px = x0 + (float)(x + 4) * m, py = y0 + (float)(y + 4) * m;
                    ui::dl->AddRectFilled(ImVec2(px, py), ImVec2(px + m, py + m), ui::rgba(0, 0, 0));
                }
        // Back from pixels to layout units. Flooring may have made the square smaller than 330,
        // and the texts below are placed by its real size.
        area = square / S;
    }

    // The returned height places the second text, so it moves down when the first one wraps onto
    // more lines.
    float h = ui::text_wrapped(ui::Small, 24, left + 40, top + 96 + area, 580, ui::rgba(255, 255, 255),
                               phone_first_text(ph));
    ui::text_wrapped(ui::Small, 22, left + 40, top + 96 + area + h + 8, 580, ui::rgba(200, 232, 244),
                     phone_second_text(ph));
}
