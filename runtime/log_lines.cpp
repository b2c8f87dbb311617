// The session's start lines and the "[perf]" lines, read on Linux from os-release,
// uname, /proc and /sys where a Windows build would ask the registry and the drive.
#include "log_lines.h"

#include "env.h"
#include "kernel_watch.h"
#include "log.h"
#include "plat.h"
#include "ui/prime.h"

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#ifndef QUILL_BUILD_COMMIT
// Stands in when the build passes no value, so the "[start]" build line still compiles and prints
// "build unknown (unknown)".
#define QUILL_BUILD_COMMIT "unknown"
#endif
#ifndef QUILL_BUILD_DATE
#define QUILL_BUILD_DATE "unknown"
#endif

extern char **environ;

namespace {

// Only quoted in the start line about the session's log. Changing it here changes that sentence
// and deletes or keeps no file.
constexpr int kLogsKept = 10;
// Counts the whole "NAME=value" entry, name included; log_env_report adds one byte for the
// terminator.
constexpr size_t kEnvEntryMax = 200;
// Caps the report even in a larger buffer. log_start_lines sizes its text buffer as this plus one,
// so raising it grows that buffer too.
constexpr size_t kEnvReportMax = 2047;
// A gap between two frames longer than this is taken as a pause: log_perf_frame drops it and the
// period so far, so that it can't pass as one very slow frame.
constexpr double kPauseSeconds = 2.0;
constexpr double kDefaultPerfEvery = 30.0;

// Compared with the start of each "NAME=value" entry, so an item works as a prefix even when it
// looks like a full name: "DRI_PRIME" also lists a variable whose name merely begins that way.
const char *const kEnvPrefixes[] = {"VXRECOMP_", "RADV_", "ACO_",      "MESA_",           "AMD_",
                                    "VK_",       "__GL_", "DRI_PRIME", "SDL_VIDEO_DRIVER"};
// Full names, unlike the prefixes above. One of them being set is enough, even to an empty value.
const char *const kSteamNames[] = {"SteamGameId", "SteamOverlayGameId", "SteamClientLaunch", "SteamAppId",
                                   "SteamEnv"};
// Indexed by drive type minus 2, so the order must follow kDriveRemovable to kDriveRam below.
const char *const kDriveTypes[] = {"a removable drive", "a fixed drive", "a network drive",
                                   "an optical drive", "a RAM disk"};
// Indexed by bus number minus 1. A new name goes at the end, and the upper bound of 19 in
// log_bus_type_name must grow with it.
const char *const kBusTypes[] = {"SCSI",           "ATAPI",   "ATA",  "FireWire", "SSA",
                                 "Fibre Channel",  "USB",     "RAID", "iSCSI",    "SAS",
                                 "SATA",           "SD card", "MMC",  "virtual",  "a virtual disk file",
                                 "Storage Spaces", "NVMe",    "SCM",  "UFS"};
// The bus numbers of the table above, counted from 1.
enum {
    // Just the buses that the detection below can report; table entries such as ATAPI (2) or SCM
    // (18) have a name but no constant here.
    kBusScsi = 1,
    kBusFireWire = 4,
    kBusFibre = 6,
    kBusUsb = 7,
    kBusRaid = 8,
    kBusIscsi = 9,
    kBusSas = 10,
    kBusSata = 11,
    kBusSd = 12,
    kBusMmc = 13,
    kBusVirtual = 14,
    kBusDiskFile = 15,
    kBusNvme = 17,
    kBusUfs = 19
};
enum {
    // Types 0 and 1 have no entry in kDriveTypes; log_drive_type_name gives both the "unknown
    // type" text.
    kDriveUnknown = 0,
    kDriveRemovable = 2,
    kDriveFixed = 3,
    kDriveNetwork = 4,
    kDriveOptical = 5,
    kDriveRam = 6
};

// Matched whole, not by prefix, so "nfs" does not cover "nfs4" and each variant needs its own
// entry. FUSE mounts appear in mountinfo as "fuse." and the helper's name.
const char *const kNetworkFs[] = {
    "nfs",       "nfs4",   "cifs",       "smb3",        "smbfs",     "ncpfs",          "9p",   "afs", "ceph",
    "glusterfs", "lustre", "fuse.sshfs", "fuse.rclone", "fuse.s3fs", "fuse.glusterfs", "davfs"};

// A text written into a fixed buffer, cut when full; `limit` caps it below the size.
struct Text {
    // Null when the buffer's size is 0, which turns every put into a no-op.
    char *buf;
    size_t cap; // characters it may hold, without the terminator
    size_t len = 0;
    // The smaller of size - 1 and limit wins: size 2048 with limit 2047 holds 2047 characters,
    // size 100 with the same limit holds 99.
    Text(char *b, size_t size, size_t limit = SIZE_MAX) : buf(size ? b : nullptr), cap(size ? size - 1 : 0) {
        if (limit < cap) cap = limit;
        if (size) buf[0] = 0;
    }
    // len stays at or below cap, so cap - len can't wrap around. With cap 5 and len 3, putting
    // four characters stores the first two; once full, further calls add nothing. The text is
    // terminated after each call.
    void put(const char *s, size_t n) {
        if (!buf) return;
        if (n > cap - len) n = cap - len;
        memcpy(buf + len, s, n);
        len += n;
        buf[len] = 0;
    }
    void put(const char *s) { put(s, strlen(s)); }
};

// Lines go into the log whole: a control character from outside would split one.
void clean(char *s) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // control characters, and UTF-8 names would turn into '?'. The length stays the same.
    for (; *s; s++)
        if ((unsigned char)*s < 0x20 || *s == 0x7f) *s = '?';
}

