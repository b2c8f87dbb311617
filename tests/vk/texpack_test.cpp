// Texture packs: file names, the console's texture formats, the hash, the DDS reader
// and the levels of a PNG without a device; then on lavapipe, a game upload matched to
// a pack file, loaded with all its levels, views per swizzle, copies that end a match,
// a source mapping too small for its rows, and a destroyed image.
#include "vk/texpack.h"

#include "vk/device.h"

#include "bytes.h"
#include "guest_upload.h"
#include "temp_dir.h"
#include "ui/mods.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
// Each device test assigns its own pack folder here before its first upload; mods_texture_roots
// hands the list to the code under test.
std::vector<std::string> g_roots;
}

// The mods list of this test: the roots it made.
int mods_texture_roots(char (*paths)[1100], int max) {
    int n = 0;
    for (const std::string &r : g_roots)
        if (n < max) snprintf(paths[n++], 1100, "%s", r.c_str());
    return n;
}

namespace {

using Bytes = std::vector<uint8_t>;

TEST(TexpackName, ParsesOnlyNamesThatCanMatch) {
    // Rows with ok false leave the remaining fields at zero, and the loop doesn't compare them.
    struct {
        const char *name;
        bool ok;
        uint32_t w, h, format;
        uint64_t hash;
    } cases[] = {
        {"tex1_64x32_0123456789abcdef_5.png", true, 64, 32, 5, 0x0123456789abcdefull},
        {"tex1_8x8_m_00000000000000ff_0.dds", true, 8, 8, 0, 0xff},
        {"tex1_64x32_0123456789ABCDEF_5.png", false},   // upper-case hex
        {"tex1_64x32_0123456789abcdef_7.png", false},   // format past RGBA8
        {"tex1_64x32_0123456789abcdef_5.PNG", false},   // upper-case extension
        {"tex1_64x32_0123456789abcdef_5_mip1.png", false},
        {"tex1_64x32_0123456789abcde_5.png", false},    // 15 digits
        {"tex1_64x32_0123456789abcdef0_5.png", false},  // 17 digits
        {"tex1_64x32_0123456789abcdef_5.png.bak", false},
        {"tex1_x32_0123456789abcdef_5.png", false},
        {"tex1_64x32_0123456789abcdef_.png", false},
        {"tex1_64x32_0123456789abcdef_06.png", true, 64, 32, 6, 0x0123456789abcdefull},
        {"tex1_99999999999x32_0123456789abcdef_5.png", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t w = 0, h = 0, f = 0;
        uint64_t hash = 0;
        // An ASSERT leaves the whole test, so the first row with a wrong verdict also stops the
        // rows after it; the trace names that row.
        ASSERT_EQ(texpack_parse_name(c.name, &w, &h, &hash, &f), c.ok);
        if (c.ok) {
            EXPECT_EQ(w, c.w); EXPECT_EQ(h, c.h); EXPECT_EQ(f, c.format); EXPECT_EQ(hash, c.hash);
        }
    }
}

// Both sides are rounded up to the format's block before the bytes are counted. Format 0 has 8 x 8
// blocks at half a byte a pixel, so 6 x 6 still takes 32 bytes.
TEST(TexpackFormats, SizesPadToWholeBlocks) {
    EXPECT_EQ(wii_tex_size(0, 8, 8), 32u);
    EXPECT_EQ(wii_tex_size(0, 6, 6), 32u);
    EXPECT_EQ(wii_tex_size(1, 6, 4), 32u);   // 6 wide pads to 8
    // 9 wide needs a second block of 8 columns: 16 x 4 at one byte a pixel is 64.
    EXPECT_EQ(wii_tex_size(2, 9, 4), 64u);
    EXPECT_EQ(wii_tex_size(3, 6, 6), 128u);  // 8 x 8 x 2
    EXPECT_EQ(wii_tex_size(6, 4, 4), 64u);
    EXPECT_EQ(wii_tex_size(6, 64, 64), 64u * 64 * 4);
    // A number past the last format gives size 0 rather than an error.
    EXPECT_EQ(wii_tex_size(7, 4, 4), 0u);
}

TEST(TexpackFormats, HandComputedBlocks) {
    // A 6 x 1 picture: its first pixel and a known one; the rest of the block is padding.
    Bytes px(6 * 4, 0);
    // Bytes are R, G, B, A. The channels differ within each pixel, so a swapped channel or nibble
    // changes the expected values. The first pixel is opaque and the second is not, which RGB5A3
    // needs to show both of its forms.
    const uint8_t a[4] = {0xF8, 0xFC, 0x08, 0xFF}, b[4] = {0x9A, 0x34, 0x56, 0x60};
    memcpy(&px[0], a, 4), memcpy(&px[4], b, 4);
    // Encodes the picture in one format into a zeroed buffer of exactly the padded size.
    auto enc = [&](uint32_t f) {
        Bytes out(wii_tex_size(f, 6, 1), 0xEE);
        memset(out.data(), 0, out.size());
        wii_tex_encode(f, px.data(), 6, 1, out.data());
        return out;
    };
    Bytes i4 = enc(0);
    // Intensity is taken from red, four bits a pixel with the left pixel in the high half: 0xF8
    // gives F and 0x9A gives 9, so 0xF9. A block row is 4 bytes, so byte 4 starts the second row,
    // which is padding.
    EXPECT_EQ(i4[0], 0xF9); EXPECT_EQ(i4[1], 0); EXPECT_EQ(i4[4], 0);
    Bytes i8 = enc(1);
    // Bytes 6 and 7 are the two columns that pad the 6-wide row to 8.
    EXPECT_EQ(i8[0], 0xF8); EXPECT_EQ(i8[1], 0x9A); EXPECT_EQ(i8[6], 0); EXPECT_EQ(i8[7], 0);
    Bytes ia4 = enc(2);
    // Alpha is in the high half and intensity in the low half: alpha 0x60 and red 0x9A give 0x69.
    EXPECT_EQ(ia4[0], 0xFF); EXPECT_EQ(ia4[1], 0x69);
    Bytes ia8 = enc(3);
    EXPECT_EQ(ia8[0], 0xFF); EXPECT_EQ(ia8[1], 0xF8); EXPECT_EQ(ia8[2], 0x60); EXPECT_EQ(ia8[3], 0x9A);
    Bytes rgb565 = enc(4);
    // Channels are cut to 5, 6 and 5 bits by dropping low bits: 0xF8 >> 3 is 0x1F, 0xFC >> 2 is
    // 0x3F and 0x08 >> 3 is 1.
    EXPECT_EQ(rd_be16(&rgb565[0]), (0x1F << 11) | (0x3F << 5) | 0x01);
    EXPECT_EQ(rd_be16(&rgb565[2]), (0x13 << 11) | (0x0D << 5) | 0x0A);
    Bytes rgb5a3 = enc(5);
    // An opaque pixel sets the top bit and keeps 5 bits for each colour.
    EXPECT_EQ(rd_be16(&rgb5a3[0]), 0x8000 | (0x1F << 10) | (0x1F << 5) | 0x01);
    // With alpha below full the top bit stays clear, alpha keeps 3 bits and each colour 4: 0x60 >>
    // 5 is 3, and 9A, 34, 56 become 9, 3, 5.
    EXPECT_EQ(rd_be16(&rgb5a3[2]), (3 << 12) | (0x9 << 8) | (0x3 << 4) | 0x5);
    // Blocks of 4 x 4: the 6-wide picture has two, each of 64 bytes.
    Bytes rgba8 = enc(6);
    ASSERT_EQ(rgba8.size(), 128u);
    // A block holds its 16 alpha and red pairs in the first 32 bytes and its 16 green and blue
    // pairs in the next 32, so pixel 0 is split between bytes 0 and 32.
    EXPECT_EQ(rgba8[0], 0xFF); EXPECT_EQ(rgba8[1], 0xF8); EXPECT_EQ(rgba8[2], 0x60); EXPECT_EQ(rgba8[3], 0x9A);
    EXPECT_EQ(rgba8[32], 0xFC); EXPECT_EQ(rgba8[33], 0x08); EXPECT_EQ(rgba8[34], 0x34); EXPECT_EQ(rgba8[35], 0x56);
    for (size_t i = 64 + 4; i < 96; i++) EXPECT_EQ(rgba8[i], 0) << i;  // pixels 6, 7 and the rows below
}

// The device tests name their pack files with texpack_xxh64 itself, so they would still pass if
// the hash changed. These fixed values are what ties it to the hash in real pack names.
TEST(TexpackHash, PublishedXxh64Vectors) {
    EXPECT_EQ(texpack_xxh64("", 0), 0xEF46DB3751D8E999ull);
    EXPECT_EQ(texpack_xxh64("a", 1), 0xD24EC4F1A98C6E5Bull);
    EXPECT_EQ(texpack_xxh64("abc", 3), 0x44BC2CF5AD770999ull);
}

// A DDS file: header, optional DX10 header, `data` bytes of level data.
Bytes dds(uint32_t w, uint32_t h, uint32_t mips, const char *fourcc, size_t data, uint32_t dxgi = 0) {
    // 128 bytes are the 4-byte magic and the 124-byte header; a nonzero dxgi adds the 20-byte DX10
    // header. The 0x11 fill remains only in the level data.
    Bytes f(128 + (dxgi ? 20 : 0) + data, 0x11);
    memset(f.data(), 0, 128 + (dxgi ? 20 : 0));
    memcpy(&f[0], "DDS ", 4);
    wr_le32(&f[4], 124), wr_le32(&f[12], h), wr_le32(&f[16], w), wr_le32(&f[28], mips);
    if (fourcc) {
        // Pixel format flag 4 says that the four-character code at offset 84 is valid.
        wr_le32(&f[80], 4), memcpy(&f[84], fourcc, 4);
    } else {
        // Uncompressed colour with alpha, 32 bits a pixel. A red mask of 0xFF puts red in the
        // first byte, which the reader is expected to report as R8G8B8A8.
        wr_le32(&f[80], 0x41), wr_le32(&f[88], 32), wr_le32(&f[92], 0xFF);
    }
    if (dxgi) wr_le32(&f[128], dxgi);
    return f;
}

TEST(TexpackDds, KindsLevelsAndRefusals) {
    // The data sizes decide several rows. In the first, level 3 would need 64 x 64 x 4 = 16384
    // bytes and only 7 are left, so three levels are kept. BC1 levels of 4, 2 and 1 each take one
    // whole 8-byte block, 24 in all. A level count of 0 is read as one level, and a 4 x 4 picture
    // has at most three.
    struct {
        const char *what;
        Bytes file;
        bool bc;
        bool ok;
        uint32_t levels;
        int format;
        const char *error;
    } cases[] = {
        {"10 levels claimed, data for 3", dds(512, 512, 10, nullptr, 512 * 512 * 4 + 256 * 256 * 4 + 128 * 128 * 4 + 7),
         true, true, 3, VK_FORMAT_R8G8B8A8_UNORM, nullptr},
        {"BC1 4x4 with levels 4, 2, 1", dds(4, 4, 3, "DXT1", 24), true, true, 3, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, nullptr},
        {"DX10 BC7", dds(8, 8, 0, "DX10", 64, 98), true, true, 1, VK_FORMAT_BC7_UNORM_BLOCK, nullptr},
        {"BC7 without BC", dds(8, 8, 0, "DX10", 64, 98), false, false, 0, 0,
         "compressed (BC), which this GPU doesn't take"},
        {"zero width", dds(0, 8, 1, nullptr, 256), true, false, 0, 0, "has no size"},
        {"past the device's side", dds(8192, 4, 1, "DXT1", 64), true, false, 0, 0, "is larger than this GPU's images"},
        {"more levels than its size has", dds(4, 4, 4, nullptr, 256), true, false, 0, 0,
         "claims more levels than its size has"},
        {"short file", Bytes(148, 0), true, false, 0, 0, "can't be read"},
        {"not a DDS", Bytes(200, 0), true, false, 0, 0, "not a DDS"},
        {"unknown kind", dds(8, 8, 1, "ABCD", 256), true, false, 0, 0, "a DDS of a kind this doesn't read"},
        {"level 0 cut short", dds(16, 16, 1, nullptr, 100), true, false, 0, 0, "cut short"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        TexpackPicture pic;
        const char *error = nullptr;
        // 4096 is the largest side accepted here, which the 8192-wide row exceeds.
        bool ok = texpack_read_dds(c.file.data(), c.file.size(), c.bc, 4096, &pic, &error);
        ASSERT_EQ(ok, c.ok) << (error ? error : "");
        if (ok) {
            EXPECT_EQ(pic.levels, c.levels);
            EXPECT_EQ((int)pic.format, c.format);
            // On success the caller owns the level data and releases it with free; on a refusal
            // the pointer is null and there is nothing to release.
            free(pic.data);
        } else {
            EXPECT_STREQ(error, c.error);
            EXPECT_EQ(pic.data, nullptr);
        }
    }
}

TEST(TexpackPng, BoxFilteredLevelsClampAtTheEdge) {
    // 3 x 1: level 1 is one pixel of columns 0 and 1 (rows clamp), level... none more.
    uint8_t *px = (uint8_t *)malloc(12);
    const uint8_t v[12] = {10, 20, 30, 40, 11, 21, 31, 41, 200, 200, 200, 200};
    memcpy(px, v, 12);
    TexpackPicture pic;
    ASSERT_TRUE(texpack_png_levels(px, 3, 1, &pic));
    ASSERT_EQ(pic.levels, 2u);
    // Levels lie one after another without gaps: 3 x 1 x 4 = 12 bytes, then one pixel of 4.
    ASSERT_EQ(pic.size, 16u);
    // The single row is counted twice and the 2 rounds to nearest: 44 / 4 = 11, where plain
    // division of 42 would give 10. The third column, all 200, must not leak in.
    EXPECT_EQ(pic.data[12], (10 + 11 + 10 + 11 + 2) / 4);
    EXPECT_EQ(pic.data[15], (40 + 41 + 40 + 41 + 2) / 4);
    free(pic.data);
    uint8_t *big = (uint8_t *)calloc(256 * 256, 4);
    ASSERT_TRUE(texpack_png_levels(big, 256, 256, &pic));
    // 256 halves eight times to reach 1, which makes nine levels with the full size.
    EXPECT_EQ(pic.levels, 9u);
    free(pic.data);
}

// ---- On the device ---------------------------------------------------------------------

Bytes pattern(uint32_t w, uint32_t h, uint32_t seed) {
    Bytes p((size_t)w * h * 4);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint8_t *d = &p[((size_t)y * w + x) * 4];
            d[0] = (uint8_t)(x * 4 + seed), d[1] = (uint8_t)(y * 4), d[2] = (uint8_t)((x ^ y) * 8), d[3] = 255;
        }
    return p;
}

std::string hex(uint64_t v) {
    // 16 digits and the terminator. Zero padding and lower case matter, as the name parser refuses
    // any other spelling.
    char s[17];
    snprintf(s, sizeof s, "%016llx", (unsigned long long)v);
    return s;
}

// The Vulkan device is set up once for the suite, while the folder and the image fields are new in
// each test. make_images must run before an upload or make_view, because it fills src, dst and
// dst_handle.
class TexpackDevice : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(vk_headless_init()) << "no Vulkan device (mesa-vulkan-drivers)";
    }

