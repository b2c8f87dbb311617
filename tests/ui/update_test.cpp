// The updater against file:// release lists and packages named through
// VXRECOMP_UPDATE_API: the JSON reader, the release walk and version rule, installs
// into a temporary program folder with the clean-up after them, and the refusals and
// roll-back that leave the old program in place.
#include "ui/update.h"

#include "settings.h"

#include "reader_fixtures.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace fixture;

namespace {

// Feeds the updater release lists and zip packages made on the spot and compares its state, its
// status text and the program folder with what they should be. Site sets up the folders, package()
// writes a zip and returns the list that names it, and check() serves a list and waits for the
// answer. An install works on the release the last check found, so a check has to come first.
// Replaced files stay beside the new ones with the suffix .old-update until update_cleanup runs.
// The updater's state, its test hooks and the environment variables are shared by the whole
// process.
TEST(Update, JsonStrings) {
    struct Case {
        const char *text, *key;
        // The room told to json_str, its terminator included: 4 leaves "abc" of "abcdef". With 3,
        // "a" fits, the three-byte euro sign is dropped whole and the "b" after it still goes in,
        // which gives "ab".
        size_t size;
        const char *want; // null: not found
    } cases[] = {
        {R"({"a": "x\ny\tz\r"})", "a", 64, "x\ny\tz\r"},
        {R"({"a":"\u0041\u00e9\u20ac"})", "a", 64, "A\xC3\xA9\xE2\x82\xAC"},
        {R"({"a":"\ud83d\ude00"})", "a", 64, "\xED\xA0\xBD\xED\xB8\x80"},
        {R"({"a":"q\"\\\/"})", "a", 64, "q\"\\/"},
        {R"({"a":"ab\u12)", "a", 64, "abu12"},
        {R"({"a":"ab\)", "a", 64, "ab\\"},
        {R"({"a":"abcdef"})", "a", 4, "abc"},
        {R"({"a":"a\u20acb"})", "a", 3, "ab"},
        {R"({"x":"a","a" : "v"})", "a", 64, "v"},
        {R"({"a": 5})", "a", 64, nullptr},
        {R"({"b": "v"})", "a", 64, nullptr},
    };
    for (const Case &c : cases) {
        char out[64];
        // Filled with letters so that the end of the string has to come from json_str and not from
        // a buffer that was zero already.
        memset(out, 'Z', sizeof out);
        const char *after = json_str(c.text, c.key, out, c.size);
        if (!c.want) {
            EXPECT_EQ(after, nullptr) << c.text;
            continue;
        }
        ASSERT_NE(after, nullptr) << c.text;
        EXPECT_STREQ(out, c.want) << c.text;
    }
    char out[8];
    const char *text = R"({"a":"long value","b":1})";
    // Only seven characters fit into out, yet the pointer returned is just behind the value's
    // closing quote, so a caller can go on to the next key.
    EXPECT_STREQ(json_str(text, "a", out, sizeof out), R"(,"b":1})") << "reading goes on past the cut";
}

// Gets the digest from the system's sha256sum, so the updater's own hashing is checked against
// another program. The path goes between single quotes in a shell command and must not contain
// one.
std::string sha256_of(const std::string &path) {
    std::string cmd = "sha256sum '" + path + "'";
    FILE *p = popen(cmd.c_str(), "r");
    char hex[65] = {};
    if (p) {
        // sha256sum prints the 64 hex digits first, and the rest of its line is not read. Fewer
        // than 64 mean that it failed, and the result is then empty.
        if (fread(hex, 1, 64, p) != 64) hex[0] = '\0';
        pclose(p);
    }
    return hex;
}

