// The renderer's two reverbs: the reverb (a feedback delay network fed through a
// pre-delay line with early reflections) and the I3DL2 reverb (nested all-passes,
// early reflections and room filtering from gains in millibels and times in seconds).
#include "hle/audren_effects.h"

#include "bytes.h"
#include "env.h"
#include "log.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The static is set on the first call, so later changes to the environment variable have no effect
// while the program runs.
bool audio_log() {
    static const bool on = env_defined("VXRECOMP_AUDIO_LOG");
    return on;
}

// Signed fixed point with 14 fraction bits: 16384 reads as 1.0, 8192 as 0.5 and -16384 as -1.0.
float q14(const uint8_t *p) {
    return (float)(int32_t)rd_le32(p) * (1.0f / 16384.0f);
}

// Milliseconds times samples per millisecond gives a length in samples: 5 ms at 48 is 240. A
// negative product becomes 0.
uint32_t cap(double ms, uint32_t khz) {
    return (uint32_t)std::max<int64_t>(0, audren_round(ms * khz));
}

// Takes the delay as a signed 64-bit number, so that a negative or very large product from guest
// values is limited here before it is narrowed to 32 bits.
uint32_t clamp_delay(int64_t d, uint32_t capacity) {
    if (d < 0) return 0;
    return d > (int64_t)capacity ? capacity : (uint32_t)d;
}

// ---- Reverb tables --------------------------------------------------------------------

const double k_fdn_ms[4] = {53.9532470703125, 79.19256591796875, 116.23876953125, 170.61529541015625};
const double k_decay_ms[4] = {7, 9, 13, 17};
const double k_early_ms[10] = {0, 3.5, 2.8, 3.9, 2.7, 13.4, 7.9, 8.4, 9.9, 12.0};
const float k_early_g[10] = {0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.68f, 0.68f};
// Extra wait in milliseconds before the late part, picked by the early mode; modes above 4 share
// the last entry.
const double k_late_ms[5] = {12.5, 40, 50, 50, 0};
// Line lengths in milliseconds, one row per late mode. No entry exceeds the same column of
// k_fdn_ms, from which setup takes the capacities; a longer one would be cut by clamp_delay.
const double k_late_fdn[5][4] = {
    {53.9532470703125, 79.19256591796875, 116.23876953125, 130.61529541015625},
    {53.9532470703125, 79.19256591796875, 116.23876953125, 170.61529541015625},
    {5, 10, 5, 10},
    {47.03, 71, 103, 170},
    {53.9532470703125, 79.19256591796875, 116.23876953125, 170.61529541015625},
};
// All-pass lengths for the same late modes, held within the columns of k_decay_ms for the same
// reason.
const double k_late_decay[5][4] = {
    {7, 9, 13, 17}, {7, 9, 13, 17}, {1, 1, 1, 1}, {7, 7, 13, 9}, {7, 9, 13, 17}};

// Routing for one channel count. Entry j adds early tap tap_index[j] to channel tap_out[j]; after
// that, network line out_line[j] is added to channel out_ch[j], where -1 means that no line goes
// there.
struct ReverbLayout {
    int entries;
    uint8_t tap_index[20], tap_out[20];
    int8_t out_line[6];
    uint8_t out_ch[6];
    int outs;
};

const ReverbLayout &reverb_layout(uint32_t channels) {
    static const ReverbLayout mono = {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0}, {0, 1, 2, 3}, {0, 0, 0, 0}, 4};
    static const ReverbLayout stereo = {
        10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 0, 1, 1, 0, 1, 0, 0, 1, 1}, {2, 0, 3, 1}, {0, 0, 1, 1}, 4};
    static const ReverbLayout quad = {
        10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 0, 1, 1, 0, 1, 2, 2, 3, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}, 4};
    static const ReverbLayout six = {20,
                                     {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9},
                                     {0, 5, 0, 5, 1, 5, 1, 5, 4, 5, 4, 5, 2, 5, 2, 5, 3, 5, 3, 5},
                                     {0, 1, 2, 3, -1, 3},
                                     {0, 1, 2, 3, 4, 5},
                                     6};
    switch (channels) {
    case 2:
        return stereo;
    case 4:
        return quad;
    case 6:
        return six;
    default:
        return mono;
    }
}

// ---- I3DL2 tables ---------------------------------------------------------------------

