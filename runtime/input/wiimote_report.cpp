/*
 * Turns raw Wii Remote input reports into fields of one state record, and turns the camera dots in
 * a copy of that record into a pointer position. A report first passes a length gate, then updates
 * only the fields its kind carries, so other fields keep their earlier values. Parsing only reads
 * the calibration, while the pointer step also writes to it: the last dot pair it stores is what
 * lets a later call work from a single dot.
 */
#include "input/wiimote_report.h"

#include <cmath>
#include <cstring>

namespace {

// The bytes each report kind must carry before it is read.
int needed(uint8_t id, int extension_state) {
    switch (id) {
    case 0x20: return 7;
    case 0x21: return 22;
    case 0x22:
    case 0x30: return 3;
    case 0x31:
    case 0x33: return 6;
    // The dots end at byte 15 and the Nunchuk data at byte 21, hence 16 or 22 bytes.
    case 0x37: return extension_state == 2 ? 22 : 16;
    default: return 1;
    }
}

float clamp1(float v) { return v < -1 ? -1 : (v > 1 ? 1 : v); }

void read_accel(WiimoteState *s, const WiimoteCalibration *cal, const uint8_t *r) {
    // X gets two extra low bits, Y and Z one each, placed at bit 1. They come from button-byte
    // bits that the button masks leave out.
    int raw[3] = {(r[3] << 2) | (r[1] >> 5 & 3), (r[4] << 2) | (r[2] >> 4 & 2), (r[5] << 2) | (r[2] >> 5 & 2)};
    for (int i = 0; i < 3; i++) {
        // A range of 1 or less falls back to 104, which avoids a zero divisor; raw 616 with zero
        // 512 then gives 1 g.
        float range = cal->range[i] > 1 ? cal->range[i] : 104.0f;
        s->accel[i] = ((float)raw[i] - cal->zero[i]) / range;
    }
}

void read_dots(WiimoteState *s, const uint8_t *r, uint64_t now) {
    for (int group = 0; group < 2; group++) {
        const uint8_t *g = r + 6 + 5 * group;
        // The third byte of a group holds the top bits of both dots: g[0] = 0x20 with g[2] = 0x10
        // gives x0 = 288.
        int x0 = g[0] | (g[2] & 0x30) << 4, y0 = g[1] | (g[2] & 0xC0) << 2;
        int x1 = g[3] | (g[2] & 0x03) << 8, y1 = g[4] | (g[2] & 0x0C) << 6;
        WiimoteDot *d = s->dots + 2 * group;
        d[0] = {x0, y0, (uint8_t)(x0 != 1023 && y0 != 1023)};
        d[1] = {x1, y1, (uint8_t)(x1 != 1023 && y1 != 1023)};
    }
    // Stamped even when no dot is visible.
    s->ir_ns = now;
}

void read_nunchuk(WiimoteState *s, const WiimoteCalibration *cal, const uint8_t *r) {
    s->stick[0] = clamp1(((float)r[16] - cal->centre[0]) / 100);
    s->stick[1] = clamp1(((float)r[17] - cal->centre[1]) / 100);
    // A cleared bit means the button is held.
    s->c_button = !(r[21] & 2);
    s->z_button = !(r[21] & 1);
    s->nunchuk_accel[0] = (float)((r[18] << 2 | (r[21] >> 2 & 3)) - 512) / 200;
    s->nunchuk_accel[1] = (float)((r[19] << 2 | (r[21] >> 4 & 3)) - 512) / 200;
    s->nunchuk_accel[2] = (float)((r[20] << 2 | r[21] >> 6) - 512) / 200;
}

}  // namespace

void wiimote_calibration_defaults(WiimoteCalibration *cal) {
    *cal = WiimoteCalibration{};
    for (int i = 0; i < 3; i++) cal->zero[i] = 512, cal->range[i] = 104;
    cal->centre[0] = cal->centre[1] = 128;
    // A level pair 200 wide lets a single dot work before two have been seen.
    cal->pair[0] = 200;
}

