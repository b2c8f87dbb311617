/* The loader of the game's NSO modules. */
#ifndef QUILL_LOADER_H
#define QUILL_LOADER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Loads "main" and "sdk" from the exefs folder; a failure is fatal. */
void loader_load(const char *exefs_folder);
/* The guest address of an exported symbol of the loaded modules, 0 when missing. */
uint64_t loader_find_symbol(const char *name);

#ifdef __cplusplus
}
#endif
#endif
