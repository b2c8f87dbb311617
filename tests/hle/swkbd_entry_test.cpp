// nn::swkbd::ShowKeyboard when the front end's entry gives a text: the game gets that
// text, and the entry is asked with the initial text, the game's maximum and 96 bytes.
#include "swkbd_guest.h"

#include "ui/keyboard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {
std::string g_seen_initial;
int g_seen_max, g_seen_size;
} // namespace

// The front end's entry, in place of the stand-in that cancels.
int menu_keyboard_run(const char *initial, int max_length, char *out, int out_size) {
    g_seen_initial = initial;
    g_seen_max = max_length;
    g_seen_size = out_size;
    snprintf(out, (size_t)out_size, "Ana");
    return 1;
}

namespace {

using namespace swkbd_guest;

TEST(SwkbdEntry, EnteredTextReachesTheGame) {
    setup_guest();
    keyboard_arg(u"Bo\u00e9");
    std::string err = show(32);
    EXPECT_EQ(buffer_text(), "Ana");
    EXPECT_EQ(g_seen_initial, "Bo?");
    EXPECT_EQ(g_seen_max, 10);
    EXPECT_EQ(g_seen_size, 96);
    EXPECT_NE(err.find("[swkbd] name entry (max 10, initial \"Bo?\"): entered \"Ana\"\n"), std::string::npos) << err;
}

} // namespace
