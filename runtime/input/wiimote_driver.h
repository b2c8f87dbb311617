/* The Wii Remote driver's seam: the HID calls, the clock and the sleep it uses (SDL's
 * and the host's unless a test puts its own), and one pass of its thread's loop. */
#ifndef QUILL_INPUT_WIIMOTE_DRIVER_H
#define QUILL_INPUT_WIIMOTE_DRIVER_H

#include <SDL2/SDL_hidapi.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct WiimoteHid {
    SDL_hid_device_info *(*enumerate)(unsigned short vendor, unsigned short product);
    void (*free_enumeration)(SDL_hid_device_info *devices);
    SDL_hid_device *(*open_path)(const char *path, int exclusive);
    int (*write)(SDL_hid_device *device, const unsigned char *data, size_t length);
    int (*read_timeout)(SDL_hid_device *device, unsigned char *data, size_t length, int ms);
    void (*close)(SDL_hid_device *device);
    uint64_t (*now_ns)(void);
    void (*sleep_ms)(int ms);
} WiimoteHid;

/* Null: SDL's calls and the host clock. */
void wiimote_set_hid(const WiimoteHid *hid);
/* One turn of the thread's loop: a pause, a search, or a remote set up and read until
 * it goes away (then closed and forgotten). */
void wiimote_driver_pass(void);

#ifdef __cplusplus
}
#endif
#endif
