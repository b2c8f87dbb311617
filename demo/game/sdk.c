/* The demo's sdk module. */
#include "quillgen.h"

#include "demo.h"

/* demo_sdk_dt_init: the sdk has DT_INIT and an init array; only this runs. */
void f_7006001000(GuestCpu *cpu) {
    demo_note(0x7006001000);
    X(0) = 0;
}

/* demo_sdk_init_array_0: never run while DT_INIT is present. */
void f_7006001100(GuestCpu *cpu) {
    demo_note(0x7006001100);
    X(0) = 0;
}

/* demo_sdk_exported_fn(x0) -> x0 + 0x3000 */
void f_7006001200(GuestCpu *cpu) {
    demo_note(0x7006001200);
    X(0) += 0x3000;
}
