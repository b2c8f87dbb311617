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
/* Commits the 4 KiB pages covering [address, address + length) read-write; true for
 * length 0. Logs "[plat] commit ..." and returns false when the host refuses or the
 * range is not inside the window. */
bool plat_commit(uint64_t address, uint64_t length);
/* Commits each run of never-committed pages of the range's part inside the window
 * (watched pages stay as they are); the number of runs committed. */
int plat_commit_untouched(uint64_t address, uint64_t length);
/* True when every page of [address, address + length) is committed. */
bool plat_is_committed(uint64_t address, uint64_t length);
/* Commits a non-empty range inside the window, then sets its protection: 0 none,
 * 1 read-only, anything else read-write. 0 on success, -1 on failure. */
int plat_protect(uint64_t address, uint64_t size, int mode);
/* Copies `length` bytes from `address` of this process without ever faulting: false
 * when any of them can't be read (unmapped, inaccessible). Safe in a signal handler. */
bool plat_peek(const void *address, void *out, size_t length);
/* "%s, protection %#lx, region %llx+%llx (allocation %llx)" for an address in the
 * window ("committed" or "reserved", PROT_* bits, the run of pages in the same state);
 * "outside the guest window" else. Returns its length. Safe in the fault handler. */
int plat_mem_describe(uint64_t address, char *buffer, size_t size);
/* What the fault handler asks above itself: `watch` for a fault on a page made
 * inaccessible on purpose (true: the access may be retried), `report` for a fault
 * that nothing resolved (it does not return). Both run in the signal handler. */
typedef bool (*PlatFaultWatch)(uint64_t address, uint64_t host_pc);
typedef void (*PlatFaultReport)(const char *description, uint64_t address, uint64_t host_pc,
                                uint64_t return_address);
/* Gives the calling thread an alternate signal stack big enough for the fault
 * report; the first call also marks the crash handler installed, from which on
 * faults the handler does not resolve go to `watch` and `report` (either may be null:
 * no watch, or the signal's own action). */
void plat_crash_handler_install(PlatFaultWatch watch, PlatFaultReport report);

/* ---- Clock and sleeping --------------------------------------------------- */

/* Monotonic nanoseconds: the clock of the whole runtime. */
uint64_t plat_now_ns(void);
/* Returns once plat_now_ns() >= deadline; at once for a deadline in the past. */
void plat_sleep_until_ns(uint64_t deadline);
/* The guest's SleepThread: spins for short back-to-back sleeps, else sleeps. */
void plat_sleep_guest(uint64_t ns);
/* The rule plat_sleep_guest applies, over one thread's state (both start at 0): true
 * when a sleep of `ns` asked for at `now` spins. Sleeps below 50 us spin while the
 * window of back-to-back short sleeps is younger than 1 ms; a gap of more than 5 us
 * since the last wake-up starts a new window. The caller stores the wake-up time. */
bool plat_guest_sleep_spins(uint64_t now, uint64_t ns, uint64_t last_wake, uint64_t *window_start);

/* ---- Threads -------------------------------------------------------------- */

/* Raises the calling thread (nice -10); a refusal is logged once and kept. */
void plat_thread_realtime(void);
/* Lowers the calling thread (nice 5). */
void plat_thread_background(void);
/* Keeps the calling thread on the performance cores of a hybrid CPU (by the process
 * affinity); kind 0 "game update", 1 "graphics", 2 "vsync" log one "[pcore]" line on
 * their first call, other kinds apply but log nothing. */
void plat_thread_perf_core(int kind);

/* ---- Processes ------------------------------------------------------------ */

typedef struct PlatProc PlatProc;

/* The full path of the program file; false when it does not fit. */
bool plat_exe_path(char *buffer, size_t size);
/* Starts the program again (argv null: with this process's own command line) and
 * ends this process with code 0; returns 0 only when the new process can't start. */
int plat_exec(const char *const *argv);
/* The program a bare name names along PATH (its absolute entries only, so that a
 * program in the current folder is never picked up by accident) into `out`; false and
 * an empty `out` when there is none or its path would not fit. */
bool plat_find_program(const char *name, char *out, size_t size);
/* Starts argv[0] as a child (argument list, never a shell) with stdout and stderr to
 * the file at `output` (appended to or created anew) or /dev/null; null after
 * "[plat] could not start %s (error %lu)". Children die with the program. */
PlatProc *plat_spawn(const char *const *argv, const char *output, bool append);
/* As plat_spawn, with the child's standard input and output on pipes: *to_child is
 * the write end of its input, *from_child the read end of its output (both close in
 * other children; the caller closes them). Its error output is appended to the file at
 * `errors`, or goes to /dev/null. Both are -1 after a failure. */
PlatProc *plat_spawn_piped(const char *const *argv, const char *errors, int *to_child, int *from_child);
/* -1 while running; else the exit code capped at 255 (255 when the wait fails or the
 * child was ended by a signal), and the handle is released. */
int plat_proc_wait(PlatProc *proc, bool block);
/* Ends the child and its process group (SIGKILL, reported as 255), waits for it and
 * releases the handle. */
void plat_proc_kill(PlatProc *proc);
/* The child's process id (for log lines). */
int plat_proc_id(const PlatProc *proc);
/* Kills every child not yet waited for, with its process group; async-signal-safe,
 * so the fault report may call it. Runs at exit, in plat_terminate and plat_exec. */
