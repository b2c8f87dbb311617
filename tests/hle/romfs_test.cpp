// The RomFS image of a host folder, read back with a reader written from the format's
// tables; the tree size and copy of the set-up; the check against the game's lists.
#include "hle/romfs.h"

#include "bytes.h"
#include "input/game.h"
#include "romfs_reader.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// What a scan should find, worked out with the standard library: no dot names, no
// folder more than 32 levels below the root, only regular files.
void expected_files(const fs::path &dir, const std::string &prefix, int depth,
                    std::map<std::string, std::string> &out) {
    for (const auto &e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        // The dot test comes before the type test, so a dot folder is not entered either:
        // .git/config is dropped because .git is, although "config" has no dot of its own.
        if (name[0] == '.') continue;
        // Both type tests follow symbolic links. A named pipe passes neither and is left out, so
        // data/a_pipe is not opened here.
        if (e.is_directory()) {
            // depth is that of dir, 0 for the root. A subfolder of a folder at depth 31 lies at 32
            // and is entered; one below that would be 33 and is skipped with its whole subtree.
            if (depth + 1 <= 32) expected_files(e.path(), prefix + name + "/", depth + 1, out);
        } else if (e.is_regular_file()) {
            out[prefix + name] = read_file(e.path().string());
        }
    }
}

// Host folder for the layout, byte-count and copy tests. Its names, empty files, pipe and deep
// chain are chosen for the edges those tests check, so a new file here can shift the indexes in
// the sort test.
struct Tree {
    TempDir dir;
    // Built from dir, so it must stay declared after dir: members are initialised in declaration
    // order.
    std::string root = dir / "romfs";
    Tree() {
        write_file(root + "/a.txt", "alpha");
        write_file(root + "/B.txt", "upper case first");
        write_file(root + "/Zeta", "Z");
        // The name starts with byte 0xC3, which sorts after the ASCII names if bytes are compared
        // as unsigned and before them if they are taken as signed chars.
        write_file(root + "/\xc3\xa9t\xc3\xa9.txt", "utf-8 name");
        write_file(root + "/.hidden", "never served");
        write_file(root + "/.git/config", "never served");
        // The two empty files sort directly before f_after, which lets the round-trip test check
        // that a file of size 0 takes no room in the data.
        write_file(root + "/data/empty1", "");
        write_file(root + "/data/empty2", "");
        write_file(root + "/data/f_after", "follows two empty files");
        write_file(root + "/data/sub/deep.bin", std::string(1000, 'x'));
        write_file(root + "/Data2/x", "1");
        // A pipe is neither folder nor regular file. Opening it for reading would block with no
        // writer, so a scan has to judge it by its type.
        mkfifo((root + "/data/a_pipe").c_str(), 0644);
        std::string chain = root + "/chain";
        // f<level> lies in a folder level steps below the root. With 35 levels the chain runs past
        // the limit of 32, and f33, f34 and f35 must not be found.
        for (int level = 1; level <= 35; level++) {
            write_file(chain + "/f" + std::to_string(level), std::to_string(level));
            chain += "/c";
        }
    }
};

} // namespace

