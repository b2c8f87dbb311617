// The Files page, headless, over a made-up yuzu tree with saves of the second game, a
// save store holding a save already, and mods of both games: arming and importing,
// the note and the listed backup, titles with and without a user, mod rows with their
// counts, on/off and moves, a picked folder, scanning once, and the mods folder's
// address.
#include "ui/files_page.h"

#include "bytes.h"
#include "input/game.h"
#include "settings.h"
#include "ui/mods.h"
#include "ui/settings_frame.h"

#include "pages_support.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <utime.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the Files page on real files in temporary folders and checks both its rows and what ends up
// on disk. FilesRoot lays out the folders, points the environment at them and clears what the page
// remembers; a test adds saves or mods and calls files(), whose first call scans. Activating or
// changing a row, or handing over a picked folder, acts on the disk or the settings, and the next
// files() shows the result. The scan, the armed row and the note live outside the Page, so they
// carry over from one build to the next.
const uint64_t kHigh = 0x1122334455667788ull, kLow = 0x99aabbccddeeff00ull;

// The high half comes first, each half as 16 upper-case digits with leading zeros: (1, 2) gives
// 0000000000000001 followed by 0000000000000002.
std::string user_folder(uint64_t high, uint64_t low) {
    char id[40];
    snprintf(id, sizeof id, "%016llX%016llX", (unsigned long long)high, (unsigned long long)low);
    return id;
}

// Sets both the access and the modification time. The result is not looked at, so the file has to
// be written before.
void touch(const std::string &path, time_t when) {
    struct utimbuf t{when, when};
    utime(path.c_str(), &t);
}

// A data root (the current folder while the test runs), an emulator home and a save
// store of its own.
struct FilesRoot {
    // Declared first because the paths below are made from it, and so destroyed last, after the
    // destructor has left the folder.
    TempDir temp;
    std::string root = temp / "root", appdata = temp / "appdata", store = temp / "store";
    // Taken while the members are set up, before the constructor changes the current folder.
    fs::path before = fs::current_path();
    SettingsFile settings;
    FilesRoot() {
        fs::create_directories(root);
        EXPECT_EQ(chdir(root.c_str()), 0);
        setenv("APPDATA", appdata.c_str(), 1);
        setenv("VXRECOMP_SAVE_DIR", store.c_str(), 1);
        setenv("VXRECOMP_HIDDEN", "1", 1);
        // The settings are global, so an order or a switched-off mod from an earlier test would
        // change the rows here.
        g_settings.mods_order[0] = g_settings.mods_disabled[0] = '\0';
        game_select("twd2");
        // Forgets an earlier test's scan, armed row and note, so the first files() looks at the
        // folders set above.
        files_test_reset();
        // The save the player already has. An import must keep it as a backup, and a refused one
        // must leave it alone.
        write_file(store + "/twd2/save_0/TavikZorrel/GameData.bin", "mine");
    }
    ~FilesRoot() {
        // Goes back before the temporary folder is removed, so that the process doesn't stay in a
        // folder that is gone.
        EXPECT_EQ(chdir(before.c_str()), 0);
        unsetenv("APPDATA");
        unsetenv("VXRECOMP_SAVE_DIR");
        unsetenv("VXRECOMP_HIDDEN");
        game_select("twd1");
        files_test_reset();
    }
    // yuzu saves of the second game: Bob's (named in profiles.dat, newer) and another
    // user's (no name).
    void yuzu_saves() {
        std::string users = appdata + "/yuzu/nand/user/save/0000000000000000/";
        write_file(users + user_folder(kHigh, kLow) + "/0100C61D05B2E000/GameData.bin", "bob");
        // The times are set by hand, so the date in Bob's row and the order of the two saves don't
        // depend on when the test runs.
        touch(users + user_folder(kHigh, kLow) + "/0100C61D05B2E000/GameData.bin", 1700000000);
        write_file(users + user_folder(1, 2) + "/0100C61D05B2E000/GameData.bin", "anon");
        touch(users + user_folder(1, 2) + "/0100C61D05B2E000/GameData.bin", 1600000000);
        // A header of 16 bytes and one user's record of 200. Here the low half of the id comes
        // first, the reverse of the folder's name, and the name starts 40 bytes into the record.
        // The zeros around it end the name.
        std::string dat(16 + 200, '\0');
        wr_le64(&dat[16], kLow);
        wr_le64(&dat[24], kHigh);
        memcpy(&dat[16 + 40], "Bob", 3);
        write_file(appdata + "/yuzu/nand/system/save/8000000000000010/su/avators/profiles.dat", dat);
    }
    void file(const std::string &rel, const std::string &bytes = "x") { write_file(root + "/" + rel, bytes); }
};

