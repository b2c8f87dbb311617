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
/* Finds a file that comes with the program (either name may be null): beside the
 * program, in ../Resources, or, in a development tree, at its path in the tree. */
bool rt_resource(const char *packaged, const char *dev_path, char *out, size_t out_size);

#ifdef __cplusplus
}
#endif
#endif
