/* The shared fonts of nn::pl: the platform's own font files when the user supplies
 * them (descrambled), else a system font, read once and kept in guest memory. */
#ifndef QUILL_HLE_FONT_H
#define QUILL_HLE_FONT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SharedFontSlot {
    uint64_t address; /* guest address; 0 while empty */
    uint64_t size;
} SharedFontSlot;

/* The font for a shared-font type: the extension font for type 5 when there is one,
 * else the standard font. The first call loads them; no usable font is fatal. */
SharedFontSlot shared_font_get(uint32_t type);
/* Reads a font file into guest memory as the slot's font: a scrambled ".bfttf" is
 * descrambled, a collection's first face made standalone, anything else taken as it
 * is. False (with a log line for a malformed file) when it can't be used. */
bool shared_font_load(const char *path, SharedFontSlot *slot);
/* The font held in a font file's bytes (`name` tells the kind, as for
 * shared_font_load): a heap block to free, with the font's size, or null with the
 * file's log line. Touches no guest memory, so that it can be fuzzed. */
uint8_t *shared_font_extract(const char *name, const uint8_t *file, size_t size, uint64_t *font_size);
/* The scramble key word of ".bfttf" files; 0 (the default) accepts none of them. */
void shared_font_set_key(uint32_t key);

#ifdef __cplusplus
}
#endif
#endif
