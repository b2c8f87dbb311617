// The message patcher on built BMG and MSBT files: each kind of message, the tilt sign
// that swallows the old picture's second half, tags that carry no glyph, and damaged
// files that must come out unchanged with nothing written past their end.
#include "input/messages.h"

#include "bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Glyph codes made up for the test: the old pictures for motion, its second half and the jump, and
// from 0x80 on the signs that replace them.
enum { MOTION = 0x40, HALF = 0x41, JUMP = 0x10, NEW_JUMP = 0x80, NEW_TILT = 0x81, NEW_AIM = 0x82 };

// One label table and one glyph row for each format, BMG first. The last three numbers are the tag
// types for the new jump, tilt and aim signs; they are 0 for BMG, whose tags have no type, and 7,
// 8 and 9 for MSBT.
const MessageContent k_test = {
    {{"Tilt", MESSAGE_KIND_TILT}, {"Aim", MESSAGE_KIND_AIM}, {"AB", MESSAGE_KIND_AB}},
    {{"Tilt", MESSAGE_KIND_TILT}, {"Aim", MESSAGE_KIND_AIM}, {"AB", MESSAGE_KIND_AB}},
    {MOTION, MOTION, HALF, JUMP, NEW_JUMP, NEW_TILT, NEW_AIM, 0, 0, 0},
    {MOTION, MOTION, HALF, JUMP, NEW_JUMP, NEW_TILT, NEW_AIM, 7, 8, 9},
};

// Both formats are built little-endian: the low byte goes first, and put32 writes the low half
// first.
void put16(Bytes &b, uint16_t v) { b.push_back(v & 0xFF), b.push_back(v >> 8); }
void put32(Bytes &b, uint32_t v) { put16(b, v & 0xFFFF), put16(b, v >> 16); }
// Pads relative to the start of the buffer, so it aligns correctly only on a buffer that holds the
// file from its first byte.
void pad(Bytes &b, size_t to) { while (b.size() % to) b.push_back(0); }

// Texts as units: a plain character, a glyph tag, an end.
struct Text {
    bool msbt;
    Bytes b;
    Text &ch(char c) { return put16(b, (uint8_t)c), *this; }
    // An MSBT tag is five units, 10 bytes: 0x0E, group 3, the type, a parameter size of 2 and the
    // glyph. A BMG tag is 6 bytes and drops the type: the unit 0x1A, its whole length 6, group 3
    // and the glyph, so glyph(0x10) becomes 1A 00 06 03 10 00.
    Text &glyph(uint16_t g, uint16_t type = 1) {
        if (msbt) {
            put16(b, 0x0E), put16(b, 3), put16(b, type), put16(b, 2), put16(b, g);
        } else {
            put16(b, 0x1A), b.push_back(6), b.push_back(3), put16(b, g);
        }
        return *this;
    }
    Text &end() { return put16(b, 0), *this; }
};
Text bmg_text() { return Text{false, {}}; }
Text msbt_text() { return Text{true, {}}; }

// Lays out a 0x20-byte header, then INF1 with a text offset for each message, then DAT1 with the
// texts. With one text the entry count is at 0x28, its offset at 0x30, the DAT1 size at 0x38 and
// the text at 0x3C; the damage table relies on these places.
Bytes build_bmg(const std::vector<Bytes> &texts) {
    Bytes inf, dat;
    Bytes body;
    // Each offset counts from the first text byte, so it is taken before the text is appended.
    for (const Bytes &t : texts) put32(inf, (uint32_t)body.size()), body.insert(body.end(), t.begin(), t.end());
    Bytes f = {'M', 'E', 'S', 'G', 'b', 'm', 'g', '1'};
    put32(f, 0), put32(f, 2), pad(f, 0x20);
    f.insert(f.end(), {'I', 'N', 'F', '1'}), put32(f, 0x10 + (uint32_t)inf.size());
    put16(f, (uint16_t)texts.size()), put16(f, 4), put32(f, 0);
    f.insert(f.end(), inf.begin(), inf.end());
    f.insert(f.end(), {'D', 'A', 'T', '1'}), put32(f, 8 + (uint32_t)body.size());
    f.insert(f.end(), body.begin(), body.end());
    // The file size is known only now and replaces the zero written at byte 8.
    wr_le32(&f[8], (uint32_t)f.size());
    return f;
}

