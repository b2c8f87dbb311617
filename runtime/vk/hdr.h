/* HDR output: when the window's swapchain is HDR10 (PQ, BT.2020), everything draws
 * into an FP16 picture of the window's size as it would for SDR, and an output pass at
 * the end of each window frame converts that picture into the swapchain image. It owns
 * that picture, the output pass and its pipeline, the display's metadata, the game
 * picture's highlight boost and the conversion of HDR screenshots back to 8 bits. */
#ifndef QUILL_VK_HDR_H
#define QUILL_VK_HDR_H

#include <stdbool.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- With the window ------------------------------------------------------------------ */

/* R16G16B16A16_SFLOAT: the window pass's format under HDR. */
VkFormat vk_hdr_format(void);
/* The FP16 picture's framebuffer, on which the window pass begins under HDR. */
VkFramebuffer vk_hdr_framebuffer(void);
/* The output pass, on which the swapchain images' framebuffers are made under HDR. */
VkRenderPass vk_hdr_out_pass(void);
/* At each HDR swapchain build (the device idle, g_vk.pass the FP16 window pass): makes
 * the pass and pipeline for `format` (the swapchain's) and the FP16 picture at the new
 * size. Failures are fatal. */
void vk_hdr_window(VkFormat format, uint32_t width, uint32_t height);
/* Gives the mastering display's metadata to the window swapchain (nothing without the
 * driver's call or a swapchain). */
void vk_hdr_metadata(void);
/* The present shader's first two push constants: the boost over SDR white and the
 * brightness it starts from. */
void vk_hdr_show(float out[2]);
/* The output pass into a swapchain image's framebuffer, at the end of a window frame;
 * sends the metadata again when hdr_peak or hdr_white changed. */
void vk_hdr_finish(VkCommandBuffer cb, VkFramebuffer framebuffer);
/* Turns `count` read-back pixels of the HDR swapchain (32 bits each) into RGBA8, in
 * place, and logs the brightest light found. */
void vk_hdr_to_png(uint8_t *pixels, uint64_t count);

/* ---- Rules, as plain functions ------------------------------------------------------------ */

/* The HDR swapchain format among those a surface offers: the first A2B10G10R10 or
 * A2R10G10B10 in the HDR10 colour space (in any colour space when `forced`); false when
 * there is none. */
bool vk_hdr_pick(const VkSurfaceFormatKHR *formats, uint32_t count, bool forced, VkSurfaceFormatKHR *out);
/* {over, from} for the present shader: over = (peak / white - 1) x boost, not below 0,
 * and 0 with HDR off; from = 0.72. */
void vk_hdr_boost(bool on, float peak, float white, float boost, float out[2]);
/* The light in nits that the output pass gives a colour of the FP16 picture (BT.709,
 * before the change of primaries): its 2.2 power times white, limited to the peak at
 * its brightest channel with the hue kept. */
void vk_hdr_light(const float colour[3], float white, float peak, float nits[3]);
/* SMPTE ST 2084 (PQ): nits (0 to 10000) to the code value 0..1, and back. */
float vk_hdr_pq(float nits);
float vk_hdr_pq_nits(float code);

/* The metadata call's seam: `fn` takes the place of the driver's vkSetHdrMetadataEXT
 * (null: none). For tests. */
void vk_hdr_metadata_call(PFN_vkSetHdrMetadataEXT fn);

#ifdef __cplusplus
}
#endif
#endif