const double k_i_fdn_ms[4] = {45.704, 82.782, 149.94, 271.58};
const double k_i_first_ms[4] = {17, 13, 9, 7};
const double k_i_second_ms[4] = {19, 11, 10, 6};
const double k_i_min_ms[4] = {5, 6, 13, 14};
// Relative positions of the twenty early taps, not milliseconds yet: the parameters scale them by
// a factor that grows with the late delay.
const double k_i_early_t[20] = {17.136, 59.154, 161.73, 390.19, 425.26, 455.41, 689.74,
                                745.91, 833.84, 859.5,  0,      75.024, 168.79, 299.9,
                                337.44, 371.9,  599.01, 716.74, 817.86, 851.66};
const float k_i_early_g[20] = {0.67096f, 0.61027f, 1.0f,     0.3568f,  0.68361f, 0.65978f, 0.51939f,
                               0.24712f, 0.45945f, 0.45021f, 0.64196f, 0.54879f, 0.92925f, 0.3827f,
                               0.72867f, 0.69794f, 0.5464f,  0.24563f, 0.45214f, 0.44042f};
const uint8_t k_i_out2[20] = {0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1};
const uint8_t k_i_out4[20] = {0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 0, 0, 0, 0, 3, 3, 3};
// Two entries per tap, so entry j belongs to tap j / 2; the second of each pair is channel 5.
const uint8_t k_i_out6[40] = {4, 5, 0, 5, 0, 5, 1, 5, 1, 5, 1, 5, 1, 5, 2, 5, 2, 5, 2, 5,
                              1, 5, 1, 5, 1, 5, 0, 5, 0, 5, 0, 5, 0, 5, 3, 5, 3, 5, 3, 5};

// The block's floats as the derivation may use them: the guest's values are clamped to
// ranges that keep every delay and power finite, and a value that is not a number at
// all takes the usual room's default.
struct I3dl2Field {
    uint32_t offset;
    float lo, hi, fallback;
};
const I3dl2Field k_i_fields[] = {
    {0x18, -100000, 100000, -100},  // room HF gain (mB)
    {0x1C, 20, 96000, 5000},        // HF reference (Hz)
    {0x20, 0.1f, 100, 1.49f},       // decay time (s)
    {0x24, 0.1f, 100, 0.83f},       // HF decay ratio
    {0x28, -100000, 100000, -1000}, // room gain (mB)
    {0x2C, -100000, 100000, -2602}, // reflections gain (mB)
    {0x30, -100000, 100000, 200},   // reverb gain (mB)
    {0x34, 0, 100, 100},            // diffusion (%)
    {0x38, 0, 10, 0.007f},          // reflections delay (s)
    {0x3C, 0, 10, 0.011f},          // late delay (s)
    {0x40, 0, 100, 100},            // density (%)
    {0x44, -1000, 1000, 1},         // dry gain
};

// Infinities take the fallback as well as NaN: an infinite decay time becomes 1.49, while a finite
// 500 is limited to 100. An offset missing from the table is returned unlimited when finite, else
// as 0, so a newly used field needs a row of its own.
float i3dl2_field(const uint8_t *w, uint32_t offset) {
    float v;
    memcpy(&v, w + offset, 4);
    for (const I3dl2Field &f : k_i_fields)
        if (f.offset == offset) {
            if (!std::isfinite(v)) return f.fallback;
            return std::min(f.hi, std::max(f.lo, v));
        }
    return std::isfinite(v) ? v : 0;
}

double P(double x) {
    if (x >= 0) return 1;
    if (x <= -5.3) return 0;
    return pow(10.0, x);
}

// Solves F*H*H - a*H + F = 0 for the smaller root. With a = 2 - 2*E*cos(w), that H makes the
// one-pole low-pass (1 - H) / (1 - H/z) have squared gain E at angle w. The roots multiply to 1,
// so the smaller one keeps the filter stable. E = 1 means no filtering and would divide by zero,
// hence the early return; the max keeps rounding from putting a negative number under the root.
double room_coefficient(double E, double a) {
    double F = 1 - E;
    if (F == 0) return 0;
    return (a - sqrt(std::max(a * a - 4 * F * F, 0.0))) / (2 * F);
}

} // namespace

// ---- Reverb ---------------------------------------------------------------------------

