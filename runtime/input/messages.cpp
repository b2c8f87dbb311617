/*
 * Rewrites button pictures inside BMG and MSBT message files in memory, without changing the size
 * of the file. The two hooks work out how many bytes may be looked at and pass the image to
 * messages_patch_bmg or messages_patch_msbt, which find the sections, pair labels with texts and
 * look up each label's kind. rewrite_text then walks one text with text_step and swaps glyph
 * numbers from the table in use. A count or offset that does not fit ends the walk or skips that
 * entry, and glyphs already rewritten stay so.
 */
#include "input/messages.h"

#include "bytes.h"
#include "layout.h"
#include "log.h"

#include <atomic>
#include <cstring>

namespace {

// The game's labels and glyph numbers are not known to this build: placeholders that
// the demo title's files use, replaced by the real rows once the game's files are read.
const MessageContent k_builtin = {
    {
        {"TutorialTilt00", MESSAGE_KIND_TILT}, {"TutorialTilt01", MESSAGE_KIND_TILT},
        {"TutorialTilt02", MESSAGE_KIND_TILT}, {"SignBoardTilt00", MESSAGE_KIND_TILT},
        {"SignBoardTilt01", MESSAGE_KIND_TILT}, {"HelpTilt00", MESSAGE_KIND_TILT},
        {"TutorialAim00", MESSAGE_KIND_AIM}, {"TutorialAim01", MESSAGE_KIND_AIM},
        {"SignBoardAim00", MESSAGE_KIND_AIM}, {"HelpAim00", MESSAGE_KIND_AIM},
        {"BackButtonA", MESSAGE_KIND_AB}, {"BackButtonB", MESSAGE_KIND_AB},
    },
    {
        {"Tutorial_Tilt", MESSAGE_KIND_TILT}, {"Tutorial_Aim", MESSAGE_KIND_AIM},
        {"Help_ButtonA", MESSAGE_KIND_AB}, {"Help_ButtonB", MESSAGE_KIND_AB},
    },
    {0x40, 0x41, 0x41, 0x10, 0x80, 0x81, 0x82, 0, 0, 0},
    {0x40, 0x41, 0x41, 0x10, 0x80, 0x81, 0x82, 0, 0, 0},
};

// Holds a bare pointer and copies nothing, so a table given to messages_content_override must live
// as long as it is in use.
std::atomic<const MessageContent *> g_messages_content{&k_builtin};

// Sane bounds for a message file: far above any real one, low enough that a damaged
// count cannot turn the walk into minutes of work.
constexpr size_t k_max_file = 64u << 20;
constexpr uint32_t k_max_sections = 64;
constexpr uint32_t k_max_entries = 1u << 20;

enum Format { FMT_BMG, FMT_MSBT };

// One step of a text at `pos` (units of 2 bytes): its length in bytes, or 0 when the
// step does not fit in `room`. `glyph` gets the glyph number's byte offset (or 0).
size_t text_step(Format fmt, const uint8_t *text, size_t room, size_t pos, size_t *glyph, bool *tag) {
    *glyph = 0;
    *tag = false;
    if (pos + 2 > room) return 0;
    uint16_t unit = rd_le16(text + pos);
    if (fmt == FMT_BMG && unit == 0x1A) {
        if (pos + 3 > room) return 0;
        size_t len = text[pos + 2];
        // The length byte counts the whole tag from its 0x1A unit on. A value under 4 makes the
        // unit a plain character, which also keeps a length of 0 from reading as a step that does
        // not fit.
        if (len < 4) return 2;
        if (pos + len > room) return 0;
        *tag = true;
        // The bytes 1A 00 06 03 41 00 have length 6 and a 3 at byte 3, so glyph number 0x41 is
        // found at pos + 4. Offset 0 is free to mean no glyph.
        if (len >= 6 && text[pos + 3] == 3) *glyph = pos + 4;
        return len;
    }
    if (fmt == FMT_MSBT && unit == 0x0E) {
        if (pos + 8 > room) return 0;
        // An MSBT tag is four units (0x0E, group, type, parameter size in bytes) and then the
        // parameters, so a picture tag is 8 + 2 = 10 bytes long.
        uint16_t group = rd_le16(text + pos + 2), params = rd_le16(text + pos + 6);
        size_t len = 8 + (size_t)params;
        if (pos + len > room) return 0;
        *tag = true;
        if (group == 3 && params == 2) *glyph = pos + 8;
        return len;
    }
    return 2;
}

void put_glyph(Format fmt, uint8_t *text, size_t glyph_at, int32_t glyph, int32_t type) {
    wr_le16(text + glyph_at, (uint16_t)glyph);
    if (fmt == FMT_MSBT) wr_le16(text + glyph_at - 4, (uint16_t)type);  // the tag's type
}

// The first pass finds the terminator and changes nothing, so a text that is cut off, or has a tag
// running past the room, is left as it was. It steps over whole tags because a zero unit among a
// tag's parameters is not the end. The second pass rewrites and counts the signs.
int rewrite_text(Format fmt, uint8_t *text, size_t room, int kind) {
    size_t end = 0, glyph;
    bool tag;
    for (;;) {
        if (end + 2 > room) return 0;
        if (rd_le16(text + end) == 0) break;
        size_t step = text_step(fmt, text, room, end, &glyph, &tag);
        if (!step) return 0;
        end += step;
    }
    if (end == 0 || kind == MESSAGE_KIND_AB) return 0;
    const MessageContent *c = messages_content();
    const int32_t *g = fmt == FMT_BMG ? c->bmg_glyphs : c->msbt_glyphs;
    int count = 0;
    for (size_t pos = 0; pos < end;) {
        size_t step = text_step(fmt, text, end, pos, &glyph, &tag);
        if (!step) break;
        if (glyph) {
            int32_t value = rd_le16(text + glyph);
            if (value == g[MESSAGE_GLYPH_JUMP]) {
                put_glyph(fmt, text, glyph, g[MESSAGE_GLYPH_NEW_JUMP], g[MESSAGE_GLYPH_TYPE_JUMP]);
                count++;
            } else if ((kind == MESSAGE_KIND_TILT || kind == MESSAGE_KIND_AIM) &&
                       (value == g[MESSAGE_GLYPH_MOTION_A] || value == g[MESSAGE_GLYPH_MOTION_B])) {
                bool tilt = kind == MESSAGE_KIND_TILT;
                // With the built-in numbers, 0x40 or 0x41 becomes 0x81 in a tilt text and 0x82 in
                // an aim text.
                put_glyph(fmt, text, glyph, g[tilt ? MESSAGE_GLYPH_NEW_TILT : MESSAGE_GLYPH_NEW_AIM],
                          g[tilt ? MESSAGE_GLYPH_TYPE_TILT : MESSAGE_GLYPH_TYPE_AIM]);
                count++;
                if (tilt) {
                    // The old picture's second half, with the plain characters before
                    // it, gives way to the one new sign.
                    size_t after = pos + step, at = after, g2;
                    bool t2;
                    // Seven steps at most, the tag included, so up to six plain characters may
                    // stand between the halves. The first tag met ends the search, whichever glyph
                    // it holds.
                    for (int units = 0; units < 7 && at < end; units++) {
                        size_t s2 = text_step(fmt, text, end, at, &g2, &t2);
                        if (!s2) break;
                        if (t2) {
                            if (g2 && (int32_t)rd_le16(text + g2) == g[MESSAGE_GLYPH_DROPPED]) {
                                // Two plain characters and a 6-byte tag give a cut of 4 + 6 = 10
                                // bytes. The rest moves down and the freed tail is zeroed, so the
                                // text ends earlier while the offsets of later texts still hold.
                                // Cutting before pos moves on also keeps a dropped 0x41 from being
                                // taken for a motion glyph.
                                size_t cut = at + s2 - after;
                                memmove(text + after, text + after + cut, end - after - cut);
                                memset(text + end - cut, 0, cut);
                                end -= cut;
                            }
                            break;
                        }
                        at += s2;
                    }
                }
            }
        }
        pos += step;
    }
    return count;
}

int label_kind(const MessageRow *rows, int n, const char *label, size_t len) {
    for (int i = 0; i < n; i++) {
        const char *l = rows[i].label;
        // The length is compared as well as the bytes, since names in an MSBT file come with a
        // length and no terminator. The first matching row wins.
        if (l && *l && strlen(l) == len && memcmp(l, label, len) == 0) return rows[i].kind;
    }
    return MESSAGE_KIND_OTHER;
}

void log_count(int count) {
    if (count) rt_log("[prompts] %d signs for jumping, tilting and aiming in the messages\n", count);
}

// How far a hook may look from `p`: to the end of the guest window, at most k_max_file,
// and no further than the file's own size when that lies in between.
size_t hook_room(const void *p, uint32_t header_size_at, size_t header_min) {
    uint64_t a = (uint64_t)(uintptr_t)p;
    if (!guest_in_window(a)) return 0;
    size_t room = (size_t)(GUEST_WINDOW_HI - a);
    if (room > k_max_file) room = k_max_file;
    // Makes sure the size field, at 0x08 or 0x12, can be read below.
    if (room < header_min) return 0;
    uint32_t own = rd_le32((const uint8_t *)p + header_size_at);
    // The file's own size may only shrink the room; one below header_min or past the room leaves
    // the wider limit in force.
    if (own >= header_min && own < room) room = own;
    return room;
}

}  // namespace

