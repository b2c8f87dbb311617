// The Achievements page, headless over a fake client and phone login: its rows by login
// state, typing the name and password through the kit's guarded target, logging in
// with the password wiped, the account, the summary and the groups with earned dates,
// the phone panel's modal state, texts and QR modules, and a phone login switching
// achievements on.
#include "ui/achievements_page.h"

#include "achievements/ach_earned.h"
#include "achievements/ach_table.h"
#include "input/game.h"
#include "pages_support.h"
#include "paths.h"
#include "ui/draw.h"
#include "ui/kit.h"
#include "ui/settings_frame.h"
#include "ui_headless.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <utility>

namespace {

using ui::Row;

// Drives the Achievements page mostly through its rows' own callbacks, with a table of fake
// functions in place of the achievements client and the phone login. A test fills f_status and
// f_phone, builds a page, and compares the rows' titles, values and help; activating a row then
// reaches the fakes, which count calls and keep their arguments. A Page keeps the rows and help
// texts it was built with, while its value and modal callbacks read the live state, so tests build
// again after changing a login state. The name, the password and the last message live outside the
// Page and survive a rebuild. The last tests draw whole frames and look at focus, key presses and
// vertices.
RaStatus f_status;
PhoneStatus f_phone;
// f_outcome is the answer fake_outcome gives, not a counter. f_outcome_calls is the one number
// here that SetUp doesn't reset, so a test compares it with a value it took earlier.
int f_logins, f_logouts, f_phone_starts, f_phone_stops, f_outcome, f_outcome_calls;
std::string f_user, f_password, f_reason;
// Points at the page's own password bytes, not at a copy, so that a test can look at them after
// the login and see whether they were zeroed.
const char *f_password_at;

void fake_status(RaStatus *out) { *out = f_status; }
// Copies both strings at once, since the page wipes the password afterwards. The first login of a
// test returns 1 and the next 2, so the result is never 0.
int fake_login(const char *user, const char *password) {
    f_user = user;
    f_password = password;
    f_password_at = password;
    return ++f_logins;
}
// Ignores which login is asked about. The tests use 0 for not finished, -1 for refused and 1 for
// logged in. The caller has to clear the reason buffer before the call, so that its first byte is
// already zero here.
int fake_outcome(int, char *buffer, size_t size) {
    f_outcome_calls++;
    EXPECT_EQ(buffer[0], 0) << "the reason buffer is cleared first";
    snprintf(buffer, size, "%s", f_reason.c_str());
    return f_outcome;
}
void fake_logout() { f_logouts++; }
void fake_phone_status(PhoneStatus *out) { *out = f_phone; }
void fake_phone_start() { f_phone_starts++; }
void fake_phone_stop() { f_phone_stops++; }

// Opens the help of the Log in row before any attempt, and that of the Account row. It ends in a
// space, so the expected text is joined straight on.
const std::string kIntro = "Your retroachievements.org account: what's earned here goes to it, to its set for "
                           "the Wii game, in Casual mode. ";

std::vector<std::string> titles(const std::vector<Row> &rows) {
    std::vector<std::string> t;
    for (const Row &r : rows) t.push_back(r.title);
    return t;
}
// The client's rows: those between the "RetroAchievements" heading and the summary.
std::vector<Row> client_rows(const Page &page) {
    std::vector<Row> rows;
    // Rows 0 and 1 are the two switches and row 2 is the heading, so the client's rows start at 3.
    // The summary is a heading too, which is what ends the loop.
    size_t i = 3;
    EXPECT_TRUE(page.rows[2].heading && page.rows[2].title == "RetroAchievements");
    for (; i < page.rows.size() && !page.rows[i].heading; i++) rows.push_back(page.rows[i]);
    return rows;
}
// Returns a copy, so a row taken from a temporary page can still be activated. The first row with
// the title wins, which makes this unfit for telling apart two rows of the same title.
Row row_of(const Page &page, const std::string &title) {
    for (const Row &r : page.rows)
        if (r.title == title) return r;
    ADD_FAILURE() << title << " not on the page";
    return Row();
}
// SDL's text field holds 32 bytes with the terminator and snprintf cuts what is longer, so long
// input has to be sent as several events.
SDL_Event text_event(const char *text) {
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = SDL_TEXTINPUT;
    snprintf(e.text.text, sizeof e.text.text, "%s", text);
    return e;
}
// Only the scancode is filled in; the key symbol, the modifiers and the repeat flag stay zero.
SDL_Event enter() {
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = SDL_KEYDOWN;
    e.key.keysym.scancode = SDL_SCANCODE_RETURN;
    return e;
}

// Gives each test a data root and a settings file of its own and puts the fakes in the page's
// client table. Both members are constructed before SetUp runs, so SetUp can already use the
// root's path.
class AchPage : public testing::Test {
  protected:
    void SetUp() override {
        ui_headless();
        // Has to come before rt_paths_init, so that the earned list is looked for in the temporary
        // folder and not in the real data of whoever runs the test.
        setenv("VXRECOMP_DATA_ROOT", root.path().c_str(), 1);
        rt_paths_init();
        game_select("twd2");
        ach_earned_reset();
        // Filled by position, so the order must follow the struct's fields. fake_logout,
        // fake_phone_start and fake_phone_stop have the same type, and the compiler wouldn't
        // notice two of them swapped.
        g_ach_page_client = {fake_status,       fake_login,       fake_outcome,   fake_logout,
                             fake_phone_status, fake_phone_start, fake_phone_stop};
        memset(&f_status, 0, sizeof f_status);
        memset(&f_phone, 0, sizeof f_phone);
        f_status.state = RA_LOGGED_OUT;
        f_logins = f_logouts = f_phone_starts = f_phone_stops = f_outcome = 0;
        f_reason.clear();
        // What was typed is kept between pages, so a name left by one test would otherwise fill
        // the next one's rows.
        ach_page_set_login("", "");
    }
    // Undoes what outlives a test: a typing target that would take the next test's events, the
    // replaced achievements table and the earned list held in memory.
    void TearDown() override {
        ui::type_into(nullptr, 64);
        ach_content_override(1, nullptr);
        ach_earned_reset();
    }
    TempDir root;
    SettingsFile file;
};

// RA_OFF gives a single row with or without a token. RA_UNREACHABLE with a token gives the same
// rows as RA_LOGGED_IN, so losing the server doesn't bring the login form back. While a login runs
// only the last row's title changes.
TEST_F(AchPage, SwitchesThenTheClientsRowsByLoginState) {
    const std::vector<std::string> out = {"Log in from your phone", "Name", "Password", "Log in"};
    struct Case {
        int state;
        bool token;
        std::vector<std::string> rows;
    } cases[] = {
        {RA_OFF, false, {"Not available"}},
        {RA_OFF, true, {"Not available"}},
        {RA_LOGGED_OUT, false, out},
        {RA_LOGGING_IN, false, {"Log in from your phone", "Name", "Password", "Logging in..."}},
        {RA_REFUSED, false, out},
        {RA_LOGGED_IN, true, {"Account", "Log out"}},
        {RA_UNREACHABLE, true, {"Account", "Log out"}},
    };
    for (const Case &c : cases) {
        f_status.state = c.state;
        f_status.has_token = c.token;
        // The message carries the state's number, so RA_OFF, which is 0, must show "why 0" as its
        // row's help.
        snprintf(f_status.message, sizeof f_status.message, "why %d", c.state);
        Page page = achievements_page(false);
        EXPECT_EQ(page.title, "Achievements");
        EXPECT_EQ(page.rows[0].title, "Achievements");
        EXPECT_EQ(page.rows[1].title, "Popups");
        std::vector<Row> rows = client_rows(page);
        EXPECT_EQ(titles(rows), c.rows) << "state " << c.state;
        if (c.state == RA_OFF) {
            EXPECT_EQ(rows[0].help, "why 0");
            // The row only informs: with none of these callbacks set, there is nothing to show
            // beside it, choose or change.
            EXPECT_FALSE(rows[0].value || rows[0].activate || rows[0].change);
        }
    }
    // The switches flip their settings and write the file.
    Page page = achievements_page(true);
    // Cleared after the page was built, so the callback has to flip the setting as it is now and
    // not a value kept with the row.
    g_settings.achievements = false;
    page.rows[0].change(+1);
    EXPECT_TRUE(g_settings.achievements);
    // The file is looked at only after the flush, as a switch may leave its write pending.
    EXPECT_TRUE(ui::settings_flush());
    EXPECT_TRUE(file.written());
    EXPECT_NE(file.text().find("achievements = 1"), std::string::npos) << file.text();
}

// One page serves the whole test, since the values are read anew at each call: "-" for nothing
// typed, the text itself, or the text with "_" after it while it is the typing target.
TEST_F(AchPage, NameAndPasswordAreTypedThroughTheGuardedTarget) {
    Page page = achievements_page(true);
    Row name = row_of(page, "Name"), password = row_of(page, "Password");
    EXPECT_EQ(name.value(), "-");
    EXPECT_EQ(password.value(), "-");
    name.activate();
    EXPECT_EQ(name.value(), "_");
    SDL_Event typed = text_event("ab");
    ui::event(&typed);
    EXPECT_EQ(name.value(), "ab_");
    // Offers 2 + 10 * 10 = 102 bytes, far more than fit, in pieces small enough for SDL's text
    // field.
    for (int i = 0; i < 10; i++) {
        SDL_Event more = text_event("0123456789");
        ui::event(&more);
    }
    SDL_Event done = enter();
    ui::event(&done);
    // Six pieces bring the name to 2 + 60 = 62 bytes and one byte of the seventh still fits, so a
    // piece is cut to the room left and not dropped whole. Enter has ended the typing, so no
    // cursor is counted.
    EXPECT_EQ(name.value().size(), 63u) << "at most 63 bytes";
    EXPECT_EQ(ach_page_login_name().substr(0, 3), "ab0");

    // Eight characters, one of them two bytes long: eight stars.
    ach_page_set_login("ab", "passw\xc3\xb6rd");
    EXPECT_EQ(password.value(), "********");
    password.activate();
    EXPECT_EQ(password.value(), "********_");
    EXPECT_EQ(name.value(), "ab") << "only the target shows the cursor";
    // Another character of two bytes: it must add one star to the eight, not two.
    SDL_Event accent = text_event("\xc3\xa9");
    ui::event(&accent);
    EXPECT_EQ(password.value(), "*********_");
    ui::event(&done);
    EXPECT_EQ(password.value(), "*********");
}

// The row stays on the page in all four cases; only its enabled callback answers differently.
// Neither the name nor the password is enough alone.
TEST_F(AchPage, LogInIsChosenOnlyWithNameAndPassword) {
    struct Case {
        const char *name, *password;
        bool enabled;
    } cases[] = {{"", "", false}, {"ann", "", false}, {"", "pw", false}, {"ann", "pw", true}};
    for (const Case &c : cases) {
        ach_page_set_login(c.name, c.password);
        Row login = row_of(achievements_page(true), "Log in");
        // Stops the test if the row has no such callback, since the next line calls it.
        ASSERT_TRUE(login.enabled);
        EXPECT_EQ(login.enabled(), c.enabled) << c.name << "/" << c.password;
        EXPECT_EQ(login.help, kIntro + " No account yet? Make one at retroachievements.org.");
    }
}

// The status stays RA_LOGGED_OUT through the first half, so the messages there can only come from
// asking the client for the login's outcome each time the page is built, not from the status.
TEST_F(AchPage, LogInWipesThePasswordAndPollsTheOutcomeWhileLoggedOut) {
    ach_page_set_login("ann", "hunter22");
    row_of(achievements_page(true), "Password").activate();  // typing ends with the login
    row_of(achievements_page(true), "Log in").activate();
    EXPECT_EQ(f_user, "ann");
    EXPECT_EQ(f_password, "hunter22");
    EXPECT_FALSE(ui::typing(nullptr));
    // f_password is the copy made in the fake and still has the length, 8 here, while
    // f_password_at shows what those bytes hold now.
    for (size_t i = 0; i < f_password.size(); i++) EXPECT_EQ(f_password_at[i], 0) << "byte " << i << " not wiped";
    EXPECT_EQ(ach_page_login_name(), "ann") << "the name stays for another try";

    // Not finished yet: the message stays.
    Page page = achievements_page(true);
    EXPECT_EQ(row_of(page, "Password").value(), "-");
    // From the first attempt on, the message takes the place of the introduction, and the hint
    // about making an account stays behind it.
    EXPECT_EQ(row_of(page, "Log in").help, "Logging in... No account yet? Make one at retroachievements.org.");
    // Refused: the client's reason, also after the phone row's help.
    f_outcome = -1;
    f_reason = "Wrong password for your account.";
    // This build asks for the outcome and gets the refusal. The next one sees 0 again, so the
    // reason it shows must have been kept by the page.
    achievements_page(true);
    f_outcome = 0;
    page = achievements_page(true);
    EXPECT_EQ(row_of(page, "Log in").help,
              "Wrong password for your account. No account yet? Make one at retroachievements.org.");
    std::string phone = row_of(page, "Log in from your phone").help;
    // The reason has 32 characters and the space before it makes 33. Only the end is compared,
    // since the phone row's own help stands in front.
    EXPECT_EQ(phone.substr(phone.size() - 33), " Wrong password for your account.");

    // A second login that succeeds; its outcome is not asked while the account shows.
    ach_page_set_login("ann", "again");
    row_of(achievements_page(true), "Log in").activate();
    f_status.state = RA_LOGGED_IN;
    f_status.has_token = 1;
    f_outcome = 1;
    // Taken just before the build, as the counter still holds the calls made earlier.
    int asked = f_outcome_calls;
    achievements_page(true);
    EXPECT_EQ(f_outcome_calls, asked);
    // Logged out again, the page asks for the answer it had left waiting, and asks just once: the
    // build on the line after next adds no call.
    f_status.state = RA_LOGGED_OUT;
    f_status.has_token = 0;
    achievements_page(true);
    EXPECT_EQ(f_outcome_calls, asked + 1);
    EXPECT_EQ(row_of(achievements_page(true), "Log in").help.substr(0, 10), "Logged in.");
    EXPECT_EQ(f_outcome_calls, asked + 1) << "asked until answered, then no more";
}

// The help is the introduction, the client's message and then the counts. The first case has no
// known unlocks and no score, so the name stands alone; the second has nothing waiting, so the
// part about sending is left out. A score below zero is shown as it is.
TEST_F(AchPage, TheAccountRow) {
    snprintf(f_status.user, sizeof f_status.user, "ann");
    snprintf(f_status.message, sizeof f_status.message, "Logged in.");
    f_status.state = RA_LOGGED_IN;
    f_status.has_token = 1;
    struct Case {
        int score;
        bool known;
        int sent, waiting;
        const char *value, *help_end;
    } cases[] = {
        {0, false, 0, 0, "ann", "Logged in."},
        {1234, true, 3, 0, "ann (1234 points)", "Logged in. 3 of this game's are on your account."},
        {-5, true, 3, 2, "ann (-5 points)", "Logged in. 3 of this game's are on your account, 2 still to send."},
    };
    for (const Case &c : cases) {
        f_status.score = c.score;
        f_status.unlocks_known = c.known;
        f_status.sent = c.sent;
        f_status.waiting = c.waiting;
        Page page = achievements_page(true);
        Row account = row_of(page, "Account");
        EXPECT_EQ(account.value(), c.value);
        EXPECT_EQ(account.help, kIntro + c.help_end);
        // Choosing the account does nothing; logging out has a row of its own.
        EXPECT_FALSE(account.activate);
    }
    row_of(achievements_page(true), "Log out").activate();
    EXPECT_EQ(f_logouts, 1);
}

// The points are 1, 5 and 10, 16 in all. The first row belongs to group 0 and the others to group
// 1. Two rows share the title "Same", so only their ids can tell them apart.
const AchInfo kRows[] = {
    {"one", "One", "The first.", 0, 1, 0, ACH_STAR, "Nowhere", 1, 0},
    {"two", "Same", "The second.", 1, 5, 0, ACH_STAR, "Nowhere", 2, 0},
    {"three", "Same", "The third.", 1, 10, 0, ACH_STAR, "Nowhere", 3, 0},
};
// The null ends the list, so a new group goes before it.
const char *const kGroups[] = {"Alpha", "Beta", nullptr};
const AchGameContent kContent = {kRows, 3, kGroups, nullptr, 0, 0, nullptr, nullptr, 0};

// Each achievement's id becomes its row's prefix, which keeps the two rows titled "Same" distinct.
// The groups follow the summary in table order, each under its heading.
TEST_F(AchPage, SummaryAndGroupsWithTheEarnedDate) {
    ach_content_override(1, &kContent);
    // The date is shown in local time, so the zone is fixed to get the same day on every machine.
    // tzset makes the C library notice the change.
    setenv("TZ", "UTC", 1);
    tzset();
    // Written before the first build, since SetUp has dropped the earned list and the page then
    // reads it from this file.
    write_file(root / "achievements-twd2.txt",
               "# Quillrun2: the achievements earned, and when (Unix time). Delete a line to earn it again.\n"
               "one 1709640000\n");  // 5 March 2024, noon
    Page page = achievements_page(true);
    // The summary's place: logged out there are four client rows, so it is row 3 + 4 = 7.
    size_t at = 3 + client_rows(page).size();
    std::vector<std::pair<std::string, std::string>> list;  // prefix and title
    for (size_t i = at; i < page.rows.size(); i++) list.push_back({page.rows[i].prefix, page.rows[i].title});
    EXPECT_EQ(list, (std::vector<std::pair<std::string, std::string>>{{"", "1 of 3 earned, 1 of 16 points"},
                                                                     {"", "Alpha"},
                                                                     {"one", "One"},
                                                                     {"", "Beta"},
                                                                     {"two", "Same"},
                                                                     {"three", "Same"}}));
    EXPECT_TRUE(page.rows[at].heading && page.rows[at + 1].heading && page.rows[at + 3].heading);
    // The second one skips the heading "Beta" at + 3. Both are references into page.rows and end
    // with the assignment to page further down, so they are used only before it.
    const Row &one = page.rows[at + 2], &two = page.rows[at + 4];
    EXPECT_EQ(one.help, "The first. 1 point. Earned Mar 05, 2024.");
    EXPECT_EQ(one.value(), "Earned");
    EXPECT_EQ(two.help, "The second. 5 points.");
    EXPECT_EQ(two.value(), "");
    EXPECT_FALSE(one.activate || one.change);
    unsetenv("TZ");
    tzset();

    // A folder where the file should be: the heading says so, the list still shows.
    ach_earned_reset();
    // The file must go first, as a folder can't be created under a name that is taken. The reset
    // above makes the next build read again and not use the list in memory.
    std::filesystem::remove(root / "achievements-twd2.txt");
    std::filesystem::create_directory(root / "achievements-twd2.txt");
    page = achievements_page(true);
    EXPECT_EQ(page.rows[at].title,
              "0 of 3 earned, 0 of 16 points (the achievements file couldn't be read or written)");
    // The login state is the same, so the summary is still at the same index. Six rows follow from
    // there: the summary, two group headings and three achievements.
    EXPECT_EQ(page.rows.size(), at + 6);
}

// The page is built once, before the states change, so modal has to read the phone's state at each
// call. Only a shown code and a login under way hold the panel open.
TEST_F(AchPage, ThePhonePanelIsModalAndBackStopsIt) {
    struct Case {
        int state;
        bool modal;
    } cases[] = {{PHONE_IDLE, false}, {PHONE_CODE_SHOWN, true}, {PHONE_LOGGING_IN, true},
                 {PHONE_LOGGED_IN, false}, {PHONE_FAILED, false}};
    Page page = achievements_page(true);
    for (const Case &c : cases) {
        f_phone.state = c.state;
        EXPECT_EQ(page.modal(), c.modal) << c.state;
    }
    // The loop leaves the state at PHONE_FAILED, and back still stops the phone login then.
    page.back();
    EXPECT_EQ(f_phone_stops, 1);
    row_of(page, "Log in from your phone").activate();
    EXPECT_EQ(f_phone_starts, 1);
}

// The state stays PHONE_LOGGED_IN throughout, so only the count of logins can tell a new one.
// Count 1 switches achievements on, the same 1 leaves the user's later choice alone, and 2
// switches them on again.
TEST_F(AchPage, APhoneLoginSwitchesAchievementsOnOnce) {
    g_settings.achievements = false;
    f_phone.state = PHONE_LOGGED_IN;
    f_phone.logins = 1;
    achievements_page(true);
    EXPECT_TRUE(g_settings.achievements);
    EXPECT_TRUE(ui::settings_flush());
    // The user may switch them off again while the phone still reports its login.
    g_settings.achievements = false;
    achievements_page(true);
    EXPECT_FALSE(g_settings.achievements);
    f_phone.logins = 2;
    achievements_page(true);
    EXPECT_TRUE(g_settings.achievements) << "a new phone login";
    ui::settings_flush();
}

// Through the settings frame with keys, as the menu shows it: down to the name, OK
// types into it; with the phone panel up the keys stay put and Back stops the login.
TEST_F(AchPage, KeysInTheFrameTypeTheNameAndBackClosesThePhonePanel) {
    settings_page_list = settings_pages;
    settings_set_page_index(6);
    // The page is picked by its place in the list. If another page is put before it, the test
    // stops here and doesn't press keys on the wrong page.
    ASSERT_EQ(settings_pages(true)[6].title, "Achievements");
    // Draws one frame 0.1 s after the last and returns whether the settings are still open. A key
    // given to ui::press takes effect in the next such frame.
    auto draw = [] {
        t_now = t_now + 0.1;
        EXPECT_TRUE(ui::begin(1440, 1080));
        bool open = settings_draw({100, 60, 1240, 900}, true);
        ui::end(nullptr);
        return open;
    };
    ui::focus("");
    draw();
    EXPECT_TRUE(ui::focused("page/Achievements/Achievements"));
    // From Achievements the steps go to Popups, to the phone row and to Name; the heading between
    // the second and the third row can't take the focus.
    for (int i = 0; i < 3; i++) {
        ui::press(ui::Down);
        draw();
    }
    EXPECT_TRUE(ui::focused("page/Achievements/Name"));
    ui::press(ui::Ok);
    draw();
    EXPECT_TRUE(ui::typing(nullptr));
    SDL_Event typed = text_event("zed");
    ui::event(&typed);
    SDL_Event done = enter();
    ui::event(&done);
    draw();
    EXPECT_EQ(ach_page_login_name(), "zed");

    // Two frames follow the key, so a move of the focus that came a frame late would show as well.
    f_phone.state = PHONE_CODE_SHOWN;
    ui::press(ui::Up);
    draw();
    draw();
    EXPECT_TRUE(ui::focused("page/Achievements/Name")) << "the panel holds the keys";
    ui::press(ui::Back);
    EXPECT_TRUE(draw()) << "Back closes the panel, not the settings";
    EXPECT_EQ(f_phone_stops, 1);
    // The chosen page is shared by everything that draws the frame, so it is put back for later
    // tests.
    settings_set_page_index(0);
}

// The texts depend on the given PhoneStatus alone, so no fixture is needed. 89 seconds read 1:29,
// 5 read 0:05 and a time already past stays at 0:00. The next address is offered only while the
// code is shown and there is more than one.
TEST(PhoneTexts, TimeLeftAndTheNextAddress) {
    PhoneStatus st;
    memset(&st, 0, sizeof st);
    const std::string network = "Your phone needs this computer's network: its Wi-Fi, not mobile data. Back closes this.";
    struct Case {
        int state, seconds, count;
        const char *message, *first, *second_end;
    } cases[] = {
        {PHONE_CODE_SHOWN, 89, 1, "", "Scan it with your phone's camera and log in there. 1:29 left.", ""},
        {PHONE_CODE_SHOWN, 5, 3, "A new code.",
         "A new code. Scan it with your phone's camera and log in there. 0:05 left.",
         " The page won't open? Choose again for this computer's next address (192.168.1.20, 2 of 3)."},
        {PHONE_CODE_SHOWN, -3, 2, "", "Scan it with your phone's camera and log in there. 0:00 left.",
         " The page won't open? Choose again for this computer's next address (192.168.1.20, 2 of 2)."},
        {PHONE_LOGGING_IN, 40, 1, "x", "Logging in...", ""},
    };
    for (const Case &c : cases) {
        st.state = c.state;
        st.seconds_left = c.seconds;
        st.address_count = c.count;
        // Stays at 2 even where the count is 1, so that the count alone decides whether a next
        // address is offered.
        st.address_number = 2;
        snprintf(st.address, sizeof st.address, "192.168.1.20");
        snprintf(st.message, sizeof st.message, "%s", c.message);
        EXPECT_EQ(phone_first_text(st), c.first);
        EXPECT_EQ(phone_second_text(st), network + c.second_end);
    }
}

// Draws the panel in one UI frame at scale 1 and gives the black squares' corners.
std::set<std::pair<int, int>> draw_panel() {
    t_now = t_now + 0.1;
    EXPECT_TRUE(ui::begin(1440, 1080));
    // Vertices already in the list belong to the frame itself; the panel's start here.
    int first = ui::dl->VtxBuffer.Size;
    phone_qr_overlay({100, 178, 1128, 762});
    std::set<std::pair<int, int>> black;
    // Nothing else on the panel is black; each module is one quad, its corner first.
    for (int i = first; i + 3 < ui::dl->VtxBuffer.Size; i++) {
        const ImDrawVert *v = &ui::dl->VtxBuffer[i];
        if (v->col != ui::rgba(0, 0, 0)) continue;
        black.insert({(int)v[0].pos.x, (int)v[0].pos.y});
        EXPECT_EQ(v[2].pos.x - v[0].pos.x, 11) << "one module wide";
        // With the loop's own step this moves on four vertices, a whole quad. Otherwise the other
        // three corners would be taken for modules too.
        i += 3;
    }
    ui::end(nullptr);
    return black;
}

// Compares complete sets of corners, so a missing module fails the test as much as one too many or
// one out of place.
TEST_F(AchPage, TheQrModulesAreTheCodesDarkOnes) {
    f_phone.state = PHONE_CODE_SHOWN;
    f_phone.qr_size = 21;
    f_phone.qr[0] = 21;  // the code's own record of its size, then one bit a module
    uint32_t seed = 7;
    // 21 * 21 = 441 modules need 56 bytes, and the 59 filled here cover them. The fixed seed gives
    // the same pattern on each run, and the unsigned product may wrap. The byte is taken from bit
    // 16 up because the low bits of such a generator repeat quickly.
    for (int i = 1; i < 60; i++) {
        seed = seed * 1103515245u + 12345u;
        f_phone.qr[i] = (uint8_t)(seed >> 16);
    }
    f_phone.address_count = 1;
    std::set<std::pair<int, int>> want;
    // Module size floor(330 / 29) = 11; the square of 29 modules is centred on the
    // panel's middle (box.x + box.w / 2 = 664) and starts 100 below the box's top.
    const int m = 11, x0 = (int)(664 - 29 * m / 2.0f), y0 = 178 + 100;
    for (int y = 0; y < 21; y++)
        for (int x = 0; x < 21; x++)
            if (ra_phone_dark(&f_phone, x, y)) want.insert({x0 + (x + 4) * m, y0 + (y + 4) * m});
    // Makes sure the comparison means something: with hardly any dark modules, an almost empty
    // panel would pass.
    ASSERT_GT(want.size(), 100u);
    EXPECT_EQ(draw_panel(), want);
    // With no code yet, no module; with the panel closed, nothing at all.
    f_phone.qr_size = 0;
    EXPECT_TRUE(draw_panel().empty());
}

TEST_F(AchPage, OkMakesANewCodeOnlyWithAnotherAddress) {
    f_phone.state = PHONE_CODE_SHOWN;
    for (int count : {1, 2}) {
        f_phone.address_count = count;
        f_phone_starts = 0;
        ui::press(ui::Ok);
        t_now = t_now + 0.1;
        ASSERT_TRUE(ui::begin(1440, 1080));
        phone_qr_overlay({100, 178, 1128, 762});
        // Asked after the panel was drawn in the same frame, this tells whether the panel took the
        // press or left it for others.
        bool left = ui::pressed(ui::Ok);
        ui::end(nullptr);
        EXPECT_EQ(f_phone_starts, count == 2 ? 1 : 0) << count;
        EXPECT_EQ(left, count == 1) << "one address: the press is not taken";
    }
}

}  // namespace
