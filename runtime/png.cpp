// PNG decoding on zlib's inflater. The image data is inflated a batch of rows at a
// time, so beside the output only one batch and the row above it are held.
#include "png.h"

#include "bytes.h"
#include "file_read.h"

#include <cstdlib>
#include <cstring>
#define ZLIB_CONST
#include <zlib.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// Turns a PNG in memory or on disk into rows of R, G, B, A bytes. One pass over the chunks
// collects the header, palette, transparency and total IDAT length into a Picture; once these are
// checked, a second walk hands the IDAT chunks to zlib as output is asked for. Each inflated row
// is unfiltered in place and then converted. Rows must go top to bottom, because a row's filter
// needs the rebuilt bytes of the row above. The side, colour and size checks come before the
// allocations, and the later arithmetic counts on them.
constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// Chunk types in the form rd_be32 gives for their four letters, so a type is compared as one
// number.
constexpr uint32_t kIHDR = 0x49484452, kPLTE = 0x504C5445, kTRNS = 0x74524E53,
                   kIDAT = 0x49444154, kIEND = 0x49454E44;
// Deflate can't expand a byte of input into more than 1032 bytes of output; image data
// that claims more than that (plus the stream's framing) can't unpack.
constexpr uint64_t kMaxInflateRatio = 1032;
// The aim for one batch, which png_decode turns into whole rows. It also keeps the count passed to
// fill well inside zlib's uInt avail_out.
constexpr size_t kBatchBytes = 256 * 1024;
// How much inflated data past the picture is still checked for a sound stream end.
constexpr uint64_t kTailCheck = 1 << 20;

// What gather learns from the chunks. It starts zeroed, apart from the palette's alpha, which
// png_decode sets to 255 first.
struct Picture {
    bool have_header;
    uint32_t width, height;
    int depth, color, interlace;
    uint8_t palette[256][4];
    // The number of entries PLTE defined; convert_row draws an index at or past it as opaque
    // black.
    uint32_t palette_count;
    bool grey_key, rgb_key;
    // Kept at the file's own sample depth, as convert_row compares before it scales or shortens a
    // sample. Grey uses key[0] alone.
    uint16_t key[3];
    uint64_t idat_bytes;
};

// Walks the chunks in file order from `pos`, calling `each(type, data, length)`; stops
// at IEND, at a chunk whose data and CRC would pass the end, or when under 12 bytes are
// left. Returns false when the walk has ended; `pos` is left after the chunk reported.
template <class Each> bool next_chunk(const uint8_t *data, size_t size, size_t &pos, Each &&each) {
    // `pos` must start at or below `size` and never passes it, so the subtraction can't wrap. The
    // 12 bytes are the length, type and CRC around the data: an IHDR at 8 with 13 bytes of data
    // leads to 8 + 12 + 13 = 33.
    while (size - pos >= 12) {
        uint32_t length = rd_be32(data + pos);
        // Compared with what is left, not added to `pos` first, so that a huge length can't wrap
        // the sum.
        if (length > size - pos - 12) return false;
        uint32_t type = rd_be32(data + pos + 4);
        if (type == kIEND) return false;
        const uint8_t *body = data + pos + 8;
        // Moved on before the callback runs, so a walk that stops here resumes at the following
        // chunk.
        pos += 12 + (size_t)length;
        if (each(type, body, length)) return true;
    }
    return false;
}

// The callback answers false for each chunk, so one call runs through the whole file. A repeated
// IHDR replaces the earlier one, while IDAT lengths add up.
void gather(const uint8_t *data, size_t size, Picture &p) {
    size_t pos = 8;
    next_chunk(data, size, pos, [&](uint32_t type, const uint8_t *body, uint32_t length) {
        if (type == kIHDR && length >= 13) {
            p.have_header = true;
            p.width = rd_be32(body);
            p.height = rd_be32(body + 4);
            p.depth = body[8];
            p.color = body[9];
            p.interlace = body[12];
        } else if (type == kPLTE) {
            // Bytes that don't make a whole entry are dropped: a length of 10 gives 3 entries.
            uint32_t count = length / 3 > 256 ? 256 : length / 3;
            // Copies three bytes of the four, leaving the entry's alpha as it was.
            for (uint32_t k = 0; k < count; k++) memcpy(p.palette[k], body + 3 * k, 3);
            if (count > p.palette_count) p.palette_count = count;
        } else if (type == kTRNS && p.have_header) {
            // Read by the colour type of the header met before it.
            if (p.color == 3) {
                // Entries past the end of a short tRNS keep their alpha of 255.
                uint32_t count = length > 256 ? 256 : length;
                for (uint32_t k = 0; k < count; k++) p.palette[k][3] = body[k];
            } else if (p.color == 0 && length >= 2) {
                p.grey_key = true;
                p.key[0] = rd_be16(body);
            } else if (p.color == 2 && length >= 6) {
                p.rgb_key = true;
                for (int k = 0; k < 3; k++) p.key[k] = rd_be16(body + 2 * k);
            }
        } else if (type == kIDAT) {
            p.idat_bytes += length;
        }
        return false;
    });
}

