// The served romfs image through its IStorage handler: the base image from a layout or
// a ".bin" file, the mods' overlay (replaced files, texture archives, added files) read
// back with the test-side format reader, failed reads, crafted images, many readers,
// and the direct reads of generated code.
#include "hle/romfs_serve.h"

#include "boot.h"
#include "bytes.h"
#include "hle/romfs.h"
#include "result.h"
#include "romfs_reader.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Builds a small game folder and optional mod folders on disk, opens the romfs storage over them
// and compares what its handler returns with bytes worked out on the test side. Game points
// process-wide settings at its folder, so it has to exist before the storage is opened and stay
// alive while it is used. Mods are written first, then registered with use_mods(), then the
// storage is opened. Reads pass through call(), and RomfsReader finds files in the bytes that come
// back. A test that changes the base data resets the server before opening again.
std::string u32s(std::initializer_list<uint32_t> v) {
    std::string s;
    for (uint32_t x : v)
        s.append(reinterpret_cast<const char *>(&x), 4);
    return s;
}

// A texture index: header {0, count}, entries {u64 hash, flag, u32 position, u32 length}.
std::string hix(const std::vector<std::array<uint64_t, 3>> &entries) {
    // The count lands at byte 4, where the texture test reads it back; that test does not look at
    // the first word.
    std::string s = u32s({0x58494854u, (uint32_t)entries.size()});
    for (auto &e : entries) {
        s.append(reinterpret_cast<const char *>(&e[0]), 8);
        // This single byte makes an entry 8 + 1 + 4 + 4 = 17 bytes long with no alignment, so
        // position and length sit at offsets 9 and 13 of the entry.
        s.push_back('\x07');
        uint32_t pos = (uint32_t)e[1], len = (uint32_t)e[2];
        s.append(reinterpret_cast<const char *>(&pos), 4);
        s.append(reinterpret_cast<const char *>(&len), 4);
    }
    return s;
}

// Members are initialised in order, so d must stay above romfs, whose path is built from it. The
// order of mods is their priority, the first being the highest.
struct Game {
    TempDir d;
    std::string romfs = d / "romfs";
    std::vector<std::string> mods;
    Game() {
        write_file(romfs + "/LayoutData/layout.txt", "layout");
        write_file(romfs + "/data/a.bin", std::string(300, 'a'));
        write_file(romfs + "/data/b.txt", "game b");
        write_file(romfs + "/data/c.txt", "game c");
        write_file(romfs + "/readme", "readme of the game");
        // The main texture index: hash 100 at 0, hash 200 twice (the repeat goes).
        write_file(romfs + "/data/texture_replace/TavikZorrel.hix",
                   hix({{100, 0, 4}, {200, 4, 4}, {200, 4, 4}}));
        // The header is three words: a constant, the picture count 2 and the data length 8.
        // Positions count from the end of this 12-byte header, so hash 200 at position 4 is PIC2,
        // at byte 16 of the archive.
        write_file(romfs + "/data/texture_replace/TavikZorrel.har", u32s({0, 2, 8}) + "PIC1PIC2");
        write_file(romfs + "/data/texture_replace/Other.hix", hix({{300, 0, 4}}));
        write_file(romfs + "/data/texture_replace/Other.har", u32s({0, 1, 8}) + "OTH1OTH2");
        // Because the game itself has this path, a mod's 5.png replaces a file instead of being
        // merged into an archive.
        write_file(romfs + "/data/ondemand_texture_replace/TavikZorrel/5.png", "game's own 5");
        // The global keeps a pointer into the string's buffer, so romfs must not be modified or
        // moved while the fixture lives.
        g_romfs_dir = romfs.c_str();
        romfs_serve_test_reset();
    }
    // The body runs before the members are destroyed, so the global path stops pointing into romfs
    // before that string is freed. Clearing the environment variable keeps verification from
    // leaking into later tests.
    ~Game() {
        romfs_serve_test_reset();
        romfs_serve_test_mods(nullptr, nullptr, -1);
        g_romfs_dir = "";
        unsetenv("VXRECOMP_ROMFS_VERIFY");
    }
    // Creates the mod's root and records its name; the mod counts only once use_mods() runs. The
    // returned path has no trailing slash, so callers append paths that start with one.
    std::string mod(const std::string &name) {
        std::string root = d / ("mods/" + name + "/romfs");
        fs::create_directories(root);
        mods.push_back(name);
        return root;
    }
    void use_mods() {
        // Static storage keeps the arrays valid after the function returns. They hold 16 mods at
        // most, and each path is cut to 1099 characters and each name to 255.
        static char paths[16][1100], names[16][256];
        for (size_t i = 0; i < mods.size(); i++) {
            snprintf(paths[i], sizeof paths[i], "%s", (d / ("mods/" + mods[i] + "/romfs")).c_str());
            snprintf(names[i], sizeof names[i], "%s", mods[i].c_str());
        }
        romfs_serve_test_mods(paths, names, (int)mods.size());
    }
};

