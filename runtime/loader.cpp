// The NSO module loader. A module is read whole, checked and unpacked into host
// buffers first; only a module that passed every check is copied into its guest
// image, and its relocations can then only write words of that image that hold no
// table the loader or the lookups read afterwards.
#include "loader.h"

#include "bytes.h"
#include "crash.h"
#include "dispatch.h"
#include "layout.h"
#include "log.h"
#include "plat.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Places the guest's modules, main first and then sdk, at their fixed addresses and binds their
// imports. load_one turns a file into a Parsed, copies it into the guest image, fills g_modules
// and s_tables and builds a name index. relocate runs only once every module is in place, because
// an import of one may be defined in another. It writes without checking, relying on the checks of
// parse_module, so the two must walk the relocation tables in the same way. The lookups by name
// and address read symbols and names straight from the guest image. loader_validate and
// loader_lz4_decode work on host buffers alone.
GuestModule g_modules[LOADER_MAX_MODULES];
// Set to index + 1 as each module lands in its slot, so the entries below it are filled. Name and
// address lookups stop at this count.
int g_nmodules;

namespace {

constexpr uint64_t kImageAlign = 0x4000;
constexpr size_t kHeaderSize = 0x100;
// AArch64 ELF relocation types. The first three store a symbol's address plus the addend and are
// handled alike; kRelative stores the image base plus the addend and needs no symbol.
constexpr uint32_t kAbs64 = 257, kGlobDat = 1025, kJumpSlot = 1026, kRelative = 1027;
constexpr size_t kSymSize = 24, kRelaSize = 24;

// A module's file name and place. The index into kSlots is also the index into g_modules, s_tables
// and s_index, and it sets the order of loading and of symbol search.
struct Slot {
    const char *name;
    uint64_t base, limit; // the image must end at or below limit
};
// sdk ends where the host stubs begin; main may reach the window's end.
const Slot kSlots[LOADER_MAX_MODULES] = {{"main", GUEST_MAIN_BASE, GUEST_WINDOW_HI},
                                         {"sdk", GUEST_SDK_BASE, GUEST_STUB_BASE}};

// ---- LZ4 block decoding ----------------------------------------------------------

// No input byte produces more than 255 output bytes (a match length byte of 255).
constexpr uint64_t kLz4MaxRatio = 255;

inline void copy8(uint8_t *d, const uint8_t *s) { memcpy(d, s, 8); }
inline void copy16(uint8_t *d, const uint8_t *s) { memcpy(d, s, 16); }

// A length of 15 goes on in the following bytes, each 255 adding and continuing;
// false when the input ends first.
inline bool extend_length(const uint8_t *in, size_t n, size_t *ip, size_t *length) {
    unsigned b;
    // A length of 15 followed by bytes 255 and 10 becomes 15 + 255 + 10 = 280. A byte of 0 is a
    // valid end and leaves the length at 15.
    do {
        if (*ip >= n) return false;
        b = in[(*ip)++];
        *length += b;
    } while (b == 255);
    return true;
}

// kWrite false only counts what would be produced, so that a segment's size can be
// checked before any memory is taken for it. Copies may run up to 16 bytes past
// what a step produces, but only when that still lies within the capacity; later
// steps overwrite those bytes.
template <bool kWrite>
size_t lz4_run(const uint8_t *in, size_t n, uint8_t *out, size_t cap) {
    // ip <= n and op <= cap hold at every step, so the differences n - ip and cap - op never wrap.
    // Malformed or cut input has no error code: the run returns the count reached, and the caller
    // compares it with the size it expects.
    size_t ip = 0, op = 0;
    while (ip < n) {
        unsigned token = in[ip++];
        // The high four bits count literals, the low four give the match length less 4. Token 0x53
        // means 5 literals, then a match of 3 + 4 = 7 bytes.
        size_t lit = token >> 4;
        // The common short sequence, with room on both sides for fixed-size copies:
        // at most 14 literals and a match of at most 18 bytes.
        if (kWrite && lit < 15 && (token & 15) < 15 && n - ip >= 32 && cap - op >= 64) {
            // Copies 16 bytes whatever lit is. The furthest write of this path ends at 14 literals
            // + 24 match bytes = 38 past op, within the 64 asked for above; the input used is at
            // most 14 + 2 bytes of the 32.
            copy16(out + op, in + ip);
            ip += lit;
            op += lit;
            size_t offset = in[ip] | (size_t)in[ip + 1] << 8;
            ip += 2;
            size_t len = (token & 15) + 4;
            if (offset == 0 || offset > op) return op;
            uint8_t *d = out + op;
            // Each copy reads only bytes already written, and as few as possible
            // of those just stored: reading them back at once stalls the processor.
            if (offset >= 16) {
                copy16(d, d - offset);
                if (len > 16) copy8(d + 16, d + 16 - offset);
                op += len;
                continue;
            }
            if (offset >= 8) {
                copy8(d, d - offset);
                copy8(d + 8, d + 8 - offset);
                if (len > 16) copy8(d + 16, d + 16 - offset);
                op += len;
                continue;
            }
            // Below 8 even a word copy would read bytes not yet written, so this goes byte by
            // byte. Offset 1 repeats the last byte len times.
            for (size_t i = 0; i < len; i++) d[i] = d[i - offset];
            op += len;
            continue;
        }
        // Only a nibble of exactly 15 has extension bytes. Both limits on the next line are tested
        // after the extension, when lit has its full value.
        if (lit == 15 && !extend_length(in, n, &ip, &lit)) return op;
        if (lit > cap - op || lit > n - ip) return op;
        if (kWrite) {
            if (lit <= 16 && n - ip >= 16 && cap - op >= 16)
                copy16(out + op, in + ip);
            else
                memcpy(out + op, in + ip, lit);
        }
        ip += lit;
        op += lit;
        if (ip >= n) return op; // the last sequence carries literals only
        if (n - ip < 2) return op;
        size_t offset = in[ip] | (size_t)in[ip + 1] << 8;
        ip += 2;
        size_t len = token & 15;
        if (len == 15 && !extend_length(in, n, &ip, &len)) return op;
        len += 4;
        // Offset 0 names no earlier byte: the format does not allow it.
        if (offset == 0 || offset > op || len > cap - op) return op;
        if (kWrite) {
            uint8_t *d = out + op;
            size_t i = 0;
            // The word loops below step by 8 or 16 and may overrun len by up to 15 bytes, so they
            // need 16 spare bytes after the match.
            if (cap - op - len >= 16) {
                size_t distance = offset;
                // The distance becomes the smallest multiple of the offset that is at least 8,
                // which keeps the pattern in phase. Offset 3 gives 3 * (10 / 3) = 9: nine bytes
                // are copied singly, then words are read from 9 back.
                if (offset < 8) {
                    // Repeat the first whole periods by bytes; from a distance of 8 on,
                    // a word copy reads only bytes already written.
                    distance = offset * ((8 + offset - 1) / offset);
                    size_t first = len < distance ? len : distance;
                    for (; i < first; i++) d[i] = d[i - offset];
                }
                if (distance >= 16)
                    for (; i < len; i += 16) copy16(d + i, d + i - distance);
                else
                    for (; i < len; i += 8) copy8(d + i, d + i - distance);
            } else {
                // Too near the end of the buffer for an overrun, so each byte is stored singly.
                // Going forwards matters: when offset < len, later bytes are read from ones this
                // loop has just written.
                for (; i < len; i++) d[i] = d[i - offset];
            }
        }
        op += len;
    }
    return op;
}

// ---- Reading a module ------------------------------------------------------------

// The readable bytes of an image: its segments as they are or will be in memory. A
// table must lie wholly inside one of them; gaps and bss hold none.
struct Image {
    // One run of bytes at an image offset. The bytes are borrowed, from the file buffer, a decoded
    // segment or guest memory, and the Image must not be used after that storage goes.
    struct Part {
        uint64_t offset, size;
        const uint8_t *bytes;
    };
    Part parts[3];
    int count;
    uint64_t size; // with bss

