/* The updater: looks up the project's release list through curl, tells whether a newer
 * version is out, and installs the release's Linux package in place (download, digest
 * and size check, unpack, swap with a way back), then restarts. The check and the
 * install run on threads of their own; the start screen polls `update_state`. */
#ifndef QUILL_UI_UPDATE_H
#define QUILL_UI_UPDATE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    UPDATE_IDLE = 0,
    UPDATE_CHECKING = 1,
    UPDATE_UP_TO_DATE = 2, /* also the end of an automatic check that failed */
    UPDATE_NEWER = 3,
    UPDATE_DOWNLOADING = 4,
    UPDATE_UNPACKING = 5,
    UPDATE_INSTALLED = 6, /* restart needed */
    UPDATE_FAILED = 7,
};
typedef int UpdateState;

typedef struct ReleaseInfo {
    char tag[32];
    char name[200];
    char page_url[300];
    char asset_url[400];  /* the Linux package; empty when the release has none */
    uint64_t asset_size;  /* 0 when not listed */
    char asset_sha256[65]; /* lower-case hex; empty when the release lists no digest */
    char notes[8][160];
    int note_count;
    bool installable;
} ReleaseInfo;

/* Starts a check on a thread of its own; an automatic one (`manual` false) at most once
 * per process and only with `check_updates` on. Nothing while a check or an install
 * runs. */
void update_check_start(bool manual);
/* The state; copies whichever of the release, the progress (0-1) and the status text
 * are asked for (any may be null). */
UpdateState update_state(ReleaseInfo *out, float *progress, char *text, size_t size);
/* Starts the install of a newer, installable release; only in state 3. */
void update_install_start(void);
/* Starts the program again with its own command line; returns only when it can't. */
void update_restart(void);
/* At every start: deletes what the last install moved aside (only the names it
 * recorded) and an unfinished install's work folder. */
void update_cleanup(void);
/* The curl program on the PATH into `out`; false when there is none. */
bool find_curl(char *out, size_t size);
/* The first string field "key" of a JSON text, unescaped into `out` (always
 * terminated, cut at size - 1); the position after the value, or null when the key is
 * missing or its value is not a string. */
const char *json_str(const char *text, const char *key, char *out, size_t size);

/* Test seams: the program's folder (null: the real one), and a fault in putting the
 * `n`-th name (1-based) in place (0: none). */
void update_test_program_folder(const char *folder);
void update_test_fail_put(int n);

#ifdef __cplusplus
}
#endif
#endif
