#version 450
// A square of the world, drawn as the game's renderer draws its models: positions in the
// model's space, taken into view space by the first matrix of the transform block (three
// rows of a row-major 3x4 matrix) and projected by the perspective matrix the push
// constants hold from byte 48. The demo's projection puts view depth 1 at the 1920x1080
// picture's pixels, so the matrix's translation is the square's place in pixels.
layout(location = 0) in vec3 position;
layout(set = 3, binding = 0) uniform Transform { vec4 rows[16]; } t;
layout(push_constant) uniform P { layout(offset = 48) mat4 projection; } p;
layout(location = 0) out vec2 uv; // across the square, 0 to 1
void main() {
    vec4 model = vec4(position, 1.0);
    vec3 view = vec3(dot(t.rows[0], model), dot(t.rows[1], model), dot(t.rows[2], model));
    gl_Position = p.projection * vec4(view, 1.0);
    uv = position.xy / 64.0;
}
