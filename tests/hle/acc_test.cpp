// The account and performance services through real messages: the one user
// everywhere, user lists into buffers of every size, the profile record and the fixed
// replies.
#include "service_session.h"

#include "hle/acc.h"

#include <cstring>

namespace {

// The length is given because the id holds zero bytes, at which a plain C string would end.
std::string user() { return std::string(reinterpret_cast<const char *>(g_user_id), 16); }
// Pads with zeros to a multiple of four, as the raw output is counted in whole words: 1 byte gains
// 3, while 16 bytes and an empty string gain none, because the outer % 4 turns a pad of 4 into 0.
std::string words(const std::string &bytes) { return bytes + std::string((4 - bytes.size() % 4) % 4, '\0'); }

class Acc : public ServiceSession {
  protected:
    void SetUp() override {
        ServiceSession::SetUp();
        acc = open("acc:u0");
        ASSERT_NE(acc, 0u);
    }
    // Reads up to 64 bytes and cuts them to raw_out_size(), which goes with the latest call, so
    // comparing the result also checks the reply's length.
    std::string raw(uint32_t handle, uint32_t command, const std::string &payload = {}) {
        IpcReply reply = call(handle, command, payload, 64);
        EXPECT_EQ(reply.result, 0u) << command;
        return reply.raw.substr(0, raw_out_size());
    }
    uint32_t acc = 0;
};

TEST_F(Acc, TheUserIsVXRecomp) { EXPECT_EQ(user(), std::string("VXRecomp\1\0\0\0\0\0\0\1", 16)); }

// The 48 bytes are refilled with 0x77 for each size, so a write past the buffer's end shows. A
// size of 12 can't hold an id and comes back all zeros; 40 holds the id and 24 zeros; command 131
// lists no user at any size.
TEST_F(Acc, UserListsFillWhatTheBufferHolds) {
    for (uint32_t command : {2u, 3u, 141u, 131u}) {
        for (uint64_t size : {0ull, 12ull, 16ull, 40ull}) {
            uint64_t at = guest(0, 48, 0x77);
            IpcMessage r;
            r.command = command;
            r.b = {{at, size}};
            EXPECT_EQ(call(acc, r).result, 0u);
            bool with_user = command != 131 && size >= 16;
            // Only the chosen arm is evaluated, so size - 16 can't wrap for the sizes 0 and 12.
            std::string want = with_user ? user() + std::string(size - 16, '\0') : std::string(size, '\0');
            std::string seen(reinterpret_cast<const char *>(at), 48);
            EXPECT_EQ(seen.substr(0, size), want) << command << " into " << size;
            EXPECT_EQ(seen.substr(size), std::string(48 - size, '\x77')) << command << " into " << size;
        }
    }
    EXPECT_EQ(call(acc, 2).result, 0u) << "no buffer: nothing to do";
}

TEST_F(Acc, FixedReplies) {
    uint32_t manager = object(acc, 101), profile = object(acc, 5);
    uint32_t apm = open("apm");
    uint32_t session = object(apm, 0);
    ASSERT_TRUE(manager && profile && apm && session);
    // The rows for command 1 show that the whole id counts: its first 8 bytes followed by zeros,
    // or 15 of its 16 bytes, are answered with 0.
    const struct {
        uint32_t handle;
        uint32_t command;
        std::string raw_in, raw_out;
    } cases[] = {
        {acc, 0, "", raw_u32(1)},
        {acc, 1, user(), "\1"},
        {acc, 1, "VXRecomp" + std::string(8, '\0'), std::string(1, '\0')},
        {acc, 1, user().substr(0, 15), std::string(1, '\0')},
        {acc, 4, "", user()},
        {acc, 51, "", user()},
        {acc, 50, "", std::string(1, '\0')},
        {acc, 150, "", std::string(1, '\0')},
        {acc, 100, "", ""},
        {manager, 0, "", ""},
        {manager, 1, "", raw_u64(0x1234567890ABCDEFull)},
        {profile, 10, "", raw_u32(0)},
        {profile, 11, "", raw_u32(0)},
        {apm, 1, "", raw_u32(1)},
        {apm, 7, "", ""},
        {session, 1, "", raw_u32(0x92220008u)},
        {session, 0, "", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(raw(c.handle, c.command, c.raw_in), words(c.raw_out)) << c.command;
}

// The base is 16 bytes of id, 8 of time and 32 of nickname, 56 in all. Command 0 sends the same
// base and also fills the 64-byte user data, whose 0x77 bytes must all turn to zero.
TEST_F(Acc, ProfileBaseRecord) {
    uint32_t profile = object(acc, 5);
    std::string nickname(32, '\0');
    memcpy(nickname.data(), "Player", 6);
    std::string base = user() + raw_u64(1600000000) + nickname;
    EXPECT_EQ(raw(profile, 1), base);
    uint64_t user_data = guest(0, 64, 0x77);
    IpcMessage get;
    get.command = 0;
    get.b = {{user_data, 64}};
    IpcReply reply = call(profile, get, 56);
    EXPECT_EQ(reply.raw, base);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(user_data), 64), std::string(64, '\0'));
}

TEST_F(Acc, UnhandledCommandsAreLogged) {
    const struct {
        uint32_t handle;
        uint32_t command;
        const char *line;
        uint32_t raw_size;
    } cases[] = {
        {acc, 6, "[acc] acc:u0 cmd 6 (ok)\n", 16},
        {object(acc, 5), 2, "[acc] IProfile cmd 2 (ok)\n", 0},
        {object(acc, 101), 9, "[acc] IManagerForApplication cmd 9 (ok)\n", 16},
    };
    // The handles in the table were opened before the capture starts, so the captured text is the
    // output of this one command and can be compared whole.
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(call(c.handle, c.command).result, 0u);
        EXPECT_EQ(raw_out_size(), c.raw_size) << c.line;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
}

} // namespace