// Copies n bytes and adds the terminator itself, so `from` may be a slice of a longer text. It
// cuts to size - 1 characters, writes nothing when size is 0, and the two ranges must not overlap.
void copy(const char *from, size_t n, char *out, size_t size) {
    if (!size) return;
    if (n >= size) n = size - 1;
    memcpy(out, from, n);
    out[n] = 0;
}

// The whole of a small file or /proc text (whose size stat can't tell); "" on failure.
std::string read_text(const char *path, size_t limit) {
    std::string text;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char chunk[4096];
    // Files under /proc may come in several short reads, hence the loop until read returns 0. An
    // error part way ends it too and keeps what was read. The last chunk can pass the limit, so
    // the text is trimmed after the loop.
    while (text.size() < limit) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, (size_t)n);
    }
    close(fd);
    if (text.size() > limit) text.resize(limit);
    return text;
}

// Returns a pointer into the entry itself, or null when the name is absent; a variable set to
// nothing gives "", which callers count as set. The '=' test keeps a name from matching a longer
// one that starts with it.
const char *env_value(char *const *envp, const char *name) {
    size_t n = strlen(name);
    for (char *const *e = envp; e && *e; e++)
        if (strncmp(*e, name, n) == 0 && (*e)[n] == '=') return *e + n + 1;
    return nullptr;
}

// ---- os-release ----------------------------------------------------------------

// The last assignment of `key`, unquoted as the shell would; false when absent.
bool os_release_value(const char *text, const char *key, std::string *value) {
    size_t key_len = strlen(key);
    bool found = false;
    for (const char *line = text; line && *line;) {
        const char *end = strchr(line, '\n');
        if (!end) end = line + strlen(line);
        const char *p = line;
        while (p < end && (*p == ' ' || *p == '\t'))
            p++;
        // The comparison starts at the line's first non-blank character and needs '=' right after
        // the key, so NAME does not match PRETTY_NAME=, nor VERSION match VERSION_ID=. The strict
        // length test keeps p[key_len] inside the line.
        if ((size_t)(end - p) > key_len && strncmp(p, key, key_len) == 0 && p[key_len] == '=') {
            p += key_len + 1;
            std::string v;
            if (p < end && (*p == '"' || *p == '\'')) {
                char quote = *p++;
                // A missing closing quote ends the value at the end of the line. Whatever follows
                // the closing quote is ignored.
                while (p < end && *p != quote) {
                    // Only inside double quotes does a backslash escape, and only before these
                    // four characters: "a\"b" yields a"b, while \n in the quotes keeps both
                    // characters.
                    if (quote == '"' && *p == '\\' && p + 1 < end && strchr("\"\\$`", p[1])) p++;
                    v += *p++;
                }
            } else {
                // An unquoted value loses its trailing white space, which includes the carriage
                // return of a CRLF file.
                const char *stop = end;
                while (stop > p && isspace((unsigned char)stop[-1]))
                    stop--;
                v.assign(p, stop);
            }
            *value = v;
            found = true;
        }
        line = *end ? end + 1 : end;
    }
    return found;
}

// ---- The program's drive ---------------------------------------------------------

