#version 450
// A quad one pixel wide along a diagonal of the 1920x1080 picture, from (300, 150) down
// to (900, 950): rendered at a larger size it stays thin and its steps stay fine.
layout(location = 0) out vec2 uv; // as the whole viewport's shader gives it
void main() {
    const vec2 corners[6] = vec2[](vec2(0, 0), vec2(1, 0), vec2(1, 1), vec2(0, 0), vec2(1, 1), vec2(0, 1));
    vec2 c = corners[gl_VertexIndex];
    vec2 px = vec2(300.0 + 600.0 * c.y + c.x, 150.0 + 800.0 * c.y);
    uv = px / vec2(1920.0, 1080.0);
    gl_Position = vec4(uv * 2.0 - 1.0, 0.0, 1.0);
}
