/* The demo's main module, in the form the generator gives guest functions: each
 * takes the thread's context, calls with a fixed target are C calls, branches to a
 * computed target go through rt_dispatch. */
#include "quillgen.h"

#include "demo.h"

/* nn::init::Start(unsigned long, unsigned long, void (*)(), void (*)(), void (*)()):
 * x0 the main thread's handle, x2 and x3 run the modules' initialisers (sdk, then
 * main), x4 is the finaliser. */
void f_7640001000(GuestCpu *cpu) {
    demo_note(0x7640001000);
    SP -= 48; /* stp x29, x30, [sp, #-48]!; stp x19, x20, [sp, #16]; str x21, [sp, #32] */
    qg_st64(SP, X(29));
    qg_st64(SP + 8, LR);
    qg_st64(SP + 16, X(19));
    qg_st64(SP + 24, X(20));
    qg_st64(SP + 32, X(21));
    X(29) = SP;
    X(19) = X(0);
    X(20) = X(3);
    X(21) = X(4);
    qg_call(cpu, X(2), 0x7640001030);  /* blr x2 */
    qg_call(cpu, X(20), 0x7640001034); /* blr x20 */
    X(0) = X(19);
    X(1) = 0;
    LR = 0x7640001040; /* bl nnMain */
    f_7640001100(cpu);
    X(20) = X(0);
    X(0) = X(19);
    X(16) = 0x7640001600; /* demo_run, through a register: the kernel and the services; */
    qg_call(cpu, X(16), 0x7640001058); /* it ends the process */
    X(0) = X(20);
    X(29) = qg_ld64(SP); /* ldp/ldr, then ret; nnMain's x0 is the result */
    LR = qg_ld64(SP + 8);
    X(19) = qg_ld64(SP + 16);
    X(20) = qg_ld64(SP + 24);
    X(21) = qg_ld64(SP + 32);
    SP += 48;
}

/* nnMain: an indirect call, a branch into the middle of a function, and a call
 * into the sdk module through a register. */
void f_7640001100(GuestCpu *cpu) {
    demo_note(0x7640001100);
    SP -= 32; /* stp x29, x30, [sp, #-32]!; str x19, [sp, #16] */
    qg_st64(SP, X(29));
    qg_st64(SP + 8, LR);
    qg_st64(SP + 16, X(19));
    X(29) = SP;
    X(8) = 0x7640001500;              /* adr x8, demo_indirect_target */
    qg_call(cpu, X(8), 0x7640001120); /* blr x8 */
    X(19) = X(0);
    X(9) = 0x7640001410;              /* a computed target inside demo_mid_entry */
    qg_call(cpu, X(9), 0x7640001130); /* blr x9 */
    X(19) += X(0);
    X(0) = X(19);
    X(16) = 0x7006001200;              /* demo_sdk_exported_fn */
    qg_call(cpu, X(16), 0x7640001144); /* blr x16 */
    X(29) = qg_ld64(SP);
    LR = qg_ld64(SP + 8);
    X(19) = qg_ld64(SP + 16);
    SP += 32;
}

/* demo_main_init_array_0 and _1: main has no DT_INIT, so its init array runs. */
void f_7640001200(GuestCpu *cpu) {
    demo_note(0x7640001200);
    X(0) = 0;
}

void f_7640001300(GuestCpu *cpu) {
    demo_note(0x7640001300);
    X(0) = 0;
}

/* demo_mid_entry: from its start x0 = 1 + 0x20; entered at 0x1410, x0 = 0x20. */
void f_7640001400(GuestCpu *cpu) {
    uint64_t at = qg_take_mid_entry(cpu);
    if (at == 0x7640001410) goto l_7640001410;
    if (at) rt_udf(cpu, at);
    demo_note(0x7640001400);
    X(0) = 1;
    X(1) = 0x20;
    X(0) += X(1);
    return;
l_7640001410:
    demo_note(0x7640001410);
    X(0) = 0x20;
}

/* demo_indirect_target */
void f_7640001500(GuestCpu *cpu) {
    demo_note(0x7640001500);
    X(0) = 0x100;
}