void audren_reverb_setup(AudrenEffect *e) {
    AudrenReverb &v = e->reverb;
    const uint8_t *w = v.work;
    // The rate is in kHz with 14 fraction bits: 786432 gives 48. The fraction is dropped, and
    // results outside 1 to 192 become 48.
    int32_t rate = (int32_t)(q14(w + 0x10));
    uint32_t khz = (rate >= 1 && rate <= 192) ? (uint32_t)rate : 48;
    v.khz = khz;
    bool ok = true;
    for (int i = 0; i < 4; i++) {
        uint32_t c = cap(k_fdn_ms[i], khz), d = cap(k_decay_ms[i], khz);
        // The && chain stops allocating after the first failure, and the check below then leaves
        // the effect uninitialised.
        ok = ok && audren_line_init(&v.fdn[i], c, c) && audren_line_init(&v.decay[i], d, d);
        audren_line_set_delay(&v.fdn[i], c);
        audren_line_set_delay(&v.decay[i], d);
    }
    uint32_t pre = cap(150, khz), centre = cap(5, khz);
    ok = ok && audren_line_init(&v.pre, pre, pre) && audren_line_init(&v.centre, centre, centre);
    audren_line_set_delay(&v.pre, pre);
    audren_line_set_delay(&v.centre, centre);
    if (!ok) {
        rt_log("[audren] reverb on mix %d: no memory for its lines, passed through\n", e->mix_id);
        v.initialised = 0;
        return;
    }
    if (audio_log())
        rt_log(
            "[audren] reverb init: ch %u rate %d early %d/%d pre %d late %d/%d decay %d hf %d col %d gains "
            "%d/%d/%d\n",
            e->active, (int32_t)rd_le32(w + 0x10), (int32_t)rd_le32(w + 0x14), (int32_t)rd_le32(w + 0x18),
            (int32_t)rd_le32(w + 0x1C), (int32_t)rd_le32(w + 0x20), (int32_t)rd_le32(w + 0x24),
            (int32_t)rd_le32(w + 0x28), (int32_t)rd_le32(w + 0x2C), (int32_t)rd_le32(w + 0x30),
            (int32_t)rd_le32(w + 0x34), (int32_t)rd_le32(w + 0x38), (int32_t)rd_le32(w + 0x3C));
    audren_reverb_params(e);
    v.initialised = 1;
}

