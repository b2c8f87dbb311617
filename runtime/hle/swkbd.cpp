// nn::swkbd::ShowKeyboard, the game's name entry, answered by the front end's text
// entry in place of the console's keyboard applet.
#include "bytes.h"
#include "dispatch.h"
#include "kernel.h"
#include "log.h"
#include "ui/keyboard.h"

#include <cstring>

namespace {

// Answers the keyboard call in one synchronous pass on the guest's thread. The argument block is
// range-checked, its initial text is reduced to ASCII, the front end's text entry runs, and the
// outcome is copied to the guest's output string. Both host buffers have this size, which leaves
// 95 characters and a terminator.
constexpr int kTextBytes = 96;
// Offsets in the guest's ShowKeyboardArg.
constexpr uint64_t kMaxLength = 0x3AC, kInitialOffset = 0x3C0, kInitialLength = 0x3C4, kWorkBuffer = 0x4D0;

// Up to 95 UTF-16 units of the initial text, as ASCII.
void initial_text(uint64_t arg, char *text) {
    // Set before any check, so each early return leaves a valid empty string.
    text[0] = 0;
    const uint64_t work = rd_le64(reinterpret_cast<const void *>(arg + kWorkBuffer));
    const uint32_t offset = rd_le32(reinterpret_cast<const void *>(arg + kInitialOffset));
    uint32_t units = rd_le32(reinterpret_cast<const void *>(arg + kInitialLength));
    if (!work || !units) return;
    // Clamping comes before the range check, so only the bytes that will be read, 190 at most,
    // have to lie in guest memory.
    if (units > kTextBytes - 1) units = kTextBytes - 1;
    if (!kernel_guest_range(work + offset, 2ull * units)) {
        rt_log("[swkbd] initial text at %llx lies outside guest memory\n", (unsigned long long)(work + offset));
        return;
    }
    const uint8_t *p = reinterpret_cast<const uint8_t *>(work + offset);
    uint32_t n = 0;
    for (; n < units; n++) {
        uint16_t unit = rd_le16(p + 2 * n);
        if (unit == 0) break;
        // One unit gives one character: 0x41 becomes 'A', 0xE9 becomes '?', and a surrogate pair
        // becomes two question marks.
        text[n] = unit > 127 ? '?' : (char)unit;
    }
    text[n] = 0;
}

void show_keyboard(GuestCpu *cpu) {
    const uint64_t out = cpu->x[0], arg = cpu->x[1];
    // The length reaches the end of the work-buffer pointer, the furthest field used, so this one
    // check covers the later reads of the block, those in initial_text included.
    if (!arg || !kernel_guest_range(arg, kWorkBuffer + 8)) {
        rt_log("[swkbd] keyboard arguments at %llx lie outside guest memory\n", (unsigned long long)arg);
        cpu->x[0] = 0;
        return;
    }
    const int max_length = (int)rd_le32(reinterpret_cast<const void *>(arg + kMaxLength));
    char initial[kTextBytes], result[kTextBytes];
    initial_text(arg, initial);
    const bool entered = menu_keyboard_run(initial, max_length, result, kTextBytes) != 0;
    // A canceled entry hands the converted initial text back as the result, so the output is
    // filled the same way in both cases.
    if (entered)
        result[kTextBytes - 1] = 0;
    else
        memcpy(result, initial, kTextBytes);
    rt_log("[swkbd] name entry (max %d, initial \"%s\"): %s \"%s\"\n", max_length, initial,
           entered ? "entered" : "canceled", result);
    if (out && kernel_guest_range(out, 16)) {
        const uint64_t buffer = rd_le64(reinterpret_cast<const void *>(out));
        const uint64_t size = rd_le64(reinterpret_cast<const void *>(out + 8));
        if (buffer && size && kernel_guest_range(buffer, size)) {
            char *b = reinterpret_cast<char *>(buffer);
            // Clearing the buffer also supplies the terminator, since the copy stops at size - 1:
            // an 8-byte buffer receives "Charlotte" as "Charlot" and a zero. The test for a
            // nonzero size keeps that subtraction from wrapping.
            memset(b, 0, size);
            size_t n = strnlen(result, kTextBytes);
            if (n > size - 1) n = size - 1;
            memcpy(b, result, n);
        } else if (buffer && size) {
            rt_log("[swkbd] output buffer %llx+%llx lies outside guest memory\n", (unsigned long long)buffer,
                   (unsigned long long)size);
        }
    }
    cpu->x[0] = 0;
}

} // namespace

HLE_IMPL("_ZN2nn5swkbd12ShowKeyboardEPNS0_6StringERKNS0_15ShowKeyboardArgE", show_keyboard);