    // Null unless the whole range lies in one part. Comparing by subtraction keeps a huge offset
    // or length from wrapping past the test. A length of 0 right at a part's end still gives a
    // pointer.
    const uint8_t *at(uint64_t offset, uint64_t length) const {
        for (int i = 0; i < count; i++) {
            const Part &p = parts[i];
            if (offset >= p.offset && offset - p.offset <= p.size && length <= p.size - (offset - p.offset))
                return p.bytes + (offset - p.offset);
        }
        return nullptr;
    }
    // A text ended by its NUL inside one part, else null.
    const char *text(uint64_t offset) const {
        for (int i = 0; i < count; i++) {
            const Part &p = parts[i];
            if (offset < p.offset || offset - p.offset >= p.size) continue;
            const uint8_t *s = p.bytes + (offset - p.offset);
            return memchr(s, 0, p.size - (offset - p.offset)) ? reinterpret_cast<const char *>(s) : nullptr;
        }
        return nullptr;
    }
};

struct Segment {
    // Offsets and sizes as the header states them. stored_size is used only for a compressed
    // segment; otherwise the file holds mem_size bytes.
    uint32_t file_offset, mem_offset, mem_size, stored_size;
    bool compressed;
};

// What the dynamic section names, as image offsets.
struct Tables {
    uint64_t dynamic;
    // Presence needs flags of its own because 0 is a possible image offset. The relocation tables
    // have none: a size too small for one entry means there is no table.
    bool has_init, has_fini, has_init_array, has_fini_array, has_symtab, has_strtab, has_hash;
    uint64_t init, fini, init_array, init_array_size, fini_array, fini_array_size;
    // nsyms does not come from a dynamic entry. parse_module fills it from the hash table, and it
    // stays 0 without one.
    uint64_t symtab, strtab, hash, nsyms;
    uint64_t rela, rela_size, jmprel, jmprel_size, relr, relr_size;
};

// Half open: lo is inside, hi is not. `what` names the table in the refusal message.
struct Range {
    uint64_t lo, hi;
    const char *what;
};

struct Parsed {
    Segment seg[3];
    uint64_t bss_size;
    Image image;
    Tables t;
    uint8_t *owned[3]; // decoded segments; uncompressed ones point into the file
};

// Frees the decoded segments only, after which image.parts may point at freed memory. The numbers
// in seg and t stay usable, and a second call does nothing.
void free_parsed(Parsed *p) {
    for (uint8_t *&b : p->owned) {
        free(b);
        b = nullptr;
    }
}

struct Reason {
    char *text;
    size_t size;
    // Always returns false, so that a failed check can write its message and leave in one return
    // statement.
    bool fail(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, format);
        vsnprintf(text, size, format, ap);
        va_end(ap);
        return false;
    }
};