std::vector<std::string> titles(const Page &p) {
    std::vector<std::string> t;
    for (const ui::Row &r : p.rows) t.push_back(r.title);
    return t;
}
// The pointer leads into p.rows: it holds as long as that page lives and isn't assigned anew. With
// a temporary page it is good only within the same statement.
const ui::Row *row(const Page &p, const std::string &title) {
    for (const ui::Row &r : p.rows)
        if (r.title == title) return &r;
    ADD_FAILURE() << "no row " << title;
    return nullptr;
}
// Keeps the page's log lines out of the test's output and returns them. GoogleTest allows one
// capture of stderr at a time, so f must not call quiet itself.
std::string quiet(const std::function<void()> &f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

TEST(FilesPage, ArmThenImportKeepsYoursAsABackup) {
    FilesRoot r;
    r.yuzu_saves();
    Page p;
    quiet([&] { p = files(); });
    const std::vector<std::string> want = {"Bring a save over", "From yuzu (Bob)", "From yuzu",
                                           "From a folder", "Mods", "Load texture packs at start",
                                           "Open the mods folder", "Look again"};
    ASSERT_EQ(titles(p), want);
    // The references stay good through the test because p is not assigned again; later builds go
    // into a page of their own.
    const ui::Row &bob = p.rows[1], &anon = p.rows[2];
    EXPECT_EQ(bob.help, "Copies this save into Quillrun2. The one you have now is kept as a backup.");
    EXPECT_NE(bob.prefix, anon.prefix) << "each save row has a focus name of its own";
    char date[40];
    time_t when = 1700000000;
    struct tm local;
    // Formatted in local time like the row's own value, so the two agree in any time zone.
    strftime(date, sizeof date, "%b %d, %Y", localtime_r(&when, &local));
    EXPECT_EQ(bob.value(), date);

    // The first OK arms the row; OK on another moves the mark there.
    bob.activate();
    EXPECT_EQ(bob.value(), "OK again: use it");
    EXPECT_NE(anon.value(), "OK again: use it");
    anon.activate();
    EXPECT_NE(bob.value(), "OK again: use it");
    EXPECT_EQ(anon.value(), "OK again: use it");
    EXPECT_EQ(read_file(r.store + "/twd2/save_0/TavikZorrel/GameData.bin"), "mine") << "arming imports nothing";

    // The second OK on the marked row imports it.
    quiet([&] { anon.activate(); });
    // The yuzu save has GameData.bin at its top and the import keeps that layout, so the file is
    // not under TavikZorrel like the old one.
    EXPECT_EQ(read_file(r.store + "/twd2/save_0/GameData.bin"), "anon");
    EXPECT_EQ(files_note(), "Tumbleweald 2: Save imported from yuzu. Yours is kept, as a backup in the list.");
    Page after = files();
    for (const ui::Row &row : after.rows) {
        // The page shows the note as the help of its save rows, so the result can be read
        // whichever of them has the focus.
        if (!row.heading && (row.title.rfind("From", 0) == 0 || row.title == "Your earlier save")) {
            EXPECT_EQ(row.help, files_note()) << row.title;
        }
    }
    const ui::Row *earlier = row(after, "Your earlier save");
    ASSERT_TRUE(earlier);
    EXPECT_NE(earlier->value(), "OK again: use it") << "the import disarmed";

    // Bringing the backup back removes it from the list.
    earlier->activate();
    // The backup needs two presses like any other save: the line above arms it and this one brings
    // it back.
    quiet([&] { earlier->activate(); });
    EXPECT_EQ(read_file(r.store + "/twd2/save_0/TavikZorrel/GameData.bin"), "mine");
    EXPECT_EQ(files_note().rfind("Tumbleweald 2: Your earlier save is back.", 0), 0u) << files_note();
}

TEST(FilesPage, ModRowsOfTheSecondGame) {
    FilesRoot r;
    // Files under romfs count as game files and those named tex1_ as textures. The mods have 12
    // and 0, 0 and 3, and one of each.
    for (int i = 0; i < 12; i++) r.file("mods/twd2/Big/romfs/data/f" + std::to_string(i));
    for (int i = 0; i < 3; i++) r.file("mods/twd2/Pack/tex1_64x64_00000000000000" + std::to_string(i) + "0_6.png");
    r.file("mods/twd2/Both/romfs/a");
    r.file("mods/twd2/Both/tex1_64x64_0000000000000001_6.dds");
    r.file("mods/twd1/First/romfs/a");
    Page p;
    quiet([&] { p = files(); });
    std::vector<std::string> mods;
    for (const ui::Row &row : p.rows)
        if (row.prefix == "mod ") mods.push_back(row.title);
    // The test stops unless there are three, since it uses mods[0] to mods[2] below. It takes the
    // names from the page and so doesn't depend on the order of the scan.
    ASSERT_EQ(mods.size(), 3u) << "the first game's mod has no row";
    EXPECT_EQ(row(p, "Big")->help, files_mod_help(12, 0));
    EXPECT_EQ(row(p, "Pack")->help, files_mod_help(0, 3));
    EXPECT_EQ(row(p, "Both")->help, files_mod_help(1, 1));

    // Still used after later builds: p itself isn't assigned again, so the row and its callbacks
    // stay alive.
    const ui::Row *first = row(p, mods[0]);
    EXPECT_EQ(first->value(), "On");
    first->activate();
    EXPECT_TRUE(ui::settings_flush()) << "a switch writes the settings";
    EXPECT_NE(std::string(g_settings.mods_disabled).find(mods[0]), std::string::npos);
    EXPECT_EQ(row(files(), mods[0])->value(), "Off");

    // Right moves the first mod below the second; Left on the top mod moves nothing,
    // though the first game's mod stands above it in the list.
    first->change(+1);
    Page moved = files();
    std::vector<std::string> order;
    for (const ui::Row &row : moved.rows)
        if (row.prefix == "mod ") order.push_back(row.title);
    EXPECT_EQ(order, (std::vector<std::string>{mods[1], mods[0], mods[2]}));
    row(moved, mods[1])->change(-1);
    std::vector<std::string> again;
    for (const ui::Row &row : files().rows)
        if (row.prefix == "mod ") again.push_back(row.title);
    EXPECT_EQ(again, order);
    // The moves leave a write pending, and it has to happen while this test's settings file still
    // exists.
    ui::settings_flush();
}

// The heading and the rows that aren't mods stay even with nothing to list, so the texture pack
// switch comes directly after "Mods".
TEST(FilesPage, NoModsOfTheSecondGameLeaveTheHeadingAlone) {
    FilesRoot r;
    r.file("mods/twd1/First/romfs/a");
    Page p;
    quiet([&] { p = files(); });
    std::vector<std::string> t = titles(p);
    auto mods = std::find(t.begin(), t.end(), "Mods");
    ASSERT_NE(mods, t.end());
    EXPECT_EQ(*(mods + 1), "Load texture packs at start");
    EXPECT_EQ(t[1], "From a folder") << "no saves: no save rows";
}

// The callback only hands over the folder; the build after it does the import. Choosing a folder
// counts as the confirmation, so nothing has to be armed.
TEST(FilesPage, APickedFolderImportsAtOnce) {
    FilesRoot r;
    Page p;
    quiet([&] { p = files(); });
    std::string picked = r.temp / "picked", empty = r.temp / "empty";
    write_file(picked + "/TavikZorrel/GameData.bin", "picked");
    fs::create_directories(empty);

    files_folder_chosen((void *)(intptr_t)1, empty.c_str());
    quiet([&] { p = files(); });
    EXPECT_EQ(files_note(),
              "Tumbleweald 2: there's no save of it in that folder (TavikZorrel/GameData.bin).");
    EXPECT_EQ(row(p, "From a folder")->help, files_note());
    // A folder without a save changes nothing on disk; only the note tells of it.
    EXPECT_EQ(read_file(r.store + "/twd2/save_0/TavikZorrel/GameData.bin"), "mine");

    files_folder_chosen((void *)(intptr_t)1, picked.c_str());
    quiet([&] { p = files(); });
    EXPECT_EQ(read_file(r.store + "/twd2/save_0/TavikZorrel/GameData.bin"), "picked") << "no second OK";
    EXPECT_NE(row(p, "Your earlier save"), nullptr);
    // Handled once: the next build imports nothing again.
    write_file(r.store + "/twd2/save_0/TavikZorrel/GameData.bin", "later");
    quiet([&] { files(); });
    // Importing the folder again would have put "picked" back over this text.
    EXPECT_EQ(read_file(r.store + "/twd2/save_0/TavikZorrel/GameData.bin"), "later");

    // With VXRECOMP_HIDDEN set, the dialog and the folder only log; the note is cleared.
    std::string log = quiet([&] {
        row(p, "From a folder")->activate();
        row(p, "Open the mods folder")->activate();
    });
    EXPECT_NE(log.find("[ui] a folder would be chosen here\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[ui] would open file://"), std::string::npos) << log;
    EXPECT_EQ(files_note(), "");
}

// Saves and mods that appear after the first scan stay unseen, however often the page is built.
// "Look again" scans when it is activated, and the next build shows both.
TEST(FilesPage, ScansOnceUntilLookAgain) {
    FilesRoot r;
    Page p;
    quiet([&] { p = files(); });
    EXPECT_EQ(titles(p)[1], "From a folder");
    r.yuzu_saves();
    r.file("mods/twd2/New/romfs/a");
    p = files();
    EXPECT_EQ(titles(p)[1], "From a folder") << "a later build does not scan";
    quiet([&] { row(p, "Look again")->activate(); });
    std::vector<std::string> t = titles(files());
    EXPECT_EQ(t[1], "From yuzu (Bob)");
    EXPECT_NE(std::find(t.begin(), t.end(), "New"), t.end());
}

// A kind with no files is left out, except that a mod with neither still says "0 game files". Only
// a mod of nothing but textures is called a texture pack.
TEST(FilesPage, ModHelpCounts) {
    const std::string rule =
        ". OK: on or off. Left and right: up and down in the list; where two have the same file, the upper one's is "
        "used.";
    struct Case {
        int files, textures;
        const char *counts;
    } cases[] = {
        {12, 0, "12 game files"},
        {0, 300, "300 textures made for Dolphin (a texture pack)"},
        {0, 0, "0 game files"},
        {5, 7, "5 game files and 7 textures made for Dolphin"},
    };
    for (const Case &c : cases) EXPECT_EQ(files_mod_help(c.files, c.textures), c.counts + rule);
}

// Slashes stay as separators and backslashes become slashes. Other special characters are escaped
// byte by byte, so the two bytes of the accented e give %C3%A9 and a percent sign gives %25. A
// path that starts with a drive letter gets the third slash added.
TEST(FilesPage, ModsFolderAddressIsEscapedWhole) {
    struct Case {
        const char *root, *url;
    } cases[] = {
        {"/home/a b/Quillrun2", "file:///home/a%20b/Quillrun2/mods"},
        {"/data/#1 100%?x", "file:///data/%231%20100%25%3Fx/mods"},
        {"/d/caf\xc3\xa9", "file:///d/caf%C3%A9/mods"},
        {"C:\\Games\\Q", "file:///C%3A/Games/Q/mods"},
    };
    for (const Case &c : cases) EXPECT_EQ(files_mods_url(c.root), c.url) << c.root;
}

} // namespace
