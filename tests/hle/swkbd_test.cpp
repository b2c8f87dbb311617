// nn::swkbd::ShowKeyboard with the front end's stand-in, which cancels every entry:
// the game gets its initial text back, in ASCII, cut to its buffer.
#include "bytes.h"
#include "dispatch.h"
#include "layout.h"
#include "plat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr uint64_t kArg = GUEST_HEAP_BASE, kWork = kArg + 0x1000, kOut = kArg + 0x2000, kBuffer = kArg + 0x3000;

void *at(uint64_t address) { return reinterpret_cast<void *>(address); }

void setup_guest() {
    static bool reserved = plat_reserve_guest(GUEST_WINDOW_LO, GUEST_WINDOW_HI);
    ASSERT_TRUE(reserved);
    ASSERT_TRUE(plat_commit(kArg, 0x4000));
    memset(at(kArg), 0, 0x4000);
}

// The initial text as UTF-16 units at work buffer + 0x20; max length 10.
void keyboard_arg(const std::u16string &initial, uint64_t work = kWork) {
    wr_le32(at(kArg + 0x3AC), 10);
    wr_le32(at(kArg + 0x3C0), 0x20);
    wr_le32(at(kArg + 0x3C4), (uint32_t)initial.size());
    wr_le64(at(kArg + 0x4D0), work);
    for (size_t i = 0; i < initial.size(); i++) wr_le16(at(kWork + 0x20 + 2 * i), initial[i]);
}

std::string show(uint64_t buffer_size) {
    wr_le64(at(kOut), kBuffer);
    wr_le64(at(kOut + 8), buffer_size);
    memset(at(kBuffer), 0xFF, 0x200);
    GuestFn fn = hle_lookup_impl("_ZN2nn5swkbd12ShowKeyboardEPNS0_6StringERKNS0_15ShowKeyboardArgE");
    EXPECT_NE(fn, nullptr);
    GuestCpu cpu = {};
    cpu.x[0] = kOut, cpu.x[1] = kArg;
    testing::internal::CaptureStderr();
    if (fn) fn(&cpu);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cpu.x[0], 0u);
    for (uint64_t i = 0; i < buffer_size; i++)
        if (reinterpret_cast<const char *>(kBuffer)[i] == 0) {
            for (uint64_t j = i; j < buffer_size; j++) EXPECT_EQ(reinterpret_cast<const char *>(kBuffer)[j], 0) << j;
            break;
        }
    EXPECT_EQ((uint8_t)reinterpret_cast<const char *>(kBuffer)[buffer_size], 0xFF) << "written past the buffer";
    return err;
}

std::string buffer_text() { return std::string(reinterpret_cast<const char *>(kBuffer)); }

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