TEST(RomfsLayout, RoundTripThroughBothWalks) {
    Tree t;
    RomfsLayout l;
    char error[256] = "";
    ASSERT_TRUE(romfs_layout(t.root.c_str(), &l, error, sizeof error)) << error;
    std::string img = romfs_layout_image(t.root);
    RomfsReader r(img);
    ASSERT_TRUE(r.ok());
    // Field 9 is where the file data starts; the offsets checked further down are measured from
    // it.
    EXPECT_EQ(r.field(9), 0x200u);
    // Fields 7 and 8 are the offset and size of the last table. In the one-file image below they
    // are 0x238 and 36, which gives the end at 0x25C.
    EXPECT_EQ(r.field(7) + r.field(8), l.image_size) << "the image ends with the file entry table";
    EXPECT_EQ(r.field(1) % 4, 0u);

    std::map<std::string, std::string> want;
    expected_files(t.root, "", 0, want);
    // chain is 1 level below the root; its file f<k> lies k levels below it.
    auto chain_file = [](int k) {
        std::string p = "chain/";
        for (int i = 1; i < k; i++)
            p += "c/";
        return p + "f" + std::to_string(k);
    };
    // Checks the expectation itself: the last folder inside the limit is in the map and the first
    // one outside is not, so the comparison below really covers the boundary.
    ASSERT_TRUE(want.count(chain_file(32)));
    ASSERT_FALSE(want.count(chain_file(33)));

    // The image is read in two independent ways, by following siblings here and by hash lookup
    // below. A wrong link in one structure does not show in the other.
    auto walked = r.walk_files();
    std::map<std::string, std::string> got;
    for (auto &[path, f] : walked)
        got[path] = r.bytes(f);
    EXPECT_EQ(got, want) << "the sibling walk finds exactly the scanned files with their bytes";
    for (auto &[path, bytes] : want) {
        RomfsReader::File f;
        ASSERT_TRUE(r.lookup(path, &f)) << path << " through the hash chains";
        EXPECT_EQ(r.bytes(f), bytes) << path;
        // Data starts on 16-byte steps counted from 0x200, even after a file whose size is no
        // multiple of 16, such as the 5 bytes of a.txt.
        EXPECT_EQ((f.offset - 0x200) % 16, 0u) << path;
    }
    // Looking for a dot anywhere in the path is enough, because no folder of the tree that should
    // be served has one in its name.
    for (const std::string &folder : r.walk_folders())
        EXPECT_EQ(folder.find('.'), std::string::npos) << "no dot folder: " << folder;

    // Two empty files in a row share their offset with the file after them.
    RomfsReader::File e1, e2, after;
    ASSERT_TRUE(r.lookup("data/empty1", &e1) && r.lookup("data/empty2", &e2) &&
                r.lookup("data/f_after", &after));
    EXPECT_EQ(e1.offset, e2.offset);
    EXPECT_EQ(e2.offset, after.offset);
    // Freeing also resets the record, so that a stale meta pointer or count cannot be used
    // afterwards.
    romfs_layout_free(&l);
    EXPECT_EQ(l.meta, nullptr);
    EXPECT_EQ(l.file_count, 0u);
}

TEST(RomfsLayout, SortsByBytesAndListsChildrenBeforeTheirSubtrees) {
    Tree t;
    RomfsLayout l;
    // The error text is optional: null with size 0 is a valid call.
    ASSERT_TRUE(romfs_layout(t.root.c_str(), &l, nullptr, 0));
    std::vector<std::string> order;
    for (uint32_t i = 0; i < l.file_count; i++)
        order.push_back(l.files[i].path + t.root.size() + 1);
    // The root's files first in byte order (upper case, lower case, then UTF-8), then
    // Data2's, chain's, data's (its files before sub's).
    std::vector<std::string> head(order.begin(), order.begin() + 4);
    EXPECT_EQ(head, (std::vector<std::string>{"B.txt", "Zeta", "a.txt", "\xc3\xa9t\xc3\xa9.txt"}));
    // Folders follow in byte order too: 'D' is 0x44, 'c' is 0x63 and 'd' is 0x64, hence Data2,
    // chain, data. Index 4 is the first place after the four root files.
    EXPECT_EQ(order[4], "Data2/x");
    EXPECT_EQ(order[5], "chain/f1");
    auto at = [&](const std::string &p) { return std::find(order.begin(), order.end(), p) - order.begin(); };
    EXPECT_LT(at("data/empty2"), at("data/sub/deep.bin"));
    EXPECT_LT(at("chain/c/c/f3"), at("data/f_after")) << "chain's subtree comes before data";
    // Equal neighbours are allowed because an empty file shares its offset with the file after it.
    for (uint32_t i = 1; i < l.file_count; i++)
        EXPECT_LE(l.files[i - 1].offset, l.files[i].offset);
    romfs_layout_free(&l);
}

