/*
 * Recognises the raw input reports of known controllers and decodes their motion. motion_hid_parse
 * picks a parser by the reader's kind; when only probing, the parsers leave the reader untouched.
 * When reading, they rebuild a sample clock from the device's counter, or from report arrival
 * times for Switch devices, and convert the raw values to SDL's axes and units. Each decoded
 * sample goes through motion_hid_sample to the fusion, and reports without motion are counted by
 * motion_hid_quiet. A reader holds one device's clock and counter, so it must be started afresh
 * for another device.
 */
#include "input/motion_hid.h"

#include <atomic>

#include "bytes.h"
#include "input/motion_fuse.h"
#include "log.h"

// Row numbers matter: MOTION_HID_JOYCON_R_ROW points at index 7, so a row put in before it has to
// move that constant as well.
const MotionHidDevice g_motion_hid_devices[MOTION_HID_DEVICES] = {
    {0x28DE, 0x1205, MOTION_HID_STEAM_DECK, "Steam Deck"},
    {0x054C, 0x0CE6, MOTION_HID_DUALSENSE, "DualSense"},
    {0x054C, 0x0DF2, MOTION_HID_DUALSENSE, "DualSense Edge"},
    {0x054C, 0x05C4, MOTION_HID_DUALSHOCK4, "DualShock 4"},
    {0x054C, 0x09CC, MOTION_HID_DUALSHOCK4, "DualShock 4"},
    {0x054C, 0x0BA0, MOTION_HID_DUALSHOCK4, "DualShock 4"},
    {0x057E, 0x2009, MOTION_HID_SWITCH, "Switch Pro Controller"},
    {0x057E, 0x2007, MOTION_HID_SWITCH, "Joy-Con (R)"},
    {0x057E, 0x2006, MOTION_HID_SWITCH, "Joy-Con (L)"},
    {0x28DE, 0x1302, MOTION_HID_STEAM_CONTROLLER, "Steam Controller"},
    {0x28DE, 0x1303, MOTION_HID_STEAM_CONTROLLER, "Steam Controller"},
    {0x28DE, 0x1304, MOTION_HID_STEAM_CONTROLLER, "Steam Controller"},
    {0x28DE, 0x1305, MOTION_HID_STEAM_CONTROLLER, "Steam Controller"},
};

