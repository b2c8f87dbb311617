/* The Wii Remote's input reports as the driver reads them: buttons, accelerometer,
 * IR camera dots, Nunchuk and battery into one record, and the pointer computed from
 * the dots. Every report kind is checked for its length before it is read. */
#ifndef QUILL_INPUT_WIIMOTE_REPORT_H
#define QUILL_INPUT_WIIMOTE_REPORT_H

#include <stdbool.h>
#include <stdint.h>

#include "input/wiimote.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the driver keeps beside it: calibration and the pointer's memory. */
typedef struct WiimoteCalibration {
    float zero[3], range[3];  /* defaults 512, 104 */
    float centre[2];          /* the Nunchuk stick's, default 128, 128 */
    int extension_state;      /* 0 none, 1 setting up, 2 Nunchuk, 3 other */
    float pair[2];            /* the last dot-pair vector, default 200, 0 */
    float raw_pointer[2];
} WiimoteCalibration;

void wiimote_calibration_defaults(WiimoteCalibration *cal);
/* Parses one report into `state`; the report id, or 0 for nothing or a report too
 * short for its kind (dropped). */
int wiimote_parse_report(WiimoteState *state, const WiimoteCalibration *cal, const uint8_t *report, int length,
                         uint64_t now_ns);
/* The 0x21 reply's data: at most `size` (and at most 16) bytes from byte 6. False for
 * a short reply or an error in its byte 3. */
bool wiimote_read_reply(const uint8_t *report, int length, uint8_t *out, int size);
/* Fills the pointer of `copy` from its dots, when connected and the IR data is
 * younger than 150 ms; keeps the pair vector and the raw pointer in `cal`. */
void wiimote_pointer(WiimoteState *copy, WiimoteCalibration *cal, uint64_t now_ns, const float mid[2], float area);

#ifdef __cplusplus
}
#endif
#endif
