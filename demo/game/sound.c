/* demo_sound: the demo plays sound as the game does. It opens an audio renderer through
 * "audren:u", describes one 16-bit PCM voice holding a looping 440 Hz sine at half
 * amplitude, routed through the final mix (with a delay and a reverb on it) to the
 * device sink, starts the renderer and
 * sends an update each time the renderer's event says a frame was rendered, for 400
 * frames (2 s at 240 samples a frame). A wrong result is a brk naming the step. */
#include "quillgen.h"

#include "demo.h"

#include <string.h>

#define SOUND 0x7240180000ull       /* on the demo's heap, its own: the renderer reads it to the end of the run */
#define SINE (SOUND)                /* 4,800 samples: 44 whole periods of 440 Hz */
#define SINE_SAMPLES 4800
#define UPDATE_IN (SOUND + 0x4000)
#define UPDATE_OUT (SOUND + 0x8000)
#define UPDATE_OUT_SIZE 0x1000
#define FRAMES 400

#define REV8 (0x52u | 0x45u << 8 | 0x56u << 16 | 0x38u << 24)
#define VOICE_AT (64 + 112)
#define EFFECT_AT (VOICE_AT + 368)
#define EFFECTS 2
#define MIX_AT (EFFECT_AT + 192 * EFFECTS)
#define SINK_AT (MIX_AT + 2352)
#define TOTAL (SINK_AT + 320)

static void sound_svc(GuestCpu *cpu, uint32_t n) { rt_svc(cpu, n, 0x7640001800); }

static void sound_check(GuestCpu *cpu, int ok, uint32_t step) {
    if (!ok) rt_brk(cpu, step, 0x7640001800 + 4 * step);
}

static void sound_say(GuestCpu *cpu, const char *text) {
    uint64_t length = strlen(text);
    SP -= 256;
    memcpy((void *)(uintptr_t)SP, text, length);
    X(0) = SP;
    X(1) = length;
    sound_svc(cpu, 0x27);
    SP += 256;
}

/* A CMIF request with optional A (input) and B (output) buffers; the reply's result.
 * The reply's handles are left in the message buffer for the caller. */
uint32_t demo_request(GuestCpu *cpu, uint32_t session, uint32_t command, const void *raw, uint32_t size,
                              uint64_t in, uint32_t in_size, uint64_t out, uint32_t out_size) {
    uint64_t m = cpu->tpidrro;
    uint32_t buffers = in ? 1 : 0;
    memset((void *)(uintptr_t)m, 0, 0x100);
    qg_st32(m, 4 | buffers << 20 | buffers << 24);
    qg_st32(m + 4, 8 + (size + 3) / 4);
    uint32_t at = 8;
    if (buffers) {
        uint64_t d[2] = {in, out};
        uint32_t s[2] = {in_size, out_size};
        for (int i = 0; i < 2; i++) {
            qg_st32(m + at, s[i]);
            qg_st32(m + at + 4, (uint32_t)d[i]);
            qg_st32(m + at + 8, (uint32_t)((d[i] >> 36) & 7) << 2 | (uint32_t)((d[i] >> 32) & 0xF) << 28);
            at += 12;
        }
    }
    at = (at + 15) & ~15u;
    qg_st32(m + at, 0x49434653); /* "SFCI" */
    qg_st32(m + at + 8, command);
    memcpy((void *)(uintptr_t)(m + at + 16), raw, size);
    X(0) = session;
    sound_svc(cpu, 0x21);
    sound_check(cpu, X(0) == 0, 60);
    uint32_t reply = (qg_ld32(m + 4) & 0x80000000u) ? 12 + 4 * (((qg_ld32(m + 8) >> 1) & 0xF) + ((qg_ld32(m + 8) >> 5) & 0xF)) : 8;
    reply = (reply + 15) & ~15u;
    sound_check(cpu, qg_ld32(m + reply) == 0x4F434653, 61); /* "SFCO" */
    return qg_ld32(m + reply + 8);
}

/* sin(2 pi t) for t in [0, 1), by its series around the nearest of 0 and +-1/2. */
double demo_sine(double t) {
    double x = 6.283185307179586 * (t < 0.5 ? t : t - 1.0); /* -pi .. pi */
    double term = x, sum = x;
    for (int k = 1; k < 10; k++) {
        term *= -x * x / ((2 * k) * (2 * k + 1));
        sum += term;
    }
    return sum;
}