namespace {
std::atomic<uint64_t> s_last_direct{0};
void (*s_sink)(const MotionHidReader *, const float *, const float *) = nullptr;

constexpr float kAccel16k = 0.0005985504f;  // 9.80665 / 16384
constexpr float kAccel8k = 0.0011971008f;   // 9.80665 / 8192
constexpr float kAccel4k = 0.0023942017f;   // 9.80665 / 4096
constexpr float kGyroValve = 0.0010652645f;
constexpr float kGyroSony = 0.0010908308f;
constexpr float kGyroSwitch = 0.0012218601f;
constexpr uint64_t kDefaultStepNs = 4000000;

int16_t s16(const uint8_t *p) { return (int16_t)rd_le16(p); }

void advance(MotionHidReader *r, uint64_t step_ns) {
    // Steps outside 0.1 to 100 ms, such as those after a lost stretch or a restarted counter,
    // count as 4 ms, so the clock still moves forward by a plausible amount.
    r->sample_clock_ns += (step_ns >= 100000 && step_ns <= 100000000) ? step_ns : kDefaultStepNs;
}

// The counter's step in ns, or nothing on the first report (the Deck then steps 4 ms).
void advance_counter(MotionHidReader *r, uint32_t counter, uint64_t step_ns) {
    // On the first report `last_counter` is still 0, so the step the caller worked out means
    // nothing.
    if (r->counter_seen) advance(r, step_ns);
    else if (r->kind == MOTION_HID_STEAM_DECK) advance(r, kDefaultStepNs);
    r->last_counter = counter;
    r->counter_seen = true;
}

bool zero3(const int16_t v[3]) { return v[0] == 0 && v[1] == 0 && v[2] == 0; }

// Valve's devices report (X, Y, Z) with Y pointing away; SDL wants (X, Z, -Y).
void feed_valve(MotionHidReader *r, const uint8_t *p) {
    float a[3] = {s16(p) * kAccel16k, s16(p + 4) * kAccel16k, -(float)s16(p + 2) * kAccel16k};
    float g[3] = {s16(p + 6) * kGyroValve, s16(p + 10) * kGyroValve, -(float)s16(p + 8) * kGyroValve};
    motion_hid_sample(r, a, g);
}

bool parse_deck(MotionHidReader *r, const uint8_t *p, size_t n, bool reading) {
    if (n != 64 || p[0] != 0x01 || p[1] != 0x00 || p[2] != 0x09) return false;
    if (!reading) return true;
    uint32_t counter = rd_le32(p + 4);
    // Unsigned subtraction carries over the wrap: from 0xFFFFFFFF to 1 is 2 counts, or 8 ms.
    uint32_t diff = counter - r->last_counter;
    // A repeated counter is still fed, as a 4 ms step. Differences of 26 to 250 pass here but come
    // to more than 100 ms, so advance also makes them 4 ms.
    advance_counter(r, counter, (diff >= 1 && diff <= 250) ? diff * 4000000ull : kDefaultStepNs);
    feed_valve(r, p + 24);
    return true;
}

// DualSense and DualShock 4 share the layout once the data start is known.
bool parse_sony(MotionHidReader *r, const uint8_t *p, size_t n, bool reading, size_t data) {
    bool dualsense = r->kind == MOTION_HID_DUALSENSE;
    // The last byte used is the end of the time stamp (27 + 4) on DualSense and the end of the
    // acceleration (12 + 12) on DualShock 4.
    size_t need = data + (dualsense ? 31 : 24);
    if (!reading) return true;
    if (n < need) {
        motion_hid_quiet(r);
        return true;
    }
    const uint8_t *d = p + data;
    uint32_t stamp = dualsense ? rd_le32(d + 27) : rd_le16(d + 9);
    // The same stamp means the same sample; feeding it again would add a turn that did not happen.
    if (r->counter_seen && stamp == r->last_counter) return true;
    // DualSense counts thirds of a microsecond, so 12000 counts are 4 ms. DualShock 4 counts 16/3
    // microseconds in 16 bits, so 750 counts are 4 ms, and the cast carries over its wrap.
    uint64_t step = dualsense ? (uint64_t)(stamp - r->last_counter) * 1000 / 3
                              : (uint64_t)(uint16_t)(stamp - r->last_counter) * 16000 / 3;
    advance_counter(r, stamp, step);
    const uint8_t *gp = d + (dualsense ? 15 : 12);
    int16_t raw_a[3] = {s16(gp + 6), s16(gp + 8), s16(gp + 10)};
    // Gravity keeps a live accelerometer from reading exactly zero on all axes for long, so this
    // counts as a report without motion. The counter has already been taken, so the next step
    // stays right.
    if (zero3(raw_a)) {
        motion_hid_quiet(r);
        return true;
    }
    float g[3] = {s16(gp) * kGyroSony, s16(gp + 2) * kGyroSony, s16(gp + 4) * kGyroSony};
    float a[3] = {raw_a[0] * kAccel8k, raw_a[1] * kAccel8k, raw_a[2] * kAccel8k};
    motion_hid_sample(r, a, g);
    return true;
}

bool parse_switch(MotionHidReader *r, const uint8_t *p, size_t n, bool reading) {
    if (n < 1 || (p[0] != 0x30 && p[0] != 0x3F)) return false;
    if (!reading) return true;
    // Report 0x3F identifies the device but is not decoded for motion. The three 12-byte blocks
    // start at byte 13 and end at byte 48, so at least 49 bytes are needed.
    if (p[0] == 0x3F || n <= 48) {
        motion_hid_quiet(r);
        return true;
    }
    uint64_t now = motion_now_ns();
    if (!(r->period_s > 0)) r->period_s = 0.005f;
    if (r->last_host_ns != 0) {
        float h = (float)((double)(now - r->last_host_ns) * 1e-9);
        // A report carries three samples, so reports 15 ms apart mean a 5 ms period. The limits
        // keep bursts and pauses out of the slow average.
        if (h > 0.001f && h < 0.05f) r->period_s += 0.02f * (h / 3 - r->period_s);
    }
    r->last_host_ns = now;
    // The right Joy-Con has two of the three output axes turned round, which is a half turn about
    // the third.
    float s = r->row == MOTION_HID_JOYCON_R_ROW ? -1.0f : 1.0f;
    bool fed = false;
    // Fed from the last block to the first, so block 0 gets the latest time stamp.
    for (int block = 2; block >= 0; block--) {
        const uint8_t *b = p + 13 + 12 * block;
        int16_t ax = s16(b), ay = s16(b + 2), az = s16(b + 4);
        // An empty block is skipped without moving the clock.
        if (ax == 0 && ay == 0 && az == 0) continue;
        float a[3] = {-ay * s * kAccel4k, az * s * kAccel4k, -ax * kAccel4k};
        float g[3] = {-s16(b + 8) * s * kGyroSwitch, s16(b + 10) * s * kGyroSwitch,
                      -(float)s16(b + 6) * kGyroSwitch};
        r->sample_clock_ns += (uint64_t)((double)r->period_s * 1e9);
        motion_hid_sample(r, a, g);
        fed = true;
    }
    if (!fed) motion_hid_quiet(r);
    return true;
}

bool parse_steam_controller(MotionHidReader *r, const uint8_t *p, size_t n, bool reading) {
    if (n < 1 || (p[0] != 0x42 && p[0] != 0x45 && p[0] != 0x47)) return false;
    if (!reading) return true;
    // The motion data takes 12 bytes from offset 34, so 46 bytes are needed.
    if (n <= 45) {
        motion_hid_quiet(r);
        return true;
    }
    bool short_counter = p[0] == 0x47;
    // Both counters end at byte 34, where the motion data starts. The 16-bit one counts 32
    // microseconds, so 125 counts are 4 ms; the 32-bit one counts single microseconds.
    uint32_t counter = short_counter ? rd_le16(p + 32) : rd_le32(p + 30);
    if (r->counter_seen && counter == r->last_counter) {
        motion_hid_quiet(r);
        return true;
    }
    uint64_t step = short_counter ? (uint64_t)(uint16_t)(counter - r->last_counter) * 32000
                                  : (uint64_t)(counter - r->last_counter) * 1000;
    advance_counter(r, counter, step);
    const uint8_t *m = p + 34;
    int16_t raw_a[3] = {s16(m), s16(m + 2), s16(m + 4)};
    if (zero3(raw_a)) {
        motion_hid_quiet(r);
        return true;
    }
    feed_valve(r, m);
    return true;
}
}  // namespace