const MessageContent *messages_content(void) { return g_messages_content.load(); }

void messages_content_override(const MessageContent *content) {
    g_messages_content.store(content ? content : &k_builtin);
}

int messages_patch_bmg(uint8_t *f, size_t size, const uint8_t *ids, size_t ids_size) {
    if (!f || !ids || size < 0x20 || memcmp(f, "MESG", 4) != 0) return 0;
    uint32_t sections = rd_le32(f + 0x0C);
    if (sections == 0 || sections > k_max_sections) return 0;
    // An offset of 0 stands for not found, which cannot be confused with a real section because
    // the first one begins at 0x20.
    size_t inf = 0, inf_size = 0, dat = 0, dat_size = 0, at = 0x20;
    for (uint32_t i = 0; i < sections && at + 8 <= size; i++) {
        uint32_t sec = rd_le32(f + at + 4);
        // BMG section sizes include their 8-byte header; a size of 0 would keep the walk on one
        // spot.
        if (sec < 8 || !bytes_fit(size, at, sec)) break;
        if (!inf && memcmp(f + at, "INF1", 4) == 0) inf = at, inf_size = sec;
        if (!dat && memcmp(f + at, "DAT1", 4) == 0) dat = at, dat_size = sec;
        at += sec;
    }
    if (!inf || !dat || inf_size < 0x10) return 0;
    uint32_t inf_count = rd_le16(f + inf + 8), inf_entry = rd_le16(f + inf + 0x0A);

    if (ids_size < 16) return 0;
    uint32_t count = rd_le32(ids), fields = rd_le32(ids + 4), data = rd_le32(ids + 8),
             entry = rd_le32(ids + 12);
    if (count == 0 || count > k_max_entries || fields > 256 || entry > 4096 ||
        !bytes_fit(ids_size, 16, (uint64_t)fields * 12))
        return 0;
    int label_at = -1, index_at = -1;
    for (uint32_t i = 0; i < fields; i++) {
        const uint8_t *d = ids + 16 + i * 12;
        uint32_t off = rd_le16(d + 8);
        if (off + 4 > entry) continue;  // a field outside its entry is no field
        // A field with 6 in its last byte holds the label's offset into the strings; any other is
        // taken for the message index. The last of each sort wins.
        if (d[11] == 6)
            label_at = (int)off;
        else
            index_at = (int)off;
    }
    // The strings follow straight after the rows. The product needs 64 bits: the largest count and
    // entry let through, 2^20 and 4096, give 2^32, which would wrap to 0.
    uint64_t strings = (uint64_t)data + (uint64_t)count * entry;
    if (label_at < 0 || index_at < 0 || !bytes_fit(ids_size, data, (uint64_t)count * entry)) return 0;

    const MessageContent *c = messages_content();
    int total = 0;
    for (uint32_t e = 0; e < count; e++) {
        const uint8_t *row = ids + data + (size_t)e * entry;
        uint32_t index = rd_le32(row + index_at);
        if (index >= inf_count) continue;
        // Entries follow a 16-byte header, and each starts with its text's offset in DAT1: index 3
        // with 8-byte entries is read at 0x10 + 24 = 0x28.
        uint64_t word = 0x10 + (uint64_t)index * inf_entry;
        if (!bytes_fit(inf_size, word, 4)) continue;
        uint32_t offset = rd_le32(f + inf + word);
        // Allows for the section's 8-byte header and at least 8 bytes of text; with a dat_size of
        // 0x40 the last offset accepted is 0x30.
        if ((uint64_t)offset + 8 + 8 > dat_size) continue;
        // A label outside the table or without a terminator leaves the kind at OTHER, so the jump
        // glyph in that text is still replaced.
        int kind = MESSAGE_KIND_OTHER;
        uint64_t name = strings + rd_le32(row + label_at);
        if (name < ids_size) {
            const char *s = (const char *)ids + name;
            const void *nul = memchr(s, 0, ids_size - name);
            if (nul) kind = label_kind(c->bmg, 12, s, (size_t)((const char *)nul - s));
        }
        size_t text = dat + 8 + offset;
        total += rewrite_text(FMT_BMG, f + text, dat + dat_size - text, kind);
    }
    log_count(total);
    return total;
}