// Calls the object's handler directly with a hand-built request. The raw input is the offset at
// byte 0 and the size at byte 8. The requested size and the buffer's size are separate arguments
// so that a test can make them differ, and a null out sends a request with no buffer at all.
uint32_t call(ServiceObject *o, uint32_t command, uint64_t offset, uint64_t size, void *out,
              uint64_t out_size, uint64_t *raw_out = nullptr) {
    uint8_t raw[16];
    wr_le64(raw, offset);
    wr_le64(raw + 8, size);
    IpcRequest q{};
    q.command_id = command;
    q.raw_in = raw;
    q.raw_in_size = sizeof raw;
    if (out) {
        q.b[0] = {(uint64_t)(uintptr_t)out, out_size};
        q.b_count = 1;
    }
    IpcResponse r{};
    o->handler(o, &q, &r);
    if (raw_out) *raw_out = rd_le64(r.raw_out);
    return r.result;
}

// Command 4 returns the image size in the first eight raw reply bytes; the offset and size passed
// here are just zeros.
uint64_t served_size(ServiceObject *o) {
    uint64_t size = 0;
    call(o, 4, 0, 0, nullptr, 0, &size);
    return size;
}

std::string served(ServiceObject *o, uint64_t offset, uint64_t size) {
    // The filler is neither zero nor expected data, so bytes that the handler leaves unwritten
    // can't pass for padding or for the zeros of a failed read.
    std::string out(size, '\x55');
    EXPECT_EQ(call(o, 0, offset, size, out.data(), size), 0u);
    return out;
}

std::string whole(ServiceObject *o) {
    return served(o, 0, served_size(o));
}

// A missing path gives a marker text, so a comparison fails with a readable value instead of
// ending the test.
std::string file_bytes(const RomfsReader &r, const std::string &path) {
    RomfsReader::File f;
    if (!r.lookup(path, &f)) return "<not found>";
    return r.bytes(f);
}

} // namespace

