// HID devices through a tree of our own in place of /sys and /dev: FIFOs stand for the
// hidraw devices, one write per report as hidraw gives one report per read.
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

using Bytes = std::vector<unsigned char>;

// A descriptor with numbered reports: id 0x30, 48 bytes of input.
const Bytes kNumbered = {0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0x85, 0x30, 0x75, 0x08,
                         0x95, 0x30, 0x81, 0x02, 0xC0};
// The same without a Report ID item: hidraw gives the data from the first byte.
const Bytes kUnnumbered = {0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0xC0};

// Builds the folders the HID code looks through and points the platform layer at them for as long
// as the object lives. The host root is one setting for the whole process, so only one Tree may be
// alive at a time.
struct Tree {
    TempDir tmp;
    // tmp must stay declared before root, because members are initialised in that order. On the
    // way out the destructor's body resets the host root first, and only then do root and tmp go.
    std::string root = tmp.path();

    Tree() {
        mkdir((root + "/sys").c_str(), 0755);
        mkdir((root + "/sys/class").c_str(), 0755);
        mkdir((root + "/sys/class/hidraw").c_str(), 0755);
        mkdir((root + "/dev").c_str(), 0755);
        plat_set_host_root(root.c_str());
    }
    ~Tree() { plat_set_host_root(nullptr); }

    // A device with the given uevent text and descriptor (none when empty).
    std::string add(const char *name, const std::string &uevent, const Bytes &descriptor) {
        std::string sys = root + "/sys/class/hidraw/" + name;
        mkdir(sys.c_str(), 0755);
        mkdir((sys + "/device").c_str(), 0755);
        std::ofstream(sys + "/device/uevent") << uevent;
        // An empty list means no report_descriptor file at all, not an empty one.
        if (!descriptor.empty())
            std::ofstream(sys + "/device/report_descriptor", std::ios::binary)
                .write(reinterpret_cast<const char *>(descriptor.data()), (std::streamsize)descriptor.size());
        std::string dev = root + "/dev/" + name;
        // A FIFO lets a read wait for data, and it shows the reader when the last writer has
        // closed; a regular file would do neither.
        mkfifo(dev.c_str(), 0600);
        return dev;
    }
};

struct Seen {
    std::vector<std::string> paths;
    std::vector<unsigned> vendors, products;
    // More than the number of devices in any test here, so by default the listing is never stopped
    // early.
    size_t stop_at = 99;
};

// Returning true ends the listing. With stop_at at 1, the first push makes the size 1 and the
// callback stops right there.
bool collect(const char *path, unsigned vendor, unsigned product, void *user) {
    auto *seen = static_cast<Seen *>(user);
    seen->paths.push_back(path);
    seen->vendors.push_back(vendor);
    seen->products.push_back(product);
    return seen->paths.size() == seen->stop_at;
}

TEST(PlatHid, ListsDevicesWithTheirIds) {
    Tree tree;
    // Added before hidraw2 on purpose of the order check below. The three fields of HID_ID are
    // bus, vendor and product, in hexadecimal.
    std::string pro = tree.add("hidraw10", "DRIVER=nintendo\nHID_ID=0003:0000057E:00002009\nHID_NAME=Pro\n", {});
    std::string pad = tree.add("hidraw2", "HID_ID=0005:0000054C:000005C4\n", {});
    tree.add("hidraw3", "HID_NAME=no ids here\n", {});
    tree.add("hidraw4", "HID_ID=0003:00012345:00000001\n", {}); // not a 16-bit id
    mkdir((tree.root + "/sys/class/hidraw/not_hidraw").c_str(), 0755);

    Seen seen;
    // False means that no callback asked to stop, even though devices were found.
    EXPECT_FALSE(plat_hid_each(collect, &seen));
    // Sorted by number: as text, "hidraw10" would come before "hidraw2". The entries without
    // usable ids and the folder with another name are left out.
    EXPECT_EQ(seen.paths, (std::vector<std::string>{pad, pro})); // in device order
    EXPECT_EQ(seen.vendors, (std::vector<unsigned>{0x054C, 0x057E}));
    EXPECT_EQ(seen.products, (std::vector<unsigned>{0x05C4, 0x2009}));

    Seen first;
    first.stop_at = 1;
    EXPECT_TRUE(plat_hid_each(collect, &first));
    EXPECT_EQ(first.paths.size(), 1u);
    EXPECT_FALSE(plat_hid_each(nullptr, nullptr));
}

