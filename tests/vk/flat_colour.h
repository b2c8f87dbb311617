// The device tests' drawing: one triangle over the whole viewport in the push
// constants' colour (a vec4), compiled with vk_glsl.
#pragma once

inline const char *kVert = R"(#version 450
void main() {
    vec2 uv = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(uv * 2.0 - 1.0, 0.0, 1.0);
})";
inline const char *kFrag = R"(#version 450
layout(push_constant) uniform P { vec4 colour; } p;
layout(location = 0) out vec4 o;
void main() { o = p.colour; })";