// Serves the same data from three states: the folder alone, the folder with an image file beside
// it, and the image file alone. Each change of state is followed by a reset before the next open.
TEST(RomfsServe, BaseImageIsTheLayoutAndTheBinFallbackServesTheSameBytes) {
    Game g;
    // Taken while the folder exists, since it is later also the content of the \".bin\" file that
    // replaces the folder.
    const std::string want = romfs_layout_image(g.romfs);
    ServiceObject *o = romfs_storage_open();
    EXPECT_STREQ(o->name, "IStorage(romfs)");
    EXPECT_EQ(served_size(o), want.size());
    EXPECT_EQ(whole(o), want);
    // Only 3 of the 64 bytes lie inside the image. The call still has to succeed, with the other
    // 61 written as zeros.
    EXPECT_EQ(served(o, want.size() - 3, 64), want.substr(want.size() - 3) + std::string(61, '\0'))
        << "past the image's end reads as zeros";
    // The root's own file comes before the files of its folders, even though LayoutData sorts
    // ahead of readme. Its 18 bytes fill 0x200 to 0x211, so 0x212 is already padding.
    EXPECT_STREQ(romfs_file_at(0x200), "readme") << "the first file in data order";
    EXPECT_EQ(romfs_file_at(0x200 + 18), nullptr) << "the padding after its 18 bytes";
    EXPECT_EQ(romfs_file_at(0x10), nullptr) << "the header";

    // The same bytes as an image file beside the folder: the verification says so.
    write_file(g.romfs + ".bin", want);
    // Has to be set before the open below, because the comparison is made and logged while the
    // storage opens.
    setenv("VXRECOMP_ROMFS_VERIFY", "1", 1);
    romfs_serve_test_reset();
    testing::internal::CaptureStderr();
    romfs_storage_open();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[fs] verify: served image " + std::to_string(want.size()) + " bytes, " + g.romfs +
                       ".bin " + std::to_string(want.size()) + " bytes: identical at 0\n"),
              std::string::npos)
        << log;
    std::string changed = want;
    // One flipped bit is the only difference. The log gives its position in hex without a prefix,
    // hence 300 in the expected text.
    changed[0x300] ^= 1;
    write_file(g.romfs + ".bin", changed);
    romfs_serve_test_reset();
    testing::internal::CaptureStderr();
    romfs_storage_open();
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(" bytes: DIFFERENT at 300\n"), std::string::npos) << log;
    // Puts the unchanged image back, because the next step serves this file as the base.
    write_file(g.romfs + ".bin", want);

    // Without the folder, the image file is the base image.
    fs::remove_all(g.romfs);
    // Without the reset the server could go on using what it set up from the folder that was just
    // removed.
    romfs_serve_test_reset();
    testing::internal::CaptureStderr();
    o = romfs_storage_open();
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[fs] romfs: " + g.romfs + ".bin (no romfs folder)\n"), std::string::npos) << log;
    EXPECT_EQ(served_size(o), want.size());
    EXPECT_EQ(whole(o), want);
}