// Derives delays and gains from the work block and restarts the network's positions and filter
// states. It needs the lines' capacities, so the setup has to have run.
void audren_reverb_params(AudrenEffect *e) {
    AudrenReverb &v = e->reverb;
    const uint8_t *w = v.work;
    const uint32_t khz = v.khz ? v.khz : 48;
    uint32_t early_mode = rd_le32(w + 0x14), late_mode = rd_le32(w + 0x20);
    float early_gain = q14(w + 0x18), pre_delay = q14(w + 0x1C);
    // The stored delay is one more than the computed one, because audren_reverb_run reads these
    // taps before it steps the current sample in. With 10 ms of pre-delay at 48 kHz, tap 1 is (3.5
    // + 10) * 48 = 648, stored as 649.
    for (int i = 0; i < 10; i++) {
        v.early_delay[i] = clamp_delay(audren_round((k_early_ms[i] + pre_delay) * khz), v.pre.capacity) + 1;
        v.early_gain[i] = early_gain * k_early_g[i];
    }
    // In the stereo layout tap 4 goes to the first channel and tap 5 to the second, so the halving
    // stays balanced.
    if (e->active == 2) {
        v.early_gain[4] *= 0.5f;
        v.early_gain[5] *= 0.5f;
    }
    // Early mode 0 with 10 ms of pre-delay at 48 kHz gives 22.5 * 48 = 1080 samples.
    v.late_tap = clamp_delay(audren_round((pre_delay + k_late_ms[std::min<uint32_t>(early_mode, 4)]) * khz),
                             v.pre.capacity);
    // Unknown late modes fall back to the first row, whereas unknown early modes above take the
    // last entry.
    uint32_t m = late_mode >= 5 ? 0 : late_mode;
    for (int i = 0; i < 4; i++) {
        audren_line_set_delay(&v.fdn[i],
                              clamp_delay(audren_round(khz * k_late_fdn[m][i]), v.fdn[i].capacity));
        audren_line_set_delay(&v.decay[i],
                              clamp_delay(audren_round(khz * k_late_decay[m][i]), v.decay[i].capacity));
        // The run indexes the buffers by position directly, and a position kept from a longer
        // setting could lie past the end of a shortened line.
        v.fdn[i].position = 0;
        v.decay[i].position = 0;
    }
    double T = q14(w + 0x28), h = q14(w + 0x2C), colour = q14(w + 0x30);
    // The console takes the cosine of the value as it stands, in radians.
    double rc = cos(1280.0 / khz);
    for (int i = 0; i < 4; i++) {
        // A / 1000 is the base-10 logarithm of the gain for one trip through line and all-pass,
        // set so that T seconds of travel lose 60 dB. At 48 kHz with T = 1, 2590 + 336 samples
        // give A of about -183 and a gain near 0.656. Without a positive decay time A is -1000, a
        // gain of 0.1.
        double A = khz * T > 0 ? -3.0 * (v.fdn[i].delay + v.decay[i].delay) / (khz * T) : -1000.0;
        double H = 0;
        // The extra loss at high frequencies as a squared gain. With h = 0.5 the term 1/h - 1 is 1
        // and E is the trip's gain squared, so high frequencies fade twice as fast in decibels.
        // The bounds avoid dividing by zero and skip the filter for ratios near or above 1.
        if (h > 0 && h < 0.995) {
            double E = pow(10.0, (A / 10) * (1 / h - 1) * 2 / 100);
            H = room_coefficient(E, 2 - 2 * E * rc);
        }
        // The factor 1 - H cancels the low-pass's gain at zero frequency. 0.7071 offsets the
        // feedback matrix in the run, whose rows each combine two lines and would otherwise raise
        // the level by the square root of 2 per trip.
        v.gain[i] = (float)(pow(10.0, A / 1000) * (1 - H) * 0.7071);
        v.lowpass[i] = (float)H;
        v.lowpass_state[i] = 0;
        // A colour of 1 turns the all-passes into plain delays; a colour of 0 gives the
        // coefficient 0.6.
        v.decay[i].coefficient = (float)((1 - colour) * 0.6);
    }
}

// Works sample by sample: early taps from the pre-delay line, then the mixed input into that line,
// then the late network, then the wet and dry mix. Channel counts other than 1, 2, 4 and 6 return
// with the outputs untouched.
void audren_reverb_run(AudrenEffect *e, float *const *in, float *const *out, uint32_t n) {
    AudrenReverb &v = e->reverb;
    const uint32_t ch = e->active;
    if (ch != 1 && ch != 2 && ch != 4 && ch != 6) return;
    const uint8_t *w = v.work;
    // These four are read from the work block on each call, so a change to them acts without
    // audren_reverb_params; the delays and line gains need that call.
    const float late_gain = q14(w + 0x24), base = q14(w + 0x34), wet = q14(w + 0x38), dry = q14(w + 0x3C);
    const ReverbLayout &lay = reverb_layout(ch);
    uint32_t late = v.late_tap;
    // Testing the length for 0 first keeps the unsigned subtraction from wrapping round to a huge
    // delay.
    if (v.pre.delay > 0 && late > v.pre.delay - 1) late = v.pre.delay - 1;
    for (uint32_t k = 0; k < n; k++) {
        float x[6], acc[6] = {};
        // A sample's inputs are all copied before its outputs are written, so input and output may
        // share buffers. The scaling by 64 is undone in the final mix.
        for (uint32_t c = 0; c < ch; c++)
            x[c] = in[c][k] * 64.0f;
        for (int j = 0; j < lay.entries; j++) {
            int tap = lay.tap_index[j];
            acc[lay.tap_out[j]] += audren_line_tap(&v.pre, v.early_delay[tap]) * v.early_gain[tap];
        }
        // Channel 5 has summed all ten taps while the other five channels get two each, and a
        // fifth brings it back to a comparable level.
        if (ch == 6) acc[5] *= 0.2f;
        float s = 0;
        for (uint32_t c = 0; c < ch; c++)
            s += x[c] * base;
        audren_line_step(&v.pre, s);
        // Read after the step above, hence one less than the stored delay, the counterpart of the
        // extra one on the early taps.
        float L = late_gain * audren_line_tap(&v.pre, (int64_t)late - 1);
        float p[4], o[4];
        // Takes the sample leaving each line and applies its decay gain and one-pole low-pass;
        // p[i] is both the output and the next state.
        for (int i = 0; i < 4; i++) {
            p[i] = v.gain[i] * v.fdn[i].buffer[v.fdn[i].position] + v.lowpass[i] * v.lowpass_state[i];
            v.lowpass_state[i] = p[i];
        }
        // The feedback matrix: its rows are at right angles, so together with the 0.7071 in the
        // gains it spreads energy between the lines without adding any. The late input L goes
        // equally into all four.
        const float u[4] = {p[1] + p[2] + L, -p[0] - p[3] + L, p[0] - p[3] + L, p[1] - p[2] + L};
        // One all-pass per line. The old sample y has to be read before the step stores the new
        // one, and the result is both heard and fed back into the network.
        for (int i = 0; i < 4; i++) {
            AudrenDelayLine &d = v.decay[i];
            float kc = d.coefficient;
            float y = d.buffer[d.position];
            float vv = u[i] - kc * y;
            audren_line_step(&d, vv);
            o[i] = vv * kc + y;
            audren_line_step(&v.fdn[i], o[i]);
        }
        for (int j = 0; j < lay.outs; j++)
            if (lay.out_line[j] >= 0) acc[lay.out_ch[j]] += o[lay.out_line[j]];
        if (ch == 6) acc[4] += audren_line_step(&v.centre, (o[2] - o[3]) * 0.5f);
        for (uint32_t c = 0; c < ch; c++)
            out[c][k] = (acc[c] * wet + x[c] * dry) * (1.0f / 64.0f);
    }
}

