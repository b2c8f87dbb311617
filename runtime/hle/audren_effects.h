/* The audio renderer's effects on its mixes: the effect slots set up from the update's
 * effect records, their dispatch and bypass rules each frame, the delay lines they
 * share, and the aux send, delay, biquad, reverb and I3DL2 reverb kinds. Effects work
 * in place on a mix's sample buffers (floats on the 16-bit PCM scale). */
#ifndef QUILL_HLE_AUDREN_EFFECTS_H
#define QUILL_HLE_AUDREN_EFFECTS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    AUDREN_FX_AUX = 2,
    AUDREN_FX_DELAY = 3,
    AUDREN_FX_REVERB = 4,
    AUDREN_FX_I3DL2 = 5,
    AUDREN_FX_BIQUAD = 6
};

/* One delay line. Single-pointer lines (delay, reverb) use `position` and `end`;
 * two-pointer lines (I3DL2) use `read` and `write`. The buffer holds capacity + 1
 * values. */
typedef struct AudrenDelayLine {
    float *buffer;
    uint32_t khz;
    uint32_t position, end;
    uint32_t read, write;
    uint32_t delay, capacity;
    float coefficient; /* all-pass lines */
} AudrenDelayLine;

typedef struct AudrenAux {
    uint8_t input[24], output[24];
    uint32_t channels, ring;
    uint64_t send, ret;
} AudrenAux;

typedef struct AudrenBiquadFx {
    float b0, b1, b2, a1, a2;
    float state[6][2];
} AudrenBiquadFx;

typedef struct AudrenDelay {
    uint8_t kept[0x34], work[0x34];
    uint32_t initialised;
    AudrenDelayLine line[6];
    float lowpass[6];
    float feedback, direct, cross, weight, weight_rest;
} AudrenDelay;

typedef struct AudrenReverb {
    uint8_t kept[0x44], work[0x44];
    uint32_t initialised;
    uint32_t khz;
    AudrenDelayLine fdn[4], decay[4], pre, centre;
    uint32_t early_delay[10];
    float early_gain[10];
    uint32_t late_tap;
    float gain[4], lowpass[4], lowpass_state[4];
} AudrenReverb;

typedef struct AudrenI3dl2 {
    uint8_t kept[0x48], work[0x48];
    uint32_t initialised;
    uint32_t rate, khz, channels;
    AudrenDelayLine fdn[4], first[4], second[4], early, centre;
    uint32_t early_delay[20];
    uint32_t late_tap;
    float early_gain, late_gain, lowpass, lowpass_state;
    float b0[4], b1[4], a1[4], z[4];
} AudrenI3dl2;

typedef struct AudrenEffect {
    uint8_t type, enabled;
    int32_t mix_id;
    uint32_t order;
    uint8_t input[6], output[6];
    uint8_t active; /* channel count; 0 never runs */
    AudrenAux aux;
    AudrenBiquadFx biquad;
    AudrenDelay delay;
    AudrenReverb reverb;
    AudrenI3dl2 i3dl2;
} AudrenEffect;

typedef struct AudioRenderer AudioRenderer;
typedef struct AudrenMix AudrenMix;

/* Sets up slot `index` from one effect record (192 bytes) of an update request; the
 * caller holds the renderer lock. */
void audren_effect_update(AudioRenderer *r, uint32_t index, const uint8_t *record);
/* Runs the effects of mix `index` for one frame, in processing order. */
void audren_effects(AudioRenderer *r, uint32_t index, AudrenMix *mix);
/* Frees the slot's delay lines. */
void audren_effect_free(AudrenEffect *e);

/* The delay's derived gains from its working copy. */
void audren_delay_params(AudrenEffect *e);
/* The reverbs' set-up from scratch and their derived values (from the working copy). */
void audren_reverb_setup(AudrenEffect *e);
void audren_reverb_params(AudrenEffect *e);
void audren_i3dl2_setup(AudrenEffect *e);
void audren_i3dl2_params(AudrenEffect *e);
/* One frame of each reverb on `n` samples: in[c] and out[c] for each active channel
 * (they may be the same buffers). */
void audren_reverb_run(AudrenEffect *e, float *const *in, float *const *out, uint32_t n);
void audren_i3dl2_run(AudrenEffect *e, float *const *in, float *const *out, uint32_t n, float wet);

/* Delay lines: (re)allocated zeroed at `capacity` + 1 values; false without memory. */
bool audren_line_init(AudrenDelayLine *line, uint32_t capacity, uint32_t delay);
void audren_line_free(AudrenDelayLine *line);
/* Single-pointer lines: sets the delay (and end), reads at the position, writes and
 * advances; a tap of d samples behind the position. */
void audren_line_set_delay(AudrenDelayLine *line, uint32_t delay);
float audren_line_step(AudrenDelayLine *line, float value);
float audren_line_tap(const AudrenDelayLine *line, int64_t d);
/* Two-pointer lines. */
void audren_line2_set_delay(AudrenDelayLine *line, uint32_t delay);
float audren_line2_step(AudrenDelayLine *line, float value);
float audren_line2_tap(const AudrenDelayLine *line, int64_t d);

/* round(): halves away from zero, as every delay length is rounded. */
int64_t audren_round(double x);

#ifdef __cplusplus
}
#endif
#endif
