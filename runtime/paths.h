/* The data root and the program's resource files. */
#ifndef QUILL_PATHS_H
#define QUILL_PATHS_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fixes the data root and makes it the current folder; ends the process with code 1
 * when it cannot be written. */
void rt_paths_init(void);
/* The data root, absolute, without a trailing separator. */
const char *rt_data_root(void);

#ifdef __cplusplus
}
#endif
#endif