bool read_tables(const Image &img, uint64_t dynamic, Tables *t, const char *path, Reason &r) {
    // Tables the module does not name stay 0 with their flags false. Values are only collected
    // here; parse_module and check_relocations test them later.
    memset(t, 0, sizeof *t);
    t->dynamic = dynamic;
    // Entries are 16 bytes, a tag and a value, and tag 0 ends the list. A list without that end
    // stops at the edge of its segment, where at() gives null. If a tag comes twice, the later
    // value wins.
    for (uint64_t i = 0;; i++) {
        uint64_t at;
        const uint8_t *e = size_add(dynamic, i * 16, &at) ? img.at(at, 16) : nullptr;
        if (!e) return r.fail("cannot load %s: the dynamic section at %#llx runs out of the image", path,
                              (unsigned long long)dynamic);
        int64_t tag = (int64_t)rd_le64(e);
        uint64_t value = rd_le64(e + 8);
        if (tag == 0) return true;
        switch (tag) {
        // The case numbers are the standard ELF DT_ tags, such as 5 for DT_STRTAB and 7 for
        // DT_RELA. Unknown tags are passed over.
        case 2: t->jmprel_size = value; break;
        case 4: t->hash = value, t->has_hash = true; break;
        case 5: t->strtab = value, t->has_strtab = true; break;
        case 6: t->symtab = value, t->has_symtab = true; break;
        case 7: t->rela = value; break;
        case 8: t->rela_size = value; break;
        case 12: t->init = value, t->has_init = true; break;
        case 13: t->fini = value, t->has_fini = true; break;
        case 23: t->jmprel = value; break;
        case 25: t->init_array = value, t->has_init_array = true; break;
        case 26: t->fini_array = value, t->has_fini_array = true; break;
        case 27: t->init_array_size = value; break;
        case 28: t->fini_array_size = value; break;
        case 35: t->relr_size = value; break;
        case 36: t->relr = value; break;
        default: break;
        }
    }
}

bool in_image(const Image &img, uint64_t offset, uint64_t length) {
    // Unlike Image::at, this accepts bss and gaps: such ranges are written or used only once the
    // image is in guest memory, where they exist.
    uint64_t end;
    return size_add(offset, length, &end) && end <= img.size;
}

// A relocation's target word must lie in the image and outside every table that is
// read after relocations begin (their own entries, the symbols and their names), so
// that no relocation can change what a later one does or what a lookup reads.
bool check_target(const Image &img, const Range *keep, int nkeep, uint64_t target, const char *table, uint64_t entry,
                  const char *path, Reason &r) {
    if (!in_image(img, target, 8))
        return r.fail("cannot load %s: %s entry %llu writes at %#llx, outside the image (%#llx bytes)", path, table,
                      (unsigned long long)entry, (unsigned long long)target, (unsigned long long)img.size);
    // Any shared byte counts as a hit. With a table at 0x1000, a target of 0xFF8 ends just before
    // it and passes, while 0xFF9 reaches 0x1001 and is refused. The sum cannot wrap, since
    // in_image has passed the same eight bytes.
    for (int i = 0; i < nkeep; i++)
        if (target < keep[i].hi && target + 8 > keep[i].lo)
            return r.fail("cannot load %s: %s entry %llu writes at %#llx, into the %s", path, table,
                          (unsigned long long)entry, (unsigned long long)target, keep[i].what);
    return true;
}

