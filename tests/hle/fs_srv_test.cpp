// The file-system service over a save folder of the test's own: result codes, working
// copies shared by every object of a save, listings, renames, commits (also failed
// ones), stale copies at the next mount, the mounted set, refused paths and links.
#include "hle/fs_srv.h"

#include "fs_client.h"
#include "hle/save_store.h"
#include "input/game.h"
#include "result.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Drives the file-system service by command number, as a guest would, and checks the host's folder
// behind it after the steps that matter. Setting up the save folder points the service at a
// temporary directory, so it has to happen before the first mount. A write goes to a working copy
// beside the file, named with .pending, and command 10 moves the copies over the committed files.
// The tests therefore look at both sides: what the service reads back, and what the host files
// hold before and after a commit. Open files and folders are objects too, closed with fs_close
// like the mounts.
struct SaveDir {
    TempDir d;
    // Built from d, so d has to stay declared above it: members are initialised in the order of
    // their declaration.
    std::string save = d / (std::string(game_info()->id) + "/save_0");
    SaveDir() { setenv("VXRECOMP_SAVE_DIR", d.path().c_str(), 1); }
    // The variable belongs to the whole process; left set, it would send a later test's mount to
    // this test's folder.
    ~SaveDir() { unsetenv("VXRECOMP_SAVE_DIR"); }
};

// Copies the bytes, since the offset need not be aligned. Too short a reply reads as 0, which
// list() takes as a count of no entries and so as the end.
uint64_t u64_at(const std::string &raw, size_t at) {
    uint64_t v = 0;
    if (raw.size() >= at + 8) memcpy(&v, raw.data() + at, 8);
    return v;
}

// Sends two zero words as arguments and hands back the result code alone, so it suits commands
// that return no object. An empty second path means that a single path is sent.
uint32_t call(ServiceObject *fs, uint32_t command, const std::string &path, const std::string &second = "") {
    std::vector<std::string> paths = {path};
    if (!second.empty()) paths.push_back(second);
    return fs_send(fs, command, fs_raw({0, 0}), paths).result;
}

struct Entry {
    // Copied out of the read buffer, which list() replaces on each round.
    std::string name;
    int type;
    uint64_t size;
};

// Opens the folder with command 9 and reads entries until a read comes back short. per_read must
// be at least 1: an unsigned count is never below 0, so the loop would not end. A failed open
// fails the expectation and gives an empty list.
std::vector<Entry> list(ServiceObject *fs, const std::string &path, uint32_t mode = 3, size_t per_read = 8) {
    FsReply open = fs_send(fs, 9, fs_raw({mode}), {path});
    EXPECT_EQ(open.result, 0u) << path;
    std::vector<Entry> all;
    if (!open.object) return all;
    for (;;) {
        // The room decides how many entries one read can return. It is filled with 0x55 so that a
        // field the service leaves unwritten shows up as odd data and doesn't pass for zero.
        std::string room(per_read * FS_DIRENT_BYTES, '\x55');
        FsReply r = fs_send(open.object, 0, fs_raw({0}), {}, nullptr, &room);
        uint64_t n = u64_at(r.raw, 0);
        for (uint64_t i = 0; i < n; i++) {
            const char *e = room.data() + i * FS_DIRENT_BYTES;
            // The name starts the record and ends at its zero byte; the type is the byte at 772
            // and the size the eight bytes at 776.
            all.push_back({std::string(e), e[772], u64_at(room, i * FS_DIRENT_BYTES + 776)});
        }
        // A full read may not be the last one. Forty entries read by threes take 13 full reads and
        // one of a single entry; with an exact multiple the last read returns 0.
        if (n < per_read) break;
    }
    fs_close(open.object);
    return all;
}

// Opens, writes at 0 and closes.
void write_through(ServiceObject *fs, const std::string &path, const std::string &bytes) {
    // Mode 3 allows reading and writing. The write replaces just the bytes it covers, so "NEW"
    // over "old file" leaves "NEW file", and closing commits nothing.
    ServiceObject *f = fs_open(fs, path, 3);
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(fs_write(f, 0, bytes), 0u) << path;
    fs_close(f);
}

