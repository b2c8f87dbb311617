/* The game's set-up: finding the extracted game files in a chosen folder, checking
 * their version, copying them into the data root's extracted/<id>, checking they are
 * complete and building the game code, all on one detached thread that publishes its
 * progress in g_setup; and the headless set-up that prints that progress. */
#ifndef QUILL_UI_SETUP_H
#define QUILL_UI_SETUP_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct SetupState {
    bool busy = false;
    bool failed = false; /* the last run failed; cleared by the start screen's OK */
    bool done = false;   /* the last run succeeded */
    std::string title;   /* what is happening, or what went wrong */
    std::string detail;  /* what to do about a failure */
    std::string folder;  /* empty: the game files already in the data root */
    double fraction = 0;
    int game = 1; /* 0 the first game, 1 the second */
};

extern SetupState g_setup;
extern std::mutex g_setup_mutex;

/* One game the search found. */
struct Found {
    std::string exefs;
    std::string romfs;
    int game = 1;
};

/* The two games in the game table's order; `build_prefix` is the first 8 bytes of the
 * main module's build id as 16 lower-case hex digits. */
struct SetupGame {
    const char *id;
    const char *title;
    const char *build_prefix;
};
const SetupGame &setup_game(int index);

/* Starts a run for `folder` (empty: no search, no copy) unless one is busy. */
void setup_start(const std::string &folder, int game);
/* Copies the record; the caller holds g_setup_mutex. */
void setup_snapshot(SetupState *out);
/* The run's body; the argument is not used. */
void *setup_thread(void *);
/* Tests `folder` and, while it holds no game and depth <= 3, each subfolder at depth+1. */
void scan_for_game(const std::string &folder, unsigned depth, std::vector<Found> &found, bool &wrong_version,
                   bool &packed);
/* One listing entry; `folder` ends with "/". 1 to go on, 0 to stop. */
int scan_entry(void *context, const char *folder, const char *name);
/* 0 or 1 for a main module of the first or second game, -1 unmatched, -2 invalid. */
int setup_main_game(const std::string &main_path);
/* Copies (unless in place), checks and builds; true when the game is ready. */
bool setup_prepare(const Found &found);
/* exefs/main, exefs/sdk, romfs/tovi.config are files and romfs/StageData a folder. */
bool game_files_complete(const std::string &game_folder);
/* "extracted/" + id */
std::string extracted_path(const char *id);
void copy_progress(uint64_t bytes_done, uint64_t total);
void build_progress(double fraction, const char *step);
/* The build's job count for n logical cores: 3n/4 from 5 cores on. */
int setup_job_count(int cores);
/* Overrides the core count the job count is made from (0: the machine's). */
void setup_set_cores(int cores);

#endif
