// The parental-control services and "aoc:u" through real messages: fixed replies and
// the logged, successful rest.
#include "input/game.h"
#include "kernel.h"
#include "service_session.h"

namespace {

// Sends raw commands to each service and checks two kinds of answer: fixed replies, compared by
// value and raw size, and the rest, which must succeed and leave one log line on stderr.
// raw_out_size() takes no argument and goes with the latest call, so it is checked before the next
// one.
class SmallServices : public ServiceSession {};

TEST_F(SmallServices, ParentalControlsRestrictNothing) {
    for (const char *name : {"pctl", "pctl:s", "pctl:a", "pctl:r"}) {
        uint32_t service = open(name);
        EXPECT_TRUE(call(service, 2).moves.empty()) << name;
        for (uint32_t command : {0u, 1u}) {
            uint32_t control = object(service, command);
            ASSERT_NE(control, 0u) << name;
            for (uint32_t query : {1018u, 1031u, 1035u}) {
                EXPECT_EQ(call(control, query, {}, 1).raw, std::string(1, '\0'));
                EXPECT_EQ(raw_out_size(), 4u) << "one byte, in whole words";
            }
            EXPECT_EQ(reply_u32(call(control, 1032, {}, 4), 0), 0u);
        }
    }
    uint32_t control = object(open("pctl"), 0);
    testing::internal::CaptureStderr();
    IpcReply r = call(control, 1001, {}, 16);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(raw_out_size(), 16u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[pctl] IParentalControlService cmd 1001 (ok)\n");
}

TEST_F(SmallServices, AddOnContentIsNone) {
    uint32_t aoc = open("aoc:u");
    for (uint32_t command : {2u, 3u}) {
        EXPECT_EQ(reply_u32(call(aoc, command, raw_u64(0), 4), 0), 0u);
        EXPECT_EQ(raw_out_size(), 4u);
    }
    // The reply is derived from the running title: a title id of 0x10000 would give 0x11000.
    EXPECT_EQ(reply_u64(call(aoc, 5, {}, 8), 0), game_info()->title_id + 0x1000);
    IpcReply event = call(aoc, 8);
    ASSERT_EQ(event.copies.size(), 1u);
    // These two checks stop the test before the handle is followed: one copied handle must exist,
    // and it must resolve to a kernel object.
    ASSERT_NE(handle_get(event.copies[0]), nullptr);
    EXPECT_EQ(handle_get(event.copies[0])->type, (uint32_t)KOBJ_EVENT);
    testing::internal::CaptureStderr();
    call(aoc, 7, {}, 16);
    EXPECT_EQ(raw_out_size(), 16u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[svc] aoc:u cmd 7 (ok)\n");
}

} // namespace
