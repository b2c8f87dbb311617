// The shared fonts: a system font through VXRECOMP_FONT and nn::pl, scrambled files
// with a key of the test's own, and a collection's first face made standalone.
#include "hle/font.h"

#include "bytes.h"
#include "dispatch.h"
#include "layout.h"
#include "plat.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

// Loads fonts into the guest window and compares the bytes found there with what the input file
// should yield. A loader call fills a slot with an address and a size, and guest_bytes reads that
// range back, so the window has to be reserved before a font is loaded. The inputs other than the
// system font are built in memory, written to a temporary folder and loaded by path. A damaged
// file must leave the slot's address at 0 and put a message naming its path on stderr.
const char *const kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr uint32_t kKey = 0x5A17C3E9; // made up: the platform's own key is not here

// The static makes the reservation on the first call and keeps its result, so several tests in one
// process can call this without reserving the window twice. ASSERT_TRUE returns from this function
// alone; the calling test goes on.
void reserve_window() {
    static bool reserved = plat_reserve_guest(GUEST_WINDOW_LO, GUEST_WINDOW_HI);
    ASSERT_TRUE(reserved);
}

// Needs a loaded slot, as the guest address is used directly as a host pointer. The size is passed
// because font data holds zero bytes, at which a C string would end.
std::string guest_bytes(const SharedFontSlot &slot) {
    return std::string(reinterpret_cast<const char *>(slot.address), slot.size);
}

// The type goes in and the answer comes back in x0, as in a guest call. With an unknown symbol the
// expectation fails and the type itself is returned.
uint64_t call_pl(const char *symbol, uint64_t type) {
    GuestFn fn = hle_lookup_impl(symbol);
    EXPECT_NE(fn, nullptr) << symbol;
    GuestCpu cpu = {};
    cpu.x[0] = type;
    if (fn) fn(&cpu);
    return cpu.x[0];
}

TEST(SharedFont, SystemFontThroughTheVariableAndNnPl) {
    reserve_window();
    setenv("VXRECOMP_FONT", kDejaVu, 1);
    testing::internal::CaptureStderr();
    SharedFontSlot slots[2] = {};
    // Both threads ask for the same font at once, so a load without a lock could run twice. Each
    // writes its own array element, and the joins come before the slots are read.
    std::thread a([&] { slots[0] = shared_font_get(0); }), b([&] { slots[1] = shared_font_get(0); });
    a.join(), b.join();
    std::string err = testing::internal::GetCapturedStderr();
    std::string file = read_file(kDejaVu);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(slots[0].address, slots[1].address) << "loaded once";
    EXPECT_EQ(guest_bytes(slots[0]), file);
    // The size is that of one particular DejaVuSans.ttf; another release of the font fails here
    // even when the bytes loaded are right.
    EXPECT_EQ(count_of(err, std::string("[pl] system font ") + kDejaVu + " (759720 bytes)\n"), 1) << err;

    EXPECT_EQ(call_pl("_ZN2nn2pl22GetSharedFontLoadStateENS0_14SharedFontTypeE", 0), 1u);
    EXPECT_EQ(call_pl("_ZN2nn2pl20GetSharedFontAddressENS0_14SharedFontTypeE", 0), slots[0].address);
    // No extension font: type 5 is answered with the standard one.
    EXPECT_EQ(call_pl("_ZN2nn2pl20GetSharedFontAddressENS0_14SharedFontTypeE", 5), slots[0].address);
    EXPECT_EQ(call_pl("_ZN2nn2pl17GetSharedFontSizeENS0_14SharedFontTypeE", 5), file.size());
}

// A font of `body` bytes scrambled with the key's bytes as written in `key_bytes`.
std::string scramble(const std::string &body, const uint8_t key_bytes[4], uint32_t size_word) {
    // Eight header bytes, then the body rounded up to whole 4-byte words: a body of 19 bytes takes
    // 20, for a file of 28.
    std::string out(8 + ((body.size() + 3) & ~size_t(3)), '\0');
    memcpy(&out[8], body.data(), body.size());
    // Little-endian in both key orders; what differs between the le and be cases is the order of
    // the key bytes.
    wr_le32(&out[4], size_word);
    // The first header word is still zero here, so the file starts with the key bytes as they are.
    // The header is two words long, so the body also starts at key byte 0.
    for (size_t i = 0; i < out.size(); i++) out[i] = (char)(out[i] ^ key_bytes[i & 3]);
    return out;
}

TEST(SharedFont, ScrambledFilesInEitherByteOrder) {
    reserve_window();
    TempDir dir;
    // The length is given because the signature starts with a zero byte, where a plain literal
    // would end.
    const std::string truetype = std::string("\x00\x01\x00\x00", 4) + "glyf and the rest";
    const std::string cff = "OTTO and its tables";
    uint8_t le[4], be[4];
    wr_le32(le, kKey);
    wr_be32(be, kKey);
    const struct {
        const char *name;
        std::string bytes;
        bool key_set;
        const std::string *font; // null: refused
    } cases[] = {
        {"le.bfttf", scramble(truetype, le, (uint32_t)truetype.size()), true, &truetype},
        {"be.BFTTF", scramble(cff, be, (uint32_t)cff.size()), true, &cff},
        {"nokey.bfttf", scramble(truetype, le, (uint32_t)truetype.size()), false, nullptr},
        {"size.bfttf", scramble(truetype, le, 0x1000), true, nullptr},     // past the file
        {"zero.bfttf", scramble(truetype, le, 0), true, nullptr},          // the size word is the key
        {"sig.bfttf", scramble("\x00\x02 not a font", le, 12), true, nullptr},
        {"short.bfttf", std::string(11, 'x'), true, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each case, since the key from the case before would still apply.
        // nokey.bfttf holds the same bytes as le.bfttf and is refused for want of the key.
        shared_font_set_key(c.key_set ? kKey : 0);
        write_file(dir / c.name, c.bytes);
        SharedFontSlot slot = {};
        testing::internal::CaptureStderr();
        bool ok = shared_font_load((dir / c.name).c_str(), &slot);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.font != nullptr) << err;
        if (c.font) {
            // An exact match also shows that the header and the padding are gone: the 28-byte file
            // gives back 19 bytes.
            EXPECT_EQ(guest_bytes(slot), *c.font);
        } else {
            EXPECT_EQ(slot.address, 0u);
            EXPECT_NE(err.find("[pl] " + (dir / c.name) + ": not a valid .bfttf\n"), std::string::npos) << err;
        }
    }
    SharedFontSlot slot = {};
    EXPECT_FALSE(shared_font_load((dir / "missing.ttf").c_str(), &slot));
}

