// The settings pages: which tabs the menu and the start screen have, and each page's
// rows with their getters, setters, stepping, dimming and resets.
#include "ui/settings_frame.h"

#include "input/bind.h"
#include "pages_support.h"
#include "ui/menu.h"

#include <gtest/gtest.h>

namespace {

using ui::Row;

// Both overloads give the titles in order, so comparing whole lists catches a missing, extra or
// moved entry.
std::vector<std::string> titles(const std::vector<Page> &pages) {
    std::vector<std::string> t;
    for (const Page &p : pages)
        t.push_back(p.title);
    return t;
}
std::vector<std::string> titles(const Page &page) {
    std::vector<std::string> t;
    for (const Row &r : page.rows)
        t.push_back(r.title);
    return t;
}
// Returns a reference into page.rows, so the page has to outlive it. The first match wins: where a
// heading and a row share a title, this finds the heading, and the test must use the index.
Row &row_of(Page &page, const std::string &title) {
    for (Row &r : page.rows)
        if (r.title == title) return r;
    ADD_FAILURE() << title << " not on " << page.title;
    // Static, because a reference has to be returned even after the failure is recorded.
    static Row none;
    return none;
}

class Pages : public testing::Test {
  protected:
    SettingsFile file;
};

TEST_F(Pages, TabsInTheMenuAndOnTheStartScreen) {
    const std::vector<std::string> tabs = {"Game", "Video", "Controls", "Buttons", "Sound", "Cheats", "Achievements"};
    EXPECT_EQ(titles(settings_pages(true)), tabs);
    EXPECT_EQ(titles(settings_pages(false)), tabs);
    for (const Page &p : settings_pages(true))
        if (p.title != "Achievements") {
            EXPECT_FALSE(p.modal || p.draw || p.back) << p.title;
        }
    // A copy, since the list returned by settings_pages is gone at the end of this statement.
    const Page achievements = settings_pages(true).back();
    EXPECT_TRUE(achievements.modal && achievements.draw && achievements.back);
}

TEST_F(Pages, GamePageRowsPerPlace) {
    EXPECT_EQ(titles(game_page(true)),
              (std::vector<std::string>{"Language", "Fast-forward", "Dabbo's tongue aims itself", "Leave",
                                        "Back to the start screen", "Quit"}));
    EXPECT_TRUE(game_page(true).rows[3].heading);
    EXPECT_EQ(titles(game_page(false)),
              (std::vector<std::string>{"Language", "Fast-forward", "Dabbo's tongue aims itself",
                                        "Look for updates"}));
    EXPECT_NE(game_page(true).rows[0].help, game_page(false).rows[0].help);
}

TEST_F(Pages, FastForwardAndLanguageStep) {
    Page page = game_page(true);
    Row &ff = row_of(page, "Fast-forward");
    EXPECT_EQ(ff.value(), "3 times");
    // The values are 2, 3 and 4: from 3 one step gives 4, and the next wraps to 2.
    ff.change(+1);
    EXPECT_EQ(g_settings.fast_forward, 4);
    EXPECT_EQ(ff.value(), "4 times");
    ff.change(+1);
    EXPECT_EQ(g_settings.fast_forward, 2);
    EXPECT_EQ(ff.value(), "2 times");
    // Only the beginning and the end of the text are compared; the end is built from the current
    // key for plus, as the page does it.
    EXPECT_EQ(ff.help.rfind("How fast the game runs while F4 is held, or ", 0), 0u);
    EXPECT_NE(ff.help.find(std::string(", or ") + bind_key_label(g_bind_key[10]) +
                           " on the keyboard, skips a cutscene."),
              std::string::npos)
        << ff.help;
    // The help follows a new binding of plus on the next build.
    int16_t kept = g_bind_key[10];
    g_bind_key[10] = 512;
    EXPECT_NE(game_page(true).rows[1].help, ff.help);
    g_bind_key[10] = kept;

    Row &lang = row_of(page, "Language");
    // 14 is the last language, so a step forward wraps to 0.
    g_settings.language = 14;
    EXPECT_EQ(lang.value(), "Chinese (Traditional)");
    lang.change(+1);
    EXPECT_EQ(g_settings.language, 0);
    EXPECT_EQ(lang.value(), "Automatic");
    ui::settings_flush();
    EXPECT_TRUE(file.written());
}

TEST_F(Pages, LeaveRowsRaiseTheRequestAndWriteNothing) {
    Page page = game_page(true);
    row_of(page, "Quit").activate();
    EXPECT_EQ(menu_leave_request(), MENU_LEAVE_QUIT);
    // The second request replaces the first without any reset in between.
    row_of(page, "Back to the start screen").activate();
    EXPECT_EQ(menu_leave_request(), MENU_LEAVE_START_SCREEN);
    EXPECT_FALSE(ui::settings_flush());
    EXPECT_FALSE(file.written());
    // The request is global and would otherwise still be raised in the next test.
    menu_request_leave(MENU_LEAVE_NONE);
}

TEST_F(Pages, ButtonsRowsAndResets) {
    Page page = buttons(true);
    // A heading, ten controller rows and their reset make rows 0 to 11; a heading, seventeen
    // keyboard rows and their reset make rows 12 to 30. The indexes below depend on this layout.
    ASSERT_EQ(page.rows.size(), 31u);
    EXPECT_TRUE(page.rows[0].heading);
    EXPECT_EQ(page.rows[0].title, "Controller");
    EXPECT_TRUE(page.rows[12].heading);
    EXPECT_EQ(page.rows[12].title, "Keyboard and mouse");
    EXPECT_EQ(page.rows[4].title, "Spin  (X)");
    EXPECT_EQ(page.rows[4].prefix, "pad ");
    EXPECT_EQ(page.rows[29].title, "Right stick Right");
    EXPECT_EQ(page.rows[11].title, "The controller's as they were");
    EXPECT_EQ(page.rows[30].title, "The keyboard's as they were");
    for (const Row &r : page.rows)
        if (r.prefix == "key ") {
            EXPECT_NE(r.title, "Spin  (X)");
        }
    // Left and Right do nothing on binding and reset rows.
    for (int i : {1, 11, 14, 30})
        EXPECT_FALSE(page.rows[i].change) << i;

    // One key is changed and another unbound with 0, so the reset has to repair both kinds.
    g_bind_key[0] = 512;
    g_bind_key[20] = 0;
    page.rows[30].activate();
    ui::settings_flush();
    ASSERT_TRUE(file.written());
    // Bindings that equal the defaults are left out of the file, so after the reset no such key
    // may appear.
    EXPECT_EQ(file.text().find("bind_key_"), std::string::npos) << file.text();
    Page again = buttons(true);
    for (int i = 13; i < 30; i++)
        EXPECT_NE(again.rows[i].value(), "(none)") << i;
}

TEST_F(Pages, VideoGettersAndSetters) {
    Page page = video(true);
    ASSERT_EQ(page.rows.size(), 13u);
    Row &rate = row_of(page, "Frame rate");
    // 75 is not in the list, so the row shows 60 and steps from there: one forward gives 90. From
    // 240, the last, it wraps to 60.
    g_settings.frame_rate = 75;
    EXPECT_EQ(rate.value(), "60");
    rate.change(+1);
    EXPECT_EQ(g_settings.frame_rate, 90);
    g_settings.frame_rate = 240;
    rate.change(+1);
    EXPECT_EQ(g_settings.frame_rate, 60);

    Row &res = row_of(page, "Resolution");
    g_settings.resolution_mode = 1;
    // 900 is not an offered height, so the row falls back to its first choice and the step forward
    // gives 720p. Two steps back then pass "Your window's" and wrap to the last choice. That one
    // changes the mode and leaves the height at 720.
    g_settings.resolution_height = 900;
    EXPECT_EQ(res.value(), "Your window's");
    res.change(+1);
    EXPECT_EQ(g_settings.resolution_mode, 1);
    EXPECT_EQ(g_settings.resolution_height, 720);
    EXPECT_EQ(res.value(), "720p");
    res.change(-1);
    res.change(-1);
    EXPECT_EQ(res.value(), "50% of your window");
    EXPECT_EQ(g_settings.resolution_mode, 3);
    EXPECT_EQ(g_settings.resolution_height, 720);
    g_settings.resolution_mode = 1, g_settings.resolution_height = 4320;
    EXPECT_EQ(res.value(), "8K");

    Row &shape = row_of(page, "Picture shape");
    g_settings.aspect = 1;
    EXPECT_EQ(shape.value(), "16:9");
    // A step back from 1 stores 2, not 0: the choices are shown in another order than their stored
    // numbers.
    shape.change(-1);
    EXPECT_EQ(g_settings.aspect, 2);

    Row &vsync = row_of(page, "V-Sync");
    g_settings.vsync = 2; // fifo_relaxed
    EXPECT_EQ(vsync.value(), "On");
    // A stored 2 is shown as On and shares the place of 0. Back from there wraps to 3, and forward
    // again stores 0, so the 2 does not return.
    vsync.change(-1);
    EXPECT_EQ(g_settings.vsync, 3);
    vsync.change(+1);
    EXPECT_EQ(g_settings.vsync, 0);

    EXPECT_EQ(row_of(page, "Gamma").value(), "1.00");
    ui::settings_flush();
    EXPECT_TRUE(file.written());
}

int rate_144() {
    return 144;
}
int rate_60() {
    return 60;
}
int rate_none() {
    return 0;
}

TEST_F(Pages, VideoMarksTheDisplaysRate) {
    int (*kept)() = settings_display_rate;
    struct {
        int (*rate)();
        // The label expected for the display's rate, or null where no row may carry a mark: 60 is
        // in the list anyway, and 0 gives no rate to mark.
        const char *marked;
    } cases[] = {{rate_144, "144 (your display)"}, {rate_60, nullptr}, {rate_none, nullptr}};
    for (auto &c : cases) {
        settings_display_rate = c.rate;
        Page page = video(false);
        int marks = 0;
        // Walks the whole list once. It starts at 60 and relies on the wrap to come back to 60,
        // which ends the loop.
        for (g_settings.frame_rate = 60;;) {
            std::string v = page.rows[0].value();
            if (v.find("(your display)") != std::string::npos) {
                marks++;
                EXPECT_EQ(v, c.marked);
            }
            page.rows[0].change(+1);
            if (g_settings.frame_rate == 60) break;
        }
        // Exactly one entry may be marked, so a rate added twice would fail here.
        EXPECT_EQ(marks, c.marked ? 1 : 0);
    }
    settings_display_rate = kept;
}

TEST_F(Pages, VideoHdrRowsDimmedAndReset) {
    Page page = video(true);
    g_settings.hdr = false;
    // The state is asked for at each call, so the same page follows the switch without being built
    // again.
    for (int i = 9; i < 13; i++)
        EXPECT_FALSE(page.rows[i].enabled()) << page.rows[i].title;
    EXPECT_TRUE(page.rows[7].heading);
    page.rows[8].change(+1); // the toggle under the heading of the same title
    for (int i = 9; i < 13; i++)
        EXPECT_TRUE(page.rows[i].enabled()) << page.rows[i].title;
    Row &peak = row_of(page, "The display's peak");
    g_settings.hdr_peak = 4000;
    // 4000 is the upper end; a step beyond it stays there instead of wrapping.
    peak.change(+1);
    EXPECT_EQ(g_settings.hdr_peak, 4000);
    EXPECT_EQ(peak.value(), "4000");
    // Moves the other two values off their defaults as well, so the reset below has something to
    // undo in all three.
    g_settings.hdr_white = 95;
    g_settings.hdr_boost = 0.9f;
    EXPECT_EQ(row_of(page, "Bright parts").value(), "90%");
    row_of(page, "These three as they were").activate();
    EXPECT_EQ(g_settings.hdr_peak, 1000.0f);
    EXPECT_EQ(g_settings.hdr_white, 200.0f);
    EXPECT_EQ(g_settings.hdr_boost, 0.4f);
    ui::settings_flush();
    EXPECT_TRUE(file.written());
}

TEST_F(Pages, FullscreenRaisesTheRequest) {
    Page page = video(true);
    // The row does two things: it changes the setting and raises a request for the window, which
    // the last line takes so that it does not stay pending.
    row_of(page, "Fullscreen").change(+1);
    EXPECT_TRUE(g_settings.fullscreen);
    menu_apply_window_requests(nullptr); // takes the request; no window to change
}

TEST_F(Pages, ControlsClampsAndDimming) {
    Page page = controls(true);
    ASSERT_EQ(page.rows.size(), 13u);
    // The help names the button bound to action 7, so the expected text is built from the binding
    // rather than written out.
    std::string label = bind_pad_label(g_bind_pad[7]);
    const std::string &help = row_of(page, "Pointer on the left stick").help;
    EXPECT_EQ(help, "Hold " + label +
                        " and the left stick moves the Glint Pointer while Tavik stands still; tap " + label +
                        " to put it back in the middle. A controller with a gyro points with it as well.");
    Row &speed = row_of(page, "Pointer speed");
    g_settings.stick_pointer = false;
    EXPECT_FALSE(speed.enabled());
    g_settings.stick_pointer = true;
    EXPECT_TRUE(speed.enabled());
    EXPECT_EQ(speed.value(), "100%");
    Row &strength = row_of(page, "Rumble strength");
    // Rumble stays off for the rest of this test. The strength row is dimmed, yet its change below
    // still works: dimming is a matter for whoever draws the row.
    g_settings.rumble = false;
    EXPECT_FALSE(strength.enabled());
    Row &left = row_of(page, "Left stick's dead zone");
    // More steps than the range has, so the value must stop at the end and not wrap. The top is
    // compared as a float with tolerance, the bottom must be exactly 0.
    for (int i = 0; i < 40; i++)
        left.change(+1);
    EXPECT_FLOAT_EQ(g_settings.deadzone_left, 0.3f);
    EXPECT_EQ(left.value(), "30%");
    for (int i = 0; i < 40; i++)
        left.change(-1);
    EXPECT_EQ(g_settings.deadzone_left, 0.0f);
    for (int i = 0; i < 30; i++)
        strength.change(+1);
    EXPECT_FLOAT_EQ(g_settings.rumble_strength, 2);
    EXPECT_EQ(strength.value(), "200%");
    Row &icons = row_of(page, "Buttons shown");
    // 4 is the last choice, so the step forward wraps to 0.
    g_settings.button_icons = 4;
    EXPECT_EQ(icons.value(), "Keyboard and mouse");
    icons.change(+1);
    EXPECT_EQ(g_settings.button_icons, 0);
}

TEST_F(Pages, SoundSpeakersStepAndVolume) {
    Page page = sound(true);
    Row &speakers = row_of(page, "Speakers");
    // The last choice again: forward from 3 wraps to 0, Automatic.
    g_settings.speakers = 3;
    EXPECT_EQ(speakers.value(), "7.1");
    speakers.change(+1);
    EXPECT_EQ(g_settings.speakers, 0);
    EXPECT_EQ(speakers.value(), "Automatic");
    EXPECT_EQ(row_of(page, "Volume").value(), "100%");
}

TEST_F(Pages, EachCheatRewritesItsOwnKey) {
    Page page = cheats();
    // In the order of the page's rows, since the loop uses one index for both.
    const char *keys[] = {"cheat_health", "cheat_lives", "cheat_glint_bits"};
    for (int i = 0; i < 3; i++) {
        page.rows[i].change(+1);
        ui::settings_flush();
        ASSERT_TRUE(file.written());
        // The cheats stay on as the loop goes, so after the second round the first two keys are 1
        // and the third is 0. This also shows that a cheat that is off is still written to the
        // file.
        for (int k = 0; k < 3; k++)
            EXPECT_NE(file.text().find(std::string(keys[k]) + (k <= i ? " = 1" : " = 0")), std::string::npos)
                << keys[k] << "\n"
                << file.text();
    }
}

} // namespace