// A program folder, a data root as the current folder, and a release list to serve.
struct Site {
    TempDir temp;
    // before is filled in ahead of the constructor's body, so it holds the folder the process was
    // in before the chdir to root.
    std::string program = temp / "program", root = temp / "data", before = fs::current_path();
    int packages = 0;
    Site() {
        fs::create_directories(root);
        EXPECT_EQ(chdir(root.c_str()), 0);
        write_file(program + "/quillgen/quillgen", "tools");
        update_test_program_folder(program.c_str());
        // Clears a failure an earlier test may have asked for; the hook outlives the Site that set
        // it.
        update_test_fail_put(0);
        // The version the updater takes itself for. package() offers v2.0.0, which is newer than
        // this.
        setenv("VXRECOMP_UPDATE_FROM", "1.0.0", 1);
        settings_reset();
    }
    ~Site() {
        // Goes back first: temp is destroyed after this body, and the process shouldn't be
        // standing in a folder that is being deleted.
        EXPECT_EQ(chdir(before.c_str()), 0);
        update_test_program_folder(nullptr);
        for (const char *v : {"VXRECOMP_UPDATE_API", "VXRECOMP_UPDATE_FROM", "VXRECOMP_UPDATE_AUTO"}) unsetenv(v);
    }
    // Serves `json` as the release list and waits for the check's end.
    UpdateState check(const std::string &json, ReleaseInfo *rel = nullptr, std::string *text = nullptr) {
        std::string list = temp / "releases.json";
        write_file(list, json);
        setenv("VXRECOMP_UPDATE_API", ("file://" + list).c_str(), 1);
        // true asks for a check at the user's wish, which runs each time. The automatic kind
        // (false) runs once in a process and would do nothing for the second list.
        update_check_start(true);
        return wait(UPDATE_CHECKING, rel, text);
    }
    UpdateState wait(UpdateState busy, ReleaseInfo *rel = nullptr, std::string *text = nullptr) {
        char t[300];
        UpdateState s;
        // Waits at most 2000 times 10 ms, about 20 seconds, and then returns the state as it is.
        // Downloading and unpacking count as busy whatever the caller passed, since a check with
        // automatic updates on goes straight on to the install.
        for (int i = 0; i < 2000; i++) {
            s = update_state(rel, nullptr, t, sizeof t);
            if (s != busy && s != UPDATE_DOWNLOADING && s != UPDATE_UNPACKING) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (text) *text = t;
        return s;
    }
    // A package holding `files` (names under Quillrun2/), its release list entry.
    std::string package(const std::vector<ZipEntry> &files, const std::string &digest_override = "",
                        int64_t size_override = -1) {
        // The running number gives each package its own file, so lists made together at the top of
        // a test stay valid side by side.
        std::string zip = zip_file(files), path = temp / ("Quillrun2-v2.0.0-" + std::to_string(++packages) + "-linux.zip");
        write_file(path, zip);
        std::string digest = digest_override.empty() ? sha256_of(path) : digest_override;
        // A negative override means the zip's real size. Any other value goes into the list as
        // given, to make the list disagree with the file.
        long long size = size_override >= 0 ? size_override : (long long)zip.size();
        return R"([{"tag_name":"v2.0.0","name":"Two","html_url":"https://example.invalid/r","assets":[{"size":)" +
               std::to_string(size) + R"(,"digest":"sha256:)" + digest + R"(","browser_download_url":"file://)" +
               path + R"("}]}])";
    }
};

ZipEntry program_entry(const std::string &name, const std::string &body) {
    ZipEntry e{"Quillrun2/" + name, body, 8};
    // A regular file with mode 755. The updater starts the new program before it puts it in place,
    // and the installed file must still be executable.
    e.unix_mode = 0100755;
    return e;
}