bool check_relocations(const Image &img, const Tables &t, const char *path, const char *name, Reason &r) {
    // Room for the most there can be: three relocation tables, the symbols and their names. A
    // further protected table needs a larger array.
    Range keep[5];
    int nkeep = 0;
    // Counts are rounded down to whole entries, and relocate divides the same way, so both see the
    // same entries.
    uint64_t relr_count = t.relr_size / 8;
    uint64_t rela_count = t.rela_size >= kRelaSize ? t.rela_size / kRelaSize : 0;
    uint64_t jmprel_count = t.jmprel_size >= kRelaSize ? t.jmprel_size / kRelaSize : 0;
    if (relr_count && !img.at(t.relr, relr_count * 8))
        return r.fail("cannot load %s: the RELR table at %#llx lies outside the image", path,
                      (unsigned long long)t.relr);
    if (rela_count && !img.at(t.rela, rela_count * kRelaSize))
        return r.fail("cannot load %s: the RELA table at %#llx lies outside the image", path,
                      (unsigned long long)t.rela);
    if (jmprel_count && !img.at(t.jmprel, jmprel_count * kRelaSize))
        return r.fail("cannot load %s: the JMPREL table at %#llx lies outside the image", path,
                      (unsigned long long)t.jmprel);
    if (relr_count) keep[nkeep++] = {t.relr, t.relr + relr_count * 8, "RELR table"};
    if (rela_count) keep[nkeep++] = {t.rela, t.rela + rela_count * kRelaSize, "RELA table"};
    if (jmprel_count) keep[nkeep++] = {t.jmprel, t.jmprel + jmprel_count * kRelaSize, "JMPREL table"};
    if (t.nsyms) {
        keep[nkeep++] = {t.symtab, t.symtab + t.nsyms * kSymSize, "symbol table"};
        // The string table's size is not read, so its protected end is found as the end of the
        // furthest symbol name. text() cannot give null here because parse_module has already
        // checked every name.
        uint64_t end = t.strtab;
        for (uint64_t i = 0; i < t.nsyms; i++) {
            uint64_t name_at = t.strtab + rd_le32(img.at(t.symtab + i * kSymSize, kSymSize));
            end = std::max(end, name_at + strlen(img.text(name_at)) + 1);
        }
        keep[nkeep++] = {t.strtab, end, "symbol names"};
    }

    // RELR packs the addresses of words that need the base added. An even entry is such an
    // address; an odd entry is a bitmap of the 63 words that follow the current position.
    bool have_position = false;
    uint64_t position = 0;
    for (uint64_t i = 0; i < relr_count; i++) {
        uint64_t entry = rd_le64(img.at(t.relr + i * 8, 8));
        if ((entry & 1) == 0) {
            if (!check_target(img, keep, nkeep, entry, "RELR", i, path, r)) return false;
            position = entry + 8;
            have_position = true;
            continue;
        }
        if (!have_position)
            return r.fail("cannot load %s: RELR entry %llu is a bitmap before any address", path,
                          (unsigned long long)i);
        // Bit 0 only marks a bitmap, so bit 1 stands for the word at position. After address
        // 0x1000 the position is 0x1008; bitmap 0xB then has bits 1 and 3 set and names 0x1008 and
        // 0x1018.
        for (int bit = 1; bit < 64; bit++) {
            if (!(entry >> bit & 1)) continue;
            uint64_t target;
            // An overflowing address is pinned to the largest value, which check_target refuses as
            // outside the image.
            if (!size_add(position, (uint64_t)(bit - 1) * 8, &target)) target = UINT64_MAX;
            if (!check_target(img, keep, nkeep, target, "RELR", i, path, r)) return false;
        }
        // A bitmap moves on by 63 words whatever bits are set: from 0x1008 to 0x1200. Overflow is
        // no error by itself, only if a later bitmap names a word there.
        if (!size_add(position, 63 * 8, &position)) position = UINT64_MAX;
    }

    struct {
        const char *label;
        uint64_t table, count;
    } lists[2] = {{"RELA", t.rela, rela_count}, {"JMPREL", t.jmprel, jmprel_count}};
    for (const auto &list : lists) {
        for (uint64_t i = 0; i < list.count; i++) {
            const uint8_t *e = img.at(list.table + i * kRelaSize, kRelaSize);
            uint64_t offset = rd_le64(e), info = rd_le64(e + 8);
            // The low half of info is the type, the high half the symbol index.
            uint32_t type = (uint32_t)info, sym = (uint32_t)(info >> 32);
            if (type == kAbs64 || type == kGlobDat || type == kJumpSlot) {
                // With no symbols at all, every entry that needs one is refused here, so resolve
                // only gets indexes below nsyms.
                if (sym >= t.nsyms)
                    return r.fail("cannot load %s: %s entry %llu names symbol %u, beyond the %llu symbols", path,
                                  list.label, (unsigned long long)i, sym, (unsigned long long)t.nsyms);
            } else if (type != kRelative) {
                return r.fail("%s: reloc type %u", name, type);
            }
            if (!check_target(img, keep, nkeep, offset, list.label, i, path, r)) return false;
        }
    }
    return true;
}

