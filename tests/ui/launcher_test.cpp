// The start screen's readers: the title logo from the texture index and archive, and
// the screenshot list of VXRECOMP_UI_SHOT.
#include "ui/launcher.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

const uint64_t kKey = 0x1122334455667788ull;

std::string le(uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; i++) s += (char)(v >> (8 * i));
    return s;
}
std::string record(uint64_t key, int kind, uint32_t offset, uint32_t size) {
    return le(key, 8) + (char)kind + le(offset, 4) + le(size, 4);
}

struct Logo {
    TempDir t;
    std::string index = t / "TavikZorrel.hix", archive = t / "TavikZorrel.har";
    std::vector<uint8_t> bytes;
    bool read(const std::string &records, const std::string &data, const char *magic = "HIDX") {
        write_file(index, std::string(magic) + "????" + records);
        write_file(archive, data);
        bytes.clear();
        return launcher_logo_bytes(index, archive, kKey, &bytes);
    }
    std::string got() const { return std::string(bytes.begin(), bytes.end()); }
};

TEST(Launcher, TheLogoIsTheFirstPlainRecordOfItsKey) {
    // Entries: 12 bytes of head, then the data.
    std::string data = std::string(12, 'h') + "FIRST" + std::string(12, 'h') + "SECOND" + std::string(12, 'h') + "KIND1";
    Logo l;
    EXPECT_TRUE(l.read(record(kKey, 0, 0, 5) + record(kKey, 0, 17, 6), data));
    EXPECT_EQ(l.got(), "FIRST");
    // Another key and another kind are skipped; the search goes on.
    EXPECT_TRUE(l.read(record(kKey + 1, 0, 0, 5) + record(kKey, 1, 35, 5) + record(kKey, 0, 17, 6), data));
    EXPECT_EQ(l.got(), "SECOND");
    // An entry above 16 MiB is skipped.
    EXPECT_TRUE(l.read(record(kKey, 0, 0, 16777217) + record(kKey, 0, 17, 6), data));
    EXPECT_EQ(l.got(), "SECOND");
}

TEST(Launcher, NoLogoFromBadFiles) {
    std::string data = std::string(12, 'h') + "FIRST";
    Logo l;
    EXPECT_FALSE(l.read(record(kKey, 0, 0, 5), data, "HIDY")) << "magic";
    EXPECT_FALSE(l.read(record(kKey, 0, 0, 50), data)) << "short entry";
    EXPECT_FALSE(l.read(record(kKey, 0, 0xFFFFFFF0u, 5), data)) << "past the end";
    EXPECT_FALSE(l.read(record(kKey, 0, 0, 5).substr(0, 16), data)) << "short record";
    EXPECT_FALSE(l.read(record(kKey + 1, 0, 0, 5), data)) << "no such key";
    // The first matching record ends the search even when it can't be read.
    EXPECT_FALSE(l.read(record(kKey, 0, 0, 50) + record(kKey, 0, 0, 5), data));
    EXPECT_FALSE(launcher_logo_bytes(l.t / "none.hix", l.archive, kKey, &l.bytes));
}

TEST(Launcher, ShotPaths) {
    struct Case {
        const char *value;
        int frame;
        const char *path;
    } cases[] = {
        {"3:/a.png,3:/b.png", 3, "/b.png"}, {"3:/a.png,4:/b.png", 4, "/b.png"}, {"3/a.png", 3, "/a.png"},
        {"3:/a.png", 2, ""},                {nullptr, 1, ""},                   {"x:/a.png,3:/b.png", 3, ""},
    };
    for (const Case &c : cases) EXPECT_EQ(launcher_shot_path(c.value, c.frame), c.path) << (c.value ? c.value : "-");
    EXPECT_EQ(launcher_shot_path(("1:" + std::string(600, 'p')).c_str(), 1).size(), 511u);
}

} // namespace