// Mount points and sources write space, tab, newline and backslash as \ooo.
void unescape_mount(const char *from, size_t n, char *out, size_t size) {
    Text t(out, size);
    for (size_t i = 0; i < n; i++) {
        // Only a complete escape is decoded; a first digit of at most 3 keeps the value within one
        // byte. For \040 that is 0*64 + 4*8 + 0 = 32, a space. Anything else is copied as it
        // stands.
        if (from[i] == '\\' && i + 3 < n && from[i + 1] >= '0' && from[i + 1] <= '3' && from[i + 2] >= '0' &&
            from[i + 2] <= '7' && from[i + 3] >= '0' && from[i + 3] <= '7') {
            char c = (char)((from[i + 1] - '0') * 64 + (from[i + 2] - '0') * 8 + (from[i + 3] - '0'));
            t.put(&c, 1);
            i += 3;
        } else {
            t.put(from + i, 1);
        }
    }
}

bool path_within(const char *path, const char *point) {
    // The root needs its own case: after "/" comes a name, not another slash, and the test below
    // would refuse it.
    if (strcmp(point, "/") == 0) return path[0] == '/';
    size_t n = strlen(point);
    // The character after the prefix must end the path or start a new component, so /mnt/game does
    // not hold /mnt/games/x. An empty mount point holds nothing.
    return n && strncmp(path, point, n) == 0 && (path[n] == 0 || path[n] == '/');
}

// The file system's name from its magic when mountinfo can't be read.
const char *fs_name_of_magic(long magic) {
    // The mask undoes a sign extension: a magic with its top bit set, such as 0xff534d42, would
    // otherwise not match its case if it came from a signed 32-bit field.
    switch ((unsigned long)magic & 0xffffffffu) {
    case 0x6969:
        return "nfs";
    case 0x517b:
        return "smbfs";
    case 0xff534d42:
        return "cifs";
    case 0xfe534d42:
        return "smb3";
    case 0x01021997:
        return "9p";
    case 0x01021994:
        return "tmpfs";
    case 0x858458f6:
        return "ramfs";
    case 0x9660:
        return "iso9660";
    case 0x15013346:
        return "udf";
    // ext2, ext3 and ext4 share this magic, so all three are reported as ext4.
    case 0xef53:
        return "ext4";
    case 0x9123683e:
        return "btrfs";
    case 0x58465342:
        return "xfs";
    case 0x794c7630:
        return "overlay";
    default:
        return "";
    }
}

bool exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

// The disk behind a block device: its /sys/devices folder, through the partition and
// the device-mapper layers (encryption, LVM) to the first disk below them.
std::string disk_dir(unsigned major_id, unsigned minor_id) {
    char link[64];
    // The kernel keeps a link here for each block device, as in /sys/dev/block/8:1; resolving it
    // gives the /sys/devices path whose parts log_bus_of_sys_path reads.
    snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major_id, minor_id);
    char real[PATH_MAX];
    if (!realpath(link, real)) return "";
    std::string dir = real;
    // Each turn goes one mapper layer down, at most eight. A layer without a readable lower device
    // ends the walk, and the mapper device itself is then the answer.
    for (int depth = 0; depth < 8; depth++) {
        const char *name = strrchr(dir.c_str(), '/');
        if (!name || strncmp(name + 1, "dm-", 3) != 0) break;
        DIR *slaves = opendir((dir + "/slaves").c_str());
        if (!slaves) break;
        std::string below;
        while (dirent *e = readdir(slaves))
            if (e->d_name[0] != '.') {
                // A mapper device over several disks is described by the first entry readdir
                // gives; the others are not looked at.
                below = dir + "/slaves/" + e->d_name;
                break;
            }
        closedir(slaves);
        if (below.empty() || !realpath(below.c_str(), real)) break;
        dir = real;
    }
    // A partition's folder lies inside its disk's, as in .../block/sda/sda1. Dropping the last
    // component reaches the disk, where the "removable" file is.
    if (exists(dir + "/partition")) {
        size_t slash = dir.rfind('/');
        if (slash != std::string::npos && slash > 0) dir.resize(slash);
    }
    return dir;
}

