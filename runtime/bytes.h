/* Checked byte readers: little- and big-endian loads and stores of 16, 32 and 64 bits
 * at any alignment, a bounds test for a part of a buffer, and size arithmetic that
 * refuses to overflow. Every parser of outside bytes (modules, pictures, archives,
 * messages, images, save files) reads through these, so one set of rules holds. */
#ifndef QUILL_BYTES_H
#define QUILL_BYTES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline uint16_t rd_le16(const void *p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
static inline uint32_t rd_le32(const void *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
static inline uint64_t rd_le64(const void *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}
static inline uint16_t rd_be16(const void *p) { return __builtin_bswap16(rd_le16(p)); }
static inline uint32_t rd_be32(const void *p) { return __builtin_bswap32(rd_le32(p)); }
static inline uint64_t rd_be64(const void *p) { return __builtin_bswap64(rd_le64(p)); }

static inline void wr_le16(void *p, uint16_t v) { memcpy(p, &v, 2); }
static inline void wr_le32(void *p, uint32_t v) { memcpy(p, &v, 4); }
static inline void wr_le64(void *p, uint64_t v) { memcpy(p, &v, 8); }
static inline void wr_be16(void *p, uint16_t v) { wr_le16(p, __builtin_bswap16(v)); }
static inline void wr_be32(void *p, uint32_t v) { wr_le32(p, __builtin_bswap32(v)); }
static inline void wr_be64(void *p, uint64_t v) { wr_le64(p, __builtin_bswap64(v)); }

/* True when `count` bytes at `offset` lie inside a buffer of `size` bytes (written so
 * that no sum can wrap). */
static inline bool bytes_fit(uint64_t size, uint64_t offset, uint64_t count) {
    return offset <= size && count <= size - offset;
}

/* *out = a + b or a * b; false (and *out untouched) when the result would overflow. */
static inline bool size_add(uint64_t a, uint64_t b, uint64_t *out) {
    uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) return false;
    *out = r;
    return true;
}
static inline bool size_mul(uint64_t a, uint64_t b, uint64_t *out) {
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return false;
    *out = r;
    return true;
}

#ifdef __cplusplus
}
#endif

#endif
