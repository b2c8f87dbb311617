// The ZIP unpacker: what lands on disk, names that climb out of the folder, links that
// would carry a write out of it, and damaged archives with the reason each gives.
#include "zip.h"

#include "reader_fixtures.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace fixture;

namespace {

// A fresh folder per test; the archive and the outside marker files sit beside the
// destination, so anything that escapes it shows up in `base`.
struct Sandbox {
    // `temp` has to come first: members are initialised in declaration order and `base` is taken
    // from it. `dest` is only a path at this point, so creating the folder is left to the
    // unpacker.
    TempDir temp;
    fs::path base = temp.path(), dest = base / "out";

    struct Result {
        bool ok;
        uint32_t files;
        std::string error;
    };
    // Writes the bytes to in.zip, replacing the last archive, and unpacks them into `dest` unless
    // another folder is given. `dest` is not cleared between calls, so a second archive lands on
    // top of what the first one left; several tests depend on that.
    Result unpack(const std::string &zip, const fs::path &into = {}) {
        fs::path archive = base / "in.zip";
        write_file(archive, zip);
        // Start values no unpacking here would produce. They show whether zip_extract wrote its
        // outputs: a success leaves the error text at "untouched" but still sets the file count.
        Result r{false, 999, "untouched"};
        char error[300] = "untouched";
        r.ok = zip_extract(archive.c_str(), (into.empty() ? dest : into).c_str(), &r.files, error,
                           sizeof error);
        r.error = error;
        return r;
    }
    // Every path below `dest`, relative, folders with a trailing "/".
    std::set<std::string> tree() const {
        std::set<std::string> out;
        // An archive refused early may leave no folder at all, and the iterator would throw on a
        // missing path. That case counts as an empty tree.
        if (!fs::exists(dest)) return out;
        for (auto &e : fs::recursive_directory_iterator(dest))
            out.insert(fs::relative(e.path(), dest).string() + (e.is_directory() ? "/" : ""));
        return out;
    }
    // Names directly in `base`. Normally these are in.zip and out; anything further was put there
    // by the test or escaped from the destination.
    std::set<std::string> beside() const {
        std::set<std::string> out;
        for (auto &e : fs::directory_iterator(base)) out.insert(e.path().filename().string());
        return out;
    }
};

TEST(Zip, UnpacksStoredDeflatedAndFolders) {
    Sandbox box;
    std::string big(200000, 'q');
    // Every seventh byte is overwritten with a changing value, so the data still compresses but is
    // not one long run, and misplaced output would differ from it.
    for (size_t i = 0; i < big.size(); i += 7) big[i] = char(i);
    // The third field is the ZIP method: 0 is stored, 8 is deflate. Some parent folders, such as
    // romfs/data/ and deep/er/, have no entry of their own and must be created on the way.
    std::vector<ZipEntry> entries = {
        {"readme.txt", "hello", 0},
        {"romfs/", ""},
        {"romfs/data/big.bin", big, 8},
        {"romfs\\win\\style.txt", "backslashes", 8},
        {"empty.bin", "", 8},
        {"empty_stored.bin", "", 0},
        {"deep/er/still/", ""},
    };
    // The 100-byte archive comment moves the end record away from the last 22 bytes, so the
    // unpacker has to search backwards for it.
    auto r = box.unpack(zip_file(entries, std::string(100, 'c')));
    ASSERT_TRUE(r.ok) << r.error;
    // Folders are not counted: the five are readme.txt, big.bin, style.txt and the two empty
    // files.
    EXPECT_EQ(r.files, 5u);
    EXPECT_EQ(r.error, "untouched");
    EXPECT_EQ(box.tree(), (std::set<std::string>{"readme.txt", "romfs/", "romfs/data/",
                                                  "romfs/data/big.bin", "romfs/win/",
                                                  "romfs/win/style.txt", "empty.bin",
                                                  "empty_stored.bin", "deep/", "deep/er/",
                                                  "deep/er/still/"}));
    EXPECT_EQ(read_file(box.dest / "readme.txt"), "hello");
    EXPECT_EQ(read_file(box.dest / "romfs/data/big.bin"), big);
    EXPECT_EQ(read_file(box.dest / "romfs/win/style.txt"), "backslashes");
    EXPECT_EQ(fs::file_size(box.dest / "empty.bin"), 0u);

    // Unpacking again replaces what is there.
    write_file(box.dest / "readme.txt", "a much longer old text");
    r = box.unpack(zip_file({{"readme.txt", "new", 8}}));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(read_file(box.dest / "readme.txt"), "new");
}

// The executable bit survives only where a Unix-made archive records it.
TEST(Zip, KeepsTheExecutableBitTheArchiveRecords) {
    Sandbox box;
    ZipEntry program{"bin/run", "#!/bin/sh\nexit 0\n", 8};
    // 0100755 is a regular file with rwxr-xr-x, and 0100644 below is the same without the x bits.
    program.unix_mode = 0100755;
    ZipEntry plain{"data.txt", "x", 0};
    plain.unix_mode = 0100644;
    ZipEntry dos{"dos.exe", "y", 0}; // made elsewhere: the high half means nothing
    auto r = box.unpack(zip_file({program, plain, dos}));
    ASSERT_TRUE(r.ok) << r.error;
    auto exec = [&](const char *name) { return access((box.dest / name).c_str(), X_OK) == 0; };
    EXPECT_TRUE(exec("bin/run"));
    EXPECT_FALSE(exec("data.txt"));
    EXPECT_FALSE(exec("dos.exe"));
}

TEST(Zip, EmptyArchivesAndFolderOnlyArchives) {
    Sandbox box;
    // With no entries the archive is just an end record. That is still a success, and the
    // destination folder is created even though nothing goes into it.
    auto r = box.unpack(zip_file({}));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.files, 0u);
    EXPECT_TRUE(fs::is_directory(box.dest));

