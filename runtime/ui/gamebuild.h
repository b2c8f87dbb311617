/* The game-code builder: runs the generator on both modules of a prepared game folder,
 * compiles their C files as they appear (one-function files first, failed compiles
 * retried), links quillgame.dll and writes its identifier file last, so that no
 * partial library is ever taken for a finished build. */
#ifndef QUILL_UI_GAMEBUILD_H
#define QUILL_UI_GAMEBUILD_H

#include <stddef.h>

struct GamebuildProgress {
    void (*callback)(double fraction, const char *step); /* may be null */
    int jobs;                                             /* compiles at once, kept to 1-64 */
};

/* Builds the library in `game_folder`; false with the failure's text in `error`. */
bool gamebuild_run(const char *game_folder, GamebuildProgress *progress, char *error, size_t error_size);
/* Kills every child of a build and refuses new ones from then on (runs at exit). */
void gamebuild_kill_children(void);
/* The last line of a child's log, at most 299 characters ("" when unreadable). */
void gamebuild_last_line(const char *log_path, char *out, size_t out_size);

#endif
