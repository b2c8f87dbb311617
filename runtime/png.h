/* The PNG reader: turns a PNG file into an RGBA8 picture for the texture packs.
 * Non-interlaced pictures of every standard colour type and depth, 1 to 16,384 pixels
 * a side; palettes and tRNS transparency are applied, 16-bit samples keep their high
 * byte, and ancillary chunks and chunk CRCs are not looked at. */
#ifndef QUILL_PNG_H
#define QUILL_PNG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The largest width or height taken. */
#define PNG_MAX_SIDE 16384u

/* Reads the file whole and decodes it: a heap block of width x height x 4 bytes (rows
 * top to bottom, R G B A, straight alpha) that the caller frees with free, or null
 * with one short English reason in `error` (always terminated when error_size > 0).
 * Width and height are stored only on success. */
uint8_t *png_load(const char *path, uint32_t *width, uint32_t *height, char *error,
                  size_t error_size);
/* The same for a file already in memory. */
uint8_t *png_decode(const uint8_t *data, size_t size, uint32_t *width, uint32_t *height,
                    char *error, size_t error_size);

#ifdef __cplusplus
}
#endif
#endif
