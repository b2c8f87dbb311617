// Which settings pages there are, and the rows of each. Pages are rebuilt on every
// frame they show, so every label follows the settings and bindings in force.
#include "ui/settings_frame.h"

#include "input/bind.h"
#include "settings.h"
#include "ui/achievements_page.h"
#include "ui/menu.h"
#include "ui/setting_rows.h"
#include "vk/window.h"

#include <SDL.h>

#include <cmath>
#include <cstdio>

using ui::Row;

namespace {

// Returns 0 when there is no window or SDL can't tell. That matches no entry of kFrameRates, so
// the frame rate row then marks none as the display's.
int display_rate_of_window() {
    SDL_Window *window = ui_window();
    if (!window) return 0;
    int display = SDL_GetWindowDisplayIndex(window);
    if (display < 0) return 0;
    SDL_DisplayMode mode;
    if (SDL_GetCurrentDisplayMode(display, &mode) != 0) return 0;
    return mode.refresh_rate; // SDL2 gives it whole already
}

// For settings kept as a fraction: 0.4 reads "40%". Rounding first drops the small float error the
// multiplication can leave.
std::string percent(float v) {
    return ui::number_text(roundf(v * 100)) + "%";
}
std::string rounded(float v) {
    return ui::number_text(roundf(v));
}
// For settings that are kept as a percentage already: 150 reads "150%", where percent would make
// it "15000%".
std::string rounded_percent(float v) {
    return rounded(v) + "%";
}

// With int_store, this ties a choice row to a field whose stored number is the list index itself,
// so the order of the options is part of the settings file's meaning. Both keep the field's
// address, which is fine for g_settings but not for a local. Rows whose list is in another order
// than the stored numbers bring their own pair of lambdas.
std::function<int()> int_field(int32_t *field) {
    return [field] { return (int)*field; };
}
std::function<void(int)> int_store(int32_t *field) {
    return [field](int i) { *field = i; };
}
// Reads the field each time it is asked, so a row that depends on a toggle follows it without
// being rebuilt.
std::function<bool()> while_on(bool *field) {
    return [field] { return *field; };
}

// Has no value, change or activate, and settings_draw passes over it when it looks for a row to
// focus.
Row heading(const char *title) {
    Row row;
    row.title = title;
    row.heading = true;
    return row;
}

// The frame rate row uses the position in this list as its index; the loop in its getter starts at
// 1 because 60 at index 0 is what it falls back to.
const int kFrameRates[6] = {60, 90, 120, 144, 165, 240};
// 0 is the window's own size, a positive entry a height in lines, a negative one a percentage of
// the window. The getter and setter in video name indices 7 and 8 and the range 1..6 outright, so
// an entry added or moved here means changing both of them.
const int kResolutions[9] = {0, 720, 1080, 1440, 2160, 2880, 4320, -75, -50};

} // namespace

// video asks through this pointer, so another source for the rate can be put in its place without
// a window.
int (*settings_display_rate)() = display_rate_of_window;

