/* The controller services "hid" and "hid:sys": their service side only (the game's
 * controller state comes from the npad replacements of the input code). Owns the hid
 * shared memory, which the guest maps and nothing writes, and forwards vibration
 * values to the input code. */
#ifndef QUILL_HLE_HID_H
#define QUILL_HLE_HID_H

#include "input/input.h"
#include "kernel.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HID_SHMEM_BYTES 0x40000

/* The hid shared memory and its handle: null and 0 until the guest first asks. */
extern KernelSharedMemory *g_hid_shmem;
extern uint32_t g_hid_shmem_handle;

/* The shared memory's handle, made on the first call only, whichever thread asks. */
uint32_t hid_shmem_handle(void);

typedef void (*HidVibrationFn)(uint32_t handle, const RumbleValue *value);
/* Where vibration values go: input_set_vibration, or `fn` for a test (null restores). */
void hid_set_vibration_sink(HidVibrationFn fn);

#ifdef __cplusplus
}
#endif
#endif
