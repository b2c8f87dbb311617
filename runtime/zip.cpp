// ZIP unpacking from the central directory, on zlib's raw inflater. Every write goes
// through descriptors opened below the destination folder one component at a time
// with O_NOFOLLOW, so a link already in the folder can't carry a write outside it.
#include "zip.h"

#include "bytes.h"
#include "file_read.h"
#include "plat.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#define ZLIB_CONST
#include <zlib.h>

namespace {

constexpr uint32_t kEndRecord = 0x06054B50, kCentral = 0x02014B50, kLocal = 0x04034B50;
constexpr size_t kEndSize = 22, kCentralSize = 46, kLocalSize = 30;
constexpr size_t kEndSearch = 65536; // the record plus a comment of up to 65,535 bytes
// An entry is inflated whole in memory: no more than the readers take as a file.
constexpr uint64_t kEntryMax = FILE_READ_MAX;
// Deflate can't expand one byte into more than 1032.
constexpr uint64_t kMaxInflateRatio = 1032;
// What an unpacking always leaves free on the destination's file system.
constexpr uint64_t kDiskReserve = 64ull << 20;

// Names that would leave the folder (absolute, a drive, "..") are skipped; so is one
// holding a NUL byte, which would otherwise name a different file than it shows.
bool name_is_safe(const char *name, size_t n) {
    if (n == 0 || name[0] == '/') return false;
    if (memchr(name, ':', n) || memchr(name, '\0', n)) return false;
    for (size_t start = 0; start <= n;) {
        const char *slash = (const char *)memchr(name + start, '/', n - start);
        size_t end = slash ? (size_t)(slash - name) : n;
        if (end - start == 2 && name[start] == '.' && name[start + 1] == '.') return false;
        start = end + 1;
    }
    return true;
}

// Opens each folder of `rel` (components split by "/", its last `keep_last` component
// left out) below `root`, creating the missing ones, never through a link. The last
// folder's descriptor, or -1.
int open_below(int root, char *rel, bool keep_last, const char **last) {
    int fd = dup(root);
    char *part = rel;
    for (;;) {
        char *slash = strchr(part, '/');
        if (!slash && keep_last) {
            *last = part;
            return fd;
        }
        if (slash) *slash = '\0';
        if (part[0] && fd >= 0) {
            mkdirat(fd, part, 0777); // an existing folder is what we want
            int next = openat(fd, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            close(fd);
            fd = next;
        }
        if (slash) *slash = '/';
        if (!slash || fd < 0) return fd;
        part = slash + 1;
    }
}

bool room_for(int folder, uint64_t size) {
    struct statvfs fs;
    if (fstatvfs(folder, &fs) != 0) return true; // can't tell: let the write decide
    uint64_t free_bytes = (uint64_t)fs.f_bavail * fs.f_frsize;
    return free_bytes >= size && free_bytes - size >= kDiskReserve;
}

// Writes one file at `rel` below `root`; false leaves no partial file behind.
bool write_below(int root, char *rel, const uint8_t *data, size_t size, bool executable) {
    const char *base = nullptr;
    int dir = open_below(root, rel, true, &base);
    if (dir < 0) return false;
    bool ok = false;
    int fd = -1;
    if (room_for(dir, size)) {
        // A file of that name with other hard links shares its data with a file that
        // may lie outside the folder: the name is replaced, the data left alone.
        struct stat old;
        if (fstatat(dir, base, &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) && old.st_nlink > 1)
            unlinkat(dir, base, 0);
        // O_NONBLOCK: a FIFO in the folder fails here instead of hanging the unpacker.
        fd = openat(dir, base, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    }
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            ok = plat_pwrite(fd, data, size, 0) == (int64_t)size;
            // A program unpacked without its mode could not be started.
            if (ok && executable && fchmod(fd, 0755) != 0) ok = false;
            if (close(fd) != 0) ok = false;
            if (!ok) unlinkat(dir, base, 0);
        } else {
            close(fd);
        }
    }
    close(dir);
    return ok;
}

struct Unpack {
    const uint8_t *zip;
    size_t size;
    const char *folder;
    int root; // the destination folder's descriptor, -1 when it could not be opened
    char *error;
    size_t error_size;
    char *name; // room for the longest name a record can hold, and its end
};

// Inflates a raw deflate stream to exactly `out_size` bytes; null otherwise.
uint8_t *inflate_exact(const uint8_t *in, size_t in_size, size_t out_size) {
    uint8_t *out = (uint8_t *)malloc(out_size ? out_size : 1);
    if (!out) return nullptr;
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) {
        free(out);
        return nullptr;
    }
    z.next_in = in;
    z.avail_in = (uInt)in_size;
    z.next_out = out;
    z.avail_out = (uInt)out_size;
    int r = inflate(&z, Z_FINISH);
    bool ok = r == Z_STREAM_END && z.total_out == out_size;
    inflateEnd(&z);
    if (!ok) {
        free(out);
        return nullptr;
    }
    return out;
}

