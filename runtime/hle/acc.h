/* The account service "acc:u0": the one user of the console, its profile and its
 * account manager. Every place that hands out a user id hands out this one. */
#ifndef QUILL_HLE_ACC_H
#define QUILL_HLE_ACC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "VXRecomp" followed by 01 00 00 00 00 00 00 01. */
extern const uint8_t g_user_id[16];

#ifdef __cplusplus
}
#endif
#endif