// Checks and unpacks a module file; on success `out` holds the image as it will be
// copied into guest memory (the caller frees it with free_parsed).
bool parse_module(const uint8_t *bytes, size_t size, int index, const char *path, Parsed *out, Reason &r) {
    // Clears owned before any check can fail, so free_parsed may be called after every outcome.
    memset(out, 0, sizeof *out);
    const Slot &slot = kSlots[index];
    if (size < 4 || memcmp(bytes, "NSO0", 4) != 0) return r.fail("cannot load %s: not an NSO module", path);
    if (size < kHeaderSize)
        return r.fail("cannot load %s: the header is cut short (%zu of %zu bytes)", path, size, kHeaderSize);
    uint32_t flags = rd_le32(bytes + 0x0C);
    for (int i = 0; i < 3; i++) {
        Segment &s = out->seg[i];
        // Each segment has a 16-byte header record from 0x10 on, while the stored sizes lie apart
        // at 0x60. The bss size read below is the fourth word of the last record, 0x30 + 0xC =
        // 0x3C.
        s.file_offset = rd_le32(bytes + 0x10 + 0x10 * i);
        s.mem_offset = rd_le32(bytes + 0x14 + 0x10 * i);
        s.mem_size = rd_le32(bytes + 0x18 + 0x10 * i);
        s.stored_size = rd_le32(bytes + 0x60 + 4 * i);
        s.compressed = flags >> i & 1;
        uint64_t stored = s.compressed ? s.stored_size : s.mem_size;
        // Added in 64 bits: two 32-bit values near their limit would otherwise wrap to a small sum
        // and pass.
        if ((uint64_t)s.file_offset + stored > size)
            return r.fail("cannot load %s: segment %d (%#x bytes at %#x) lies outside the file (%zu bytes)", path, i,
                          (unsigned)stored, s.file_offset, size);
    }
    out->bss_size = rd_le32(bytes + 0x3C);
    uint64_t end = (uint64_t)out->seg[2].mem_offset + out->seg[2].mem_size + out->bss_size;
    // Rounds up to whole 16 KiB units: an end of 0x12345 gives 0x14000. The rounded size is what
    // is compared with the slot and later committed.
    uint64_t image_size = (end + kImageAlign - 1) & ~(kImageAlign - 1);
    if (image_size == 0 || image_size > slot.limit - slot.base)
        return r.fail("cannot load %s: its image (%#llx bytes) does not fit between %#llx and %#llx", path,
                      (unsigned long long)image_size, (unsigned long long)slot.base, (unsigned long long)slot.limit);
    for (int i = 0; i < 3; i++) {
        const Segment &s = out->seg[i];
        if ((uint64_t)s.mem_offset + s.mem_size > image_size)
            return r.fail("cannot load %s: segment %d ends past the image", path, i);
        // Compares each segment with the earlier ones. Touching ends are allowed, and an empty
        // segment overlaps nothing.
        for (int j = 0; j < i; j++) {
            const Segment &o = out->seg[j];
            if (s.mem_size && o.mem_size && s.mem_offset < (uint64_t)o.mem_offset + o.mem_size &&
                o.mem_offset < (uint64_t)s.mem_offset + s.mem_size)
                return r.fail("cannot load %s: segments %d and %d overlap", path, j, i);
        }
    }

    Image &img = out->image;
    img.size = image_size;
    for (int i = 0; i < 3; i++) {
        const Segment &s = out->seg[i];
        const uint8_t *src = bytes + s.file_offset;
        const uint8_t *seg_bytes = src;
        if (s.compressed) {
            // One pass into a buffer of the stated size: the decoder never writes past
            // it, and a stream that stops short of filling it is refused. A size no
            // stream of this length can reach takes no memory, and memory that cannot
            // be had is blamed only for a stream that would fill it: counting then
            // finds what the stream produces, for the line.
            if (s.mem_size && s.mem_size <= kLz4MaxRatio * (uint64_t)s.stored_size + kLz4MaxRatio)
                out->owned[i] = static_cast<uint8_t *>(malloc(s.mem_size));
            size_t produced = out->owned[i] ? loader_lz4_decode(src, s.stored_size, out->owned[i], s.mem_size)
                                            : lz4_run<false>(src, s.stored_size, nullptr, s.mem_size);
            if (produced != s.mem_size) return r.fail("lz4 %s seg %d: %zu != %u", path, i, produced, s.mem_size);
            if (s.mem_size && !out->owned[i]) return r.fail("cannot load %s: no memory for segment %d", path, i);
            seg_bytes = out->owned[i];
        }
        // Empty segments get no part, so count may be below 3 and a part's index need not match
        // its segment's. Uncompressed parts point into `bytes`, which must outlive the image.
        if (s.mem_size) img.parts[img.count++] = {s.mem_offset, s.mem_size, seg_bytes};
    }

    // The word at image offset 4 leads to the MOD0 header, whose second word is the signed
    // distance from that header to the dynamic section. A header at 0x1000 with 0xFFFFFF00 there
    // means -0x100, so the section is at 0xF00.
    const uint8_t *mod0_word = img.at(4, 4);
    if (!mod0_word) return r.fail("cannot load %s: no MOD0 offset at image offset 4", path);
    uint32_t mod0 = rd_le32(mod0_word);
    const uint8_t *dyn_word = img.at((uint64_t)mod0 + 4, 4);
    if (!dyn_word) return r.fail("cannot load %s: the MOD0 header at %#x lies outside the image", path, mod0);
    int64_t dynamic = (int64_t)mod0 + (int32_t)rd_le32(dyn_word);
    if (dynamic < 0) return r.fail("cannot load %s: the dynamic section lies before the image", path);
    Tables &t = out->t;
    if (!read_tables(img, (uint64_t)dynamic, &t, path, r)) return false;

    if (t.has_hash) {
        const uint8_t *h = img.at(t.hash, 8);
        if (!h) return r.fail("cannot load %s: the hash table lies outside the image", path);
        // The second word of an ELF hash table is its chain count, which equals the number of
        // symbols.
        t.nsyms = rd_le32(h + 4);
    }
    if (t.nsyms) {
        if (!t.has_symtab || !t.has_strtab)
            return r.fail("cannot load %s: %llu symbols without a symbol or string table", path,
                          (unsigned long long)t.nsyms);
        if (!img.at(t.symtab, t.nsyms * kSymSize))
            return r.fail("cannot load %s: the symbol table (%llu symbols at %#llx) lies outside the image", path,
                          (unsigned long long)t.nsyms, (unsigned long long)t.symtab);
        // Every name must be readable and end inside one segment. check_relocations calls strlen
        // on these names, so this has to come first.
        for (uint64_t i = 0; i < t.nsyms; i++) {
            uint64_t name_at;
            if (!size_add(t.strtab, rd_le32(img.at(t.symtab + i * kSymSize, kSymSize)), &name_at) || !img.text(name_at))
                return r.fail("cannot load %s: the name of symbol %llu lies outside the image", path,
                              (unsigned long long)i);
        }
    }
    if (t.has_init && t.init >= image_size) return r.fail("cannot load %s: DT_INIT lies outside the image", path);
    if (t.has_fini && t.fini >= image_size) return r.fail("cannot load %s: DT_FINI lies outside the image", path);
    if (t.init_array_size && !in_image(img, t.init_array, t.init_array_size))
        return r.fail("cannot load %s: the init array lies outside the image", path);
    if (t.fini_array_size && !in_image(img, t.fini_array, t.fini_array_size))
        return r.fail("cannot load %s: the fini array lies outside the image", path);
    return check_relocations(img, t, path, slot.name, r);
}