TEST(RomfsLayout, OneFiveByteFileHasTheFormatsNumbers) {
    TempDir d;
    write_file(d / "a", "hello");
    RomfsLayout l;
    ASSERT_TRUE(romfs_layout(d.path().c_str(), &l, nullptr, 0));
    // The ten header fields, traced: the header is 0x50 bytes, and data at 0x200 ends at 0x205,
    // rounded up to 0x208. Three 4-byte folder buckets (12) lead to 0x214, the root's entry (24)
    // to 0x22C, three file buckets (12) to 0x238. The file entry takes 32 bytes plus the name "a"
    // padded to 4, so 36.
    const uint64_t want[10] = {0x50, 0x208, 12, 0x214, 24, 0x22C, 12, 0x238, 36, 0x200};
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(rd_le64(l.header + 8 * i), want[i]) << "field " << i;
    EXPECT_EQ(l.meta_offset, 0x208u);
    EXPECT_EQ(l.image_size, 0x25Cu);
    ASSERT_EQ(l.file_count, 1u);
    EXPECT_EQ(l.files[0].offset, 0x200u);
    // meta holds the image from 0x208 on, so an image offset is turned into an index by taking
    // 0x208 off.
    const uint8_t *fe = l.meta + (0x238 - 0x208);
    // The parent is given as an offset into the folder entry table, where the root stands at 0.
    // The next word is the sibling, which a lone file does not have.
    EXPECT_EQ(rd_le32(fe), 0u);
    EXPECT_EQ(rd_le32(fe + 4), ROMFS_NONE);
    // The entry counts its data offset from the start of the data, so it is 0 here, while
    // files[0].offset counts from the start of the image and is 0x200.
    EXPECT_EQ(rd_le64(fe + 8), 0u);
    EXPECT_EQ(rd_le64(fe + 16), 5u);
    EXPECT_EQ(rd_le32(fe + 28), 1u);
    romfs_layout_free(&l);
}

TEST(RomfsLayout, BucketCounts) {
    // Small counts give 3, then the next odd number: 4 gives 5. From 19 on, numbers with a small
    // prime factor are passed over: 20, 21 and 22 lead to 23, and 121 (11 x 11) leads to 127. 6757
    // is 29 x 233 and stays, so the result need not be prime.
    const uint32_t cases[][2] = {{0, 3},   {2, 3},   {3, 3},     {4, 5},      {18, 19},
                                 {19, 19}, {20, 23}, {121, 127}, {6757, 6757}};
    for (auto &c : cases)
        EXPECT_EQ(romfs_bucket_count(c[0]), c[1]) << c[0];
}

TEST(RomfsLayout, FailuresNameTheFolderAndLeaveTheRecordZeroed) {
    TempDir d;
    // Folders without files and a dot file count as nothing, so the scan succeeds but the layout
    // must still fail.
    fs::create_directories(d / "only/empty/folders");
    write_file(d / "only/.dotfile", "not counted");
    RomfsLayout l;
    // A fill pattern makes the zero checks below mean something: the failing call itself has to
    // clear the record.
    memset(&l, 0x5A, sizeof l);
    char error[256];
    EXPECT_FALSE(romfs_layout((d / "only").c_str(), &l, error, sizeof error));
    EXPECT_EQ(std::string(error), "no files in " + (d / "only"));
    EXPECT_EQ(l.meta, nullptr);
    EXPECT_EQ(l.image_size, 0u);
    EXPECT_FALSE(romfs_layout((d / "missing").c_str(), &l, error, sizeof error));
    EXPECT_EQ(std::string(error), "can't read " + (d / "missing"));
}

TEST(RomfsTree, BytesLeaveOutDotNamesAndDeepFolders) {
    Tree t;
    std::map<std::string, std::string> want;
    expected_files(t.root, "", 0, want);
    // The byte count must follow the same selection rules as the layout, so it is compared with
    // the sizes of the same expected map.
    int64_t sum = 0;
    for (auto &[p, b] : want)
        sum += (int64_t)b.size();
    EXPECT_EQ(romfs_dir_bytes(t.root.c_str()), sum);
    // A missing folder counts as 0 bytes and is not reported as a negative number.
    EXPECT_EQ(romfs_dir_bytes((t.dir / "missing").c_str()), 0);
}

