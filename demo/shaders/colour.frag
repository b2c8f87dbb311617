#version 450
// A flat colour, or where square.z > 0 the texture across the 64x64 square at square.xy
// (in the 1920x1080 picture's pixels, whatever size it is rendered at).
layout(set = 0, binding = 0) uniform sampler2D picture;
layout(push_constant) uniform P { vec4 colour; vec4 square; } p;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 o;
void main() {
    if (p.square.z > 0.0) o = texture(picture, (uv * vec2(1920.0, 1080.0) - p.square.xy) / 64.0);
    else o = p.colour;
}
