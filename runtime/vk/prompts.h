/* Prompt replacement: the game's button-prompt textures (sign atlases, round buttons
 * and tutorial pictures) are recognised by their size and a hash of their pixels when
 * the game uploads them, and redrawn with the program's own button signs whenever what
 * the signs show changes, a few textures a frame, straight into the game's images.
 * Which textures those are is the game's data: one table, which a test may replace.
 * Owns the kept copies of the game's pixels, the image table and four upload slots. */
#ifndef QUILL_VK_PROMPTS_H
#define QUILL_VK_PROMPTS_H

#include <stdbool.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

#include "vk/guest_map.h"
#include "vk/signs.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PROMPT_ATLASES 12
#define PROMPT_BUTTONS 6
#define PROMPT_PICTURES 27
#define PROMPT_ROWS 45
#define PROMPT_IMAGES 96
#define PROMPT_LARGEST (307 * 461 * 4)

typedef struct PromptAtlas {
    uint64_t hash;
    uint8_t variant; /* 0, 1 or 2 (both cell rows) */
    uint8_t page;
} PromptAtlas;

typedef struct PromptButton {
    uint64_t hash;
    uint8_t size; /* width and height */
    uint8_t code; /* 0, or the sign code it shows */
    float cx, cy, radius;
} PromptButton;

typedef struct PromptPicture {
    uint64_t hash;
    uint16_t width, height;
    uint8_t type;      /* 0..6 */
    int8_t direction;  /* -1 none, else SIGN_UP..SIGN_RIGHT */
    uint8_t flag;
} PromptPicture;

typedef struct PromptCell {
    uint8_t cell; /* page x 9 + row x 3 + column; 0 skipped */
    uint8_t code;
} PromptCell;

typedef struct PromptContent {
    PromptAtlas atlases[PROMPT_ATLASES];
    PromptButton buttons[PROMPT_BUTTONS];
    PromptPicture pictures[PROMPT_PICTURES];
    PromptCell cells[2][24];
    uint32_t accent_twd2;
} PromptContent;

/* ---- The hooks of the guest's calls ---------------------------------------------- */

/* An upload from a linear image into a texture: recognised prompt textures are kept. */
void vk_prompts_upload(GuestImage *src, GuestImage *dst, const VkImageCopy *region);
/* The guest destroys the image: what was made for it is released. */
void vk_prompts_image_gone(GuestImage *image);
/* Once a presented frame: redraws stale prompt textures within 1.5 ms and 4 uploads. */
void vk_prompts_frame(void);

/* A tutorial picture of `type` drawn on `canvas` (its size, scale 1); false when the
 * texture keeps the game's own pixels. */
bool sign_picture(const SignCanvas *canvas, const SignState *state, int type, int direction, int flag,
                  uint32_t accent);

/* ---- Inside, open for tests ------------------------------------------------------ */

const PromptContent *prompts_content(void);
/* For tests: `content` in place of the built-in table; null restores it. */
void prompts_content_override(const PromptContent *content);
/* FNV-1a 64 over whole little-endian pixels. */
uint64_t prompts_hash(const uint8_t *rgba, uint32_t pixels);
/* The art callback of the atlases: the game's own cell of `art` (user: the atlas row). */
const uint8_t *prompts_game_cell(void *user, int art, int kind);
/* The prompt row an image is entered with, or -1. */
int32_t prompts_image_row(const GuestImage *image);
/* For tests: the frame's time budget in nanoseconds (1,500,000 at first). */
void prompts_set_budget(uint64_t ns);
/* Textures uploaded by the last vk_prompts_frame. */
int32_t prompts_last_uploads(void);

#ifdef __cplusplus
}
#endif
#endif
