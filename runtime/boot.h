/* Start-up: the values fixed once while booting, and the reading of the main
 * thread's parameters from the process description `main.npdm`. */
#ifndef QUILL_BOOT_H
#define QUILL_BOOT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern bool prime_headless;              /* --prepare: no log, no message boxes */
extern const char *g_romfs_dir;          /* the game folder's "romfs" */
extern uint64_t g_system_resource_size;  /* from main.npdm; 0 when it gives none */

typedef struct NpdmInfo {
    int priority;                  /* 44 when the file gives none */
    uint32_t stack_size;           /* 0x100000 when the file gives none */
    uint64_t system_resource_size; /* 0 when the file gives none */
} NpdmInfo;

/* Reads the first 128 bytes of a main.npdm; a missing, short or non-"META" file
 * gives the defaults. */
NpdmInfo npdm_read(const char *path);

/* Reserves the guest window, or restarts the program while it is taken (at most 20
 * times, counted in VXRECOMP_REEXEC); returns only with the window reserved. Run by
 * the program's own start-up constructor. */
void rt_reserve_guest_window(void);

/* The boot sequence of main: the process's exit code on the roads that return. */
int rt_boot(int argc, char **argv);

#ifdef __cplusplus
}
#endif
#endif