// ---- Symbols ---------------------------------------------------------------------

struct Sym {
    // An offset into the string table, not a pointer.
    uint32_t name;
    uint8_t info;
    // 0 marks a symbol the module imports rather than defines.
    uint16_t shndx;
    // An image offset; the users add the module's base.
    uint64_t value;
};

Image guest_image(const GuestModule &m) {
    Image img = {};
    // One part covers the whole image, gaps and bss included, so whatever parse_module could reach
    // in a segment is found here too. The image must be committed before it is read.
    img.parts[0] = {0, m.image_size, reinterpret_cast<const uint8_t *>(m.base)};
    img.count = 1;
    img.size = m.image_size;
    return img;
}

bool read_sym(const Image &img, const GuestModule &m, uint64_t i, Sym *s) {
    // A module without a symbol table has symtab 0, which is below base, and gives false. The
    // offsets used here are those of a 24-byte ELF64 symbol: name 0, info 4, section 6, value 8.
    const uint8_t *p = m.symtab >= m.base ? img.at(m.symtab - m.base + i * kSymSize, kSymSize) : nullptr;
    if (!p) return false;
    *s = {rd_le32(p), p[4], rd_le16(p + 6), rd_le64(p + 8)};
    return true;
}

const char *sym_name(const Image &img, const GuestModule &m, const Sym &s) {
    return m.strtab >= m.base ? img.text(m.strtab - m.base + s.name) : nullptr;
}

// Defined symbols by name, so that binding thousands of imports is not a scan of the
// other module's table for each. Built at load; used only while the record matches.
struct NamedSym {
    // Points into the guest image. Relocations are kept off the names, so the sorted order
    // survives them.
    const char *name;
    uint64_t address;
};
struct NameIndex {
    // The values of the module record the rows were built from. find_in_module compares them with
    // g_modules and ignores the rows if they differ.
    uint64_t base, symtab, nsyms;
    NamedSym *rows;
    uint64_t count;
};
NameIndex s_index[LOADER_MAX_MODULES];

void build_index(int k) {
    const GuestModule &m = g_modules[k];
    Image img = guest_image(m);
    NameIndex &ix = s_index[k];
    ix = {m.base, m.symtab, m.nsyms, nullptr, 0};
    // Symbol 0 is the reserved empty entry of an ELF table, so a count of 1 means nothing to find.
    if (m.nsyms < 2) return;
    ix.rows = static_cast<NamedSym *>(malloc(sizeof(NamedSym) * m.nsyms)); // kept for the process's life
    // No memory is not an error: rows stays null and find_in_module scans the table instead.
    if (!ix.rows) return;
    for (uint64_t i = 1; i < m.nsyms; i++) {
        Sym s;
        const char *name;
        if (read_sym(img, m, i, &s) && s.shndx != 0 && (name = sym_name(img, m, s)))
            ix.rows[ix.count++] = {name, m.base + s.value};
    }
    // Stable: of equal names the lowest index stays first.
    std::stable_sort(ix.rows, ix.rows + ix.count,
                     [](const NamedSym &a, const NamedSym &b) { return strcmp(a.name, b.name) < 0; });
}

uint64_t find_in_module(int k, const char *name) {
    const GuestModule &m = g_modules[k];
    if (m.nsyms < 2) return 0;
    const NameIndex &ix = s_index[k];
    // lower_bound lands on the first of equal names, which the stable sort keeps as the lowest
    // symbol index. The scan below also stops at the lowest index, so both ways give the same
    // address.
    if (ix.rows && ix.base == m.base && ix.symtab == m.symtab && ix.nsyms == m.nsyms) {
        const NamedSym *rows = ix.rows, *end = ix.rows + ix.count;
        const NamedSym *it = std::lower_bound(rows, end, name, [](const NamedSym &row, const char *key) {
            return strcmp(row.name, key) < 0;
        });
        return it != end && strcmp(it->name, name) == 0 ? it->address : 0;
    }
    Image img = guest_image(m);
    for (uint64_t i = 1; i < m.nsyms; i++) {
        Sym s;
        const char *n;
        if (read_sym(img, m, i, &s) && s.shndx != 0 && (n = sym_name(img, m, s)) && strcmp(n, name) == 0)
            return m.base + s.value;
    }
    return 0;
}

// ---- Loading and relocating ------------------------------------------------------

[[noreturn]] void fatal(const char *text) {
    // Callers count on not coming back: load_one has no cleanup or return after a failure.
    rt_log("FATAL: %s\n", text);
    rt_fatal_trace();
}

