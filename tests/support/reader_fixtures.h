// Builders of small PNG and ZIP files for the reader tests and the benchmark, written
// with zlib's deflate and CRC so that every byte of a damaged fixture is chosen.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace fixture {

inline std::string be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
inline std::string le16(uint32_t v) { return {char(v), char(v >> 8)}; }
inline std::string le32(uint32_t v) { return le16(v) + le16(v >> 16); }

inline uint32_t crc(const std::string &bytes) {
    return (uint32_t)crc32(0, (const Bytef *)bytes.data(), (uInt)bytes.size());
}

// zlib framing (PNG) with window_bits 15, raw deflate (ZIP) with -15.
inline std::string deflate_bytes(const std::string &raw, int window_bits = 15, int level = 6) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, (uLong)raw.size()), '\0');
    z.next_in = (Bytef *)raw.data();
    z.avail_in = (uInt)raw.size();
    z.next_out = (Bytef *)out.data();
    z.avail_out = (uInt)out.size();
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// ---- PNG -----------------------------------------------------------------------

inline const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

inline std::string png_chunk(const std::string &type, const std::string &data, bool bad_crc = false) {
    uint32_t c = crc(type + data) ^ (bad_crc ? 0x5A5A5A5Au : 0);
    return be32((uint32_t)data.size()) + type + data + be32(c);
}

inline std::string png_ihdr(uint32_t w, uint32_t h, int depth, int color, int interlace = 0) {
    return png_chunk("IHDR", be32(w) + be32(h) + std::string{char(depth), char(color), 0, 0,
                                                             char(interlace)});
}

// Filters one row of `n` bytes against the row above with filter type `f` (0 to 4;
// any other value stores the row unchanged under that type byte).
inline std::string png_filter_row(const uint8_t *row, const uint8_t *above, size_t n, int bpp, int f) {
    std::string out(1, char(f));
    for (size_t i = 0; i < n; i++) {
        int a = i >= (size_t)bpp ? row[i - bpp] : 0, b = above[i];
        int c = i >= (size_t)bpp ? above[i - bpp] : 0, pred = 0;
        if (f == 1) pred = a;
        if (f == 2) pred = b;
        if (f == 3) pred = (a + b) / 2;
        if (f == 4) {
            int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
            pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        }
        out += char(row[i] - pred);
    }
    return out;
}

// The image data of packed rows, row y filtered with filters[y % filters.size()].
inline std::string png_filter_rows(const std::string &rows, size_t row_bytes, int bpp,
                                   const std::vector<int> &filters) {
    std::string out, zero(row_bytes, '\0');
    for (size_t y = 0; y * row_bytes < rows.size(); y++) {
        const uint8_t *row = (const uint8_t *)rows.data() + y * row_bytes;
        const uint8_t *above = y ? row - row_bytes : (const uint8_t *)zero.data();
        out += png_filter_row(row, above, row_bytes, bpp, filters[y % filters.size()]);
    }
    return out;
}

// A whole file: signature, IHDR, the chunks before the image data, the image data
// split over `parts` IDAT chunks, the chunks after it, IEND.
struct Png {
    uint32_t w = 1, h = 1;
    int depth = 8, color = 6, interlace = 0;
    std::string filtered;              // the image data before compression
    std::vector<std::string> before, after;
    int parts = 1;
};

inline std::string png_file(const Png &p) {
    std::string out = kPngSignature + png_ihdr(p.w, p.h, p.depth, p.color, p.interlace);
    for (auto &c : p.before) out += c;
    std::string z = deflate_bytes(p.filtered);
    size_t step = z.size() / p.parts + 1;
    for (size_t at = 0; at < z.size(); at += step) out += png_chunk("IDAT", z.substr(at, step));
    for (auto &c : p.after) out += c;
    return out + png_chunk("IEND", "");
}

// ---- ZIP -----------------------------------------------------------------------

struct ZipEntry {
    std::string name, data;
    int method = 8;       // 0 stored, 8 deflate, anything else as given
    uint16_t flags = 0;
    // Overrides of what the central record states (-1: the true value).
    int64_t stated_size = -1, packed_size = -1, crc = -1, local_offset = -1;
    uint32_t unix_mode = 0; // non-zero: made on Unix, with this file mode
};

inline std::string zip_file(const std::vector<ZipEntry> &entries, const std::string &comment = "",
                            int64_t directory_offset = -1) {
    std::string out, directory;
    for (const ZipEntry &e : entries) {
        std::string body = e.method == 8 ? deflate_bytes(e.data, -15) : e.data;
        uint32_t c = e.crc >= 0 ? (uint32_t)e.crc : crc(e.data);
        uint32_t packed = e.packed_size >= 0 ? (uint32_t)e.packed_size : (uint32_t)body.size();
        uint32_t size = e.stated_size >= 0 ? (uint32_t)e.stated_size : (uint32_t)e.data.size();
        uint32_t offset = e.local_offset >= 0 ? (uint32_t)e.local_offset : (uint32_t)out.size();
        std::string common = le16(20) + le16(e.flags) + le16((uint32_t)e.method) + le32(0) +
                             le32(c) + le32(packed) + le32(size) +
                             le16((uint32_t)e.name.size()) + le16(0);
        out += le32(0x04034B50) + common + e.name + body;
        directory += le32(0x02014B50) + le16(e.unix_mode ? 0x0314 : 20) + common + le16(0) +
                     le16(0) + le16(0) + le32(e.unix_mode << 16) + le32(offset) + e.name;
    }
    uint32_t at = directory_offset >= 0 ? (uint32_t)directory_offset : (uint32_t)out.size();
    uint32_t directory_size = (uint32_t)directory.size();
    out += directory;
    out += le32(0x06054B50) + le16(0) + le16(0) + le16((uint32_t)entries.size()) +
           le16((uint32_t)entries.size()) + le32(directory_size) + le32(at) +
           le16((uint32_t)comment.size()) + comment;
    return out;
}

} // namespace fixture
