// The account service and the performance service: the one user everywhere, user
// lists into buffers of every size, the profile record and the fixed replies.
#include "service_call.h"

#include "bytes.h"
#include "hle/acc.h"

#include <gtest/gtest.h>

namespace {

std::string user() { return std::string(reinterpret_cast<const char *>(g_user_id), 16); }

TEST(Acc, TheUserIsVXRecomp) {
    EXPECT_EQ(user(), std::string("VXRecomp\1\0\0\0\0\0\0\1", 16));
}

TEST(Acc, UserListsFillWhatTheBufferHolds) {
    ServiceObject *acc = service_lookup("acc:u0");
    for (uint32_t command : {2u, 3u, 141u, 131u}) {
        for (size_t size : {0ul, 12ul, 16ul, 40ul}) {
            std::string buffer(48, '\x77');
            ServiceCall call(command);
            call.b(buffer.data(), size).on(acc);
            bool with_user = command != 131 && size >= 16;
            std::string want = with_user ? user() + std::string(size - 16, '\0') : std::string(size, '\0');
            EXPECT_EQ(buffer.substr(0, size), want) << command << " into " << size;
            EXPECT_EQ(buffer.substr(size), std::string(48 - size, '\x77')) << command << " into " << size;
        }
    }
    ServiceCall none(2);
    EXPECT_EQ(none.on(acc).result, 0u) << "no buffer: nothing to do";
}

TEST(Acc, FixedReplies) {
    ServiceObject *acc = service_lookup("acc:u0");
    ServiceObject *manager = opened(acc, 101);
    ServiceObject *profile = opened(acc, 5);
    ServiceObject *apm = service_lookup("apm");
    ServiceObject *session = opened(apm, 0);
    ASSERT_TRUE(manager && profile && session);
    EXPECT_STREQ(manager->name, "IManagerForApplication");
    EXPECT_STREQ(profile->name, "IProfile");
    EXPECT_STREQ(session->name, "apm:ISession");
    struct Case {
        ServiceObject *object;
        uint32_t command;
        std::string raw_in, raw_out;
    } cases[] = {
        {acc, 0, "", le<uint32_t>(1)},
        {acc, 1, user(), "\1"},
        {acc, 1, "VXRecomp" + std::string(8, '\0'), std::string(1, '\0')},
        {acc, 1, user().substr(0, 15), std::string(1, '\0')},
        {acc, 4, "", user()},
        {acc, 51, "", user()},
        {acc, 50, "", std::string(1, '\0')},
        {acc, 150, "", std::string(1, '\0')},
        {acc, 100, "", ""},
        {manager, 0, "", ""},
        {manager, 1, "", le<uint64_t>(0x1234567890ABCDEFull)},
        {profile, 10, "", le<uint32_t>(0)},
        {profile, 11, "", le<uint32_t>(0)},
        {apm, 1, "", le<uint32_t>(1)},
        {apm, 7, "", ""},
        {session, 1, "", le<uint32_t>(0x92220008u)},
        {session, 0, "", ""},
    };
    for (const Case &c : cases) {
        ServiceCall call(c.command, c.raw_in);
        EXPECT_EQ(raw_of(call.on(c.object)), c.raw_out) << c.object->name << " " << c.command;
        EXPECT_EQ(call.response.result, 0u);
    }
}

TEST(Acc, ProfileBaseRecord) {
    ServiceObject *profile = opened(service_lookup("acc:u0"), 5);
    std::string nickname(32, '\0');
    memcpy(nickname.data(), "Player", 6);
    std::string base = user() + le<uint64_t>(1600000000) + nickname;
    ServiceCall get_base(1);
    EXPECT_EQ(raw_of(get_base.on(profile)), base);
    std::string user_data(64, '\x77');
    ServiceCall get(0);
    EXPECT_EQ(raw_of(get.b(user_data.data(), user_data.size()).on(profile)), base);
    EXPECT_EQ(user_data, std::string(64, '\0'));
}

TEST(Acc, UnhandledCommandsAreLogged) {
    ServiceObject *acc = service_lookup("acc:u0");
    struct Case {
        ServiceObject *object;
        uint32_t command;
        const char *line;
        uint32_t raw_size;
    } cases[] = {
        {acc, 6, "[acc] acc:u0 cmd 6 (ok)\n", 16},
        {opened(acc, 5), 2, "[acc] IProfile cmd 2 (ok)\n", 0},
        {opened(acc, 101), 9, "[acc] IManagerForApplication cmd 9 (ok)\n", 16},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        ServiceCall call(c.command);
        EXPECT_EQ(call.on(c.object).raw_out_size, c.raw_size) << c.line;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
}

} // namespace
