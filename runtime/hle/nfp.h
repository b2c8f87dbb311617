/* The virtual figure reader: nn::nfp answered without NFC hardware. A figure is on
 * the reader when a front end or a test script touches it, and is lifted one second
 * after the game has read it, so each touch gives exactly one reading. */
#ifndef QUILL_HLE_NFP_H
#define QUILL_HLE_NFP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AMIIBO_FIGURES 5

/* One known figure: a display name and its id as 16 hexadecimal digits. */
typedef struct AmiiboFigure {
    const char *name;
    const char *id;
    const char *description; /* "" */
} AmiiboFigure;

int amiibo_count(void);
/* The figure's display name; "" for an index above 4. */
const char *amiibo_name(unsigned i);
const char *amiibo_what(unsigned i);
/* Touches figure i to player 1's controller; ignored for an index of 5 or more. */
void amiibo_touch(unsigned i);
/* What a front end shows about the reader, formatted into the buffer. */
void amiibo_status(char *buffer, size_t size);

/* Test seams: the figure rows (null: the built-in ones) and the clock (null:
 * plat_now_ns). */
void amiibo_use_figures(const AmiiboFigure *rows);
void amiibo_use_clock(uint64_t (*now_ns)(void));

#ifdef __cplusplus
}
#endif
#endif
