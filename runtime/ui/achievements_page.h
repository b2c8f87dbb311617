/* The Achievements settings page: the two switches, the RetroAchievements login (typed,
 * or from a phone through a QR code) and account, and every achievement of the running
 * game by group with what has been earned and when. Built anew on every frame the page
 * shows, on the thread that draws the UI; the login being typed lives here. */
#ifndef QUILL_UI_ACHIEVEMENTS_PAGE_H
#define QUILL_UI_ACHIEVEMENTS_PAGE_H

#include "achievements/ra.h"
#include "achievements/ra_phone.h"
#include "ui/rows.h"

#include <cstddef>
#include <string>

// The flag (menu or start screen) changes nothing on this page.
Page achievements_page(bool in_menu);
// The page's draw hook: the phone login's panel while a code shows or a login runs.
void phone_qr_overlay(ui::Box box);

// The panel's two texts: the state or the code's time left, and where the phone must be.
std::string phone_first_text(const PhoneStatus &status);
std::string phone_second_text(const PhoneStatus &status);

// What the page asks of the client and the phone login; the real ones by default,
// tests put fakes here.
struct AchPageClient {
    void (*status)(RaStatus *out);
    int (*login)(const char *user, const char *password);
    int (*login_outcome)(int n, char *buffer, size_t size);
    void (*logout)();
    void (*phone_status)(PhoneStatus *out);
    void (*phone_start)();
    void (*phone_stop)();
};
extern AchPageClient g_ach_page_client;

// The service's site, as the page's texts name it.
extern const char *const g_ach_page_site;

// The typed name and password (the password is wiped when "Log in" is chosen).
// Tests read and set them through these; the page itself only on its own thread.
std::string ach_page_login_name();
void ach_page_set_login(const std::string &name, const std::string &password);

#endif
