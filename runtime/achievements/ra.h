/* The RetroAchievements client: keeps the account's login (its token, never the
 * password), fetches each game's set and caches it, opens a session for the running
 * game, sends what was earned here that the set also has, and tells the service what
 * the player does. One worker thread makes every request, each through one curl
 * process; other threads queue work and read the status. */
#ifndef QUILL_ACHIEVEMENTS_RA_H
#define QUILL_ACHIEVEMENTS_RA_H
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    RA_OFF = 0,        /* the message says why */
    RA_LOGGED_OUT = 1,
    RA_LOGGING_IN = 2,
    RA_LOGGED_IN = 3,
    RA_UNREACHABLE = 4, /* waits to try again */
    RA_REFUSED = 5,     /* the stored login was refused */
};

typedef struct RaStatus {
    int32_t state;
    uint8_t has_token;
    char user[64];
    char message[256];
    int32_t score;
    uint8_t session_open;
    uint8_t unlocks_known;
    int32_t sent;       /* earned here, and the service has them */
    int32_t waiting;    /* earned here, not yet on the service */
    int32_t not_in_set; /* earned here, the set lacks them */
} RaStatus;

/* Starts the client once per process (later calls do nothing). */
void ra_start(void);
/* Queues a login; its request number (from 1), or 0 when the client is off. */
int ra_login(const char *user, const char *password);
/* 0 while login n has not finished; else 1 logged in or -1 refused or failed, with the
 * failure's message (empty after a success) copied into the buffer when one is given. */
int ra_login_outcome(int n, char *buffer, size_t size);
void ra_logout(void);
/* Wakes the worker to send newly earned achievements. */
void ra_earned(void);
void ra_status(RaStatus *out);
/* A heap copy (free it) of the stored condition text of set achievement `id`, or null. */
char *ra_definition(uint32_t id);
/* True while a token is stored and the set's names hold achievement i's set id;
 * copies title and description into the buffers given (either may be null). */
bool ra_names(int game, int i, char *title, size_t title_size, char *description, size_t description_size);
/* The set id of achievement i: the row's, or with a test host the VXRECOMP_RA_IDS
 * entry ("row_id=number,...") for the row's id. */
uint32_t ra_achievement_id(int game, int i);

/* The achievement tables the client reads: the achievements' own, or a test's. */
typedef struct RaTables {
    int (*count)(int game);
    const struct AchInfo *(*info)(int game, int i);
    int64_t (*earned)(int game, int i); /* Unix time, 0 when not earned */
    uint32_t (*ra_game)(int game);
} RaTables;
extern RaTables g_ra_tables;

/* ---- Pieces with no state, for their tests -------------------------------- */

/* The server's error text (or "no reason given") with the user name replaced by
 * "your account" wherever the result still fits. */
void ra_server_reason(const char *error, const char *user, char *out, size_t size);
/* One line of curl's configuration, `key = "value"\n`, with quotes and backslashes
 * escaped; false (nothing written) when the value holds a control character, which
 * would end the line, or when it does not fit. */
bool ra_curl_line(const char *key, const char *value, char *out, size_t size);
/* Reads the login file's text: the user name and the token (plain "token " line);
 * a token without a user name is dropped. True when a token was read. */
bool ra_parse_login(const char *text, char *user, size_t user_size, char *token, size_t token_size);

/* Test seam: the clock of due times and back-off (plat_now_ns when null). */
extern uint64_t (*g_ra_now_ns)(void);

#ifdef __cplusplus
}
#endif
#endif
