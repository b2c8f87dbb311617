// The matrix work of frame generation: affine 3 x 4 matrices (rows of x, y, z with the
// translation last), inverted and multiplied in double precision so that a camera
// delta from two nearly equal matrices keeps its small rotation.
#include "vk/between.h"

#include <cmath>

// Cofactors over the determinant give the inverse of the 3 x 3 part. All of m is read before out
// is written, so both may be the same array. On false, out is left as it was.
bool between_affine_inverse(const float m[12], float out[12]) {
    double a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], f = m[6], g = m[8], h = m[9], i = m[10];
    double c00 = e * i - f * h, c01 = c * h - b * i, c02 = b * f - c * e;
    double c10 = f * g - d * i, c11 = a * i - c * g, c12 = c * d - a * f;
    double c20 = d * h - e * g, c21 = b * g - a * h, c22 = a * e - b * d;
    double det = a * c00 + b * c10 + c * c20;
    // Written as a negated test so that a NaN determinant is refused along with a nearly zero one.
    if (!(std::fabs(det) > 1e-12)) return false;
    double k = 1.0 / det;
    double r[9] = {c00 * k, c01 * k, c02 * k, c10 * k, c11 * k, c12 * k, c20 * k, c21 * k, c22 * k};
    double t[3] = {m[3], m[7], m[11]};
    for (int row = 0; row < 3; row++) {
        for (int col = 0; col < 3; col++) out[row * 4 + col] = (float)r[row * 3 + col];
        // The inverse translation is minus the inverted 3 x 3 times the old one: a scale of 2 with
        // x moved by 6 gives 0.5 and -3.
        out[row * 4 + 3] = (float)-(r[row * 3] * t[0] + r[row * 3 + 1] * t[1] + r[row * 3 + 2] * t[2]);
    }
    return true;
}

// The product applies b first, then a. It is built in r, so out may be a or b.
void between_affine_mul(const float a[12], const float b[12], float out[12]) {
    float r[12];
    for (int row = 0; row < 3; row++) {
        for (int col = 0; col < 4; col++) {
            double s = (double)a[row * 4] * b[col] + (double)a[row * 4 + 1] * b[4 + col] +
                       (double)a[row * 4 + 2] * b[8 + col];
            // The fourth row is implied as 0 0 0 1, so a's own translation counts in the last
            // column alone.
            if (col == 3) s += a[row * 4 + 3];
            r[row * 4 + col] = (float)s;
        }
    }
    for (int j = 0; j < 12; j++) out[j] = r[j];
}

void between_affine_point(const float m[12], const float p[3], float out[3]) {
    float r[3];
    for (int row = 0; row < 3; row++)
        r[row] = (float)((double)m[row * 4] * p[0] + (double)m[row * 4 + 1] * p[1] + (double)m[row * 4 + 2] * p[2] +
                         m[row * 4 + 3]);
    out[0] = r[0];
    out[1] = r[1];
    out[2] = r[2];
}

static float lerp(float a, float b, float f) { return a + (b - a) * f; }

// f runs from b at 0 to a at 1, against the parameter order.
void between_lerp_matrix(const float a[12], const float b[12], float f, float out[12]) {
    float cols[3][3];
    bool turned = false;
    for (int c = 0; c < 3; c++) {
        float p[3] = {b[c], b[4 + c], b[8 + c]}, q[3] = {a[c], a[4 + c], a[8 + c]};
        float lp = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        float lq = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
        // A cosine under 0.35, about 70 degrees between the two directions of one column, marks
        // the whole matrix as turned; columns of almost no length are not judged.
        if (lp > 1e-9f && lq > 1e-9f && p[0] * q[0] + p[1] * q[1] + p[2] * q[2] < 0.35f * lp * lq) turned = true;
        float n[3] = {lerp(p[0], q[0], f), lerp(p[1], q[1], f), lerp(p[2], q[2], f)};
        float ln = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // A straight lerp of two rotations shrinks the object halfway; the length is
        // lerped on its own instead.
        float scale = ln > 1e-9f ? lerp(lp, lq, f) / ln : 1.0f;
        for (int r = 0; r < 3; r++) cols[c][r] = n[r] * scale;
    }
    float t[3] = {lerp(b[3], a[3], f), lerp(b[7], a[7], f), lerp(b[11], a[11], f)};
    for (int r = 0; r < 3; r++) {
        // A turned matrix takes a's 3 x 3 part unblended, while the translation is still lerped.
        for (int c = 0; c < 3; c++) out[r * 4 + c] = turned ? a[r * 4 + c] : cols[c][r];
        out[r * 4 + 3] = t[r];
    }
}

// Here f runs from prev at 0 to cur at 1. A scroll that wraps from 0.98 to 0.02 moves 0.96 against
// a limit of 0.404, so cur is taken whole and false returned, instead of sweeping back across the
// texture.
bool between_lerp_texture(const float cur[12], const float prev[12], float f, float out[12]) {
    bool steady = true;
    for (int r = 0; r < 3; r++)
        if (!(std::fabs(cur[r * 4 + 3] - prev[r * 4 + 3]) < std::fabs(cur[r * 4 + 3]) * 0.2f + 0.4f)) steady = false;
    for (int j = 0; j < 12; j++) out[j] = steady ? lerp(prev[j], cur[j], f) : cur[j];
    return steady;
}
