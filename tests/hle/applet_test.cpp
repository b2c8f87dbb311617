// The applet manager's proxy: the one applet message, the launch parameter taken
// once, storage reads and writes at the block's edge, the fixed replies, the display
// width switch and the application's own exit.
#include "service_call.h"

#include "bytes.h"
#include "hle/acc.h"
#include "kernel.h"
#include "result.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace {

ServiceObject *proxy() {
    ServiceObject *oe = service_lookup("appletOE");
    return opened(oe, 0);
}
ServiceObject *sub(uint32_t command) { return opened(proxy(), command); }

TEST(Applet, TheFirstMessageIsFocusThenTheQueueIsEmpty) {
    ServiceObject *getter = sub(0);
    ASSERT_NE(getter, nullptr);
    EXPECT_STREQ(getter->name, "ICommonStateGetter");
    ServiceCall event(0);
    ASSERT_EQ(event.on(getter).copy_count, 1);
    KernelObject *object = handle_get(event.response.copy_handles[0]);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->signaled, 1) << "the queued message signals the event";

    ServiceCall first(1);
    EXPECT_EQ(first.on(getter).result, 0u);
    EXPECT_EQ(raw_of(first.response), le<uint32_t>(15));
    EXPECT_EQ(object->signaled, 0) << "an empty queue clears the event";
    ServiceCall second(1);
    EXPECT_EQ(second.on(getter).result, AM_NO_MESSAGE);
    EXPECT_EQ(second.response.raw_out_size, 0u);
}

TEST(Applet, ThreadsArrivingTogetherShareOneEventAndOneMessage) {
    const int kThreads = 8;
    std::vector<uint32_t> handles(kThreads), messages(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&, i] {
            ServiceObject *getter = sub(0);
            ServiceCall event(0);
            handles[i] = event.on(getter).copy_handles[0];
            ServiceCall take(1);
            messages[i] = take.on(getter).result == 0 ? 1 : 0;
        });
    for (std::thread &t : threads) t.join();
    int received = 0;
    for (int i = 0; i < kThreads; i++) {
        EXPECT_EQ(handles[i], handles[0]);
        received += (int)messages[i];
    }
    EXPECT_EQ(received, 1);
}

TEST(Applet, TheLaunchParameterIsHandedOutOnceForKindTwo) {
    ServiceObject *functions = sub(20);
    ServiceCall kind1(1, le<uint32_t>(1));
    EXPECT_EQ(kind1.on(functions).result, AM_NO_LAUNCH_PARAMETER);
    EXPECT_EQ(kind1.response.object_count, 0);
    ServiceCall no_kind(1);
    EXPECT_EQ(no_kind.on(functions).result, AM_NO_LAUNCH_PARAMETER) << "no raw input is no kind 2";

    ServiceCall kind2(1, le<uint32_t>(2));
    ASSERT_EQ(kind2.on(functions).result, 0u);
    ASSERT_EQ(kind2.response.object_count, 1);
    ServiceObject *storage = kind2.response.objects[0];
    EXPECT_STREQ(storage->name, "IStorage");
    ServiceObject *accessor = opened(storage, 0);
    ASSERT_NE(accessor, nullptr);
    ServiceCall size(0);
    EXPECT_EQ(raw_of(size.on(accessor)), le<uint64_t>(136));
    uint8_t block[136];
    memset(block, 0xEE, sizeof block);
    ServiceCall read(11, le<uint64_t>(0));
    read.b(block, sizeof block).on(accessor);
    EXPECT_EQ(rd_le32(block), 0xC79497CAu);
    EXPECT_EQ(rd_le32(block + 4), 1u);
    EXPECT_EQ(memcmp(block + 8, g_user_id, 16), 0);
    EXPECT_EQ(block[135], 0);

    ServiceCall again(1, le<uint32_t>(2));
    EXPECT_EQ(again.on(functions).result, AM_NO_LAUNCH_PARAMETER);
}

ServiceObject *launch_accessor() {
    ServiceCall take(1, le<uint32_t>(2));
    take.on(sub(20));
    EXPECT_EQ(take.response.object_count, 1);
    return opened(take.response.objects[0], 0);
}

TEST(Applet, StorageCopiesStopAtTheBlocksEnd) {
    ServiceObject *accessor = launch_accessor();
    ASSERT_NE(accessor, nullptr);
    struct Case {
        uint64_t offset;
        size_t copied;
    } cases[] = {{128, 8}, {0, 16}, {135, 1}, {136, 0}, {137, 0}, {~0ull, 0}, {~0ull - 7, 0}};
    for (const Case &c : cases) {
        uint8_t out[16];
        memset(out, 0xEE, sizeof out);
        ServiceCall read(11, le(c.offset));
        EXPECT_EQ(read.b(out, sizeof out).on(accessor).result, 0u);
        size_t touched = 0;
        while (touched < sizeof out && out[touched] != 0xEE) touched++;
        // The launch block's bytes 0..15 and 128..135 hold no 0xEE.
        EXPECT_EQ(touched, c.copied) << "read at " << c.offset;
    }

    // A write at 130 of 16 bytes lands 6 of them; a read gives them back.
    uint8_t in[16];
    memset(in, 0x5A, sizeof in);
    ServiceCall write(10, le<uint64_t>(130));
    write.a(in, sizeof in).on(accessor);
    ServiceCall huge(10, le<uint64_t>(~0ull));
    huge.a(in, sizeof in).on(accessor);
    ServiceCall short_raw(10, std::string(4, '\0'));
    short_raw.a(in, sizeof in).on(accessor); // no offset: nothing is written
    uint8_t back[136] = {};
    ServiceCall read(11, le<uint64_t>(0));
    read.c(back, sizeof back).on(accessor);
    EXPECT_EQ(back[129], 0);
    for (int i = 130; i < 136; i++) EXPECT_EQ(back[i], 0x5A) << i;
    EXPECT_EQ(rd_le32(back), 0xC79497CAu);

    ServiceCall no_buffer(11, le<uint64_t>(0));
    EXPECT_EQ(no_buffer.on(accessor).result, 0u);
}