static void put32(uint64_t at, uint32_t v) { qg_st32(at, v); }
static void qg_st8(uint64_t at, uint8_t v) { *(volatile uint8_t *)(uintptr_t)at = v; }
static void qg_st16(uint64_t at, uint16_t v) { memcpy((void *)(uintptr_t)at, &v, 2); }
static void putf(uint64_t at, float v) {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    qg_st32(at, bits);
}

/* A Q14 fixed-point value. */
static uint32_t q14(double v) { return (uint32_t)(int32_t)(v * 16384.0); }

/* On the final mix's two buffers, in place: a 60 ms delay, then a small room's reverb. */
static void sound_effects(uint64_t e, int first) {
    for (int i = 0; i < EFFECTS; i++) {
        uint64_t r = e + 192 * i, p = r + 0x20;
        qg_st8(r + 0x00, (uint8_t)(i == 0 ? 3 : 4));
        qg_st8(r + 0x01, (uint8_t)first);
        qg_st8(r + 0x02, 1);
        put32(r + 0x04, 0);             /* the final mix */
        put32(r + 0x18, (uint32_t)i);   /* processing order */
        for (int c = 0; c < 2; c++) {
            qg_st8(p + c, (uint8_t)c);
            qg_st8(p + 6 + c, (uint8_t)c);
        }
        qg_st16(p + 0x0C, 2);
        qg_st16(p + 0x0E, 2);
        if (i == 0) {
            put32(p + 0x10, 60);
            put32(p + 0x14, 60);
            put32(p + 0x18, 48000u * 16384u);
            put32(p + 0x1C, q14(0.5));
            put32(p + 0x20, q14(0.3));
            put32(p + 0x24, q14(0.3));
            put32(p + 0x28, q14(1.0));
            put32(p + 0x2C, q14(0.2));
            put32(p + 0x30, q14(0.1));
        } else {
            put32(p + 0x10, q14(48));
            put32(p + 0x18, q14(0.5));
            put32(p + 0x1C, q14(5));
            put32(p + 0x24, q14(0.5));
            put32(p + 0x28, q14(1.2));
            put32(p + 0x2C, q14(0.6));
            put32(p + 0x30, q14(0.3));
            put32(p + 0x34, q14(0.4));
            put32(p + 0x38, q14(0.3));
            put32(p + 0x3C, q14(1.0));
        }
    }
}

/* The update: header, one channel resource, one voice, one mix, the device sink. */
static void sound_update(int first) {
    uint64_t b = UPDATE_IN;
    memset((void *)(uintptr_t)b, 0, TOTAL);
    put32(b + 0x00, REV8);
    put32(b + 0x0C, 368);  /* voices */
    put32(b + 0x10, 112);  /* channel resources */
    put32(b + 0x14, 192 * EFFECTS);
    put32(b + 0x18, 2352); /* mixes */
    put32(b + 0x1C, 320);  /* sinks */
    put32(b + 0x3C, TOTAL);
    uint64_t c = b + 64; /* channel resource 0: the voice's one channel into both buffers */
    putf(c + 4, 1.0f);
    putf(c + 8, 1.0f);
    qg_st8(c + 0x64, 1);
    uint64_t v = b + VOICE_AT;
    qg_st8(v + 0x08, (uint8_t)first);
    qg_st8(v + 0x09, 1);
    qg_st8(v + 0x0B, 2); /* 16-bit PCM */
    put32(v + 0x0C, 48000);
    put32(v + 0x18, 1);
    putf(v + 0x1C, 1.0f);
    putf(v + 0x20, 1.0f);
    put32(v + 0x3C, 1);
    put32(v + 0x58, 0);           /* the final mix */
    put32(v + 0x5C, 0xFFFFFFFFu); /* no splitter */
    uint64_t w = v + 0x60;
    qg_st64(w + 0x00, SINE);
    qg_st64(w + 0x08, SINE_SAMPLES * 2);
    put32(w + 0x14, SINE_SAMPLES);
    qg_st8(w + 0x18, 1);
    qg_st8(w + 0x1A, first ? 0 : 1);
    put32(w + 0x1C, 0xFFFFFFFFu); /* loops for ever */
    for (int k = 1; k < 4; k++) qg_st8(w + 56 * k + 0x1A, 1);
    sound_effects(b + EFFECT_AT, first);
    uint64_t m = b + MIX_AT;
    putf(m, 1.0f);
    put32(m + 0x08, 2);
    qg_st8(m + 0x0C, 1);
    putf(m + 0x24, 1.0f);           /* 0 > 0 */
    putf(m + 0x24 + 4 * 25, 1.0f);  /* 1 > 1 */
    put32(m + 0x924, 0xFFFFFFFFu);
    put32(m + 0x928, 0xFFFFFFFFu);
    uint64_t s = b + SINK_AT;
    qg_st8(s, 1);
    qg_st8(s + 1, 1);
    put32(s + 0x120, 2);
    qg_st8(s + 0x124, 0);
    qg_st8(s + 0x125, 1);
}

