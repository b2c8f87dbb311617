/* The session's start lines (the program and its build, how it was started, the
 * switches and driver variables in force, the program's folder and its drive, the
 * log, the system and the CPU) and the "[perf]" lines over presented frames. The
 * readers of the system's own texts take the text, so that they run without it. */
#ifndef QUILL_LOG_LINES_H
#define QUILL_LOG_LINES_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The start lines ------------------------------------------------------ */

/* The start lines, with how the session starts ("at the start screen", ...). */
void log_start_lines(const char *start_mode);

/* True when `program_folder/../CMakeLists.txt` exists: a build inside the source tree. */
bool log_built_from_source(const char *program_folder);
/* "started %s%s%s%s%s" without its tag: the mode ("?" when null), whether Steam or
 * Portwick started the program, as the environment `envp` (NAME=value entries,
 * null-terminated) tells. Returns the text's length. */
int log_started_text(const char *start_mode, char *const *envp, char *out, size_t size);
/* The entries of `envp` whose names begin with a reported prefix, each cut to 200
 * characters, joined by ", ", at most 2047 characters; "none" when there is none.
 * Control characters are written as '?', so that a value cannot start a new line. */
int log_env_report(char *const *envp, char *out, size_t size);

/* The system's name from an os-release text: PRETTY_NAME, else NAME and VERSION;
 * false (and `out` empty) when it names neither. */
bool log_os_release_name(const char *text, char *out, size_t size);
/* The first "model name" of a /proc/cpuinfo text, trailing spaces cut; "?" (and
 * false) when missing or empty. */
bool log_cpu_name(const char *text, char *out, size_t size);
/* A "Key:   value kB" field of /proc/meminfo or /proc/self/status, in KiB; -1 when
 * missing or not a number. */
long long log_kib_field(const char *text, const char *key);

/* ---- The program's drive -------------------------------------------------- */

/* Drive types 2 removable, 3 fixed, 4 network, 5 optical, 6 RAM disk; 0 unknown. */
const char *log_drive_type_name(int type);
/* Bus types 1 to 19 (1 SCSI ... 7 USB, 8 RAID, 11 SATA, 14 virtual, 15 a virtual disk
 * file, 17 NVMe ...); "" for 0 and any other. */
const char *log_bus_type_name(int bus);
/* "%s (%s%s%s)": the drive type, the file system ("file system not named" when null
 * or empty) and ", " with the bus when it has a name. */
int log_drive_text(int type, const char *file_system, int bus, char *out, size_t size);

/* The mount that holds `path` (an absolute path without links): the last of the
 * longest mount points that contain it, from a /proc/self/mountinfo text. */
typedef struct LogMount {
    unsigned major, minor;
    char point[512];
    char fs_type[64];
    char source[256];
} LogMount;
bool log_mount_of(const char *mountinfo, const char *path, LogMount *mount);
/* The drive type of a mount: by its file system first (network, RAM, optical), then
 * by its disk (`disk` the block device's name, "" for none, and its removable flag). */
int log_drive_type_of(const char *fs_type, const char *disk, bool removable);
/* The bus of a disk from its resolved /sys/devices/... path; 0 when it can't tell. */
int log_bus_of_sys_path(const char *path);

/* ---- The "[perf]" lines --------------------------------------------------- */

/* The performance period, in seconds of the clock. */
typedef struct PerfPeriod {
    bool started;  /* a first frame was seen */
    bool reported; /* a report was printed before */
    double last;   /* the previous frame's time */
    double start;  /* the period's start */
    unsigned frames;
    double sum, worst;
    unsigned over_25ms, over_100ms;
    double last_report; /* the previous report's time */
    double every;       /* the period's length; 0 until read from VXRECOMP_PERF_EVERY */
} PerfPeriod;

/* One presented frame (the presentation calls it for each game frame). */
void log_frame_presented(void);
/* One presented frame of `period` at `now` (seconds): counts it and prints the
 * "[perf]" lines when the period is over. */
void log_perf_frame(PerfPeriod *period, double now);

/* GPU hooks of the "[perf]" line: the PCI ids do nothing in this build, the GPU
 * memory text is empty, and a text source (none is set by the program) fills the
 * line's "; Vulkan: " part. */
typedef const char *(*LogTextSource)(void);
void log_gpu_pci(unsigned vendor, unsigned device);
const char *log_gpu_memory(void);
void log_gpu_memory_source(LogTextSource source);

#ifdef __cplusplus
}
#endif
#endif