// Goes from the folder to its mount, from there to a block device number, then to the disk's /sys
// folder, and leaves the wording to log_drive_text. A step that fails leaves its part unknown;
// only a failing statfs ends it early.
void describe_drive(const char *folder, char *out, size_t size) {
    struct statfs sf;
    if (statfs(folder, &sf) != 0) {
        copy("a drive Linux did not name", 26, out, size);
        return;
    }
    char real[PATH_MAX];
    if (!realpath(folder, real)) copy(folder, strlen(folder), real, sizeof real);
    // One buffer for all calls, so two threads must not run this function at once.
    static LogMount mount; // large: not on the stack
    memset(&mount, 0, sizeof mount);
    std::string mountinfo = read_text("/proc/self/mountinfo", 4u << 20);
    bool mounted = log_mount_of(mountinfo.c_str(), real, &mount);
    if (!mounted)
        copy(fs_name_of_magic((long)sf.f_type), strlen(fs_name_of_magic((long)sf.f_type)), mount.fs_type,
             sizeof mount.fs_type);

    // A file system such as btrfs has an anonymous device of its own: its source names
    // the disk.
    unsigned major_id = 0, minor_id = 0;
    struct stat st;
    if (mounted && strncmp(mount.source, "/dev/", 5) == 0 && stat(mount.source, &st) == 0 &&
        S_ISBLK(st.st_mode)) {
        // st_rdev is the device the /dev node stands for; st_dev would be the file system that
        // holds the node.
        major_id = major(st.st_rdev);
        minor_id = minor(st.st_rdev);
    } else if (mounted && mount.major) {
        // Major 0 marks an anonymous device with no disk folder to find, so it falls through to
        // the folder's own device number.
        major_id = mount.major;
        minor_id = mount.minor;
    } else if (stat(folder, &st) == 0 && major(st.st_dev)) {
        major_id = major(st.st_dev);
        minor_id = minor(st.st_dev);
    }

    // With major 0 the folder stays empty, no disk name is passed on, and the type can come only
    // from the file system.
    std::string dir = major_id ? disk_dir(major_id, minor_id) : "";
    const char *disk = "";
    bool removable = false;
    int bus = 0;
    if (!dir.empty()) {
        disk = strrchr(dir.c_str(), '/') + 1;
        // A missing file gives an empty string, whose [0] is the terminator, so the disk counts as
        // not removable.
        removable = read_text((dir + "/removable").c_str(), 8)[0] == '1';
        bus = log_bus_of_sys_path(dir.c_str());
        // SD cards and MMC chips share the "/mmc" path that yields kBusSd; the device's own type
        // file tells them apart.
        if (bus == kBusSd && read_text((dir + "/device/type").c_str(), 16).rfind("MMC", 0) == 0)
            bus = kBusMmc;
    }
    clean(mount.fs_type);
    log_drive_text(log_drive_type_of(mount.fs_type, disk, removable), mount.fs_type, bus, out, size);
}

// ---- The "[perf]" lines ----------------------------------------------------------

std::atomic<LogTextSource> s_vulkan_text{nullptr};
// Starts zeroed, so `started` is false and `every` is still to be read. No lock guards it:
// log_frame_presented must not run on two threads at once.
PerfPeriod s_perf;

double perf_every_from_env() {
    const char *text = env_text("VXRECOMP_PERF_EVERY");
    if (!text) return kDefaultPerfEvery;
    char *end = nullptr;
    // The whole text must be a number: "30s" leaves `end` at the s and gives the default. Written
    // as !(v > 0), the test also refuses NaN, and the upper bound refuses infinity.
    double v = strtod(text, &end);
    // Not a positive number of seconds: the default, not a line every frame.
    if (end == text || *end || !(v > 0) || v > 1e9) return kDefaultPerfEvery;
    return v;
}

// Clears only the period's counters. `last`, `last_report` and `every` stay, so frame timing and
// the span of the thread loads carry on across periods.
void restart_period(PerfPeriod *p, double now) {
    p->start = now;
    p->frames = 0;
    p->sum = p->worst = 0;
    p->over_25ms = p->over_100ms = 0;
}

// Keeps the -1 of a missing field visible; plain division would turn it into 0 and print it as a
// real amount. 2048 KiB gives 2.
long long mib(long long kib) {
    return kib < 0 ? -1 : kib / 1024;
}

} // namespace

// ---- Pieces over given texts -------------------------------------------------------

bool log_built_from_source(const char *program_folder) {
    // A build folder holds its CMake cache wherever it lies; a release holds none. The
    // tree's top file one level up still counts, for a tree built in place.
    if (!program_folder) return false;
    std::string folder = program_folder;
    return exists(folder + "/CMakeCache.txt") || exists(folder + "/../CMakeLists.txt");
}

