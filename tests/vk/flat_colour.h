// The device tests' drawing: the screen pipeline's triangle over the whole viewport in
// the push constants' colour (a vec4), compiled with vk_glsl, and the pipeline.
#pragma once

#include "vk/device.h"
#include "vk/present.h"

#include <gtest/gtest.h>

inline const char *kFrag = R"(#version 450
layout(push_constant) uniform P { vec4 colour; } p;
layout(location = 0) out vec4 o;
void main() { o = p.colour; })";

// The screen pipeline drawing it in `pass`, with a layout of the colour's 16 bytes of
// fragment push constants.
inline void flat_colour_pipeline(VkRenderPass pass, VkPipelineLayout *layout, VkPipeline *pipe) {
    VkShaderModule vs = vk_glsl(vk_screen_vertex_glsl(), 0, "test.vert"), fs = vk_glsl(kFrag, 1, "test.frag");
    VkPushConstantRange range = {VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16};
    VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 0, nullptr, 1, &range};
    ASSERT_EQ(vkCreatePipelineLayout(g_vk.dev, &li, nullptr, layout), VK_SUCCESS);
    *pipe = vk_screen_pipeline(*layout, pass, vs, fs, VK_NULL_HANDLE);
    vkDestroyShaderModule(g_vk.dev, vs, nullptr);
    vkDestroyShaderModule(g_vk.dev, fs, nullptr);
}