/* A session to the named service (8 characters, zero padded) through a new "sm:"
 * session. */
uint32_t demo_service(GuestCpu *cpu, const char *service) {
    demo_connect_sm(cpu, 0x7640001800);
    sound_check(cpu, X(0) == 0, 62);
    uint32_t sm = (uint32_t)X(1);
    sound_check(cpu, demo_request(cpu, sm, 0, "", 0, 0, 0, 0, 0) == 0, 63);
    char name[8] = {0};
    memcpy(name, service, strnlen(service, 8));
    sound_check(cpu, demo_request(cpu, sm, 1, name, 8, 0, 0, 0, 0) == 0, 64);
    return qg_ld32(cpu->tpidrro + 12);
}

void demo_sound(GuestCpu *cpu) {
    sound_say(cpu, "demo: sound");
    for (int i = 0; i < SINE_SAMPLES; i++) {
        double t = (double)((44 * i) % SINE_SAMPLES) / SINE_SAMPLES;
        double value = 16384.0 * demo_sine(t);
        qg_st16(SINE + 2 * i, (uint16_t)(int16_t)(value < 0 ? value - 0.5 : value + 0.5));
    }
    uint32_t audren = demo_service(cpu, "audren:u");
    uint64_t msg = cpu->tpidrro;

    uint32_t params[13] = {48000, 240, 2, 0, 1, 1, EFFECTS, 0, 0, 0, 0, 0, REV8};
    sound_check(cpu, demo_request(cpu, audren, 1, params, sizeof params, 0, 0, 0, 0) == 0, 65);
    sound_check(cpu, qg_ld64(msg + 32) > 0, 66); /* the work buffer size */
    sound_check(cpu, demo_request(cpu, audren, 0, params, sizeof params, 0, 0, 0, 0) == 0, 67);
    uint32_t renderer = qg_ld32(msg + 12);
    sound_check(cpu, demo_request(cpu, renderer, 7, "", 0, 0, 0, 0, 0) == 0, 68);
    uint32_t event = qg_ld32(msg + 12);
    sound_update(1);
    sound_check(cpu, demo_request(cpu, renderer, 4, "", 0, UPDATE_IN, TOTAL, UPDATE_OUT, UPDATE_OUT_SIZE) == 0, 69);
    sound_check(cpu, demo_request(cpu, renderer, 5, "", 0, 0, 0, 0, 0) == 0, 70);
    sound_say(cpu, "demo: renderer started");
    sound_update(0);
    for (int frame = 0; frame < FRAMES; frame++) {
        SP -= 16;
        qg_st32(SP, event);
        X(1) = SP;
        X(2) = 1;
        X(3) = 200000000ull; /* a frame is 5 ms; 200 ms means no renderer */
        sound_svc(cpu, 0x18);
        SP += 16;
        sound_check(cpu, X(0) == 0, 71);
        X(0) = event; /* ResetSignal */
        sound_svc(cpu, 0x17);
        sound_check(cpu,
                    demo_request(cpu, renderer, 4, "", 0, UPDATE_IN, TOTAL, UPDATE_OUT, UPDATE_OUT_SIZE) == 0, 72);
    }
    sound_check(cpu, qg_ld32(UPDATE_OUT) == REV8 && qg_ld64(UPDATE_OUT + 64 + 16 + 16 * EFFECTS + 32 + 0xB0) > 0, 73);
    /* Each effect's status: 3, enabled. */
    sound_check(cpu, qg_ld32(UPDATE_OUT + 0x14) == 16 * EFFECTS && (qg_ld32(UPDATE_OUT + 64 + 16) & 0xFF) == 3 &&
                         (qg_ld32(UPDATE_OUT + 64 + 32) & 0xFF) == 3,
                74);
    sound_say(cpu, "demo: delay and reverb on the final mix");
    sound_say(cpu, "demo: sound ok");
}