TEST(FsSrv, ResultCodesFollowTheHostErrors) {
    SaveDir s;
    ServiceObject *fs = fs_mount_save(0);
    ASSERT_NE(fs, nullptr);
    write_file(s.save + "/file", "x");
    write_file(s.save + "/full/inside", "y");
    // The local variable fs doesn't get in the way of the namespace alias: a name before :: is
    // looked up among namespaces and types, not variables.
    fs::create_directories(s.save + "/empty");
    // Placed where the dotted paths would lead: from save_0 up to the game's folder, up again to
    // the temporary folder, then to this file.
    write_file(s.d / "outside", "secret");
    // By the cases below, command 0 creates a file, 1 deletes one, 3 deletes an empty folder, 7
    // asks for an entry's type, 8 opens a file and 9 opens a folder.
    struct Case {
        const char *what;
        uint32_t command;
        std::string path;
        uint32_t want;
    } cases[] = {
        {"create over an existing file", 0, "/file", FS_PATH_EXISTS},
        {"open a folder as a file", 8, "/full", FS_PATH_NOT_FOUND},
        {"delete a folder that is not empty", 3, "/full", FS_DIR_NOT_EMPTY},
        {"delete a missing file", 1, "/missing", FS_PATH_NOT_FOUND},
        {"entry type of a missing path", 7, "/missing", FS_PATH_NOT_FOUND},
        {"a file as a folder on the way", 1, "/file/below", FS_PATH_NOT_FOUND},
        {"open a missing folder", 9, "/missing", FS_PATH_NOT_FOUND},
        {"\"..\" out of the save", 8, "/../../outside", FS_PATH_NOT_FOUND},
        {"\"..\" inside the path", 1, "/full/../../../outside", FS_PATH_NOT_FOUND},
        {"a path that would be cut", 8, "/" + std::string(3000, 'a'), FS_PATH_NOT_FOUND},
        {"delete an empty folder", 3, "/empty", 0},
        {"a name with dots only in it", 2, "/..dots..", 0},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        FsReply r = fs_send(fs, c.command, fs_raw({0, 0}), {c.path});
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.result, c.want) << c.what;
        // A refused ".." must also be logged. The name "/..dots.." contains two dots as well but
        // has to succeed, which is why the wanted result is tested too.
        if (c.path.find("..") != std::string::npos && c.want) {
            EXPECT_NE(log.find("refused"), std::string::npos) << c.what << "\n" << log;
        }
    }
    // One of the dotted cases was a delete, so this shows that the file is still there as well as
    // unchanged.
    EXPECT_EQ(read_file(s.d / "outside"), "secret");
    // The type comes back as a 4-byte number, 0 for a folder and 1 for a file.
    EXPECT_EQ(fs_send(fs, 7, "", {"/full"}).raw, std::string("\0\0\0\0", 4));
    EXPECT_EQ(fs_send(fs, 7, "", {"file"}).raw, std::string("\1\0\0\0", 4)) << "a path without its leading slash";
    EXPECT_EQ(u64_at(fs_send(fs, 11, "").raw, 0), 0x40000000ull);
    fs_close(fs);
}

TEST(FsSrv, ServiceCommandsAnswerAsTheConsoleDoes) {
    ServiceObject service = {"fsp-srv", fs_service, nullptr, 1, nullptr};
    testing::internal::CaptureStderr();
    // The data id is the second argument word. The log prints it in hex without its leading zero.
    FsReply by_id = fs_send(&service, 202, fs_raw({0, 0x0100000000001234ull}));
    FsReply other = fs_send(&service, 777, "");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(by_id.result, FS_DATA_STORAGE_UNAVAILABLE);
    EXPECT_NE(log.find("[fs] OpenDataStorageByDataId 100000000001234 (not available)\n"), std::string::npos) << log;
    EXPECT_EQ(other.result, 0u);
    EXPECT_NE(log.find("[fs] fsp-srv cmd 777 (ok)\n"), std::string::npos) << log;
    // The comparison covers the length of the reply too: 4 zero bytes for command 1005 and 16 for
    // 1011.
    EXPECT_EQ(fs_send(&service, 1005, "").raw, std::string(4, '\0'));
    EXPECT_EQ(fs_send(&service, 1011, "").raw, std::string(16, '\0'));
}