// in_menu is true inside a running game. It changes the language help and the last rows: leaving
// makes sense only there, the update check only on the start screen.
Page game_page(bool in_menu) {
    Settings &s = g_settings;
    Page page;
    page.title = "Game";
    // The list follows g_language_names in its own order, and the index chosen is stored as it is.
    std::vector<std::string> languages(g_language_names, g_language_names + SETTINGS_LANGUAGES);
    page.rows.push_back(ui::choice("Language",
                                   in_menu ? "The game's text. From the next start on."
                                           : "The game's text. Automatic: your computer's language.",
                                   languages, int_field(&s.language), int_store(&s.language)));
    // Put together on every build, because the skip buttons are read from the current bindings of
    // action 10. The 4 and 27 are passed to bind_pad_label directly, so rebinding an action leaves
    // that part of the text alone.
    std::string help = std::string("How fast the game runs while F4 is held, or ") + bind_pad_label(4) +
                       " and " + bind_pad_label(27) + " on a controller. " + bind_pad_label(g_bind_pad[10]) +
                       ", or " + bind_key_label(g_bind_key[10]) + " on the keyboard, skips a cutscene.";
    // The setting holds the multiplier and the list starts at 2 times, hence the shift by 2: a
    // stored 4 shows index 2, "4 times", and choosing index 0 stores 2.
    page.rows.push_back(ui::choice(
        "Fast-forward", help.c_str(), {"2 times", "3 times", "4 times"},
        [] { return (int)g_settings.fast_forward - 2; }, [](int i) { g_settings.fast_forward = i + 2; }));
    page.rows.push_back(
        ui::toggle("Dabbo's tongue aims itself",
                   "Riding Dabbo, his tongue goes for the nearest thing on the screen it can grab, and "
                   "the pointer is hidden until you get off. Off: the pointer aims it, with the "
                   "Controls page's Dabbo's aim.",
                   &s.dabbo_auto_aim, nullptr));
    if (in_menu) {
        page.rows.push_back(heading("Leave"));
        // Both ways out only make a request and differ in its number: 1 goes back to the start
        // screen, 2 quits.
        page.rows.push_back(
            ui::action("Back to the start screen",
                       "Ends the game. It keeps what it last saved; anything since then is lost.",
                       [] { menu_request_leave(1); }));
        page.rows.push_back(ui::action(
            "Quit", "Closes Quillrun2. The game keeps what it last saved; anything since then is lost.",
            [] { menu_request_leave(2); }));
    } else {
        page.rows.push_back(ui::toggle("Look for updates",
                                       "The start screen asks GitHub for a newer Quillrun2.",
                                       &s.check_updates, nullptr));
    }
    return page;
}

