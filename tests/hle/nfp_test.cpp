// The virtual figure reader through its nn::nfp replacements: picking and detecting,
// the lift after a read (on the test's clock), scripted touches against the present
// count, the tag and model records, and the front end's controls.
#include "hle/nfp.h"

#include "guest_sdk.h"

#include "bytes.h"
#include "dispatch.h"
#include "kernel.h"
#include "result.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

// The present counter, set by the tests in place of the graphics'.
std::atomic<uint64_t> g_frames{0};
// Gives the number in g_frames, so a test moves the present count just by storing a new value. The
// C linkage lets it match a declaration by its plain name.
extern "C" uint64_t renderer_present_count(void) { return g_frames.load(); }

namespace {

// The reader's time in nanoseconds, starting at 5 seconds. It moves only when a test moves it and
// keeps its value from one test to the next, so tests work relative to the current reading.
std::atomic<uint64_t> g_now{5000000000ull};
uint64_t test_clock() { return g_now.load(); }

// nn::os::AttachReadableHandleToSystemEvent: what the reader handed the game.
struct Attached {
    // The call's x0 to x3, in that order.
    uint64_t system_event, handle, auto_clear, mode;
};
Attached g_attached[4];
int g_attach_count;
// The index wraps at four entries, so a fifth call overwrites the first instead of running past
// the array. The count keeps growing; tests set it to 0 before they look at particular entries.
void sdk_attach(GuestCpu *c) { g_attached[g_attach_count++ & 3] = {c->x[0], c->x[1], c->x[2], c->x[3]}; }

// One place in the guest heap receives the output of all the calls. buffer() views the same
// address from the host, so the page must be committed first, which setup does.
constexpr uint64_t kBuffer = GUEST_HEAP_BASE;
uint8_t *buffer() { return reinterpret_cast<uint8_t *>(kBuffer); }

void setup() {
    // Static, so the first test's setup installs the attach function and later calls find it in
    // place.
    static GuestSdk sdk(
        {{"_ZN2nn2os33AttachReadableHandleToSystemEventEPNS0_15SystemEventTypeEjbNS0_14EventClearModeE", sdk_attach}});
    ASSERT_TRUE(plat_commit(kBuffer, 0x1000));
    amiibo_use_clock(test_clock);
}

// Looks up the short name, runs its replacement on a zeroed GuestCpu and returns x0. Arguments
// that a test leaves out, such as the device handle, are therefore 0. An unknown name records a
// failure and gives ~0.
uint64_t nfp(const char *name, uint64_t x0 = 0, uint64_t x1 = 0, uint64_t x2 = 0) {
    static const struct {
        const char *name, *symbol;
    } kSymbols[] = {
        {"Initialize", "_ZN2nn3nfp10InitializeEv"},
        {"Finalize", "_ZN2nn3nfp8FinalizeEv"},
        {"ListDevices", "_ZN2nn3nfp11ListDevicesEPNS0_12DeviceHandleEPii"},
        {"AttachAvailabilityChangeEvent", "_ZN2nn3nfp29AttachAvailabilityChangeEventEPNS_2os15SystemEventTypeE"},
        {"AttachActivateEvent", "_ZN2nn3nfp19AttachActivateEventEPNS_2os15SystemEventTypeERKNS0_12DeviceHandleE"},
        {"AttachDeactivateEvent", "_ZN2nn3nfp21AttachDeactivateEventEPNS_2os15SystemEventTypeERKNS0_12DeviceHandleE"},
        {"GetNpadId", "_ZN2nn3nfp9GetNpadIdEPjRKNS0_12DeviceHandleE"},
        {"StartDetection", "_ZN2nn3nfp14StartDetectionERKNS0_12DeviceHandleE"},
        {"StopDetection", "_ZN2nn3nfp13StopDetectionERKNS0_12DeviceHandleE"},
        {"GetDeviceState", "_ZN2nn3nfp14GetDeviceStateERKNS0_12DeviceHandleE"},
        {"GetTagInfo", "_ZN2nn3nfp10GetTagInfoEPNS0_7TagInfoERKNS0_12DeviceHandleE"},
        {"Mount", "_ZN2nn3nfp5MountERKNS0_12DeviceHandleENS0_9ModelTypeENS0_11MountTargetE"},
        {"Unmount", "_ZN2nn3nfp7UnmountERKNS0_12DeviceHandleE"},
        {"GetModelInfo", "_ZN2nn3nfp12GetModelInfoEPNS0_9ModelInfoERKNS0_12DeviceHandleE"},
    };
    for (const auto &s : kSymbols) {
        if (strcmp(s.name, name) != 0) continue;
        GuestFn fn = hle_lookup_impl(s.symbol);
        EXPECT_NE(fn, nullptr) << s.symbol;
        GuestCpu cpu = {};
        cpu.x[0] = x0, cpu.x[1] = x1, cpu.x[2] = x2;
        if (fn) fn(&cpu);
        return cpu.x[0];
    }
    ADD_FAILURE() << "no such function " << name;
    return ~0ull;
}

KernelEvent *event_of(uint64_t read_handle) {
    return reinterpret_cast<KernelEvent *>(handle_get((uint32_t)read_handle));
}

// Reads and clears the flag under the kernel lock. The activate and deactivate events are attached
// with auto_clear 0, so the test clears them itself; a second call then tells whether the event
// was signalled again.
bool take_signal(KernelEvent *event) {
    KernelLock hold;
    bool was = event->header.signaled;
    event->header.signaled = 0;
    return was;
}

std::string status() {
    char text[96];
    amiibo_status(text, sizeof text);
    return text;
}

struct Events {
    KernelEvent *activate, *deactivate;
};

// Resets the count so that entry 0 is the activate event and entry 1 the deactivate event. The two
// 0x72400008xx addresses are only compared with what the attach function received. The returned
// events come from the handles in those entries.
Events attach_events() {
    g_attach_count = 0;
    EXPECT_EQ(nfp("AttachActivateEvent", 0x7240000800), 0u);
    EXPECT_EQ(nfp("AttachDeactivateEvent", 0x7240000840), 0u);
    EXPECT_EQ(g_attach_count, 2);
    EXPECT_EQ(g_attached[0].system_event, 0x7240000800u);
    EXPECT_EQ(g_attached[1].system_event, 0x7240000840u);
    EXPECT_EQ(g_attached[0].auto_clear, 0u);
    EXPECT_EQ(g_attached[0].mode, 1u);
    Events e = {event_of(g_attached[0].handle), event_of(g_attached[1].handle)};
    EXPECT_NE(e.activate, nullptr);
    EXPECT_NE(e.deactivate, nullptr);
    return e;
}

// The device states appear as numbers in these tests: 0 after Initialize, 1 while searching, 2
// with a figure on the reader, 3 once it is lifted, 4 when mounted and 6 after Finalize.
TEST(Nfp, PickedFigureIsPlacedByTheNextSearch) {
    setup();
    // Capturing starts before Initialize because the checks at the end also look for the line
    // logged there.
    testing::internal::CaptureStderr();
    EXPECT_EQ(nfp("Initialize"), 0u);
    Events events = attach_events();
    EXPECT_EQ(status(), "Nothing on the reader");
    amiibo_touch(2);
    EXPECT_EQ(nfp("GetDeviceState"), 0u) << "only picked while the game is not searching";
    EXPECT_FALSE(take_signal(events.activate));
    EXPECT_EQ(status(), std::string(amiibo_name(2)) + " ready: hold Left on the d-pad in a course");
    EXPECT_EQ(nfp("GetTagInfo", kBuffer), NFP_NO_TAG);

    // The search places the figure that was picked earlier: the state goes from 0 to 2, and the
    // activate event, silent until now, is signalled.
    EXPECT_EQ(nfp("StartDetection"), 0u);
    EXPECT_EQ(nfp("GetDeviceState"), 2u);
    EXPECT_TRUE(take_signal(events.activate));
    EXPECT_EQ(status(), std::string(amiibo_name(2)) + " on the reader");

    // The 0xEE fill shows the record's extent: byte 87 must have been cleared and byte 88 left
    // alone, so exactly 88 bytes may be written.
    memset(buffer(), 0xEE, 100);
    ASSERT_EQ(nfp("GetTagInfo", kBuffer), 0u);
    EXPECT_EQ(buffer()[0], 0x04);
    EXPECT_EQ(buffer()[10], 7);
    EXPECT_EQ(rd_le32(buffer() + 32), 1u);
    EXPECT_EQ(rd_le32(buffer() + 36), 2u);
    for (int i : {7, 8, 9, 11, 31, 40, 87}) EXPECT_EQ(buffer()[i], 0) << i;
    EXPECT_EQ(buffer()[88], 0xEE);

    // Mounting keeps the tag; unmounting goes back to active.
    EXPECT_EQ(nfp("Mount"), 0u);
    // Mounting a second time succeeds and leaves the state at 4.
    EXPECT_EQ(nfp("Mount"), 0u);
    EXPECT_EQ(nfp("GetDeviceState"), 4u);
    EXPECT_EQ(nfp("GetTagInfo", kBuffer), 0u);
    EXPECT_EQ(nfp("Unmount"), 0u);
    EXPECT_EQ(nfp("GetDeviceState"), 2u);
    // Stopping the search takes the figure away, so both mounting and reading the model now report
    // that there is no tag.
    EXPECT_EQ(nfp("StopDetection"), 0u);
    EXPECT_EQ(nfp("Mount"), NFP_NO_TAG);
    EXPECT_EQ(nfp("GetModelInfo", kBuffer), NFP_NO_TAG);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[amiibo] reader ready (virtual: Settings > Cheats > amiibo)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[amiibo] the game looks for amiibo\n"), std::string::npos);
    EXPECT_NE(err.find(std::string("[amiibo] ") + amiibo_name(2) + " touched to player 1's controller\n"),
              std::string::npos);
    // The first three calls of each function are logged.
    EXPECT_EQ(count_of(err, "[amiibo] the game calls nn::nfp::GetDeviceState (frame 0)\n"), 3) << err;
    EXPECT_EQ(count_of(err, "[amiibo] the game calls nn::nfp::Mount (frame 0)\n"), 3);
}

TEST(Nfp, ReadFigureIsLiftedAfterMoreThanOneSecond) {
    setup();
    nfp("Initialize");
    Events events = attach_events();
    nfp("StartDetection");
    EXPECT_EQ(status(), "The game is looking for amiibo");
    amiibo_touch(1); // searching: placed at once
    EXPECT_TRUE(take_signal(events.activate));
    testing::internal::CaptureStderr();
    ASSERT_EQ(nfp("GetModelInfo", kBuffer), 0u);
    // The clock has not moved since GetModelInfo, so this is exactly the time of the first read.
    const uint64_t read_at = g_now.load();
    g_now = read_at + 500000000ull;
    nfp("GetModelInfo", kBuffer); // read again: the time of the first read holds
    // Exactly one second after the first read the figure is still there; one nanosecond later it
    // is gone. Had the second read at half a second restarted the wait, the lift would not be due
    // before 1.5 seconds and state 3 would not appear here.
    g_now = read_at + 1000000000ull;
    EXPECT_EQ(nfp("GetDeviceState"), 2u);
    EXPECT_FALSE(take_signal(events.deactivate));
    g_now = read_at + 1000000001ull;
    EXPECT_EQ(nfp("GetDeviceState"), 3u);
    EXPECT_TRUE(take_signal(events.deactivate));
    EXPECT_EQ(nfp("GetDeviceState"), 3u);
    EXPECT_FALSE(take_signal(events.deactivate)) << "signalled once";
    EXPECT_EQ(nfp("GetTagInfo", kBuffer), NFP_NO_TAG);
    EXPECT_EQ(status(), "Read by the game");
    std::string err = testing::internal::GetCapturedStderr();
    // The model was read twice, but the line is logged once for the figure.
    EXPECT_EQ(count_of(err, std::string("[amiibo] the game read ") + amiibo_name(1) + "\n"), 1) << err;
    EXPECT_EQ(count_of(err, std::string("[amiibo] ") + amiibo_name(1) + " lifted\n"), 1) << err;
}

TEST(Nfp, ScriptTouchesAgainstThePresentCount) {
    // Entries are separated by commas, each a present count with an optional figure after the
    // colon: figure 3 at 600, then figure 0 at 1200. The variable is set before Initialize.
    setenv("VXRECOMP_AMIIBO", "600:3,1200", 1);
    setup();
    // Each id repeats a single digit, so the first byte of the model record tells which figure was
    // placed: 0x33 for figure 3, 0x00 for figure 0.
    const AmiiboFigure rows[AMIIBO_FIGURES] = {
        {"Zero", "0000000000000000", ""}, {"One", "1111111111111111", ""}, {"Two", "2222222222222222", ""},
        {"Three", "3333333333333333", ""}, {"Four", "4444444444444444", ""}};
    amiibo_use_figures(rows);
    nfp("Initialize");
    nfp("StartDetection");
    g_frames = 599;
    EXPECT_EQ(nfp("GetDeviceState"), 1u);
    g_frames = 600;
    EXPECT_EQ(nfp("GetDeviceState"), 2u);
    ASSERT_EQ(nfp("GetModelInfo", kBuffer), 0u);
    EXPECT_EQ(buffer()[0], 0x33);
    // Restarting the search clears the first figure, so the state is 1 again and the second
    // entry's touch can be seen.
    nfp("StopDetection");
    nfp("StartDetection");
    g_frames = 1199;
    EXPECT_EQ(nfp("GetDeviceState"), 1u);
    // The count jumps from 1199 to 5000 without ever being 1200, so an entry must fire at the
    // first call at or after its count.
    g_frames = 5000; // the second entry, with no figure given: figure 0
    EXPECT_EQ(nfp("GetDeviceState"), 2u);
    ASSERT_EQ(nfp("GetModelInfo", kBuffer), 0u);
    EXPECT_EQ(buffer()[0], 0x00);
    EXPECT_EQ(status(), "Zero on the reader");
    // The rows are a local array, so they are taken out of use before the test returns.
    amiibo_use_figures(nullptr);
}

TEST(Nfp, ModelInfoFromTheFigureId) {
    setup();
    const AmiiboFigure rows[AMIIBO_FIGURES] = {
        {"Mixed", "0123456789abcDEF", ""}, {"b", "0000000000000000", ""}, {"c", "0000000000000000", ""},
        {"d", "0000000000000000", ""}, {"e", "0000000000000000", ""}};
    amiibo_use_figures(rows);
    nfp("Initialize");
    nfp("StartDetection");
    amiibo_touch(0);
    memset(buffer(), 0xEE, 80);
    ASSERT_EQ(nfp("GetModelInfo", kBuffer), 0u);
    // The id's bytes are 01 23 45 67 89 AB CD EF. The first three keep their places, then CD AB is
    // the pair ABCD with its low byte first, then come 89 and 67; EF does not appear. The id mixes
    // upper and lower case to cover both.
    const uint8_t expected[7] = {0x01, 0x23, 0x45, 0xCD, 0xAB, 0x89, 0x67};
    EXPECT_EQ(memcmp(buffer(), expected, 7), 0);
    // The record is 64 bytes long: the rest up to byte 63 is zero, and byte 64 keeps its fill.
    for (int i = 7; i < 64; i++) EXPECT_EQ(buffer()[i], 0) << i;
    EXPECT_EQ(buffer()[64], 0xEE);
    amiibo_use_figures(nullptr);
}

TEST(Nfp, ControlsAndDeviceList) {
    setup();
    EXPECT_EQ(amiibo_count(), 5);
    for (unsigned i = 0; i < 5; i++) EXPECT_STRNE(amiibo_name(i), "") << i;
    // An index past the last figure gives an empty string, not a null pointer; touching such an
    // index, below, changes nothing.
    EXPECT_STREQ(amiibo_name(5), "");
    EXPECT_STREQ(amiibo_what(0), "");
    nfp("Initialize");
    nfp("StartDetection");
    amiibo_touch(5); // no such figure
    EXPECT_EQ(nfp("GetDeviceState"), 1u);
    EXPECT_EQ(status(), "The game is looking for amiibo");

    memset(buffer(), 0xEE, 16);
    // With room for no device, the count is 0 and the list stays untouched. With room for four,
    // one 8-byte handle is written and the count is 1.
    EXPECT_EQ(nfp("ListDevices", kBuffer, kBuffer + 8, 0), 0u);
    EXPECT_EQ(rd_le32(buffer() + 8), 0u);
    EXPECT_EQ(buffer()[0], 0xEE);
    EXPECT_EQ(nfp("ListDevices", kBuffer, kBuffer + 8, 4), 0u);
    EXPECT_EQ(rd_le64(buffer()), 0u);
    EXPECT_EQ(rd_le32(buffer() + 8), 1u);
    // The 7 makes sure that the 0 read back was stored by GetNpadId.
    wr_le32(buffer(), 7);
    EXPECT_EQ(nfp("GetNpadId", kBuffer), 0u);
    EXPECT_EQ(rd_le32(buffer()), 0u);

    g_attach_count = 0;
    EXPECT_EQ(nfp("AttachAvailabilityChangeEvent", 0x7240000900), 0u);
    ASSERT_EQ(g_attach_count, 1);
    EXPECT_TRUE(take_signal(event_of(g_attached[0].handle))) << "signalled at once";
    EXPECT_EQ(nfp("Finalize"), 0u);
    EXPECT_EQ(nfp("GetDeviceState"), 6u);
}

// One thread plays the front end, touching figures and asking for the status, while this one plays
// the game. Index 5 is among the touches, so the refused case runs concurrently too.
TEST(Nfp, FrontEndAndGameOnDifferentThreads) {
    setup();
    nfp("Initialize");
    std::atomic<bool> done{false};
    std::thread front([&] {
        for (unsigned i = 0; !done.load(); i++) {
            amiibo_touch(i % 6);
            status();
        }
    });
    for (int i = 0; i < 2000; i++) {
        // Each turn adds 0.3 seconds, so a figure that stays after its first read passes the
        // one-second limit on the fourth turn, at 1.2 seconds, and lifts happen throughout the
        // run.
        g_now += 300000000ull;
        nfp("StartDetection");
        uint64_t state = nfp("GetDeviceState");
        // Which of the three states appears depends on how the threads interleave. The others
        // cannot occur, as the search has been started and nothing mounts or finalizes.
        EXPECT_TRUE(state == 1 || state == 2 || state == 3) << state;
        nfp("GetModelInfo", kBuffer);
        nfp("GetTagInfo", kBuffer);
    }
    // The other thread loops until it sees this flag, so it must be set before the join, which
    // would otherwise wait forever.
    done = true;
    front.join();
}

} // namespace
