// Prompt replacement on lavapipe with a test table: an atlas recognised at upload and
// redrawn after the next frame exactly as the CPU signs draw it, the log line of a
// change of controller, more textures than a frame's budget, an image destroyed with an
// upload in flight, the dump of unknown textures, and when a picture keeps the game's.
#include "vk/prompts.h"


#include "guest_upload.h"
#include "settings.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes picture(uint32_t w, uint32_t h, uint8_t seed) {
    Bytes p((size_t)w * h * 4);
    for (size_t i = 0; i < p.size(); i++) p[i] = (uint8_t)(i * 7 + seed);
    return p;
}

int count_of(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

class Prompts : public testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(vk_headless_init()) << "no Vulkan device (mesa-vulkan-drivers)"; }
    void SetUp() override {
        atlas = picture(256, 256, 1);
        table = *prompts_content();
        table.atlases[0] = {prompts_hash(atlas.data(), 256 * 256), 0, 0};
        // Page 0: cells 1, 2 and 4 with codes a, b and the left stick.
        memset(table.cells, 0, sizeof table.cells);
        table.cells[0][0] = {1, 0}, table.cells[0][1] = {2, 1}, table.cells[0][2] = {4, 32};
        prompts_content_override(&table);
        g_settings.button_icons = 0;
        // A preempted test thread must not look like a frame out of time.
        prompts_set_budget(UINT64_MAX);
    }
    void TearDown() override {
        prompts_content_override(nullptr);
        prompts_set_budget(1500000);
    }

    GuestUpload upload_atlas() {
        GuestUpload u = guest_upload_make(atlas, 256, 256);
        VkImageCopy r = guest_upload_whole(256, 256);
        vk_prompts_upload(u.src, u.dst, &r);
        return u;
    }

    Bytes atlas;
    PromptContent table;
};

TEST_F(Prompts, AtlasRedrawnAfterTheNextFrameAsTheSignsDrawIt) {
    GuestUpload u = upload_atlas();
    ASSERT_EQ(prompts_image_row(u.dst), 0);
    g_settings.button_icons = 3;
    testing::internal::CaptureStderr();
    vk_prompts_frame();
    vk_prompts_frame();
    g_settings.button_icons = 3;
    vk_prompts_frame();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "[prompts] a PlayStation controller's buttons\n"), 1) << log;

    SignState st;
    signs_state(&st);
    Bytes want = atlas;
    for (const PromptCell &e : {table.cells[0][0], table.cells[0][1], table.cells[0][2]}) {
        SignCanvas c = {want.data(), 256, 256, 1, 83.f * (e.cell % 3), 85.f * (e.cell / 3), 0};
        sign_draw(&c, &st, e.code, prompts_game_cell, (void *)(intptr_t)0);
    }
    ASSERT_NE(want, atlas);  // the cells were drawn
    Bytes got = guest_upload_read(u.dst->image, 256, 256);
    EXPECT_EQ(got, want);
    // Cell 0 is not listed: it keeps the game's pixels.
    EXPECT_EQ(0, memcmp(&got[0], &atlas[0], 83 * 4));

    // A whole copy of other pixels takes the image out of the table.
    Bytes other = picture(256, 256, 9);
    GuestUpload o = guest_upload_make(other, 256, 256);
    VkImageCopy r = guest_upload_whole(256, 256);
    vk_prompts_upload(o.src, u.dst, &r);
    EXPECT_EQ(prompts_image_row(u.dst), -1);
}