int messages_patch_msbt(uint8_t *f, size_t size) {
    if (!f || size < 0x20 || memcmp(f, "MsgStdBn", 8) != 0) return 0;
    uint32_t sections = rd_le16(f + 0x0E);
    if (sections == 0 || sections > k_max_sections) return 0;
    size_t lbl = 0, lbl_size = 0, txt = 0, txt_size = 0, at = 0x20;
    for (uint32_t i = 0; i < sections && at + 16 <= size; i++) {
        uint32_t sec = rd_le32(f + at + 4);
        if (!bytes_fit(size, at + 16, sec)) break;
        // Unlike inf and dat above, lbl and txt point past the section header, and sec does not
        // count that header's 16 bytes.
        if (!lbl && memcmp(f + at, "LBL1", 4) == 0) lbl = at + 16, lbl_size = sec;
        if (!txt && memcmp(f + at, "TXT2", 4) == 0) txt = at + 16, txt_size = sec;
        // Sections start on 16-byte boundaries: one at 0x20 with size 0x25 ends at 0x55, so the
        // next is at 0x60.
        at = (at + 16 + sec + 15) & ~(size_t)15;
    }
    if (!lbl || !txt || lbl_size < 4 || txt_size < 4) return 0;
    uint32_t texts = rd_le32(f + txt);
    if (!bytes_fit(txt_size, 4, (uint64_t)texts * 4)) return 0;
    uint32_t buckets = rd_le32(f + lbl);
    if (!bytes_fit(lbl_size, 4, (uint64_t)buckets * 8)) return 0;

    const MessageContent *c = messages_content();
    int total = 0;
    for (uint32_t b = 0; b < buckets; b++) {
        uint32_t labels = rd_le32(f + lbl + 4 + b * 8);
        uint64_t pos = rd_le32(f + lbl + 8 + b * 8);
        for (uint32_t l = 0; l < labels && l < k_max_entries; l++) {
            if (pos >= lbl_size) break;
            uint32_t len = f[lbl + pos];
            if (!bytes_fit(lbl_size, pos + 1, (uint64_t)len + 4)) break;
            const char *name = (const char *)f + lbl + pos + 1;
            uint32_t index = rd_le32(f + lbl + pos + 1 + len);
            // Moves on before the checks that may skip a text, so a bad index does not upset the
            // labels after it in the bucket.
            pos += 1 + len + 4;
            if (index >= texts) continue;
            uint32_t from = rd_le32(f + txt + 4 + (size_t)index * 4);
            // A text runs to the start of the next one and the last to the end of TXT2, a tighter
            // room than BMG gives, where only the end of DAT1 is known.
            uint32_t to = index + 1 < texts ? rd_le32(f + txt + 8 + (size_t)index * 4) : (uint32_t)txt_size;
            if (from >= to || to > txt_size) continue;
            int kind = label_kind(c->msbt, 4, name, len);
            total += rewrite_text(FMT_MSBT, f + txt + from, to - from, kind);
        }
    }
    log_count(total);
    return total;
}

void rt_messages_bmg(void *bmg, const void *id_table) {
    if (!bmg || !id_table) return;
    size_t room = hook_room(bmg, 0x08, 0x20);
    // The ID table carries no size of its own: the guest window and the sane limit bound it.
    uint64_t ids = (uint64_t)(uintptr_t)id_table;
    if (!room || !guest_in_window(ids)) return;
    size_t ids_room = (size_t)(GUEST_WINDOW_HI - ids);
    if (ids_room > k_max_file) ids_room = k_max_file;
    messages_patch_bmg((uint8_t *)bmg, room, (const uint8_t *)id_table, ids_room);
}

void rt_messages_msbt(void *msbt) {
    if (!msbt) return;
    size_t room = hook_room(msbt, 0x12, 0x20);
    if (room) messages_patch_msbt((uint8_t *)msbt, room);
}
