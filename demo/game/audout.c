/* demo_audout: the demo plays a short tone through the simple audio output as a game
 * does for a video's sound. It opens an output through "audout:u", appends one buffer
 * of 0.1 s of an 880 Hz sine in 16-bit stereo, starts the output, waits on the buffer
 * event until the buffer comes back released, checks the played sample count and
 * closes the output, reporting each step. A wrong result is a brk naming the step. */
#include "quillgen.h"

#include "demo.h"

#include <string.h>

#define AUDOUT_MEM 0x7240280000ull /* on the demo's heap */
#define TONE (AUDOUT_MEM)          /* 4,800 stereo frames: 88 whole periods of 880 Hz */
#define TONE_FRAMES 4800
#define RECORD (AUDOUT_MEM + 0x8000)
#define NAME (AUDOUT_MEM + 0x8100)
#define RELEASED (AUDOUT_MEM + 0x8200)
#define TAG 0x7A6ull

static void audout_svc(GuestCpu *cpu, uint32_t n) {
    rt_svc(cpu, n, 0x7640001880);
}

void demo_audout(GuestCpu *cpu) {
    demo_say(cpu, "demo: audio out");
    for (int i = 0; i < TONE_FRAMES; i++) {
        double t = (double)((88 * i) % TONE_FRAMES) / TONE_FRAMES;
        double value = 8192.0 * demo_sine(t);
        int16_t s = (int16_t)(value < 0 ? value - 0.5 : value + 0.5);
        memcpy((void *)(uintptr_t)(TONE + 4 * i), &s, 2);
        memcpy((void *)(uintptr_t)(TONE + 4 * i + 2), &s, 2);
    }
    uint32_t service = demo_service(cpu, "audout:u");
    uint64_t msg = cpu->tpidrro;

    struct {
        uint32_t rate;
        uint16_t channels, pad;
    } open = {48000, 2, 0};
    demo_check(cpu, demo_request(cpu, service, 1, &open, sizeof open, NAME, 0, NAME, 0x100) == 0, 80);
    uint32_t out = qg_ld32(msg + 12);
    demo_check(cpu,
               qg_ld32(msg + 32) == 48000 && qg_ld32(msg + 36) == 2 && qg_ld32(msg + 40) == 2 &&
                   qg_ld32(msg + 44) == 1 && memcmp((const void *)(uintptr_t)NAME, "DeviceOut", 10) == 0,
               81);
    demo_report(cpu, "demo: audio out opened (%u Hz, %u channels)", qg_ld32(msg + 32), qg_ld32(msg + 36));

    uint64_t record[5] = {0, TONE, TONE_FRAMES * 4, TONE_FRAMES * 4, 0};
    memcpy((void *)(uintptr_t)RECORD, record, sizeof record);
    uint64_t tag = TAG;
    demo_check(cpu, demo_request(cpu, out, 3, &tag, 8, RECORD, sizeof record, 0, 0) == 0, 82);
    demo_check(cpu, demo_request(cpu, out, 4, "", 0, 0, 0, 0, 0) == 0, 83);
    uint32_t event = qg_ld32(msg + 12);
    demo_check(cpu, demo_request(cpu, out, 1, "", 0, 0, 0, 0, 0) == 0, 84);

    uint32_t released = 0;
    for (int tries = 0; tries < 20 && released == 0; tries++) {
        SP -= 16;
        qg_st32(SP, event);
        X(1) = SP;
        X(2) = 1;
        X(3) = 100000000ull; /* WaitSynchronization, 100 ms */
        audout_svc(cpu, 0x18);
        SP += 16;
        X(0) = event; /* ResetSignal */
        audout_svc(cpu, 0x17);
        demo_check(cpu, demo_request(cpu, out, 5, "", 0, RELEASED, 0, RELEASED, 32) == 0, 85);
        released = qg_ld32(msg + 16 + 16);
    }
    demo_check(cpu, released == 1 && qg_ld64(RELEASED) == TAG, 86);
    demo_check(cpu, demo_request(cpu, out, 10, "", 0, 0, 0, 0, 0) == 0, 87);
    uint64_t played = qg_ld64(msg + 32);
    demo_check(cpu, played == TONE_FRAMES, 88);
    demo_report(cpu, "demo: 880 Hz tone released (%u buffer, %llu frames)", released,
                (unsigned long long)played);

    memset((void *)(uintptr_t)msg, 0, 16);
    qg_st32(msg, 2); /* the close message */
    X(0) = out;
    audout_svc(cpu, 0x21);
    X(0) = out;
    audout_svc(cpu, 0x16);
    demo_say(cpu, "demo: audio out ok");
}
