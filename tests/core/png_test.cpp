// The PNG reader: every accepted colour type and depth through every filter, palettes
// and transparency, the size limits, and damaged files with the reason each gives.
#include "png.h"

#include "reader_fixtures.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace fixture;

namespace {

// Outcome of one decode. `error` is filled only when decoding fails and `rgba` only when it
// succeeds, so a test checks `ok` before it trusts either.
struct Result {
    bool ok;
    std::string error;
    uint32_t w, h;
    std::vector<uint8_t> rgba;
};

Result decode(const std::string &file) {
    // 777 is a marker, not a size: the damage test later expects to find it still in `w` and `h`,
    // which shows that a failed decode leaves the caller's sizes alone.
    Result r{false, "", 777, 777, {}};
    // The starting text is a marker too. A failure that wrote no message would come back as
    // "untouched" and match none of the expected reasons.
    char error[200] = "untouched";
    uint8_t *pixels = png_decode((const uint8_t *)file.data(), file.size(), &r.w, &r.h, error,
                                 sizeof error);
    r.ok = pixels != nullptr;
    if (pixels) {
        // The cast makes the whole product `size_t`, so it can't wrap in 32 bits. Four bytes per
        // pixel hold whatever the file's own colour type is.
        r.rgba.assign(pixels, pixels + (size_t)r.w * r.h * 4);
        free(pixels);
    } else {
        r.error = error;
    }
    return r;
}

// Samples at the picture's own depth, packed into rows as the format stores them.
std::string pack_rows(const std::vector<uint32_t> &samples, uint32_t w, uint32_t h, int channels,
                      int depth) {
    // Each row starts on a fresh byte, so its bit count is rounded up: 13 samples of 1 bit are 13
    // bits and take (13 + 7) / 8 = 2 bytes.
    size_t row_bytes = ((size_t)w * channels * depth + 7) / 8;
    // The zero fill matters below 8 bits, where samples are ORed into place. It also leaves the
    // unused bits at a row's end at 0.
    std::string rows(row_bytes * h, '\0');
    for (uint32_t y = 0; y < h; y++) {
        uint8_t *row = (uint8_t *)rows.data() + y * row_bytes;
        for (uint32_t i = 0; i < w * (uint32_t)channels; i++) {
            uint32_t v = samples[(size_t)y * w * channels + i];
            if (depth == 16) {
                // 16-bit samples are stored high byte first.
                row[2 * i] = uint8_t(v >> 8);
                row[2 * i + 1] = uint8_t(v);
            } else if (depth == 8) {
                row[i] = uint8_t(v);
            } else {
                // Samples below 8 bits fill a byte from its highest bits down. At depth 2, sample
                // 1 starts at bit 2 and is shifted left by 8 - 2 - 2 = 4; sample 5 starts at bit
                // 10, so it goes into byte 1, again with a shift of 4.
                size_t bit = (size_t)i * depth;
                row[bit / 8] |= uint8_t(v << (8 - depth - bit % 8));
            }
        }
    }
    return rows;
}

struct Format {
    int color, depth;
};

// Samples per pixel. Grey (0) and palette (3) both fall through to 1, since a palette pixel is a
// single index.
int channels_of(int color) { return color == 2 ? 3 : color == 4 ? 2 : color == 6 ? 4 : 1; }

// Every accepted colour type and depth; each row goes through a different filter (9 is
// an unknown filter type, which leaves the bytes as they are).
TEST(Png, EveryFormatAndFilter) {
    // The PNG standard stops at 8 bits for palette pictures, but 16 is expected to load here too,
    // with the high byte of each sample as the index.
    const Format formats[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                              {3, 2}, {3, 4}, {3, 8}, {3, 16}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
    // A fixed seed gives the same samples and palettes on every run, so a failing pixel can be
    // reproduced.
    std::mt19937 rng(7);
    for (const Format &f : formats) {
        SCOPED_TRACE(testing::Message() << "color " << f.color << ", " << f.depth << " bits");
        // An odd width leaves the rows below 8 bits ending inside a byte: 13, 26 or 52 bits.
        // Twelve rows are two rounds of the six filter types passed below.
        const uint32_t w = 13, h = 12;
        const int ch = channels_of(f.color);
        // Largest sample value at this depth: 1 for 1 bit, 15 for 4 bits, 65535 for 16 bits.
        const uint32_t top = f.depth == 16 ? 65535 : (1u << f.depth) - 1;
        std::vector<uint32_t> samples((size_t)w * h * ch);
        for (auto &s : samples) s = rng() % (top + 1);
        // A palette one entry short of the indexes the depth can hold (at most 200), so
        // that the highest indexes fall past it.
        const uint32_t entries = f.depth >= 8 ? 200 : (1u << f.depth) - 1;
        std::string plte, trns;
        for (uint32_t k = 0; k < entries; k++) plte += {char(rng()), char(rng()), char(rng())};
        // Alphas cover the first half of the palette, so indexes fall into three groups: with an
        // alpha, without one, and past the palette. At 8 bits that is 200 colours and 100 alphas;
        // at 1 bit it is one colour and an empty tRNS.
        for (uint32_t k = 0; k < entries / 2; k++) trns += char(rng());

        Png png;
        png.w = w, png.h = h, png.depth = f.depth, png.color = f.color;
        if (f.color == 3) png.before = {png_chunk("PLTE", plte), png_chunk("tRNS", trns)};
        // Filters look back by whole bytes, at least one. One channel of 1 bit gives 1 / 8 = 0,
        // raised to 1; RGBA at 16 bits gives 8.
        const int bpp = std::max(1, ch * f.depth / 8);
        png.filtered = png_filter_rows(pack_rows(samples, w, h, ch, f.depth),
                                       ((size_t)w * ch * f.depth + 7) / 8, bpp, {0, 1, 2, 3, 4, 9});
        Result r = decode(png_file(png));
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.w, w);
        ASSERT_EQ(r.h, h);

        // 16-bit samples are cut to their high byte, not rounded: 0x12FF becomes 0x12.
        auto byte = [&](uint32_t v) { return uint8_t(f.depth == 16 ? v >> 8 : v); };
        for (size_t p = 0; p < (size_t)w * h; p++) {
            const uint32_t *s = &samples[p * ch];
            uint8_t want[4];
            if (f.color == 3) {
                uint32_t i = f.depth == 16 ? s[0] >> 8 : s[0];
                // An index past the palette is not an error: the pixel is expected to be opaque
                // black. An index inside it but past the tRNS entries keeps its colour with alpha
                // 255.
                bool in = i < entries;
                for (int k = 0; k < 3; k++) want[k] = in ? (uint8_t)plte[3 * i + k] : 0;
                want[3] = in && i < trns.size() ? (uint8_t)trns[i] : 255;
            } else if (f.color == 0 || f.color == 4) {
                // Stretches the sample so that the top value reaches 255: at 2 bits, 2 becomes 2 *
                // 255 / 3 = 170.
                uint8_t g = f.depth < 8 ? uint8_t(s[0] * 255 / top) : byte(s[0]);
                want[0] = want[1] = want[2] = g;
                want[3] = f.color == 4 ? byte(s[1]) : 255;
            } else {
                for (int k = 0; k < 3; k++) want[k] = byte(s[k]);
                want[3] = f.color == 6 ? byte(s[3]) : 255;
            }
            ASSERT_EQ(0, memcmp(want, &r.rgba[p * 4], 4)) << "pixel " << p;
        }
    }
}

TEST(Png, GreyBelowEightBitsScalesToFullRange) {
    const struct {
        int depth;
        // Expected grey per sample. For 1 and 2 bits the position is the sample itself; the 4-bit
        // row stands for the samples 0, 1, 2 and 15.
        std::vector<uint8_t> want;
    } cases[] = {{1, {0, 255}}, {2, {0, 85, 170, 255}}, {4, {0, 17, 34, 255}}};
    for (auto &c : cases) {
        std::vector<uint32_t> samples = c.depth == 4 ? std::vector<uint32_t>{0, 1, 2, 15}
                                                     : std::vector<uint32_t>{};
        if (samples.empty())
            for (uint32_t v = 0; v < c.want.size(); v++) samples.push_back(v);
        Png png;
        png.w = (uint32_t)samples.size(), png.depth = c.depth, png.color = 0;
        png.filtered = png_filter_rows(pack_rows(samples, png.w, 1, 1, c.depth),
                                       (png.w * c.depth + 7) / 8, 1, {0});
        Result r = decode(png_file(png));
        ASSERT_TRUE(r.ok) << r.error;
        // Looks at the red byte of each pixel; the full RGBA result is checked in the format test
        // above.
        for (size_t x = 0; x < c.want.size(); x++) EXPECT_EQ(r.rgba[4 * x], c.want[x]) << c.depth;
    }
}

// Paeth ties go to the left byte, then to the one above: (a, b, c) = (30, 0, 10) ties a
// with c, (10, 40, 20) ties b with c. Grey takes the byte path, RGBA the pixel path.
TEST(Png, PaethTies) {
    // Each string is a 2x2 picture holding c, b, a and then the pixel under test, 0x77. The
    // explicit length keeps the zero byte in the first one. There a + b - c = 20, which is 10 away
    // from both a and c; a decoder that picked c would produce 0x77 - 30 + 10 = 0x63.
    for (std::string rows : {std::string("\x0a\x00\x1e\x77", 4), std::string("\x14\x28\x0a\x77", 4)}) {
        for (int color : {0, 6}) {
            Png png;
            png.w = 2, png.h = 2, png.depth = 8, png.color = color;
            int bpp = color == 6 ? 4 : 1;
            std::string wide;
            // Repeating each byte across the pixel gives every channel the same a, b and c, so
            // both paths meet the same tie.
            for (char byte : rows) wide += std::string(bpp, byte);
            png.filtered = png_filter_rows(wide, 2 * bpp, bpp, {0, 4});
            Result r = decode(png_file(png));
            ASSERT_TRUE(r.ok) << r.error;
            // Byte 12 is the first channel of the last pixel, the one where left, above and upper
            // left all exist.
            EXPECT_EQ(r.rgba[12], 0x77) << "color " << color;
        }
    }
}

TEST(Png, ShortPaletteWithTwoAlphas) {
    Png png;
    png.w = 5, png.depth = 8, png.color = 3;
    png.before = {png_chunk("PLTE", std::string("\x10\x20\x30\x40\x50\x60\x70\x80\x90", 9)),
                  png_chunk("tRNS", std::string("\x00\x7f", 2))};
    // The first byte is the row's filter type, 0. The indexes are 0, 1, 2, 3 and 255: two with
    // alphas, one without, and two past the three colours.
    png.filtered = std::string("\0\0\1\2\3\xff", 6);
    Result r = decode(png_file(png));
    ASSERT_TRUE(r.ok) << r.error;
    const std::vector<uint8_t> want = {0x10, 0x20, 0x30, 0,   0x40, 0x50, 0x60, 0x7f, 0x70, 0x80,
                                       0x90, 255,  0,    0,   0,    255,  0,    0,    0,    255};
    EXPECT_EQ(r.rgba, want);
}

TEST(Png, ColourKeysMakePixelsTransparent) {
    // Grey at 8 bits, key 0x0040: only the sample 0x40 is keyed.
    Png grey;
    grey.w = 2, grey.depth = 8, grey.color = 0;
    // The key is a two-byte value even when the samples have 8 bits.
    grey.before = {png_chunk("tRNS", std::string("\x00\x40", 2))};
    grey.filtered = std::string("\0\x40\x41", 3);
    Result r = decode(png_file(grey));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.rgba, (std::vector<uint8_t>{0x40, 0x40, 0x40, 0, 0x41, 0x41, 0x41, 255}));