int log_started_text(const char *start_mode, char *const *envp, char *out, size_t size) {
    bool steam = false;
    for (const char *name : kSteamNames)
        steam = steam || env_value(envp, name);
    const char *portwick = env_value(envp, "PORTWICK");
    // The version is looked up only when PORTWICK itself is set, so a stray PORTWICK_VERSION alone
    // adds nothing to the line.
    const char *portwick_version = portwick ? env_value(envp, "PORTWICK_VERSION") : nullptr;
    char version[64] = "";
    if (portwick_version) {
        copy(portwick_version, strlen(portwick_version), version, sizeof version);
        clean(version);
    }
    int n = snprintf(out, size, "started %s%s%s%s%s", start_mode ? start_mode : "?",
                     steam ? ", through Steam" : ", not through Steam", portwick ? ", through Portwick" : "",
                     portwick_version ? " " : "", version);
    // snprintf returns the length the whole text would have had. A 25-character text in a buffer
    // of 10 is reported as 9, the characters really stored; an error gives 0.
    return n < 0 ? 0 : (size_t)n < size ? n : (int)(size ? size - 1 : 0);
}

int log_env_report(char *const *envp, char *out, size_t size) {
    Text t(out, size, kEnvReportMax);
    bool any = false;
    for (char *const *e = envp; e && *e; e++) {
        bool listed = false;
        // Entries are reported in the environment's order, not the table's, and an entry that
        // matches two prefixes is still listed once.
        for (const char *prefix : kEnvPrefixes)
            listed = listed || strncmp(*e, prefix, strlen(prefix)) == 0;
        if (!listed) continue;
        char entry[kEnvEntryMax + 1];
        copy(*e, strlen(*e), entry, sizeof entry);
        clean(entry);
        if (any) t.put(", ");
        t.put(entry);
        any = true;
    }
    if (!any) t.put("none");
    return (int)t.len;
}

bool log_os_release_name(const char *text, char *out, size_t size) {
    std::string pretty, name, version;
    if (size) out[0] = 0;
    // An empty PRETTY_NAME counts as absent, so NAME gets its turn.
    if (os_release_value(text, "PRETTY_NAME", &pretty) && !pretty.empty()) {
        copy(pretty.data(), pretty.size(), out, size);
    } else if (os_release_value(text, "NAME", &name) && !name.empty()) {
        // VERSION is preferred, and VERSION_ID is tried when it is absent or empty: NAME=Foo with
        // VERSION_ID=12 gives "Foo 12". With neither, the bare name is used.
        if ((os_release_value(text, "VERSION", &version) && !version.empty()) ||
            os_release_value(text, "VERSION_ID", &version))
            if (!version.empty()) name += " " + version;
        copy(name.data(), name.size(), out, size);
    } else {
        return false;
    }
    clean(out);
    return true;
}

bool log_cpu_name(const char *text, char *out, size_t size) {
    for (const char *line = text; line && *line;) {
        const char *end = strchr(line, '\n');
        if (!end) end = line + strlen(line);
        if (strncmp(line, "model name", 10) == 0) {
            const char *p = line + 10;
            while (p < end && (*p == ' ' || *p == '\t'))
                p++;
            // Without a colon after the key the line is passed over and the search goes on.
            if (p < end && *p == ':') {
                p++;
                while (p < end && (*p == ' ' || *p == '\t'))
                    p++;
                const char *stop = end;
                while (stop > p && isspace((unsigned char)stop[-1]))
                    stop--;
                if (stop > p) {
                    copy(p, (size_t)(stop - p), out, size);
                    clean(out);
                    return true;
                }
                // An empty value ends the search at the first "model name"; later processors are
                // not asked.
                break;
            }
        }
        line = *end ? end + 1 : end;
    }
    copy("?", 1, out, size);
    return false;
}

long long log_kib_field(const char *text, const char *key) {
    size_t key_len = strlen(key);
    for (const char *line = text; line && *line;) {
        // The colon must follow the key at once, so a key can't match a longer field name that
        // begins with it.
        if (strncmp(line, key, key_len) == 0 && line[key_len] == ':') {
            const char *p = line + key_len + 1;
            while (*p == ' ' || *p == '\t')
                p++;
            long long v = 0;
            int digits = 0;
            // Eighteen digits stay below 10^18 and so fit a long long. If a nineteenth follows,
            // the value is refused as -1 rather than cut. The unit after the number is not
            // checked.
            for (; isdigit((unsigned char)*p) && digits < 18; p++, digits++)
                v = v * 10 + (*p - '0');
            if (digits == 0 || isdigit((unsigned char)*p)) return -1;
            return v;
        }
        const char *end = strchr(line, '\n');
        line = end ? end + 1 : nullptr;
    }
    return -1;
}

// ---- The program's drive ----------------------------------------------------------

