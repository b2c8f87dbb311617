/* Environment switches: the program's VXRECOMP_ variables and the few host ones it
 * reads. A switch means one of two things, and each has its own call: "set" (present,
 * even empty) or "set and not empty". Numbers have a default for unset, empty or
 * malformed values; a malformed value gets one log line naming the variable. Callers
 * that read a switch once keep the value themselves. */
#ifndef QUILL_ENV_H
#define QUILL_ENV_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Present in the environment, even with an empty value. */
bool env_defined(const char *name);
/* Present and not empty. */
bool env_nonempty(const char *name);
/* The value when present and not empty, else null. */
const char *env_text(const char *name);
/* The value when present, even empty, else null: for the few switches whose empty
 * value means something of its own. */
const char *env_value(const char *name);
/* A decimal or 0x number: the fallback when unset or empty, and also (with a line
 * "[env] NAME=... is not a number; using ...") when the value is not wholly a number. */
double env_number(const char *name, double fallback);
/* The same, with the log line under the caller's area tag ("[tag] NAME=..."). */
double env_number_tagged(const char *tag, const char *name, double fallback);
int64_t env_int(const char *name, int64_t fallback);

#ifdef __cplusplus
}
#endif

#endif