TEST(Update, ReleaseWalkAndVersionRule) {
    Site s;
    // The Windows asset has a size and the Linux one has none. The wanted size of 0 shows that the
    // number isn't borrowed from the neighbouring entry.
    const std::string asset = R"("assets":[{"size":111,"browser_download_url":"https://h.invalid/Q-windows.zip"},)"
                              R"({"name":"no size","browser_download_url":"https://h.invalid/Q-v1.2.10-linux.zip"}])";
    struct Case {
        // The first row compares versions by number: 1.2.10 is newer than 1.2.9, though as text it
        // would sort below. The draft v9.9.9 and the tag nightly-99 are passed over, and the later
        // "1.2.10" doesn't take the place of the equal "V1.2.10".
        std::string list;
        const char *from;
        UpdateState state;
        const char *tag, *status;
        uint64_t size;
        bool installable;
    } cases[] = {
        {R"([{"tag_name":"v1.2.9"},{"tag_name":"V1.2.10",)" + asset +
             R"(},{"tag_name":"v9.9.9","draft": true},{"tag_name":"nightly-99"},{"tag_name":"1.2.10"}])",
         "1.2.9", UPDATE_NEWER, "V1.2.10", "V1.2.10 is out (this is 1.2.9)", 0, true},
        {R"([{"tag_name":"v1.2.3","name":"brace } in \" a string"}])", "1.2.3", UPDATE_UP_TO_DATE, "v1.2.3",
         "up to date (v1.2.3; this is 1.2.3)", 0, false},
        {R"(  {"tag_name":"v3.0.0","assets":[{"size":5,"browser_download_url":"https://h.invalid/a-windows.zip"}]})",
         "1.0.0", UPDATE_NEWER, "v3.0.0", "v3.0.0 is out (this is 1.0.0): the release page has it", 0, false},
        {R"([{"tag_name":"v3.0.0","assets":[{"size":77,"browser_download_url":"http://h.invalid/a-linux.zip"}]}])",
         "1.0.0", UPDATE_NEWER, "v3.0.0", "v3.0.0 is out (this is 1.0.0): the release page has it", 77, false},
        {"\xEF\xBB\xBF\r\n" R"([{"tag_name":"v1.3.0","assets":[{"size":1,"browser_download_url":"x"},)"
         R"({"size":4242,"browser_download_url":"https://h.invalid/b-linux.zip"}]},{"tag_name":"v1.4)",
         "1.2.0", UPDATE_NEWER, "v1.3.0", "v1.3.0 is out (this is 1.2.0)", 4242, true},
    };
    // The last row starts with a byte order mark and a line break and ends in the middle of a tag.
    // The whole v1.3.0 entry is used and the broken v1.4 is not.
    for (const Case &c : cases) {
        setenv("VXRECOMP_UPDATE_FROM", c.from, 1);
        ReleaseInfo rel;
        std::string text;
        EXPECT_EQ(s.check(c.list, &rel, &text), c.state) << c.list;
        EXPECT_STREQ(rel.tag, c.tag) << c.list;
        EXPECT_EQ(text, c.status) << c.list;
        EXPECT_EQ(rel.asset_size, c.size) << c.list;
        EXPECT_EQ(rel.installable, c.installable) << c.list;
    }
    // Notes: "- **...**" lines, trailing dots and spaces gone, at most 8.
    ReleaseInfo rel;
    // The doubled backslashes leave \n escapes in the JSON, which the reader turns into line
    // breaks before the notes are looked for. The line "- no" has no bold part and isn't a note.
    std::string body = "Intro\\n- **Faster loading.. **  more\\n- **Fix**\\n- no\\n";
    for (int i = 0; i < 9; i++) body += "- **n" + std::to_string(i) + "**\\n";
    s.check(R"({"tag_name":"v1.0.0","html_url":"https://h.invalid/p","name":"N","body":")" + body + "\"}", &rel);
    ASSERT_EQ(rel.note_count, 8);
    EXPECT_STREQ(rel.notes[0], "Faster loading");
    EXPECT_STREQ(rel.notes[1], "Fix");
    EXPECT_STREQ(rel.notes[7], "n5");
    EXPECT_STREQ(rel.page_url, "https://h.invalid/p");
    EXPECT_STREQ(rel.name, "N");

    // A packaged install (a folder that can't be written) shows the release only. As
    // root every folder can be written, so this runs for other users only.
    if (geteuid() != 0) {
        fs::permissions(s.program, fs::perms::owner_read | fs::perms::owner_exec);
        // The same list was installable above, so the false can only come from the folder.
        s.check(cases[0].list, &rel);
        EXPECT_FALSE(rel.installable);
        fs::permissions(s.program, fs::perms::owner_all);
    }
}