Page video(bool) {
    Settings &s = g_settings;
    Page page;
    page.title = "Video";
    // Asked for on each build, so the mark in the list moves when the window goes to another
    // display.
    int display = settings_display_rate();
    std::vector<std::string> rates;
    for (int r : kFrameRates) {
        std::string label = ui::number_text((float)r);
        // Only rates above 60 can get the mark, so on a 60 Hz display no entry has one.
        if (r > 60 && r == display) label += " (your display)";
        rates.push_back(label);
    }
    page.rows.push_back(ui::choice(
        "Frame rate",
        "The game moves 60 times a second; above that, the pictures in between are drawn from its own. "
        "Smoother, and "
        "shown up to a 60th of a second later. Choose what your display can show.",
        rates,
        [] {
            // A stored rate that isn't in the list shows as 60. It stays stored until the row is
            // changed, and the step then counts from index 0: one to the right gives 90.
            for (int i = 1; i < 6; i++)
                if (g_settings.frame_rate == kFrameRates[i]) return i;
            return 0;
        },
        [](int i) { g_settings.frame_rate = kFrameRates[i]; }));
    std::vector<std::string> resolutions;
    // Labels are made in the order of kResolutions, so a label and its entry share one index: 1440
    // at index 3 becomes "1440p", -75 at index 7 "75% of your window".
    for (int r : kResolutions) {
        if (r == 0)
            resolutions.push_back("Your window's");
        else if (r < 0)
            resolutions.push_back(ui::number_text((float)-r) + "% of your window");
        else if (r == 4320)
            resolutions.push_back("8K");
        else if (r == 2160)
            resolutions.push_back("4K");
        else
            resolutions.push_back(ui::number_text((float)r) + "p");
    }
    page.rows.push_back(ui::choice(
        "Resolution",
        "How finely the game is drawn. Your window's: a pixel for each of its own. More is smoother edges "
        "for more of "
        "the GPU's time.",
        resolutions,
        [] {
            // Turns mode and height back into a list index. Mode 1 is a fixed height and has to be
            // looked up; a height that isn't in the list shows as the window's own, and the next
            // step counts from there.
            switch (g_settings.resolution_mode) {
            case 3:
                return 8;
            case 2:
                return 7;
            case 1:
                for (int i = 1; i <= 6; i++)
                    if (g_settings.resolution_height == kResolutions[i]) return i;
                return 0;
            default:
                return 0;
            }
        },
        [](int i) {
            // The reverse of the getter: index 4 gives mode 1 with height 2160, index 7 gives mode
            // 2. Only mode 1 writes the height; the others leave the last one as it was.
            if (i == 0)
                g_settings.resolution_mode = 0;
            else if (i == 7)
                g_settings.resolution_mode = 2;
            else if (i == 8)
                g_settings.resolution_mode = 3;
            else
                g_settings.resolution_mode = 1, g_settings.resolution_height = kResolutions[i];
        }));
    // The list puts 16:10 before 16:9, but the setting has 2 for 16:10 and 1 for 16:9, so the two
    // lambdas swap 1 and 2. They have to stay each other's reverse, or a step would show a
    // different shape from the one it stored.
    page.rows.push_back(ui::choice(
        "Picture shape",
        "The window's: you see more of the zorrel to the sides, up to 32:9, or above and below on a narrower "
        "screen. "
        "16:10: as on the Steam Deck's screen, more above and below than 16:9, with bars in a window of "
        "another "
        "shape. 16:9: as on the Switch.",
        {"The window's", "16:10", "16:9"},
        [] { return g_settings.aspect == 2   ? 1
                    : g_settings.aspect == 1 ? 2
                                             : 0; },
        [](int i) { g_settings.aspect = i == 1   ? 2
                                        : i == 2 ? 1
                                                 : 0; }));
    // toggle flips the field before it calls this, so the request is made with the new value
    // already in g_settings.
    page.rows.push_back(ui::toggle("Fullscreen", "The whole screen, or a window.", &s.fullscreen,
                                   [] { menu_request_fullscreen(); }));
    // Stored as 0 for On, 1 for Strict and 3 for Off. Another stored number shows as On and is
    // replaced only when the row is changed.
    page.rows.push_back(ui::choice(
        "V-Sync",
        "On: no tearing, shown as soon as can be. Strict: each picture waits its turn, the evenest when the "
        "frame "
        "rate is just your display's. Off: the least delay, but it may tear.",
        {"On", "Strict", "Off"}, [] { return g_settings.vsync == 3   ? 2
                                             : g_settings.vsync == 1 ? 1
                                                                     : 0; },
        [](int i) { g_settings.vsync = i == 2   ? 3
                                       : i == 1 ? 1
                                                : 0; }));
    // Two decimals at all times, so the number keeps its width while it is dragged: 0.95, 1.00,
    // 1.05, where number_text would print 1 in the middle.
    page.rows.push_back(
        ui::slider("Gamma",
                   "Lightens or darkens the picture's middle tones; black and white stay as they "
                   "are. 1: as the game makes it.",
                   &s.gamma, 0.5f, 1.5f, 0.05f, [](float v) {
                       char text[32];
                       snprintf(text, sizeof text, "%.2f", (double)v);
                       return std::string(text);
                   }));
    page.rows.push_back(
        ui::toggle("Show the frame rate", "Pictures a second, in the corner.", &s.show_fps, nullptr));
    page.rows.push_back(heading("HDR"));
    page.rows.push_back(
        ui::toggle("HDR",
                   "Stars, fire and glows brighter than white, on a display that has HDR switched on "
                   "in the system's settings. From the next start on.",
                   &s.hdr, nullptr));
    // The peak starts at 400, where the white level below ends, so between these sliders white
    // can't be set above the peak.
    Row peak = ui::slider("The display's peak", "The brightest it can show, in nits.", &s.hdr_peak, 400, 4000,
                          50, rounded);
    Row white = ui::slider("White", "How bright ordinary white is, the menus' too, in nits.", &s.hdr_white,
                           80, 400, 10, rounded);
    Row boost = ui::slider("Bright parts", "How far what's near white goes towards the peak.", &s.hdr_boost,
                           0, 1, 0.05f, percent);
    // An action row doesn't mark the settings as changed, so this one does it itself. The three
    // numbers lie on their sliders' steps, so the next step goes on evenly from them.
    Row reset = ui::action("These three as they were", "", [] {
        g_settings.hdr_peak = 1000;
        g_settings.hdr_white = 200;
        g_settings.hdr_boost = 0.4f;
        ui::settings_changed();
    });
    // Goes over pointers because the elements of an initializer list are const and couldn't be
    // moved from. The condition is set before the move; afterwards the four locals are empty
    // shells and must not be used. They come alive as soon as HDR is switched on, though HDR
    // itself waits for the next start.
    for (Row *row : {&peak, &white, &boost, &reset}) {
        row->enabled = while_on(&s.hdr);
        page.rows.push_back(std::move(*row));
    }
    return page;
}