int motion_hid_row(uint16_t vendor, uint16_t product) {
    for (int i = 0; i < MOTION_HID_DEVICES; i++)
        if (g_motion_hid_devices[i].vendor == vendor && g_motion_hid_devices[i].product == product)
            return i;
    return -1;
}

void motion_hid_reader_start(MotionHidReader *reader, int row) {
    *reader = MotionHidReader{};
    reader->row = row;
    // A row outside the table gets kind -1, for which motion_hid_parse recognises nothing.
    reader->kind = (row >= 0 && row < MOTION_HID_DEVICES) ? g_motion_hid_devices[row].kind : -1;
}

bool motion_hid_parse(MotionHidReader *r, const uint8_t *p, size_t n, bool reading) {
    if (!p || n == 0) return false;
    switch (r->kind) {
    case MOTION_HID_STEAM_DECK:
        return parse_deck(r, p, n, reading);
    case MOTION_HID_DUALSENSE:
        if (p[0] == 0x01) return parse_sony(r, p, n, reading, 1);
        // This form has one more byte ahead of the data than report 0x01, so the offset is 2.
        if (p[0] == 0x31 && n >= 3) return parse_sony(r, p, n, reading, 2);
        return false;
    case MOTION_HID_DUALSHOCK4:
        if (p[0] == 0x01) return parse_sony(r, p, n, reading, 1);
        // The length test comes first, so byte 1 exists when its top bit is looked at. The data
        // starts at offset 3 here.
        if (p[0] >= 0x11 && p[0] <= 0x19 && n >= 78 && (p[1] & 0x80)) return parse_sony(r, p, n, reading, 3);
        return false;
    case MOTION_HID_SWITCH:
        return parse_switch(r, p, n, reading);
    case MOTION_HID_STEAM_CONTROLLER:
        return parse_steam_controller(r, p, n, reading);
    default:
        return false;
    }
}

void motion_hid_sample(MotionHidReader *r, const float accel[3], const float gyro[3]) {
    if (s_sink) {
        s_sink(r, accel, gyro);
    } else {
        // Acceleration goes first with the same time stamp, so the gyro step that follows corrects
        // against the current gravity reading.
        motion_sample(MOTION_ACCEL, accel, r->sample_clock_ns, true);
        motion_sample(MOTION_GYRO, gyro, r->sample_clock_ns, true);
    }
    // Host time, not the sample clock, and noted even if motion_sample turns the sample away.
    s_last_direct.exchange(motion_now_ns());
    if (r->warned) {
        rt_log("[gyro] %s: its motion is coming now\n", g_motion_hid_devices[r->row].name);
        r->warned = false;
    }
    r->quiet_count = 0;
}

void motion_hid_quiet(MotionHidReader *r) {
    r->quiet_count += 1;
    // Only an unbroken run of 1000 reports counts, about 4 s at 4 ms each, since a sample sets the
    // count back to 0. The message is not repeated until motion has come in between.
    if (r->quiet_count >= 1000 && !r->warned) {
        rt_log("[gyro] %s: its reports carry no motion (Steam has its gyro turned off?)\n",
               g_motion_hid_devices[r->row].name);
        r->warned = true;
    }
}

uint64_t motion_hid_last_sample_ns(void) { return s_last_direct.load(); }

void motion_hid_set_sink(void (*sink)(const MotionHidReader *, const float *, const float *)) {
    s_sink = sink;
}
