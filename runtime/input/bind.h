/* The input bindings' lines in the settings file. */
#ifndef QUILL_INPUT_BIND_H
#define QUILL_INPUT_BIND_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Takes one "bind_pad_*" or "bind_key_*" line; true for keys with either prefix. */
bool bind_settings_load(const char *key, const char *value);
/* Controller code of each of the first 16 actions (SDL gamepad buttons, 26 and 27 the
 * triggers) and key code of each of the 24 (SDL scancodes, 512..518 the mouse). */
extern int16_t g_bind_pad[16];
extern int16_t g_bind_key[24];
/* The shown name of a key code: mouse names for 512..518, SDL's scancode name, or
 * "(none)". */
const char *bind_key_label(int code);
typedef void (*BindPrintFn)(void *context, const char *format, ...);
/* Writes the binding lines that differ from their defaults through `print`. */
void bind_settings_save(BindPrintFn print, void *context);

#ifdef __cplusplus
}
#endif
#endif