struct Fixed {
    uint32_t proxy_command; // the sub-interface
    uint32_t command;
    std::string raw;
};

TEST(Applet, FixedRepliesOfTheProxysInterfaces) {
    std::string version(16, '\0');
    memcpy(version.data(), "1.2.0", 5);
    const Fixed cases[] = {
        {0, 5, "\1"},
        {0, 9, "\1"},
        {0, 6, le<uint32_t>(1)},
        {0, 8, std::string(1, '\0')},
        {1, 40, le<uint64_t>(1)},
        {1, 69, std::string(1, '\0')},
        {2, 1, le<uint64_t>(0x1234)},
        {20, 20, le<uint64_t>(0)},
        {20, 23, version},
        {20, 26, le<uint64_t>(0x4000000) + le<uint64_t>(0x4000000)},
        {20, 40, std::string(1, '\0')},
        {3, 7, std::string(16, '\0')},
        {1000, 0, std::string(16, '\0')},
    };
    for (const Fixed &c : cases) {
        ServiceCall call(c.command);
        EXPECT_EQ(raw_of(call.on(sub(c.proxy_command))), c.raw) << c.proxy_command << "/" << c.command;
        EXPECT_EQ(call.response.result, 0u);
    }
    for (uint32_t events : {13u, 61u}) {
        ServiceCall call(events);
        EXPECT_EQ(call.on(sub(0)).copy_count, 1) << events;
    }
    for (uint32_t events : {130u, 140u}) {
        ServiceCall call(events);
        EXPECT_EQ(call.on(sub(20)).copy_count, 1) << events;
    }
    ServiceCall self_event(9);
    EXPECT_EQ(self_event.on(sub(1)).copy_count, 1);
}

TEST(Applet, UnhandledCommandsAreLoggedAndSucceed) {
    struct Case {
        ServiceObject *object;
        uint32_t command;
        const char *line;
    } cases[] = {
        {service_lookup("appletOE"), 7, "[am] appletOE cmd 7 (unhandled, ok)\n"},
        {proxy(), 99, "[am] IApplicationProxy cmd 99 (unhandled, ok)\n"},
        {sub(0), 300, "[am] ICommonStateGetter cmd 300 (unhandled, ok)\n"},
        {sub(1), 1, "[am] ISelfController cmd 1 (unhandled, ok)\n"},
        {sub(2), 0, "[am] IWindowController cmd 0 (unhandled, ok)\n"},
        {sub(20), 2, "[am] IApplicationFunctions cmd 2 (unhandled, ok)\n"},
        {sub(4), 5, "[am] IDisplayController cmd 5 (ok)\n"},
        {launch_accessor(), 3, "[am] IStorageAccessor cmd 3 (ok)\n"},
    };
    for (const Case &c : cases) {
        ASSERT_NE(c.object, nullptr) << c.line;
        testing::internal::CaptureStderr();
        ServiceCall call(c.command);
        EXPECT_EQ(call.on(c.object).result, 0u);
        EXPECT_EQ(call.response.object_count, 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
}

TEST(Applet, DefaultDisplayResolutionFollowsTheSwitch) {
    struct Case {
        const char *value; // null: unset
        uint32_t width;
    } cases[] = {{nullptr, 1920}, {"2560", 2560}, {"wide", 1920}, {"-5", 1920}};
    for (const Case &c : cases) {
        if (c.value) setenv("VXRECOMP_DISPLAY_W", c.value, 1);
        else unsetenv("VXRECOMP_DISPLAY_W");
        testing::internal::CaptureStderr();
        ServiceCall call(60);
        std::string raw = raw_of(call.on(sub(0)));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(raw, le(c.width) + le<uint32_t>(1080)) << (c.value ? c.value : "unset");
        EXPECT_NE(log.find("[am] GetDefaultDisplayResolution -> " + std::to_string(c.width) + "x1080\n"),
                  std::string::npos)
            << log;
    }
    unsetenv("VXRECOMP_DISPLAY_W");
}

TEST(Applet, DesiredLanguageIsTheSettingsCodeInEightBytes) {
    g_settings.language = 14; // the longest code
    std::string code = settings_language();
    ASSERT_LE(code.size(), 7u);
    testing::internal::CaptureStderr();
    ServiceCall call(21);
    std::string raw = raw_of(call.on(sub(20)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[am] GetDesiredLanguage: " + code + "\n");
    EXPECT_EQ(raw, code + std::string(8 - code.size(), '\0'));
}

// Exit handlers would tear down what other threads still use: the process ends with
// code 0 before any of them runs.
TEST(AppletDeathTest, ExitEndsTheProcessWithoutExitHandlers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            atexit([] { _exit(3); });
            ServiceCall call(0);
            call.on(sub(1));
        },
        testing::ExitedWithCode(0), "\\[am\\] application requested exit\n");
}

} // namespace