    void make_images(const Bytes &px, uint64_t mapped_size = 0) {
        GuestUpload u = guest_upload_make(px, 64, 64, mapped_size);
        memory = u.memory, src = u.src, dst = u.dst, dst_handle = u.dst_handle;
    }

    // Returns the first entry of that format, so it identifies a file only while a test has one
    // file per format; -1 means none.
    int32_t entry_of_format(uint32_t f) {
        for (int32_t i = 0; i < texpack_entry_count(); i++)
            if (texpack_entry(i)->format == f) return i;
        return -1;
    }

    // Polls every 10 ms for about 10 seconds. False means either a failed load or a timeout, so a
    // test that expects failure must also check the state. The acquire load keeps later reads of
    // the entry's other fields from moving ahead of the state.
    bool wait_loaded(int32_t index) {
        for (int i = 0; i < 1000; i++) {
            int32_t s = __atomic_load_n(&texpack_entry(index)->state, __ATOMIC_ACQUIRE);
            if (s == TEXPACK_READY || s == TEXPACK_FAILED) return s == TEXPACK_READY;
            usleep(10000);
        }
        return false;
    }

    uint64_t make_view(VkComponentMapping swizzle, VkImageViewType type = VK_IMAGE_VIEW_TYPE_2D) {
        // Static and raised before use, so each call registers a new handle, even across tests.
        static uint64_t handle = 0x7E58000;
        auto *v = (GuestImageView *)vk_guest_record_new(GUEST_KIND_VIEW, sizeof(GuestImageView));
        v->image_rec = (GuestImage *)vk_guest_hold(dst_handle, GUEST_KIND_IMAGE);
        v->info.viewType = type;
        v->info.components = swizzle;
        vk_guest_put_record(++handle, v);
        return handle;
    }