TEST(PlatHid, NoDevicesAtAll) {
    plat_set_host_root("/nonexistent");
    Seen seen;
    EXPECT_FALSE(plat_hid_each(collect, &seen));
    EXPECT_TRUE(seen.paths.empty());
    // There is no Tree here to reset the host root, so the test does it itself.
    plat_set_host_root(nullptr);
}

TEST(PlatHid, ReportsAsTheGameReadsThem) {
    Tree tree;
    struct Case {
        const char *what;
        Bytes descriptor, report, expected;
        int length;
    } cases[] = {
        {"numbered, id 0 dropped", kNumbered, {0x00, 0x30, 0x11, 0x22}, {0x30, 0x11, 0x22}, 64},
        {"numbered, other id kept", kNumbered, {0x30, 0x00, 0x11}, {0x30, 0x00, 0x11}, 64},
        {"unnumbered, a leading 0 is data", kUnnumbered, {0x00, 0x01, 0x02}, {0x00, 0x01, 0x02}, 64},
        {"no descriptor: nothing dropped", {}, {0x00, 0x05}, {0x00, 0x05}, 64},
        {"cut to the buffer", kNumbered, {0x00, 1, 2, 3, 4, 5, 6}, {1, 2, 3}, 3},
    };
    int n = 0;
    for (const Case &c : cases) {
        // Each case gets a device of its own, so no descriptor or unread report carries over to
        // the next.
        std::string name = "hidraw" + std::to_string(n++);
        std::string dev = tree.add(name.c_str(), "HID_ID=0003:0000057E:00002009\n", c.descriptor);
        // Opening for reading and writing succeeds at once on a FIFO; a non-blocking open for
        // writing alone fails while no reader is there.
        int writer = open(dev.c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(writer, 0);
        PlatHid *hid = plat_hid_open(dev.c_str());
        ASSERT_NE(hid, nullptr) << c.what;
        unsigned char buffer[64] = {};
        EXPECT_EQ(plat_hid_read(hid, buffer, c.length, 0), 0) << c.what; // nothing yet
        ASSERT_EQ(write(writer, c.report.data(), c.report.size()), (ssize_t)c.report.size());
        int got = plat_hid_read(hid, buffer, c.length, 1000);
        // The length counts what is left after the id is dropped. In the last case seven bytes
        // come in, the leading 0 goes first, and the buffer of 3 then takes 1, 2, 3.
        ASSERT_EQ(got, (int)c.expected.size()) << c.what;
        EXPECT_EQ(Bytes(buffer, buffer + got), c.expected) << c.what;
        plat_hid_close(hid);
        close(writer);
    }
}

TEST(PlatHid, TimeOutLosesNothingAndUnplugIsAnError) {
    Tree tree;
    std::string dev = tree.add("hidraw0", "HID_ID=0003:0000057E:00002009\n", kNumbered);
    int writer = open(dev.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    PlatHid *hid = plat_hid_open(dev.c_str());
    ASSERT_NE(hid, nullptr);
    unsigned char buffer[64];
    // A wait that runs out returns 0, not an error, and the handle stays usable for the report
    // that follows.
    for (int i = 0; i < 3; i++) EXPECT_EQ(plat_hid_read(hid, buffer, sizeof buffer, 5), 0);
    const unsigned char report[] = {0x30, 7};
    ASSERT_EQ(write(writer, report, sizeof report), 2);
    EXPECT_EQ(plat_hid_read(hid, buffer, sizeof buffer, -1), 2); // no time limit
    EXPECT_EQ(buffer[1], 7);
    close(writer); // the last writer gone: the device was unplugged
    // With no writer left the FIFO reports its end, which must come back as -1 so that it can't be
    // mistaken for a time-out's 0.
    EXPECT_EQ(plat_hid_read(hid, buffer, sizeof buffer, 100), -1);
    plat_hid_close(hid);
    plat_hid_close(nullptr);
    // This device was never added to the tree, so the open gives null, and the next line shows
    // that reading from null is an error.
    EXPECT_EQ(plat_hid_open((tree.root + "/dev/hidraw9").c_str()), nullptr);
    EXPECT_EQ(plat_hid_read(nullptr, buffer, 1, 0), -1);
}

} // namespace
