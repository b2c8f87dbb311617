/* demo_input_steps: the demo reads its controller the way the game does, through
 * nn::hid's functions (bound to host code at load): its style set and the style-set
 * event, its vibration handles, then the pad state read after read, reporting each
 * change of buttons and sticks. It also lays out the scene record that the runtime
 * reads for the place the player is in. Also the sdk's
 * nn::os::AttachReadableHandleToSystemEvent, which the style-set event calls. */
#include "quillgen.h"
#include "demo.h"
#include "report.h"

#include <string.h>

#define HID_IMPORTS 0x7640008840ull  /* main's words bound to the nn::hid functions */
#define SCENE_GLOBAL 0x7640008900ull /* main's global holding the scene record */
#define AREA 0x72403F0000ull         /* the demo's heap: the scene record and the reads */
#define SCENE (AREA + 0x000)
#define NAMES (AREA + 0x100)
#define STATE (AREA + 0x800)
#define NPAD_ID (AREA + 0x840)
#define HANDLES (AREA + 0x850)
#define SYSTEM_EVENT (AREA + 0x880)
#define READS 4

enum { GET_NPAD_STATE, GET_NPAD_STYLE_SET, BIND_STYLE_SET_EVENT, GET_VIBRATION_HANDLES };

/* blr through the bound word: a host stub. */
static void hid(GuestCpu *cpu, int which, uint64_t pc) {
    X(16) = qg_ld64(HID_IMPORTS + 8 * which);
    qg_call(cpu, X(16), pc);
}

/* The scene record: its names block 0x48 bytes in, with the scene's name, the stage's
 * at 64 and the star at 128 (the second game's layout). */
static void lay_out_scene(void) {
    memset((void *)(uintptr_t)AREA, 0, 0x1000);
    qg_st64(SCENE + 0x48, NAMES);
    memcpy((void *)(uintptr_t)NAMES, "Game", 5);
    memcpy((void *)(uintptr_t)(NAMES + 64), "W1S01Zorrel", 12);
    qg_st32(NAMES + 128, 1);
    qg_st64(SCENE_GLOBAL, SCENE);
}

void demo_input_steps(GuestCpu *cpu) {
    lay_out_scene();
    qg_st32(NPAD_ID, 0);
    X(0) = NPAD_ID;
    hid(cpu, GET_NPAD_STYLE_SET, 0x76400016c4);
    demo_check(cpu, X(0) == 1, 90);
    X(0) = NPAD_ID;
    X(1) = SYSTEM_EVENT;
    X(2) = 1; /* manual clear */
    hid(cpu, BIND_STYLE_SET_EVENT, 0x76400016c8);
    uint32_t handle = qg_ld32(SYSTEM_EVENT);
    SP -= 16;
    qg_st32(SP, handle);
    X(1) = SP; /* WaitSynchronization, no wait: the event comes signalled */
    X(2) = 1;
    X(3) = 0;
    rt_svc(cpu, 0x18, 0x76400016cc);
    SP += 16;
    demo_check(cpu, handle != 0 && X(0) == 0 && qg_ld32(SYSTEM_EVENT + 4) == 1, 91);
    X(0) = HANDLES;
    X(1) = 5;
    X(2) = NPAD_ID;
    X(3) = 1; /* the full-key style */
    hid(cpu, GET_VIBRATION_HANDLES, 0x76400016d0);
    demo_check(cpu, X(0) == 2, 92);
    demo_report(cpu, "demo: controller style 1, vibration handles %x %x", qg_ld32(HANDLES), qg_ld32(HANDLES + 4));
    uint64_t last = ~0ull;
    int32_t sticks[4] = {0};
    for (int read = 0; read < READS; read++) {
        X(0) = STATE;
        X(1) = NPAD_ID;
        hid(cpu, GET_NPAD_STATE, 0x76400016d4);
        demo_check(cpu, qg_ld32(STATE + 32) == 1, 93); /* connected */
        uint64_t buttons = qg_ld64(STATE + 8);
        int changed = buttons != last;
        for (int i = 0; i < 4; i++) {
            int32_t v = (int32_t)qg_ld32(STATE + 16 + 4 * i);
            changed |= v != sticks[i];
            sticks[i] = v;
        }
        if (changed)
            demo_report(cpu, "demo: buttons %llx, sticks %d %d %d %d", (unsigned long long)buttons, sticks[0], sticks[1],
                   sticks[2], sticks[3]);
        last = buttons;
        X(0) = 1000000; /* SleepThread 1 ms */
        rt_svc(cpu, 0x0B, 0x76400016d8);
    }
}

uint64_t demo_pad_buttons(GuestCpu *cpu) {
    X(0) = STATE;
    X(1) = NPAD_ID;
    hid(cpu, GET_NPAD_STATE, 0x76400016dc);
    return qg_ld64(STATE + 8);
}
