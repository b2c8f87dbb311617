// Save import over made-up emulator trees: the Ryujinx layout (attribute records,
// the index file, Profiles.json), the yuzu layout (profiles.dat), picked folders,
// and the import with its dated backups, roll-back and links it never follows.
#include "ui/saves.h"

#include "bytes.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stdlib.h>
#include <string>
#include <utime.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The same number that the yuzu trees spell out as the folder name 0100A3E017F48000. In Ryujinx
// records it is stored as eight little-endian bytes instead, so both layouts lead to one title.
const uint64_t kTwd1 = 0x0100A3E017F48000ull;
// The two halves of one user id. Binary files store the low half first, while printed ids put the
// high half first: 112233445566778899aabbccddeeff00.
const uint64_t kHigh = 0x1122334455667788ull, kLow = 0x99aabbccddeeff00ull;

std::string u64le(uint64_t v) {
    std::string s(8, '\0');
    wr_le64(&s[0], v);
    return s;
}
std::string u32le(uint32_t v) {
    std::string s(4, '\0');
    wr_le32(&s[0], v);
    return s;
}

// Builds a 64-byte attribute record: title at offset 0, low half of the user id at 8, high half at
// 16, eight zero bytes, the type byte at 32, zeros to the end. Note the argument order, low before
// high, which is the reverse of yuzu_user_folder.
std::string record(uint64_t title, uint8_t type, uint64_t a = kLow, uint64_t b = kHigh) {
    std::string r = u64le(title) + u64le(a) + u64le(b) + std::string(8, '\0');
    r += char(type);
    r.resize(64, '\0');
    return r;
}

// Sets access and modification time to whole seconds. Call it after the file is written, since a
// later write would move the time back to now and upset the expected order.
void touch(const std::string &path, time_t when) {
    struct utimbuf t{when, when};
    utime(path.c_str(), &t);
}

// A temporary home: APPDATA and the save store point into it.
struct Home {
    // Declared first because members are initialised in order and every path below is built from
    // it.
    TempDir temp;
    std::string appdata = temp / "appdata", store = temp / "store";
    std::string ryu = appdata + "/Ryujinx", yuzu = appdata + "/yuzu";
    Home() {
        setenv("APPDATA", appdata.c_str(), 1);
        setenv("VXRECOMP_SAVE_DIR", store.c_str(), 1);
        saves_test_clock(0);
    }
    // The XDG pair is set by one test only, but unsetting a variable that does not exist does
    // nothing, so it is cleared for all of them. The clock is put back to 0 so that a fixed time
    // cannot reach the next test.
    ~Home() {
        unsetenv("APPDATA");
        unsetenv("VXRECOMP_SAVE_DIR");
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CONFIG_HOME");
        saves_test_clock(0);
    }
    std::string save0() const { return store + "/twd1/save_0"; }
};

