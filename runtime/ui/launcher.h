/* The start screen: the card of the second game (set up, prepare or play), the set-up
 * help with the folder dialog, the set-up's progress and failures, the settings, the
 * update and quit buttons; and the small entry points others use: the version text,
 * the folder dialog and opening a link. launcher_run and rt_version are in prime.h. */
#ifndef QUILL_UI_LAUNCHER_H
#define QUILL_UI_LAUNCHER_H

#include <cstdint>
#include <string>
#include <vector>

typedef int LauncherMode; /* 0 card, 1 settings, 2 set-up help */

struct GameCard {
    const char *id;
    const char *title;
    uint64_t logo_key; /* the title logo's key in the game's texture index */
    int state;         /* 0 files missing, 1 no game code, 2 ready */
    uint64_t logo_texture;
    int logo_width, logo_height;
    bool logo_tried;
};
extern GameCard g_game_cards[2];

/* One frame of the screen; *chosen = 1 when Play was pressed; false when Quit was. */
bool launcher_frame(int *chosen);
/* Works out both cards' states. */
void launcher_card_states(void);
/* Opens the folder dialog; `callback` gets the first chosen folder (never on cancel).
 * Without zenity on the PATH the screen asks for the path to be typed in instead, and
 * `callback` gets the typed folder when it is accepted. */
void choose_folder(void (*callback)(void *user, const char *path), void *user);
/* True while the screen asks for a typed folder path. */
bool launcher_typing_path(void);
/* Opens a web or file link with the desktop. */
void open_link(const char *url);
/* The set-up help's dialog callback: any thread. */
void folder_chosen(void *user, const char *path);
/* The logo entry's PNG bytes for `key` from an index and its archive: the first plain
 * record of that key of at most 16 MiB. False when there is none or it can't be read. */
bool launcher_logo_bytes(const std::string &index_path, const std::string &archive_path, uint64_t key,
                         std::vector<uint8_t> *png);
/* This frame's shot path from a VXRECOMP_UI_SHOT value ("N:path,N:path"); "" when none. */
std::string launcher_shot_path(const char *value, int frame);

#endif
