// "set" and "set:sys" through real messages: the language lists cut to the buffer,
// indexes past the end, the settings' language, and the firmware record.
#include "service_session.h"
#include "settings.h"

#include <cstring>

namespace {

// Fixture for the tests below. It opens "set" for each test and keeps the handle; a test that
// needs "set:sys" opens it itself. Requests go through call with guest memory as buffers, so a
// reply's bytes and what was written to the buffers are checked separately.
class Set : public ServiceSession {
  protected:
    void SetUp() override {
        ServiceSession::SetUp();
        set = open("set");
    }
    // The codes in a buffer of 8-byte fields, joined by spaces, stopping at an empty one.
    static std::string codes(uint64_t at, uint64_t size) {
        std::string all;
        // Whole fields are read and a rest under 8 bytes is ignored.
        for (uint64_t i = 0; i + 8 <= size; i += 8) {
            const char *code = reinterpret_cast<const char *>(at + i);
            if (!code[0]) break;
            // A code that fills its field has no terminator, so the length is capped at 8.
            all += (all.empty() ? "" : " ") + std::string(code, strnlen(code, 8));
        }
        return all;
    }
    uint32_t set = 0;
};

TEST_F(Set, LanguageListsStopAtTheBufferOrTheirLength) {
    struct Case {
        uint32_t command;
        uint64_t size; // of the B buffer; ~0 for none
        uint32_t want_count;
        // The count is the smaller of size / 8 and the list's length: 40 gives 5, 44 gives 5 with
        // 4 bytes unused, 7 gives 0, and 256 has room for 32, so the lists stop at 15 and 18.
        const char *want;
    } cases[] = {
        {1, 40, 5, "ja en-US fr de it"},
        {1, 44, 5, "ja en-US fr de it"},
        {1, 256, 15, "ja en-US fr de it es zh-CN ko nl pt ru zh-TW en-GB fr-CA es-419"},
        {5, 256, 18, "ja en-US fr de it es zh-CN ko nl pt ru zh-TW en-GB fr-CA es-419 zh-Hans zh-Hant pt-BR"},
        {5, 7, 0, ""},
        {1, ~0ull, 0, ""},
    };
    for (const Case &c : cases) {
        // Zero-filled for each case, so codes stops at the first field that was not written.
        uint64_t at = guest(0, 0x200, 0);
        IpcMessage r;
        r.command = c.command;
        if (c.size != ~0ull) r.b = {{at, c.size}};
        IpcReply reply = call(set, r, 4);
        EXPECT_EQ(reply_u32(reply, 0), c.want_count) << c.command << " " << c.size;
        // Reads the full 0x200 bytes and not just c.size, so a code written past the buffer's
        // stated size would appear in the text.
        EXPECT_EQ(codes(at, 0x200), c.want) << c.command << " " << c.size;
    }
    // Commands 3 and 6 give the lengths without a buffer, and must agree with the full lists of
    // commands 1 and 5.
    EXPECT_EQ(reply_u32(call(set, 3, {}, 4), 0), 15u);
    EXPECT_EQ(reply_u32(call(set, 6, {}, 4), 0), 18u);
}

TEST_F(Set, CodeByIndexAndTheChosenLanguage) {
    struct Case {
        std::string raw;
        // The explicit length 8 below is needed because the codes contain zero bytes, at which a
        // plain literal would stop.
        std::string want; // 8 bytes
    } cases[] = {
        {raw_u32(0), std::string("ja\0\0\0\0\0\0", 8)},
        {raw_u32(17), std::string("pt-BR\0\0\0", 8)},
        {raw_u32(18), std::string(8, '\0')},
        {raw_u32(0xFFFFFFFFu), std::string(8, '\0')},
        {"", std::string(8, '\0')},
    };
    for (const Case &c : cases) {
        IpcReply r = call(set, 2, c.raw, 8);
        EXPECT_EQ(r.result, 0u);
        EXPECT_EQ(r.raw, c.want) << c.raw.size();
        EXPECT_EQ(raw_out_size(), 8u);
    }
    // g_settings is shared by the whole process, so the language is put back after the loop.
    int32_t kept = g_settings.language;
    for (int i = 1; i < SETTINGS_LANGUAGES; i++) {
        g_settings.language = i;
        std::string want(8, '\0');
        // Copied without its terminator; the rest of the 8 bytes is already zero.
        memcpy(want.data(), g_language_codes[i], strlen(g_language_codes[i]));
        EXPECT_EQ(call(set, 0, {}, 8).raw, want) << g_language_codes[i];
    }
    g_settings.language = kept;
}

TEST_F(Set, FixedRepliesAndUnservedCommands) {
    EXPECT_EQ(reply_u32(call(set, 4, {}, 4), 0), 1u);
    EXPECT_EQ(call(set, 8, {}, 1).raw, std::string(1, '\0'));
    EXPECT_EQ(raw_out_size(), 4u) << "one byte, in whole words";
    // Capturing begins before the two unserved commands. They still succeed with output of the
    // size asked for, but leave a log line, while the served command 23 must leave none.
    testing::internal::CaptureStderr();
    call(set, 99, {}, 16);
    EXPECT_EQ(raw_out_size(), 16u);
    uint32_t sys = open("set:sys");
    EXPECT_EQ(reply_u32(call(sys, 23, {}, 4), 0), 1u);
    call(sys, 7, {}, 16);
    EXPECT_EQ(raw_out_size(), 16u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[set] cmd 99 (ok)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[set:sys] cmd 7 (ok)\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("cmd 23"), std::string::npos) << err;
}

TEST_F(Set, FirmwareVersionFillsOnlyAWholeRecord) {
    uint32_t sys = open("set:sys");
    for (uint32_t command : {3u, 4u}) {
        // 0xAA marks bytes that were not written, both in the record and right behind it.
        uint64_t at = guest(0, 0x200, 0xAA);
        IpcMessage r;
        r.command = command;
        r.c = {{at, 0x100}};
        call(sys, r);
        const auto *record = reinterpret_cast<const uint8_t *>(at);
        EXPECT_EQ(record[0], 8);
        EXPECT_EQ(record[1], 1);
        EXPECT_EQ(record[2], 0);
        EXPECT_EQ(record[3], 0);
        EXPECT_EQ(record[4], 8);
        EXPECT_EQ(record[5], 1);
        EXPECT_STREQ(reinterpret_cast<const char *>(at + 0x68), "8.1.0");
        EXPECT_STREQ(reinterpret_cast<const char *>(at + 0x80), "8.1.0-1.0");
        // The last of the 0x100 bytes is cleared too, so the record is written whole and not just
        // its known fields.
        EXPECT_EQ(record[0xFF], 0);
        EXPECT_EQ(record[0x100], 0xAA) << "nothing past the record";
    }
    uint64_t at = guest(0, 0x100, 0xAA);
    IpcMessage r;
    r.command = 3;
    // One byte less than the record needs: nothing is written at all, instead of a cut record.
    r.b = {{at, 0xFF}};
    call(sys, r);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(at), 0x100), std::string(0x100, '\xAA'));
}

} // namespace