TEST(FsSrv, TwoObjectsOfOneSaveShareAWorkingCopyUntilTheCommit) {
    SaveDir s;
    write_file(s.save + "/slot.dat", "committed");
    ServiceObject *a = fs_mount_save(0), *b = fs_mount_save(0);
    ASSERT_TRUE(a && b);
    ServiceObject *fa = fs_open(a, "/slot.dat", 3), *fb = fs_open(b, "/slot.dat", 3);
    ASSERT_TRUE(fa && fb);
    EXPECT_EQ(fs_write(fa, 0, "AAAA"), 0u);
    // The copy starts as the 9 bytes of "committed". Four A's at 0 and eight B's at 4 make it 12
    // bytes long; a truncation at the second open would lose the A's.
    EXPECT_EQ(fs_write(fb, 4, "BBBBBBBB"), 0u) << "the second write open must not truncate the first one's copy";
    EXPECT_EQ(fs_read(fa, 0, 64), "AAAABBBBBBBB");
    EXPECT_EQ(read_file(s.save + "/slot.dat"), "committed");

    // The listing shows the working copy's size and never its name.
    std::vector<Entry> entries = list(a, "/");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "slot.dat");
    EXPECT_EQ(entries[0].type, 1);
    EXPECT_EQ(entries[0].size, 12u);

    testing::internal::CaptureStderr();
    // Sent through b, though one of the writes came through a: a commit covers the whole save, not
    // just what its own object wrote.
    EXPECT_EQ(fs_send(b, 10, "").result, 0u);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[save] committed " + s.save + "/slot.dat (12 bytes)\n"), std::string::npos) << log;
    EXPECT_EQ(read_file(s.save + "/slot.dat"), "AAAABBBBBBBB");
    EXPECT_FALSE(fs::exists(s.save + "/slot.dat.pending"));

    // After the commit the open descriptor points at the committed file: a later write
    // goes to a new working copy, never into the committed file.
    EXPECT_EQ(fs_write(fa, 0, "CC"), 0u);
    EXPECT_EQ(read_file(s.save + "/slot.dat"), "AAAABBBBBBBB");
    EXPECT_EQ(read_file(s.save + "/slot.dat.pending"), "CCAABBBBBBBB");
    EXPECT_EQ(fs_read(fb, 0, 2), "CC") << "the other object reads the new working copy";
    EXPECT_EQ(fs_send(a, 10, "").result, 0u);
    EXPECT_EQ(read_file(s.save + "/slot.dat"), "CCAABBBBBBBB");
    // The files are closed before the mounts they were opened from.
    for (ServiceObject *o : {fa, fb, a, b}) fs_close(o);
}

TEST(FsSrv, EveryWrittenFileGetsAWorkingCopyHoweverMany) {
    SaveDir s;
    ServiceObject *fs = fs_mount_save(0);
    ASSERT_NE(fs, nullptr);
    const int files = 40;
    testing::internal::CaptureStderr();
    for (int i = 0; i < files; i++) {
        std::string name = "/f" + std::to_string(i);
        ASSERT_EQ(call(fs, 0, name), 0u);
        write_through(fs, name, "new" + std::to_string(i));
        // Creating the file puts an empty one in the save itself; the bytes written afterwards
        // must stay in the working copy until the commit.
        EXPECT_EQ(read_file(s.save + name), "") << "written in place: " << name;
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("SAVE FAILED"), std::string::npos) << log;
    EXPECT_EQ(list(fs, "/", 3, 3).size(), (size_t)files) << "listing in small reads continues where it stopped";
    // Command 1 on an open folder gives its number of entries, which must leave out the 40 working
    // copies as the listing does.
    EXPECT_EQ(u64_at(fs_send(fs_send(fs, 9, fs_raw({3}), {"/"}).object, 1, "").raw, 0), (uint64_t)files);
    EXPECT_EQ(fs_send(fs, 10, "").result, 0u);
    for (int i = 0; i < files; i++) EXPECT_EQ(read_file(s.save + "/f" + std::to_string(i)), "new" + std::to_string(i));
    fs_close(fs);
}

TEST(FsSrv, RenamesCarryTheirWorkingCopies) {
    SaveDir s;
    write_file(s.save + "/old.dat", "old file");
    write_file(s.save + "/dir/in.dat", "old inner");
    ServiceObject *fs = fs_mount_save(0);
    ASSERT_NE(fs, nullptr);
    for (const char *path : {"/old.dat", "/dir/in.dat"}) write_through(fs, path, "NEW");
    // Command 5 renames a file and 6 a folder. Both come after the writes, so the pending copies
    // have to move to the new names, or the commit would look for them under the old ones.
    EXPECT_EQ(call(fs, 5, "/old.dat", "/renamed.dat"), 0u);
    EXPECT_EQ(call(fs, 6, "/dir", "/moved"), 0u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(fs_send(fs, 10, "").result, 0u);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("is gone"), std::string::npos) << log;
    EXPECT_EQ(read_file(s.save + "/renamed.dat"), "NEW file");
    EXPECT_EQ(read_file(s.save + "/moved/in.dat"), "NEW inner");
    EXPECT_FALSE(fs::exists(s.save + "/old.dat"));
    // No copy may stay on record after the commit, neither under the old names nor under the new
    // ones.
    EXPECT_EQ(save_copy_count(static_cast<SaveFs *>(fs->user)), 0);
    fs_close(fs);
}

