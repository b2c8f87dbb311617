#version 450
// The second output is the blend's second source: the console's compiler puts it at
// Location 1, which the host reads as Location 0, Index 1 only after the fixes.
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;
layout(location = 1) out vec4 weight;
void main() {
    colour = vec4(uv, 0.5, 1.0);
    weight = vec4(0.5, 0.5, 1.0, 1.0);
}