// Ryujinx saves under `r`; returns the data folders of those that must be listed.
std::vector<std::string> make_ryujinx(const std::string &r) {
    std::string s = r + "/bis/user/save/";
    // The plain case: a full record beside the data folder "0", with the default user id that
    // Profiles.json below calls Alice.
    write_file(s + "0000000000000001/ExtraData1", record(kTwd1, 1));
    write_file(s + "0000000000000001/0/GameData.bin", "one");
    touch(s + "0000000000000001/0/GameData.bin", 3000);
    // Ten bytes are too few to reach the type at offset 32, so the record must come from
    // ExtraData0. That one has type 3 and a user id no profile has, so the save is listed without
    // a name.
    write_file(s + "0000000000000002/ExtraData1", record(kTwd1, 1).substr(0, 10));
    write_file(s + "0000000000000002/ExtraData0", record(kTwd1, 3, 1, 2));
    // The only file lies three folders down. Its time of 1000 must decide the save's age: the
    // folders around it carry the time of the run and would make it the newest.
    write_file(s + "0000000000000002/0/a/b/deep.bin", "two");
    touch(s + "0000000000000002/0/a/b/deep.bin", 1000);
    write_file(s + "000000000000000A/0/x", "three"); // only the index knows it
    touch(s + "000000000000000A/0/x", 2000);
    // The folders from here down must stay out of the list. Each breaks one rule and is otherwise
    // in order, so a wrongly listed one points to the check that let it through.
    write_file(s + "000000000000000g/ExtraData1", record(kTwd1, 1));
    write_file(s + "000000000000000g/0/x", "not hex");
    write_file(s + "000000000000004/ExtraData1", record(kTwd1, 1));
    write_file(s + "000000000000004/0/x", "15 characters");
    write_file(s + "0000000000000005/ExtraData1", record(kTwd1 + 0x1000, 1));
    write_file(s + "0000000000000005/0/x", "another title");
    // Right title and user, but type 0, where the listed saves have 1 or 3.
    write_file(s + "0000000000000006/ExtraData1", record(kTwd1, 0));
    write_file(s + "0000000000000006/0/x", "system save");
    write_file(s + "0000000000000007/ExtraData1", record(kTwd1, 1));
    // Neither of these two names counts as save data, so the folder is treated as empty although
    // it has files on disk.
    write_file(s + "0000000000000007/0/.yuzu_save_size", "8");
    write_file(s + "0000000000000007/0/GameData.pending", "working copy");
    // The index: a short key passed over, the save's record, then an entry whose sizes
    // would wrap in 32 bits, which ends the walk.
    std::string idx = "IMKV" + u32le(0) + u32le(4);
    // An entry is a tag, the key size, the value size, then the key and the value. This key of 8
    // bytes cannot hold a 64-byte record, and the walk must still step over it by its sizes to
    // reach the next entry.
    idx += "IMEN" + u32le(8) + u32le(8) + std::string(8, 'k') + u64le(0xA);
    // The value begins with the folder number, so 0xA leads to 000000000000000A. User id halves 5
    // and 6 match no profile, which leaves the name empty.
    idx += "IMEN" + u32le(64) + u32le(8) + record(kTwd1, 1, 5, 6) + u64le(0xA);
    // 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, so a narrow sum would take the entry for 16 bytes and
    // accept it. It names folder 6, which must not be listed.
    idx += "IMEN" + u32le(0xFFFFFFF0u) + u32le(0x20) + record(kTwd1, 1) + u64le(0x6);
    write_file(r + "/bis/system/save/8000000000000000/0/imkvdb.arc", idx);
    char id[40];
    snprintf(id, sizeof id, "%016llx%016llx", (unsigned long long)kHigh, (unsigned long long)kLow);
    // The first profile has an id that is too short, so the search has to go on past it to find
    // Alice.
    write_file(r + "/system/Profiles.json",
               std::string("{\"profiles\": [{\"user_id\": \"0000\", \"name\": \"Nobody\"}, {\"user_id\": \"") +
                   id + "\", \"name\": \"Alice\"}]}");
    // Newest first, by the times 3000, 2000 and 1000 set above; callers rely on element 0 being
    // the newest.
    return {s + "0000000000000001/0", s + "000000000000000A/0", s + "0000000000000002/0"};
}

std::string yuzu_user_folder(uint64_t high, uint64_t low) {
    char id[40];
    snprintf(id, sizeof id, "%016llX%016llX", (unsigned long long)high, (unsigned long long)low);
    return id;
}

std::vector<std::string> make_yuzu(const std::string &r) {
    std::string users = r + "/nand/user/save/0000000000000000/";
    std::string bob = yuzu_user_folder(kHigh, kLow), carol = yuzu_user_folder(1, 2);
    // One title folder is in upper case and the other in lower case; both must be recognised.
    write_file(users + bob + "/0100A3E017F48000/GameData.bin", "bob");
    touch(users + bob + "/0100A3E017F48000/GameData.bin", 5000);
    write_file(users + carol + "/0100a3e017f48000/GameData.bin", "carol");
    touch(users + carol + "/0100a3e017f48000/GameData.bin", 4000);
    write_file(users + yuzu_user_folder(3, 4) + "/0100C61D05B2E000/GameData.bin", "twd2 only");
    // A 16-byte header and two user slots of 200 bytes. Within a slot the id's low half is at 0,
    // the high half at 8 and the name at 40, ended by the zero fill. The second slot stays blank,
    // so carol's save has no name.
    std::string dat(16 + 2 * 200, '\0');
    wr_le64(&dat[16], kLow);
    wr_le64(&dat[24], kHigh);
    memcpy(&dat[16 + 40], "Bob", 3);
    write_file(r + "/nand/system/save/8000000000000010/su/avators/profiles.dat", dat);
    return {users + bob + "/0100A3E017F48000", users + carol + "/0100a3e017f48000"};
}