TEST(FsSrv, AFailedCommitIsReportedAndKeepsTheLastSave) {
    SaveDir s;
    write_file(s.save + "/a.dat", "a committed");
    write_file(s.save + "/b.dat", "b committed");
    ServiceObject *fs = fs_mount_save(0);
    ASSERT_NE(fs, nullptr);
    for (const char *path : {"/a.dat", "/b.dat"}) write_through(fs, path, "X");
    // Something else put a folder with a file in it where a.dat was: no move can replace it.
    fs::remove(s.save + "/a.dat");
    write_file(s.save + "/a.dat/blocker", "");
    testing::internal::CaptureStderr();
    // One file that can't be committed makes the whole command fail, even though the other file
    // goes through.
    EXPECT_EQ(fs_send(fs, 10, "").result, FS_OTHER_ERROR);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[save] SAVE FAILED: could not commit " + s.save + "/a.dat"), std::string::npos) << log;
    // The copy that failed is dropped and does not wait for the next commit.
    EXPECT_FALSE(fs::exists(s.save + "/a.dat.pending"));
    EXPECT_EQ(read_file(s.save + "/b.dat"), "X committed") << "the other file still commits";
    fs_close(fs);
}

TEST(FsSrv, NoSaveFileIsEverWrittenInPlace) {
    SaveDir s;
    // Too long for its working copy, though not for the host: refused for writing,
    // still readable.
    std::string deep = "/" + std::string(250, 'd') + "/" + std::string(250, 'e') + "/" + std::string(250, 'f') + "/" +
                       std::string(250, 'g') + "/" + std::string(250, 'h') + "/long.dat";
    // Each folder name is 250 characters, within Linux's 255 for one name. The path below the save
    // is 5 * 251 + 9 = 1264 characters, within the host's 4096.
    write_file(s.save + deep, "committed");
    write_file(s.save + "/gone.dat", "committed");
    ServiceObject *fs = fs_mount_save(0);
    ASSERT_NE(fs, nullptr);
    uint32_t result = 0;
    testing::internal::CaptureStderr();
    // The working copy is made when a file is opened for writing, so the failure shows here,
    // before a byte could reach the committed file.
    EXPECT_EQ(fs_open(fs, deep, 3, &result), nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, FS_OTHER_ERROR);
    EXPECT_NE(log.find("SAVE FAILED: could not make a working copy of " + s.save + deep), std::string::npos) << log;
    ServiceObject *reader = fs_open(fs, deep, 1);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(fs_read(reader, 0, 100), "committed");
    fs_close(reader);

    // A deleted file takes its working copy with it; the commit has nothing to move.
    write_through(fs, "/gone.dat", "NEW");
    EXPECT_EQ(call(fs, 1, "/gone.dat"), 0u);
    EXPECT_FALSE(fs::exists(s.save + "/gone.dat.pending"));
    EXPECT_EQ(fs_send(fs, 10, "").result, 0u);
    EXPECT_FALSE(fs::exists(s.save + "/gone.dat"));
    EXPECT_EQ(read_file(s.save + deep), "committed");
    fs_close(fs);
}

TEST(FsSrv, AFreshMountDropsStaleCopiesAndALiveOneKeepsThem) {
    SaveDir s;
    write_file(s.save + "/slot.dat", "kept");
    write_file(s.save + "/slot.dat.pending", "half written");
    write_file(s.save + "/sub/deep.dat.pending", "half written");
    write_file(s.save + "/.pending", "too short a name to be a copy");
    testing::internal::CaptureStderr();
    // With no other mount of this save alive, the copies on disk are leftovers and are removed,
    // also in subfolders.
    ServiceObject *first = fs_mount_save(0);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(first, nullptr);
    EXPECT_NE(log.find("[save] dropping uncommitted " + s.save + "/slot.dat.pending\n"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(s.save + "/slot.dat.pending"));
    EXPECT_FALSE(fs::exists(s.save + "/sub/deep.dat.pending"));
    EXPECT_TRUE(fs::exists(s.save + "/.pending"));

    // With every slot of the mounted set taken by other saves' objects, a second object
    // of this save is live without a slot; a third mount must leave its copy alone.
    std::vector<ServiceObject *> others;
    // The first mount holds one slot and these take the rest. Their numbers start at 101, so none
    // of them is a mount of save 0.
    for (int i = 1; i < SAVE_MOUNT_SLOTS; i++) others.push_back(fs_mount_save(100 + i));
    ServiceObject *unslotted = fs_mount_save(0);
    ASSERT_NE(unslotted, nullptr);
    EXPECT_FALSE(static_cast<SaveFs *>(unslotted->user)->registered);
    // From here on the one live object of this save is outside the mounted set; a look at the
    // slots alone would find none and drop its copy.
    fs_close(first);
    ServiceObject *f = fs_open(unslotted, "/slot.dat", 2);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fs_write(f, 0, "KEPT"), 0u);
    testing::internal::CaptureStderr();
    ServiceObject *third = fs_mount_save(0);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("is still mounted: its working copies are left alone"), std::string::npos) << log;
    EXPECT_EQ(read_file(s.save + "/slot.dat.pending"), "KEPT");
    // The third mount commits a copy that was written through another object.
    EXPECT_EQ(fs_send(third, 10, "").result, 0u);
    EXPECT_EQ(read_file(s.save + "/slot.dat"), "KEPT");
    for (ServiceObject *o : others) fs_close(o);
    for (ServiceObject *o : {f, unslotted, third}) fs_close(o);
}

