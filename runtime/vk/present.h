/* The game's swapchain and its presentation: the virtual swapchain the game renders
 * into (ordinary device images behind one fixed handle), the pacing of the game on its
 * frame grid, and the show step that draws the game's picture into the window,
 * letterboxed and cropped, with the shots the test runs ask for. It owns the present
 * counter, the frame clock of much of the program. The rules are plain functions. */
#ifndef QUILL_VK_PRESENT_H
#define QUILL_VK_PRESENT_H

#include <stdbool.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The handle the game gets for its swapchain: "SWAPCHN" from the highest byte, then 1. */
#define VK_GAME_SWAPCHAIN 0x5357415043484e01ull
/* One game frame at speed 1, in ns. */
#define VK_FRAME_NS 16666667ull

/* Frames presented so far; any thread may read it. */
uint64_t renderer_present_count(void);
uint64_t vk_frame_counter(void);
/* The game picture's place in the window, fractions {x, y, w, h}; {0, 0, 1, 1} before
 * the first show. */
void vk_game_rect(float out[4]);
/* Pictures shown a second, measured every 0.5 s. */
double vk_shown_rate(void);
/* Shows the last presented picture again (while the menu holds the game). */
void vk_guest_represent(void);

/* ---- Rules ---------------------------------------------------------------------------------- */

/* The period of one frame at `speed`; 0 for a speed of 0 (a skip: no waiting). */
uint64_t vk_pace_period(unsigned speed);
/* The deadline of a present at `now` with the stored next deadline `*next` (0 at
 * first), which it advances: on the grid while the game keeps up, restarted from now
 * when it is more than one period late, now when uncapped or the period is 0. */
uint64_t vk_pace_deadline(uint64_t now, uint64_t *next, uint64_t period, bool uncapped);

/* The pictures of game frame k0 at `rate` pictures a second: their phases (0 < p <= 1
 * of a frame) and show offsets from the frame's deadline in ns; at most 8, the count
 * returned. */
uint32_t vk_between_schedule(uint64_t k0, uint32_t rate, float phases[8], int64_t offsets[8]);

/* The letterbox of a gw x gh picture of shape `aspect` in a W x H window, with the
 * guest layer's crop: the game rectangle (fractions), the viewport {x, y, w, h} and
 * the scissor {x, y, w, h}. */
typedef struct VkShowPlace {
    float rect[4];
    float viewport[4];
    int32_t scissor[4];
} VkShowPlace;
VkShowPlace vk_show_place(uint32_t W, uint32_t H, uint32_t gw, uint32_t gh, float aspect, uint64_t crop);

/* A pipeline that draws one triangle covering the target from the vertex index alone
 * (no vertex input, dynamic viewport and scissor, no blending); failure is fatal. */
typedef struct VkScreenPipelineInfo {
    VkPipelineShaderStageCreateInfo stages[2];
    VkPipelineVertexInputStateCreateInfo vi;
    VkPipelineInputAssemblyStateCreateInfo ia;
    VkPipelineViewportStateCreateInfo vp;
    VkPipelineRasterizationStateCreateInfo rs;
    VkPipelineMultisampleStateCreateInfo ms;
    VkPipelineColorBlendAttachmentState blend;
    VkPipelineColorBlendStateCreateInfo cbs;
    VkDynamicState dyn[2];
    VkPipelineDynamicStateCreateInfo ds;
    VkGraphicsPipelineCreateInfo info; /* points into the record */
} VkScreenPipelineInfo;
/* The GLSL vertex shader it is drawn with: the triangle from the vertex index alone. */
const char *vk_screen_vertex_glsl(void);
/* Its create info, for a caller that changes a state (the vertex input) or makes it
 * through another call. */
void vk_screen_pipeline_info(VkScreenPipelineInfo *p, VkPipelineLayout layout, VkRenderPass pass, VkShaderModule vs,
                             VkShaderModule fs);
VkPipeline vk_screen_pipeline(VkPipelineLayout layout, VkRenderPass pass, VkShaderModule vs, VkShaderModule fs,
                              VkPipelineCache cache);

/* ---- Frame generation's side ---------------------------------------------------------------- */

/* What the generated path takes from frame generation: whether it runs, its pictures a
 * second, the frame's in-between pictures drawn for the phases (out[i] a picture's index,
 * negative for none; the entry keeps the frame's tape itself), a picture's view, and
 * forgetting the last frame. Null entries: frame generation off (60 a second). */
typedef struct VkBetweenSource {
    bool (*on)(void);
    int32_t (*rate)(void);
    void (*frame)(VkFormat format, const float *phases, uint32_t n, int32_t *out);
    VkImageView (*picture)(int32_t index);
    void (*forget)(void);
} VkBetweenSource;
/* Frame generation's own functions serve from the start; a test hands its own here
 * (copied; null: off). */
void vk_present_between(const VkBetweenSource *source);

/* The presenter ring: requests queued and requests the presenter is done with. */
void vk_presenter_counts(uint64_t *posted, uint64_t *shown);

/* The clock seam: what pacing reads and sleeps on (null restores plat_now_ns and
 * plat_sleep_until_ns). For tests. */
void vk_present_clock(uint64_t (*now)(void), void (*sleep_until)(uint64_t));
/* For tests: called with each picture as it reaches the show step (its frame, its place
 * in the frame's list, its view, its show time and the time it got there); null: none. */
typedef void (*VkShowSeen)(uint64_t frame, uint32_t between, VkImageView view, uint64_t show_at, uint64_t now);
void vk_present_seen(VkShowSeen seen);

#ifdef __cplusplus
}
#endif
#endif