    Sandbox folders;
    r = folders.unpack(zip_file({{"a/", ""}, {"a/b/", ""}}));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.files, 0u);
    EXPECT_EQ(folders.tree(), (std::set<std::string>{"a/", "a/b/"}));
}

TEST(Zip, NamesThatLeaveTheFolderAreSkipped) {
    Sandbox box;
    // Both slash styles, leading slashes, drive prefixes and ".." in any position. "a/../b" would
    // end up inside the folder, yet it is skipped as well: the component itself is enough.
    const char *refused[] = {"../x", "a/../b", "/x", "a\\..\\b", "\\x", "C:x", "c:/x", "..",
                             "a/..", "../", "x/../../y/"};
    std::vector<ZipEntry> entries;
    for (const char *name : refused) entries.push_back({name, "bad", 8});
    // The length of 11 is passed because the literal would otherwise end at its NUL. A reader that
    // stopped there would create a file called "ok", which the expected tree rules out.
    entries.push_back({std::string("ok\0/../../x", 11), "bad", 8});
    // From here on the names test the edges of the rule. Only a component that is exactly ".." is
    // refused, so "..b" and "..." are ordinary names, a "." component drops out, and an empty name
    // is skipped.
    entries.push_back({"a/..b/c", "dots in a name", 8});
    entries.push_back({"a/./b", "a dot folder", 0});
    entries.push_back({"...", "three dots", 0});
    entries.push_back({"", "no name", 0});
    auto r = box.unpack(zip_file(entries));
    // Refused names don't fail the archive: the call succeeds, and the three acceptable entries
    // after them are still unpacked.
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.files, 3u);
    EXPECT_EQ(box.tree(), (std::set<std::string>{"a/", "a/..b/", "a/..b/c", "a/b", "..."}));
    EXPECT_EQ(read_file(box.dest / "a/b"), "a dot folder");
    EXPECT_EQ(box.beside(), (std::set<std::string>{"in.zip", "out"}));
}