    // Truecolour at 16 bits compares all 16 bits: 0x1234 keyed, 0x12FF not, though
    // both give the byte 0x12.
    Png rgb;
    rgb.w = 2, rgb.depth = 16, rgb.color = 2;
    rgb.before = {png_chunk("tRNS", std::string("\x12\x34\x00\x01\xAB\xCD", 6))};
    // One filter byte and two pixels of six bytes. The second differs from the key only in the low
    // byte of red.
    rgb.filtered = std::string("\0\x12\x34\x00\x01\xAB\xCD\x12\xFF\x00\x01\xAB\xCD", 13);
    r = decode(png_file(rgb));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.rgba, (std::vector<uint8_t>{0x12, 0, 0xAB, 0, 0x12, 0, 0xAB, 255}));

    // A tRNS met before any IHDR has no colour type to be read by and is ignored.
    r = decode(kPngSignature + png_chunk("tRNS", std::string("\x00\x40", 2)) +
               png_ihdr(2, 1, 8, 0) + png_chunk("IDAT", deflate_bytes(grey.filtered)) +
               png_chunk("IEND", ""));
    ASSERT_TRUE(r.ok) << r.error;
    // This pixel is the grey 0x40 that was keyed in the first case, so alpha 255 shows the early
    // key had no effect.
    EXPECT_EQ(r.rgba[3], 255);
}

