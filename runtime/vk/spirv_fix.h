/* The rewrites the game's SPIR-V needs before the host driver takes it: member
 * ArrayStride moved to the array type, ColMajor for matrix members without a layout,
 * a fragment output at Location 1 turned into Location 0 Index 1 (dual-source
 * blending), the texture-size division fix, and NonUniform on dynamically indexed
 * arrays of uniform blocks where the GPU allows it. Everything else is left alone. */
#ifndef QUILL_VK_SPIRV_FIX_H
#define QUILL_VK_SPIRV_FIX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The largest id bound taken. */
#define VK_SPIRV_MAX_BOUND 1048576u

/* Null for no change (also for input that is no module, a module refused as damaged,
 * or no memory); else a new module of *out_words words, which the caller frees. */
uint32_t *vk_spirv_fix(const uint32_t *code, uint64_t words, uint64_t *out_words);

#ifdef __cplusplus
}
#endif
#endif
