/* The platform layer: every operating-system service the runtime needs beyond the
 * standard file and string functions. Guest memory reservation and commit with the
 * fault handler that commits on first touch, the clock and sleeps, thread priorities
 * and core placement, child processes and restarts, positioned file transfer, file
 * replacement and tree removal, HID device access, symbols and backtraces, the
 * process-wide start (`plat_init`) and the fatal notice. Written on POSIX/Linux. */
#ifndef QUILL_PLAT_H
#define QUILL_PLAT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Memory and faults ---------------------------------------------------- */

/* Reserves [low, high) inaccessible at exactly that address (no commit) and installs
 * the fault handler; false when any part of the range is taken. */
bool plat_reserve_guest(uint64_t low, uint64_t high);
/* The reserved bounds, 0 until reserved. */
extern uint64_t g_plat_guest_lo, g_plat_guest_hi;
/* Commits the 4 KiB pages covering [address, address + length) read-write; logs
 * "[plat] commit ..." and returns false when the host refuses. */
bool plat_commit(uint64_t address, uint64_t length);
/* True when every page of [address, address + length) is committed. */
bool plat_is_committed(uint64_t address, uint64_t length);
/* Commits a non-empty range inside the window, then sets its protection: 0 none,
 * 1 read-only, anything else read-write. 0 on success, -1 on failure. */
int plat_protect(uint64_t address, uint64_t size, int mode);
/* "%s, protection %#lx, region %llx+%llx (allocation %llx)"; returns its length. */
int plat_mem_describe(uint64_t address, char *buffer, size_t size);
/* Gives the calling thread an alternate signal stack big enough for the fault
 * report; the first call also marks the crash handler installed, from which on
 * faults the handler does not resolve go to rt_fault_watch and rt_fault_report. */
void plat_crash_handler_install(void);

/* ---- Clock and sleeping --------------------------------------------------- */

/* Monotonic nanoseconds: the clock of the whole runtime. */
uint64_t plat_now_ns(void);
/* Returns once plat_now_ns() >= deadline; at once for a deadline in the past. */
void plat_sleep_until_ns(uint64_t deadline);
/* The guest's SleepThread: spins for short back-to-back sleeps, else sleeps. */
void plat_sleep_guest(uint64_t ns);

/* ---- Threads -------------------------------------------------------------- */

void plat_thread_realtime(void);
void plat_thread_background(void);
/* kind 0 "game update", 1 "graphics", 2 "vsync"; other kinds apply but log nothing. */
void plat_thread_perf_core(int kind);

/* ---- Processes ------------------------------------------------------------ */

typedef struct PlatProc PlatProc;

/* The full path of the program file; false when it does not fit. */
bool plat_exe_path(char *buffer, size_t size);
/* Starts the program again (argv null: with this process's own command line) and
 * ends this process with code 0; returns 0 only when the new process can't start. */
int plat_exec(const char *const *argv);
/* Starts argv[0] as a child (argument list, never a shell) with stdout and stderr to
 * the file at `output` (appended to or created anew) or /dev/null; null after
 * "[plat] could not start %s (error %lu)". Children die with the program. */
PlatProc *plat_spawn(const char *const *argv, const char *output, bool append);
/* -1 while running; else the exit code capped at 255 (255 when the wait fails or the
 * child was killed), and the handle is released. */
int plat_proc_wait(PlatProc *proc, bool block);
/* Ends the child with code 255, waits for it and releases the handle. */
void plat_proc_kill(PlatProc *proc);
/* Ends the process at once with code 0, no exit handlers. */
void plat_terminate(void);

/* ---- Files ---------------------------------------------------------------- */

/* Positioned transfer in chunks of at most 1 GiB; commits untouched guest memory and
 * retries. Returns the bytes moved, or -1 when none were. */
int64_t plat_pread(int fd, void *buffer, uint64_t count, uint64_t offset);
int64_t plat_pwrite(int fd, const void *buffer, uint64_t count, uint64_t offset);
/* Moves `from` over `to` in one step, synced to disk. */
bool plat_replace_file(const char *from, const char *to);
/* Writes `size` bytes to `path` so that after a crash the file is either the old one
 * or the new one: a temporary file, fsync, rename, fsync of the folder. */
bool plat_write_file_atomic(const char *path, const void *data, size_t size);
/* Deletes a file or a whole tree; never follows links (a link is removed, not what it
 * points to); false for paths of fewer than 2 characters. */
bool plat_remove_tree(const char *path);

/* ---- Symbols and backtraces ----------------------------------------------- */

/* For an address in a loaded library other than the program: its file name (no
 * folder; a thread-local buffer) and the offset from its base; else null. */
const char *plat_symbol(const void *address, uint64_t *offset);
/* Up to 64 frames of the calling thread to stderr. */
void plat_print_backtrace(void);

/* ---- HID devices ---------------------------------------------------------- */

typedef struct PlatHid PlatHid;
typedef bool (*PlatHidEach)(const char *path, unsigned vendor, unsigned product, void *user);

bool plat_hid_each(PlatHidEach callback, void *user);
PlatHid *plat_hid_open(const char *path);
/* 0 on time-out (the read stays pending), -1 on failure, else the report's length
 * with a leading report id of 0 removed. */
int plat_hid_read(PlatHid *device, void *buffer, int length, int timeout_ms);
void plat_hid_close(PlatHid *device);

/* ---- Start-up and the fatal notice ---------------------------------------- */

void plat_init(void);
void plat_fatal_notice(void);
const char *plat_log_path(void);

#ifdef __cplusplus
}
#endif
#endif