const char *log_drive_type_name(int type) {
    return type >= 2 && type <= 6 ? kDriveTypes[type - 2] : "a drive of unknown type";
}

const char *log_bus_type_name(int bus) {
    return bus >= 1 && bus <= 19 ? kBusTypes[bus - 1] : "";
}

// Type 3 with "ext4" and bus 17 gives "a fixed drive (ext4, NVMe)"; bus 0 gives "a fixed drive
// (ext4)". The result is the stored length, as in log_started_text.
int log_drive_text(int type, const char *file_system, int bus, char *out, size_t size) {
    const char *bus_name = log_bus_type_name(bus);
    int n = snprintf(out, size, "%s (%s%s%s)", log_drive_type_name(type),
                     file_system && file_system[0] ? file_system : "file system not named",
                     bus_name[0] ? ", " : "", bus_name);
    return n < 0 ? 0 : (size_t)n < size ? n : (int)(size ? size - 1 : 0);
}

bool log_mount_of(const char *mountinfo, const char *path, LogMount *mount) {
    size_t best = 0;
    bool found = false;
    for (const char *line = mountinfo; line && *line;) {
        const char *end = strchr(line, '\n');
        if (!end) end = line + strlen(line);
        // id parent major:minor root point options [optional...] - type source super-options
        const char *field[16];
        size_t length[16];
        int count = 0;
        // Cuts the line into fields in place, by pointer and length, as the text is not modified.
        // Fields past the sixteenth are not read.
        for (const char *p = line; p < end && count < 16;) {
            while (p < end && *p == ' ')
                p++;
            if (p == end) break;
            const char *q = p;
            while (q < end && *q != ' ')
                q++;
            field[count] = p;
            length[count++] = (size_t)(q - p);
            p = q;
        }
        int dash = -1;
        // The number of optional fields varies, so the type and source are found from the lone
        // "-". In "36 25 8:1 / /home rw shared:1 - ext4 /dev/sda1 rw" it is field 7, which puts
        // the type at 8 and the source at 9.
        for (int i = 6; i < count; i++)
            if (length[i] == 1 && field[i][0] == '-') {
                dash = i;
                break;
            }
        unsigned ma = 0, mi = 0;
        if (dash > 0 && dash + 1 < count && sscanf(field[2], "%u:%u", &ma, &mi) == 2) {
            char point[sizeof mount->point];
            // Decoded before the comparison, because `path` holds plain spaces where mountinfo has
            // \040.
            unescape_mount(field[4], length[4], point, sizeof point);
            size_t point_len = strlen(point);
            // The longest point wins, so /home beats / for a path under /home. With >= a later
            // mount on the same point replaces the earlier one it covers. `mount` is written only
            // on a match and stays untouched when the result is false.
            if (path_within(path, point) && point_len >= best) {
                best = point_len;
                found = true;
                mount->major = ma;
                mount->minor = mi;
                copy(point, point_len, mount->point, sizeof mount->point);
                copy(field[dash + 1], length[dash + 1], mount->fs_type, sizeof mount->fs_type);
                if (dash + 2 < count)
                    unescape_mount(field[dash + 2], length[dash + 2], mount->source, sizeof mount->source);
                else
                    mount->source[0] = 0;
            }
        }
        line = *end ? end + 1 : end;
    }
    return found;
}

int log_drive_type_of(const char *fs_type, const char *disk, bool removable) {
    const char *fs = fs_type ? fs_type : "";
    for (const char *name : kNetworkFs)
        if (strcmp(fs, name) == 0) return kDriveNetwork;
    if (strcmp(fs, "tmpfs") == 0 || strcmp(fs, "ramfs") == 0) return kDriveRam;
    if (strcmp(fs, "iso9660") == 0 || strcmp(fs, "udf") == 0) return kDriveOptical;
    // Comes after the file system tests, since network and RAM mounts have no disk and would
    // otherwise end up as unknown.
    if (!disk || !disk[0]) return kDriveUnknown;
    if (strncmp(disk, "sr", 2) == 0) return kDriveOptical;
    return removable ? kDriveRemovable : kDriveFixed;
}

