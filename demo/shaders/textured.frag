#version 450
// The square's texture across it.
layout(set = 0, binding = 0) uniform sampler2D picture;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 o;
void main() { o = texture(picture, uv); }