int channels_of(int color) {
    switch (color) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    case 6: return 4;
    }
    return 0;
}

// Grey and palette pictures may pack several samples into a byte. The other types must have 8 or
// 16 bits, and convert_row relies on that: its branches for them take a depth other than 8 as 16.
bool accepted(int color, int depth) {
    bool wide = depth == 8 || depth == 16;
    bool any = wide || depth == 1 || depth == 2 || depth == 4;
    switch (color) {
    case 0:
    case 3: return any;
    case 2:
    case 4:
    case 6: return wide;
    }
    return false;
}

// Feeds the IDAT chunks, one after another, to one inflate stream.
struct ImageStream {
    const uint8_t *data;
    // `pos` is this walk's own place, separate from gather's: it starts again at 8 and rests after
    // the chunk being inflated.
    size_t size, pos;
    z_stream z;
    bool ended;

    // Fills `out` whole; false when the stream fails or ends first.
    bool fill(uint8_t *out, size_t count) {
        z.next_out = out;
        z.avail_out = (uInt)count;
        while (z.avail_out) {
            // A new chunk is fetched only when the last is used up, so the compressed data may
            // break anywhere between chunks. An empty IDAT leaves avail_in at 0; inflate then
            // answers Z_BUF_ERROR, which is let through, and the next turn fetches another chunk.
            if (!z.avail_in && !refill()) return false;
            int r = inflate(&z, Z_NO_FLUSH);
            if (r == Z_STREAM_END) {
                ended = true;
                // A stream that ends exactly on the last wanted byte still counts as filled.
                return z.avail_out == 0;
            }
            if (r != Z_OK && r != Z_BUF_ERROR) return false;
        }
        return true;
    }

    // Past the picture's bytes the stream must still end soundly (Adler-32 included),
    // as far as kTailCheck bytes of surplus; beyond that the rest is not looked at.
    bool end_is_sound() {
        uint8_t scratch[4096];
        uint64_t surplus = 0;
        // The last fill returns once its output is full, perhaps before zlib has read the
        // checksum. Inflating goes on into scratch space until the end is met; zlib compares the
        // Adler-32 itself and reports a mismatch as an error code.
        while (!ended) {
            z.next_out = scratch;
            z.avail_out = sizeof scratch;
            if (!z.avail_in && !refill()) return false;
            int r = inflate(&z, Z_NO_FLUSH);
            if (r == Z_STREAM_END) ended = true;
            else if (r != Z_OK && r != Z_BUF_ERROR) return false;
            surplus += sizeof scratch - z.avail_out;
            if (surplus > kTailCheck) return true;
        }
        return true;
    }

    // Moves zlib's input to the next IDAT, passing over other chunks. Nothing is copied: zlib
    // reads from `data` directly, so that block must outlive the stream.
    bool refill() {
        const uint8_t *body = nullptr;
        uint32_t length = 0;
        bool more = next_chunk(data, size, pos, [&](uint32_t type, const uint8_t *b, uint32_t n) {
            if (type != kIDAT) return false;
            body = b;
            length = n;
            return true;
        });
        if (!more) return false;
        z.next_in = body;
        z.avail_in = length;
        return true;
    }
};

