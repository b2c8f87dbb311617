// The applet manager's proxy through real messages: the one applet message, the
// launch parameter taken once, storage reads and writes at the block's edge, the
// fixed replies, the display width switch and the application's own exit. The applet
// message and the launch parameter are one a process: each case runs in a process of
// its own, as ctest runs them.
#include "service_session.h"

#include "bytes.h"
#include "hle/acc.h"
#include "kernel.h"
#include "result.h"
#include "settings.h"

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Each test starts from a fresh proxy: command 0 of "appletOE" opens it, and the proxy's own
// commands open the interfaces the tests talk to.
class Applet : public ServiceSession {
  protected:
    void SetUp() override {
        ServiceSession::SetUp();
        applet = open("appletOE");
        proxy = object(applet, 0);
        ASSERT_NE(proxy, 0u);
    }
    // Sends the opening command again on each call, so two calls with the same number ask for the
    // interface twice.
    uint32_t sub(uint32_t command) { return object(proxy, command); }
    // The reply's raw output as the message carries it, in whole words.
    std::string raw(uint32_t handle, uint32_t command, const std::string &payload = {}) {
        IpcReply reply = call(handle, command, payload, 64);
        EXPECT_EQ(reply.result, 0u) << command;
        return reply.raw.substr(0, raw_out_size());
    }
    // The launch parameter's accessor; the parameter is handed out once a process.
    uint32_t launch_accessor() {
        // The static outlives the fixture, so a later caller in the same process gets the accessor
        // again instead of a refused second request. It is set only on the way out: after a
        // failure it holds 0 and the next call tries again.
        static uint32_t accessor = 0;
        if (accessor) return accessor;
        uint32_t storage = object(sub(20), 1, raw_u32(2));
        return accessor = storage ? object(storage, 0) : 0;
    }
    // A storage read or write of the buffer at `at` (B for a read, A for a write).
    IpcReply storage_io(uint32_t accessor, uint32_t command, const std::string &payload, uint64_t at, uint64_t size) {
        IpcMessage r;
        r.command = command;
        r.payload = payload;
        (command == 10 ? r.a : r.b) = {{at, size}};
        return call(accessor, r);
    }
    uint32_t applet = 0, proxy = 0;
};

TEST_F(Applet, TheFirstMessageIsFocusThenTheQueueIsEmpty) {
    uint32_t getter = sub(0);
    // The event is fetched before any message is received, since receiving the one message clears
    // the signal checked below.
    IpcReply event = call(getter, 0);
    ASSERT_EQ(event.copies.size(), 1u);
    // The copied handle leads to the kernel object itself, so its signal can be read without a
    // wait that might change it.
    KernelObject *object = handle_get(event.copies[0]);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->signaled, 1) << "the queued message signals the event";

    IpcReply first = call(getter, 1, {}, 4);
    EXPECT_EQ(first.result, 0u);
    EXPECT_EQ(reply_u32(first, 0), 15u);
    EXPECT_EQ(object->signaled, 0) << "an empty queue clears the event";
    EXPECT_EQ(call(getter, 1).result, AM_NO_MESSAGE);
    EXPECT_EQ(call(sub(0), 0).copies, event.copies) << "one event for every state getter";
}

// Handlers called directly on threads of their own, as guest threads would reach them.
ServiceObject *opened(ServiceObject *object, uint32_t command) {
    // The zeroed request carries no raw input. The result is the first object of the response, or
    // null when the command handed out none.
    IpcRequest request{};
    IpcResponse response{};
    request.command_id = command;
    object->handler(object, &request, &response);
    return response.object_count ? response.objects[0] : nullptr;
}

// Each thread walks the whole chain from service_lookup to the getter, so the first opening of the
// proxy and the making of the event are raced too, not only the taking of the message.
TEST(AppletThreads, ThreadsArrivingTogetherShareOneEventAndOneMessage) {
    const int kThreads = 8;
    // Sized before the threads start and never resized: each thread writes only its own element,
    // so no lock is needed, and the results are read after every join.
    std::vector<uint32_t> handles(kThreads), received(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&, i] {
            ServiceObject *getter = opened(opened(service_lookup("appletOE"), 0), 0);
            IpcRequest request{};
            IpcResponse event{}, message{};
            getter->handler(getter, &request, &event);
            handles[i] = event.copy_count == 1 ? event.copy_handles[0] : 0;
            request.command_id = 1;
            getter->handler(getter, &request, &message);
            received[i] = message.result == 0 ? 1 : 0;
        });
    for (std::thread &t : threads) t.join();
    int messages = 0;
    for (int i = 0; i < kThreads; i++) {
        EXPECT_NE(handles[i], 0u);
        EXPECT_EQ(handles[i], handles[0]);
        messages += (int)received[i];
    }
    // Exactly one of the eight receives may succeed. Zero would mean a lost message, two or more
    // that the same message was handed out again.
    EXPECT_EQ(messages, 1);
}