    TempDir dir;
    GuestMemory *memory = nullptr;
    GuestImage *src = nullptr, *dst = nullptr;
    uint64_t dst_handle = 0;
};

VkImageCopy whole() { return guest_upload_whole(64, 64); }

TEST_F(TexpackDevice, UploadMatchesLoadsAllLevelsAndKeepsAViewPerSwizzle) {
    Bytes game = pattern(64, 64, 0);
    std::string root = dir / "mods/twd2/pack";
    ASSERT_EQ(system(("mkdir -p '" + root + "/sub'").c_str()), 0);
    g_roots = {root};
    // The game's picture in RGB565 and RGB5A3: both present, the lower format wins.
    std::string names[2];
    // Two encodings of the same game picture get different names and different pack pictures, with
    // seeds 100 and 50, so the loaded pixels show which file was chosen. Files sit in a subfolder,
    // so the search has to descend.
    for (uint32_t f : {4u, 5u}) {
        Bytes enc(wii_tex_size(f, 64, 64), 0);
        wii_tex_encode(f, game.data(), 64, 64, enc.data());
        Bytes pack = pattern(256, 256, f == 4 ? 100 : 50);
        names[f - 4] = root + "/sub/tex1_64x64_" + hex(texpack_xxh64(enc.data(), enc.size())) + "_" +
                       std::to_string(f) + ".png";
        ASSERT_TRUE(vk_save_png(names[f - 4].c_str(), pack.data(), 256, 256));
    }
    // A damaged DDS beside them is indexed, and only fails when it is loaded.
    std::ofstream(root + "/tex1_8x8_00000000000000aa_1.dds") << "DDS short";
    make_images(game);

    vk_texpack_upload(src, dst, nullptr);
    VkImageCopy r = whole();
    vk_texpack_upload(src, dst, &r);
    // The two PNG files and the damaged DDS.
    ASSERT_EQ(texpack_entry_count(), 3);
    int32_t want = entry_of_format(4);
    ASSERT_GE(want, 0);
    EXPECT_EQ(texpack_mapped(dst), want);
    ASSERT_TRUE(wait_loaded(want));
    const TexpackEntry *e = texpack_entry(want);
    EXPECT_EQ(e->levels, 9u);
    EXPECT_EQ(e->vk_format, VK_FORMAT_R8G8B8A8_UNORM);
    // Only the chosen file is loaded; the other match stays idle.
    EXPECT_EQ(__atomic_load_n(&texpack_entry(entry_of_format(5))->state, __ATOMIC_ACQUIRE), TEXPACK_IDLE);

    // Every level holds the pack's picture and its box-filtered levels.
    TexpackPicture levels;
    Bytes pack = pattern(256, 256, 100);
    // The level builder takes over a malloc buffer, so it gets a copy of the vector's bytes.
    uint8_t *copy = (uint8_t *)malloc(pack.size());
    memcpy(copy, pack.data(), pack.size());
    ASSERT_TRUE(texpack_png_levels(copy, 256, 256, &levels));
    size_t at = 0;
    for (uint32_t l = 0; l < 9; l++) {
        // Sides run from 256 down to 1, and the offset moves on by the tight size of each level,
        // so level 1 starts at byte 262144.
        uint32_t side = 256u >> l;
        Bytes got = guest_upload_read(e->image, side, side, l);
        EXPECT_EQ(0, memcmp(got.data(), levels.data + at, got.size())) << "level " << l;
        at += (size_t)side * side * 4;
    }
    free(levels.data);

    // Zeroed components are the identity swizzle in Vulkan.
    VkComponentMapping identity = {}, swapped = {VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_G,
                                                 VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_A};
    VkImageView a = vk_texpack_view(make_view(identity));
    VkImageView b = vk_texpack_view(make_view(swapped));
    EXPECT_NE(a, VK_NULL_HANDLE);
    EXPECT_NE(b, VK_NULL_HANDLE);
    EXPECT_NE(a, b);
    // A new guest handle with the same swizzle gives the same host view, so views are shared by
    // swizzle and not by handle.
    EXPECT_EQ(vk_texpack_view(make_view(identity)), a);
    // A view of another type gets no replacement, nor does a handle that has no record.
    EXPECT_EQ(vk_texpack_view(make_view(identity, VK_IMAGE_VIEW_TYPE_2D_ARRAY)), VK_NULL_HANDLE);
    EXPECT_EQ(vk_texpack_view(0x1234), VK_NULL_HANDLE);

    // A copy into mip 1, or at an offset, ends the match; a whole copy makes it again.
    for (int kind = 0; kind < 3; kind++) {
        // Each round starts from the whole copy and spoils one field.
        VkImageCopy part = whole();
        if (kind == 0) part.dstSubresource.mipLevel = 1;
        if (kind == 1) part.dstOffset.x = 4;
        if (kind == 2) part.extent.width = 32;
        // Restores the match first, so that the -1 below can only come from the partial copy.
        vk_texpack_upload(src, dst, &r);
        ASSERT_EQ(texpack_mapped(dst), want);
        vk_texpack_upload(src, dst, &part);
        EXPECT_EQ(texpack_mapped(dst), -1) << kind;
        EXPECT_EQ(vk_texpack_view(make_view(identity)), VK_NULL_HANDLE);
    }
    vk_texpack_upload(src, dst, &r);
    vk_texpack_image_gone(dst);
    EXPECT_EQ(texpack_mapped(dst), -1);

    // The damaged DDS fails when asked for, and is never tried again.
    int32_t bad = entry_of_format(1);
    // Requests the load directly, since no upload here matches this file.
    texpack_request(bad);
    EXPECT_FALSE(wait_loaded(bad));
    // Tells a real failure from a timeout, which wait_loaded reports alike.
    EXPECT_EQ(__atomic_load_n(&texpack_entry(bad)->state, __ATOMIC_ACQUIRE), TEXPACK_FAILED);
}