int log_bus_of_sys_path(const char *path) {
    auto has = [path](const char *part) { return strstr(path, part) != nullptr; };
    // Virtual block devices are settled first: loop and md have a bus name, while the rest, such
    // as a mapper device whose lower disk was not found, stay at 0.
    if (has("/devices/virtual/block/loop")) return kBusDiskFile;
    if (has("/devices/virtual/block/md")) return kBusRaid;
    if (has("/devices/virtual/block/")) return 0;
    // Outer transports first: a USB enclosure holds a SATA or NVMe disk, and a
    // virtual machine's disk sits on a SCSI host of its own.
    if (has("/usb")) return kBusUsb;
    if (has("/virtio") || has("/vbd-") || strcasestr(path, "/vmbus")) return kBusVirtual;
    if (has("/nvme")) return kBusNvme;
    // Covers MMC chips too; describe_drive tells the two apart afterwards.
    if (has("/mmc")) return kBusSd;
    if (has("ufshc")) return kBusUfs;
    // SATA, iSCSI, SAS and Fibre Channel disks also show a SCSI host and target in their path, so
    // these tests must stay ahead of the plain SCSI one at the end.
    if (has("/ata")) return kBusSata;
    // "/fw" counts only with a digit after it, as in /fw0, so another folder name beginning with
    // those letters is not taken for FireWire. The loop looks at each occurrence in the path.
    for (const char *p = strstr(path, "/fw"); p; p = strstr(p + 1, "/fw"))
        if (isdigit((unsigned char)p[3])) return kBusFireWire;
    if (has("/session")) return kBusIscsi;
    if (has("/end_device-")) return kBusSas;
    if (has("/rport-")) return kBusFibre;
    if (has("/host") && has("/target")) return kBusScsi;
    return 0;
}

// ---- The start lines ----------------------------------------------------------------

void log_start_lines(const char *start_mode) {
    // Static because of their size, which makes this function unfit for two threads at once.
    // `text` serves two lines in turn, so each must be printed before it is filled again.
    static char exe[PATH_MAX], folder[PATH_MAX], drive[1024], text[kEnvReportMax + 1];
    bool have_folder = plat_exe_path(exe, sizeof exe);
    if (have_folder) {
        copy(exe, strlen(exe), folder, sizeof folder);
        char *slash = strrchr(folder, '/');
        if (slash == folder)
            slash[1] = 0; // the program sits in the root folder
        else if (slash)
            *slash = 0;
    } else {
        copy("?", 1, folder, sizeof folder);
    }

    bool from_source = have_folder && log_built_from_source(folder);
    rt_log("[start] Quillrun2 %s, build %s (%s), %s\n", rt_version(), QUILL_BUILD_COMMIT, QUILL_BUILD_DATE,
           from_source ? "built from source" : "the release package");

    log_started_text(start_mode, environ, text, sizeof text);
    rt_log("[start] %s\n", text);
    log_env_report(environ, text, sizeof text);
    rt_log("[start] switches and driver variables set: %s\n", text);

    if (have_folder)
        describe_drive(folder, drive, sizeof drive);
    else
        copy("a drive Linux did not name", 26, drive, sizeof drive);
    // Cleaned only after the drive lookup, which needs the real path: a folder with a control
    // character in its name would no longer be found once that became '?'.
    clean(folder);
    rt_log("[start] the program's folder %s, on %s\n", folder, drive);

    const char *path = log_path();
    if (path && path[0])
        rt_log("[start] this session's log: %s (the newest %d are kept; one without an \"[exit]\" line at "
               "its end "
               "ended in a crash, or its process was ended)\n",
               path, kLogsKept);
    else
        rt_log(
            "[start] no log file of its own (logs/ could not be written): these lines go only where stderr "
            "goes\n");

    // /etc/os-release is the first choice and /usr/lib/os-release the fallback; an empty text
    // counts as missing. If neither names the system, the line says "Linux".
    std::string release = read_text("/etc/os-release", 64 << 10);
    if (release.empty()) release = read_text("/usr/lib/os-release", 64 << 10);
    char system_name[256];
    if (!log_os_release_name(release.c_str(), system_name, sizeof system_name))
        copy("Linux", 5, system_name, sizeof system_name);
    struct utsname un;
    bool have_uname = uname(&un) == 0;
    if (have_uname) clean(un.release);
    // The kernel of the Windows Subsystem for Linux names itself.
    bool wsl = have_uname && (strcasestr(un.release, "microsoft") || strstr(un.release, "WSL"));
    rt_log("[pc] %s (kernel %s)%s\n", system_name, have_uname ? un.release : "?", wsl ? ", under WSL" : "");

    char cpu[256];
    // The temporary string lives until the end of this statement, so its c_str() is valid for the
    // whole call; the name is copied into `cpu` before it goes.
    log_cpu_name(read_text("/proc/cpuinfo", 256 << 10).c_str(), cpu, sizeof cpu);
    // sysconf gives -1 when it can't tell; the line then says 1 processor.
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    std::string meminfo = read_text("/proc/meminfo", 64 << 10);
    rt_log("[pc] CPU %s, %d logical processors%s; memory %lld MB, %lld MB free\n", cpu,
           processors > 0 ? (int)processors : 1,
           __builtin_cpu_supports("avx2") ? ", AVX2" : ", no AVX2 (the game code is built for x86-64-v2)",
           mib(log_kib_field(meminfo.c_str(), "MemTotal")),
           mib(log_kib_field(meminfo.c_str(), "MemAvailable")));
}

