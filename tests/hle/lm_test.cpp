// The guest's log packets: which fields make the "[lm]" line, and packets that end
// early or run on.
#include "service_call.h"

#include <gtest/gtest.h>

namespace {

std::string field(uint8_t type, const std::string &value) {
    return std::string{(char)type, (char)value.size()} + value;
}
std::string packet(const std::string &fields) { return std::string(24, '\x11') + fields; }

std::string logged(const std::string &bytes, bool as_x = false) {
    ServiceObject *logger = opened(service_lookup("lm"), 0);
    EXPECT_NE(logger, nullptr);
    EXPECT_STREQ(logger->name, "lm:ILogger");
    testing::internal::CaptureStderr();
    ServiceCall call(0);
    if (as_x) call.x(bytes.data(), bytes.size());
    else call.a(bytes.data(), bytes.size());
    call.on(logger);
    return testing::internal::GetCapturedStderr();
}

TEST(Lm, PacketsBecomeOneLine) {
    std::string big(200, 'b');
    std::string many;
    for (int i = 0; i < 8; i++) many += field(2, big);
    struct Case {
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
    for (const Case &c : cases) EXPECT_EQ(logged(c.bytes), c.line) << c.name;

    // Eight 200-byte messages: the text stops full at 1,024 characters, one line.
    std::string joined;
    for (int i = 0; i < 8; i++) joined += (i ? " | " : "") + big;
    EXPECT_EQ(logged(packet(many)), "[lm] " + joined.substr(0, 1024) + "\n");
    EXPECT_EQ(logged(packet(field(6, "from X")), true), "[lm] from X\n");
}

TEST(Lm, OtherCommandsDoNothing) {
    ServiceObject *lm = service_lookup("lm");
    ServiceObject *logger = opened(lm, 0);
    testing::internal::CaptureStderr();
    ServiceCall other(1), other_logger(3);
    EXPECT_EQ(other.on(lm).object_count, 0);
    EXPECT_EQ(other_logger.on(logger).raw_out_size, 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