// Rebuilds one filtered row in place from the row above it (`prior`).
template <int Bpp> void unfilter_fixed(uint8_t *row, const uint8_t *prior, size_t n, int filter) {
    switch (filter) {
    case 1:
        // The first pixel has no left neighbour, which counts as 0, so its bytes are already
        // right. The loop must run upwards, since row[i - Bpp] has to be rebuilt before it is
        // used.
        for (size_t i = Bpp; i < n; i++) row[i] = (uint8_t)(row[i] + row[i - Bpp]);
        break;
    case 2:
        for (size_t i = 0; i < n; i++) row[i] = (uint8_t)(row[i] + prior[i]);
        break;
    case 3:
        for (size_t i = 0; i < Bpp && i < n; i++) row[i] = (uint8_t)(row[i] + (prior[i] >> 1));
        // The sum is made in int and keeps its carry: 200 and 101 average to 150.
        for (size_t i = Bpp; i < n; i++)
            row[i] = (uint8_t)(row[i] + ((row[i - Bpp] + prior[i]) >> 1));
        break;
    case 4:
        // With nothing to the left, a and c are 0 and the Paeth choice always comes out as the
        // byte above.
        for (size_t i = 0; i < Bpp && i < n; i++) row[i] = (uint8_t)(row[i] + prior[i]);
        for (size_t i = Bpp; i < n; i++) {
            int a = row[i - Bpp], b = prior[i], c = prior[i - Bpp];
            // The distances of a + b - c from a, b and c, with the terms cancelled. For a = 10, b
            // = 20, c = 12 they are 8, 2 and 6, so b is the prediction. A tie goes to a first,
            // then b.
            int pa = abs(b - c), pb = abs(a - c), pc = abs(a + b - 2 * c);
            int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
            row[i] = (uint8_t)(row[i] + pred);
        }
        break;
    default: break; // 0 and unknown filters leave the bytes as they are
    }
}

