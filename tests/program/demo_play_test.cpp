// The demo title played by the program from boot to its own exit, without a window:
// every step it reports must pass, and the session log must hold the whole run.
#include "demo_root.h"

#include "png.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The game data and the save through fsp-srv, in order.
const char *const kFileSteps[] = {
    "[guest] demo: the files\n",
    "[sm] GetService fsp-srv\n",
    "[fs] romfs: ",
    "[guest] demo: romfs data/stage/stage1.dat read through fsp-srv ok\n",
    "[fs] mounted host directory user/save/twd2/save_0\n",
    "[guest] demo: save 0 mounted\n",
    "[save] write user/save/twd2/save_0/progress.sav.pending off 0 size 24 <- guest ",
    "[save] committed user/save/twd2/save_0/progress.sav (24 bytes)\n",
    "[guest] demo: save written and committed\n",
    "[save] read user/save/twd2/save_0/progress.sav off 0 size 64 -> guest ",
    "[guest] demo: save read back ok\n",
    "[guest] demo: files ok\n",
};

// The platform services the demo opens at start, as the game does, in order.
const char *const kSystemServiceSteps[] = {
    "[guest] demo: the system services\n",
    "[sm] GetService acc:u0\n",
    "[guest] demo: user VXRecomp\n",
    "[sm] GetService appletOE\n",
    "[guest] demo: applet message 15, then none\n",
    "[guest] demo: launch parameter of 136 bytes, kind 1\n",
    "[sm] GetService set\n",
    "[guest] demo: language ",
    "[sm] GetService time:u\n",
    "[guest] demo: the clock runs\n",
    "[sm] GetService hid\n",
    "[kernel] MapSharedMemory 7320000000+40000\n",
    "[guest] demo: hid shared memory of 256 KiB mapped\n",
    "[sm] GetService lm\n",
    "[lm] demo: a line from the guest's logger\n",
    "[guest] demo: logger packet sent\n",
    "[guest] demo: system services ok\n",
};

// The replaced SDK functions the demo calls: a unit heap on the scaled host block, the
// shared font, and one figure touched by the script given to the run.
const char *const kSdkSteps[] = {
    "[guest] demo: the sdk replacements\n",
    "[heaps] unit heap allocation FAILED (size ",
    "[guest] demo: unit heap of 0x1000 bytes, unit 0x40: 255 allocations\n",
    "[pl] system font ",
    "[guest] demo: shared font read (TrueType)\n",
    "[amiibo] reader ready (virtual: Settings > Cheats > amiibo)\n",
    "[amiibo] the game looks for amiibo\n",
    " touched to player 1's controller\n",
    "[amiibo] the game read ",
    "[guest] demo: figure read, model ",
    "[guest] demo: sdk replacements ok\n",
};

// The renderer's effects and the simple audio output, in their order.
const char *const kSoundSteps[] = {
    "[guest] demo: sound\n",
    "[audren] effect type 3 used: slot 0 mix 0 enabled 1\n",
    "[audren] effect type 4 used: slot 1 mix 0 enabled 1\n",
    "[guest] demo: renderer started\n",
    "[guest] demo: delay and reverb on the final mix\n",
    "[guest] demo: sound ok\n",
    "[guest] demo: audio out\n",
    "[audout] opened 48000 Hz, 2 ch\n",
    "[guest] demo: audio out opened (48000 Hz, 2 channels)\n",
    "[guest] demo: 880 Hz tone released (1 buffer, 4800 frames)\n",
    "[audout] closed\n",
    "[guest] demo: audio out ok\n",
    "[guest] demo: done\n",
};

// The demo's controller, read through nn::hid as the game reads it, in order.
const char *const kInputSteps[] = {
    "[input] GetNpadStyleSet id 0\n",
    "[input] style set update event bound\n",
    "[guest] demo: controller style 1, vibration handles 3000000 3000001\n",
    "[guest] demo: buttons 0, sticks 0 0 0 0\n",
};

