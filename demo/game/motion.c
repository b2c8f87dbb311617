/* demo_motion_steps: the demo reads its controller's motion the way the game does,
 * through nn::hid's six-axis functions (bound to host code at load): its handles, the
 * sensor started with its drift mode, the state away from the gliding stages (a level
 * controller while the stick may move the pointer) and on one of them (the stick
 * tilts), and whether the controller is at rest. */
#include "quillgen.h"
#include "demo.h"
#include "report.h"

#include <string.h>

#define MOTION_IMPORTS 0x7640008860ull /* main's words bound to the six-axis functions */
#define NAMES 0x72403F0100ull          /* input.c's names block: the stage's name at 64 */
#define AREA 0x72403F2000ull           /* the demo's heap */
#define NPAD_ID (AREA + 0x00)
#define HANDLES (AREA + 0x10)
#define DRIFT_MODE (AREA + 0x20)
#define STATE (AREA + 0x40)

enum { GET_HANDLES, START, SET_DRIFT_MODE, GET_STATE, AT_REST };

static void six_axis(GuestCpu *cpu, int which, uint64_t pc) {
    X(16) = qg_ld64(MOTION_IMPORTS + 8 * which);
    qg_call(cpu, X(16), pc);
}

static void read_state(GuestCpu *cpu, uint64_t pc) {
    X(0) = STATE;
    X(1) = HANDLES;
    six_axis(cpu, GET_STATE, pc);
}

/* The state's direction row 1, column 2: the sine of the pitch, in thousandths. */
static int pitch_sine(void) {
    uint32_t bits = qg_ld32(STATE + 52 + 4 * 5);
    float v;
    memcpy(&v, &bits, 4);
    return (int)(v * 1000 + (v < 0 ? -0.5f : 0.5f));
}

static void set_stage(const char *name) {
    memset((void *)(uintptr_t)(NAMES + 64), 0, 64);
    memcpy((void *)(uintptr_t)(NAMES + 64), name, strlen(name));
}

void demo_motion_steps(GuestCpu *cpu) {
    demo_say(cpu, "demo: motion");
    memset((void *)(uintptr_t)AREA, 0, 0x100);
    X(0) = HANDLES;
    X(1) = 2;
    X(2) = NPAD_ID;
    X(3) = 1; /* the full-key style */
    six_axis(cpu, GET_HANDLES, 0x76400016e4);
    demo_check(cpu, X(0) == 1 && qg_ld32(HANDLES) == 0x20003, 100);
    X(0) = HANDLES;
    six_axis(cpu, START, 0x76400016e8);
    X(0) = HANDLES;
    X(1) = DRIFT_MODE;
    six_axis(cpu, SET_DRIFT_MODE, 0x76400016ec);

    read_state(cpu, 0x76400016f0);
    demo_check(cpu, qg_ld32(STATE + 88) == 1, 101); /* connected */
    X(0) = HANDLES;
    six_axis(cpu, AT_REST, 0x76400016f4);
    demo_report(cpu, "demo: six-axis level, pitch sine %d/1000, at rest %d", pitch_sine(), (int)X(0));

    set_stage("W6S10Zorrel");
    read_state(cpu, 0x76400016f8);
    int64_t first = (int64_t)qg_ld64(STATE + 8);
    read_state(cpu, 0x76400016fc);
    int64_t second = (int64_t)qg_ld64(STATE + 8);
    demo_check(cpu, qg_ld32(STATE + 88) == 1 && second == first + 1, 102);
    demo_report(cpu, "demo: six-axis tilted by the stick on the gliding stage, pitch sine %d/1000", pitch_sine());
    set_stage("W1S01Zorrel");
    demo_say(cpu, "demo: motion ok");
}