// A 16-pixel RGBA picture with a gradient: the file the damage cases start from.
Png sample_png() {
    Png png;
    png.w = 4, png.h = 4;
    std::string rows;
    // The 64 bytes run from 0 to 252 without repeating, so a misplaced row or byte changes the
    // result.
    for (int i = 0; i < 64; i++) rows += char(i * 4);
    png.filtered = png_filter_rows(rows, 16, 4, {1, 2, 3, 4});
    return png;
}

std::string with_bad_crcs(const Png &p) {
    std::string out = kPngSignature;
    std::string good = png_file(p);
    // Flip one bit of every chunk's CRC.
    for (size_t at = 8; at + 12 <= good.size();) {
        // The casts to `uint8_t` keep bytes of 0x80 and above from being sign-extended into the
        // length.
        uint32_t len = (uint8_t)good[at] << 24 | (uint8_t)good[at + 1] << 16 |
                       (uint8_t)good[at + 2] << 8 | (uint8_t)good[at + 3];
        std::string chunk = good.substr(at, 12 + len);
        chunk.back() ^= 1;
        out += chunk;
        at += 12 + len;
    }
    return out;
}

TEST(Png, DamagedAndOddFilesGiveTheirOutcome) {
    const Png base = sample_png();
    const std::string good = png_file(base);
    // The expected pixels come from the decoder itself, so this test shows that odd files load
    // like the plain one; the format test covers whether the values are right.
    const std::vector<uint8_t> pixels = decode(good).rgba;
    ASSERT_EQ(pixels.size(), 64u);
    std::string z = deflate_bytes(base.filtered);
    std::string ihdr = png_ihdr(4, 4, 8, 6);
    std::string iend = png_chunk("IEND", "");

    auto with = [&](auto change) {
        Png p = base;
        change(p);
        return png_file(p);
    };
    // A zlib stream ends with its Adler-32, so this spoils the checksum and leaves the compressed
    // data intact.
    std::string bad_adler = z;
    bad_adler.back() ^= 1;
    // This length catches 32-bit sums that wrap: the chunk starts at byte 33, and 33 + 12 +
    // 0xFFFFFFF0 would come out as 29, before the chunk itself.
    std::string huge_length = kPngSignature + ihdr + be32(0xFFFFFFF0u) + "IDAT" + z;

    const struct {
        const char *what;
        std::string file;
        const char *error; // null: loads with the sample's pixels
        // Rows expected in the result. The case with surplus image data sets 3, because its header
        // declares a height of 3.
        size_t rows = 4;
    } cases[] = {
        {"empty", "", "not a PNG"},
        {"seven bytes of signature", kPngSignature.substr(0, 7), "not a PNG"},
        {"wrong signature", "\x89PNG\r\n\x1a\x0b" + good.substr(8), "not a PNG"},
        {"19 bytes", good.substr(0, 19), "no size"},
        {"no IHDR", kPngSignature + png_chunk("IDAT", z) + iend, "no size"},
        {"IHDR of 12 bytes", kPngSignature + png_chunk("IHDR", ihdr.substr(8, 12)) +
                                 png_chunk("IDAT", z) + iend, "no size"},
        {"width 0", with([](Png &p) { p.w = 0; }), "no size"},
        {"height 16385", with([](Png &p) { p.h = 16385; }), "no size"},
        {"interlaced", with([](Png &p) { p.interlace = 1; }),
         "interlaced (save it again without interlacing)"},
        {"truecolour at 4 bits", with([](Png &p) { p.color = 2, p.depth = 4; }), "color type 2, 4 bits"},
        {"colour type 5", with([](Png &p) { p.color = 5; }), "color type 5, 8 bits"},
        {"grey alpha at 2 bits", with([](Png &p) { p.color = 4, p.depth = 2; }), "color type 4, 2 bits"},
        {"every CRC wrong", with_bad_crcs(base), nullptr},
        {"ancillary chunks", with([](Png &p) {
             // None of these may change the pixels. The iCCP body is not valid compressed data, so
             // a reader that tried to unpack it would fail.
             p.before = {png_chunk("gAMA", be32(45455)), png_chunk("sRGB", "\0"),
                         png_chunk("iCCP", std::string("x\0\0zz", 5)), png_chunk("tEXt", "a\0b")};
             p.after = {png_chunk("zTXt", "junk")};
         }), nullptr},
        {"image data in many chunks", with([](Png &p) { p.parts = 9; }), nullptr},
        {"empty IDAT chunks between", kPngSignature + ihdr + png_chunk("IDAT", "") +
                                          png_chunk("IDAT", z.substr(0, 5)) + png_chunk("IDAT", "") +
                                          png_chunk("IDAT", z.substr(5)) + iend, nullptr},
        {"IHDR after the image data", kPngSignature + png_chunk("IDAT", z) + ihdr + iend, nullptr},
        {"no IEND", kPngSignature + ihdr + png_chunk("IDAT", z), nullptr},
        {"IEND cut off", good.substr(0, good.size() - 3), nullptr},
        {"chunks after IEND are not read", kPngSignature + ihdr + png_chunk("IDAT", z) + iend +
                                               png_ihdr(5, 5, 8, 6), nullptr},
        {"IDAT cut off", good.substr(0, good.size() - 12 - 5), "its data doesn't unpack"},
        {"IDAT length past the end", huge_length, "its data doesn't unpack"},
        {"no image data", kPngSignature + ihdr + iend, "its data doesn't unpack"},
        {"image data not zlib", kPngSignature + ihdr + png_chunk("IDAT", std::string(40, 'x')) + iend,
         "its data doesn't unpack"},
        {"Adler-32 wrong", kPngSignature + ihdr + png_chunk("IDAT", bad_adler) + iend,
         "its data doesn't unpack"},
        {"one row short", kPngSignature + png_ihdr(4, 5, 8, 6) + png_chunk("IDAT", z) + iend,
         "its data doesn't unpack"},
        {"more rows than needed", kPngSignature + png_ihdr(4, 3, 8, 6) + png_chunk("IDAT", z) + iend,
         nullptr, 3},
        {"largest size, tiny data", kPngSignature + png_ihdr(16384, 16384, 16, 6) +
                                        png_chunk("IDAT", z) + iend, "its data doesn't unpack"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Result r = decode(c.file);
        if (c.error) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.error, c.error);
            EXPECT_EQ(r.w, 777u); // untouched on failure
            EXPECT_EQ(r.h, 777u);
        } else {
            ASSERT_TRUE(r.ok) << r.error;
            size_t rows = c.rows;
            EXPECT_EQ(r.w, 4u);
            EXPECT_EQ(r.h, rows);
            // A row is 4 pixels of 4 bytes, so a 3-row result must equal the first 48 bytes of the
            // sample.
            EXPECT_EQ(r.rgba, std::vector<uint8_t>(pixels.begin(), pixels.begin() + rows * 16));
        }
    }
}