// ---- I3DL2 reverb ---------------------------------------------------------------------

void audren_i3dl2_setup(AudrenEffect *e) {
    AudrenI3dl2 &v = e->i3dl2;
    const uint8_t *w = v.work;
    uint32_t rate = rd_le32(w + 0x14);
    if (rate < 1000 || rate > 192000) rate = 48000;
    v.rate = rate;
    v.khz = rate / 1000;
    v.channels = e->active;
    const uint32_t khz = v.khz;
    bool ok = true;
    // A failed line gets no delay set but the others are still tried; the check after the last one
    // rejects the whole effect.
    auto init = [&](AudrenDelayLine *line, uint32_t capacity, double ms) {
        if (!audren_line_init(line, capacity, 0)) {
            ok = false;
            return;
        }
        line->khz = khz;
        audren_line2_set_delay(line, (uint32_t)std::max<int64_t>(0, audren_round(khz * ms)));
    };
    for (int i = 0; i < 4; i++) {
        init(&v.fdn[i], cap(k_i_fdn_ms[i], khz), k_i_fdn_ms[i]);
        init(&v.first[i], cap(k_i_first_ms[i], khz), k_i_first_ms[i]);
        init(&v.second[i], cap(k_i_second_ms[i], khz), k_i_second_ms[i]);
    }
    // One 400 ms line, 19200 samples at 48 kHz, serves both the early taps and the input of the
    // late network.
    init(&v.early, 400 * khz, 400);
    init(&v.centre, 5 * khz, 5);
    if (!ok) {
        rt_log("[audren] i3dl2 reverb on mix %d: no memory for its lines, passed through\n", e->mix_id);
        v.initialised = 0;
        return;
    }
    if (audio_log())
        rt_log("[audren] i3dl2 reverb init: ch %u room %.0f/%.0f hf ref %.0f decay %.2f hf ratio %.2f "
               "reflections "
               "%.0f %.3f reverb %.0f %.3f diffusion %.0f density %.0f dry %.2f\n",
               e->active, i3dl2_field(w, 0x28), i3dl2_field(w, 0x18), i3dl2_field(w, 0x1C),
               i3dl2_field(w, 0x20), i3dl2_field(w, 0x24), i3dl2_field(w, 0x2C), i3dl2_field(w, 0x38),
               i3dl2_field(w, 0x30), i3dl2_field(w, 0x3C), i3dl2_field(w, 0x34), i3dl2_field(w, 0x40),
               i3dl2_field(w, 0x44));
    audren_i3dl2_params(e);
    v.initialised = 1;
}