int wiimote_parse_report(WiimoteState *s, const WiimoteCalibration *cal, const uint8_t *r, int n, uint64_t now) {
    if (!r || n < 1) return 0;
    uint8_t id = r[0];
    if (n < needed(id, cal->extension_state)) return 0;
    switch (id) {
    case 0x20:
    case 0x21:
    case 0x22:
    case 0x30:
    case 0x31:
    case 0x33:
    case 0x37: s->buttons = (uint16_t)(((r[2] & 0x9F) << 8) + (r[1] & 0x1F)); break;
    default: return id;
    }
    if (id == 0x20) {
        s->battery = std::fmin(r[6] * 0.5f, 100.0f);
        s->extension_present = (r[3] >> 1) & 1;
    }
    if (id == 0x31 || id == 0x33 || id == 0x37) read_accel(s, cal, r);
    if (id == 0x37) {
        read_dots(s, r, now);
        if (cal->extension_state == 2) read_nunchuk(s, cal, r);
    }
    return id;
}

bool wiimote_read_reply(const uint8_t *r, int n, uint8_t *out, int size) {
    if (!r || n < 22 || r[0] != 0x21 || (r[3] & 0x0F) != 0 || size < 0) return false;
    std::memcpy(out, r + 6, (size_t)(size < 16 ? size : 16));
    return true;
}

void wiimote_pointer(WiimoteState *copy, WiimoteCalibration *cal, uint64_t now, const float mid[2], float area) {
    copy->pointer_valid = 0;
    copy->pointer[0] = copy->pointer[1] = 0;
    // The order matters: a clock behind ir_ns would wrap the unsigned subtraction.
    if (!copy->connected || now < copy->ir_ns || now - copy->ir_ns > 149999999) return;
    const WiimoteDot *seen[4];
    int count = 0;
    for (const WiimoteDot &d : copy->dots)
        if (d.visible) seen[count++] = &d;
    if (count == 0) return;
    float middle[2];
    if (count == 1) {
        // A lone dot left of 512 counts as the pair's left end: x 300 with pair 200, 0 gives
        // middle 400, and x 700 gives 600.
        float s = seen[0]->x < 512 ? 1.0f : -1.0f;
        middle[0] = (float)seen[0]->x + s * 0.5f * cal->pair[0];
        middle[1] = (float)seen[0]->y + s * 0.5f * cal->pair[1];
    } else {
        // The pair widest apart in x wins; starting at -1 accepts even equal x.
        int best_a = 0, best_b = 1, best = -1;
        for (int a = 0; a < count; a++)
            for (int b = a + 1; b < count; b++) {
                int dist = std::abs(seen[a]->x - seen[b]->x);
                if (dist > best) best = dist, best_a = a, best_b = b;
            }
        const WiimoteDot *hi = seen[best_a]->x > seen[best_b]->x ? seen[best_a] : seen[best_b];
        const WiimoteDot *lo = hi == seen[best_a] ? seen[best_b] : seen[best_a];
        cal->pair[0] = (float)(hi->x - lo->x);
        cal->pair[1] = (float)(hi->y - lo->y);
        middle[0] = (float)(hi->x + lo->x) / 2;
        middle[1] = (float)(hi->y + lo->y) / 2;
    }
    float roll = std::atan2(cal->pair[1], cal->pair[0]);
    float dx = middle[0] - 512, dy = middle[1] - 384;
    // Turning by the negative roll keeps the pointer's axes level when the remote is tilted.
    float c = std::cos(-roll), s = std::sin(-roll);
    cal->raw_pointer[0] = (dx * c - dy * s) * (-1.0f / 512);
    cal->raw_pointer[1] = (dx * s + dy * c) / -384;
    float a = area > 0.1f ? area : 0.5f;
    copy->pointer[0] = (cal->raw_pointer[0] - mid[0]) / a;
    copy->pointer[1] = (cal->raw_pointer[1] - mid[1]) / a;
    copy->pointer_valid = 1;
}
