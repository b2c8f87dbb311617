/* Message patching for button signs: when the game loads a message file (BMG or MSBT)
 * its generated code hands the image here, and the picture tags of the jump button and
 * of the motion gestures are rewritten in place to the program's own signs. Which
 * messages are concerned and which glyphs to write are the game's data: one table,
 * which a test may replace. */
#ifndef QUILL_INPUT_MESSAGES_H
#define QUILL_INPUT_MESSAGES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MESSAGE_KIND_OTHER = 0, /* not in the table: only the jump glyph */
    MESSAGE_KIND_TILT = 1,
    MESSAGE_KIND_AIM = 2,
    MESSAGE_KIND_AB = 3, /* A and B prompts: left alone */
};

typedef struct MessageRow {
    const char *label; /* null or "" for an unused row */
    int32_t kind;
} MessageRow;

/* Glyph row positions. */
enum {
    MESSAGE_GLYPH_MOTION_A = 0,
    MESSAGE_GLYPH_MOTION_B = 1,
    MESSAGE_GLYPH_DROPPED = 2, /* the old picture's second half, removed after a tilt sign */
    MESSAGE_GLYPH_JUMP = 3,
    MESSAGE_GLYPH_NEW_JUMP = 4,
    MESSAGE_GLYPH_NEW_TILT = 5,
    MESSAGE_GLYPH_NEW_AIM = 6,
    MESSAGE_GLYPH_TYPE_JUMP = 7, /* MSBT: the tag type written with each new glyph */
    MESSAGE_GLYPH_TYPE_TILT = 8,
    MESSAGE_GLYPH_TYPE_AIM = 9,
};

typedef struct MessageContent {
    MessageRow bmg[12];
    MessageRow msbt[4];
    int32_t bmg_glyphs[10];
    int32_t msbt_glyphs[10];
} MessageContent;

/* The table in use (the built-in one unless a test put its own). */
const MessageContent *messages_content(void);
/* For tests: `content` in place of the built-in table; null restores it. */
void messages_content_override(const MessageContent *content);

/* The hooks the generated code calls, on guest memory: the walk is bounded by the
 * file's own size where that is sane and always by the guest window. */
void rt_messages_bmg(void *bmg, const void *id_table);
void rt_messages_msbt(void *msbt);

/* The same on a file image of a known size (and an ID table of a known size): the
 * number of glyphs rewritten. Nothing outside [file, file + size) is read or written. */
int messages_patch_bmg(uint8_t *file, size_t size, const uint8_t *ids, size_t ids_size);
int messages_patch_msbt(uint8_t *file, size_t size);

#ifdef __cplusplus
}
#endif
#endif
