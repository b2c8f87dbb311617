// The direct reader's loop against a made-up /sys and /dev tree: FIFOs stand for the
// hidraw devices, and the clock and the sleeps are the test's own.
#include "input/motion_direct.h"
#include "input/motion_fuse.h"
#include "input/motion_hid.h"
#include "plat.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The time is not reset between tests and so carries on from the one before. Expectations must
// therefore be relative to it or to a time stored in the loop.
uint64_t g_now_ms = 1000;
int g_sleeps = 0;
int g_samples = 0;
// Every look at the clock moves it on a millisecond, so a probe's 200 ms end.
uint64_t clock_ns() { return (g_now_ms++) * 1000000ull; }
// Moves the clock instead of waiting, so that a minute of searching passes at once; the count
// shows which passes waited.
void sleep_ms(int ms) {
    g_sleeps++;
    g_now_ms += (uint64_t)ms;
}
void sink(const MotionHidReader *, const float *, const float *) { g_samples++; }

// root is built from tmp, so tmp must stay declared first. The destructor's body runs before the
// members are destroyed, so the host root is unset while the directory still exists.
struct Tree {
    TempDir tmp;
    std::string root = tmp.path();
    Tree() {
        // mkdir makes one level only, so each parent has to come before its children.
        for (const char *d : {"/sys", "/sys/class", "/sys/class/hidraw", "/dev"}) mkdir((root + d).c_str(), 0755);
        plat_set_host_root(root.c_str());
    }
    ~Tree() { plat_set_host_root(nullptr); }
    // Adds one device: a uevent file carrying its ids, such as HID_ID=0003:0000054C:00000CE6, and
    // a FIFO under /dev. It returns the FIFO's path, which the test opens to play the controller.
    std::string add(const char *name, unsigned vendor, unsigned product) {
        std::string sys = root + "/sys/class/hidraw/" + name;
        mkdir(sys.c_str(), 0755);
        mkdir((sys + "/device").c_str(), 0755);
        char id[64];
        snprintf(id, sizeof id, "HID_ID=0003:%08X:%08X\n", vendor, product);
        // The stream is a temporary, so the file is written out and closed at the end of this
        // statement, before the loop can look at it.
        std::ofstream(sys + "/device/uevent") << id;
        std::string dev = root + "/dev/" + name;
        mkfifo(dev.c_str(), 0600);
        return dev;
    }
};

// A USB motion report of a DualSense or DualShock 4, with a new timestamp each time.
void send_motion(int fd, uint32_t stamp) {
    std::vector<uint8_t> r(64, 0);
    r[0] = 0x01;
    for (int i = 0; i < 4; i++) r[1 + 27 + i] = (uint8_t)(stamp >> (8 * i));  // DualSense
    r[1 + 9] = (uint8_t)stamp, r[1 + 10] = (uint8_t)(stamp >> 8);             // DualShock 4
    // This is the high byte of a little-endian value, so it reads as 8192. Some acceleration must
    // be present, since a DualShock 4 report whose accelerometer is all zero counts as carrying no
    // motion.
    r[1 + 24] = 0x20;  // DualSense accelerometer y
    r[1 + 19] = 0x20;  // DualShock 4 accelerometer x
    // ASSERT_EQ returns from the function without a value, so this helper has to stay void.
    ASSERT_EQ(write(fd, r.data(), r.size()), (ssize_t)r.size());
}

class MotionHidLoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        motion_set_clock(clock_ns);
        motion_hid_set_sleep(sleep_ms);
        motion_hid_set_sink(sink);
        g_sleeps = 0;
        g_samples = 0;
        // The open row is global too; -1 means that no device is open.
        motion_direct_set_open_row(-1);
    }
    void TearDown() override {
        motion_set_clock(nullptr);
        motion_hid_set_sleep(nullptr);
        motion_hid_set_sink(nullptr);
        unsetenv("VXRECOMP_DIRECT_GYRO");
        motion_direct_forget_env();
        motion_direct_choose(nullptr);
    }
    // The controller in use is Steam's pad for a DualShock 4; the override asks for a
    // DualSense, which is then both allowed and wanted first.
    void choose_ds4_with_dualsense_wanted() {
        setenv("VXRECOMP_DIRECT_GYRO", "054C:0CE6", 1);
        motion_direct_forget_env();
        MotionDirectPad pad = {"Steam", 0x054C, 0x05C4, false, true};
        // The choice prints a line about Steam's pad. It is swallowed here so that the tests can
        // compare the loop's own messages exactly.
        testing::internal::CaptureStderr();
        motion_direct_choose(&pad);
        testing::internal::GetCapturedStderr();
    }
};