// Image offsets kept from parsing, because relocate runs after every Parsed is gone.
Tables s_tables[LOADER_MAX_MODULES];

void load_one(const char *folder, int index) {
    const Slot &slot = kSlots[index];
    char path[4096], reason[4096 + 512];
    int length = snprintf(path, sizeof path, "%s/%s", folder, slot.name);
    // The message for failures to open or read the file. parse_module replaces it with a more
    // exact one when a check fails.
    snprintf(reason, sizeof reason, "cannot load %s", path);
    // A cut path could name another file.
    if (length < 0 || (size_t)length >= sizeof path) {
        snprintf(reason, sizeof reason, "cannot load %s/%s", folder, slot.name);
        fatal(reason);
    }
    FILE *f = fopen(path, "rb");
    if (!f) fatal(reason);
    uint8_t *bytes = nullptr;
    long size = -1;
    // The size is found by seeking to the end. An empty file still gets a 1-byte buffer, since
    // malloc(0) may return null; it then counts as read and parse_module refuses it as no NSO
    // module.
    if (fseek(f, 0, SEEK_END) == 0 && (size = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0)
        bytes = static_cast<uint8_t *>(malloc(size ? (size_t)size : 1));
    bool read = bytes && fread(bytes, 1, (size_t)size, f) == (size_t)size;
    fclose(f);
    if (!read) fatal(reason);

    Parsed p;
    Reason r = {reason, sizeof reason};
    if (!parse_module(bytes, (size_t)size, index, path, &p, r)) fatal(reason);
    if (!plat_commit(slot.base, p.image.size)) {
        snprintf(reason, sizeof reason, "cannot load %s: its image can't be committed at %llx", path,
                 (unsigned long long)slot.base);
        fatal(reason);
    }
    // Only the segments are copied. Bss and the gaps keep what plat_commit provides.
    for (int i = 0; i < p.image.count; i++) {
        const Image::Part &part = p.image.parts[i];
        memcpy(reinterpret_cast<void *>(slot.base + part.offset), part.bytes, part.size);
    }
    // The copies are in guest memory now, so both the decoded buffers and the file can go. p.t and
    // p.seg hold plain numbers and are still read below.
    free_parsed(&p);
    free(bytes);

    const Tables &t = p.t;
    GuestModule &m = g_modules[index];
    m = {};
    m.name = slot.name;
    m.base = slot.base;
    m.image_size = p.image.size;
    m.text_offset = p.seg[0].mem_offset;
    m.text_size = p.seg[0].mem_size;
    m.ro_offset = p.seg[1].mem_offset;
    m.ro_size = p.seg[1].mem_size;
    m.data_offset = p.seg[2].mem_offset;
    m.data_bss_size = (uint64_t)p.seg[2].mem_size + p.bss_size;
    m.dynamic = slot.base + t.dynamic;
    // In the record 0 means absent, which no present entry can equal because the slot base is
    // added.
    m.init = t.has_init ? slot.base + t.init : 0;
    m.fini = t.has_fini ? slot.base + t.fini : 0;
    m.init_array = t.has_init_array ? slot.base + t.init_array : 0;
    m.init_array_size = t.init_array_size;
    m.fini_array = t.has_fini_array ? slot.base + t.fini_array : 0;
    m.fini_array_size = t.fini_array_size;
    m.symtab = t.has_symtab ? slot.base + t.symtab : 0;
    m.strtab = t.has_strtab ? slot.base + t.strtab : 0;
    m.nsyms = t.nsyms;
    s_tables[index] = t;
    g_nmodules = index + 1;
    build_index(index);
    rt_log("loaded %-5s at %llx size %llx syms %llu\n", m.name, (unsigned long long)m.base,
           (unsigned long long)m.image_size, (unsigned long long)m.nsyms);
}

// Gives the address a symbol relocation binds to, or 0 for none. A symbol the module defines
// itself comes first, then a host implementation, then the loaded modules in slot order. A host
// function thus replaces a guest one of the same name for imports, but not for references inside
// the defining module.
uint64_t resolve(const GuestModule &m, const Image &img, uint32_t index) {
    Sym s;
    if (!read_sym(img, m, index, &s)) return 0;
    if (s.shndx != 0) return m.base + s.value;
    const char *name = sym_name(img, m, s);
    if (!name) return 0;
    if (GuestFn fn = hle_lookup_impl(name)) return hle_register(name, fn);
    for (int k = 0; k < g_nmodules; k++)
        if (uint64_t address = find_in_module(k, name)) return address;
    // The high four bits of info are the binding and 2 is weak: an info of 0x22 is a weak
    // function. A weak import may stay unbound, so it gives 0.
    if (s.info >> 4 == 2) return 0; // weak
    // A strong import nobody defines is registered by name without a function, so that loading
    // goes on.
    return hle_register(name, nullptr);
}

void add_base(uint64_t address, uint64_t base) {
    uint64_t v;
    // memcpy because a target need not be aligned to 8 bytes; check_target does not ask for it.
    memcpy(&v, reinterpret_cast<void *>(address), 8);
    v += base;
    memcpy(reinterpret_cast<void *>(address), &v, 8);
}

void put64(uint64_t address, uint64_t v) { memcpy(reinterpret_cast<void *>(address), &v, 8); }

// Every table and target here was checked by parse_module against this image.
void relocate(int index) {
    const GuestModule &m = g_modules[index];
    const Tables &t = s_tables[index];
    Image img = guest_image(m);
    // The walk repeats that of check_relocations. RELR adds the base to what the word already
    // holds, so a second run over the same image would add it twice.
    uint64_t position = 0;
    for (uint64_t i = 0; i < t.relr_size / 8; i++) {
        uint64_t entry = rd_le64(img.at(t.relr + i * 8, 8));
        if ((entry & 1) == 0) {
            add_base(m.base + entry, m.base);
            position = entry + 8;
            continue;
        }
        for (int bit = 1; bit < 64; bit++)
            if (entry >> bit & 1) add_base(m.base + position + (uint64_t)(bit - 1) * 8, m.base);
        position += 63 * 8;
    }
    // Counts relocations, not names: a function imported through two entries counts twice.
    int stubbed = 0;
    struct {
        uint64_t table, size;
    } lists[2] = {{t.rela, t.rela_size}, {t.jmprel, t.jmprel_size}};
    for (const auto &list : lists) {
        if (list.size < kRelaSize) continue;
        for (uint64_t i = 0; i < list.size / kRelaSize; i++) {
            const uint8_t *e = img.at(list.table + i * kRelaSize, kRelaSize);
            uint64_t offset = rd_le64(e), info = rd_le64(e + 8), addend = rd_le64(e + 16);
            uint32_t type = (uint32_t)info;
            // No symbol here: with base 0x7640000000 an addend of 0x1230 stores 0x7640001230.
            if (type == kRelative) {
                put64(m.base + offset, m.base + addend);
                continue;
            }
            uint64_t s = resolve(m, img, (uint32_t)(info >> 32));
            if (s >= GUEST_STUB_BASE && s < GUEST_STUB_END) stubbed++;
            // An unbound weak import stores plain 0 without the addend, so that the guest's test
            // for null works.
            put64(m.base + offset, s ? s + addend : 0);
        }
    }
    rt_log("relocated %-5s (%d imports bound to host stubs)\n", m.name, stubbed);
}

} // namespace

