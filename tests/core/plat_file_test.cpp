// File replacement that survives a crash mid-write, and tree removal that never
// reaches through a link.
#include "plat.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// lstat looks at the name itself and not at what a link leads to, so a dangling link still counts
// as existing. The removal tests need this: with stat, a link left behind could pass for a removed
// one once its target is gone.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// 8 << 20 is 8,388,608 bytes, big enough that a kill has a fair chance of landing inside a write.
constexpr size_t kBig = 8 << 20;

// One generation's contents: every byte says which generation wrote it.
std::vector<char> generation(int g) { return std::vector<char>(kBig, (char)('A' + g % 26)); }

// A child rewrites the file generation after generation until it is killed at a
// random point; the file must then be one whole generation, never a mix or a stub.
void crash_rounds(bool through_replace) {
    TempDir tmp;
    const std::string &dir = tmp.path();
    std::string path = dir + "/data.bin";
    std::vector<char> first = generation(0);
    // The file is one whole generation before any child runs, so a child killed before its first
    // write still leaves contents that pass the checks.
    write_file(path, std::string(first.begin(), first.end()));
    // The fixed seed repeats the same series of delays on each run; where in a write the kill
    // lands still depends on scheduling.
    std::mt19937 random(1234);
    for (int round = 0; round < 8; round++) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The loop has no end: the child leaves only through one of the _exit calls or the
            // parent's SIGKILL, so it never runs on into the parent's part of the loop. Each round
            // starts again at generation 1, which is fine because the parent accepts any
            // generation that is whole.
            for (int g = 1;; g++) {
                std::vector<char> data = generation(g);
                if (through_replace) {
                    // The temporary name is the same in each round. A child killed before its
                    // rename leaves a partial file there, and opening with "wb" empties it for the
                    // next child.
                    std::string temp = path + ".new";
                    FILE *f = fopen(temp.c_str(), "wb");
                    // _exit ends the child without running exit handlers or flushing stdio buffers
                    // copied from the parent. The codes tell the failures apart: 3 for the open, 4
                    // for the replace, 5 for the atomic write.
                    if (!f) _exit(3);
                    fwrite(data.data(), 1, data.size(), f);
                    fclose(f);
                    if (!plat_replace_file(temp.c_str(), path.c_str())) _exit(4);
                } else if (!plat_write_file_atomic(path.c_str(), data.data(), data.size())) {
                    _exit(5);
                }
            }
        }
        // A pause of 0 to 59,999 microseconds, so the kill may come before the child has written
        // anything or after several generations.
        usleep(random() % 60000);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        // A child that gave up by itself has exited and not been signalled, even though kill was
        // still called on it. This check keeps such a round from passing as a survived crash, and
        // the message shows the child's exit code.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed with " << WEXITSTATUS(status);
        std::string now = read_file(path);
        // The size is checked first: it catches a cut-off file, and it guarantees that now[0]
        // below exists.
        ASSERT_EQ(now.size(), kBig) << "round " << round;
        // Every byte must equal the first one. If the first half were 'B' and the rest 'C', the
        // search would return 4194304 instead of npos.
        ASSERT_EQ(now.find_first_not_of(now[0]), std::string::npos) << "round " << round << ": a mixed file";
    }
}

TEST(PlatFiles, AtomicWriteIsOldOrNewAfterACrash) { crash_rounds(false); }
TEST(PlatFiles, ReplacedFileIsOldOrNewAfterACrash) { crash_rounds(true); }

TEST(PlatFiles, AtomicWriteAndReplace) {
    TempDir tmp;
    const std::string &dir = tmp.path();
    std::string path = dir + "/settings.ini";
    ASSERT_TRUE(plat_write_file_atomic(path.c_str(), "a=1\n", 4));
    EXPECT_EQ(read_file(path), "a=1\n");
    chmod(path.c_str(), 0600);
    // A length of zero is a valid write that leaves an empty file, not an error. It also comes
    // after the chmod, so the mode check below covers a rewrite of an existing file.
    ASSERT_TRUE(plat_write_file_atomic(path.c_str(), "", 0));
    EXPECT_EQ(read_file(path), "");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u); // the file keeps its mode
    // A missing parent folder makes the write fail; it isn't created.
    EXPECT_FALSE(plat_write_file_atomic((dir + "/missing/x").c_str(), "x", 1));

    write_file(dir + "/from", "new");
    write_file(dir + "/to", "old");
    EXPECT_TRUE(plat_replace_file((dir + "/from").c_str(), (dir + "/to").c_str()));
    EXPECT_EQ(read_file(dir + "/to"), "new");
    EXPECT_FALSE(exists(dir + "/from"));
    // The source went away with the first replace, so this call fails, and the next line shows
    // that a failed replace leaves the target's contents alone.
    EXPECT_FALSE(plat_replace_file((dir + "/from").c_str(), (dir + "/to").c_str()));
    EXPECT_EQ(read_file(dir + "/to"), "new");
    // No temporary file is left behind by the writes that worked.
    int entries = 0;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = readdir(d)) entries += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(entries, 2); // settings.ini and to
}