// The Vulkan objects, after the graphics start: made, used once and destroyed.
const char *const kVulkanObjectSteps[] = {
    "[guest] demo: 60 vsync ticks ok\n",
    "[guest] demo: the Vulkan objects\n",
    "[guest] demo: vertex buffer of 48 bytes filled\n",
    "[guest] demo: linear and optimal images with their views\n",
    "[guest] demo: render pass and framebuffer\n",
    "[gvk] pipeline cache with 0 KB of the game's\n",
    "[guest] demo: shaders and a dual-source pipeline\n",
    "[guest] demo: two descriptor sets\n",
    "[guest] demo: barrier submitted, fence waited for\n",
    "[guest] demo: Vulkan objects destroyed\n",
    "[guest] demo: done\n",
};

// The romfs movie, through the demo's own stream reader, both tracks to their ends.
const char *const kMovieSteps[] = {
    "[guest] demo: a movie\n",
    "[movie] source \"rom:/movie/demo.webm\": 13292 bytes, matroska,webm, 2 tracks, 1.0 s\n",
    "[movie] decoder vp9 configured: 320x180 0 Hz 0 ch\n",
    "[movie] decoder vorbis configured: 0x0 48000 Hz 2 ch\n",
    "[movie] decoder video stopped\n",
    "[movie] decoder audio stopped\n",
    "[guest] demo: movie 10 frames, 48704 samples\n",
    "[guest] demo: done\n",
};

// The game objects that the state readers and the run tracker follow.
const char *const kAdaptSteps[] = {
    "[pointer] the game's pointer code isn't at 7640100000: no stick pointer\n",
    "[guest] demo: save data, hero and run record laid out\n",
    "[guest] demo: star 1 won\n",
};

// The demo's motion, read through the six-axis functions: no motion source, so a level
// controller (the stick may move the pointer), then the stick's tilt on a gliding stage
// (20 degrees and 0.01 rad of pitch with the stick at rest).
const char *const kMotionSteps[] = {
    "[guest] demo: motion\n",
    "[gyro] six-axis handles: player 0, style 0x1 -> 1\n",
    "[gyro] StartSixAxisSensor 0x20003 (controller gyro: no)\n",
    "[guest] demo: six-axis level, pitch sine 10/1000, at rest 0\n",
    "[guest] demo: six-axis tilted by the stick on the gliding stage, pitch sine 351/1000\n",
    "[guest] demo: motion ok\n",
};

// The demo's frames on the game's swapchain, after everything else it does.
const char *const kFrameSteps[] = {
    "[guest] demo: frames\n",
    "[gvk] the game's swapchain: 1920x1080, format 43, 3 images, usage 0x10, present mode 2\n",
    "[guest] demo: the game's swapchain and its pass\n",
    "[guest] demo: 300 frames presented\n",
    "[guest] demo: done\n",
};

