// The guest records of nn::swkbd::ShowKeyboard for the keyboard's tests: the keyboard
// arguments with an initial text, the output string record and its buffer.
#pragma once

#include "bytes.h"
#include "dispatch.h"
#include "layout.h"
#include "plat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace swkbd_guest {

// One 0x1000-byte page for each of the four; setup_guest commits exactly these 0x4000 bytes.
constexpr uint64_t kArg = GUEST_HEAP_BASE, kWork = kArg + 0x1000, kOut = kArg + 0x2000, kBuffer = kArg + 0x3000;

inline void *at(uint64_t address) { return reinterpret_cast<void *>(address); }

inline void setup_guest() {
    // The window is reserved once per process, and later calls reuse the result. The memory is
    // cleared on each call, so no text is left from an earlier test.
    static bool reserved = plat_reserve_guest(GUEST_WINDOW_LO, GUEST_WINDOW_HI);
    ASSERT_TRUE(reserved);
    ASSERT_TRUE(plat_commit(kArg, 0x4000));
    memset(at(kArg), 0, 0x4000);
}

// The initial text as UTF-16 units at work buffer + 0x20; max length 10.
inline void keyboard_arg(const std::u16string &initial, uint64_t work = kWork) {
    wr_le32(at(kArg + 0x3AC), 10);
    wr_le32(at(kArg + 0x3C0), 0x20);
    wr_le32(at(kArg + 0x3C4), (uint32_t)initial.size());
    wr_le64(at(kArg + 0x4D0), work);
    // The text goes to kWork even when work is 0, so that case differs only in the pointer the
    // arguments hold.
    for (size_t i = 0; i < initial.size(); i++) wr_le16(at(kWork + 0x20 + 2 * i), initial[i]);
}

inline std::string show(uint64_t buffer_size) {
    wr_le64(at(kOut), kBuffer);
    wr_le64(at(kOut + 8), buffer_size);
    // The fill must reach past the buffer, because the byte at buffer_size is checked below;
    // buffer_size therefore has to stay under 0x200.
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
            // From the first zero on, the rest of the buffer must be zero as well, with none of
            // the 0xFF fill left.
            for (uint64_t j = i; j < buffer_size; j++) EXPECT_EQ(reinterpret_cast<const char *>(kBuffer)[j], 0) << j;
            break;
        }
    EXPECT_EQ((uint8_t)reinterpret_cast<const char *>(kBuffer)[buffer_size], 0xFF) << "written past the buffer";
    return err;
}

inline std::string buffer_text() { return std::string(reinterpret_cast<const char *>(kBuffer)); }

} // namespace swkbd_guest
