/* Direct-reading control: which known controllers the HID reader thread may read
 * the motion of, chosen whenever the controller in use changes. The values are
 * single words shared between threads, changed by atomic exchange. */
#ifndef QUILL_INPUT_MOTION_DIRECT_H
#define QUILL_INPUT_MOTION_DIRECT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the choice needs to know of the controller in use. */
typedef struct MotionDirectPad {
    const char *name;
    uint16_t vendor, product;
    bool has_gyro;
    bool steam_handle;  /* SDL reports a Steam Input handle for it */
} MotionDirectPad;

/* Decides for `pad` (null: no controller), publishes and raises the generation. */
void motion_direct_choose(const MotionDirectPad *pad);
uint32_t motion_direct_allowed(void);    /* bit mask over the device table's kinds */
uint32_t motion_direct_wanted(void);     /* vendor << 16 | product; 0 any */
uint32_t motion_direct_generation(void);
int motion_direct_open_row(void);        /* -1 none */
void motion_direct_set_open_row(int row);

/* "VXRECOMP_DIRECT_GYRO": "vendor:product" in hexadecimal, with or without "0x".
 * True with the id when it names a row of the device table. */
bool motion_direct_override(const char *value, uint32_t *id);
/* A value that switches direct reading off: its leading number is 0 ("0", "00"),
 * where a "0x" prefix starts a hexadecimal number. */
bool motion_direct_value_off(const char *value);
/* Tests: read the environment again at the next choice. */
void motion_direct_forget_env(void);

#ifdef __cplusplus
}
#endif
#endif