// A collection of one face with three tables, laid out unaligned and out of order.
std::string collection(uint32_t dir_at, uint32_t last_length) {
    // The directory is written at 16 whatever dir_at says, and ends at 16 + 12 + 3 * 16 = 76,
    // before the first table at 83.
    std::string f(128, '\0');
    memcpy(&f[0], "ttcf", 4);
    wr_be32(&f[4], 0x00010000);
    wr_be32(&f[8], 1);
    wr_be32(&f[12], dir_at);
    uint8_t *d = reinterpret_cast<uint8_t *>(&f[16]);
    wr_be32(d, 0x00010000);
    wr_be16(d + 4, 3);
    const struct {
        const char *tag;
        uint32_t offset, length;
        char fill;
    } tables[] = {{"cmap", 101, 5, 'c'}, {"head", 83, 8, 'h'}, {"name", 95, last_length, 'n'}};
    for (int t = 0; t < 3; t++) {
        uint8_t *rec = d + 12 + 16 * t;
        memcpy(rec, tables[t].tag, 4);
        // Not real checksums, but values that are easy to tell apart: the standalone font must
        // carry them over unchanged.
        wr_be32(rec + 4, 0x11111111u * (t + 1));
        wr_be32(rec + 8, tables[t].offset);
        wr_be32(rec + 12, tables[t].length);
        // Added in 64 bits so that the sum can't wrap. With a length of 0x7FFFFFFF the table gets
        // its record but no fill, which keeps memset inside the 128 bytes.
        if (tables[t].offset + (uint64_t)tables[t].length <= f.size())
            memset(&f[tables[t].offset], tables[t].fill, tables[t].length);
    }
    return f;
}

TEST(SharedFont, CollectionsFirstFaceStandsAlone) {
    reserve_window();
    TempDir dir;
    write_file(dir / "three.ttc", collection(16, 3));
    SharedFontSlot slot = {};
    ASSERT_TRUE(shared_font_load((dir / "three.ttc").c_str(), &slot));
    std::string font = guest_bytes(slot);
    // A 12-byte header and three 16-byte records make 60; the lengths 5, 8 and 3 are padded to 8,
    // 8 and 4, for 80 in all.
    ASSERT_EQ(font.size(), 60u + 8 + 8 + 4);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(font.data());
    EXPECT_EQ(rd_be16(p + 4), 3u);
    // Tables follow each other in directory order, though in the collection cmap lay last, at 101,
    // after head at 83 and name at 95.
    const uint32_t at[] = {60, 68, 76};
    const uint32_t length[] = {5, 8, 3};
    const char fill[] = {'c', 'h', 'n'};
    const char *tags[] = {"cmap", "head", "name"};
    for (int t = 0; t < 3; t++) {
        SCOPED_TRACE(tags[t]);
        const uint8_t *rec = p + 12 + 16 * t;
        EXPECT_EQ(memcmp(rec, tags[t], 4), 0);
        EXPECT_EQ(rd_be32(rec + 4), 0x11111111u * (t + 1));
        EXPECT_EQ(rd_be32(rec + 8), at[t]);
        EXPECT_EQ(rd_be32(rec + 12), length[t]);
        EXPECT_EQ(font.substr(at[t], length[t]), std::string(length[t], fill[t]));
        // cmap ends at 65 and is padded up to 68, name ends at 79 and is padded by one byte; head
        // needs none.
        for (uint32_t pad = at[t] + length[t]; pad % 4; pad++) EXPECT_EQ(p[pad], 0);
    }

    // Each file breaks one bound. short.ttc lacks the last byte of the 16 that reach through the
    // first face's offset. In far.ttc, 0xFFFFFFF0 + 76 would come to 60 in 32 bits and look like
    // an offset inside the file.
    const struct {
        const char *name;
        std::string bytes;
    } bad[] = {
        {"short.ttc", std::string("ttcf\0\1\0\0\0\0\0\1\0\0\0", 15)},
        {"dir.ttc", collection(120, 3)},          // the directory runs past the end
        {"far.ttc", collection(0xFFFFFFF0u, 3)},  // an offset that would wrap
        {"table.ttc", collection(16, 0x7FFFFFFF)}, // a table past the end
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.name);
        write_file(dir / c.name, c.bytes);
        SharedFontSlot none = {};
        testing::internal::CaptureStderr();
        EXPECT_FALSE(shared_font_load((dir / c.name).c_str(), &none));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[pl] " + (dir / c.name) + ": bad font collection\n"), std::string::npos) << err;
        EXPECT_EQ(none.address, 0u);
    }
}

} // namespace