TEST(RomfsServe, RequestsWithoutABufferAndOtherCommands) {
    Game g;
    ServiceObject *o = romfs_storage_open();
    EXPECT_EQ(call(o, 0, 0, 16, nullptr, 0), FS_ROMFS_NO_BUFFER);
    testing::internal::CaptureStderr();
    // A command the storage does not implement still succeeds and leaves a log line.
    EXPECT_EQ(call(o, 7, 0, 0, nullptr, 0), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[fs] IStorage cmd 7 (ok)\n"), std::string::npos);
    char small[4];
    // 1000 bytes are asked for with room for 4, so the handler must go by the buffer's size or it
    // would write past small. The four bytes are the header's first field, 0x50.
    EXPECT_EQ(call(o, 0, 0, 1000, small, sizeof small), 0u) << "the read is cut to the buffer";
    EXPECT_EQ(rd_le32(small), 0x50u);
}

TEST(RomfsServe, ModsReplaceAndAddFilesTheHigherModWinning) {
    Game g;
    const uint64_t base = romfs_layout_image(g.romfs).size();
    // Declarators in one declaration are initialised from left to right, so High is registered
    // first and outranks Low.
    std::string high = g.mod("High"), low = g.mod("Low");
    write_file(high + "/data/b.txt", "high's b");
    write_file(low + "/data/b.txt", "low's b");
    write_file(low + "/data/a.bin", "low's a, shorter");
    write_file(high + "/added_at_root.txt", "new in the root");
    write_file(low + "/data/new.txt", "new in data");
    // Has the same file name as High's root file but another folder, so both must appear: files
    // are matched by whole path.
    write_file(low + "/data/added_at_root.txt", "another folder: a file of its own");
    write_file(low + "/added_at_root.txt", "high has it");
    write_file(low + "/nofolder/x.txt", "no such game folder");
    write_file(low + "/.hidden_new", "dot names are not added");
    g.use_mods();
    // Capturing starts before the open because the overlay is built and reported there.
    testing::internal::CaptureStderr();
    ServiceObject *o = romfs_storage_open();
    std::string log = testing::internal::GetCapturedStderr();

    uint64_t size = served_size(o);
    EXPECT_GT(size, base);
    EXPECT_EQ(size % 16, 0u);
    std::string img = whole(o);
    RomfsReader r(img);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(file_bytes(r, "data/b.txt"), "high's b");
    EXPECT_EQ(file_bytes(r, "data/a.bin"), "low's a, shorter");
    EXPECT_EQ(file_bytes(r, "data/c.txt"), "game c");
    EXPECT_EQ(file_bytes(r, "added_at_root.txt"), "new in the root");
    EXPECT_EQ(file_bytes(r, "data/new.txt"), "new in data");
    EXPECT_EQ(file_bytes(r, "data/added_at_root.txt"), "another folder: a file of its own");
    // file_bytes() goes through the hash chains, while this walk follows the child and sibling
    // links. An added file must be linked into both, or one kind of access would miss it.
    auto walked = r.walk_files();
    for (const char *p :
         {"added_at_root.txt", "data/new.txt", "data/b.txt", "readme", "LayoutData/layout.txt"})
        EXPECT_TRUE(walked.count(p)) << p << " by the sibling walk";
    EXPECT_FALSE(walked.count("nofolder/x.txt"));
    EXPECT_FALSE(walked.count(".hidden_new"));

    // The base image's end is padded with zeros up to the first region.
    EXPECT_EQ(img.substr(base, 16 - base % 16), std::string(16 - base % 16, '\0'));
    // The 40 bytes begin 4 before the end of the base image, so one request has to be put together
    // from base bytes, padding and the first overlay region.
    EXPECT_EQ(served(o, base - 4, 40), img.substr(base - 4, 40)) << "a read across the base image's end";

    RomfsReader::File added, replaced;
    // Both lookups must succeed before their offsets are used below.
    ASSERT_TRUE(r.lookup("data/new.txt", &added) && r.lookup("data/b.txt", &replaced));
    EXPECT_STREQ(romfs_file_at(added.offset + 2), "data/new.txt");
    EXPECT_EQ(romfs_file_at(replaced.offset), nullptr) << "the index keeps the replaced file's base place";
    // The text is 11 bytes long, so 16 - 11 % 16 = 5 zero bytes follow it.
    EXPECT_EQ(img.substr(added.offset + added.size, 16 - added.size % 16),
              std::string(16 - added.size % 16, '\0'))
        << "a region's padding reads as zeros";

    // The two replaced files are data/b.txt and data/a.bin. The three new ones are
    // added_at_root.txt, data/new.txt and data/added_at_root.txt.
    EXPECT_NE(log.find("[fs] overlay: 2 romfs files replaced\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[fs] overlay: 3 new romfs files\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[mods] High: 1 game files replaced, 1 added\n"), std::string::npos) << log;
    // Low gets credit only for what is served from it: a.bin replaced, and two files under data
    // added. Its b.txt and its root file lose to High, which is why the note in brackets appears.
    EXPECT_NE(log.find("[mods] Low: 1 game files replaced, 2 added (some of its files are a higher mod's)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[mods] nofolder/x.txt (Low): the game has no such folder - not added\n"),
              std::string::npos)
        << log;
}

// Each picture's number is the hash looked for in the game's indexes, and each one takes a
// different route: 200 is in the main index, 300 only in Other, 999 in neither, 5 is a file of the
// game, and 12x is no number.
TEST(RomfsServe, ModTexturesAreMergedIntoTheGamesArchives) {
    Game g;
    std::string high = g.mod("Tex"), low = g.mod("Tex2");
    const std::string dir = "/data/ondemand_texture_replace/TavikZorrel/";
    write_file(high + dir + "200.png", "new 200 picture");
    // The capital extension must be accepted as well.
    write_file(high + dir + "300.PNG", "new 300 in Other");
    write_file(high + dir + "999.png", "a hash the game lacks");
    write_file(low + dir + "999.png", "the lower mod's 999");
    write_file(high + dir + "5.png", "the game has an on-demand 5.png: served as a replaced file");
    write_file(high + dir + "12x.png", "not a number");
    g.use_mods();
    testing::internal::CaptureStderr();
    ServiceObject *o = romfs_storage_open();
    std::string log = testing::internal::GetCapturedStderr();
    std::string img = whole(o);
    RomfsReader r(img);

    // Reads a picture through an index file and its archive, as the game does.
    auto picture = [&](const std::string &name, uint64_t hash) -> std::string {
        std::string index = file_bytes(r, "data/texture_replace/" + name + ".hix");
        std::string archive = file_bytes(r, "data/texture_replace/" + name + ".har");
        // An index is 8 header bytes plus 17 per entry, so the merged main index with 3 entries is
        // 59 bytes and (59 - 8) / 17 = 3 must equal its stored count.
        if (index.size() < 8 || rd_le32(index.data() + 4) != (index.size() - 8) / 17) return "<bad count>";
        if (archive.size() < 12 || rd_le32(archive.data() + 8) != archive.size() - 12) return "<bad archive>";
        // The fixture's main index counts 3 entries, repeat included, and its archive counts 2;
        // after the merge both must give the same number.
        if (rd_le32(archive.data() + 4) != rd_le32(index.data() + 4)) return "<archive count>";
        for (size_t at = 8; at + 17 <= index.size(); at += 17)
            if (rd_le64(index.data() + at) == hash) {
                uint32_t pos = rd_le32(index.data() + at + 9), len = rd_le32(index.data() + at + 13);
                // Positions are relative to the picture data, so the 12-byte archive header is
                // added.
                return archive.substr(12 + pos, len);
            }
        return "<no entry>";
    };
    EXPECT_EQ(picture("TavikZorrel", 100), "PIC1") << "the game's own picture stays";
    EXPECT_EQ(picture("TavikZorrel", 200), "new 200 picture");
    EXPECT_EQ(picture("TavikZorrel", 999), "a hash the game lacks") << "appended in pass 2, the higher mod's";
    EXPECT_EQ(picture("Other", 300), "new 300 in Other");
    // Another archive of the game already has hash 300, so it is replaced there and not appended
    // to the main one.
    EXPECT_EQ(picture("TavikZorrel", 300), "<no entry>");
    // The three entries left are 100, 200 and the appended 999.
    EXPECT_EQ(file_bytes(r, "data/texture_replace/TavikZorrel.hix").size(), 8u + 3 * 17)
        << "the repeat of 200 went";
    EXPECT_EQ(file_bytes(r, dir.substr(1) + "5.png"),
              "the game has an on-demand 5.png: served as a replaced file");
    EXPECT_NE(log.find("[mods] data/texture_replace/Other.har: 1 textures of mods\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[mods] data/texture_replace/TavikZorrel.har: 1 textures of mods\n"),
              std::string::npos)
        << log;
    // Replaced and appended pictures are counted on separate lines: 200 in the line above, 999 in
    // this one.
    EXPECT_NE(log.find("[mods] data/texture_replace/TavikZorrel.har: 1 textures of mods it didn't have\n"),
              std::string::npos)
        << log;
}

TEST(RomfsServe, FailedReadsGiveZerosAndNameTheFileWithALimit) {
    Game g;
    std::string m = g.mod("M");
    write_file(m + "/data/c.txt", "mod c, to be cut short");
    g.use_mods();
    ServiceObject *o = romfs_storage_open();
    // Read while both files are still whole, to learn where they lie in the image; the sizes found
    // here stay those of the full files.
    RomfsReader r(whole(o));
    RomfsReader::File a, c;
    ASSERT_TRUE(r.lookup("data/a.bin", &a) && r.lookup("data/c.txt", &c));
    // Truncating keeps the same file on disk, so the cut is seen even through a descriptor that is
    // already open.
    truncate((g.romfs + "/data/a.bin").c_str(), 100);
    truncate((m + "/data/c.txt").c_str(), 3);
    testing::internal::CaptureStderr();
    // Twelve rounds go well past the limit of five logged failures per file.
    for (int i = 0; i < 12; i++) {
        // served() also expects result 0, so a short read counts as a success whose missing 200
        // bytes are zeros.
        EXPECT_EQ(served(o, a.offset, a.size), std::string(100, 'a') + std::string(200, '\0'));
        EXPECT_EQ(served(o, c.offset, c.size), "mod" + std::string(c.size - 3, '\0'));
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "[fs] can't read " + g.romfs + "/data/a.bin"), 5) << log;
    EXPECT_EQ(count_of(log, "[fs] can't read the mod file " + m + "/data/c.txt"), 5) << log;
    // One closing note for each of the two files.
    EXPECT_EQ(count_of(log, "further failures of this file are not logged"), 2) << log;
}