size_t loader_lz4_decode(const uint8_t *in, size_t in_size, uint8_t *out, size_t capacity) {
    // Returns the bytes produced, which is short of the expected size when the stream is cut or
    // malformed. Bytes between that count and the capacity may have been overwritten too.
    return lz4_run<true>(in, in_size, out, capacity);
}

const char *loader_validate(const uint8_t *bytes, size_t size, int index, const char *path, char *reason,
                            size_t reason_size) {
    // Used when the caller gives no buffer. The text is then valid until the next such call on the
    // same thread.
    static thread_local char own[512];
    if (!reason || !reason_size) reason = own, reason_size = sizeof own;
    // Must come before parse_module, which indexes kSlots without a check.
    if (index < 0 || index >= LOADER_MAX_MODULES) {
        snprintf(reason, reason_size, "cannot load %s: no module slot %d", path, index);
        return reason;
    }
    Parsed p;
    Reason r = {reason, reason_size};
    bool ok = parse_module(bytes, size, index, path, &p, r);
    // Runs after success and failure alike, since a module refused late may already have decoded
    // segments.
    free_parsed(&p);
    return ok ? nullptr : reason;
}

void loader_load(const char *exefs_folder) {
    g_nmodules = 0;
    // Two passes: main is loaded before sdk, so relocating it at once would miss every symbol sdk
    // defines.
    for (int i = 0; i < LOADER_MAX_MODULES; i++) load_one(exefs_folder, i);
    for (int i = 0; i < g_nmodules; i++) relocate(i);
}

uint64_t loader_find_symbol(const char *name) {
    // Takes the first match in slot order, so main wins over sdk. Host implementations are not
    // consulted, and 0 means not found.
    for (int k = 0; k < g_nmodules; k++)
        if (uint64_t address = find_in_module(k, name)) return address;
    return 0;
}

const char *loader_symbol_at(uint64_t address, uint64_t *offset) {
    // Unless a function is found, the caller gets the whole address back as the offset.
    if (offset) *offset = address;
    for (int k = 0; k < g_nmodules; k++) {
        const GuestModule &m = g_modules[k];
        if (address < m.base || address - m.base >= m.image_size) continue;
        if (m.nsyms < 2) return nullptr;
        Image img = guest_image(m);
        const char *best = nullptr;
        uint64_t best_value = 0;
        // A scan, because the index is sorted by name and not by address.
        for (uint64_t i = 1; i < m.nsyms; i++) {
            Sym s;
            // The low four bits of info are the type and 2 is a function; data symbols and imports
            // are passed over.
            if (!read_sym(img, m, i, &s) || s.shndx == 0 || (s.info & 15) != 2) continue;
            uint64_t at = m.base + s.value;
            // Keeps the closest start at or below the address; of two at the same start the lower
            // index stays. Symbol sizes are not looked at, so an address behind a function's end
            // still gets its name: 0x50 past the start gives an offset of 0x50.
            if (at > address || (best && at <= best_value)) continue;
            if (const char *name = sym_name(img, m, s)) best = name, best_value = at;
        }
        if (best && offset) *offset = address - best_value;
        return best;
    }
    return nullptr;
}