// Names come back sorted because readdir promises no order, so callers can compare with a fixed
// list. Only "." and ".." are left out: a temporary file with a leading dot would show up. A
// folder that can't be opened gives an empty list.
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

mode_t mode_of(const std::string &path) {
    struct stat st;
    // A failed stat gives 07777, a mode no test here expects, so a missing file shows up as a
    // mismatch.
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

bool is_link(const std::string &path) {
    struct stat st;
    // This has to be lstat: stat follows the link and would describe the target, so S_ISLNK could
    // never hold.
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A settings file kept in a synced folder through a link: the link stays a link and
// its target gets the new text, whichever way the link is written.
TEST(PlatFiles, AtomicWriteThroughALinkReplacesItsTarget) {
    TempDir tmp;
    const std::string &dir = tmp.path();
    ASSERT_EQ(mkdir((dir + "/user").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/synced").c_str(), 0755), 0);
    // A relative link text is resolved from the folder the link is in: "../synced/quill.ini"
    // inside user leads to synced/quill.ini. With chain set, that text goes into user/middle, and
    // the link under test holds just "middle".
    struct Case {
        const char *name;
        std::string link_text; // what the link holds
        bool chain;            // a link to a link to the target
        bool target_exists;
    } cases[] = {
        {"relative", "../synced/quill.ini", false, true},
        {"absolute", dir + "/synced/quill.ini", false, true},
        {"a chain of two", "../synced/quill.ini", true, true},
        {"dangling: the target is made", "../synced/quill.ini", false, false},
    };
    const std::string link = dir + "/user/quill.ini", target = dir + "/synced/quill.ini";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before left, since symlink fails on a name that exists. The results
        // are ignored because in the first case there is nothing to remove.
        unlink(link.c_str());
        unlink(target.c_str());
        unlink((dir + "/user/middle").c_str());
        if (c.target_exists) write_file(target, "volume = 0.25\n");
        if (c.chain) {
            ASSERT_EQ(symlink(c.link_text.c_str(), (dir + "/user/middle").c_str()), 0);
            ASSERT_EQ(symlink("middle", link.c_str()), 0);
        } else {
            ASSERT_EQ(symlink(c.link_text.c_str(), link.c_str()), 0);
        }
        ASSERT_TRUE(plat_write_file_atomic(link.c_str(), "volume = 0.75\n", 14));
        // A rename onto the link's own name would have put a regular file here and left the target
        // with its old text.
        EXPECT_TRUE(is_link(link));
        EXPECT_EQ(read_file(target), "volume = 0.75\n");
        EXPECT_EQ(names_in(dir + "/synced"), std::vector<std::string>{"quill.ini"}); // no temporary file
    }

    // A link loop names no file, and a target that is not a regular file is refused
    // before anything is made: a rename would put a file in place of the pipe or folder.
    unlink(link.c_str());
    // The link names itself, so following it never arrives at a file.
    ASSERT_EQ(symlink("quill.ini", link.c_str()), 0);
    EXPECT_FALSE(plat_write_file_atomic(link.c_str(), "x", 1));
    ASSERT_EQ(mkfifo((dir + "/synced/pipe").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((dir + "/synced/folder").c_str(), 0755), 0);
    // Each kind is tried through the link and by its own path, so the refusal can't depend on a
    // link being involved.
    for (const char *to : {"pipe", "folder"}) {
        unlink(link.c_str());
        ASSERT_EQ(symlink((std::string("../synced/") + to).c_str(), link.c_str()), 0);
        EXPECT_FALSE(plat_write_file_atomic(link.c_str(), "x", 1)) << to;
        EXPECT_FALSE(plat_write_file_atomic((dir + "/synced/" + to).c_str(), "x", 1)) << to;
    }
    // The pipe and the folder are still there and no temporary file was added. quill.ini is the
    // one the dangling case made.
    EXPECT_EQ(names_in(dir + "/synced"), (std::vector<std::string>{"folder", "pipe", "quill.ini"}));
    EXPECT_TRUE(is_link(link));
}

TEST(PlatFiles, WrittenFileIsReadableAndWritableByItsOwner) {
    TempDir tmp;
    const std::string path = tmp / "quill.ini";
    struct Case {
        // The expected mode is the old one with owner read and write added: 0444 | 0600 is 0644,
        // while 0640 and 0755 already have both bits and stay as they are.
        mode_t before, after;
    } cases[] = {{0000, 0600}, {0444, 0644}, {0640, 0640}, {0755, 0755}};
    for (const Case &c : cases) {
        // This plain write can open the file in each round because the mode left by the round
        // before includes owner write, for example 0600 after the 0000 case.
        write_file(path, "old");
        ASSERT_EQ(chmod(path.c_str(), c.before), 0);
        ASSERT_TRUE(plat_write_file_atomic(path.c_str(), "new", 3));
        EXPECT_EQ(mode_of(path), c.after) << std::oct << c.before;
    }
    unlink(path.c_str());
    ASSERT_TRUE(plat_write_file_atomic(path.c_str(), "new", 3));
    // With no old file to take a mode from, the new one gets 0644.
    EXPECT_EQ(mode_of(path), 0644u);
}

TEST(PlatFiles, StaleTemporaryFilesOfThatNameAreRemoved) {
    TempDir tmp;
    const std::string &dir = tmp.path();
    ASSERT_EQ(mkdir((dir + "/user").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/synced").c_str(), 0755), 0);
    write_file(dir + "/synced/quill.ini", "volume = 0.25\n");
    ASSERT_EQ(symlink("../synced/quill.ini", (dir + "/user/quill.ini").c_str()), 0);
    // A stale name is the file's own name, ".tmp." and exactly six letters or digits. The first
    // two fit. The others each miss in one way: five characters, seven characters, a hyphen,
    // another file's name, or no ".tmp." at all.
    for (const char *name : {"quill.ini.tmp.a1B2c3", "quill.ini.tmp.ZZZZZZ", "quill.ini.tmp.short", "quill.ini.tmp.a1B2c3d",
                             "quill.ini.tmp.a-B2c3", "other.ini.tmp.a1B2c3", "quill.ini.bak"})
        write_file(dir + "/synced/" + name, "x");
    write_file(dir + "/user/quill.ini.tmp.Q1w2E3", "beside the link, not the target");
    // FOLDER and LINK00 are six valid characters, so these two are spared only for what they are:
    // a folder and a link, not regular files.
    ASSERT_EQ(mkdir((dir + "/synced/quill.ini.tmp.FOLDER").c_str(), 0755), 0);
    ASSERT_EQ(symlink("quill.ini.bak", (dir + "/synced/quill.ini.tmp.LINK00").c_str()), 0);

    // The path is a link, and the search runs in its target's folder. The two removed are a1B2c3
    // and ZZZZZZ; the matching name beside the link isn't counted.
    EXPECT_EQ(plat_remove_stale_temps((dir + "/user/quill.ini").c_str()), 2);
    // Sorted by byte value: capitals come before small letters, and '-' before '1'.
    EXPECT_EQ(names_in(dir + "/synced"),
              (std::vector<std::string>{"other.ini.tmp.a1B2c3", "quill.ini", "quill.ini.bak", "quill.ini.tmp.FOLDER",
                                        "quill.ini.tmp.LINK00", "quill.ini.tmp.a-B2c3", "quill.ini.tmp.a1B2c3d",
                                        "quill.ini.tmp.short"}));
    EXPECT_EQ(read_file(dir + "/synced/quill.ini"), "volume = 0.25\n");
    // The given name is taken whole as the base, so only names with a second ".tmp." suffix after
    // it would match, and there are none.
    EXPECT_EQ(plat_remove_stale_temps((dir + "/user/quill.ini.tmp.Q1w2E3").c_str()), 0);
    EXPECT_EQ(plat_remove_stale_temps(nullptr), 0);
    EXPECT_EQ(plat_remove_stale_temps((dir + "/missing/quill.ini").c_str()), 0);
}

// Where the file system refuses the no-replace flag (the seam), the check and a plain
// rename take over, and neither way ever replaces what is there.
TEST(PlatFiles, RenameWithoutReplacingWithAndWithoutTheFlag) {
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "the flag refused" : "the flag taken");
        // The switch is a global, so it is set on each pass and put back after the loop; otherwise
        // later tests in this process would run with the flag refused.
        g_plat_noreplace_refused = refused;
        TempDir tmp;
        const std::string &dir = tmp.path();
        write_file(dir + "/save/slot", "old save");
        EXPECT_TRUE(plat_rename_noreplace((dir + "/save").c_str(), (dir + "/moved").c_str()));
        EXPECT_EQ(read_file(dir + "/moved/slot"), "old save");
        write_file(dir + "/a", "a");
        write_file(dir + "/b", "b");
        ASSERT_EQ(mkdir((dir + "/empty").c_str(), 0755), 0);
        ASSERT_EQ(symlink("nowhere", (dir + "/dangling").c_str()), 0);
        // The targets are a file, an empty folder, a dangling link and a folder with contents. A
        // plain rename would silently replace "b" and "dangling", and a check that follows links
        // would take the dangling one for a free name.
        for (const char *to : {"b", "empty", "dangling", "moved"})
            EXPECT_FALSE(plat_rename_noreplace((dir + "/a").c_str(), (dir + "/" + to).c_str())) << to;
        EXPECT_EQ(read_file(dir + "/a"), "a");
        EXPECT_EQ(read_file(dir + "/b"), "b");
        // The target name is free here, so the failure comes from the missing source alone.
        EXPECT_FALSE(plat_rename_noreplace((dir + "/none").c_str(), (dir + "/c").c_str()));
    }
    g_plat_noreplace_refused = false;
}

TEST(PlatFiles, RemoveTreeNeverReachesThroughALink) {
    TempDir tmp;
    const std::string &dir = tmp.path();
    std::string outside = dir + "/outside", tree = dir + "/tree";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    write_file(outside + "/keep.txt", "keep");
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/sub/deeper").c_str(), 0755), 0);
    write_file(tree + "/a.txt", "a");
    write_file(tree + "/sub/deeper/b.txt", "b");
    // Removal that followed this link would empty the outside folder, and keep.txt would be gone.
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/sub/link_to_folder").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (tree + "/link_to_file").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent", (tree + "/dangling").c_str()), 0);

    EXPECT_TRUE(plat_remove_tree(tree.c_str()));
    EXPECT_FALSE(exists(tree));
    EXPECT_EQ(read_file(outside + "/keep.txt"), "keep");

    // A link given itself, with or without a trailing slash, is removed as a link.
    std::string link = dir + "/link";
    // A trailing slash makes the system resolve the link to its folder, so the slashes must not
    // reach the calls that inspect and remove it. Each round makes the link anew because the one
    // before removed it.
    for (const char *suffix : {"", "/", "//"}) {
        ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
        EXPECT_TRUE(plat_remove_tree((link + suffix).c_str())) << suffix;
        EXPECT_FALSE(exists(link));
        EXPECT_EQ(read_file(outside + "/keep.txt"), "keep");
    }
    // A single file.
    EXPECT_TRUE(plat_remove_tree((outside + "/keep.txt").c_str()));
    EXPECT_FALSE(exists(outside + "/keep.txt"));
    EXPECT_FALSE(plat_remove_tree((outside + "/keep.txt").c_str())); // nothing there
}

TEST(PlatFiles, RemoveTreeRefusesDangerousPaths) {
    TempDir tmp;
    const std::string &dir = tmp.path();
    // The relative paths below are resolved from the working folder, so it is moved into the
    // temporary one first.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    ASSERT_EQ(mkdir("a", 0755), 0);
    write_file("a/f", "f");
    ASSERT_EQ(mkdir("a/b", 0755), 0);
    // "a/.." is the working folder itself, and "a/b/.." and "a/." are other spellings of a. The
    // bare name "a" is refused too, while "./a" further down names the same folder and is
    // accepted.
    for (const char *path : {"a", "/", "", "//", "///", "/./", ".", "..", "./", "a/..", "a/b/..", "a/.", "a/./"})
        EXPECT_FALSE(plat_remove_tree(path)) << '"' << path << '"';
    EXPECT_FALSE(plat_remove_tree(nullptr));
    EXPECT_EQ(read_file("a/f"), "f"); // nothing was deleted
    EXPECT_TRUE(exists("a/b"));
    EXPECT_TRUE(plat_remove_tree("./a"));
    EXPECT_FALSE(exists("a"));
}

} // namespace

// A file that holds a secret is never readable by others, not even for a moment, and
// an old file's wider mode does not carry over.
TEST(PlatFiles, AtomicWriteWithAModeOfItsOwn) {
    TempDir dir;
    std::string path = dir.path() + "/secret.txt";
    ASSERT_TRUE(plat_write_file_atomic(path.c_str(), "old", 3));
    chmod(path.c_str(), 0666);
    // The given mode wins over the file's present 0666, unlike plat_write_file_atomic, which keeps
    // the mode it finds.
    ASSERT_TRUE(plat_write_file_atomic_mode(path.c_str(), "new", 3, 0600));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string fresh = dir.path() + "/fresh.txt";
    // The same mode applies when there is no old file; without it a new file would get 0644.
    ASSERT_TRUE(plat_write_file_atomic_mode(fresh.c_str(), "x", 1, 0600));
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}
