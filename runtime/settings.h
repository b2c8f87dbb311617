/* The settings file and the settings record every subsystem reads: `g_settings`, read
 * once from "user/quill.ini" (or VXRECOMP_SETTINGS), written whole by the menu with the
 * binding lines after it, and logged with what changed. */
#ifndef QUILL_SETTINGS_H
#define QUILL_SETTINGS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SETTINGS_TEXT_MAX 2048
#define SETTINGS_LANGUAGES 15

/* Fields are named after their keys, in the file's order; flags hold 0 or 1. Read
 * without locks by every thread: each field is one number, flag, decimal or text. */
typedef struct Settings {
    int32_t aspect; /* 0 unlocked, 1 original, 2 16:10 */
    bool fullscreen;
    int32_t resolution_mode;   /* 0 match, 1 resolution_height lines, 2 75%, 3 50% */
    int32_t resolution_height; /* 360 to 8640 */
    int32_t frame_rate;        /* 60 to 480 */
    int32_t vsync;             /* 0 mailbox, 1 fifo, 2 fifo_relaxed, 3 immediate */
    bool show_fps;
    float gamma; /* 0.5 to 1.5 */
    bool hdr;
    float hdr_peak;  /* nits, 400 to 4000 */
    float hdr_white; /* nits, 80 to 400 */
    float hdr_boost; /* 0 to 1 */
    float volume;    /* 0 to 1 */
    bool reverb;
    int32_t speakers; /* 0 auto, 1 stereo, 2 5.1, 3 7.1 */
    float deadzone_left, deadzone_right; /* fraction of the stick's range, 0 to 0.3 */
    int32_t face_buttons;                /* 0 labels, 1 nintendo */
    int32_t button_icons;                /* 0 auto, 1 switch, 2 xbox, 3 playstation, 4 keys */
    bool rumble;
    float rumble_strength; /* 0 to 2 */
    bool hd_rumble;
    bool gyro;
    bool stick_pointer;
    float stick_pointer_speed; /* percent, 25 to 400 */
    int32_t stick_tilt;        /* 0 no_gyro, 1 always, 2 never */
    int32_t dabbo_aim;         /* 0 off, 1 light, 2 strong */
    bool dabbo_auto_aim;
    bool steam_controller_direct;
    bool wiimote;
    float wiimote_mid_x, wiimote_mid_y; /* the pointer's middle */
    float wiimote_area;                 /* 0.2 to 1 */
    float wiimote_smooth;               /* 0 to 0.9 */
    bool cheat_health;
    bool cheat_lives;
    bool cheat_glint_bits;
    int32_t fast_forward; /* speed factor 2 to 4 */
    int32_t language;     /* index into g_language_codes; 0 auto */
    int32_t last_game;    /* 0 or 1 */
    bool check_updates;
    bool achievements;
    bool achievement_popups;
    bool texpack_prefetch;
    char mods_order[SETTINGS_TEXT_MAX];    /* "|"-joined */
    char mods_disabled[SETTINGS_TEXT_MAX]; /* "|"-joined */
} Settings;

extern Settings g_settings;
/* "auto" then the guest's language codes, and the names the settings pages show. */
extern const char *const g_language_codes[SETTINGS_LANGUAGES];
extern const char *const g_language_names[SETTINGS_LANGUAGES];

/* Reads the settings file once per process; later calls do nothing. Only a regular
 * file of at most 1 MiB is read; one that is there but cannot be read is logged and
 * kept. Temporary files of an interrupted save are removed first. */
void settings_load(void);
/* Writes the whole file in one atomic replace (through a link, into its target) and
 * logs what changed; an unwritable file is logged and g_settings is kept. A file that
 * could not be read, or is no regular file, is never saved over. */
void settings_save(void);
/* The settings file's path: VXRECOMP_SETTINGS when set, else "user/quill.ini". */
const char *settings_path(void);

/* Applies settings text (the file's form) on top of g_settings. */
void settings_parse_text(const char *text, size_t size);
/* g_settings as the file holds it; stops quietly when the buffer is full. Returns the
 * length written, or -1 when the text did not fit. */
int settings_render(char *buffer, size_t size);
/* Puts the defaults back into g_settings. */
void settings_reset(void);

/* The guest's language code: the chosen one, or for "auto" one worked out once from
 * the system's preferred locales ("en-US" when none maps). */
const char *settings_language(void);
/* The code one locale maps to (language "en", country "AU" or null), or null. */
const char *settings_language_for_locale(const char *language, const char *country);
bool settings_on_steam_deck(void);

#ifdef __cplusplus
}
#endif
#endif
