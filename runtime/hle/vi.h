/* The display ("vi") and graphics-driver ("nv") SDK functions, replaced by host
 * code: dummy display and layer blocks, the layer crop kept for presentation, the
 * native window block, and the display's vertical-sync event, which a host timer
 * thread signals at the console's refresh rate divided by the game speed. */
#ifndef QUILL_HLE_VI_H
#define QUILL_HLE_VI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The guest layer's crop: x in bits 0-15, y 16-31, width 32-47, height 48-63 (each the
 * low 16 bits of the guest's value); 0 until set. Read with an atomic load. */
extern uint64_t g_layer_crop;
/* The 256-byte zeroed native-window block the game passes to its surface; 0 until
 * the game asks for it. */
extern uint64_t g_native_window;

/* The read handle of the vertical-sync event; 0 until the game asked for it. */
uint32_t vi_vsync_handle(void);
/* How many vertical-sync timer threads were started (0 or 1). */
int vi_vsync_timers(void);
/* The guest address of the game's AttachReadableHandleToSystemEvent; 0 (the default)
 * looks it up by symbol. For tests without a game. */
void vi_vsync_attach_at(uint64_t address);

/* The timer's period: 0.5 ms at speed 0, else 16,666,667 ns / speed. */
uint64_t vi_vsync_period(unsigned speed);

/* What the timer runs against: the real clock, sleeps, the event and the game speed,
 * or a test's own. */
typedef struct VsyncClock {
    uint64_t (*now)(void *user);
    void (*sleep_until)(void *user, uint64_t deadline);
    void (*signal)(void *user);
    unsigned (*speed)(void *user);
    void *user;
} VsyncClock;
/* The timer's loop for `ticks` signals (0: forever): each target one period after the
 * last; a tick more than three periods late logs (the first 20 times in the process)
 * and starts again from now, with no burst of catch-up signals. */
void vi_vsync_run(const VsyncClock *clock, uint64_t ticks);

#ifdef __cplusplus
}
#endif
#endif
