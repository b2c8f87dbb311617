/* The guest's result codes and kernel object kinds, one table for the kernel, the
 * message layer and every service. A code is the platform's own word: module in the
 * low 9 bits, description above (0xE401 is module 1, description 114). Services add
 * their codes here, under their own banner, so that no value is defined twice. */
#ifndef QUILL_RESULT_H
#define QUILL_RESULT_H

#define RESULT_OK 0u

/* ---- Kernel (module 1) -------------------------------------------------------- */

#define KERNEL_OK 0u
#define KERNEL_OUT_OF_MEMORY 0xD001u
#define KERNEL_BAD_REGION 0xDC01u
#define KERNEL_BAD_HANDLE 0xE401u
#define KERNEL_TIMED_OUT 0xEA01u
#define KERNEL_CANCELLED 0xEC01u
#define KERNEL_OUT_OF_RANGE 0xEE01u
#define KERNEL_BAD_ENUM 0xF001u
#define KERNEL_NOT_FOUND 0xF201u
#define KERNEL_BAD_STATE 0xFA01u

/* ---- Message layer --------------------------------------------------------------- */

#define IPC_BAD_SIZE 0xCA01u    /* parts run past the message buffer */
#define IPC_BAD_POINTER 0xE601u /* a buffer outside the guest window */

/* ---- File system: the served romfs (module 2) --------------------------------- */

#define FS_ROMFS_NO_BUFFER 0x2EE202u /* an IStorage read with no output buffer */

/* ---- Applet manager (module 128) ------------------------------------------------- */

#define AM_NO_LAUNCH_PARAMETER 0x480u /* asked a second time, or for another kind */
#define AM_NO_MESSAGE 0x680u          /* the applet message queue is empty */

/* ---- Time services (module 116) ------------------------------------------------- */

#define TIME_INVALID_ARGUMENT 0x70C74u /* description 902: a time outside the calendar */

/* ---- Audio renderer (module 153) ------------------------------------------------ */

#define AUDREN_BAD_PARAMETER 0x5299u /* an open outside the console's range */

/* ---- Figure reader, nn::nfp (module 115) ------------------------------------------ */

#define NFP_NO_TAG 0xC273u /* no figure on the reader, or no tag in this state */

/* ---- Kernel object kinds -------------------------------------------------------- */

enum {
    KOBJ_THREAD = 1,
    KOBJ_EVENT = 2,
    KOBJ_SESSION = 3,
    KOBJ_SHARED_MEMORY = 4,
    KOBJ_TRANSFER_MEMORY = 5,
};

#endif
