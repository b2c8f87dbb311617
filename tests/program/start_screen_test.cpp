// The start screen in a window on the tests' display, driven by scripted keys: the
// card's three states, Quit, Prepare building the game code and then Play, and the
// set-up help handing a chosen folder to the set-up.
#include "demo_root.h"
#include "png.h"
#include "run_program.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Passes neither --prepare nor --play, which is what brings up the start screen. The caller's
// variables follow the audio setting.
ProgramRun start_screen(const TempDir &root, const std::vector<std::string> &env) {
    std::vector<std::string> all = {"SDL_AUDIODRIVER=dummy"};
    all.insert(all.end(), env.begin(), env.end());
    return run_program({program_path(), "--data-root", root.path()}, all);
}

std::string everything(const ProgramRun &run, const TempDir &root) { return run.out + run.err + session_logs(root); }

// Without the library its .id file goes too, while the game's other files stay: the state in which
// the card offers Prepare.
void lay_demo(const TempDir &root, bool with_library) {
    fs::copy(QUILL_BINARY_DIR "/demo-root/extracted", root / "extracted", fs::copy_options::recursive);
    if (!with_library) {
        fs::remove(root / "extracted/twd2/quillgame.dll");
        fs::remove(root / "extracted/twd2/quillgame.dll.id");
    }
}

TEST(StartScreen, RightRightOkQuits) {
    TempDir root;
    lay_demo(root, true);
    // Each key is written as a frame and a name. The picture is taken at 4, before the first key
    // at 5, so it shows the card as it opened.
    ProgramRun run = start_screen(root, {"VXRECOMP_HIDDEN=1", "VXRECOMP_UI_KEYS=5:right,6:right,7:ok",
                                         "VXRECOMP_UI_SHOT=4:" + root / "shot.png"});
    std::string text = everything(run, root);
    EXPECT_EQ(run.exit_code, 0) << text;
    EXPECT_NE(text.find("[ui] quit\n"), std::string::npos) << text;
    // No guest output at all means that the game was never started.
    EXPECT_EQ(text.find("[guest]"), std::string::npos) << text;
    // The card shows the game's title logo (the demo's is orange, 240x120) from its
    // texture index and archive.
    EXPECT_EQ(text.find("[ui] no logo"), std::string::npos) << text;
    uint32_t w = 0, h = 0;
    char error[128];
    uint8_t *px = png_load((root / "shot.png").c_str(), &w, &h, error, sizeof error);
    ASSERT_NE(px, nullptr) << error;
    size_t orange = 0;
    // Four bytes a pixel. Red and blue must match exactly while green may be off by 2 for
    // rounding, so 126 to 130 count; alpha is not looked at. The cast makes the product 64 bits
    // wide.
    for (size_t i = 0; i < (size_t)w * h; i++)
        if (px[4 * i] == 255 && std::abs(px[4 * i + 1] - 128) <= 2 && px[4 * i + 2] == 0) orange++;
    // The pixels belong to the caller once loaded.
    free(px);
    // The full logo has 240 x 120 = 28800 pixels, so the limit still holds when it is drawn a good
    // deal smaller.
    EXPECT_GT(orange, 5000u) << "the logo's pixels in the picture";
}

TEST(StartScreen, PlayStartsTheGame) {
    TempDir root;
    lay_demo(root, true);
    // A single OK without moving first: Play is the button chosen when the card opens.
    ProgramRun run = start_screen(root, {"VXRECOMP_HIDDEN=1", "VXRECOMP_UI_KEYS=5:ok"});
    std::string text = everything(run, root);
    EXPECT_EQ(run.exit_code, 0) << text;
    EXPECT_NE(text.find("[ui] Tumbleweald 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[guest] demo: done\n"), std::string::npos) << text;
}

TEST(StartScreen, PrepareBuildsTheGameCodeThenPlays) {
    TempDir root;
    lay_demo(root, false);
    // OK on Prepare, then OK now and then until the card reads Play.
    std::string keys = "VXRECOMP_UI_KEYS=5:ok";
    // How long the build takes is not known beforehand, so OK is pressed 20 times, at 300, 600 and
    // so on to 6000. A press after the build has finished starts the game.
    for (int f = 300; f <= 6000; f += 300) keys += "," + std::to_string(f) + ":ok";
    // Taken at 3, before the OK at 5 starts the build, so the picture shows the card still
    // offering Prepare.
    ProgramRun run = start_screen(root, {"VXRECOMP_HIDDEN=1", keys, "VXRECOMP_UI_SHOT=3:" + root / "prepare.png"});
    std::string text = everything(run, root);
    EXPECT_EQ(run.exit_code, 0) << text;
    EXPECT_NE(text.find("[gamebuild] done in"), std::string::npos) << text;
    EXPECT_NE(text.find("[ui] Tumbleweald 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[guest] demo: done\n"), std::string::npos) << text;
    EXPECT_TRUE(fs::is_regular_file(root / "prepare.png"));
}

TEST(StartScreen, SetUpOpensTheHelpAndAChosenFolderIsSetUp) {
    {
        TempDir root;
        // The first OK opens the help and the second asks for a folder. With no answer supplied
        // the program just logs that one would be chosen; Back then returns to the card, where two
        // steps right and OK quit.
        ProgramRun run = start_screen(root, {"VXRECOMP_HIDDEN=1", "VXRECOMP_UI_KEYS=5:ok,8:ok,10:back,12:right,13:right,14:ok"});
        std::string text = everything(run, root);
        EXPECT_EQ(run.exit_code, 0) << text;
        EXPECT_NE(text.find("[ui] a folder would be chosen here\n"), std::string::npos) << text;
        EXPECT_NE(text.find("[ui] quit\n"), std::string::npos) << text;
    }
    {
        TempDir root;
        std::string keys = "VXRECOMP_UI_KEYS=5:ok,8:ok";
        for (int f = 300; f <= 6000; f += 300) keys += "," + std::to_string(f) + ":ok";
        // The same two OKs, but now the folder question has an answer, so the set-up starts from
        // an empty root. The later presses are there to reach Play once it is done.
        ProgramRun run = start_screen(root, {"VXRECOMP_HIDDEN=1", keys,
                                             "VXRECOMP_FOLDER_ANSWER=" QUILL_BINARY_DIR "/demo-game-files"});
        std::string text = everything(run, root);
        EXPECT_EQ(run.exit_code, 0) << text;
        EXPECT_NE(text.find("[setup] Tumbleweald 2 from"), std::string::npos) << text;
        EXPECT_NE(text.find("[guest] demo: done\n"), std::string::npos) << text;
    }
}

} // namespace
