/* Login from a phone: a small web page on the local network, whose address (with a
 * one-time token) and scrambling key travel in a QR code on the screen. The phone
 * posts the user name and the scrambled password; the page's thread logs in through
 * the RetroAchievements client, which keeps only the token. One code, one login, five
 * minutes at most. */
#ifndef QUILL_ACHIEVEMENTS_RA_PHONE_H
#define QUILL_ACHIEVEMENTS_RA_PHONE_H
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    PHONE_IDLE = 0,
    PHONE_CODE_SHOWN = 1,
    PHONE_LOGGING_IN = 2,
    PHONE_LOGGED_IN = 3,
    PHONE_FAILED = 4, /* the message says why */
};

#define PHONE_QR_BYTES 3918 /* qrcodegen's largest buffer */

typedef struct PhoneStatus {
    int32_t state;
    int32_t qr_size; /* modules per side; 0 with no code */
    uint8_t qr[PHONE_QR_BYTES];
    char address[48];
    int32_t address_number; /* from 1 */
    int32_t address_count;
    char message[300];
    int32_t seconds_left;
    int32_t logins; /* since the program started */
} PhoneStatus;

void ra_phone_start(void);
void ra_phone_stop(void);
/* Copies the record; also tells the thread that the page still looks at it. */
void ra_phone_status(PhoneStatus *out);
bool ra_phone_dark(const PhoneStatus *status, int x, int y);
void phone_set_state(int state, const char *message);

/* ---- The address ranking, for its tests ------------------------------------- */

typedef struct PhoneAdapter {
    const char *name;   /* the interface's name */
    uint32_t address;   /* IPv4, host order */
    bool up;
    int kind;           /* 0 other, 1 Ethernet, 2 Wi-Fi, 3 loopback, 4 point-to-point or tunnel */
    bool gateway;       /* a default route goes through it */
} PhoneAdapter;

/* Ranks the adapters' addresses as the code offers them (best first), `route` being
 * the address the route out uses (0 when none); at most `max` into `out`. */
int phone_rank_addresses(const PhoneAdapter *adapters, int count, uint32_t route, uint32_t *out, int max);

/* Test seams: the random source of token and key (false: none), and the ports. */
extern bool (*g_phone_random)(void *buffer, size_t size);
/* The port tried first (45371), and the one the page listens on now (0 when down). */
extern int g_phone_port;
int phone_port_now(void);

#ifdef __cplusplus
}
#endif
#endif