// Clears the filter states, then turns the clamped fields into gains, filter coefficients and
// delays. The density part has to follow the setup, since it compares against the capacities.
void audren_i3dl2_params(AudrenEffect *e) {
    AudrenI3dl2 &v = e->i3dl2;
    const uint8_t *w = v.work;
    const double rate = v.rate ? v.rate : 48000;
    const uint32_t khz = v.khz ? v.khz : 48;
    memset(v.z, 0, sizeof v.z);
    v.lowpass_state = 0;
    // Half the sample rate is the highest frequency the filters can represent. The lower bound
    // keeps w2 below above zero, so the division by its sine is defined.
    double hf = std::min(rate / 2, std::max<double>(i3dl2_field(w, 0x1C), 20));
    double ratio = std::max<double>(i3dl2_field(w, 0x24), 0.1);
    double decay = std::max<double>(i3dl2_field(w, 0x20), 0.1);
    double room = i3dl2_field(w, 0x28), room_hf = i3dl2_field(w, 0x18);
    double reflections = i3dl2_field(w, 0x2C), reverb = i3dl2_field(w, 0x30);
    double refl_delay = std::max<double>(i3dl2_field(w, 0x38), 0),
           late_delay = std::max<double>(i3dl2_field(w, 0x3C), 0);
    double diffusion = i3dl2_field(w, 0x34), density = i3dl2_field(w, 0x40);
    // Gains are in hundredths of a decibel, so dividing by 2000 gives the exponent of ten. By
    // default the room's -1000 and the reverb's 200 make -800, a late gain of about 0.398.
    v.early_gain = (float)P(std::min(room + reflections, 5000.0) / 2000);
    v.late_gain = (float)P(std::min(room + reverb, 5000.0) / 2000);
    double x = room_hf / 2000;
    // A room HF gain of 0 or more leaves the input unfiltered.
    if (x >= 0 || P(x) >= 1)
        v.lowpass = 0;
    else {
        double E = P(x);
        // Degrees: the console converts this angle, unlike the plain reverb's.
        double wv = (256 * hf / rate) * M_PI / 180;
        v.lowpass = (float)room_coefficient(E, 2 - 2 * E * cos(wv));
    }
    // Seconds to samples: the defaults 0.007 + 0.011 give 0.018 * 48 * 1000 = 864.
    v.late_tap = (uint32_t)std::max<int64_t>(0, audren_round((refl_delay + late_delay) * khz * 1000));
    // Full diffusion gives 0.6 for the first all-pass and -0.54 for the second; zero diffusion
    // makes both plain delays.
    double kd = diffusion * 0.6 * 0.01;
    for (int i = 0; i < 4; i++) {
        v.first[i].coefficient = (float)kd;
        v.second[i].coefficient = (float)(-0.9 * kd);
    }
    double w2 = (64 * hf / rate) * M_PI / 180;
    double q = cos(w2) / sin(w2);
    for (int i = 0; i < 4; i++) {
        double length = k_i_min_ms[i] + (k_i_fdn_ms[i] - k_i_min_ms[i]) * density / 100;
        int64_t d = audren_round(khz * length);
        if (d >= 0 && d <= (int64_t)v.fdn[i].capacity) audren_line2_set_delay(&v.fdn[i], (uint32_t)d);
        // The loss in dB for one trip through the line and its two all-passes, so it must follow
        // the new line delay above. About 3922 samples at 48 kHz with a decay of 1.49 s lose some
        // 3.3 dB.
        double t = (double)(v.fdn[i].delay + v.first[i].delay + v.second[i].delay) * (-60) / (decay * rate);
        double g1 = P((t / ratio - t) / 40);
        double g2 = 0.7071 * P((t + t / ratio) / 40);
        // A first-order shelf. For an HF ratio below 1 its gain is g2 / g1 at zero frequency,
        // which is 0.7071 times the loss t, and g1 * g2 at the top, which is 0.7071 times the loss
        // t / ratio.
        v.b0[i] = (float)((q * g1 + 1) * g2 / (q + g1));
        v.b1[i] = (float)((1 - q * g1) * g2 / (q + g1));
        v.a1[i] = (float)((q - g1) / (q + g1));
    }
    // A late delay of 0.011 s gives s of about 0.031, so tap 9 lies at 859.5 * 0.031 = 26.6 ms
    // plus the 7 ms reflections delay, 1615 samples at 48 kHz.
    double s = 0.9998 * late_delay + 0.02;
    for (int j = 0; j < 20; j++)
        v.early_delay[j] =
            clamp_delay(audren_round((s * k_i_early_t[j] + refl_delay * 1000) * khz), v.early.capacity);
}

