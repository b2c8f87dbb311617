/* The three host stubs that the guest's start-up routine is handed: two run the
 * modules' initialisers (the sdk and any later module, then main), the third is its
 * finaliser. Registered by start-up as "<rtld_init_sdk>", "<rtld_init_main>" and
 * "<rtld_fini>". */
#ifndef QUILL_RTLD_H
#define QUILL_RTLD_H

#include "cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the initialisers of the modules from the last one down to the second. */
void rtld_init_sdk(GuestCpu *cpu);
/* Runs the initialisers of the first module (main). */
void rtld_init_main(GuestCpu *cpu);
/* Does nothing: the guest process never unloads its modules. */
void rtld_fini(GuestCpu *cpu);

#ifdef __cplusplus
}
#endif
#endif