TEST_F(TexpackDevice, RowsPastTheMappedRangeAreNotRead) {
    Bytes game = pattern(64, 64, 0);
    std::string root = dir / "pack";
    ASSERT_EQ(system(("mkdir -p '" + root + "'").c_str()), 0);
    g_roots = {root};
    Bytes enc(wii_tex_size(6, 64, 64), 0);
    wii_tex_encode(6, game.data(), 64, 64, enc.data());
    Bytes pack = pattern(16, 16, 1);
    ASSERT_TRUE(vk_save_png((root + "/tex1_64x64_" + hex(texpack_xxh64(enc.data(), enc.size())) + "_6.png").c_str(),
                            pack.data(), 16, 16));
    // The guest mapped less than the image's rows: the copy is not looked at.
    make_images(game, 256 + 64 * 64 * 2);
    VkImageCopy r = whole();
    vk_texpack_upload(src, dst, &r);
    EXPECT_EQ(texpack_mapped(dst), -1);
    // Only the mapped size changes before the same copy is repeated, so the match that follows
    // shows that size alone held it back. The index is 0 because the pack has a single file.
    memory->size = 1 << 20;
    vk_texpack_upload(src, dst, &r);
    EXPECT_EQ(texpack_mapped(dst), 0);
}

}  // namespace
