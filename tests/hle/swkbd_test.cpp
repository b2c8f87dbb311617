// nn::swkbd::ShowKeyboard with the front end's stand-in, which cancels every entry:
// the game gets its initial text back, in ASCII, cut to its buffer.
#include "swkbd_guest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace swkbd_guest;

TEST(Swkbd, CancelHandsTheInitialTextBackInAscii) {
    setup_guest();
    keyboard_arg(u"Zo\u00eb\u2713x");
    std::string err = show(32);
    EXPECT_EQ(buffer_text(), "Zo??x");
    EXPECT_NE(err.find("[swkbd] name entry (max 10, initial \"Zo??x\"): canceled \"Zo??x\"\n"), std::string::npos) << err;

    show(4); // cut to the buffer, terminated
    EXPECT_EQ(buffer_text(), "Zo?");
}

TEST(Swkbd, InitialTextIsCutTo95UnitsOrAbsent) {
    setup_guest();
    keyboard_arg(std::u16string(200, u'a'));
    show(0x100);
    EXPECT_EQ(buffer_text(), std::string(95, 'a'));

    keyboard_arg(u"Name", 0); // no work buffer: no initial text
    std::string err = show(16);
    EXPECT_EQ(buffer_text(), "");
    EXPECT_NE(err.find("initial \"\"): canceled \"\"\n"), std::string::npos) << err;
}

} // namespace
