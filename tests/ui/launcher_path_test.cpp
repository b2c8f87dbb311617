// The start screen without zenity on the PATH, headless: the folder dialog becomes a
// path typed into the window, which is checked as a chosen folder is; empty text can't
// be used, Back cancels, and blanks, "~" and a trailing "/" are taken off.
#include "ui/launcher.h"

#include "paths.h"
#include "ui/setup.h"

#include "temp_dir.h"
#include "ui_headless.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

namespace fs = std::filesystem;

namespace {

struct NoZenity {
    TempDir temp;
    std::string bin = temp / "bin", home = temp / "home";
    NoZenity() {
        fs::create_directories(bin);
        fs::create_directories(home);
        setenv("PATH", bin.c_str(), 1);
        setenv("HOME", home.c_str(), 1);
        unsetenv("VXRECOMP_HIDDEN");
        unsetenv("VXRECOMP_FOLDER_ANSWER");
        ui_headless();
    }
    bool frame() {
        t_now += 0.1;
        EXPECT_TRUE(ui::begin(1440, 1080));
        int chosen = -1;
        bool go_on = launcher_frame(&chosen);
        ui::end(nullptr);
        return go_on;
    }
    void type(const char *text) {
        SDL_Event e{};
        e.type = SDL_TEXTINPUT;
        snprintf(e.text.text, sizeof e.text.text, "%s", text);
        EXPECT_TRUE(ui::event(&e));
    }
    void key(SDL_Scancode code) {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.scancode = code;
        ui::event(&e);
    }
};

std::string g_got;
int g_calls = 0;
void got(void *, const char *path) {
    g_got = path;
    g_calls++;
}

TEST(TypedPath, ThePromptTakesTypedText) {
    NoZenity z;
    g_calls = 0;
    testing::internal::CaptureStderr();
    choose_folder(got, nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[ui] no folder dialog: zenity is not installed; the path is typed in\n"), std::string::npos)
        << log;
    ASSERT_TRUE(launcher_typing_path());
    EXPECT_TRUE(ui::typing(nullptr)) << "typing starts at once";

    // Nothing typed, blanks, or a path that isn't whole: OK does nothing.
    for (const char *text : {"", "  ", "games/twd2"}) {
        z.frame();
        z.type(text);
        z.key(SDL_SCANCODE_RETURN); // ends typing, no OK
        z.frame();
        ui::press(ui::Ok);
        z.frame();
        EXPECT_EQ(g_calls, 0) << text;
        EXPECT_TRUE(launcher_typing_path()) << text;
        ui::press(ui::Back);
        z.frame();
        choose_folder(got, nullptr);
    }

    // Back cancels: nothing is called.
    ui::press(ui::Back);
    z.frame();
    EXPECT_FALSE(launcher_typing_path());
    EXPECT_FALSE(ui::typing(nullptr));
    EXPECT_EQ(g_calls, 0);

    // "~" in the wanted path stands for the home folder.
    struct Case {
        const char *typed, *path;
    } cases[] = {
        {"  /games/twd2/ ", "/games/twd2"},
        {"~/my games", "~/my games"},
        {"~", "~"},
        {"/", "/"},
    };
    for (const Case &c : cases) {
        choose_folder(got, nullptr);
        z.frame();
        z.type(c.typed);
        z.key(SDL_SCANCODE_RETURN);
        z.frame();
        ui::press(ui::Ok);
        testing::internal::CaptureStderr();
        z.frame();
        testing::internal::GetCapturedStderr();
        std::string want = c.path[0] == '~' ? z.home + (c.path + 1) : c.path;
        EXPECT_EQ(g_got, want) << c.typed;
        EXPECT_FALSE(launcher_typing_path()) << c.typed;
    }
    EXPECT_EQ(g_calls, 4);
}

TEST(TypedPath, ATypedFolderIsCheckedAsAChosenOne) {
    NoZenity z;
    std::string root = z.temp / "data";
    fs::create_directories(root);
    setenv("VXRECOMP_DATA_ROOT", root.c_str(), 1);
    rt_paths_init();
    std::string empty = z.temp / "empty";
    fs::create_directories(empty);

    // The card (no game files: "Set up"), the help, "Choose the folder".
    ui::focus("game/twd2");
    z.frame();
    ui::press(ui::Ok);
    z.frame();
    ui::press(ui::Ok);
    testing::internal::CaptureStderr();
    z.frame();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(launcher_typing_path());
    z.type(empty.c_str());
    z.key(SDL_SCANCODE_RETURN);
    z.frame();
    ui::press(ui::Ok);
    testing::internal::CaptureStderr();
    z.frame();
    z.frame(); // the set-up starts from the folder, as the dialog's would
    bool busy = true;
    for (int i = 0; i < 2000 && busy; i++) {
        {
            std::lock_guard<std::mutex> lock(g_setup_mutex);
            busy = g_setup.busy;
        }
        if (busy) SDL_Delay(5);
    }
    std::string log = testing::internal::GetCapturedStderr();
    SetupState s;
    {
        std::lock_guard<std::mutex> lock(g_setup_mutex);
        setup_snapshot(&s);
        g_setup.failed = false;
    }
    EXPECT_FALSE(s.busy);
    EXPECT_TRUE(s.failed) << log;
    EXPECT_EQ(s.folder, empty);
    EXPECT_FALSE(s.detail.empty());
}

} // namespace
