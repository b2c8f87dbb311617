/* The command line: options into CliOptions, the help text, and the --done marker
 * file that tells an outside launcher whether the game is set up. */
#ifndef QUILL_APP_CLI_H
#define QUILL_APP_CLI_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CLI_PATH_MAX 4096

typedef struct CliOptions {
    bool prepare;
    bool play;
    bool help;
    char play_game[8];            /* after "--play=": "twd1" or "twd2" */
    char game[CLI_PATH_MAX];      /* --game, absolute */
    char folder[CLI_PATH_MAX];    /* a positional game folder, absolute */
    char data_root[CLI_PATH_MAX]; /* --data-root, absolute */
    char done[CLI_PATH_MAX];      /* --done, absolute */
} CliOptions;

/* 0 when the program may go on; 2 after one line on stderr. */
int app_cli_parse(int argc, char **argv, CliOptions *options);
/* The help text on stdout. */
void app_cli_help(void);
/* Writes the marker (write) or removes it; true when done or nothing to do. */
bool app_cli_mark_done(const char *path, bool write, const char *version);

#ifdef __cplusplus
}
#endif
#endif