// ---- The "[perf]" lines ---------------------------------------------------------------

void log_perf_frame(PerfPeriod *p, double now) {
    // The first frame has no predecessor to measure from, so it sets the clock and is not counted.
    if (!p->started) {
        p->started = true;
        p->last = now;
        restart_period(p, now);
        return;
    }
    double frame = now - p->last;
    p->last = now;
    // After a pause the frames counted since the last report are dropped with it, and a full new
    // period must pass before the next "[perf]" line.
    if (frame > kPauseSeconds) {
        restart_period(p, now);
        return;
    }
    p->frames++;
    p->sum += frame;
    if (frame > p->worst) p->worst = frame;
    // The counts overlap: a frame of 120 ms adds to both.
    if (frame > 0.025) p->over_25ms++;
    if (frame > 0.100) p->over_100ms++;

    // The environment is read once per period object, at its first counted frame. A caller that
    // sets `every` beforehand keeps its own value.
    if (!(p->every > 0)) p->every = perf_every_from_env();
    double length = now - p->start;
    // The check runs only when a frame arrives, so a period ends with the first frame at or past
    // its length and may run slightly over. The /proc files are read only after this point, not on
    // every frame.
    if (length < p->every) return;

    std::string status = read_text("/proc/self/status", 64 << 10);
    std::string meminfo = read_text("/proc/meminfo", 64 << 10);
    const char *gpu = log_gpu_memory();
    // Pairs with the release store in log_gpu_memory_source, so whatever the setter prepared
    // before the store is visible when the source is called here.
    LogTextSource source = s_vulkan_text.load(std::memory_order_acquire);
    const char *vulkan = source ? source() : nullptr;
    bool has_gpu = gpu && gpu[0], has_vulkan = vulkan && vulkan[0];
    // 1800 frames in 30 s print 60.0 fps and an average of 16.7 ms (30 / 1800 * 1000). Memory
    // fields that could not be read show as -1 MB.
    rt_log("[perf] %.1f fps over %.0f s: frames %.1f ms on average, worst %.0f ms, %u over 25 ms, %u over "
           "100 ms; "
           "memory: Quillrun2 %lld MB, %lld MB of %lld MB free%s%s%s%s\n",
           length > 0 ? p->frames / length : 0.0, length, p->frames ? p->sum / p->frames * 1000.0 : 0.0,
           p->worst * 1000.0, p->over_25ms, p->over_100ms, mib(log_kib_field(status.c_str(), "VmRSS")),
           mib(log_kib_field(meminfo.c_str(), "MemAvailable")),
           mib(log_kib_field(meminfo.c_str(), "MemTotal")), has_gpu ? "; GPU memory: " : "",
           has_gpu ? gpu : "", has_vulkan ? "; Vulkan: " : "", has_vulkan ? vulkan : "");

    {
        char loads[400];
        loads[0] = 0;
        // Gets the time since the last report, not the period's length: the two differ when a
        // pause restarted the period. Before the first report it gets 0.
        kernel_thread_loads(p->reported ? now - p->last_report : 0.0, loads, sizeof loads);
        loads[sizeof loads - 1] = 0;
        if (loads[0]) rt_log("[perf] CPU time of the game's threads: %s\n", loads);
    }
    p->reported = true;
    p->last_report = now;
    restart_period(p, now);
}

void log_frame_presented(void) {
    // The clock counts nanoseconds and PerfPeriod works in seconds, hence the factor.
    log_perf_frame(&s_perf, (double)plat_now_ns() * 1e-9);
}

void log_gpu_pci(unsigned, unsigned) {}
// The empty text makes log_perf_frame leave out the "; GPU memory: " part.
const char *log_gpu_memory(void) {
    return "";
}
// A null source removes the "; Vulkan: " part again. The source runs on the thread that reports
// the frame, and the text it returns must stay valid until the line has been written.
void log_gpu_memory_source(LogTextSource source) {
    s_vulkan_text.store(source, std::memory_order_release);
}
