/* The menus' drawing on the host device: Dear ImGui's draw lists recorded into a window
 * frame by the program's own small renderer (one pipeline; every draw binds its own
 * texture), and the RGBA8 textures that the front end makes for ImGui to draw (its
 * pictures, the sign atlas, the sky) and updates in part later. Textures live for the
 * process. */
#ifndef QUILL_VK_MENU_TEXTURES_H
#define QUILL_VK_MENU_TEXTURES_H

#include <imgui.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

/* Starts the renderer once for the current ImGui context (its font texture uploaded);
 * true at once when that context already has a renderer. False, with a log line, when
 * it cannot start (no device). */
bool vk_imgui_init();
/* A texture from width x height RGBA8 pixels (rows packed); 0 on failure. */
ImTextureID vk_imgui_texture(const uint8_t *rgba, int width, int height);
/* Replaces the rectangle (x, y, width, height) of texture `id`; an id never made here,
 * or a rectangle that does not lie inside the texture, changes nothing. */
void vk_imgui_texture_part(ImTextureID id, const uint8_t *rgba, int x, int y, int width, int height);
/* Records the draw data into a command buffer inside the window pass. */
void vk_imgui_render(ImDrawData *data, VkCommandBuffer cb);

#endif