Page controls(bool) {
    Settings &s = g_settings;
    Page page;
    page.title = "Controls";
    // Action 7's button in force now, so the help names the right one after a rebind.
    std::string r = bind_pad_label(g_bind_pad[7]);
    std::string pointer_help =
        "Hold " + r + " and the left stick moves the Glint Pointer while Tavik stands still; tap " + r +
        " to put it back in the middle. A controller with a gyro points with it as well.";
    page.rows.push_back(heading("Glint Pointer"));
    page.rows.push_back(
        ui::toggle("Pointer on the left stick", pointer_help.c_str(), &s.stick_pointer, nullptr));
    // Built as a local first, since the row needs its condition before it moves into the page. The
    // setting is a percentage already, hence rounded_percent.
    Row speed = ui::slider("Pointer speed", "How fast the stick moves it.", &s.stick_pointer_speed, 25, 400,
                           25, rounded_percent);
    speed.enabled = while_on(&s.stick_pointer);
    page.rows.push_back(std::move(speed));
    page.rows.push_back(
        ui::choice("Dabbo's aim",
                   "What Dabbo's tongue can grab counts as pointed at when the pointer is near it, the "
                   "nearest first. Light: close by. Strong: a third of the screen around the pointer.",
                   {"Off", "Light", "Strong"}, int_field(&s.dabbo_aim), int_store(&s.dabbo_aim)));
    page.rows.push_back(ui::choice(
        "Tilt with the left stick",
        "A ray, a star ball or a glider is steered by tilting the controller. The left "
        "stick does it instead: by itself where the controller has no gyro, or always.",
        {"Without a gyro", "Always", "Never"}, int_field(&s.stick_tilt), int_store(&s.stick_tilt)));
    page.rows.push_back(
        ui::toggle("Motion controls",
                   "The controller's gyro points, tilts and spins, as a Joy-Con's does. Off if it "
                   "drifts or the controller lies on a table.",
                   &s.gyro, nullptr));
    page.rows.push_back(heading("Controller"));
    page.rows.push_back(ui::choice(
        "Face buttons",
        "By their labels: A is A wherever it is. As on a Switch: by place, A on the right. "
        "Xbox: A at the bottom.",
        {"By their labels", "As on a Switch"}, int_field(&s.face_buttons), int_store(&s.face_buttons)));
    // The position in the list is what gets stored, so a new kind of sign belongs at the end; put
    // in between, it would change what an existing settings file means.
    page.rows.push_back(
        ui::choice("Buttons shown",
                   "The button signs in the game and in these menus. Automatic: those of what you "
                   "play with, a controller's or the keyboard's and mouse's, as you have them set on "
                   "the Buttons page.",
                   {"Automatic", "Switch", "Xbox", "PlayStation", "Keyboard and mouse"},
                   int_field(&s.button_icons), int_store(&s.button_icons)));
    // Stored as a fraction: the top end of 0.3 reads "30%", and one step is 1%.
    page.rows.push_back(
        ui::slider("Left stick's dead zone",
                   "How far it has to move before anything does. More if Tavik walks on his own.",
                   &s.deadzone_left, 0, 0.3f, 0.01f, percent));
    page.rows.push_back(ui::slider("Right stick's dead zone", "The same for the camera.", &s.deadzone_right,
                                   0, 0.3f, 0.01f, percent));
    page.rows.push_back(
        ui::toggle("Rumble", "The controller shakes when the game says so.", &s.rumble, nullptr));
    // Goes past 1, so the row reads from 0% to 200% in steps of 10%. It can be changed only while
    // rumble is on.
    Row strength = ui::slider("Rumble strength", "", &s.rumble_strength, 0, 2, 0.1f, percent);
    strength.enabled = while_on(&s.rumble);
    page.rows.push_back(std::move(strength));
    return page;
}