TEST(Zip, WritesNeverFollowLinksOutOfTheFolder) {
    Sandbox box;
    fs::create_directories(box.dest);
    fs::create_directories(box.base / "elsewhere");
    write_file(box.base / "victim.txt", "keep me");
    // Two kinds of link are planted inside the destination: one to a folder, which would redirect
    // everything below it, and one to a file, which would redirect the write itself.
    fs::create_directory_symlink(box.base / "elsewhere", box.dest / "linked");
    fs::create_symlink(box.base / "victim.txt", box.dest / "file_link");
    // Opening a FIFO for writing normally blocks until a reader appears, so the unpacker must
    // refuse the pipe rather than hang on it.
    ASSERT_EQ(mkfifo((box.dest / "pipe").c_str(), 0600), 0);

    const struct {
        const char *name;
        std::string error;
    } cases[] = {
        {"linked/x.txt", "can't write " + (box.dest / "linked/x.txt").string()},
        {"linked/deeper/x.txt", "can't write " + (box.dest / "linked/deeper/x.txt").string()},
        {"file_link", "can't write " + (box.dest / "file_link").string()},
        {"pipe", "can't write " + (box.dest / "pipe").string()},
    };
    for (auto &c : cases) {
        auto r = box.unpack(zip_file({{c.name, "written", 8}}));
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.files, 0u);
    }
    // A folder entry through the link creates nothing outside either.
    EXPECT_TRUE(box.unpack(zip_file({{"linked/made/", ""}})).ok);
    // This also covers "linked/deeper/x.txt" above: the missing folder must not be created through
    // the link before the write is refused.
    EXPECT_TRUE(fs::is_empty(box.base / "elsewhere"));
    EXPECT_EQ(read_file(box.base / "victim.txt"), "keep me");

    // A second hard link to a file outside: the name gets the new file, the other
    // file keeps its data.
    fs::create_hard_link(box.base / "victim.txt", box.dest / "hard.txt");
    // Both names share one inode, so truncating and writing in place would change victim.txt as
    // well. The old name has to be detached before the new data goes in.
    auto linked = box.unpack(zip_file({{"hard.txt", "written", 8}}));
    EXPECT_TRUE(linked.ok) << linked.error;
    EXPECT_EQ(read_file(box.dest / "hard.txt"), "written");
    EXPECT_EQ(read_file(box.base / "victim.txt"), "keep me");

    // A file standing where a folder of the name should be.
    write_file(box.dest / "plain", "x");
    auto r = box.unpack(zip_file({{"plain/x", "y", 0}}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "can't write " + (box.dest / "plain/x").string());
}

TEST(Zip, PathsThatWouldBeCutAreRefused) {
    Sandbox box;
    // The destination's own path takes the rest of the room: a name that fits in 590
    // bytes can still make the output path one character too long.
    std::string dest = box.dest.string();
    // 255 bytes is the usual limit for one path component, so each step adds 256 characters with
    // its slash.
    std::string filler = "/" + std::string(255, 'f');
    std::string folder = dest;
    while (folder.size() + filler.size() < ZIP_PATH_MAX - 300) folder += filler;
    fs::create_directories(folder);
    // Folder, slash and this name add up to exactly ZIP_PATH_MAX characters, and `over` is one
    // more. The loop leaves the folder between 556 and 301 characters short of the maximum, so
    // `fits` is 300 to 555 long and both names stay under the 590-byte name limit. Only the output
    // path can be the reason for the refusal.
    std::string fits(ZIP_PATH_MAX - folder.size() - 1, 'n');
    std::string over = fits + "n";
    // A slash at every 200th position keeps the components within the file system's limit. Both
    // names get the same slashes, so they differ only in length.
    for (size_t i = 200; i < fits.size(); i += 200) fits[i] = over[i] = '/';

    // The name that fits comes first, so the count of 1 shows that it was unpacked before the
    // other one stopped the run.
    auto r = box.unpack(zip_file({{fits, "fits", 0}, {over, "too long", 0}}), folder);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.files, 1u);
    // Only the 12 characters before the path are compared, because the path itself is longer than
    // the 300-byte error buffer.
    EXPECT_EQ(r.error.substr(0, 12), "can't write ");
    EXPECT_EQ(read_file(folder + "/" + fits), "fits");
    // Nothing under a shortened name either: the only file is the one that fitted.
    size_t count = 0;
    for (auto &e : fs::recursive_directory_iterator(folder)) count += e.is_regular_file();
    EXPECT_EQ(count, 1u);

    // Names are split into components the file system takes.
    Sandbox names;
    // Different letters give the two names different first folders, so anything left by the
    // refused one can be told apart.
    std::string longest(ZIP_NAME_MAX, 'a'), longer(ZIP_NAME_MAX + 1, 'b');
    for (size_t i = 200; i < ZIP_NAME_MAX; i += 200) longest[i] = longer[i] = '/';
    r = names.unpack(zip_file({{longest, "590", 0}, {longer, "591", 0}}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.files, 1u);
    EXPECT_EQ(read_file(names.dest / longest), "590");
    // The first 200 characters are the refused name's top folder. Its absence shows that the
    // length is checked before any folder is created.
    EXPECT_FALSE(fs::exists(names.dest / longer.substr(0, 200)));
}