// The lines of `table` in `text`, in order; the position of the last.
size_t expect_in_order(const std::string &text, const char *const *table, size_t n) {
    size_t at = 0;
    for (size_t i = 0; i < n; i++) {
        size_t found = text.find(table[i], at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << table[i] << "\n" << text;
        if (found == std::string::npos) return at;
        at = found;
    }
    return at;
}

// A colour expected at a place of the game's 1920x1080 picture.
struct PictureColour {
    float x, y;
    int r, g, b;
};
// The window's picture (w by h, RGBA) holds each colour within `tolerance`.
void expect_colours(const uint8_t *px, uint32_t w, uint32_t h, const PictureColour *table, size_t n, int tolerance) {
    for (size_t i = 0; i < n; i++) {
        const PictureColour &q = table[i];
        const uint8_t *p = px + ((size_t)(q.y * h / 1080) * w + (size_t)(q.x * w / 1920)) * 4;
        EXPECT_NEAR(p[0], q.r, tolerance) << q.x << "," << q.y;
        EXPECT_NEAR(p[1], q.g, tolerance) << q.x << "," << q.y;
        EXPECT_NEAR(p[2], q.b, tolerance) << q.x << "," << q.y;
    }
}

TEST(DemoPlay, RunsFromBootToItsExit) {
    TempDir root;
    ProgramRun run = run_on_demo(root, {"--play"}, {"VXRECOMP_AMIIBO=0:1"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const char *steps[] = {
        "[version] Quillrun2 v0.0.1 (Linux, x86-64)\n",
        "[start] Quillrun2 v0.0.1, build ",
        "[start] started straight into the game (--play: no start screen)",
        "[pc] ",
        "[boot] the game code\n",
        "[gamelib] extracted/twd2/quillgame.dll (21 functions in 2 modules)\n",
        "loaded main  at 7640000000 ",
        "loaded sdk   at 7006000000 ",
        "relocated main ",
        "relocated sdk ",
        "main thread: prio 49, stack 0x40000, system resource size 0x800000\n",
        "init sdk (DT_INIT 7006001000, 1 init_array entries)\n",
        "init main (DT_INIT 0, 3 init_array entries)\n",
        "[guest] demo: the kernel\n",
        "[guest] demo: heap and memory map ok\n",
        "[guest] demo: events ok\n",
        "[guest] demo: mutex handed over\n",
        "[guest] demo: condition variable ok\n",
        "[guest] demo: threads ok\n",
        "[guest] demo: ticks ok\n",
        "[guest] demo: the services\n",
        "[sm] GetService demo:no\n",
        "[ipc] no HLE implementation for service 'demo:no', using logging stub\n",
        "[ipc] STUB demo:no cmd 9 (in 4 bytes, x0 a0 b0 c0) -> ok\n",
        "[guest] demo: services ok\n",
    };
    const char *const ending[] = {
        "[guest] demo: done\n",
        "ExitProcess\n",
    };
    size_t at = 0;
    for (const auto &table : {std::vector<const char *>(std::begin(steps), std::end(steps)),
                              std::vector<const char *>(std::begin(kSystemServiceSteps), std::end(kSystemServiceSteps)),
                              std::vector<const char *>(std::begin(kSdkSteps), std::end(kSdkSteps)),
                              std::vector<const char *>(std::begin(kInputSteps), std::end(kInputSteps)),
                              std::vector<const char *>(std::begin(ending), std::end(ending))})
        for (const char *step : table) {
            size_t found = run.err.find(step, at);
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << run.err;
            at = found;
        }
    // The graphics start, in its own order, between the services and the end.
    const char *graphics[] = {
        "[guest] demo: services ok\n",
        "[guest] demo: the graphics\n",
        "[gvk] vkGetInstanceProcAddr vkCreateInstance\n",
        "[gvk] vkGetInstanceProcAddr vkDemoNotAFunction: not here\n",
        "[gvk] instance for \"Quillrun2 demo\" / \"\", api 1.1\n",
        "[vk] using ",
        "[vk] window 1280x720, ",
        "[gvk] vkGetInstanceProcAddr vkCreateDevice\n",
        "[guest] demo: instance, device and queue ok\n",
        "[gvk] vkGetInstanceProcAddr vkCreateViSurfaceNN\n",
        "[guest] demo: surface ok (3 formats, 2 present modes)\n",
        "[vi] GetDisplayVsyncEvent: vsync timer started (lr ",
        "[guest] demo: 60 vsync ticks ok\n",
        "[guest] demo: done\n",
    };
    at = 0;
    for (const char *step : graphics) {
        size_t found = run.err.find(step, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << run.err;
        at = found;
    }
    // The sound and the files, each in its own order; the save stays on disk, committed.
    expect_in_order(run.err, kSoundSteps, std::size(kSoundSteps));
    expect_in_order(run.err, kFileSteps, std::size(kFileSteps));
    EXPECT_EQ(read_file(root / "user/save/twd2/save_0/progress.sav"), "stage 1 cleared, 3 stars");
    expect_in_order(run.err, kVulkanObjectSteps, std::size(kVulkanObjectSteps));
    expect_in_order(run.err, kMovieSteps, std::size(kMovieSteps));
    expect_in_order(run.err, kAdaptSteps, std::size(kAdaptSteps));
    expect_in_order(run.err, kMotionSteps, std::size(kMotionSteps));
    expect_in_order(run.err, kFrameSteps, std::size(kFrameSteps));
    EXPECT_EQ(run.err.find("FATAL"), std::string::npos) << run.err;

    // The session's file holds the same run and ends with its exit line.
    std::string text = session_logs(root);
    EXPECT_NE(text.find("[guest] demo: done\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[lm] demo: a line from the guest's logger\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[exit] the session ended"), std::string::npos) << text;
}

// Under the validation layer the objects' calls and the frames, with the frame files
// the run asks for, draw no message from it.
TEST(DemoPlay, VulkanObjectsPassValidation) {
    TempDir root;
    ProgramRun run = run_on_demo(root, {"--play"},
                                 {"VXRECOMP_VK_VALIDATION=1", "VXRECOMP_SHOT_AT=3,120", "VXRECOMP_SHOT_DIR=" + (root / "shots")});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    for (const char *name : {"shots/frame_00003.png", "shots/frame_00120.png"}) {
        uint32_t w = 0, h = 0;
        char error[128];
        uint8_t *px = png_load((root / name).c_str(), &w, &h, error, sizeof error);
        EXPECT_NE(px, nullptr) << name << ": " << error;
        free(px);
    }
    if (run.err.find("[vk] validation on\n") == std::string::npos) GTEST_SKIP() << "no validation layer";
    size_t from = run.err.find("[guest] demo: the Vulkan objects\n");
    size_t to = run.err.find("[guest] demo: done\n");
    ASSERT_NE(from, std::string::npos) << run.err;
    ASSERT_NE(to, std::string::npos) << run.err;
    std::string objects = run.err.substr(from, to - from);
    EXPECT_EQ(objects.find("Validation"), std::string::npos) << objects;
    EXPECT_EQ(objects.find("VUID"), std::string::npos) << objects;
}

// Frame generation at 120 pictures a second (the settings' frame_rate): each frame's
// in-between picture, saved beside the frame's own as "frame_N_1.png", shows the world's
// square (which moves 100 pixels a frame along the band at y 990) halfway between its
// places of the frame before and of this frame, and everything else as the frame's own
// picture; the square's jump back to the left edge is not followed; rendered at twice the
// game's size the picture is drawn at that size too; with VXRECOMP_BETWEEN_WHOLE the
// in-between picture is the frame's own. The runs under the validation layer draw no
// message from it. The windows are whole multiples of the game's size, so that the
// pictures hold the game's pixels.
TEST(DemoPlay, InBetweenPicturesMoveTheWorldsSquareHalfway) {
    struct Shot {
        uint64_t frame;
        int own_x, between_x; // the square's left edge in each picture, in the game's pixels
    };
    struct Case {
        const char *what;
        const char *window;
        int factor;
        std::vector<std::string> env;
        std::vector<Shot> shots;
    } cases[] = {
        // Frame N is the demo's frame N - 1, its square at (N - 1) x 100 mod 1800.
        {"halfway", "1920x1080", 1, {"VXRECOMP_VK_VALIDATION=1", "VXRECOMP_SHOT_AT=10,19"}, {{10, 900, 850}, {19, 0, 0}}},
        {"rendered at twice the size", "3840x2160", 2, {"VXRECOMP_VK_VALIDATION=1", "VXRECOMP_SHOT_AT=10"},
         {{10, 900, 850}}},
        {"the game's own state", "1920x1080", 1, {"VXRECOMP_BETWEEN_WHOLE=1", "VXRECOMP_SHOT_AT=10"}, {{10, 900, 900}}},
    };
    struct Picture {
        uint8_t *px = nullptr;
        uint32_t w = 0, h = 0;
        ~Picture() { free(px); }
        const uint8_t *at(int x, int y) const { return px + ((size_t)y * w + (size_t)x) * 4; }
        bool yellow(int x, int y) const { return at(x, y)[0] == 255 && at(x, y)[1] == 255 && at(x, y)[2] == 0; }
        bool black(int x, int y) const { return !at(x, y)[0] && !at(x, y)[1] && !at(x, y)[2]; }
    };
    // The square's 64 columns from game pixel `x` (f window pixels each): yellow along a
    // row of its lower half and black at its top left quarter, and neither on either side.
    auto expect_square = [](const Picture &p, int f, int x, const std::string &what) {
        for (int game_y : {1000, 1040}) {
            int y = game_y * f, first = x * f, half = (x + 32) * f, last = (x + 64) * f - 1;
            bool top = game_y < 990 + 32;
            EXPECT_TRUE(top ? p.black(first, y) : p.yellow(first, y)) << what << ": " << first << "," << y;
            EXPECT_TRUE(top ? p.black(half - 1, y) : p.yellow(half - 1, y)) << what << ": " << half - 1 << "," << y;
            EXPECT_TRUE(p.yellow(half, y) && p.yellow(last, y)) << what << ": " << half << "," << y;
            if (x > 0) {
                EXPECT_FALSE(p.yellow(first - 1, y) || p.black(first - 1, y)) << what << ": " << first - 1 << "," << y;
            }
            EXPECT_FALSE(p.yellow(last + 1, y) || p.black(last + 1, y)) << what << ": " << last + 1 << "," << y;
        }
    };
    for (const Case &c : cases) {
        TempDir root;
        std::string ini = root / "quill-test.ini";
        write_file(ini, "frame_rate=120\n");
        std::vector<std::string> env = {"VXRECOMP_SETTINGS=" + ini, std::string("VXRECOMP_WINDOW=") + c.window,
                                        "VXRECOMP_SHOT_BETWEEN=1", "VXRECOMP_SHOT_DIR=" + (root / "shots")};
        env.insert(env.end(), c.env.begin(), c.env.end());
        // The run ends at the frame after the last shot.
        env.push_back("VXRECOMP_WINDOW_SHOT=" + std::to_string(c.shots.back().frame + 1));
        env.push_back("VXRECOMP_EXIT_AFTER_SHOT=1");
        env.push_back("VXRECOMP_SHOT_PATH=" + (root / "last.png"));
        ProgramRun run = run_on_demo(root, {"--play"}, env);
        ASSERT_EQ(run.exit_code, 0) << c.what << "\n" << run.err;
        EXPECT_NE(run.err.find("[between] 120 pictures a second\n"), std::string::npos) << c.what << "\n" << run.err;
        for (const Shot &shot : c.shots) {
            std::string name = root / ("shots/frame_" + std::string(5 - std::to_string(shot.frame).size(), '0') +
                                       std::to_string(shot.frame));
            std::string what = std::string(c.what) + ", frame " + std::to_string(shot.frame);
            Picture own, between;
            char error[128];
            own.px = png_load((name + ".png").c_str(), &own.w, &own.h, error, sizeof error);
            ASSERT_NE(own.px, nullptr) << what << ": " << error;
            between.px = png_load((name + "_1.png").c_str(), &between.w, &between.h, error, sizeof error);
            ASSERT_NE(between.px, nullptr) << what << ": no in-between picture: " << error;
            ASSERT_EQ(own.w, 1920u * c.factor) << what;
            ASSERT_EQ(own.h, 1080u * c.factor) << what;
            ASSERT_EQ(between.w, own.w) << what;
            ASSERT_EQ(between.h, own.h) << what;
            expect_square(own, c.factor, shot.own_x, what + ", its own picture");
            expect_square(between, c.factor, shot.between_x, what + ", the in-between picture");
            // Above the square's band the pictures are the same: the replay draws what the game drew.
            EXPECT_EQ(memcmp(own.px, between.px, (size_t)own.w * 990 * c.factor * 4), 0) << what;
            if (shot.own_x == shot.between_x) {
                EXPECT_EQ(memcmp(own.px, between.px, (size_t)own.w * own.h * 4), 0) << what;
            }
        }
        if (run.err.find("[vk] validation on\n") != std::string::npos) {
            EXPECT_EQ(run.err.find("Validation"), std::string::npos) << c.what << "\n" << run.err;
            EXPECT_EQ(run.err.find("VUID"), std::string::npos) << c.what << "\n" << run.err;
        }
    }
}

// The window's picture at frame 5, the run ending after it: the game's four quadrants
// fill the 16:9 window, in the bytes the game wrote, with its textured square.
TEST(DemoPlay, WindowShotHoldsTheFourQuadrants) {
    TempDir root;
    ProgramRun run = run_on_demo(root, {"--play"},
                                 {"VXRECOMP_WINDOW_SHOT=5", "VXRECOMP_EXIT_AFTER_SHOT=1",
                                  "VXRECOMP_SHOT_PATH=" + (root / "window.png")});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("[exit] the session ended (a test's shot was taken)"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("demo: 300 frames presented"), std::string::npos) << "the run went on after the shot";
    uint32_t w = 0, h = 0;
    char error[128];
    uint8_t *px = png_load((root / "window.png").c_str(), &w, &h, error, sizeof error);
    ASSERT_NE(px, nullptr) << error;
    const PictureColour quadrants[] = {{480, 270, 255, 0, 0}, {1440, 270, 0, 255, 0}, {480, 810, 0, 0, 255},
                                       {1440, 810, 255, 255, 255}};
    expect_colours(px, w, h, quadrants, std::size(quadrants), 0);
    // Frame 5 drew the textured square at x 32 of 1920 on the centre row: its yellow
    // lower right quarter at (80, 556) of the game's picture, its black corner at (40, 516).
    auto at = [&](double gx, double gy) { return px + ((size_t)(gy * h / 1080) * w + (size_t)(gx * w / 1920)) * 4; };
    EXPECT_EQ(at(80, 556)[0], 255);
    EXPECT_EQ(at(80, 556)[1], 255);
    EXPECT_EQ(at(80, 556)[2], 0);
    EXPECT_EQ(at(40, 516)[0], 0);
    EXPECT_EQ(at(40, 516)[1], 0);
    free(px);
}

// The demo's black quad one pixel wide, in the window's picture at frame 5. In a window
// twice the game's size the game renders at that size: the quad is two pixels wide and
// its edge moves at most one pixel a row (upscaling a 1080-line picture would give
// steps of two rows and two pixels); at the game's own size nothing is scaled.
TEST(DemoPlay, ThinQuadIsRenderedAtTheWindowsResolution) {
    struct {
        const char *window;
        uint32_t w, h;
        int factor;
        const char *scale_line; // null: none is logged
    } cases[] = {
        {"3840x2160", 3840, 2160, 2,
         "[scale] rendering at 3840x2160 (2.00x, 2.00x the game's; the picture is 3840x2160 in the window)\n"},
        {"1920x1080", 1920, 1080, 1, nullptr},
    };
    for (auto &c : cases) {
        TempDir root;
        ProgramRun run = run_on_demo(root, {"--play"},
                                     {std::string("VXRECOMP_WINDOW=") + c.window, "VXRECOMP_WINDOW_SHOT=5",
                                      "VXRECOMP_EXIT_AFTER_SHOT=1", "VXRECOMP_SHOT_PATH=" + (root / "window.png")});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        if (c.scale_line) EXPECT_NE(run.err.find(c.scale_line), std::string::npos) << run.err;
        else EXPECT_EQ(run.err.find("[scale] rendering at"), std::string::npos) << run.err;
        uint32_t w = 0, h = 0;
        char error[128];
        uint8_t *px = png_load((root / "window.png").c_str(), &w, &h, error, sizeof error);
        ASSERT_NE(px, nullptr) << error;
        ASSERT_EQ(w, c.w);
        ASSERT_EQ(h, c.h);
        // The quad's left edge runs from (300, 150) to (900, 950) of the game's picture.
        int f = c.factor, last_start = -1, widest = 0, narrowest = 1 << 30, largest_step = 0;
        for (int y = 200 * f; y < 900 * f; y++) {
            double edge = f * (300 + 0.75 * ((y + 0.5) / f - 150));
            int start = -1, width = 0;
            for (int x = (int)edge - 8; x < (int)edge + 8; x++) {
                const uint8_t *p = px + ((size_t)y * w + x) * 4;
                if (p[0] || p[1] || p[2]) continue;
                if (start < 0) start = x;
                width++;
            }
            ASSERT_GE(start, 0) << c.window << ": no quad in row " << y;
            widest = std::max(widest, width);
            narrowest = std::min(narrowest, width);
            if (last_start >= 0) largest_step = std::max(largest_step, start - last_start);
            last_start = start;
        }
        EXPECT_EQ(widest, f) << c.window;
        EXPECT_EQ(narrowest, f) << c.window;
        EXPECT_EQ(largest_step, 1) << c.window;
        free(px);
    }
}

// The demo's star, won a second into its frames, is new to the achievements: its
// achievement is earned into the game's file, and its popup covers the top centre of
// the window's picture at frame 90 (over the red and the green quadrant alike).
TEST(DemoPlay, TheWonStarEarnsItsAchievementWithItsPopup) {
    TempDir root;
    ProgramRun run = run_on_demo(root, {"--play"},
                                 {"VXRECOMP_ACHIEVEMENTS=1", "VXRECOMP_WINDOW_SHOT=90", "VXRECOMP_EXIT_AFTER_SHOT=1",
                                  "VXRECOMP_SHOT_PATH=" + (root / "window.png")});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The run tracker follows the demo's stage from its place line to the clear.
    const char *const earned[] = {"[guest] demo: frames\n",
                                  "[achievement] a run: W1S01Zorrel, star 1\n",
                                  "[state] Game, W1S01Zorrel, star 1\n",
                                  "[guest] demo: star 1 won\n",
                                  "[achievement] a clear: W1S01Zorrel star 1, 1.0 s, jumps 0 spins 0 deaths 0 hits 0, "
                                  "modes 0x1 (now 0), health 3, glint bits 12 coins 0 purple 0\n",
                                  "[achievement] earned \"First Star\" (seen in play)\n"};
    expect_in_order(run.err, earned, std::size(earned));
    std::string file = read_file(root / "achievements-twd2.txt");
    EXPECT_NE(file.find("\nfirst_star "), std::string::npos) << file;

    uint32_t w = 0, h = 0;
    char error[128];
    uint8_t *px = png_load((root / "window.png").c_str(), &w, &h, error, sizeof error);
    ASSERT_NE(px, nullptr) << error;
    // The star is won at frame 60; paced frames put frame 90 at least half a second
    // later, past the note's fade-in, and a slow machine still far from its fade-out.
    // In the units of the 1920x1080 canvas the note spans y 34 to 142; its fill is
    // (6, 22, 52) at alpha 235 over the game's picture.
    const PictureColour points[] = {
        {860, 134, 26, 20, 48},  // the note over red
        {1060, 134, 6, 40, 48},  // the note over green
        {860, 200, 255, 0, 0},   // below it, the game's own picture
        {1060, 200, 0, 255, 0},
    };
    expect_colours(px, w, h, points, std::size(points), 6);
    free(px);
}

// The demo's texture pack and prompt texture, in the order the run meets them: the
// button known at its upload, the pack indexed at the first copy, the square matched at
// the frames' first and its pack picture loaded.
const char *const kTexpackSteps[] = {
    "[guest] demo: a prompt texture\n",
    "[prompts] a 48x48 texture of the game's is prompt texture 17\n",
    "[texpack] mods/twd2/demo-pack: 1 textures for Dolphin (of formats this can match: ",
    "[guest] demo: prompt texture uploaded\n",
    "[guest] demo: frames\n",
    "[texpack] a 64x64 texture of the game's is mods/twd2/demo-pack/tex1_64x64_dc95bff57351be2f_6.png's\n",
    "[texpack] mods/twd2/demo-pack/tex1_64x64_dc95bff57351be2f_6.png: 256x256, 9 levels (Vulkan format 37), ready in ",
};

// With the demo's pack in its data root, the window's picture at frame 201 shows the
// square (at x 1600 of 1920) in the pack's colours: its top left quarter magenta where
// the game's is black, the rest cyan where the game's is yellow.
TEST(DemoPlay, TheTexturePackReplacesTheSquare) {
    TempDir root;
    std::filesystem::copy(QUILL_BINARY_DIR "/demo-root/mods", root / "mods",
                          std::filesystem::copy_options::recursive);
    ProgramRun run = run_on_demo(root, {"--play"},
                                 {"VXRECOMP_WINDOW_SHOT=201", "VXRECOMP_EXIT_AFTER_SHOT=1",
                                  "VXRECOMP_SHOT_PATH=" + (root / "window.png")});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    expect_in_order(run.err, kTexpackSteps, std::size(kTexpackSteps));
    uint32_t w = 0, h = 0;
    char error[128];
    uint8_t *px = png_load((root / "window.png").c_str(), &w, &h, error, sizeof error);
    ASSERT_NE(px, nullptr) << error;
    const PictureColour points[] = {
        {1616, 524, 255, 0, 255},  // the pack's magenta quarter
        {1648, 524, 0, 255, 255},
        {1616, 556, 0, 255, 255},
        {1648, 556, 0, 255, 255},
    };
    expect_colours(px, w, h, points, std::size(points), 0);
    free(px);
}

// Scripted input reaches the game's frames: A pressed at frame 30 for 5 frames is read
// by the demo's own reads, and a host-input shot writes its picture under "build/".
TEST(DemoPlay, ScriptedButtonAndShotDuringTheFrames) {
    TempDir root;
    // The run works in its data root, where the script's shot lands.
    ProgramRun run = run_on_demo(root, {"--play"}, {"VXRECOMP_INPUT=30:A:5", "VXRECOMP_HOST_INPUT=10:shot:title"});
    std::string shot = root / "build/title.png";
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const char *const pressed[] = {"[guest] demo: frame 30: buttons 1\n", "[guest] demo: frame 35: buttons 0\n",
                                   "[guest] demo: 300 frames presented\n"};
    expect_in_order(run.err, pressed, std::size(pressed));
    uint32_t w = 0, h = 0;
    char error[128];
    uint8_t *px = png_load(shot.c_str(), &w, &h, error, sizeof error);
    EXPECT_NE(px, nullptr) << shot << ": " << error;
    free(px);
}

// VXRECOMP_MENU_AT opens the in-game menu at frame 20 (frame 19 is still the game's
// alone): the game is held inside that present while the last picture is shown again
// under the dimmed settings box (the re-shows are numbered from 10,000,000 and count no
// frame); the scripted keys step to the Video page and change its first row, the frame
// rate, which the settings file then holds; the Back of the menu's 40th frame closes it,
// and only then does the game reach its frame 30.
const char *const kMenuSteps[] = {
    "[menu] opened\n",
    "[menu] closed\n",
    "[guest] demo: frame 30: buttons 1\n",
    "[guest] demo: 300 frames presented\n",
    "[guest] demo: done\n",
};

TEST(DemoPlay, MenuAtItsFrameHoldsTheGameUntilScriptedKeysCloseIt) {
    TempDir root;
    ProgramRun run = run_on_demo(root, {"--play"},
                                 {"VXRECOMP_MENU_AT=20", "VXRECOMP_UI_KEYS=3:tabright,5:right,40:back",
                                  "VXRECOMP_INPUT=30:A:5", "VXRECOMP_SHOT_AT=19,10000010",
                                  "VXRECOMP_SHOT_DIR=" + (root / "shots"), "VXRECOMP_SETTINGS=" + (root / "menu.ini")});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    expect_in_order(run.err, kMenuSteps, std::size(kMenuSteps));
    std::string settings = read_file(root / "menu.ini");
    EXPECT_NE(settings.find("frame_rate = "), std::string::npos) << settings;
    EXPECT_EQ(settings.find("frame_rate = 60\n"), std::string::npos) << "the Video page's first row stepped";
    EXPECT_EQ(run.err.find("[menu] opened\n", run.err.find("[menu] opened\n") + 1), std::string::npos)
        << "opened twice";
    uint32_t w = 0, h = 0;
    char error[128];
    uint8_t *px = png_load((root / "shots/frame_10000010.png").c_str(), &w, &h, error, sizeof error);
    ASSERT_NE(px, nullptr) << error;
    uint8_t *plain = png_load((root / "shots/frame_00019.png").c_str(), &w, &h, error, sizeof error);
    ASSERT_NE(plain, nullptr) << error;
    // The corner, outside the box: the red quadrant dimmed towards (0, 8, 30).
    const uint8_t *corner = px + ((size_t)4 * w + 4) * 4;
    EXPECT_GT(corner[0], 100);
    EXPECT_LT(corner[0], 170);
    EXPECT_LT(corner[1], 30);
    EXPECT_LT(corner[2], 40);
    EXPECT_EQ(plain[((size_t)4 * w + 4) * 4], 255); // the frame shown before the menu opened
    // Over the red quadrant, inside the box: the box's blue-green over the dimmed red.
    const uint8_t *box = px + ((size_t)(h * 250 / 720) * w + w * 400 / 1280) * 4;
    EXPECT_GT(box[1], 60);
    EXPECT_GT(box[2], 60);
    free(px);
    free(plain);
}

} // namespace