Page buttons(bool) {
    // Action numbers in the order they are shown, not sorted. Each has to stay below 16, the
    // number of controller bindings; an action left out, such as 4 or 5, gets no row here.
    static const int kPad[10] = {0, 1, 3, 2, 8, 9, 7, 6, 10, 11};
    // The keyboard has actions up to 23. Those from 16 on exist for it alone, and binding_row
    // titles them with the name only.
    static const int kKey[17] = {0, 1, 3, 8, 9, 7, 6, 10, 11, 16, 17, 18, 19, 20, 21, 22, 23};
    Page page;
    page.title = "Buttons";
    page.rows.push_back(heading("Controller"));
    for (int a : kPad)
        page.rows.push_back(ui::binding_row(0, a));
    page.rows.push_back(
        ui::action("The controller's as they were", "All its buttons back to where Quillrun2 has them.", [] {
            // No capture takes part in a reset, so save_new_binding isn't relied on to notice it;
            // the change is reported here.
            bind_reset(0);
            ui::settings_changed();
        }));
    page.rows.push_back(heading("Keyboard and mouse"));
    for (int a : kKey)
        page.rows.push_back(ui::binding_row(1, a));
    page.rows.push_back(
        ui::action("The keyboard's as they were", "All its keys back to where Quillrun2 has them.", [] {
            bind_reset(1);
            ui::settings_changed();
        }));
    return page;
}

Page sound(bool) {
    Page page;
    page.title = "Sound";
    // Kept as 0..1 and shown as a percentage, so one step of 0.05 is 5%.
    page.rows.push_back(ui::slider("Volume", "", &g_settings.volume, 0, 1, 0.05f, percent));
    page.rows.push_back(ui::choice(
        "Speakers", "The game's sound is made for six speakers. Automatic: what your sound device has.",
        {"Automatic", "Stereo", "5.1", "7.1"}, int_field(&g_settings.speakers),
        int_store(&g_settings.speakers)));
    return page;
}

// Plain toggles on g_settings without a callback: each takes effect through its field, and what it
// does in the game isn't decided here.
Page cheats() {
    Page page;
    page.title = "Cheats";
    page.rows.push_back(
        ui::toggle("Health never goes down",
                   "Enemies still knock Tavik about. What ends a life at once still does: a fall, a "
                   "black hole.",
                   &g_settings.cheat_health, nullptr));
    page.rows.push_back(
        ui::toggle("Lives never run out", "Losing one costs nothing.", &g_settings.cheat_lives, nullptr));
    page.rows.push_back(ui::toggle("Glint Bits never run out",
                                   "Shoot them and feed hungry Pindles, and keep them all.",
                                   &g_settings.cheat_glint_bits, nullptr));
    return page;
}

// The Achievements and Files pages join the list with their subsystems.
std::vector<Page> settings_pages(bool in_menu) {
    // The order here is the order of the tabs, and settings_draw remembers a page by its position.
    // Both callers get the same pages in the same places, so a remembered position means the same
    // page on the start screen and in the game; a page added for only one of them would break
    // that.
    std::vector<Page> pages;
    pages.push_back(game_page(in_menu));
    pages.push_back(video(in_menu));
    pages.push_back(controls(in_menu));
    pages.push_back(buttons(in_menu));
    pages.push_back(sound(in_menu));
    pages.push_back(cheats());
    pages.push_back(achievements_page(in_menu));
    return pages;
}
