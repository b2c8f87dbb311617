/* Guest branch dispatch and host replacements. */
#ifndef QUILL_DISPATCH_H
#define QUILL_DISPATCH_H

#include "cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the loaded game-code library's tables; once, after the modules load. */
void dispatch_init(void);
/* A stub address for a named host function (null: an unimplemented import). */
uint64_t hle_register(const char *name, GuestFn fn);

#ifdef __cplusplus
}
#endif
#endif
