/* The loader of the game's NSO modules: both modules at their fixed guest
 * addresses, unpacked, relocated and bound, with symbol lookups by name and by
 * address. */
#ifndef QUILL_LOADER_H
#define QUILL_LOADER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GuestModule {
    const char *name; /* "main" or "sdk" */
    uint64_t base;
    uint64_t image_size; /* data offset + data size + bss, rounded up to 16 KiB */
    uint64_t text_offset, text_size;
    uint64_t ro_offset, ro_size;
    uint64_t data_offset, data_bss_size;
    uint64_t dynamic;            /* address of the dynamic section */
    uint64_t init, fini;         /* DT_INIT, DT_FINI; 0 when absent */
    uint64_t init_array, init_array_size; /* size in bytes */
    uint64_t fini_array, fini_array_size;
    uint64_t symtab, strtab, nsyms;
} GuestModule;

#define LOADER_MAX_MODULES 2
extern GuestModule g_modules[LOADER_MAX_MODULES]; /* 0 main, 1 sdk */
extern int g_nmodules;

/* Loads and relocates "main" and "sdk" from the exefs folder; any failure is fatal. */
void loader_load(const char *exefs_folder);
/* The first defined symbol with exactly this name (module 0 first), or 0. */
uint64_t loader_find_symbol(const char *name);
/* The function symbol at or below the address in its module, or null; the offset
 * from it (the address itself when none) through `offset`. */
const char *loader_symbol_at(uint64_t address, uint64_t *offset);

#ifdef __cplusplus
}
#endif
#endif