// One central record at `at`; false with the error text set. `next` gets the offset of
// the record after it.
bool unpack_entry(Unpack &u, size_t at, size_t &next, uint32_t &files) {
    const uint8_t *zip = u.zip;
    if (at > u.size || u.size - at < kCentralSize || rd_le32(zip + at) != kCentral) {
        file_read_error(u.error, u.error_size, "its list is broken");
        return false;
    }
    const uint8_t *rec = zip + at;
    uint16_t flags = rd_le16(rec + 8), method = rd_le16(rec + 10);
    uint32_t crc = rd_le32(rec + 16), packed = rd_le32(rec + 20), unpacked = rd_le32(rec + 24);
    size_t name_len = rd_le16(rec + 28), extra_len = rd_le16(rec + 30), comment_len = rd_le16(rec + 32);
    uint32_t local = rd_le32(rec + 42);
    // Made on Unix (host 3): the high half of the outer attributes is the file's mode.
    bool executable = (rd_le16(rec + 4) >> 8) == 3 && ((rd_le32(rec + 38) >> 16) & 0111) != 0;
    size_t record = kCentralSize + name_len + extra_len + comment_len;
    // A record whose own tail runs past the file is as broken as a missing one.
    if (u.size - at < record) {
        file_read_error(u.error, u.error_size, "its list is broken");
        return false;
    }
    next = at + record;

    char *name = u.name;
    memcpy(name, rec + kCentralSize, name_len);
    name[name_len] = '\0';
    for (size_t i = 0; i < name_len; i++)
        if (name[i] == '\\') name[i] = '/';
    if (!name_is_safe(name, name_len)) return true; // skipped, neither counted nor an error
    char path[ZIP_PATH_MAX + 1];
    if (name_len > ZIP_NAME_MAX) {
        file_read_error(u.error, u.error_size, "can't write %s/%s", u.folder, name);
        return false;
    }
    int n = snprintf(path, sizeof path, "%s/%s", u.folder, name);
    if (n < 0 || (size_t)n > ZIP_PATH_MAX) {
        file_read_error(u.error, u.error_size, "can't write %s/%s", u.folder, name);
        return false;
    }

    if (name[name_len - 1] == '/') {
        if (u.root >= 0) {
            const char *unused;
            int fd = open_below(u.root, name, false, &unused);
            if (fd >= 0) close(fd);
        }
        return true;
    }

    if (flags & 1) {
        file_read_error(u.error, u.error_size, "it's encrypted");
        return false;
    }
    if (packed == 0xFFFFFFFFu || unpacked == 0xFFFFFFFFu || local > u.size ||
        u.size - local < kLocalSize || rd_le32(zip + local) != kLocal) {
        file_read_error(u.error, u.error_size, "too big for this unpacker (zip64)");
        return false;
    }
    uint64_t start = (uint64_t)local + kLocalSize + rd_le16(zip + local + 26) + rd_le16(zip + local + 28);
    if (start > u.size || u.size - start < packed) {
        file_read_error(u.error, u.error_size, "cut short");
        return false;
    }

    const uint8_t *data = zip + start;
    uint8_t *inflated = nullptr;
    if (method == 0) {
        if (u.size - start < unpacked) {
            file_read_error(u.error, u.error_size, "cut short");
            return false;
        }
    } else if (method == 8) {
        // A stated size past what the data could inflate to, or past what is held in
        // memory, is refused before anything is taken for it.
        if (unpacked > kEntryMax || unpacked > (uint64_t)packed * kMaxInflateRatio + 1024 ||
            !(inflated = inflate_exact(data, packed, unpacked))) {
            file_read_error(u.error, u.error_size, "%s doesn't unpack", name);
            return false;
        }
        data = inflated;
    } else {
        file_read_error(u.error, u.error_size, "packed in a way this unpacker doesn't know (%u)",
                        method);
        return false;
    }
    // The directory's CRC catches data damaged in a way that still inflates.
    if ((uint32_t)crc32(0, data, unpacked) != crc) {
        free(inflated);
        file_read_error(u.error, u.error_size, "%s doesn't unpack", name);
        return false;
    }
    bool written = u.root >= 0 && write_below(u.root, name, data, unpacked, executable);
    free(inflated);
    if (!written) {
        file_read_error(u.error, u.error_size, "can't write %s", path);
        return false;
    }
    files++;
    return true;
}

} // namespace

bool zip_extract(const char *archive, const char *folder, uint32_t *files, char *error,
                 size_t error_size) {
    uint32_t written = 0;
    if (files) *files = 0;
    size_t size = 0;
    uint8_t *zip = folder ? (uint8_t *)file_read_all(archive, &size) : nullptr;
    if (!zip || size < kEndSize) {
        free(zip);
        file_read_error(error, error_size, "can't be read");
        return false;
    }
    size_t end = SIZE_MAX;
    for (size_t k = 0; k < kEndSearch && k <= size - kEndSize; k++) {
        if (rd_le32(zip + size - kEndSize - k) == kEndRecord) {
            end = size - kEndSize - k;
            break;
        }
    }
    if (end == SIZE_MAX) {
        free(zip);
        file_read_error(error, error_size, "not a zip");
        return false;
    }
    uint16_t entries = rd_le16(zip + end + 10);
    size_t at = rd_le32(zip + end + 16);

    mkdir(folder, 0777); // one level; an existing folder is fine and other errors show later
    bool ok = true;
    if (entries) {
        Unpack u{zip, size, folder, open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC), error,
                 error_size, (char *)malloc(65536)};
        if (!u.name) {
            file_read_error(error, error_size, "can't be read");
            ok = false;
        }
        for (uint32_t i = 0; i < entries && ok; i++) {
            size_t next = 0;
            ok = unpack_entry(u, at, next, written);
            if (files) *files = written;
            at = next;
        }
        if (u.root >= 0) close(u.root);
        free(u.name);
    }
    free(zip);
    return ok;
}
