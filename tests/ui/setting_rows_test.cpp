// The settings rows, headless: choices wrap and recover from a getter outside the
// list, toggles flip on any direction, sliders keep to their grid and range, binding
// rows show their titles, countdown and signs; a change writes the settings file once
// at the end of its frame, however often the row changed.
#include "ui/setting_rows.h"

#include "input/bind.h"
#include "pages_support.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>

namespace {

using ui::Row;

struct ChoiceCase {
    int start, step, stored;
    const char *shown_before;
};

TEST(SettingRows, ChoiceStepsWrapAndRecover) {
    SettingsFile file;
    const ChoiceCase cases[] = {
        {2, +1, 0, "c"},                   // past the last wraps to the first
        {0, -1, 2, "a"},                   // before the first wraps to the last
        {-3, +1, 0, "?"},                  // a negative getter steps to the first, either way
        {-1, -1, 0, "?"}, {7, +1, 2, "?"}, // beyond the list: (7 + 1) mod 3
        {4, -1, 0, "?"},                   // (4 - 1) mod 3
    };
    for (const ChoiceCase &c : cases) {
        int field = c.start;
        Row row = ui::choice(
            "Pick", "help", {"a", "b", "c"}, [&] { return field; }, [&](int i) { field = i; });
        EXPECT_EQ(row.value(), c.shown_before) << c.start;
        row.change(c.step);
        EXPECT_EQ(field, c.stored) << c.start << " " << c.step;
        EXPECT_TRUE(ui::settings_flush());
        EXPECT_TRUE(file.written());
    }
}

TEST(SettingRows, ToggleFlipsOnEveryDirectionAndSavesEach) {
    SettingsFile file;
    int after = 0;
    Row row = ui::toggle("Cheat", "", &g_settings.cheat_lives, [&] { after++; });
    EXPECT_EQ(row.value(), "Off");
    bool expect = false;
    for (int d : {+1, -1, +1}) {
        row.change(d);
        expect = !expect;
        EXPECT_EQ(g_settings.cheat_lives, expect);
        EXPECT_EQ(row.value(), expect ? "On" : "Off");
        ui::settings_flush();
        ASSERT_TRUE(file.written());
        EXPECT_NE(file.text().find(expect ? "cheat_lives = 1" : "cheat_lives = 0"), std::string::npos)
            << file.text();
    }
    EXPECT_EQ(after, 3);
    EXPECT_FALSE(row.activate); // OK steps it too, through change
}

TEST(SettingRows, SliderKeepsGridAndRange) {
    SettingsFile file;
    float v = 0.62f;
    auto format = [](float x) { return ui::number_text(roundf(x * 100)) + "%"; };
    Row row = ui::slider("Level", "", &v, 0, 1, 0.05f, format);
    row.change(+1);
    EXPECT_FLOAT_EQ(v, 0.65f);
    v = 0.62f;
    row.change(-1);
    EXPECT_FLOAT_EQ(v, 0.55f);
    v = 1;
    row.change(+1);
    EXPECT_EQ(v, 1.0f);
    EXPECT_EQ(row.value(), "100%");
    EXPECT_FLOAT_EQ(row.fraction(), 1);
    for (int i = 0; i < 20; i++)
        row.change(-1);
    EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(row.value(), "0%");
    row.change(-1);
    EXPECT_EQ(v, 0.0f);
    EXPECT_FLOAT_EQ(row.fraction(), 0);
}

TEST(SettingRows, ADragOfManyStepsWritesOnceWithTheFinalValue) {
    SettingsFile file;
    g_settings.volume = 0.5f;
    Row row = ui::slider("Volume", "", &g_settings.volume, 0, 1, 0.05f, ui::number_text);
    for (int i = 0; i < 40; i++)
        row.change(+1);
    for (int i = 0; i < 40; i++)
        row.change(-1);
    for (int i = 0; i < 19; i++)
        row.change(+1);
    EXPECT_FALSE(file.written()); // nothing until the frame ends
    EXPECT_TRUE(ui::settings_flush());
    ASSERT_TRUE(file.written());
    EXPECT_NE(file.text().find("volume = 0.95\n"), std::string::npos) << file.text();
    EXPECT_FALSE(ui::settings_flush());
    EXPECT_FALSE(file.written());
}

TEST(SettingRows, ActionRunsAndHasNoValue) {
    int runs = 0;
    Row row = ui::action("Do", "help", [&] { runs++; });
    row.activate();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(row.value);
    EXPECT_FALSE(row.change);
}

uint32_t g_ms = 1000;
uint32_t test_ms() {
    return g_ms;
}

TEST(SettingRows, BindingRowsTitlesCountdownAndSigns) {
    SettingsFile file;
    bind_reset(0);
    bind_reset(1);
    struct TitleCase {
        int device, action;
        const char *title;
    } titles[] = {
        {0, 0, "Jump, confirm, grab  (A)"},
        {0, 11, "Minus"},
        {1, 16, "Left stick Up"},
        {1, 0, "Jump, confirm, grab  (A)"},
    };
    for (const TitleCase &t : titles) {
        Row row = ui::binding_row(t.device, t.action);
        EXPECT_EQ(row.title, t.title);
        EXPECT_EQ(row.prefix, t.device == 0 ? "pad " : "key ");
        EXPECT_EQ(row.sign(), (t.device == 0 ? 64 : 96) + t.action);
        EXPECT_EQ(row.value(), t.device == 0 ? bind_pad_label(g_bind_pad[t.action])
                                             : bind_key_label(g_bind_key[t.action]));
    }
    EXPECT_NE(ui::binding_row(0, 0).help, ui::binding_row(1, 0).help);

    bind_test_clock(test_ms);
    g_ms = 1000;
    Row plus = ui::binding_row(0, 10), minus = ui::binding_row(0, 11), key_plus = ui::binding_row(1, 10);
    plus.activate();
    g_ms = 1800; // 4.2 s left
    EXPECT_EQ(plus.value(), "Press it now 5");
    EXPECT_EQ(plus.sign(), -1);
    EXPECT_EQ(minus.sign(), 64 + 11);
    EXPECT_EQ(key_plus.sign(), 96 + 10); // the same action on the other device
    EXPECT_NE(key_plus.value().rfind("Press it now", 0), 0u);
    g_ms = 7000; // given up
    EXPECT_EQ(plus.value(), bind_pad_label(g_bind_pad[10]));
    EXPECT_EQ(plus.sign(), 64 + 10);
    bind_test_clock(nullptr);
    EXPECT_FALSE(ui::settings_flush()); // the row itself saves nothing

    int16_t kept = g_bind_key[0];
    g_bind_key[0] = 0;
    Row unbound = ui::binding_row(1, 0);
    EXPECT_EQ(unbound.value(), "(none)");
    EXPECT_EQ(unbound.sign(), -1);
    g_bind_key[0] = kept;
}

} // namespace