#ifdef __SSE2__
// Sub, Average and Paeth run along the row one pixel after another; for pixels of 3 to
// 8 bytes a whole pixel goes at once, in 16-bit lanes. Up stays on the byte loop, which
// the compiler vectorises.
template <int Bpp> __m128i load_pixel(const uint8_t *p) {
    uint64_t v = 0;
    // Copies exactly Bpp bytes, so the last pixel doesn't read past the row; the unused lanes stay
    // 0.
    memcpy(&v, p, Bpp);
    return _mm_unpacklo_epi8(_mm_cvtsi64_si128((long long)v), _mm_setzero_si128());
}
template <int Bpp> void store_pixel(uint8_t *p, __m128i lanes) {
    // The pack saturates, so lanes are first cut to 8 bits to make sums wrap as bytes do. Only Bpp
    // bytes are written, because the next pixel is still filtered.
    uint64_t v = (uint64_t)_mm_cvtsi128_si64(
        _mm_packus_epi16(_mm_and_si128(lanes, _mm_set1_epi16(0xFF)), _mm_setzero_si128()));
    memcpy(p, &v, Bpp);
}
// SSE2 has no 16-bit absolute value. The differences here lie within -510 to 510, so the negation
// can't overflow.
inline __m128i abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }
inline __m128i pick(__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// Takes filters 1 and 3, and treats any other as Paeth, so the caller must pass just 1, 3 or 4.
// `n` must be a multiple of Bpp, which holds because pixels of 3 bytes or more fill their rows
// exactly. `a` and `c`, the pixels left and upper left, start at 0.
template <int Bpp> void unfilter_pixels(uint8_t *row, const uint8_t *prior, size_t n, int filter) {
    __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
    const __m128i mask = _mm_set1_epi16(0xFF);
    for (size_t i = 0; i < n; i += Bpp) {
        __m128i x = load_pixel<Bpp>(row + i);
        __m128i b = load_pixel<Bpp>(prior + i);
        __m128i pred;
        if (filter == 1) {
            pred = a;
        } else if (filter == 3) {
            pred = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
        } else {
            __m128i pa = abs16(_mm_sub_epi16(b, c)), pb = abs16(_mm_sub_epi16(a, c));
            __m128i pc = abs16(_mm_sub_epi16(_mm_add_epi16(a, b), _mm_add_epi16(c, c)));
            __m128i least = _mm_min_epi16(_mm_min_epi16(pa, pb), pc);
            // The b-or-c choice is made first and a is laid over it, which gives ties the same
            // order as the byte loop.
            pred = pick(_mm_cmpeq_epi16(pb, least), b, c);
            pred = pick(_mm_cmpeq_epi16(pa, least), a, pred);
        }
        a = _mm_and_si128(_mm_add_epi16(x, pred), mask);
        store_pixel<Bpp>(row + i, a);
        c = b;
    }
}
#endif

void unfilter(uint8_t *row, const uint8_t *prior, size_t n, int bpp, int filter) {
#ifdef __SSE2__
    if (filter == 1 || filter == 3 || filter == 4) {
        switch (bpp) {
        case 3: unfilter_pixels<3>(row, prior, n, filter); return;
        case 4: unfilter_pixels<4>(row, prior, n, filter); return;
        case 6: unfilter_pixels<6>(row, prior, n, filter); return;
        case 8: unfilter_pixels<8>(row, prior, n, filter); return;
        }
    }
#endif
    // The accepted formats give 1, 2, 3, 4, 6 or 8 bytes, so the default case is 8.
    switch (bpp) {
    case 1: unfilter_fixed<1>(row, prior, n, filter); break;
    case 2: unfilter_fixed<2>(row, prior, n, filter); break;
    case 3: unfilter_fixed<3>(row, prior, n, filter); break;
    case 4: unfilter_fixed<4>(row, prior, n, filter); break;
    case 6: unfilter_fixed<6>(row, prior, n, filter); break;
    default: unfilter_fixed<8>(row, prior, n, filter); break;
    }
}

// Sample x of a row packed below 8 bits, most significant bits first.
inline unsigned packed(const uint8_t *src, uint32_t x, int depth) {
    // At depth 2, sample 5 starts at bit 10: byte 1, shifted right by 8 - 2 - 2 = 4, masked with
    // 3.
    uint32_t bit = x * (uint32_t)depth;
    return (src[bit >> 3] >> (8 - depth - (bit & 7))) & ((1u << depth) - 1);
}

void convert_row(const Picture &p, const uint8_t *src, uint8_t *dst) {
    const uint32_t w = p.width;
    const int d = p.depth;
    switch (p.color) {
    case 6:
        if (d == 8) {
            memcpy(dst, src, (size_t)w * 4);
        } else {
            // Samples are big-endian, so the even offsets hold the high bytes.
            for (uint32_t x = 0; x < w; x++)
                for (int k = 0; k < 4; k++) dst[4 * x + k] = src[8 * x + 2 * k];
        }
        break;
    case 4:
        for (uint32_t x = 0; x < w; x++) {
            uint8_t g = d == 8 ? src[2 * x] : src[4 * x];
            uint8_t a = d == 8 ? src[2 * x + 1] : src[4 * x + 2];
            dst[4 * x] = dst[4 * x + 1] = dst[4 * x + 2] = g;
            dst[4 * x + 3] = a;
        }
        break;
    case 2:
        for (uint32_t x = 0; x < w; x++) {
            unsigned s[3];
            for (int k = 0; k < 3; k++) {
                s[k] = d == 8 ? src[3 * x + k] : rd_be16(src + 6 * x + 2 * k);
                dst[4 * x + k] = (uint8_t)(d == 8 ? s[k] : s[k] >> 8);
            }
            // All 16 bits are compared: a sample that shares just the key's high byte stays
            // opaque.
            bool keyed = p.rgb_key && s[0] == p.key[0] && s[1] == p.key[1] && s[2] == p.key[2];
            dst[4 * x + 3] = keyed ? 0 : 255;
        }
        break;
    case 0:
        for (uint32_t x = 0; x < w; x++) {
            unsigned v;
            uint8_t g;
            if (d == 16) {
                v = rd_be16(src + 2 * x);
                g = (uint8_t)(v >> 8);
            } else if (d == 8) {
                v = g = src[x];
            } else {
                v = packed(src, x, d);
                // Stretches the sample to 0..255: at depth 2, the value 2 becomes 2 * 255 / 3 =
                // 170. `v` stays unscaled for the key test.
                g = (uint8_t)(v * 255 / ((1u << d) - 1));
            }
            dst[4 * x] = dst[4 * x + 1] = dst[4 * x + 2] = g;
            dst[4 * x + 3] = p.grey_key && v == p.key[0] ? 0 : 255;
        }
        break;
    case 3:
        for (uint32_t x = 0; x < w; x++) {
            unsigned i = d == 16 ? src[2 * x] : d == 8 ? src[x] : packed(src, x, d);
            static const uint8_t black[4] = {0, 0, 0, 255};
            memcpy(dst + 4 * x, i < p.palette_count ? p.palette[i] : black, 4);
        }
        break;
    }
}

} // namespace