TEST_F(Prompts, MoreThanTheBudgetIsSpreadOverFrames) {
    // With time to spare, the count of four a frame limits.
    std::vector<GuestUpload> images;
    for (int i = 0; i < 6; i++) images.push_back(upload_atlas());
    vk_prompts_frame();
    EXPECT_EQ(prompts_last_uploads(), 4);
    vk_prompts_frame();
    EXPECT_EQ(prompts_last_uploads(), 2);
    vk_prompts_frame();
    EXPECT_EQ(prompts_last_uploads(), 0);
    // With the frame's time spent, the walk stops and the stale textures wait.
    prompts_set_budget(1);
    g_settings.button_icons = 2;
    vk_prompts_frame();
    EXPECT_EQ(prompts_last_uploads(), 0);
    prompts_set_budget(UINT64_MAX);
    vk_prompts_frame();
    EXPECT_EQ(prompts_last_uploads(), 4);
    vk_prompts_frame();
    EXPECT_EQ(prompts_last_uploads(), 2);
    // Destroyed with its upload in flight: the call waits for it, so the image can go.
    for (GuestUpload &u : images) {
        vk_prompts_image_gone(u.dst);
        EXPECT_EQ(prompts_image_row(u.dst), -1);
        vkDestroyImage(g_vk.dev, u.dst->image, NULL);
    }
    g_settings.button_icons = 1;
    vk_prompts_frame();
    EXPECT_EQ(prompts_last_uploads(), 0);
}

TEST_F(Prompts, UnknownTexturesOfKnownSizesAreDumped) {
    TempDir dir;
    setenv("VXRECOMP_PROMPTS_SEE", dir.path().c_str(), 1);
    Bytes button = picture(96, 96, 3);
    GuestUpload b = guest_upload_make(button, 96, 96);
    VkImageCopy r = guest_upload_whole(96, 96);
    vk_prompts_upload(b.src, b.dst, &r);
    char name[64];
    snprintf(name, sizeof name, "/96x96_%016llx.png", (unsigned long long)prompts_hash(button.data(), 96 * 96));
    EXPECT_EQ(access((dir.path() + name).c_str(), F_OK), 0);
    EXPECT_EQ(prompts_image_row(b.dst), -1);
    // Atlases are never dumped; a size no row has is not looked at.
    Bytes unknown = picture(256, 256, 5), odd = picture(50, 50, 5);
    GuestUpload a = guest_upload_make(unknown, 256, 256), c = guest_upload_make(odd, 50, 50);
    r = guest_upload_whole(256, 256);
    vk_prompts_upload(a.src, a.dst, &r);
    r = guest_upload_whole(50, 50);
    vk_prompts_upload(c.src, c.dst, &r);
    EXPECT_EQ(system(("test $(ls '" + dir.path() + "' | wc -l) -eq 1").c_str()), 0);
}

TEST(SignPicture, KeepsTheGamesPixelsWhereItsOwnShowTheRightThing) {
    Bytes px(307 * 461 * 4, 0x33);
    SignCanvas c = {px.data(), 307, 461, 1, 0, 0, 0};
    SignState st = {};
    st.shown = st.pad = SIGN_SWITCH;
    for (int type = 0; type < 4; type++) EXPECT_FALSE(sign_picture(&c, &st, type, -1, 0, 0x00AFFF));
    EXPECT_FALSE(sign_picture(&c, &st, 4, 0, 0, 0x00AFFF));  // the stick does not tilt
    st.gyro_on = 1;
    EXPECT_FALSE(sign_picture(&c, &st, 6, -1, 0, 0x00AFFF));
    EXPECT_EQ(px[0], 0x33);
    st.stick_tilts = 1;
    EXPECT_TRUE(sign_picture(&c, &st, 4, SIGN_LEFT, 0, 0x00AFFF));
    EXPECT_EQ(px[0], 0xB0); EXPECT_EQ(px[1], 0xD8); EXPECT_EQ(px[2], 0xFF);
    st.shown = SIGN_KEYS;
    Bytes small(112 * 304 * 4, 0x33);
    SignCanvas s = {small.data(), 112, 304, 1, 0, 0, 0};
    EXPECT_TRUE(sign_picture(&s, &st, 0, -1, 0, 0x00AFFF));
    EXPECT_EQ(small[0], 0);  // cleared
}

}  // namespace