TEST(Zip, DamagedArchivesGiveTheirReason) {
    const std::string good = zip_file({{"a.txt", "first", 8}, {"b.txt", "second", 0}});
    // "PK\1\2" is the signature of a central directory record, so this is where the list of
    // entries starts, after the local headers and their data.
    const size_t directory = good.find(std::string("PK\1\2", 4));
    // An end record without a comment is 22 bytes long, so this cuts away exactly that.
    std::string no_end = good.substr(0, good.size() - 22);
    // The comment length is a 16-bit field, so an end record starts at most 22 + 65535 = 65,557
    // bytes before the end. `far_end` puts it one byte beyond that and `near_end` exactly on it.
    std::string far_end = good + std::string(65536, '\0');
    std::string near_end = zip_file({{"a.txt", "first", 8}}, std::string(65535, 'c'));
    std::string broken_name = good;
    // Offset 28 of the record is the low byte of the name length. It turns 5 into 255, while the
    // two directory records and the end record together have only 124 bytes.
    broken_name[directory + 28] = '\xff'; // the first name runs far past the end
    std::string bad_local = good;
    bad_local[0] = 'X';
    // Deflate can shrink at most about 1032 to 1, and a long run of zeros can come near that. Any
    // check of stated sizes against the packed data must still let this archive through.
    const std::string bomb(3000000, '\0');

    // After name, data and method, an entry takes the flags, the stated size, the packed size, the
    // CRC and the local header offset; -1 keeps the real value. The third argument of zip_file
    // overrides the directory offset.
    const struct {
        const char *what;
        // Two rows patch finished bytes. In "second record missing" the end record starts at
        // 30+1+1+46+1 = 79, and the entry total at offset 10 becomes 2 with just one record
        // present. In "deflate data not deflate" the directory starts at 30+1+5 = 36, and the
        // method at offset 10 becomes 8 over stored data.
        std::string zip;
        std::string error; // empty: unpacks
        // Entries unpacked before the damage count and stay on disk: with "ok" ahead of an
        // encrypted entry, the call fails with a count of 1.
        uint32_t files;
    } cases[] = {
        {"empty file", "", "can't be read", 0},
        {"21 bytes", good.substr(good.size() - 21), "can't be read", 0},
        {"no end record", no_end, "not a zip", 0},
        {"end record 65,558 bytes before the end", far_end, "not a zip", 0},
        {"end record with the longest comment", near_end, "", 1},
        {"directory offset past the end", zip_file({{"a", "x", 0}}, "", 1u << 30), "its list is broken", 0},
        {"directory offset into the data", zip_file({{"a", "x", 0}}, "", 3), "its list is broken", 0},
        {"second record missing", zip_file({{"a", "x", 0}}).replace(30 + 1 + 1 + 46 + 1 + 10, 2, std::string("\2\0", 2)),
         "its list is broken", 1},
        {"name past the end", broken_name, "its list is broken", 0},
        {"encrypted", zip_file({{"ok", "1", 0}, {"e", "x", 8, 1}}), "it's encrypted", 1},
        {"an encrypted folder is still a folder", zip_file({{"d/", "", 0, 1}}), "", 0},
        {"size 0xFFFFFFFF", zip_file({{"z", "x", 0, 0, 0xFFFFFFFF}}), "too big for this unpacker (zip64)", 0},
        {"packed 0xFFFFFFFF", zip_file({{"z", "x", 8, 0, -1, 0xFFFFFFFF}}), "too big for this unpacker (zip64)", 0},
        {"local header past the end", zip_file({{"z", "x", 0, 0, -1, -1, -1, 1 << 29}}),
         "too big for this unpacker (zip64)", 0},
        {"local header without its signature", bad_local, "too big for this unpacker (zip64)", 0},
        {"packed size past the end", zip_file({{"z", "x", 8, 0, -1, 1000}}), "cut short", 0},
        {"stored size past the end", zip_file({{"z", "x", 0, 0, 1000, 1}}), "cut short", 0},
        {"stated size too small", zip_file({{"z", "hello", 8, 0, 4}}), "z doesn't unpack", 0},
        {"stated size too big", zip_file({{"z", "hello", 8, 0, 6}}), "z doesn't unpack", 0},
        {"stated size past the limit", zip_file({{"z", "hello", 8, 0, 0x7FFFFFFF}}), "z doesn't unpack", 0},
        {"stated size past what the data can hold", zip_file({{"z", "hello", 8, 0, 1 << 29}}),
         "z doesn't unpack", 0},
        {"a real small bomb is fine", zip_file({{"zeros", bomb, 8}}), "", 1},
        {"deflate data not deflate", zip_file({{"z", "hello", 0}}).replace(30 + 1 + 5 + 10, 1, "\x08"),
         "z doesn't unpack", 0},
        {"stored CRC wrong", zip_file({{"ok", "1", 0}, {"dir/z", "hello", 0, 0, -1, -1, 1234}}),
         "dir/z doesn't unpack", 1},
        {"deflated CRC wrong", zip_file({{"z", "hello", 8, 0, -1, -1, 1234}}), "z doesn't unpack", 0},
        {"method 12", zip_file({{"ok", "1", 0}, {"z", "hello", 12}}),
         "packed in a way this unpacker doesn't know (12)", 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new sandbox for each row, so files left by one archive can't be counted for the next.
        Sandbox box;
        auto r = box.unpack(c.zip);
        EXPECT_EQ(r.ok, c.error.empty());
        EXPECT_EQ(r.error, c.error.empty() ? "untouched" : c.error);
        EXPECT_EQ(r.files, c.files);
        // The files counted are on disk, nothing else is, and nothing escaped.
        size_t on_disk = 0;
        // Folders end in "/", so this counts files. An entry that fails halfway, such as one with
        // a wrong CRC, must not leave its output behind, or the number would be too high.
        for (auto &e : box.tree()) on_disk += e.back() != '/';
        EXPECT_EQ(on_disk, c.files);
        // At most two, not exactly two, because `out` need not exist when the archive is refused
        // before anything is unpacked.
        EXPECT_LE(box.beside().size(), 2u);
    }
}

TEST(Zip, MissingArchive) {
    Sandbox box;
    // Starts at a value other than zero, so the check below shows that the count is reset even
    // when the archive can't be opened.
    uint32_t files = 5;
    char error[32] = "";
    EXPECT_FALSE(zip_extract((box.base / "none.zip").c_str(), box.dest.c_str(), &files, error,
                             sizeof error));
    EXPECT_STREQ(error, "can't be read");
    EXPECT_EQ(files, 0u);
    EXPECT_FALSE(zip_extract(box.base.c_str(), box.dest.c_str(), &files, error, sizeof error))
        << "a folder is not an archive";
}

} // namespace
