// File replacement that survives a crash mid-write, and tree removal that never
// reaches through a link.
#include "plat.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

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

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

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
    write_file(path, std::string(first.begin(), first.end()));
    std::mt19937 random(1234);
    for (int round = 0; round < 8; round++) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int g = 1;; g++) {
                std::vector<char> data = generation(g);
                if (through_replace) {
                    std::string temp = path + ".new";
                    FILE *f = fopen(temp.c_str(), "wb");
                    if (!f) _exit(3);
                    fwrite(data.data(), 1, data.size(), f);
                    fclose(f);
                    if (!plat_replace_file(temp.c_str(), path.c_str())) _exit(4);
                } else if (!plat_write_file_atomic(path.c_str(), data.data(), data.size())) {
                    _exit(5);
                }
            }
        }
        usleep(random() % 60000);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed with " << WEXITSTATUS(status);
        std::string now = read_file(path);
        ASSERT_EQ(now.size(), kBig) << "round " << round;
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
    ASSERT_TRUE(plat_write_file_atomic(path.c_str(), "", 0));
    EXPECT_EQ(read_file(path), "");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u); // the file keeps its mode
    EXPECT_FALSE(plat_write_file_atomic((dir + "/missing/x").c_str(), "x", 1));

    write_file(dir + "/from", "new");
    write_file(dir + "/to", "old");
    EXPECT_TRUE(plat_replace_file((dir + "/from").c_str(), (dir + "/to").c_str()));
    EXPECT_EQ(read_file(dir + "/to"), "new");
    EXPECT_FALSE(exists(dir + "/from"));
    EXPECT_FALSE(plat_replace_file((dir + "/from").c_str(), (dir + "/to").c_str()));
    EXPECT_EQ(read_file(dir + "/to"), "new");
    // No temporary file is left behind by the writes that worked.
    int entries = 0;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = readdir(d)) entries += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(entries, 2); // settings.ini and to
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
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/sub/link_to_folder").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (tree + "/link_to_file").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent", (tree + "/dangling").c_str()), 0);

    EXPECT_TRUE(plat_remove_tree(tree.c_str()));
    EXPECT_FALSE(exists(tree));
    EXPECT_EQ(read_file(outside + "/keep.txt"), "keep");

    // A link given itself, with or without a trailing slash, is removed as a link.
    std::string link = dir + "/link";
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
    ASSERT_EQ(chdir(dir.c_str()), 0);
    ASSERT_EQ(mkdir("a", 0755), 0);
    write_file("a/f", "f");
    ASSERT_EQ(mkdir("a/b", 0755), 0);
    for (const char *path : {"a", "/", "", "//", "///", "/./", ".", "..", "./", "a/..", "a/b/..", "a/.", "a/./"})
        EXPECT_FALSE(plat_remove_tree(path)) << '"' << path << '"';
    EXPECT_FALSE(plat_remove_tree(nullptr));
    EXPECT_EQ(read_file("a/f"), "f"); // nothing was deleted
    EXPECT_TRUE(exists("a/b"));
    EXPECT_TRUE(plat_remove_tree("./a"));
    EXPECT_FALSE(exists("a"));
}

} // namespace