TEST(FsSrv, AnEmptySaveFolderSettingKeepsTheSaveRoot) {
    TempDir d;
    const char *before = g_save_dir;
    std::string kept = d / "saves";
    // The pointer borrows kept's buffer, so kept must live through the mount, and the old value
    // goes back before kept is destroyed.
    g_save_dir = kept.c_str();
    setenv("VXRECOMP_SAVE_DIR", "", 1);
    ServiceObject *fs = fs_mount_save(0);
    unsetenv("VXRECOMP_SAVE_DIR");
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(std::string(static_cast<SaveFs *>(fs->user)->root), kept + "/" + game_info()->id + "/save_0");
    fs_close(fs);
    g_save_dir = before;
}

TEST(FsSrv, TreeDeletesNeverFollowLinks) {
    SaveDir s;
    write_file(s.d / "elsewhere/precious", "keep me");
    write_file(s.save + "/tree/file", "x");
    ServiceObject *fs = fs_mount_save(0);
    ASSERT_NE(fs, nullptr);
    // Command 13 goes first and 4 second. The folder and the link are made again in each round, as
    // both commands delete what is inside /tree.
    for (uint32_t command : {13u, 4u}) {
        fs::create_directories(s.save + "/tree");
        fs::create_directory_symlink(s.d / "elsewhere", s.save + "/tree/link");
        EXPECT_EQ(call(fs, command, "/tree"), 0u) << command;
        EXPECT_EQ(read_file(s.d / "elsewhere/precious"), "keep me") << command;
        // symlink_status looks at the link itself. A plain exists() would follow it and answer for
        // the folder it points to.
        EXPECT_FALSE(fs::exists(fs::symlink_status(s.save + "/tree/link"))) << command;
    }
    EXPECT_FALSE(fs::exists(s.save + "/tree")) << "4 removes the top folder too";
    fs_close(fs);
}

TEST(FsSrv, ThreadsWritingOneSaveLoseNothing) {
    SaveDir s;
    const int threads = 8, rounds = 20;
    for (int t = 0; t < threads; t++) write_file(s.save + "/t" + std::to_string(t), "");
    // One byte for each thread. A thread whose writes were lost would leave its dot in place of
    // its letter.
    write_file(s.save + "/shared", std::string(threads, '.'));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([t] {
            ServiceObject *fs = fs_mount_save(0);
            for (int i = 0; i < rounds; i++) {
                ServiceObject *own = fs_open(fs, "/t" + std::to_string(t), 3);
                ServiceObject *shared = fs_open(fs, "/shared", 3);
                if (!own || !shared) continue;
                // The numbers never get shorter from "0" to "19", so writing at 0 without
                // truncating leaves no digit of an older one behind.
                fs_write(own, 0, std::to_string(i));
                fs_write(shared, (uint64_t)t, std::string(1, (char)('a' + t)));
                // Commits after rounds 0, 5, 10, 15 and 19, so that they fall between the other
                // threads' opens and writes.
                if (i % 5 == 0 || i == rounds - 1) fs_send(fs, 10, "");
                fs_close(own);
                fs_close(shared);
            }
            fs_close(fs);
        });
    for (auto &t : pool) t.join();
    ServiceObject *fs = fs_mount_save(0);
    // Picks up a write that may have landed after the last commit of the threads.
    EXPECT_EQ(fs_send(fs, 10, "").result, 0u);
    EXPECT_EQ(read_file(s.save + "/shared"), "abcdefgh");
    for (int t = 0; t < threads; t++) EXPECT_EQ(read_file(s.save + "/t" + std::to_string(t)), "19");
    fs_close(fs);
}

} // namespace