// The column table: entries {message index, label offset}.
Bytes build_ids(const std::vector<std::string> &labels) {
    Bytes t;
    // Row count, two columns, start of the rows and row size. The rows start at 40, after this
    // 16-byte header and two column entries of 12 bytes each, and a row is two 4-byte values.
    put32(t, (uint32_t)labels.size()), put32(t, 2), put32(t, 16 + 24), put32(t, 8);
    Bytes d(12, 0);
    t.insert(t.end(), d.begin(), d.end());  // index: offset 0, type 0
    d[8] = 4, d[11] = 6;
    t.insert(t.end(), d.begin(), d.end());  // label: offset 4, type 6
    Bytes strings;
    for (size_t i = 0; i < labels.size(); i++) {
        // A row holds the message index and where its label starts in the strings that follow the
        // last row.
        put32(t, (uint32_t)i), put32(t, (uint32_t)strings.size());
        strings.insert(strings.end(), labels[i].begin(), labels[i].end()), strings.push_back(0);
    }
    t.insert(t.end(), strings.begin(), strings.end());
    return t;
}

Bytes build_msbt(const std::vector<std::string> &labels, const std::vector<Bytes> &texts) {
    Bytes lbl, txt;
    // A single bucket holds all labels. Its list starts at 12, just after the bucket count, the
    // label count and this offset.
    put32(lbl, 1), put32(lbl, (uint32_t)labels.size()), put32(lbl, 12);
    for (size_t i = 0; i < labels.size(); i++) {
        lbl.push_back((uint8_t)labels[i].size());
        lbl.insert(lbl.end(), labels[i].begin(), labels[i].end()), put32(lbl, (uint32_t)i);
    }
    put32(txt, (uint32_t)texts.size());
    // Text offsets count from the start of the section's data, so the first text comes after the
    // count and the offsets: at 8 for one text, at 12 for two.
    uint32_t at = 4 + 4 * (uint32_t)texts.size();
    for (const Bytes &t : texts) put32(txt, at), at += (uint32_t)t.size();
    for (const Bytes &t : texts) txt.insert(txt.end(), t.begin(), t.end());
    Bytes f = {'M', 's', 'g', 'S', 't', 'd', 'B', 'n', 0xFF, 0xFE, 0, 0, 1, 3};
    put16(f, 2), pad(f, 0x20);
    for (auto [magic, data] : {std::pair{"LBL1", &lbl}, std::pair{"TXT2", &txt}}) {
        // A section has a 16-byte header whose size leaves out the padding added after the data.
        // With the label Other, the LBL1 data is 12 + 1 + 5 + 4 = 22 bytes from 0x30 to 0x46, so
        // TXT2 starts at 0x50 and its data at 0x60.
        f.insert(f.end(), magic, magic + 4), put32(f, (uint32_t)data->size()), put32(f, 0), put32(f, 0);
        f.insert(f.end(), data->begin(), data->end()), pad(f, 16);
    }
    wr_le32(&f[0x12], (uint32_t)f.size());
    return f;
}

// Puts the test's labels and glyphs in place of the real tables for one test. k_test is a constant
// of the file, so it outlives the override.
class Messages : public testing::Test {
  protected:
    void SetUp() override { messages_content_override(&k_test); }
    void TearDown() override { messages_content_override(nullptr); }
};

// The text before and after patching is given as functions of the format, so one row checks both
// BMG and MSBT. The count is the number of tags replaced; a second half swallowed by the tilt sign
// adds nothing to it.
struct Case {
    const char *what;
    std::string label;
    Text (*in)(bool msbt);
    Text (*out)(bool msbt);
    int count;
};