TEST(Saves, FindsEachLayoutNewestFirst) {
    Home h;
    make_ryujinx(h.ryu);
    make_yuzu(h.yuzu);
    SaveEntry e[24];
    // Both emulators go into one list sorted by time, 5000 down to 1000. An empty user shows up as
    // two colons in a row.
    int n = saves_find(0, e, 24);
    std::vector<std::string> got;
    for (int i = 0; i < n; i++) got.push_back(std::string(e[i].source) + ":" + e[i].user + ":" + fs::path(e[i].path).filename().string());
    EXPECT_EQ(got, (std::vector<std::string>{"yuzu:Bob:0100A3E017F48000", "yuzu::0100a3e017f48000",
                                             "Ryujinx:Alice:0", "Ryujinx::0", "Ryujinx::0"}));
    EXPECT_EQ(e[2].files, 1);
    EXPECT_EQ(e[2].bytes, 3u);
    EXPECT_EQ(e[2].newest, 3000);
    EXPECT_NE(std::string(e[3].path).find("000000000000000A"), std::string::npos);
    // The return value is capped at the room given, not the number of saves that exist.
    EXPECT_EQ(saves_find(0, e, 2), 2);
    EXPECT_EQ(saves_find(1, e, 24), 1) << "the twd2 save of yuzu's third user";

    // Without APPDATA the emulators are looked for in the XDG folders.
    unsetenv("APPDATA");
    fs::rename(h.ryu, h.temp / "config-Ryujinx");
    // rename does not create missing parents, so this folder has to exist before the tree can move
    // into it.
    fs::create_directories(h.temp / "config");
    fs::rename(h.temp / "config-Ryujinx", h.temp / "config/Ryujinx");
    setenv("XDG_CONFIG_HOME", (h.temp / "config").c_str(), 1);
    // A folder that does not exist adds no saves, which leaves the three of Ryujinx.
    setenv("XDG_DATA_HOME", (h.temp / "nothing").c_str(), 1);
    EXPECT_EQ(saves_find(0, e, 24), 3);
}

TEST(Saves, PickedFolders) {
    Home h;
    SaveEntry e;
    std::string own = h.temp / "own";
    // The names differ from TavikZorrel/GameData.bin in case only. The result must be the picked
    // folder itself, not the game's folder inside it.
    write_file(own + "/tavikzorrel/gamedata.BIN", "x");
    ASSERT_TRUE(saves_from_folder(0, own.c_str(), &e));
    EXPECT_EQ(std::string(e.path), own);
    EXPECT_STREQ(e.source, "Folder");

    std::string portable = h.temp / "yuzu-portable";
    // The tree sits one level down in "user". Of the two saves for this game the newest is taken,
    // Bob's at 5000.
    auto yuzu = make_yuzu(portable + "/user");
    ASSERT_TRUE(saves_from_folder(0, portable.c_str(), &e));
    EXPECT_EQ(std::string(e.path), yuzu[0]);
    EXPECT_STREQ(e.user, "Bob");

    std::string ryu = h.temp / "ryu";
    auto r = make_ryujinx(ryu + "/portable");
    ASSERT_TRUE(saves_from_folder(0, ryu.c_str(), &e));
    EXPECT_EQ(std::string(e.path), r[0]);

    std::string parent = h.temp / "parent";
    write_file(parent + "/old/TavikZorrel/GameData.bin", "o");
    // This ages the folder, not the file in it. It comes after the write because creating a file
    // inside would set the folder's time to now again.
    touch(parent + "/old/TavikZorrel", 10);
    write_file(parent + "/new/TavikZorrel/GameData.bin", "n");
    write_file(parent + "/new/TavikZorrel/more.bin", "n");
    ASSERT_TRUE(saves_from_folder(0, parent.c_str(), &e));
    EXPECT_EQ(std::string(e.path), parent + "/new");
    EXPECT_FALSE(saves_from_folder(0, (h.temp / "missing").c_str(), &e));
}

// Fills in an entry by hand, without a search. The byte count stays 0 and the file count is 1
// whatever the folder holds, and the import's log line repeats those numbers.
SaveEntry entry_for(const std::string &path, const char *source = "Folder") {
    SaveEntry e{};
    snprintf(e.source, sizeof e.source, "%s", source);
    snprintf(e.path, sizeof e.path, "%s", path.c_str());
    e.files = 1;
    return e;
}