TEST_F(MotionHidLoopTest, WantedFirstThenReadUntilGoneThenFoundAgain) {
    Tree tree;
    std::string ds4 = tree.add("hidraw0", 0x054C, 0x05C4);
    std::string ds = tree.add("hidraw1", 0x054C, 0x0CE6);
    std::string pro = tree.add("hidraw2", 0x057E, 0x2009);  // its kind is not allowed
    // On Linux a FIFO opened for reading and writing opens at once even with no reader. Write only
    // with O_NONBLOCK would fail until the loop had opened its end.
    int ds4_w = open(ds4.c_str(), O_RDWR | O_NONBLOCK);
    int ds_w = open(ds.c_str(), O_RDWR | O_NONBLOCK);
    int pro_w = open(pro.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(ds4_w, 0);
    ASSERT_GE(ds_w, 0);
    ASSERT_GE(pro_w, 0);
    choose_ds4_with_dualsense_wanted();
    // Both reports are queued before the first pass, so either device could be recognised, and it
    // is the wanted one that decides.
    send_motion(ds4_w, 1);
    send_motion(ds_w, 1);

    MotionHidLoop loop;
    motion_hid_loop_start(&loop);
    testing::internal::CaptureStderr();
    motion_hid_pass(&loop);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "[gyro] DualSense (054c:0ce6): its motion is read directly, for when the controller in use "
                   "has no gyro\n");
    ASSERT_EQ(motion_direct_open_row(), 1);
    EXPECT_EQ(g_samples, 0) << "the probe only recognises";

    // The stamps differ from each other and from the probe's, because a report with an unchanged
    // timestamp yields no sample.
    send_motion(ds_w, 2);
    send_motion(ds_w, 3);
    motion_hid_pass(&loop);
    motion_hid_pass(&loop);
    EXPECT_EQ(g_samples, 1) << "the first report sets the timestamp only";

    close(ds_w);  // unplugged
    testing::internal::CaptureStderr();
    motion_hid_pass(&loop);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[gyro] DualSense gone\n");
    EXPECT_EQ(motion_direct_open_row(), -1);
    EXPECT_NEAR((double)loop.next_search_ms, (double)g_now_ms + 1000, 3);

    ds_w = open(ds.c_str(), O_RDWR | O_NONBLOCK);  // plugged in again
    send_motion(ds_w, 9);
    testing::internal::CaptureStderr();
    while (motion_direct_open_row() < 0 && g_sleeps < 20) motion_hid_pass(&loop);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(motion_direct_open_row(), 1);
    // g_sleeps is zeroed only in SetUp, so this also proves that none of the earlier passes slept.
    EXPECT_EQ(g_sleeps, 4) << "a second's wait in 250 ms steps";

    // The controller in use changes to one whose own pad is read: the DualSense goes.
    MotionDirectPad pad = {"Steam", 0x054C, 0x05C4, false, true};
    unsetenv("VXRECOMP_DIRECT_GYRO");
    motion_direct_forget_env();
    testing::internal::CaptureStderr();
    motion_direct_choose(&pad);
    // This pass closes the DualSense and the next one opens the DualShock 4. Nothing more is sent
    // to that FIFO, so the report queued at the start must still be there to be recognised.
    motion_hid_pass(&loop);
    log = testing::internal::GetCapturedStderr();
    // Searched for rather than compared whole, because the choice above prints its own line into
    // the same capture.
    EXPECT_NE(log.find("[gyro] DualSense: no longer read (the controller in use changed)\n"), std::string::npos)
        << log;
    motion_hid_pass(&loop);
    EXPECT_EQ(motion_direct_open_row(), 3) << "the DualShock 4 is read now";
    close(ds4_w);
    close(ds_w);
    close(pro_w);
}

TEST_F(MotionHidLoopTest, SearchBacksOffAndSaysSoOnce) {
    Tree tree;
    MotionDirectPad pad = {"Virtual", 0x28DE, 0x11FF, false, false};
    // Capturing starts before the choice, so its line is part of the log compared below.
    testing::internal::CaptureStderr();
    motion_direct_choose(&pad);
    MotionHidLoop loop;
    motion_hid_loop_start(&loop);
    motion_hid_pass(&loop);
    uint64_t start = loop.search_start_ms;
    EXPECT_NEAR((double)loop.next_search_ms, (double)g_now_ms + 2000, 3);
    // The first pass has already searched once. Each later search is noticed by its moving
    // next_search_ms; the passes in between only wait.
    int searches = 1;
    uint64_t last_next = loop.next_search_ms;
    while (g_now_ms < start + 60000) {
        motion_hid_pass(&loop);
        if (loop.next_search_ms != last_next) searches++, last_next = loop.next_search_ms;
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(searches, 30);  // every 2 s for the first minute
    const std::string note =
        "[gyro] no controller found to read the gyro of directly (looking again every few seconds)\n";
    // Comparing the whole log shows that 30 failed searches printed the note a single time.
    EXPECT_EQ(log, "[input] Virtual is Steam Input's virtual pad for 28de:11ff (any controller with a gyro is "
                   "looked for)\n" + note);
    while (g_now_ms < last_next) motion_hid_pass(&loop);
    motion_hid_pass(&loop);
    // The margin leaves room for one wait of 250 ms and a few ticks of the clock.
    EXPECT_NEAR((double)loop.next_search_ms, (double)g_now_ms + 10000, 260) << "then every 10 s";

    motion_direct_choose(nullptr);  // nothing allowed: no search at all
    g_sleeps = 0;
    for (int i = 0; i < 3; i++) motion_hid_pass(&loop);
    EXPECT_EQ(g_sleeps, 3);
}

}  // namespace