// The refused requests come first on purpose: kind 2 still succeeds after them, which shows that a
// wrong or absent kind does not use up the parameter.
TEST_F(Applet, TheLaunchParameterIsHandedOutOnceForKindTwo) {
    uint32_t functions = sub(20);
    IpcReply kind1 = call(functions, 1, raw_u32(1));
    EXPECT_EQ(kind1.result, AM_NO_LAUNCH_PARAMETER);
    EXPECT_TRUE(kind1.moves.empty());
    EXPECT_EQ(call(functions, 1).result, AM_NO_LAUNCH_PARAMETER) << "no raw input is no kind 2";

    uint32_t storage = object(functions, 1, raw_u32(2));
    ASSERT_NE(storage, 0u);
    uint32_t accessor = object(storage, 0);
    ASSERT_NE(accessor, 0u);
    EXPECT_EQ(raw(accessor, 0), raw_u64(136));
    // The 0xEE fill proves the copy reached the end: byte 135, the last of the 136, can read as 0
    // only if it was written.
    uint64_t block = guest(0, 136, 0xEE);
    EXPECT_EQ(storage_io(accessor, 11, raw_u64(0), block, 136).result, 0u);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(block);
    EXPECT_EQ(rd_le32(bytes), 0xC79497CAu);
    EXPECT_EQ(rd_le32(bytes + 4), 1u);
    // The user id sits at bytes 8 to 23, after two 32-bit words, and must be the same id the
    // account service gives.
    EXPECT_EQ(memcmp(bytes + 8, g_user_id, 16), 0);
    EXPECT_EQ(bytes[135], 0);

    EXPECT_EQ(call(functions, 1, raw_u32(2)).result, AM_NO_LAUNCH_PARAMETER);
}

// The block has 136 bytes, so a 16-byte read at 128 copies 136 - 128 = 8 and one at 135 copies 1.
// The two huge offsets test for overflow: ~0 - 7 plus 16 wraps to 8, which a plain check of offset
// + size against 136 would let through.
TEST_F(Applet, StorageCopiesStopAtTheBlocksEnd) {
    uint32_t accessor = launch_accessor();
    ASSERT_NE(accessor, 0u);
    struct Case {
        uint64_t offset;
        size_t copied;
    } cases[] = {{128, 8}, {0, 16}, {135, 1}, {136, 0}, {137, 0}, {~0ull, 0}, {~0ull - 7, 0}};
    for (const Case &c : cases) {
        uint64_t out = guest(0, 16, 0xEE);
        // A read that copies little or nothing still succeeds, so the number of bytes touched is
        // the only sign of where it stopped.
        EXPECT_EQ(storage_io(accessor, 11, raw_u64(c.offset), out, 16).result, 0u);
        size_t touched = 0;
        // The launch block's bytes 0..15 and 128..135 hold no 0xEE.
        while (touched < 16 && reinterpret_cast<const uint8_t *>(out)[touched] != 0xEE) touched++;
        EXPECT_EQ(touched, c.copied) << "read at " << c.offset;
    }

    // A write at 130 of 16 bytes lands 6 of them; one past the end, or without an
    // offset, lands none.
    uint64_t in = guest(0x100, 16, 0x5A);
    // The three writes share one block with the launch data. The last sends only 4 bytes where the
    // offset needs 8; if it were taken as offset 0, it would overwrite the first word, which is
    // checked again below.
    storage_io(accessor, 10, raw_u64(130), in, 16);
    storage_io(accessor, 10, raw_u64(~0ull), in, 16);
    storage_io(accessor, 10, raw_u32(0), in, 16);
    uint64_t back = guest(0x200, 136, 0);
    IpcMessage read;
    read.command = 11;
    read.payload = raw_u64(0);
    // This read passes its buffer in c, where storage_io uses b; both must give the same block.
    read.c = {{back, 136}};
    EXPECT_EQ(call(accessor, read).result, 0u);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(back);
    EXPECT_EQ(bytes[129], 0);
    // Bytes 130 to 135 are the 6 that fit, 136 - 130; byte 129, just before them, must still be 0.
    for (int i = 130; i < 136; i++) EXPECT_EQ(bytes[i], 0x5A) << i;
    EXPECT_EQ(rd_le32(bytes), 0xC79497CAu);
    EXPECT_EQ(call(accessor, 11, raw_u64(0)).result, 0u) << "no buffer: nothing to copy";
}