TEST(Saves, ImportBacksUpRestoresAndRollsBack) {
    Home h;
    std::string a = h.temp / "a", b = h.temp / "b";
    write_file(a + "/TavikZorrel/GameData.bin", std::string(100000, 'a'));
    write_file(b + "/TavikZorrel/GameData.bin", "b");
    write_file(b + "/skip/.yuzu_save_size", "1");
    char backup[1100], message[400];

    // An empty store: no backup, and the log line has no backup part.
    testing::internal::CaptureStderr();
    SaveEntry ea = entry_for(a);
    ASSERT_TRUE(saves_import(&ea, backup, sizeof backup, message, sizeof message)) << message;
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(message, "Save imported from Folder.");
    EXPECT_STREQ(backup, "");
    EXPECT_NE(log.find("[save] imported Folder (" + a + ", 1 files, 0 bytes)\n"), std::string::npos) << log;
    EXPECT_EQ(read_file(h.save0() + "/TavikZorrel/GameData.bin"), std::string(100000, 'a'));

    // Imports within one second: -2, then -3.
    saves_test_clock(1700000000);
    SaveEntry eb = entry_for(b);
    std::vector<std::string> backups;
    // Each round backs up what the round before left: the first backup holds the "a" save, the
    // next two the "b" save.
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(saves_import(&eb, backup, sizeof backup, message, sizeof message)) << message;
        backups.push_back(fs::path(backup).filename().string());
    }
    std::string stamp = backups[0].substr(strlen("save_0.before-import-"));
    // A "-2" ending would make it 17, so this also shows that the first backup has no number.
    EXPECT_EQ(stamp.size(), 15u);
    EXPECT_EQ(backups[1], backups[0] + "-2");
    EXPECT_EQ(backups[2], backups[0] + "-3");
    EXPECT_EQ(read_file(h.store + "/twd1/" + backups[0] + "/TavikZorrel/GameData.bin"), std::string(100000, 'a'));
    EXPECT_FALSE(fs::exists(h.save0() + "/skip/.yuzu_save_size"));

    // The backups are listed; importing one removes it and backs up the current save.
    SaveEntry found[24];
    int n = saves_find(0, found, 24);
    ASSERT_EQ(n, 3);
    SaveEntry *first = nullptr;
    for (int i = 0; i < n; i++) {
        EXPECT_STREQ(found[i].source, "Backup");
        // Looked up by name, so the test does not depend on the order of the list.
        if (fs::path(found[i].path).filename() == backups[0]) first = &found[i];
    }
    ASSERT_TRUE(first);
    // A later second gives the next backup a new stamp instead of another number.
    saves_test_clock(1700000100);
    ASSERT_TRUE(saves_import(first, backup, sizeof backup, message, sizeof message)) << message;
    EXPECT_STREQ(message, "Your earlier save is back.");
    EXPECT_FALSE(fs::exists(h.store + "/twd1/" + backups[0]));
    EXPECT_TRUE(fs::exists(backup));
    EXPECT_EQ(read_file(h.save0() + "/TavikZorrel/GameData.bin"), std::string(100000, 'a'));

    // A source the copy refuses (folders nine levels deep) leaves the save as it was.
    std::string deep = h.temp / "deep";
    // A good save file lies beside the deep folders, so the depth alone can be the cause of the
    // refusal.
    write_file(deep + "/TavikZorrel/GameData.bin", "d");
    write_file(deep + "/1/2/3/4/5/6/7/8/9/x", "too deep");
    // Counted before and after, so that a half-made copy or a stray backup left in the store would
    // show.
    size_t before = std::distance(fs::directory_iterator(h.store + "/twd1"), fs::directory_iterator());
    SaveEntry ed = entry_for(deep);
    EXPECT_FALSE(saves_import(&ed, backup, sizeof backup, message, sizeof message));
    EXPECT_NE(std::string(message).find("Couldn't copy that save ("), std::string::npos);
    EXPECT_NE(std::string(message).find(". Your own save is as it was."), std::string::npos) << message;
    // The import before this one filled the buffer, so a failed import must empty it rather than
    // leave the old path.
    EXPECT_STREQ(backup, "");
    EXPECT_EQ(read_file(h.save0() + "/TavikZorrel/GameData.bin"), std::string(100000, 'a'));
    EXPECT_EQ(before, (size_t)std::distance(fs::directory_iterator(h.store + "/twd1"), fs::directory_iterator()));
}

TEST(Saves, LinksAreNeitherFollowedNorCopied) {
    Home h;
    std::string outside = h.temp / "outside", src = h.temp / "src";
    write_file(outside + "/precious.txt", "keep me");
    write_file(src + "/TavikZorrel/GameData.bin", "s");
    fs::create_symlink(outside + "/precious.txt", src + "/TavikZorrel/secret");
    fs::create_directories(h.save0());
    // If clearing save_0 went through this link, it would delete precious.txt.
    fs::create_directory_symlink(outside, h.save0() + "/link");
    char backup[1100], message[400];
    SaveEntry e = entry_for(src);
    // save_0 holds only a link: no files, so it is cleared, the link itself removed.
    ASSERT_TRUE(saves_import(&e, backup, sizeof backup, message, sizeof message)) << message;
    EXPECT_STREQ(backup, "");
    EXPECT_EQ(read_file(outside + "/precious.txt"), "keep me");
    // symlink_status looks at the link itself. Plain exists follows it and would call a leftover
    // link missing if its target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(h.save0() + "/link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(h.save0() + "/TavikZorrel/secret")));
    EXPECT_EQ(read_file(h.save0() + "/TavikZorrel/GameData.bin"), "s");
}

} // namespace