Text t(bool msbt) { return Text{msbt, {}}; }
// A tilt sign looks ahead for the second half past plain characters only and over at most seven
// units: two characters before it are swallowed along with it, another tag in between or seven
// characters keep it.
const Case k_cases[] = {
    {"kind 3 keeps its jump glyph", "AB", [](bool m) { return t(m).ch('a').glyph(JUMP).end(); },
     [](bool m) { return t(m).ch('a').glyph(JUMP).end(); }, 0},
    {"a message not in the table gets the new jump glyph", "Other",
     [](bool m) { return t(m).glyph(JUMP).ch('x').glyph(MOTION).end(); },
     [](bool m) { return t(m).glyph(NEW_JUMP, 7).ch('x').glyph(MOTION).end(); }, 1},
    {"tilt: motion, two characters and the second half become one sign", "Tilt",
     [](bool m) { return t(m).ch('a').glyph(MOTION).ch(' ').ch(' ').glyph(HALF).ch('z').end(); },
     [](bool m) {
         // The patcher works in place, so the rest of the text moves up over what was removed: the
         // second half's tag and two characters of 2 bytes, which frees 14 bytes in MSBT and 10 in
         // BMG.
         Text x = t(m).ch('a').glyph(NEW_TILT, 8).ch('z').end();
         // The freed bytes at the end are zero.
         for (int i = 0; i < (m ? 10 : 6) + 4; i++) x.b.push_back(0);
         return x;
     },
     1},
    {"tilt: another tag between keeps the second half", "Tilt",
     [](bool m) { return t(m).glyph(MOTION).ch(' ').glyph(0x33).glyph(HALF).end(); },
     [](bool m) { return t(m).glyph(NEW_TILT, 8).ch(' ').glyph(0x33).glyph(HALF).end(); }, 1},
    {"tilt: the look-ahead ends after seven units", "Tilt",
     [](bool m) { return t(m).glyph(MOTION).ch('1').ch('2').ch('3').ch('4').ch('5').ch('6').ch('7').glyph(HALF).end(); },
     [](bool m) { return t(m).glyph(NEW_TILT, 8).ch('1').ch('2').ch('3').ch('4').ch('5').ch('6').ch('7').glyph(HALF).end(); }, 1},
    {"aim: motion glyphs become the aim sign, the jump the new jump", "Aim",
     [](bool m) { return t(m).glyph(MOTION).glyph(HALF).glyph(JUMP).end(); },
     [](bool m) { return t(m).glyph(NEW_AIM, 9).glyph(HALF).glyph(NEW_JUMP, 7).end(); }, 2},
};

TEST_F(Messages, EachKindInBothFormats) {
    for (const Case &c : k_cases) {
        for (bool msbt : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (msbt ? " (MSBT)" : " (BMG)"));
            Bytes in = c.in(msbt).b, out = c.out(msbt).b;
            // Sizes and offsets in the file must stay as they were, so the expected text is filled
            // up to the old length before both files are built and compared whole.
            out.resize(in.size(), 0);
            Bytes file, want;
            int n;
            if (msbt) {
                file = build_msbt({c.label}, {in}), want = build_msbt({c.label}, {out});
                n = messages_patch_msbt(file.data(), file.size());
            } else {
                // BMG messages carry no names of their own; the label comes from this separate
                // table by message index. An MSBT file has its labels inside.
                Bytes ids = build_ids({c.label});
                file = build_bmg({in}), want = build_bmg({out});
                n = messages_patch_bmg(file.data(), file.size(), ids.data(), ids.size());
            }
            EXPECT_EQ(n, c.count);
            EXPECT_EQ(file, want);
        }
    }
}

TEST_F(Messages, TagsWithoutAGlyphAreSteppedOverWhole) {
    // A BMG escape of length 5 carries no glyph: its bytes look like a jump glyph tag.
    Bytes text = {0x1A, 0, 5, 3, JUMP};
    Text rest = bmg_text().glyph(JUMP).end();
    text.insert(text.end(), rest.b.begin(), rest.b.end());
    Bytes ids = build_ids({"Other"}), file = build_bmg({text});
    // The escape is 5 bytes long, so the real jump tag after it starts at an odd distance. It is
    // found only if the walk moves on by the length byte, not by whole units; the count of 1 shows
    // that it was, and that the escape was not taken for a glyph.
    EXPECT_EQ(messages_patch_bmg(file.data(), file.size(), ids.data(), ids.size()), 1);
    // Fifth byte of the text: 0x20 for the file header, 0x14 for INF1 with one entry, 8 for the
    // DAT1 header, then 4.
    EXPECT_EQ(file[0x20 + 0x14 + 8 + 4], JUMP);  // the escape's bytes stay

    // An MSBT group-3 tag with four bytes of parameters is not a glyph.
    Text m = msbt_text();
    put16(m.b, 0x0E), put16(m.b, 3), put16(m.b, 1), put16(m.b, 4), put16(m.b, JUMP), put16(m.b, 0);
    m.end();
    Bytes f2 = build_msbt({"Other"}, {m.b}), before = f2;
    EXPECT_EQ(messages_patch_msbt(f2.data(), f2.size()), 0);
    EXPECT_EQ(f2, before);
}

