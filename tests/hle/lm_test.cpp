// The guest's log packets through real messages: which fields make the "[lm]" line,
// and packets that end early or run on.
#include "service_session.h"

#include <cstring>

namespace {

// A packet here is 24 leading bytes followed by fields, each a type byte, a length byte and its
// text. The fixture gets a logger object from the "lm" session, places a packet in guest memory,
// sends it and returns what reached stderr, so each case compares a whole line or its absence.
std::string field(uint8_t type, const std::string &value) {
    return std::string{(char)type, (char)value.size()} + value;
}
std::string packet(const std::string &fields) { return std::string(24, '\x11') + fields; }

class Lm : public ServiceSession {
  protected:
    void SetUp() override {
        ServiceSession::SetUp();
        lm = open("lm");
        logger = object(lm, 0);
        ASSERT_NE(logger, 0u);
    }
    // What one packet logs, sent in an A buffer (or an X buffer).
    std::string logged(const std::string &bytes, bool as_x = false) {
        // The extra byte keeps the requested size above zero when the packet is empty.
        uint64_t at = guest(0, bytes.size() + 1);
        if (!bytes.empty()) memcpy(reinterpret_cast<void *>(at), bytes.data(), bytes.size());
        IpcMessage r;
        r.command = 0;
        (as_x ? r.x : r.a) = {{at, bytes.size()}};
        testing::internal::CaptureStderr();
        EXPECT_EQ(call(logger, r).result, 0u);
        return testing::internal::GetCapturedStderr();
    }
    uint32_t lm = 0, logger = 0;
};

TEST_F(Lm, PacketsBecomeOneLine) {
    // A type-3 field adds no text, and a packet without text logs no line. In the overrun case \50
    // is octal for 40, but only 5 bytes follow, so that field is dropped and the earlier "a"
    // stays.
    const struct {
        const char *name;
        std::string bytes, line; // "" for no line
    } cases[] = {
        {"one message", packet(field(2, "hello")), "[lm] hello\n"},
        {"text fields joined in order", packet(field(4, "main.cpp") + field(3, "xx") + field(2, "hi") + field(7, "t")),
         "[lm] main.cpp | hi | t\n"},
        {"only a type-3 field", packet(field(3, "line")), ""},
        {"25 bytes", packet("\2"), ""},
        {"empty", "", ""},
        {"last field: a type byte, no length", packet(field(2, "kept") + "\2"), "[lm] kept\n"},
        {"a field running past the end", packet(field(5, "a") + std::string("\2\50short")), "[lm] a\n"},
        {"a NUL ends a value", packet(field(2, std::string("ab\0cd", 5))), "[lm] ab\n"},
        {"its own lines stay one", packet(field(2, "one\nFATAL: two\n")), "[lm] one FATAL: two\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(logged(c.bytes), c.line) << c.name;
    EXPECT_EQ(logged(packet(field(6, "from X")), true), "[lm] from X\n");

    // Eight 200-byte messages: the text stops full at 1,024 characters, one line.
    std::string big(200, 'b'), many, joined;
    for (int i = 0; i < 8; i++) {
        many += field(2, big);
        joined += (i ? " | " : "") + big;
    }
    // The full text would be 8 * 200 + 7 * 3 = 1,621 characters. Five messages with separators
    // take 1,015, so the cut leaves 9 characters of the sixth. The prefix and newline are not
    // counted in the limit.
    EXPECT_EQ(logged(packet(many)), "[lm] " + joined.substr(0, 1024) + "\n");
}

TEST_F(Lm, OtherCommandsDoNothing) {
    // One capture spans both calls, so neither may print anything.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(call(lm, 1).moves.empty());
    EXPECT_EQ(call(logger, 3).result, 0u);
    EXPECT_EQ(raw_out_size(), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
