// The mods list over a fixture data root: ZIPs unpacked once, archives it can't
// unpack, the romfs layouts, names it never lists, links it never follows, the order
// and switched-off lists, moves, and the roots the runtime is given.
#include "ui/mods.h"

#include "input/game.h"
#include "settings.h"

#include "reader_fixtures.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace fixture;

namespace {

// A data root of its own as the current folder, with empty mod settings.
struct ModsRoot {
    // Declared first because root and outside are built from it, and members are set up in
    // declaration order. It also goes last, after the destructor body has left the folder.
    TempDir temp;
    std::string root = temp / "data", outside = temp / "outside";
    std::string before;
    ModsRoot() {
        fs::create_directories(root);
        fs::create_directories(outside);
        // Read before the chdir below, since the destructor goes back to it.
        before = fs::current_path();
        // The mods paths the tests compare, such as "mods/twd1/L1/ROMFS", are relative, so the
        // data root has to be the current folder.
        EXPECT_EQ(chdir(root.c_str()), 0);
        // These settings are global: without clearing them, the order and switched-off mods of an
        // earlier test would shape this one's list.
        g_settings.mods_order[0] = g_settings.mods_disabled[0] = '\0';
        game_select("twd1");
    }
    ~ModsRoot() {
        // The destructor body runs before the members go, so the process is out of the temporary
        // folder by the time temp is destroyed.
        EXPECT_EQ(chdir(before.c_str()), 0);
        game_select("twd1");
    }
    void file(const std::string &rel, const std::string &bytes = "x") { write_file(root + "/" + rel, bytes); }
    // Runs one scan and returns what it wrote to stderr, which the tests search for the "[mods]"
    // lines.
    std::string scan() {
        testing::internal::CaptureStderr();
        mods_scan();
        return testing::internal::GetCapturedStderr();
    }
    // Reads entries from index 0 until mods_info refuses one, then checks that mods_count agrees
    // with the number read.
    std::vector<ModInfo> list() {
        std::vector<ModInfo> out;
        ModInfo m;
        for (int i = 0; mods_info(i, &m); i++) out.push_back(m);
        EXPECT_EQ((int)out.size(), mods_count());
        return out;
    }
    // The result points into l, so it is good only while that vector lives unchanged; null means
    // no such mod. Game 0 is twd1 and game 1 is twd2.
    const ModInfo *find(const std::vector<ModInfo> &l, int game, const std::string &name) {
        for (const ModInfo &m : l)
            if (m.game == game && name == m.name) return &m;
        return nullptr;
    }
};

std::vector<std::string> names_of(const std::vector<ModInfo> &l) {
    std::vector<std::string> out;
    for (const ModInfo &m : l) out.push_back(m.name);
    return out;
}

TEST(Mods, ScanFindsEveryLayoutAndListsOnlyWhatItShould) {
    ModsRoot r;
    const std::string t1 = "mods/twd1/", t2 = "mods/twd2/";
    // A ZIP beside its folder is the folder; one without a folder is unpacked, once.
    r.file(t1 + "Packed/tex1_a.png");
    // The folder Packed already exists and holds only a texture, so a romfs folder appearing in it
    // would show that this ZIP was unpacked after all.
    write_file(r.root + "/" + t1 + "Packed.zip", zip_file({{"romfs/fromzip.bin", "z"}}));
    write_file(r.root + "/" + t1 + "Zipped.ZIP", zip_file({{"romfs/a.bin", "a"}, {"romfs/b/c.bin", "c"}}));
    // Entries that would leave the folder write nothing outside it.
    write_file(r.root + "/" + t1 + "Climb.zip",
               zip_file({{"../x", "1"}, {"/abs_mods_test", "2"}, {"C:x", "3"}, {"a/../../x", "4"},
                         {"tex1_ok.png", "5"}}));
    r.file(t1 + "abc.7z");
    r.file(t1 + "pack.rar");
    r.file(t1 + "a.7z");
    // Every layout, any letter case, a matching name that is a file passed over.
    r.file(t1 + "L1/ROMFS/f");
    r.file(t1 + "L2/0100A3E017F48000/RomFs/f");
    r.file(t1 + "L3/Contents/0100a3e017f48000/romfs/f");
    r.file(t1 + "L4/sub/atmosphere/CONTENTS/0100A3E017F48000/romfs/d/f");
    r.file(t1 + "L5/romfs");
    r.file(t1 + "L5/0100a3e017f48000/romfs/f");
    // L5 is expected to have 1 game file: this dot file is not counted.
    r.file(t1 + "L5/0100a3e017f48000/romfs/.hidden");
    r.file(t1 + "Empty/readme.txt");
    // "|" separates the entries of mods_order and mods_disabled, so a name holding one would read
    // back as two. It must not be listed.
    r.file(t1 + "Bar|Mod/romfs/f");
    r.file(t1 + ".Hidden/romfs/f");
    // Links inside a mod are counted as entries, never followed.
    for (int i = 0; i < 4; i++) write_file(r.outside + "/tex1_" + std::to_string(i) + ".png", "o");
    r.file(t1 + "Linked/romfs/real.bin");
    // Linked counts 2 game files: real.bin and this link as a single entry. Following it would add
    // the four files in outside.
    fs::create_directory_symlink(r.outside, r.root + "/" + t1 + "Linked/romfs/out");
    fs::create_directory_symlink(r.outside, r.root + "/" + t1 + "Linked/textures");
    // Here the mod folder is itself a link, and it is left out of the list.
    fs::create_directory_symlink(r.outside, r.root + "/" + t1 + "AllLink");
    r.file(t2 + "T2a/romfs/f");
    r.file(t2 + "T2b/x/y/tex1_b.DDS");

    std::string log = r.scan();
    auto l = r.list();
    // twd1's mods come before twd2's, each group by name. Empty, AllLink, .Hidden and "Bar|Mod"
    // are missing on purpose.
    EXPECT_EQ(names_of(l), (std::vector<std::string>{"Climb", "L1", "L2", "L3", "L4", "L5", "Linked",
                                                     "Packed", "Zipped", "T2a", "T2b"}));
    EXPECT_FALSE(fs::exists(r.root + "/" + t1 + "Packed/romfs"));
    EXPECT_EQ(r.find(l, 0, "Zipped")->game_files, 2);
    EXPECT_NE(log.find("[mods] mods/twd1/Zipped.ZIP: unpacked, 2 files in "), std::string::npos) << log;
    EXPECT_EQ(r.find(l, 0, "Climb")->textures, 1);
    // From mods/twd1/Climb, both "../x" and "a/../../x" would land on mods/twd1/x; the other
    // places are further up.
    for (const char *p : {"mods/twd1/x", "mods/x", "x", "../x"}) EXPECT_FALSE(fs::exists(r.root + "/" + p)) << p;
    EXPECT_FALSE(fs::exists("/abs_mods_test"));
    EXPECT_NE(log.find("[mods] mods/twd1/abc.7z: a 7z or rar archive - unpack it into a folder of its own there\n"),
              std::string::npos);
    EXPECT_NE(log.find("[mods] mods/twd1/pack.rar: a 7z or rar"), std::string::npos);
    // The line for abc.7z can't match this by accident, as its letter before the dot is c.
    EXPECT_EQ(log.find("a.7z:"), std::string::npos);
    EXPECT_NE(log.find("[mods] mods/twd1/Empty: no game files in it (a romfs folder) and no texture pack (tex1_*.png)\n"),
              std::string::npos);
    struct Root {
        const char *name, *root;
        int files;
    } roots[] = {{"L1", "mods/twd1/L1/ROMFS", 1},
                 {"L2", "mods/twd1/L2/0100A3E017F48000/RomFs", 1},
                 {"L3", "mods/twd1/L3/Contents/0100a3e017f48000/romfs", 1},
                 {"L4", "mods/twd1/L4/sub/atmosphere/CONTENTS/0100A3E017F48000/romfs", 1},
                 {"L5", "mods/twd1/L5/0100a3e017f48000/romfs", 1},
                 {"Linked", "mods/twd1/Linked/romfs", 2}};
    for (const Root &x : roots) {
        const ModInfo *m = r.find(l, 0, x.name);
        ASSERT_TRUE(m) << x.name;
        EXPECT_STREQ(m->romfs_root, x.root);
        EXPECT_EQ(m->game_files, x.files) << x.name;
        EXPECT_TRUE(m->enabled);
    }
    EXPECT_EQ(r.find(l, 0, "Linked")->textures, 0);
    EXPECT_EQ(r.find(l, 1, "T2b")->textures, 1);
    EXPECT_NE(log.find("[mods] twd1/L4: on, 1 game files, 0 textures for Dolphin\n"), std::string::npos);
    // The scan writes the order it settled on back to the settings, as game/name entries.
    EXPECT_STREQ(g_settings.mods_order, "twd1/Climb|twd1/L1|twd1/L2|twd1/L3|twd1/L4|twd1/L5|twd1/Linked|"
                                        "twd1/Packed|twd1/Zipped|twd2/T2a|twd2/T2b");
    EXPECT_STREQ(g_settings.mods_disabled, "");

    // Scanning again unpacks nothing: the folders are there now.
    log = r.scan();
    EXPECT_EQ(log.find("unpacked"), std::string::npos) << log;
    EXPECT_EQ(r.list().size(), l.size());
}

TEST(Mods, OrderSwitchesMovesAndRoots) {
    ModsRoot r;
    for (const char *m : {"A", "B", "C"}) r.file(std::string("mods/twd1/") + m + "/romfs/f");
    r.file("mods/twd1/TexOnly/tex1_a.png");
    r.file("mods/twd2/X/romfs/f");
    r.file("mods/twd2/Y/tex1_y.png");
    // gone/Z has no folder and is dropped. B, TexOnly and X are not named here, so they follow the
    // named ones in scan order.
    snprintf(g_settings.mods_order, sizeof g_settings.mods_order, "twd2/Y|twd1/C|gone/Z|twd1/A");
    // Names are matched whole: Bx is no mod and disappears, while B stays off.
    snprintf(g_settings.mods_disabled, sizeof g_settings.mods_disabled, "twd1/B|twd1/Bx");
    r.scan();
    EXPECT_EQ(names_of(r.list()), (std::vector<std::string>{"Y", "C", "A", "B", "TexOnly", "X"}));
    EXPECT_STREQ(g_settings.mods_order, "twd2/Y|twd1/C|twd1/A|twd1/B|twd1/TexOnly|twd2/X");
    EXPECT_STREQ(g_settings.mods_disabled, "twd1/B");

    char paths[8][1100], names[8][256];
    // For twd1 that leaves C and A, in list order: B is off and TexOnly has no romfs.
    ASSERT_EQ(mods_romfs_roots(paths, names, 8), 2);
    EXPECT_STREQ(names[0], "C");
    EXPECT_STREQ(paths[1], "mods/twd1/A/romfs");
    EXPECT_EQ(mods_romfs_roots(paths, names, 1), 1);
    ASSERT_EQ(mods_texture_roots(paths, 8), 1);
    EXPECT_STREQ(paths[0], "mods/twd1/TexOnly");
    game_select("twd2");
    ASSERT_EQ(mods_romfs_roots(paths, names, 8), 1);
    EXPECT_STREQ(names[0], "X");
    ASSERT_EQ(mods_texture_roots(paths, 8), 1);
    EXPECT_STREQ(paths[0], "mods/twd2/Y");

    // Indices run over both games' mods: Y 0, C 1, A 2, B 3, TexOnly 4, X 5. So TexOnly goes off,
    // B comes on, and 99 is ignored.
    mods_set_on(4, false);
    mods_set_on(3, true);
    mods_set_on(99, false);
    EXPECT_STREQ(g_settings.mods_disabled, "twd1/TexOnly");
    game_select("twd1");
    EXPECT_EQ(mods_texture_roots(paths, 8), 0);

    // X (twd2) moves up past every twd1 mod to just below Y; Y has no twd2 mod above.
    mods_move(5, -1);
    // X and Y trade places 5 and 0, so the twd1 mods between them keep their indices.
    EXPECT_EQ(names_of(r.list()), (std::vector<std::string>{"X", "C", "A", "B", "TexOnly", "Y"}));
    // None of these four moves has a mod of the same game to trade with, or, for -1, a mod at all,
    // so the order stays.
    mods_move(0, -1);
    mods_move(1, -1); // C is the first twd1 mod
    mods_move(5, +1);
    mods_move(-1, +1);
    EXPECT_EQ(names_of(r.list()), (std::vector<std::string>{"X", "C", "A", "B", "TexOnly", "Y"}));
    mods_move(1, +1);
    EXPECT_STREQ(g_settings.mods_order, "twd2/X|twd1/A|twd1/C|twd1/B|twd1/TexOnly|twd2/Y");
    ModInfo m;
    EXPECT_FALSE(mods_info(6, &m));
    EXPECT_FALSE(mods_info(-1, &m));
}

TEST(Mods, TheTableHoldsAtMost128) {
    ModsRoot r;
    char name[64];
    // M000 to M128 is one mod more than the table holds.
    for (int i = 0; i < 129; i++) {
        snprintf(name, sizeof name, "mods/twd1/M%03d/tex1_a.png", i);
        r.file(name);
    }
    r.scan();
    EXPECT_EQ(r.list().size(), 128u);
}

} // namespace