// The caller passes the wet gain, while the dry gain comes from the work block. As in the plain
// reverb, unsupported channel counts return without writing.
void audren_i3dl2_run(AudrenEffect *e, float *const *in, float *const *out, uint32_t n, float wet) {
    AudrenI3dl2 &v = e->i3dl2;
    const uint32_t ch = e->active;
    if (ch != 1 && ch != 2 && ch != 4 && ch != 6) return;
    const float dry = i3dl2_field(v.work, 0x44);
    const uint8_t *map = ch == 2 ? k_i_out2 : ch == 4 ? k_i_out4 : ch == 6 ? k_i_out6 : nullptr;
    const int entries = ch == 6 ? 40 : 20;
    const float H = v.lowpass;
    for (uint32_t k = 0; k < n; k++) {
        float x[6], acc[6] = {};
        for (uint32_t c = 0; c < ch; c++)
            x[c] = in[c][k];
        // The late input and early taps are read before this sample is written into the line.
        float L = audren_line2_tap(&v.early, v.late_tap);
        for (int j = 0; j < entries; j++) {
            int tap = ch == 6 ? j / 2 : j;
            acc[map ? map[j] : 0] += audren_line2_tap(&v.early, v.early_delay[tap]) * k_i_early_g[tap];
        }
        float sum = 0;
        for (uint32_t c = 0; c < ch; c++) {
            acc[c] *= v.early_gain;
            sum += x[c];
        }
        // With H = 0 the sum passes unchanged. The filtered value enters the shared line, so early
        // and late parts are both darkened by it.
        v.lowpass_state = (1 - H) * sum + H * v.lowpass_state;
        v.early.buffer[v.early.write] = v.lowpass_state;
        if (++v.early.write >= v.early.capacity) v.early.write = 0;
        float h[4], o[4];
        for (int i = 0; i < 4; i++) {
            float r = v.fdn[i].buffer[v.fdn[i].read];
            // Applies the shelf from the parameters; z[i] carries its one sample of memory and
            // needs the new h[i].
            h[i] = v.b0[i] * r + v.z[i];
            v.z[i] = v.b1[i] * r + v.a1[i] * h[i];
        }
        const float m[4] = {h[1] + h[2], -h[0] - h[3], h[0] - h[3], h[1] - h[2]};
        for (int i = 0; i < 4; i++) {
            float u = v.late_gain * L + m[i];
            AudrenDelayLine *stage[2] = {&v.first[i], &v.second[i]};
            // Two all-passes in series, the output of the first being the input of the second. The
            // buffer is read again after the write because, when the read and write indexes
            // coincide, y has to be the value just stored.
            for (AudrenDelayLine *a : stage) {
                float kc = a->coefficient;
                float y0 = a->buffer[a->read];
                float vv = u - kc * y0;
                a->buffer[a->write] = vv;
                float y = a->buffer[a->read];
                if (++a->read >= a->capacity) a->read = 0;
                if (++a->write >= a->capacity) a->write = 0;
                u = vv * kc + y;
            }
            o[i] = u;
            audren_line2_step(&v.fdn[i], o[i]);
        }
        switch (ch) {
        case 1:
            out[0][k] = (acc[0] + o[0] + o[1]) * wet + x[0] * dry;
            break;
        case 6: {
            AudrenDelayLine &c = v.centre;
            c.buffer[c.write] = (o[2] - o[3]) * 0.5f;
            float y4 = c.buffer[c.read];
            if (++c.read >= c.capacity) c.read = 0;
            if (++c.write >= c.capacity) c.write = 0;
            for (int i = 0; i < 4; i++)
                out[i][k] = (acc[i] + o[i]) * wet + x[i] * dry;
            out[4][k] = (acc[4] + y4) * wet + x[4] * dry;
            out[5][k] = (acc[5] + o[3]) * wet + x[5] * dry;
            break;
        }
        default:
            // With two or four channels line c feeds channel c directly.
            for (uint32_t c = 0; c < ch; c++)
                out[c][k] = (acc[c] + o[c]) * wet + x[c] * dry;
        }
    }
}