TEST(Png, SizeLimits) {
    const struct {
        uint32_t w, h;
        bool loads;
    } cases[] = {{1, 1, true}, {16384, 1, true}, {1, 16384, true}, {16385, 1, false}, {1, 16385, false}};
    for (auto &c : cases) {
        Png png;
        // One bit per pixel keeps the largest pictures small: a row of 16384 pixels is 2048 bytes
        // plus its filter byte.
        png.w = c.w, png.h = c.h, png.depth = 1, png.color = 0;
        // Zeros serve as both filter type 0 and black samples, hence red 0 in the first pixel and
        // alpha 255 in the last byte below.
        png.filtered.assign(((c.w + 7) / 8 + 1) * c.h, '\0');
        Result r = decode(png_file(png));
        EXPECT_EQ(r.ok, c.loads) << c.w << "x" << c.h;
        if (c.loads) {
            EXPECT_EQ(r.w, c.w);
            EXPECT_EQ(r.h, c.h);
            EXPECT_EQ(r.rgba[0], 0);
            EXPECT_EQ(r.rgba.back(), 255);
        } else {
            EXPECT_EQ(r.error, "no size");
        }
    }
}

TEST(Png, LoadsFromFileAndKeepsErrorsInTheBuffer) {
    TempDir temp;
    std::string path = temp / "picture.png";
    std::string good = png_file(sample_png());
    write_file(path, good);

    uint32_t w = 0, h = 0;
    char error[64] = "";
    uint8_t *pixels = png_load(path.c_str(), &w, &h, error, sizeof error);
    ASSERT_NE(pixels, nullptr) << error;
    EXPECT_EQ(w, 4u);
    EXPECT_EQ(0, memcmp(pixels, decode(good).rgba.data(), 64));
    free(pixels);
    // Removing the file sets up the missing-file case and frees the name, which `mkfifo` needs
    // because it fails on an existing path.
    unlink(path.c_str());

    EXPECT_EQ(png_load(path.c_str(), &w, &h, error, sizeof error), nullptr);
    EXPECT_STREQ(error, "not a PNG");
    EXPECT_EQ(png_load("/tmp", &w, &h, error, sizeof error), nullptr) << "a folder";
    EXPECT_STREQ(error, "not a PNG");
    // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here, so
    // a loader that did that would hang the test.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(png_load(path.c_str(), &w, &h, error, sizeof error), nullptr) << "a FIFO, without hanging";
    EXPECT_STREQ(error, "not a PNG");

    // A short buffer gets a terminated prefix; a buffer of size 0 is left alone.
    char small[8];
    // The fill is not zero, so the terminator that ends the text has to come from the decoder.
    memset(small, '#', sizeof small);
    std::string interlaced = good;
    // Skips the signature (8), then the chunk's length and type (8), then 12 data bytes, to reach
    // the interlace byte, the last of IHDR. The CRC no longer matches, which is no obstacle since
    // wrong CRCs are accepted.
    interlaced[8 + 8 + 12] = 1;
    EXPECT_EQ(png_decode((const uint8_t *)interlaced.data(), interlaced.size(), &w, &h, small,
                         sizeof small), nullptr);
    // Seven characters and the terminator fill the 8 bytes exactly.
    EXPECT_STREQ(small, "interla");
    char none = '#';
    EXPECT_EQ(png_decode((const uint8_t *)"x", 1, &w, &h, &none, 0), nullptr);
    EXPECT_EQ(none, '#');
    // A null buffer with size 0 is a valid way to ask for no message.
    EXPECT_EQ(png_decode((const uint8_t *)"x", 1, &w, &h, nullptr, 0), nullptr);
}

} // namespace
