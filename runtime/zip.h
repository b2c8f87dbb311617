/* The ZIP unpacker: unpacks a mod that the user dropped in as a .zip into a folder, and
 * the updater's package. Stored and deflated entries; a file that a Unix-made archive
 * marks executable is made executable. Names that would leave the folder are skipped,
 * and no write goes through a link or past the stated bounds. */
#ifndef QUILL_ZIP_H
#define QUILL_ZIP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The longest entry name and output path ("<folder>/<name>") taken; an entry whose
 * name or path is longer is refused, never written under a shortened name. */
#define ZIP_NAME_MAX 590u
#define ZIP_PATH_MAX 1699u

/* Unpacks `archive` into `folder` (created, one level, when missing). `*files` is set
 * to 0 first and counts the files written, also after a failure (they stay on disk).
 * True when every entry was handled; false at the first one that could not be, with
 * a short English reason in `error` (written only on failure). */
bool zip_extract(const char *archive, const char *folder, uint32_t *files, char *error,
                 size_t error_size);

#ifdef __cplusplus
}
#endif
#endif