void plat_kill_children(void);
/* Kills the children, then ends the process at once with code 0, no exit handlers. */
void plat_terminate(void);

/* ---- Files ---------------------------------------------------------------- */

/* Positioned transfer in chunks of at most 1 GiB; commits untouched guest memory and
 * retries. Returns the bytes moved (short at end of file), or -1 when none were;
 * errno is EIO after a failure. */
int64_t plat_pread(int fd, void *buffer, uint64_t count, uint64_t offset);
int64_t plat_pwrite(int fd, const void *buffer, uint64_t count, uint64_t offset);
/* Writes all of `buffer`, retrying short writes and interruptions; false on an
 * error. Safe in a signal handler. */
bool plat_write_all(int fd, const void *buffer, size_t size);
/* Moves `from` over `to` in one step, synced to disk. */
bool plat_replace_file(const char *from, const char *to);
/* Writes `size` bytes to `path` so that after a crash the file is either the old one
 * or the new one: a temporary file ("<name>.tmp.XXXXXX"), fsync, rename, fsync of the
 * folder. A link (or a chain of them) is followed: the temporary file is made beside
 * the link's target and replaces the target, so the link stays a link. False when the
 * target exists and is not a regular file. The file keeps its mode, always readable and
 * writable by its owner; a new one is 0644. */
bool plat_write_file_atomic(const char *path, const void *data, size_t size);
/* As plat_write_file_atomic, but the file always gets `mode` (0600 for a file that
 * holds a secret: the temporary file has it from its creation on). */
bool plat_write_file_atomic_mode(const char *path, const void *data, size_t size, unsigned mode);
/* Removes the temporary files that an interrupted plat_write_file_atomic of `path`
 * left beside its target; returns how many were removed. */
int plat_remove_stale_temps(const char *path);
/* Renames `from` to `to` unless `to` exists (as a file, folder or link). Where the file
 * system refuses the no-replace flag, falls back to a check and a plain rename. */
bool plat_rename_noreplace(const char *from, const char *to);
/* Test seam: makes the no-replace rename fail with EINVAL, as such a file system does. */
extern bool g_plat_noreplace_refused;
/* Deletes a file or a whole tree; never follows links (a link is removed, not what it
 * points to). False for paths of fewer than 2 characters, for "/" however written and
 * for a last component "." or ".."; false when the path does not exist or any part
 * could not be removed. */
bool plat_remove_tree(const char *path);

/* ---- Symbols and backtraces ----------------------------------------------- */

/* For an address in a loaded library other than the program: its file name (no
 * folder; a thread-local buffer) and the offset from its base; else null. */
const char *plat_symbol(const void *address, uint64_t *offset);
/* Names a host address inside the program that plat_symbol leaves unnamed (the
 * game-code library's functions, say): a name and the offset from it, or null. */
typedef const char *(*PlatHostNamer)(const void *address, uint64_t *offset);
/* Installed by whoever knows those names; null leaves them unnamed. */
void plat_set_host_namer(PlatHostNamer namer);
/* Up to 64 frames of the calling thread to stderr. */
void plat_print_backtrace(void);

/* ---- HID devices ---------------------------------------------------------- */

/* hidraw devices: /sys/class/hidraw/<name>/device/{uevent,report_descriptor} and
 * /dev/<name>. Reports come as hidraw gives them: a report id first only for devices
 * whose descriptor numbers their reports. */
typedef struct PlatHid PlatHid;
typedef bool (*PlatHidEach)(const char *path, unsigned vendor, unsigned product, void *user);

/* Calls back for each device (ids from HID_ID in uevent) until one returns true;
 * returns whether one did. */
bool plat_hid_each(PlatHidEach callback, void *user);
PlatHid *plat_hid_open(const char *path);
/* Waits up to timeout_ms (negative: no limit) for one report; 0 on time-out (nothing
 * is lost: the next call waits again), -1 on failure or when the device is gone, else
 * the bytes copied (at most `length`), with a leading report id of 0 removed. */
int plat_hid_read(PlatHid *device, void *buffer, int length, int timeout_ms);
/* Null is allowed. */
void plat_hid_close(PlatHid *device);

/* The folder that stands for "/" when this layer reads the host's /sys and /dev
 * (HID devices, CPU kinds); tests point it at a tree of their own. Null or "" for the
 * real one. Set before the first use. */
void plat_set_host_root(const char *dir);
/* That folder, "" for the real one. */
const char *plat_host_root(void);

/* ---- Start-up and the fatal notice ---------------------------------------- */

/* Starts the log and checks the CPU (exit 1 with a message box, or the text on
 * stderr without a display). The headless set-up does not call it. */
void plat_init(void);
/* Shows `text` in an error message box when there is a display to show it on; false
 * when no box could be shown. */
bool plat_error_box(const char *text);
/* Shows what stopped the program (from the log's last "FATAL: " line) in a message
 * box, or writes it to stderr when no box can be shown. */
void plat_fatal_notice(void);
/* The notice's text from the log's last bytes: at most 1,023 characters; returns its
 * length. */
int plat_fatal_notice_text(const char *log, size_t log_size, const char *log_path, char *out, size_t size);
const char *plat_log_path(void);

#ifdef __cplusplus
}
#endif
#endif
