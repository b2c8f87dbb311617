#version 450
// A flat colour, or where square.z > 0 the texture across the 64x64 square at square.xy.
layout(set = 0, binding = 0) uniform sampler2D picture;
layout(push_constant) uniform P { vec4 colour; vec4 square; } p;
layout(location = 0) out vec4 o;
void main() {
    if (p.square.z > 0.0) o = texture(picture, (gl_FragCoord.xy - p.square.xy) / 64.0);
    else o = p.colour;
}
