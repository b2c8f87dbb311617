/* Direct HID gyro readers: the known controllers whose motion can be read from
 * their raw input reports, and the parser that turns those reports into samples
 * for the motion fusion when the controller in use shows no gyroscope. */
#ifndef QUILL_INPUT_MOTION_HID_H
#define QUILL_INPUT_MOTION_HID_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MOTION_HID_STEAM_DECK = 0,
    MOTION_HID_DUALSENSE = 1,
    MOTION_HID_DUALSHOCK4 = 2,
    MOTION_HID_SWITCH = 3,
    MOTION_HID_STEAM_CONTROLLER = 4,
    MOTION_HID_KINDS = 5,
    MOTION_HID_DEVICES = 13,
    MOTION_HID_JOYCON_R_ROW = 7,
};

typedef struct MotionHidDevice {
    uint16_t vendor, product;
    int32_t kind;
    const char *name;
} MotionHidDevice;

extern const MotionHidDevice g_motion_hid_devices[MOTION_HID_DEVICES];

/* One per device being probed or read; zeroed when a probe starts. */
typedef struct MotionHidReader {
    int32_t row;
    int32_t kind;
    uint64_t sample_clock_ns;  /* timestamp of the next sample handed to the fusion */
    uint32_t last_counter;
    bool counter_seen;
    uint64_t last_host_ns;     /* host clock at the previous Switch report */
    float period_s;            /* between Switch IMU samples */
    int32_t quiet_count;
    bool warned;
} MotionHidReader;

/* The row of a vendor and product, or -1. */
int motion_hid_row(uint16_t vendor, uint16_t product);
/* A zeroed reader for `row`. */
void motion_hid_reader_start(MotionHidReader *reader, int row);
/* With `reading` false only answers whether this is the kind's motion report;
 * with it true advances the clock and feeds samples. True when recognised. */
bool motion_hid_parse(MotionHidReader *reader, const uint8_t *report, size_t length, bool reading);
/* One sample in SDL's convention (m/s^2, rad/s) into the fusion. */
void motion_hid_sample(MotionHidReader *reader, const float accel[3], const float gyro[3]);
/* One report without motion. */
void motion_hid_quiet(MotionHidReader *reader);
/* Host time of the last directly read sample; 0 none. */
uint64_t motion_hid_last_sample_ns(void);
/* Tests: where samples go instead of the fusion (null: the fusion). */
void motion_hid_set_sink(void (*sink)(const MotionHidReader *reader, const float accel[3],
                                      const float gyro[3]));

#ifdef __cplusplus
}
#endif
#endif

/* ---- The reader thread ------------------------------------------------------ */
#ifndef QUILL_INPUT_MOTION_HID_LOOP
#define QUILL_INPUT_MOTION_HID_LOOP
#ifdef __cplusplus
extern "C" {
#endif

struct PlatHid;

/* The reader thread's own state: at most one device open. */
typedef struct MotionHidLoop {
    struct PlatHid *device;
    uint32_t device_id;        /* vendor << 16 | product of the open device */
    MotionHidReader reader;
    uint32_t generation;       /* of the last pass */
    uint64_t next_search_ms;
    uint64_t search_start_ms;
    bool none_noted;           /* "no controller found" has been said */
} MotionHidLoop;

void motion_hid_loop_start(MotionHidLoop *loop);
/* One pass of the reader thread's loop. */
void motion_hid_pass(MotionHidLoop *loop);
/* Starts the reader thread, detached, once. */
void motion_hid_thread_start(void);
/* Tests: how the thread waits (null: a real sleep). */
void motion_hid_set_sleep(void (*sleep_ms)(int ms));

#ifdef __cplusplus
}
#endif
#endif