TEST(Update, NoCurl) {
    Site s;
    std::string path = getenv("PATH");
    // The folder "empty" is not created, so no program is found through PATH.
    setenv("PATH", (s.temp / "empty").c_str(), 1);
    std::string text;
    // An automatic check fails quietly: up to date, with the reason as its text. It
    // runs once per process, so only where no check ran before (ctest's own runs).
    if (update_state(nullptr, nullptr, nullptr, 0) == UPDATE_IDLE) {
        update_check_start(false);
        EXPECT_EQ(s.wait(UPDATE_CHECKING, nullptr, &text), UPDATE_UP_TO_DATE);
        EXPECT_EQ(text, "no curl on this system");
        // A second automatic check must leave the state alone and not go back to checking.
        update_check_start(false);
        EXPECT_EQ(update_state(nullptr, nullptr, nullptr, 0), UPDATE_UP_TO_DATE);
    }
    // The same cause, but the user asked this time, so it is shown as a failure.
    EXPECT_EQ(s.check("[]", nullptr, &text), UPDATE_FAILED);
    EXPECT_EQ(text, "no curl on this system");
    // Put back for the tests that follow: sha256_of finds its program through PATH.
    setenv("PATH", path.c_str(), 1);
}

TEST(Update, AutomaticInstallExitsAndTheNextStartCleansUp) {
    GTEST_FLAG_SET(death_test_style, "fast"); // the child works in this test's folders
    Site s;
    write_file(s.program + "/quill2recomp", "old");
    write_file(s.program + "/lib.so", "oldlib");
    write_file(s.program + "/user/settings.txt", "mine");
    // Has .old-update in the middle of its name. The clean-up may take only names that end in it.
    write_file(s.program + "/keep.old-update-notes", "a user's file");
    // Two of the entries must not arrive: the user's settings keep their text, and mods is not
    // created in the program folder.
    std::string list = s.package({program_entry("quill2recomp", "#!/bin/sh\nexit 0\n"),
                                  {"Quillrun2/lib.so", "newlib"},
                                  {"Quillrun2/user/settings.txt", "the package's"},
                                  {"Quillrun2/mods/x", "m"}});
    // The child process has automatic updates on, so its check runs on into the install and the
    // updater itself ends the process. The endless loop leaves no other way out. The child's
    // variables are gone afterwards, but its files stay for the checks below.
    EXPECT_EXIT(
        {
            setenv("VXRECOMP_UPDATE_AUTO", "", 1);
            s.check(list);
            for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(s.program + "/quill2recomp"), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(access((s.program + "/quill2recomp").c_str(), X_OK), 0);
    EXPECT_EQ(read_file(s.program + "/lib.so"), "newlib");
    EXPECT_EQ(read_file(s.program + "/user/settings.txt"), "mine");
    EXPECT_FALSE(fs::exists(s.program + "/mods"));
    // The old program is still there after the install and goes only at the next start, in
    // update_cleanup.
    EXPECT_EQ(read_file(s.program + "/quill2recomp.old-update"), "old");
    EXPECT_FALSE(fs::exists(s.program + "/update"));

    testing::internal::CaptureStderr();
    update_cleanup();
    std::string log = testing::internal::GetCapturedStderr();
    // The two are quill2recomp and lib.so, the files the package replaced.
    EXPECT_NE(log.find("[update] the previous version's 2 files deleted\n"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(s.program + "/quill2recomp.old-update"));
    EXPECT_FALSE(fs::exists(s.program + "/lib.so.old-update"));
    EXPECT_EQ(read_file(s.program + "/keep.old-update-notes"), "a user's file");
    EXPECT_EQ(read_file(s.program + "/lib.so"), "newlib");

    // An unfinished install's work folder goes at the next start.
    write_file(s.program + "/update/staging/x", "left");
    testing::internal::CaptureStderr();
    update_cleanup();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[update] an unfinished update's files deleted\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(s.program + "/update"));
}

TEST(Update, RefusalsAndRollBackKeepTheOldProgram) {
    Site s;
    const std::vector<ZipEntry> three = {program_entry("quill2recomp", "#!/bin/sh\nexit 0\n"),
                                         {"Quillrun2/a.so", "new a"}, {"Quillrun2/b.so", "new b"}};
    auto old_program = [&] {
        write_file(s.program + "/quill2recomp", "old");
        write_file(s.program + "/a.so", "old a");
        write_file(s.program + "/b.so", "old b");
    };
    // Looks for traces as well as contents: no file moved aside, no work folder and no list of
    // moved files may remain after a refusal.
    auto untouched = [&](const std::string &why) {
        EXPECT_EQ(read_file(s.program + "/quill2recomp"), "old") << why;
        EXPECT_EQ(read_file(s.program + "/a.so"), "old a") << why;
        EXPECT_EQ(read_file(s.program + "/b.so"), "old b") << why;
        for (auto &e : fs::directory_iterator(s.program))
            EXPECT_EQ(e.path().filename().string().find(".old-update"), std::string::npos) << why;
        EXPECT_FALSE(fs::exists(s.program + "/update")) << why;
        EXPECT_FALSE(fs::exists(s.program + "/update-moved-aside.txt")) << why;
    };
    struct Case {
        std::string list;
        int fail_put;
        // Only the beginning of the text: the row with the false size goes on with numbers. rfind
        // with position 0 below is a test for this beginning.
        const char *status;
    } cases[] = {
        {s.package(three, std::string(64, '0')), 0,
         "the update didn't finish: the download's SHA-256 digest isn't the release's"},
        {s.package(three, "", 5), 0, "the update didn't finish: the download is "},
        {s.package({{"Quillrun2/a.so", "a"}}), 0,
         "the update didn't finish: the download couldn't be unpacked (no Quillrun2/quill2recomp in it)"},
        {s.package({program_entry("quill2recomp", "#!/bin/sh\nexit 3\n")}), 0,
         "the update didn't finish: the new program doesn't start (3)"},
        {s.package(three), 2, "the update didn't finish: b.so couldn't be put in place (Input/output error)"},
    };
    for (const Case &c : cases) {
        // Lays the three files anew, so each refusal is judged from the same start.
        old_program();
        // The check accepts each of these lists. A wrong digest, size or content is only noticed
        // at the install.
        ASSERT_EQ(s.check(c.list), UPDATE_NEWER) << c.status;
        // Set between the check and the install. With 2, b.so can't be put in place, and
        // untouched() then wants the old text in all three files, which shows the roll-back.
        update_test_fail_put(c.fail_put);
        update_install_start();
        std::string text;
        EXPECT_EQ(s.wait(UPDATE_DOWNLOADING, nullptr, &text), UPDATE_FAILED) << c.status;
        EXPECT_EQ(text.rfind(c.status, 0), 0u) << text;
        untouched(c.status);
    }
    // The same package with nothing in the way installs.
    update_test_fail_put(0);
    // The list and zip of the last case again, with only the hook cleared. This shows that the
    // failure came from the hook and not from the package.
    ASSERT_EQ(s.check(cases[4].list), UPDATE_NEWER);
    update_install_start();
    std::string text;
    EXPECT_EQ(s.wait(UPDATE_DOWNLOADING, nullptr, &text), UPDATE_INSTALLED);
    EXPECT_EQ(text, "v2.0.0 installed: restarting");
    EXPECT_EQ(read_file(s.program + "/b.so"), "new b");
    EXPECT_EQ(read_file(s.program + "/b.so.old-update"), "old b");
}

} // namespace