TEST_F(Applet, FixedRepliesOfTheProxysInterfaces) {
    std::string version(16, '\0');
    // Copies the five characters only; the rest of the 16 bytes stays zero, as the reply is
    // compared in full.
    memcpy(version.data(), "1.2.0", 5);
    const struct {
        uint32_t interface; // the proxy's command that opens it
        uint32_t command;
        std::string raw;
    } cases[] = {
        {0, 5, "\1"},
        {0, 9, "\1"},
        {0, 6, raw_u32(1)},
        {0, 8, std::string(1, '\0')},
        {1, 40, raw_u64(1)},
        {1, 69, std::string(1, '\0')},
        {2, 1, raw_u64(0x1234)},
        {20, 20, raw_u64(0)},
        {20, 23, version},
        {20, 26, raw_u64(0x4000000) + raw_u64(0x4000000)},
        {20, 40, std::string(1, '\0')},
        {3, 7, std::string(16, '\0')},
        {1000, 0, std::string(16, '\0')},
    };
    for (const auto &c : cases) {
        // The expected bytes are padded to whole words like the reply: a 1-byte answer is compared
        // as that byte and three zeros, a 16-byte one as it stands.
        std::string words = c.raw + std::string((4 - c.raw.size() % 4) % 4, '\0');
        EXPECT_EQ(raw(sub(c.interface), c.command), words) << c.interface << "/" << c.command;
    }
    const struct {
        uint32_t interface, command;
    } events[] = {{0, 13}, {0, 61}, {1, 9}, {20, 130}, {20, 140}};
    // These commands hand out a kernel handle instead of raw data: exactly one copied handle,
    // which must name an event.
    for (const auto &e : events) {
        IpcReply reply = call(sub(e.interface), e.command);
        ASSERT_EQ(reply.copies.size(), 1u) << e.interface << "/" << e.command;
        KernelObject *event = handle_get(reply.copies[0]);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(event->type, (uint32_t)KOBJ_EVENT);
    }
}

// All handles, the launch accessor among them, are opened while the table is built. Whatever that
// logs falls outside the captures, so each captured text must equal its one line. An unhandled
// command must also hand out no object, as the guest would take it for a real one.
TEST_F(Applet, UnhandledCommandsAreLoggedAndSucceed) {
    struct Case {
        uint32_t handle;
        uint32_t command;
        const char *line;
    } cases[] = {
        {applet, 7, "[am] appletOE cmd 7 (unhandled, ok)\n"},
        {proxy, 99, "[am] IApplicationProxy cmd 99 (unhandled, ok)\n"},
        {sub(0), 300, "[am] ICommonStateGetter cmd 300 (unhandled, ok)\n"},
        {sub(1), 1, "[am] ISelfController cmd 1 (unhandled, ok)\n"},
        {sub(2), 0, "[am] IWindowController cmd 0 (unhandled, ok)\n"},
        {sub(20), 2, "[am] IApplicationFunctions cmd 2 (unhandled, ok)\n"},
        {sub(4), 5, "[am] IDisplayController cmd 5 (ok)\n"},
        {launch_accessor(), 3, "[am] IStorageAccessor cmd 3 (ok)\n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        IpcReply reply = call(c.handle, c.command);
        EXPECT_EQ(reply.result, 0u);
        EXPECT_TRUE(reply.moves.empty());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
}

TEST_F(Applet, DefaultDisplayResolutionFollowsTheSwitch) {
    struct Case {
        const char *value; // null: unset
        uint32_t width;
    } cases[] = {{nullptr, 1920}, {"2560", 2560}, {"wide", 1920}, {"-5", 1920}};
    // One getter serves all cases, so a changed answer shows that the switch is read at each call
    // and not kept from the first.
    uint32_t getter = sub(0);
    // Text that is no number and a negative number both fall back to 1920. The switch sets the
    // width alone; the height stays 1080.
    for (const Case &c : cases) {
        if (c.value) setenv("VXRECOMP_DISPLAY_W", c.value, 1);
        else unsetenv("VXRECOMP_DISPLAY_W");
        testing::internal::CaptureStderr();
        std::string reply = raw(getter, 60);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(reply, raw_u32(c.width) + raw_u32(1080)) << (c.value ? c.value : "unset");
        EXPECT_NE(log.find("[am] GetDefaultDisplayResolution -> " + std::to_string(c.width) + "x1080\n"),
                  std::string::npos)
            << log;
    }
    // The environment belongs to the process, so the switch is removed for tests that run after
    // this one.
    unsetenv("VXRECOMP_DISPLAY_W");
}

TEST_F(Applet, DesiredLanguageIsTheSettingsCodeInEightBytes) {
    g_settings.language = 14; // the longest code
    std::string code = settings_language();
    // At most 7 characters leave room for a terminating zero in the 8-byte field; this also keeps
    // 8 - code.size() below from wrapping.
    ASSERT_LE(code.size(), 7u);
    uint32_t functions = sub(20);
    testing::internal::CaptureStderr();
    std::string reply = raw(functions, 21);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[am] GetDesiredLanguage: " + code + "\n");
    EXPECT_EQ(reply, code + std::string(8 - code.size(), '\0'));
}

// Exit handlers would tear down what other threads still use: the process ends with
// code 0 before any of them runs.
using AppletDeathTest = Applet;
TEST_F(AppletDeathTest, ExitEndsTheProcessWithoutExitHandlers) {
    // In this style the child process runs the test again from its start, so it opens its own
    // proxy and self controller before the exit command.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint32_t self = sub(1);
    // The exit handler is registered inside the statement, so only the child has it. If the
    // command ended the process through exit(), the handler would change the code to 3; code 0
    // shows that it never ran.
    EXPECT_EXIT(
        {
            atexit([] { _exit(3); });
            call(self, 0);
        },
        testing::ExitedWithCode(0), "\\[am\\] application requested exit\n");
}

} // namespace
