/* The input bindings' lines in the settings file. */
#ifndef QUILL_INPUT_BIND_H
#define QUILL_INPUT_BIND_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Takes one "bind_pad_*" or "bind_key_*" line; true for keys with either prefix. */
bool bind_settings_load(const char *key, const char *value);
typedef void (*BindPrintFn)(void *context, const char *format, ...);
/* Writes the binding lines that differ from their defaults through `print`. */
void bind_settings_save(BindPrintFn print, void *context);

#ifdef __cplusplus
}
#endif
#endif