namespace {
// Global because the progress callback gets no user pointer. A test that reads it clears it first.
std::vector<std::pair<uint64_t, uint64_t>> g_progress;
void record(uint64_t done, uint64_t total) {
    g_progress.push_back({done, total});
}
// False leaves the entry out, here the folder Data2 with what is in it. Dot names need no rule,
// since the copy drops them by itself.
bool no_git(const char *name, int) {
    return strcmp(name, "Data2") != 0;
}
} // namespace

TEST(RomfsTree, CopyLinksOnOneFileSystemAndReplacesOnlyWhatTheSourceHas) {
    Tree t;
    std::string dst = t.dir / "copy";
    // One file that the source also has, with other bytes, and one it lacks: the first must be
    // replaced, the second must survive.
    write_file(dst + "/a.txt", "old bytes, replaced");
    write_file(dst + "/extra", "kept");
    // The link is added after the tree is built and only in this test, so the other tests do not
    // see it.
    symlink((t.root + "/a.txt").c_str(), (t.root + "/link_to_a").c_str());
    g_progress.clear();
    ASSERT_TRUE(romfs_copy_tree_filtered(t.root.c_str(), dst.c_str(), record, no_git));
    EXPECT_EQ(read_file(dst + "/a.txt"), "alpha");
    EXPECT_EQ(read_file(dst + "/extra"), "kept");
    EXPECT_FALSE(fs::exists(dst + "/.hidden"));
    EXPECT_FALSE(fs::exists(dst + "/Data2")) << "the filter dropped it";
    EXPECT_TRUE(fs::exists(dst + "/data/sub/deep.bin"));
    // A link in the source gives a link of the file it names, not a copy of the link.
    EXPECT_FALSE(fs::is_symlink(dst + "/link_to_a"));
    struct stat a, b;
    ASSERT_EQ(stat((t.root + "/a.txt").c_str(), &a), 0);
    // lstat looks at the copy itself. With stat, a copied symbolic link would give the target's
    // inode as well and the comparison would pass. Equal inodes on one file system mean a hard
    // link, not a second set of bytes.
    ASSERT_EQ(lstat((dst + "/link_to_a").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    ASSERT_FALSE(g_progress.empty());
    // The last report must reach the total, and the loop below checks that progress does not run
    // backwards.
    EXPECT_EQ(g_progress.back().first, g_progress.back().second);
    for (size_t i = 1; i < g_progress.size(); i++)
        EXPECT_GE(g_progress[i].first, g_progress[i - 1].first);
}

TEST(RomfsTree, CopyAcrossFileSystemsInChunksAndAReadErrorFails) {
    // /dev/shm is normally a file system of its own in memory. Hard links cannot cross file
    // systems, so the copy has to move the bytes.
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    Tree t;
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // string literal.
    char pattern[] = "/dev/shm/quill_romfs_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dst = std::string(pattern) + "/copy";
    // Three full chunks of 1 MiB and a rest of 17 bytes, so four reports for this file alone; it
    // also shows that a last partial chunk is written.
    std::string big(3 * 1048576 + 17, 'q');
    write_file(t.root + "/big.bin", big);
    g_progress.clear();
    EXPECT_TRUE(romfs_copy_tree(t.root.c_str(), dst.c_str(), record));
    EXPECT_EQ(read_file(dst + "/big.bin"), big);
    EXPECT_EQ(read_file(dst + "/data/sub/deep.bin"), std::string(1000, 'x'));
    EXPECT_GE(g_progress.size(), 4u) << "one report per 1 MiB chunk";

    // A file whose read fails (a kernel file that stats as regular) is no copy.
    TempDir bad;
    // On Linux this file stats as regular, but reading it from offset 0 fails because nothing is
    // mapped at address 0. The failure thus comes in the read, after the open has succeeded.
    symlink("/proc/self/mem", (bad / "mem").c_str());
    EXPECT_FALSE(romfs_copy_tree(bad.path().c_str(), (std::string(pattern) + "/bad").c_str(), nullptr));
    EXPECT_FALSE(romfs_copy_file((bad / "mem").c_str(), (std::string(pattern) + "/mem").c_str(), nullptr));
    EXPECT_FALSE(fs::exists(std::string(pattern) + "/mem")) << "no cut-short file is left";
    fs::remove_all(pattern);
}

namespace {

struct Report {
    std::vector<std::pair<std::string, int64_t>> rows;
};
// user is the Report passed to romfs_check_files. The last argument is not recorded; actual is the
// size found on disk, or -1 when there is no regular file at the path.
void on_report(void *user, const char *path, int64_t actual, uint64_t) {
    static_cast<Report *>(user)->rows.push_back({path, actual});
}

} // namespace

TEST(RomfsCheck, ListFromAFileCountsItsRowsAndReportsEachProblem) {
    TempDir d;
    // The rows served are those of the selected game's section. The selection is process-wide and
    // outlives the test, so a test that depends on it selects its own game.
    game_select("twd2");
    write_file(d / "list.txt",
               "# test list\n[twd1]\nonly/in/twd1\t1\n[twd2]\nA/big\t4\nA/right\t2\nZ\t1\nfolder\t0\n");
    ASSERT_TRUE(romfs_game_files_load((d / "list.txt").c_str()));
    EXPECT_EQ(romfs_game_file_count(), 4);
    EXPECT_STREQ(romfs_game_file_path(0), "A/big");
    EXPECT_EQ(romfs_game_file_path(-1), nullptr);
    EXPECT_EQ(romfs_game_file_path(4), nullptr);

    std::string game = d / "game";
    // Five bytes where the list says 4: the file exists and is counted as wrong, not as missing.
    // A/right has the 2 bytes listed.
    write_file(game + "/A/big", "12345");
    write_file(game + "/A/right", "ok");
    // The list gives "folder" size 0, so the check cannot go by size alone; a folder in a file's
    // place counts as missing.
    fs::create_directories(game + "/folder");
    Report rep;
    uint32_t wrong = 99;
    // The return value counts missing files and wrong counts files of another size; the two do not
    // overlap. Z and folder make 2, A/big makes 1.
    EXPECT_EQ(romfs_check_files(game.c_str(), &wrong, on_report, &rep), 2)
        << "Z and the folder in a file's place";
    EXPECT_EQ(wrong, 1u);
    EXPECT_EQ(rep.rows,
              (std::vector<std::pair<std::string, int64_t>>{{"A/big", 5}, {"Z", -1}, {"folder", -1}}));

    Report none;
    // The count of wrong sizes may be null. With no folder at all, the four rows are reported one
    // by one as missing.
    EXPECT_EQ(romfs_check_files((d / "nothing").c_str(), nullptr, on_report, &none), 4);
    for (auto &row : none.rows)
        EXPECT_EQ(row.second, -1);
    // No reload is needed: the loaded list keeps the sections of both games, and selecting twd1
    // switches to its single row.
    game_select("twd1");
    EXPECT_EQ(romfs_game_file_count(), 1);
}

TEST(RomfsCheck, MalformedListsAreRefusedAndTheBuiltInOneFitsTheDemo) {
    TempDir d;
    // In order: a row before a section header, paths out of byte order, a size that is no number,
    // an absolute path, and a row without a size.
    const char *bad[] = {"no/section\t1\n", "[twd2]\nb\t1\na\t1\n", "[twd2]\na\tlots\n", "[twd2]\n/abs\t1\n",
                         "[twd2]\nno-size\n"};
    for (const char *text : bad) {
        write_file(d / "bad.txt", text);
        EXPECT_FALSE(romfs_game_files_load((d / "bad.txt").c_str())) << text;
    }
    EXPECT_FALSE(romfs_game_files_load((d / "missing.txt").c_str()));
    // Null goes back to the built-in list.
    ASSERT_TRUE(romfs_game_files_load(nullptr));
    game_select("twd2");
    // Must hold before the check below, as an empty list would pass it with nothing compared.
    EXPECT_GT(romfs_game_file_count(), 0);
    uint32_t wrong = 99;
    EXPECT_EQ(romfs_check_files(QUILL_SOURCE_DIR "/demo/romfs", &wrong, nullptr, nullptr), 0);
    EXPECT_EQ(wrong, 0u);
}