TEST(RomfsServe, EightThreadsReadTheSameBytes) {
    Game g;
    std::string m = g.mod("M");
    // More mod files than the kept descriptors (256): purges happen while others read.
    for (int i = 0; i < 300; i++)
        write_file(m + "/data/n" + std::to_string(i), std::string(100 + i * 7, 'a' + i % 26));
    // Longer than the largest read below, 4096 bytes, so a read can fall entirely inside one mod
    // file.
    write_file(m + "/data/b.txt", std::string(5000, 'B'));
    // f0 has size 0, which puts an empty file among the base files.
    for (int i = 0; i < 60; i++)
        write_file(g.romfs + "/many/f" + std::to_string(i), std::string(i * 50, 'x'));
    g.use_mods();
    ServiceObject *o = romfs_storage_open();
    // The reference is read by one thread before the others start, so the test compares concurrent
    // reads with a quiet one.
    const std::string img = whole(o);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            // Seeding with the thread's number gives each thread its own repeatable sequence of
            // reads.
            std::mt19937_64 rng(t);
            std::string buf;
            for (int i = 0; i < 300; i++) {
                uint64_t off = rng() % img.size(), len = 1 + rng() % 4096;
                // Cuts the read at the image's end. off is below the size, so at least one byte is
                // left and no zero tail has to be expected.
                len = std::min<uint64_t>(len, img.size() - off);
                // Refilled each round, so bytes left from the previous read can't hide one that
                // wrote nothing.
                buf.assign(len, '\x55');
                call(o, 0, off, len, buf.data(), len);
                if (buf != img.substr(off, len)) bad++;
                (void)romfs_file_at(off);
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(RomfsServe, CraftedImageNamesAndLoopsStayInside) {
    Game g;
    // A game file whose name, in a crafted image, climbs out of a mod's root.
    write_file(g.romfs + "/aaaaaaaaaaaaa", "base bytes");
    std::string img = romfs_layout_image(g.romfs);
    // The search starts at the file entry table, so it finds the name inside the entry. The new
    // name also has 13 characters, which leaves the stored name length and all later offsets
    // valid.
    size_t at = img.find("aaaaaaaaaaaaa", RomfsReader(img).field(7));
    ASSERT_NE(at, std::string::npos);
    img.replace(at, 13, "../secret.txt");
    // The root's first child folder names itself as its next sibling: a loop.
    RomfsReader r(img);
    uint64_t dirs = r.field(3);
    // The root's entry is at offset 0 of the folder table, and its word at 8 is the first child.
    // In the child's entry the word at 4 is the next sibling, which is made to point at the child
    // itself.
    uint32_t child = rd_le32(img.data() + dirs + 8);
    wr_le32(img.data() + dirs + child + 4, child);
    fs::remove_all(g.romfs);
    // With the folder gone, the crafted file becomes the base image.
    write_file(g.romfs + ".bin", img);

    std::string m = g.mod("M");
    // This is where \"../secret.txt\" would lead from the mod's romfs root, so its text would show
    // up in the image if the name were followed.
    write_file(g.d / "mods/M/secret.txt", "outside the mod's romfs");
    // No folder has this name, so the search runs through all siblings and must end despite the
    // loop.
    write_file(m + "/nosuch/y.txt", "its folder is looked for along the loop");
    // The link leads back to the mod's own root, so following it would walk the same tree again
    // and again.
    symlink(".", (m + "/loop").c_str());
    g.use_mods();
    testing::internal::CaptureStderr();
    ServiceObject *o = romfs_storage_open();
    std::string log = testing::internal::GetCapturedStderr();
    std::string served_img = whole(o);
    EXPECT_EQ(served_img.find("outside the mod's romfs"), std::string::npos);
    // The entry with the odd name must still be served with the game's own bytes.
    EXPECT_NE(served_img.find("base bytes"), std::string::npos);
    EXPECT_NE(log.find("[mods] the game's file \"../secret.txt\" has no plain path"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[mods] nosuch/y.txt (M): the game has no such folder - not added\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[mods] loop (M): a link back to a folder it is in - not walked\n"), std::string::npos)
        << log;
}

TEST(RomfsGameFiles, DirectReadsStayInTheRomfsFolder) {
    Game g;
    // The file really exists beside the romfs folder, so the refusals below can't be due to a
    // missing file.
    write_file(g.d / "outside.txt", "not the game's");
    char *h = game_files_open();
    ASSERT_NE(h, nullptr);
    char buf[16] = {};
    // Offset 2 of the six bytes \"game b\" leaves exactly 4, so asking for 5 must fail.
    EXPECT_TRUE(game_files_read(h, "data/b.txt", 2, buf, 4));
    EXPECT_EQ(std::string(buf, 4), "me b");
    EXPECT_FALSE(game_files_read(h, "data/b.txt", 2, buf, 5)) << "a read past the end is not whole";
    // A read of no bytes still depends on the file: it succeeds for an existing one and fails for
    // a missing one.
    EXPECT_TRUE(game_files_read(h, "data/b.txt", 0, buf, 0));
    EXPECT_FALSE(game_files_read(h, "missing", 0, buf, 0));
    EXPECT_EQ(game_files_size(h, "data/a.bin"), 300);
    EXPECT_EQ(game_files_size(h, "missing"), -1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(game_files_read(h, "../outside.txt", 0, buf, 4));
    EXPECT_FALSE(game_files_read(h, "data/../../outside.txt", 0, buf, 4));
    EXPECT_EQ(game_files_size(h, "../outside.txt"), -1);
    EXPECT_FALSE(game_files_read(h, std::string(1400, 'n').c_str(), 0, buf, 1));
    std::string log = testing::internal::GetCapturedStderr();
    // The three come from two reads and one size query; the overlong name is counted separately.
    EXPECT_EQ(count_of(log, "a \"..\" in its path"), 3) << log;
    EXPECT_EQ(count_of(log, "its path is too long"), 1) << log;
    game_files_close(h);

    // The other game files are still there, so the missing LayoutData folder alone makes the open
    // fail.
    fs::remove_all(g.romfs + "/LayoutData");
    EXPECT_EQ(game_files_open(), nullptr) << "not an extracted folder";
}

// Does without Game because it needs a folder that is absent and then one without files, so it
// sets and clears the global path itself.
TEST(RomfsServeDeathTest, NoGameDataEndsTheProgram) {
    TempDir d;
    std::string romfs = d / "romfs";
    g_romfs_dir = romfs.c_str();
    romfs_serve_test_reset();
    // The open runs in a child process, so its exit does not end the test and nothing it sets up
    // reaches the second check, which needs no reset. The expected text is a regular expression,
    // hence the escaped bracket.
    EXPECT_DEATH(romfs_storage_open(),
                 "FATAL: cannot read the game data in " + romfs + " \\(set up the game files");
    fs::create_directories(romfs + "/LayoutData"); // a folder with no file in it
    EXPECT_DEATH(romfs_storage_open(),
                 "FATAL: cannot read the game data in " + romfs + " no files in " + romfs + " ");
    // Cleared while romfs is still alive, so the global never points at a freed string.
    g_romfs_dir = "";
}