// Damaged files: each change below makes the walk meet a size or count past the end.
TEST_F(Messages, DamagedFilesChangeNothingOutsideOrInside) {
    Bytes text = bmg_text().glyph(JUMP).end().b;
    Bytes good_bmg = build_bmg({text}), ids = build_ids({"Other"});
    Bytes good_msbt = build_msbt({"Other"}, {msbt_text().glyph(JUMP).end().b});
    // Each row overwrites one field, 2 or 4 bytes wide, at a fixed place in a file with one
    // message. Changing the builders or the label Other moves these places.
    struct Damage {
        const char *what;
        bool msbt;
        size_t at;
        uint32_t value;
        int width;
    } damages[] = {
        {"BMG section size past the end", false, 0x24, 0x7FFFFFF0, 4},
        {"BMG huge section count", false, 0x0C, 0xFFFFFFFF, 4},
        {"BMG INF1 entry count huge", false, 0x28, 0xFFFF, 2},
        {"BMG text offset past DAT1", false, 0x30, 0x7FFFFFFF, 4},
        {"BMG DAT1 size past the end", false, 0x38, 0x100000, 4},
        {"MSBT LBL1 size past the end", true, 0x24, 0x7FFFFFF0, 4},
        {"MSBT huge bucket count", true, 0x30, 0x40000000, 4},
        {"MSBT label count huge", true, 0x34, 0xFFFFFFFF, 4},
        {"MSBT label offset past the end", true, 0x38, 0x7FFFFFF0, 4},
        {"MSBT huge text count", true, 0x60, 0x7FFFFFFF, 4},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.what);
        Bytes file = d.msbt ? good_msbt : good_bmg;
        if (d.width == 4)
            wr_le32(&file[d.at], d.value);
        else
            wr_le16(&file[d.at], (uint16_t)d.value);
        // Copied after the damage is done, so the comparison below is with the damaged file, not
        // the good one.
        Bytes before = file;
        // Guard bytes after the file: a walk past its end would change or read them.
        Bytes room = file;
        room.resize(file.size() + 4096, 0x5A);
        // The patcher is told the file's size, not the size of the room, so the guard bytes lie
        // just past what it may touch.
        int n = d.msbt ? messages_patch_msbt(room.data(), file.size())
                       : messages_patch_bmg(room.data(), file.size(), ids.data(), ids.size());
        // Some damage still leaves the one jump tag reachable, so a single replacement is
        // accepted. Only when none is reported must the file be unchanged.
        EXPECT_LE(n, 1);
        for (size_t i = file.size(); i < room.size(); i++) ASSERT_EQ(room[i], 0x5A) << i;
        if (n == 0) {
            EXPECT_TRUE(std::equal(before.begin(), before.end(), room.begin()));
        }
    }
    // A text without its end within DAT1 is left alone.
    Bytes open = bmg_text().glyph(JUMP).b;
    Bytes f = build_bmg({open}), before = f;
    // The text has a jump tag that would be replaced if its end were there, so the end has to be
    // found before anything is written.
    EXPECT_EQ(messages_patch_bmg(f.data(), f.size(), ids.data(), ids.size()), 0);
    EXPECT_EQ(f, before);
}

TEST_F(Messages, HooksIgnoreMemoryOutsideTheGuestWindow) {
    Bytes ids = build_ids({"Other"}), file = build_bmg({bmg_text().glyph(JUMP).end().b}), before = file;
    // These hooks get bare addresses without a size. The vectors lie in the host's own memory, and
    // the hooks must leave such a file as it is, and do the same for a null file.
    rt_messages_bmg(file.data(), ids.data());
    rt_messages_bmg(nullptr, ids.data());
    Bytes m = build_msbt({"Other"}, {msbt_text().glyph(JUMP).end().b}), mb = m;
    rt_messages_msbt(m.data());
    EXPECT_EQ(file, before);
    EXPECT_EQ(m, mb);
}

}  // namespace