uint8_t *png_decode(const uint8_t *data, size_t size, uint32_t *width, uint32_t *height,
                    char *error, size_t error_size) {
    if (!data || size < 8 || memcmp(data, kSignature, 8) != 0) {
        file_read_error(error, error_size, "not a PNG");
        return nullptr;
    }
    if (size < 20) {
        file_read_error(error, error_size, "no size");
        return nullptr;
    }
    Picture p{};
    for (auto &entry : p.palette) entry[3] = 255;
    gather(data, size, p);

    if (!p.have_header || p.width < 1 || p.width > PNG_MAX_SIDE || p.height < 1 ||
        p.height > PNG_MAX_SIDE) {
        file_read_error(error, error_size, "no size");
        return nullptr;
    }
    if (p.interlace != 0) {
        file_read_error(error, error_size, "interlaced (save it again without interlacing)");
        return nullptr;
    }
    if (!accepted(p.color, p.depth)) {
        file_read_error(error, error_size, "color type %d, %d bits", p.color, p.depth);
        return nullptr;
    }

    // Every product below is bounded by the side limit, and checked all the same.
    const int channels = channels_of(p.color);
    uint64_t row_bits, out_bytes, image_bytes;
    if (!size_mul(p.width, (uint64_t)(channels * p.depth), &row_bits) ||
        !size_mul((uint64_t)p.width * p.height, 4, &out_bytes)) {
        file_read_error(error, error_size, "no size");
        return nullptr;
    }
    // Packed rows are rounded up to whole bytes: 5 pixels of 1 bit take 1 byte. The stride adds
    // the filter byte in front of each row.
    const size_t row_bytes = (size_t)((row_bits + 7) / 8);
    const size_t stride = row_bytes + 1;
    if (!size_mul(stride, p.height, &image_bytes) ||
        out_bytes > SIZE_MAX) {
        file_read_error(error, error_size, "no size");
        return nullptr;
    }
    // Refuses a large claimed size before anything is allocated for it. 100 IDAT bytes allow
    // 107,296; a 200 x 200 picture of 8-bit RGBA needs 200 * 801 = 160,200 and is turned down.
    if (p.idat_bytes * kMaxInflateRatio + 4096 < image_bytes) {
        file_read_error(error, error_size, "its data doesn't unpack");
        return nullptr;
    }
    // The filters' distance to the left neighbour, which is 1 byte when pixels are smaller than
    // that.
    const int bpp = channels * p.depth / 8 > 0 ? channels * p.depth / 8 : 1;
    // A 1920-pixel row of 8-bit RGBA has a stride of 7,681, giving 34 rows; the widest 16-bit RGBA
    // row, 131,073 bytes, gives 1.
    size_t batch_rows = kBatchBytes / stride;
    if (batch_rows < 1) batch_rows = 1;
    if (batch_rows > p.height) batch_rows = p.height;

    uint8_t *out = (uint8_t *)malloc((size_t)out_bytes);
    uint8_t *batch = (uint8_t *)malloc(batch_rows * stride);
    // Zeroed, as the filters take the row above the first to be all 0.
    uint8_t *above = (uint8_t *)calloc(1, row_bytes);
    // The zeroed z_stream selects zlib's own allocator and has no input, so the first fill fetches
    // a chunk. It is declared before the first goto, which may not jump over an initialisation.
    ImageStream s{data, size, 8, {}, false};
    bool ok = false, stream_open = false;
    if (!out || !batch || !above) {
        file_read_error(error, error_size, "can't be read");
        goto done;
    }
    if (inflateInit(&s.z) != Z_OK) {
        file_read_error(error, error_size, "can't be read");
        goto done;
    }
    stream_open = true;
    for (uint32_t y = 0; y < p.height;) {
        size_t rows = p.height - y < batch_rows ? p.height - y : batch_rows;
        if (!s.fill(batch, rows * stride)) {
            file_read_error(error, error_size, "its data doesn't unpack");
            goto done;
        }
        const uint8_t *prior = above;
        for (size_t r = 0; r < rows; r++, y++) {
            uint8_t *row = batch + r * stride;
            // Works inside the batch, so `prior` is the rebuilt row before this one; row[0] is the
            // filter number.
            unfilter(row + 1, prior, row_bytes, bpp, row[0]);
            convert_row(p, row + 1, out + (size_t)y * p.width * 4);
            prior = row + 1;
        }
        // The next fill overwrites the batch, so its last rebuilt row is saved first.
        memcpy(above, prior, row_bytes);
    }
    if (!s.end_is_sound()) {
        file_read_error(error, error_size, "its data doesn't unpack");
        goto done;
    }
    ok = true;

done:
    // inflateEnd may follow only a successful inflateInit, hence the flag; free accepts the null
    // of a failed allocation.
    if (stream_open) inflateEnd(&s.z);
    free(batch);
    free(above);
    if (!ok) {
        free(out);
        return nullptr;
    }
    *width = p.width;
    *height = p.height;
    return out;
}

uint8_t *png_load(const char *path, uint32_t *width, uint32_t *height, char *error,
                  size_t error_size) {
    size_t size = 0;
    uint8_t *data = (uint8_t *)file_read_all(path, &size);
    if (!data) {
        file_read_error(error, error_size, "not a PNG");
        return nullptr;
    }
    // The picture is a block of its own, so the file's bytes can be freed whether decoding worked
    // or not.
    uint8_t *picture = png_decode(data, size, width, height, error, error_size);
    free(data);
    return picture;
}
