/* The loader of the game's NSO modules: both modules at their fixed guest
 * addresses, unpacked, relocated and bound, with symbol lookups by name and by
 * address. Everything read from a module file is checked against the file and the
 * module's image before anything is written; the check is a function of its own so
 * that it can be run (and fuzzed) without a guest window. */
#ifndef QUILL_LOADER_H
#define QUILL_LOADER_H

#include <stddef.h>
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

/* Checks a module file's bytes as module `index` (0 main, 1 sdk) would be loaded:
 * the header, the segments and their compressed streams, the image against the
 * module's slot of the guest window, MOD0, the dynamic section, the symbol, string
 * and relocation tables, and every relocation's type, target and symbol index.
 * Writes nothing but `reason`. Null when the module would load; otherwise `reason`
 * holds the text of the fatal line after "FATAL: ", naming `path` or the module. */
const char *loader_validate(const uint8_t *bytes, size_t size, int index, const char *path, char *reason,
                            size_t reason_size);

/* Decodes an LZ4 block into at most `capacity` bytes of `out`; returns the bytes
 * produced. Stops, without writing past `capacity`, at a sequence that would read
 * past the input, reach back before `out` or write past `capacity`. */
size_t loader_lz4_decode(const uint8_t *in, size_t in_size, uint8_t *out, size_t capacity);

#ifdef __cplusplus
}
#endif
#endif
