// The served romfs image: the base image (a layout of the extracted folder, or the
// ".bin" image file), the index of its files, the mods' overlay, the IStorage object
// and the direct reads of the extracted folder.
//
//   1. State
//   2. Reading the base image
//   3. Reading the served image
//   4. The file index
//   5. The mod overlay: replaced files, texture archives, added files
//   6. First open and verification
//   7. IStorage(romfs)
//   8. Direct reads of the extracted folder
#include "romfs_serve.h"

#include "boot.h"
#include "bytes.h"
#include "crash.h"
#include "env.h"
#include "hle/hle_service.h"
#include "hle/romfs.h"
#include "log.h"
#include "plat.h"
#include "result.h"
#include "ui/mods.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// ---- 1. State ----------------------------------------------------------------------------

struct RomfsIndexEntry {
    // Image offset and byte count. An entry whose numbers overflow 64 bits holds UINT64_MAX and 0
    // here, so offset + size never wraps in index_find.
    uint64_t offset, size;
    std::string path;  // relative, "/"-separated
    uint32_t position; // of its entry in the file entry table
    bool safe;         // a path that may be joined onto a host folder
};

// A run of bytes laid past the end of the base image. Its bytes come from one of three places: a
// host file (`path` set), the base image (`from_base`), or `bytes`. Regions are held by pointer,
// so a growing list doesn't move one that a HixEdit still points at.
struct OverlayRegion {
    // The offset is absolute in the served image and a multiple of 16. The size is the data alone;
    // the zero padding up to the next multiple of 16 isn't counted.
    uint64_t offset, size;
    std::string path;           // a host file, or empty
    int fd = -1;                // kept open; guarded by s_mod_lock
    int users = 0;              // readers using fd right now
    std::vector<uint8_t> bytes; // in-memory bytes (when path is empty and from_base is false)
    bool from_base = false;
    uint64_t base_offset = 0;
    std::atomic<uint32_t> failures{0};
};

// Bytes that replace a stretch of the base image in place, used for header and table edits that
// keep their length. `size` must not exceed bytes.size(), since copy_overlap trusts it as the
// source's length.
struct ImagePatch {
    uint64_t offset, size;
    std::vector<uint8_t> bytes;
};

// One cached descriptor of a layout file, guarded by s_handle_lock. While `users` is above 0 the
// descriptor must stay open, because a read is running on it outside the lock.
struct HandleSlot {
    int32_t file = -1;
    int32_t fd = -1; // -1 when none: descriptor 0 is a real one here
    // Taken from Served::stamp at each use; the lowest value marks the least recently used slot.
    uint64_t stamp = 0;
    int users = 0;
};

constexpr int kHandleSlots = 32;
// The failure with this number is the last one logged for a file, and its line says so.
constexpr int kLogLimitPerFile = 5;

// Built once by first_open and from then on only read, apart from the descriptors, their counts
// and stamps, and the failure counters, which have locks or atomics of their own.
struct Served {
    bool from_layout = false;
    RomfsLayout layout{};
    // Open only when the base is the image file; with a layout the bytes come from the slots'
    // descriptors.
    int image_fd = -1;
    std::string image_path;
    uint64_t base_size = 0;
    std::unique_ptr<std::atomic<uint32_t>[]> file_failures; // per layout file
    std::atomic<uint32_t> image_failures{0};

    std::vector<RomfsIndexEntry> index; // sorted by offset after the set-up
    bool overlay = false;               // any mod lies over the base image
    // Ascending by offset with no gap beyond the padding, which the binary search in served_read
    // depends on. Appending keeps this order by itself; add_files has to insert its table at the
    // right place.
    std::vector<std::unique_ptr<OverlayRegion>> regions;
    // The next free offset, a multiple of 16, and at the same time the served image's size once
    // `overlay` is set.
    uint64_t overlay_end = 0;
    // Applied in list order over base bytes, so a later patch wins where two overlap.
    std::vector<ImagePatch> patches;

    HandleSlot slots[kHandleSlots];
    uint64_t stamp = 0;
};

// Readers must see s_ready set (acquire) before they follow this pointer: it is stored before the
// set-up has filled the record.
Served *s_served = nullptr;
std::atomic<bool> s_ready{false};
std::mutex s_build_lock;  // the first open's set-up, once
std::mutex s_handle_lock; // the layout's descriptor cache
std::mutex s_mod_lock;    // the regions' kept descriptors and the purge count
// Mod files opened since the last purge, not the number open now.
int s_mod_opens = 0;

std::atomic<uint64_t> s_reads{0}, s_read_bytes{0};
// Points into a path string of the index and is compared by address, not by text. It must be
// cleared before the index is deleted.
std::atomic<const char *> s_last_path{nullptr};
std::atomic<uint32_t> s_storage_failures{0};

// When set, first_open takes its mods from s_test_mod_roots instead of scanning for them.
bool s_test_mods = false;
std::vector<std::pair<std::string, std::string>> s_test_mod_roots;

// Rounds up to a multiple of 16: 0x11 gives 0x20, while 0x20 stays as it is.
uint64_t align16(uint64_t v) {
    return (v + 15) & ~15ull;
}

// ---- 2. Reading the base image ---------------------------------------------------------

void copy_overlap(uint8_t *out, uint64_t offset, uint64_t size, const uint8_t *src, uint64_t src_offset,
                  uint64_t src_size) {
    // Both ranges are in image offsets. A read of 0x100 bytes at 0x1F0 against the header (0 to
    // 0x200) gives lo = 0x1F0 and hi = 0x200, so 16 bytes go to the start of `out`. Ranges that
    // don't meet give lo >= hi, and the test keeps the unsigned difference from wrapping.
    uint64_t lo = std::max(offset, src_offset), hi = std::min(offset + size, src_offset + src_size);
    if (lo < hi) memcpy(out + (lo - offset), src + (lo - src_offset), hi - lo);
}

// A descriptor of layout file `file`, held (users raised) until release_file.
int hold_file(Served *s, int32_t file, int *slot_out) {
    // Held across the open as well, so two readers of the same file can't both fill a slot for it.
    std::lock_guard<std::mutex> hold(s_handle_lock);
    int victim = -1;
    for (int i = 0; i < kHandleSlots; i++) {
        HandleSlot &slot = s->slots[i];
        if (slot.file == file && slot.fd >= 0) {
            slot.stamp = ++s->stamp;
            slot.users++;
            *slot_out = i;
            return slot.fd;
        }
        // Remembers the idle slot used longest ago. Slots never filled have stamp 0 and therefore
        // go first.
        if (slot.users == 0 && (victim < 0 || slot.stamp < s->slots[victim].stamp)) victim = i;
    }
    // Opened before the victim is touched: if this fails, the cache keeps what it had.
    int fd = open(s->layout.files[file].path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || victim < 0) { // every slot busy: this read uses a descriptor of its own
        *slot_out = -1;
        return fd;
    }
    HandleSlot &slot = s->slots[victim];
    // No reader can be on this descriptor, since a victim has no users and the lock keeps new ones
    // out.
    if (slot.fd >= 0) close(slot.fd);
    slot.file = file;
    slot.fd = fd;
    slot.stamp = ++s->stamp;
    slot.users = 1;
    *slot_out = victim;
    return fd;
}

// Ends what hold_file began, with the slot and descriptor it gave. A cached descriptor stays open
// for the next read; one without a slot (-1) belongs to this read alone and is closed here.
void release_file(Served *s, int slot, int fd) {
    if (slot < 0) {
        // The descriptor is negative when the open itself failed; there is nothing to close then.
        if (fd >= 0) close(fd);
        return;
    }
    std::lock_guard<std::mutex> hold(s_handle_lock);
    s->slots[slot].users--;
}

// One plain pread for the common case; the platform's transfer for what it leaves
// (guest memory not yet committed, interruptions, huge counts).
int64_t read_at(int fd, uint8_t *out, uint64_t count, uint64_t offset) {
    // Counts above 1 GiB skip the plain call; -1 sends the whole range to plat_pread below.
    ssize_t n = count <= (1u << 30) ? pread(fd, out, count, (off_t)offset) : -1;
    if (n == (ssize_t)count) return n;
    uint64_t got = n > 0 ? (uint64_t)n : 0;
    int64_t rest = plat_pread(fd, out + got, count - got, offset + got);
    // An error after some bytes arrived returns those bytes, so -1 means that nothing was read.
    // Callers compare the result with the count they asked for and so notice both cases.
    if (rest < 0) return got ? (int64_t)got : -1;
    return (int64_t)(got + (uint64_t)rest);
}

// Failures 1 to 4 get the plain line, the fifth adds that no more will follow, later ones are
// silent. The counter is atomic, so concurrent readers get different numbers and the closing line
// appears once.
void log_capped(std::atomic<uint32_t> &count, const char *what, const char *path) {
    uint32_t n = ++count;
    if (n < kLogLimitPerFile)
        rt_log("[fs] can't read %s%s\n", what, path);
    else if (n == kLogLimitPerFile)
        rt_log("[fs] can't read %s%s (further failures of this file are not logged)\n", what, path);
}

// Bytes of the base image: the byte count, short past the image file's end; -1 when a
// part could not be read. Every byte not read is zero.
int64_t romfs_image_read(Served *s, void *buffer, uint64_t size, uint64_t offset) {
    // From the image file, a read across its end returns the shorter count and is not logged as a
    // failure; the rest of the buffer is still zeroed.
    if (!s->from_layout) {
        int64_t n = plat_pread(s->image_fd, buffer, size, offset);
        if (n < 0) log_capped(s->image_failures, "", s->image_path.c_str());
        uint64_t got = n > 0 ? (uint64_t)n : 0;
        if (got < size) memset(static_cast<uint8_t *>(buffer) + got, 0, size - got);
        return n;
    }
    uint8_t *out = static_cast<uint8_t *>(buffer);
    const RomfsLayout &l = s->layout;
    // The caller must make sure this doesn't wrap: romfs_served_read clips its size, and
    // read_table checks the range first.
    const uint64_t end = offset + size;
    // The first file whose end lies after the offset.
    uint32_t lo = 0, hi = l.file_count;
    // Relies on the files being in ascending data order. A file at 0x200 with 0x30 bytes ends at
    // 0x230, so a read at 0x230 skips it and begins with the next file.
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (l.files[mid].offset + l.files[mid].size <= offset)
            lo = mid + 1;
        else
            hi = mid;
    }
    // Only the gaps between files are zeroed: the files' bytes are read in place.
    bool ok = true;
    // Everything from `offset` up to here is already dealt with; what lies between it and the next
    // file is a gap to zero.
    uint64_t cursor = offset;
    for (uint32_t i = lo; i < l.file_count && l.files[i].offset < end; i++) {
        const RomfsLayoutFile &f = l.files[i];
        uint64_t a = std::max(offset, f.offset), b = std::min(end, f.offset + f.size);
        // Empty files fall out here, before any descriptor is spent on them.
        if (a >= b) continue;
        if (cursor < a) memset(out + (cursor - offset), 0, a - cursor);
        cursor = b;
        int slot;
        int fd = hold_file(s, (int32_t)i, &slot);
        int64_t n = fd >= 0 ? read_at(fd, out + (a - offset), b - a, a - f.offset) : -1;
        release_file(s, slot, fd);
        // A short count means that the host file shrank after the layout was built, or couldn't be
        // read. Its rest is zeroed and the loop goes on, so the other files in the range still
        // arrive although the result will be -1.
        if (n != (int64_t)(b - a)) {
            uint64_t got = n > 0 ? (uint64_t)n : 0;
            memset(out + (a - offset) + got, 0, (size_t)(b - a - got));
            log_capped(s->file_failures[i], "", f.path);
            ok = false;
        }
    }
    // This also zeroes the header area and the tables' range, so the two copies below have to come
    // after it.
    if (cursor < end) memset(out + (cursor - offset), 0, end - cursor);
    // The header area and the tables never overlap a file's bytes.
    copy_overlap(out, offset, size, l.header, 0, ROMFS_HEADER_AREA);
    copy_overlap(out, offset, size, l.meta, l.meta_offset, l.meta_size);
    // A layout read past the image's end counts as complete, with zeros there; only a failed file
    // makes it -1.
    return ok ? (int64_t)size : -1;
}

// ---- 3. Reading the served image -------------------------------------------------------

void apply_patches(Served *s, uint8_t *out, uint64_t offset, uint64_t size) {
    // Only for bytes that came from the base image at their own offset; the overlay's regions are
    // never patched.
    for (const ImagePatch &p : s->patches)
        copy_overlap(out, offset, size, p.bytes.data(), p.offset, p.size);
}

// Closes every kept mod-file descriptor that no reader holds.
void purge_mod_descriptors(Served *s) {
    // The caller holds s_mod_lock. A region with users keeps its descriptor and may be closed by a
    // later purge; a closed one is simply opened again at its next read.
    for (auto &r : s->regions)
        if (r->fd >= 0 && r->users == 0) {
            close(r->fd);
            r->fd = -1;
        }
}

// Reads part of a region's host file, opening it on first use and keeping the descriptor. On
// failure the unread rest is zeroed and the result is false, so a mod file that vanished while
// running shows up as zeros plus a log line.
bool read_mod_file(Served *s, OverlayRegion &r, uint8_t *out, uint64_t count, uint64_t at) {
    int fd;
    {
        std::lock_guard<std::mutex> hold(s_mod_lock);
        if (r.fd < 0) {
            // The 257th open since the last purge closes all idle descriptors first, which keeps
            // the process from gathering one per mod file. The count restarts at 1 for the file
            // opened just below.
            if (++s_mod_opens > 256) {
                purge_mod_descriptors(s);
                s_mod_opens = 1;
            }
            r.fd = open(r.path.c_str(), O_RDONLY | O_CLOEXEC);
        }
        fd = r.fd;
        // Raised under the same lock that found the descriptor; otherwise another thread's purge
        // could close it before the read below.
        if (fd >= 0) r.users++;
    }
    // Done outside the lock, so a slow read of one mod file doesn't hold up readers of others.
    int64_t n = fd >= 0 ? plat_pread(fd, out, count, at) : -1;
    if (fd >= 0) {
        std::lock_guard<std::mutex> hold(s_mod_lock);
        r.users--;
    }
    if (n == (int64_t)count) return true;
    memset(out + (n > 0 ? n : 0), 0, (size_t)(count - (uint64_t)(n > 0 ? n : 0)));
    const char *why = n >= 0 ? "shorter than when it was found" : strerror(errno);
    uint32_t k = ++r.failures;
    if (k < kLogLimitPerFile)
        rt_log("[fs] can't read the mod file %s: %s\n", r.path.c_str(), why);
    else if (k == kLogLimitPerFile)
        rt_log("[fs] can't read the mod file %s: %s (further failures of this file are not logged)\n",
               r.path.c_str(), why);
    return false;
}

// The game file whose bytes contain `offset`, or null in padding, header and tables. It needs the
// index sorted by offset, which holds only after first_open's final sort.
const RomfsIndexEntry *index_find(Served *s, uint64_t offset) {
    auto &ix = s->index;
    size_t lo = 0, hi = ix.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (ix[mid].offset <= offset)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0) return nullptr;
    const RomfsIndexEntry &e = ix[lo - 1];
    return offset < e.offset + e.size ? &e : nullptr;
}

// Fills the whole range in pieces. Without mods it is one read of the base image; with them, the
// part before the first region is base bytes plus patches, and each later part comes from the
// region that covers it. Nothing is returned: what can't be read becomes zeros and a log line.
void served_read(Served *s, uint8_t *out, uint64_t size, uint64_t offset) {
    if (!s->overlay) {
        if (romfs_image_read(s, out, size, offset) < 0) {
            if (++s_storage_failures <= 20)
                rt_log("[fs] storage read failed at %llx: %s\n", (unsigned long long)offset, strerror(errno));
        }
        return;
    }
    // An overlay may have no region at all, for example when the only mod file is empty: the
    // tables are patched but no bytes are appended. UINT64_MAX then sends the entire read through
    // the base branch.
    const uint64_t first = s->regions.empty() ? UINT64_MAX : s->regions[0]->offset;
    uint64_t pos = offset, end = offset + size;
    while (pos < end) {
        uint8_t *dst = out + (pos - offset);
        if (pos < first) {
            uint64_t n = std::min(end, first) - pos;
            romfs_image_read(s, dst, n, pos);
            apply_patches(s, dst, pos, n);
            pos += n;
            continue;
        }
        // The last region that starts at or before pos.
        auto &rs = s->regions;
        // The list isn't empty and pos >= first here, so the search ends with lo >= 1 and rs[lo -
        // 1] exists.
        size_t lo = 0, hi = rs.size();
        while (lo < hi) {
            size_t mid = lo + (hi - lo) / 2;
            if (rs[mid]->offset <= pos)
                lo = mid + 1;
            else
                hi = mid;
        }
        OverlayRegion &r = *rs[lo - 1];
        // Regions follow each other without gaps, so a position beyond this one's padding is past
        // the last region and the rest is zeros.
        if (pos >= r.offset + align16(r.size)) {
            memset(dst, 0, end - pos);
            break;
        }
        // A region at 0x1000 with 0x25 bytes gives data up to 0x1025 in one round and zeros up to
        // 0x1030 in the next; the round after that finds the following region.
        uint64_t data_end = std::min(end, r.offset + r.size);
        if (pos < data_end) {
            uint64_t n = data_end - pos, at = pos - r.offset;
            if (!r.path.empty()) {
                read_mod_file(s, r, dst, n, at);
            } else if (r.from_base) {
                // Moved base bytes are read from their old place in the image; `at` counts from
                // the region's start.
                romfs_image_read(s, dst, n, r.base_offset + at);
            } else {
                memcpy(dst, r.bytes.data() + at, n);
            }
            pos += n;
        } else {
            uint64_t n = std::min(end, r.offset + align16(r.size)) - pos;
            memset(dst, 0, n); // the region's padding
            pos += n;
        }
    }
}

} // namespace

// Entry point for all reads of the served image, from any thread. Until the first open has
// finished, or for size 0, it returns with the buffer untouched. The log and s_last_path go by the
// file at the read's first byte only, even when the read covers several.
void romfs_served_read(void *buffer, uint64_t size, uint64_t offset) {
    if (!s_ready.load(std::memory_order_acquire) || !size) return;
    Served *s = s_served;
    // Clips the range so that offset + size can't wrap in the functions below.
    if (!bytes_fit(UINT64_MAX, offset, size)) size = UINT64_MAX - offset;
    served_read(s, static_cast<uint8_t *>(buffer), size, offset);

    if (const RomfsIndexEntry *e = index_find(s, offset)) {
        const char *path = e->path.c_str();
        // The environment is asked once, at the first read that hits a file.
        static const bool log_files = env_defined("VXRECOMP_LOG_FILES");
        // Looked at before it is written: readers of one file share the line unchanged.
        if (s_last_path.load(std::memory_order_relaxed) != path && s_last_path.exchange(path) != path &&
            log_files)
            rt_log("[fs] read %s\n", path);
    }
    uint64_t count = s_reads.fetch_add(1, std::memory_order_relaxed) + 1;
    uint64_t bytes = s_read_bytes.fetch_add(size, std::memory_order_relaxed) + size;
    // True for powers of two only, so the totals are logged at reads 1, 2, 4, 8 and so on, and the
    // log grows slowly however much is read.
    if ((count & (count - 1)) == 0)
        rt_log("[fs] romfs reads: %llu (%llu KB)\n", (unsigned long long)count,
               (unsigned long long)(bytes / 1024));
}

// Returns 0 until the first open has finished. With mods it is the overlay's end, so the appended
// regions count as part of the image.
uint64_t romfs_served_size(void) {
    if (!s_ready.load(std::memory_order_acquire)) return 0;
    Served *s = s_served;
    return s->overlay ? s->overlay_end : s->base_size;
}

// The string belongs to the index and stays valid until romfs_serve_test_reset.
const char *romfs_file_at(uint64_t offset) {
    if (!s_ready.load(std::memory_order_acquire)) return nullptr;
    Served *s = s_served;
    const RomfsIndexEntry *e = index_find(s, offset);
    return e ? e->path.c_str() : nullptr;
}

namespace {

// ---- 4. The file index --------------------------------------------------------------------

struct Tables {
    uint8_t header[ROMFS_HEADER_SIZE];
    // The header as ten little-endian 64-bit numbers. Used here: 3 and 4, offset and size of the
    // folder entry table; 5 and 6, the file hash table; 7 and 8, the file entry table; 9, where
    // the files' data begins.
    uint64_t field[10];
    // Copies of the folder and file entry tables as the base image has them. The overlay edits
    // copies of its own and leaves these alone.
    std::vector<uint8_t> dirs, files;
};

// The largest table the set-up reads into memory: far above any game's.
constexpr uint64_t kMaxTable = 256ull << 20;

bool read_table(Served *s, uint64_t offset, uint64_t size, std::vector<uint8_t> &out) {
    // Checked before the resize: the size comes from the image's header and could otherwise ask
    // for any amount of memory.
    if (size > kMaxTable || !bytes_fit(s->base_size, offset, size)) return false;
    out.resize(size);
    // An empty table is a success, while a short read is a failure.
    return size == 0 || romfs_image_read(s, out.data(), size, offset) == (int64_t)size;
}

// A relative path that stays inside whatever folder it is joined onto.
bool path_is_safe(const std::string &path) {
    if (path.empty() || path.size() > 1023 || path.find('\0') != std::string::npos) return false;
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // An empty part covers a leading, doubled or trailing slash: "/a", "a//b" and "a/" are all
        // refused, as is "data/../x".
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// The name stored `head` bytes into the entry at `at`. A length that runs past the table is cut to
// what is there: with 100 bytes in the table and the name at 90, a length of 20 gives 10
// characters.
std::string entry_name(const std::vector<uint8_t> &table, uint64_t at, uint64_t head, uint32_t length) {
    if (length > 255) length = 255;
    if (!bytes_fit(table.size(), at + head, length)) {
        uint64_t room = table.size() > at + head ? table.size() - (at + head) : 0;
        length = (uint32_t)std::min<uint64_t>(length, room);
    }
    return std::string(reinterpret_cast<const char *>(table.data() + at + head), length);
}

// Builds "a/b/" for a folder by climbing the parent links to the root at offset 0 and then joining
// the names in reverse. The root itself gives an empty string, so a file name can be appended
// directly.
std::string folder_path(const std::vector<uint8_t> &dirs, uint32_t parent) {
    std::vector<std::string> parts;
    uint64_t cur = parent;
    // The step limit ends the climb when parent links form a loop. A folder entry has 24 fixed
    // bytes, with the parent at +0 and the name's length at +20, and the name after them.
    for (int i = 0; i < 16 && cur != 0 && bytes_fit(dirs.size(), cur, 24); i++) {
        parts.push_back(entry_name(dirs, cur, 24, rd_le32(dirs.data() + cur + 20)));
        cur = rd_le32(dirs.data() + cur);
    }
    std::string out;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (out.size() + it->size() + 1 > 1023) break;
        out += *it;
        out += '/';
    }
    return out;
}

// Walks the file entry table from front to back. An entry has 32 fixed bytes (parent +0, data
// offset +8, size +16, name length +28) and then the name, padded to 4 bytes. The resulting list
// is in table order; first_open sorts it later.
void build_index(Served *s, const Tables &t) {
    const uint64_t data = t.field[9];
    s->index.reserve(4096);
    for (uint64_t pos = 0; bytes_fit(t.files.size(), pos, 32);) {
        const uint8_t *e = t.files.data() + pos;
        uint32_t name_len = rd_le32(e + 28);
        RomfsIndexEntry ie;
        ie.size = rd_le64(e + 16);
        uint64_t end;
        if (!size_add(data, rd_le64(e + 8), &ie.offset) || !size_add(ie.offset, ie.size, &end)) {
            ie.offset = UINT64_MAX; // a crafted entry: kept in the list, never found by offset
            ie.size = 0;
        }
        ie.path = folder_path(t.dirs, rd_le32(e)) + entry_name(t.files, pos, 32, name_len);
        ie.position = (uint32_t)pos;
        ie.safe = path_is_safe(ie.path);
        s->index.push_back(std::move(ie));
        // Uses the stored name length, not the one entry_name cut, or the walk would lose its
        // place. A 9-byte name gives 32 + 12 = 44. The 64-bit sum keeps a length near 2^32 from
        // wrapping to a tiny step.
        uint64_t step = 32 + (((uint64_t)name_len + 3) & ~3ull);
        if (!size_add(pos, step, &pos)) break;
    }
}

} // namespace

namespace {

// ---- 5. The mod overlay ------------------------------------------------------------------

struct ModRoot {
    std::string path, name;
    // `shadowed` counts files that lost to a mod earlier in the list; the list's order is the
    // mods' priority.
    int replaced = 0, added = 0, shadowed = 0;
};

// What the overlay's steps share while it is built.
struct Overlay {
    Served *s;
    // The base image's tables, which are needed unedited for the header's numbers and as the
    // source of the copies.
    Tables &t;
    std::vector<ModRoot> &roots;
    std::vector<uint8_t> files; // the edited copy of the file entry table
    // Until this is set, `files` is empty and t.files is the table in force.
    bool files_edited = false;
    std::vector<bool> replaced; // per index entry: a mod's file is served in its place
    // Relative path to position in the index. These positions, like those of `replaced`, hold only
    // as long as the index isn't sorted.
    std::unordered_map<std::string, size_t> by_path;
};

void start_overlay(Overlay &o) {
    // Every append comes through here, and only the first one has an effect. With no append the
    // overlay stays off, and reads go straight to the base image. Regions begin at the first
    // multiple of 16 at or after the base's end.
    if (!o.s->overlay) {
        o.s->overlay = true;
        o.s->overlay_end = align16(o.s->base_size);
    }
    if (!o.files_edited) {
        o.files = o.t.files;
        o.files_edited = true;
    }
}

// Appends a region at the overlay's end; its offset. Empty regions take no room and
// are not kept (a read could never land in one).
uint64_t append_region(Overlay &o, std::unique_ptr<OverlayRegion> r, OverlayRegion **kept = nullptr) {
    start_overlay(o);
    uint64_t offset = o.s->overlay_end;
    r->offset = offset;
    o.s->overlay_end = align16(offset + r->size);
    // Usable afterwards only for a region with bytes, since an empty one is destroyed on return.
    // The pointer survives later appends, because the list moves its pointers and not the regions.
    if (kept) *kept = r.get();
    if (r->size) o.s->regions.push_back(std::move(r));
    return offset;
}

// The file isn't opened here. Its size is fixed from now on: if it is shorter when read,
// read_mod_file fills the rest with zeros.
uint64_t append_host_file(Overlay &o, const std::string &path, uint64_t size) {
    auto r = std::make_unique<OverlayRegion>();
    r->path = path;
    r->size = size;
    return append_region(o, std::move(r));
}

uint64_t append_bytes(Overlay &o, std::vector<uint8_t> bytes, OverlayRegion **kept = nullptr) {
    auto r = std::make_unique<OverlayRegion>();
    // Taken before the move below empties the vector.
    r->size = bytes.size();
    r->bytes = std::move(bytes);
    return append_region(o, std::move(r), kept);
}

// Points a file's table entry at new bytes. Entries store offsets relative to the data start: with
// data at 0x200, image offset 0x5000 is written as 0x4E00. It edits the overlay's copy, so an
// append must have come first; a position outside the table is ignored.
void set_file_entry(Overlay &o, uint32_t position, uint64_t image_offset, uint64_t size) {
    if (!bytes_fit(o.files.size(), position, 32)) return;
    wr_le64(o.files.data() + position + 8, image_offset - o.t.field[9]);
    wr_le64(o.files.data() + position + 16, size);
}

// A mod's regular file at `relative` under `root`: its host path and size.
bool mod_file(const std::string &root, const std::string &relative, std::string *host, uint64_t *size) {
    std::string path = root + "/" + relative;
    struct stat st;
    // stat follows links, so a link to a regular file counts. Folders and other kinds don't.
    if (path.size() > 1199 || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *host = std::move(path);
    *size = (uint64_t)st.st_size;
    return true;
}

// Looks for each of the game's files in every mod, in list order; the first mod that has it wins
// and the others are counted as shadowed. The game's own bytes stay in the image, but the table
// entry no longer points at them.
void replace_files(Overlay &o) {
    int replaced = 0, refused = 0;
    for (size_t i = 0; i < o.s->index.size(); i++) {
        const RomfsIndexEntry &e = o.s->index[i];
        if (!e.safe) {
            if (++refused <= 20)
                rt_log("[mods] the game's file \"%s\" has no plain path: no mod file is looked up for it\n",
                       e.path.c_str());
            continue;
        }
        int winner = -1;
        std::string host;
        uint64_t size = 0;
        for (size_t m = 0; m < o.roots.size(); m++) {
            std::string h;
            uint64_t sz;
            if (!mod_file(o.roots[m].path, e.path, &h, &sz)) continue;
            if (winner < 0) {
                winner = (int)m;
                host = std::move(h);
                size = sz;
                o.roots[m].replaced++;
            } else {
                o.roots[m].shadowed++;
            }
        }
        if (winner < 0) continue;
        // The append must precede set_file_entry, because the first append is what creates the
        // editable copy of the table.
        uint64_t offset = append_host_file(o, host, size);
        set_file_entry(o, e.position, offset, size);
        // Keeps merge_textures from editing an index file that a mod has supplied itself.
        o.replaced[i] = true;
        replaced++;
    }
    if (replaced) rt_log("[fs] overlay: %d romfs files replaced\n", replaced);
}

// ---- 5b. Texture archives ----

constexpr const char *kMainIndex = "data/texture_replace/TavikZorrel.hix";
// Bytes per entry. The code uses the hash at +0, the picture's position at +9 and its size at +13;
// the entries follow an 8-byte header that has their count at +4.
constexpr size_t kHixEntry = 17;

struct Texture {
    uint64_t hash, size;
    std::string path;
    // Set once some archive has taken the picture, so it is placed only once.
    bool placed = false;
};

// One index file being edited, with its archive moved into the overlay on the first
// placement.
struct HixEdit {
    size_t hix = 0, har = 0; // index entries
    std::vector<uint8_t> bytes;
    bool moved = false;
    uint64_t start = 0, last_end = 0; // the archive's new start S; end of its last picture
    OverlayRegion *head = nullptr;    // the archive's 16-byte header copy
    // Placements in the current pass, set back to 0 before the second one, whereas `edited`
    // remembers a placement from either pass.
    int placed = 0;
    bool edited = false;
    // Set after the archive's header couldn't be read, so that later textures don't try and log it
    // again.
    bool unreadable = false;
};

// Accepts decimal digits followed by ".png" in any letter case, and nothing else: "123.png" gives
// 123, while ".png" and "12a.png" are refused.
bool texture_name(const char *name, uint64_t *hash) {
    const char *p = name;
    uint64_t h = 0;
    while (*p >= '0' && *p <= '9') {
        // Tests before multiplying whether the next digit still fits in 64 bits.
        // 18446744073709551615 passes; one more is refused instead of wrapping to 0.
        if (h > (UINT64_MAX - (uint64_t)(*p - '0')) / 10) return false;
        h = h * 10 + (uint64_t)(*p - '0');
        p++;
    }
    if (p == name || strcasecmp(p, ".png") != 0) return false;
    *hash = h;
    return true;
}

// Gathers the mods' loose pictures, one for each hash. Mods are visited in list order, so an
// earlier mod's picture wins.
std::vector<Texture> collect_textures(Overlay &o) {
    std::vector<Texture> out;
    out.reserve(256);
    for (const ModRoot &root : o.roots) {
        std::string folder = root.path + "/data/ondemand_texture_replace/TavikZorrel";
        DIR *d = opendir(folder.c_str());
        if (!d) continue;
        while (dirent *e = readdir(d)) {
            uint64_t hash;
            if (!texture_name(e->d_name, &hash)) continue;
            // The game's own on-demand picture of that name: a mod's copy replaced it already.
            if (o.by_path.count(std::string("data/ondemand_texture_replace/TavikZorrel/") + e->d_name))
                continue;
            bool seen = false;
            // Compared by number, not by name: "12.png" and "0012.png" are the same texture.
            for (const Texture &t : out)
                if (t.hash == hash) seen = true;
            struct stat st;
            std::string path = folder + "/" + e->d_name;
            if (seen || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            out.push_back({hash, (uint64_t)st.st_size, std::move(path)});
        }
        closedir(d);
    }
    return out;
}

// Byte offset of the first entry with this hash, or -1. Entries start after the 8-byte header, and
// a cut entry at the end is never looked at.
long hix_find(const std::vector<uint8_t> &hix, uint64_t hash) {
    for (size_t at = 8; at + kHixEntry <= hix.size(); at += kHixEntry)
        if (rd_le64(hix.data() + at) == hash) return (long)at;
    return -1;
}

// Places a texture at the index entry `at`; false when its place can't be written.
bool place_texture(Overlay &o, HixEdit &h, Texture &tex, size_t at) {
    const RomfsIndexEntry &har = o.s->index[h.har];
    // The first placement moves the archive into the overlay: 16 header bytes in memory, so
    // finish_hix can change them, then the rest as a region that reads the base image. 16 bytes
    // need no padding, so the two join without a gap and pictures can be appended behind them.
    if (!h.moved) {
        std::vector<uint8_t> head(16);
        if (h.unreadable) return false;
        // An archive the image can't give is bad game data, not a reason to stop: its
        // index file stays the game's own.
        if (romfs_image_read(o.s, head.data(), 16, har.offset) != 16) {
            rt_log("[mods] can't read %s: no texture of a mod goes into it\n", har.path.c_str());
            h.unreadable = true;
            return false;
        }
        h.start = append_bytes(o, std::move(head), &h.head);
        auto body = std::make_unique<OverlayRegion>();
        // merge_textures takes only archives larger than 16 bytes, so this can't wrap.
        body->size = har.size - 16;
        body->from_base = true;
        body->base_offset = har.offset + 16;
        append_region(o, std::move(body));
        h.moved = true;
    }
    uint64_t offset = append_host_file(o, tex.path, tex.size);
    // Positions count from 12 bytes into the archive: with the archive at 0x8000 and the picture
    // at 0x9000, this is 0xFF4. Being relative to the start, it stays right when other regions lie
    // between the archive and the picture.
    uint64_t position = offset - h.start - 12;
    // Both numbers go into 32-bit fields. On refusal the appended region remains in the image with
    // no entry pointing at it.
    if (position > UINT32_MAX || tex.size > UINT32_MAX) {
        rt_log("[mods] %s: too far into the texture archive %s - left out\n", tex.path.c_str(),
               har.path.c_str());
        return false;
    }
    wr_le32(h.bytes.data() + at + 9, (uint32_t)position);
    wr_le32(h.bytes.data() + at + 13, (uint32_t)tex.size);
    // finish_hix takes the archive's new length from this, so pictures must be placed in ascending
    // offset order, which appending ensures.
    h.last_end = offset + tex.size;
    h.placed++;
    h.edited = true;
    tex.placed = true;
    return true;
}

// Writes the totals that follow from the placements: the entry count into the index and the
// archive header, the archive's length from byte 12 on, and the archive's new offset and size into
// the file table. It needs at least one placement, since `head` is null before that. A second call
// for the main archive overwrites the first one's numbers.
void finish_hix(Overlay &o, HixEdit &h, const char *suffix) {
    // 59 bytes give (59 - 8) / 17 = 3 entries.
    uint32_t count = (uint32_t)((h.bytes.size() - 8) / kHixEntry);
    wr_le32(h.bytes.data() + 4, count);
    wr_le32(h.head->bytes.data() + 4, count);
    wr_le32(h.head->bytes.data() + 8, (uint32_t)(h.last_end - h.start - 12));
    set_file_entry(o, o.s->index[h.har].position, h.start, h.last_end - h.start);
    rt_log("[mods] %s: %d textures of mods%s\n", o.s->index[h.har].path.c_str(), h.placed, suffix);
}

// Puts the mods' pictures into the game's texture archives in two passes. First, each index file
// takes the pictures whose hash it already lists, and the first index to list a hash gets it. Then
// the pictures no index listed are added as new entries to kMainIndex.
void merge_textures(Overlay &o) {
    std::vector<Texture> textures = collect_textures(o);
    if (textures.empty()) return;
    const std::string prefix = "data/texture_replace/";
    HixEdit main_edit;
    bool have_main = false;
    const size_t count = o.s->index.size();
    for (size_t i = 0; i < count; i++) {
        const RomfsIndexEntry &e = o.s->index[i];
        const std::string &p = e.path;
        if (p.compare(0, prefix.size(), prefix) != 0 || p.size() < 4 || p.size() > 200 ||
            p.compare(p.size() - 4, 4, ".hix") != 0 || o.replaced[i])
            continue;
        // The archive is the file of the same path with ".har" in place of ".hix"; without it the
        // index file is left alone.
        auto har = o.by_path.find(p.substr(0, p.size() - 4) + ".har");
        if (har == o.by_path.end() || o.s->index[har->second].size <= 16 || e.size < 9 ||
            e.size > (16u << 20) || !bytes_fit(o.s->base_size, e.offset, e.size) ||
            !bytes_fit(o.s->base_size, o.s->index[har->second].offset, o.s->index[har->second].size))
            continue;
        HixEdit h;
        h.hix = i;
        h.har = har->second;
        h.bytes.resize(e.size);
        if (romfs_image_read(o.s, h.bytes.data(), e.size, e.offset) != (int64_t)e.size) continue;
        for (Texture &tex : textures) {
            if (tex.placed) continue;
            long at = hix_find(h.bytes, tex.hash);
            if (at < 0) continue;
            size_t next = (size_t)at + kHixEntry; // repeats of the hash right after it go
            // Only entries behind `at` are erased, so `at` stays valid for the placement.
            while (next + kHixEntry <= h.bytes.size() && rd_le64(h.bytes.data() + next) == tex.hash)
                h.bytes.erase(h.bytes.begin() + (long)next, h.bytes.begin() + (long)(next + kHixEntry));
            place_texture(o, h, tex, (size_t)at);
        }
        if (h.placed) finish_hix(o, h, "");
        // The main index isn't appended yet, because the second pass may still add entries to it.
        if (p == kMainIndex) {
            main_edit = std::move(h);
            have_main = true;
        } else if (h.placed) {
            // The edited index gets a region of its own, because erased repeats may have changed
            // its length. The size is read before the move.
            uint64_t size = h.bytes.size();
            uint64_t offset = append_bytes(o, std::move(h.bytes));
            set_file_entry(o, o.s->index[i].position, offset, size);
        }
    }
    if (!have_main) return;
    HixEdit &h = main_edit;
    h.placed = 0;
    for (Texture &tex : textures) {
        // A hash the index already lists here is one whose placement failed before; a second entry
        // for it would only be a duplicate.
        if (tex.placed || hix_find(h.bytes, tex.hash) >= 0) continue;
        size_t at = h.bytes.size();
        h.bytes.resize(at + kHixEntry, 0);
        wr_le64(h.bytes.data() + at, tex.hash);
        // Takes the new entry off again, so the count in finish_hix covers only entries that have
        // a picture.
        if (!place_texture(o, h, tex, at)) h.bytes.resize(at);
    }
    if (h.placed) finish_hix(o, h, " it didn't have");
    if (h.edited) {
        uint64_t size = h.bytes.size();
        uint64_t offset = append_bytes(o, std::move(h.bytes));
        set_file_entry(o, o.s->index[h.hix].position, offset, size);
    }
}

// ---- 5c. Added files ----

struct ModNewFile {
    std::string relative, host;
    uint64_t size;
    // Position in Overlay::roots.
    size_t mod;
};

// Device and inode together name a folder whichever path or link led to it.
struct FolderId {
    dev_t dev;
    ino_t ino;
};

// The mod's regular files that the game lacks. The walk follows links to folders but
// stops at a folder it is already inside (a loop) and below ROMFS_MAX_DEPTH.
void mods_add_files(Overlay &o, size_t mod, const std::string &dir, const std::string &relative, int depth,
                    std::vector<FolderId> &inside, std::vector<ModNewFile> &out) {
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (dirent *e = readdir(d)) {
        // Leaves out "." and ".." along with all hidden names.
        if (e->d_name[0] == '.') continue;
        std::string host = dir + "/" + e->d_name;
        std::string rel = relative.empty() ? std::string(e->d_name) : relative + "/" + e->d_name;
        struct stat st;
        if (stat(host.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            bool loop = false;
            for (const FolderId &f : inside)
                if (f.dev == st.st_dev && f.ino == st.st_ino) loop = true;
            if (loop || depth >= ROMFS_MAX_DEPTH) {
                rt_log("[mods] %s (%s): %s - not walked\n", rel.c_str(), o.roots[mod].name.c_str(),
                       loop ? "a link back to a folder it is in" : "too deep");
                continue;
            }
            // The list holds only the chain of folders from the mod's root down to this one, hence
            // the pop afterwards. A folder reached through two links side by side is walked twice;
            // only one inside itself is stopped.
            inside.push_back({st.st_dev, st.st_ino});
            mods_add_files(o, mod, host, rel, depth + 1, inside, out);
            inside.pop_back();
        } else if (S_ISREG(st.st_mode)) {
            if (rel.size() > 1023 || host.size() > 1199) {
                rt_log("[mods] %s (%s): path too long - not added\n", rel.c_str(), o.roots[mod].name.c_str());
                continue;
            }
            // Files the game has are replace_files' work and are passed over here.
            if (!o.by_path.count(rel)) out.push_back({rel, host, (uint64_t)st.st_size, mod});
        }
    }
    closedir(d);
}

// Follows a folder's child list for the child named `part`; ROMFS_NONE when none. A
// crafted image's links may loop: the walk ends after as many steps as the table has
// room for entries.
uint32_t find_child(const std::vector<uint8_t> &dirs, uint32_t folder, const std::string &part) {
    // In a folder entry, +8 is the first child folder and +4 the next sibling; ROMFS_NONE ends the
    // list. `folder` must be the offset of a whole entry, since it isn't checked here.
    uint32_t cur = rd_le32(dirs.data() + folder + 8);
    for (size_t steps = dirs.size() / 24 + 1; steps && cur != ROMFS_NONE && bytes_fit(dirs.size(), cur, 24);
         steps--) {
        uint32_t len = rd_le32(dirs.data() + cur + 20);
        if (len == part.size() && bytes_fit(dirs.size(), (uint64_t)cur + 24, len) &&
            memcmp(dirs.data() + cur + 24, part.data(), len) == 0)
            return cur;
        cur = rd_le32(dirs.data() + cur + 4);
    }
    return ROMFS_NONE;
}

// Adds files the game lacks to its file system. Their entries go to the end of a longer copy of
// the file table, which no longer fits its old place and becomes a region, with the header pointed
// at it. The folder and hash tables keep their size and are patched in place. No folders are
// created: a file whose folder the game lacks is left out.
void add_files(Overlay &o) {
    std::vector<ModNewFile> news;
    std::unordered_set<std::string> added;
    news.reserve(64);
    for (size_t m = 0; m < o.roots.size(); m++) {
        std::vector<ModNewFile> mine;
        std::vector<FolderId> inside;
        struct stat st;
        // The mod's root goes on the chain first, so a link back to it is recognised as a loop.
        if (stat(o.roots[m].path.c_str(), &st) == 0) inside.push_back({st.st_dev, st.st_ino});
        mods_add_files(o, m, o.roots[m].path, "", 0, inside, mine);
        for (ModNewFile &f : mine) {
            // An earlier mod already adds this path.
            if (!added.insert(f.relative).second) {
                o.roots[m].shadowed++;
                continue;
            }
            news.push_back(std::move(f));
        }
    }
    if (news.empty()) return;

    Tables &t = o.t;
    // Work is done on copies that become patches at the very end, so an early return leaves the
    // served tables as they were.
    std::vector<uint8_t> dirs = t.dirs, hash;
    if (!read_table(o.s, t.field[5], t.field[6], hash) || hash.size() < 4 || !bytes_fit(dirs.size(), 0, 24)) {
        rt_log("[mods] the game's file hash table can't be read: no file of a mod is added\n");
        return;
    }
    // Continues from the edited table if there is one, or the replaced files and textures would be
    // lost.
    std::vector<uint8_t> table = o.files_edited ? o.files : t.files;
    uint64_t full = table.size();
    for (const ModNewFile &f : news) {
        // Without a slash rfind gives npos, and npos + 1 is 0, so the whole string is the name.
        // "a.bin" then takes 32 + 8 = 40 bytes.
        std::string name = f.relative.substr(f.relative.rfind('/') + 1);
        full += 32 + ((name.size() + 3) & ~size_t(3));
    }
    // Links between entries are 32-bit table offsets, and ROMFS_NONE is reserved for "no entry".
    if (full >= ROMFS_NONE) {
        rt_log("[mods] too many added files for one file table: none is added\n");
        return;
    }
    // Must run before overlay_end is read, as it may be what sets it.
    start_overlay(o);
    const uint64_t table_offset = o.s->overlay_end;
    // Room for the table is reserved ahead of the files it lists, as if every file were accepted.
    // Its region can be made only when the table is finished, so the place in the list is noted
    // for the insert below.
    const size_t first_region = o.s->regions.size();
    o.s->overlay_end = align16(table_offset + full);
    const uint32_t buckets = (uint32_t)(hash.size() / 4);
    int count = 0;
    for (const ModNewFile &f : news) {
        size_t slash = f.relative.rfind('/');
        std::string folder = slash == std::string::npos ? "" : f.relative.substr(0, slash);
        std::string name = slash == std::string::npos ? f.relative : f.relative.substr(slash + 1);
        // Starts at the root folder, whose entry is at offset 0, and goes down one path part per
        // round.
        uint32_t cur = 0;
        for (size_t start = 0; !folder.empty() && cur != ROMFS_NONE;) {
            size_t end = folder.find('/', start);
            cur = find_child(
                dirs, cur, folder.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        if (cur == ROMFS_NONE) {
            rt_log("[mods] %s (%s): the game has no such folder - not added\n", f.relative.c_str(),
                   o.roots[f.mod].name.c_str());
            continue;
        }
        uint64_t offset = append_host_file(o, f.host, f.size);
        uint32_t position = (uint32_t)table.size();
        uint32_t bucket = romfs_hash(cur, name.data(), name.size()) % buckets;
        // The table grows before `e` is taken, since resizing may move its bytes.
        table.resize(table.size() + 32 + ((name.size() + 3) & ~size_t(3)), 0);
        uint8_t *e = table.data() + position;
        wr_le32(e + 0, cur);
        // The new entry becomes the head of two lists: its folder's files (+4 here, head at +12 of
        // the folder entry) and its hash bucket (+24 here). The old heads are copied into the
        // entry before they are overwritten further down, so no existing file entry has to change.
        wr_le32(e + 4, rd_le32(dirs.data() + cur + 12));
        wr_le64(e + 8, offset - t.field[9]);
        wr_le64(e + 16, f.size);
        wr_le32(e + 24, rd_le32(hash.data() + 4 * bucket));
        wr_le32(e + 28, (uint32_t)name.size());
        memcpy(e + 32, name.data(), name.size());
        wr_le32(dirs.data() + cur + 12, position);
        wr_le32(hash.data() + 4 * bucket, position);
        // Makes log lines and romfs_file_at name added files too. The list is out of offset order
        // until first_open sorts it.
        o.s->index.push_back({offset, f.size, f.relative, position, true});
        o.roots[f.mod].added++;
        count++;
    }
    if (!count) {
        // Nothing was accepted and so nothing was appended behind the reserved room; it can be
        // given back.
        o.s->overlay_end = table_offset;
        return;
    }
    const uint64_t used = table.size();
    // Filled up to the reserved length, so the next region still follows directly after this one's
    // padding.
    table.resize(full, 0);
    auto r = std::make_unique<OverlayRegion>();
    r->offset = table_offset;
    r->size = full;
    r->bytes = std::move(table);
    o.s->regions.insert(o.s->regions.begin() + (long)first_region, std::move(r));
    std::vector<uint8_t> header(t.header, t.header + ROMFS_HEADER_SIZE);
    wr_le64(header.data() + 8 * 7, table_offset);
    // The header gets the length in use, not the reserved one, so that a walk over the table stops
    // before the zero filling.
    wr_le64(header.data() + 8 * 8, used);
    o.s->patches.push_back({0, ROMFS_HEADER_SIZE, std::move(header)});
    o.s->patches.push_back({t.field[3], t.field[4], std::move(dirs)});
    o.s->patches.push_back({t.field[5], t.field[6], std::move(hash)});
    rt_log("[fs] overlay: %d new romfs files\n", count);
}

// The order matters: merge_textures has to know which files were replaced, and add_files copies
// the table that both have edited.
void build_overlay(Served *s, Tables &t, std::vector<ModRoot> &roots) {
    Overlay o{s, t, roots};
    // One flag for each game file; files added later get none, as nothing asks about them.
    o.replaced.assign(s->index.size(), false);
    for (size_t i = 0; i < s->index.size(); i++)
        o.by_path.emplace(s->index[i].path, i);
    replace_files(o);
    merge_textures(o);
    // Rewritten entries keep the table's length, so it is patched in place. Pushed before
    // add_files, so that it still serves when no file is added.
    if (o.files_edited) s->patches.push_back({t.field[7], t.field[8], o.files});
    add_files(o);
    for (const ModRoot &r : roots)
        rt_log("[mods] %s: %d game files replaced, %d added%s\n", r.name.c_str(), r.replaced, r.added,
               r.shadowed ? " (some of its files are a higher mod's)" : "");
}

// ---- 6. First open and verification ---------------------------------------------------------

void check_report(void *user, const char *path, int64_t actual, uint64_t expected) {
    int *count = static_cast<int *>(user);
    // Logs the first 40 reports and only counts the rest; the totals are logged by first_open.
    if (++*count > 40) return;
    if (actual < 0)
        rt_log("[fs] romfs: missing %s\n", path);
    else
        rt_log("[fs] romfs: %s is %lld bytes, the game's is %llu\n", path, (long long)actual,
               (unsigned long long)expected);
}

// Compares the base image built from the folder, without mods, with the ".bin" file beside it, 8
// MiB at a time, and logs the result. Without such a file it does nothing.
void verify_against_image(Served *s) {
    std::string bin = std::string(g_romfs_dir) + ".bin";
    int fd = open(bin.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0) return;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return;
    }
    const uint64_t chunk = 8ull << 20, file_size = (uint64_t)st.st_size;
    std::vector<uint8_t> a(chunk), b(chunk);
    bool differs = false;
    uint64_t at = 0;
    for (uint64_t off = 0; off < file_size && !differs; off += chunk) {
        uint64_t n = std::min(chunk, file_size - off);
        int64_t ra = romfs_image_read(s, a.data(), n, off);
        int64_t rb = plat_pread(fd, b.data(), n, off);
        // An incomplete read on either side counts as a difference at the chunk's start.
        if (ra != (int64_t)n || rb != (int64_t)n) {
            differs = true;
            at = off;
            break;
        }
        for (uint64_t i = 0; i < n; i++)
            if (a[i] != b[i]) {
                differs = true;
                at = off + i;
                break;
            }
    }
    close(fd);
    // Equal bytes aren't enough: an image longer than the file is reported as different too.
    bool same = !differs && file_size == s->layout.image_size;
    rt_log("[fs] verify: served image %llu bytes, %s %llu bytes: %s at %llx\n",
           (unsigned long long)s->layout.image_size, bin.c_str(), (unsigned long long)file_size,
           same ? "identical" : "DIFFERENT", (unsigned long long)at);
}

bool is_folder(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Chooses the base image, then reads its header and tables, builds the index, lays the mods over
// it and sorts. A folder is used if it has "LayoutData" and a layout can be made of it; otherwise
// the ".bin" file is. If the header or a table can't be read it returns early, and the base image
// is served without index or mods.
void first_open(Served *s) {
    const char *dir = g_romfs_dir ? g_romfs_dir : "";
    char error[256] = "";
    if (dir[0] && is_folder(std::string(dir) + "/LayoutData") &&
        romfs_layout(dir, &s->layout, error, sizeof error)) {
        s->from_layout = true;
        s->base_size = s->layout.image_size;
        // The trailing parentheses set every counter to zero.
        s->file_failures.reset(new std::atomic<uint32_t>[s->layout.file_count]());
        rt_log("[fs] romfs: %d files served from %s\n", (int)s->layout.file_count, dir);
        uint32_t wrong = 0;
        int reports = 0;
        int missing = romfs_check_files(dir, &wrong, check_report, &reports);
        if (missing)
            rt_log("[fs] romfs: %d of the game's %d files missing - the game can't start without them: set "
                   "the game "
                   "files up again on the start screen (from a new extract of the game's romfs)\n",
                   missing, romfs_game_file_count());
        if (wrong)
            rt_log(
                "[fs] romfs: %d of the game's files at another size than v1.2.0's (changed, or cut short)\n",
                (int)wrong);
        if (env_defined("VXRECOMP_ROMFS_VERIFY")) verify_against_image(s);
    } else {
        s->image_path = std::string(dir) + ".bin";
        s->image_fd = open(s->image_path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (s->image_fd < 0 || fstat(s->image_fd, &st) != 0) {
            fprintf(stderr,
                    "FATAL: cannot read the game data in %s %s(set up the game files on the start screen)\n",
                    dir, error[0] ? (std::string(error) + " ").c_str() : "");
            rt_fatal_trace();
        }
        s->base_size = (uint64_t)st.st_size;
        rt_log("[fs] romfs: %s (no romfs folder)\n", s->image_path.c_str());
    }

    Tables t;
    // Tables are read through the same function as the game's reads, so the steps below are the
    // same for a folder and an image file.
    if (romfs_image_read(s, t.header, ROMFS_HEADER_SIZE, 0) != ROMFS_HEADER_SIZE) return;
    for (int i = 0; i < 10; i++)
        t.field[i] = rd_le64(t.header + 8 * i);

    std::vector<ModRoot> roots;
    if (s_test_mods) {
        for (auto &r : s_test_mod_roots)
            roots.push_back({r.first, r.second});
    } else {
        static char paths[ROMFS_MAX_MODS][1100], names[ROMFS_MAX_MODS][256];
        mods_scan();
        int n = mods_romfs_roots(paths, names, ROMFS_MAX_MODS);
        for (int i = 0; i < n && i < ROMFS_MAX_MODS; i++)
            roots.push_back({paths[i], names[i]});
    }

    bool tables =
        read_table(s, t.field[3], t.field[4], t.dirs) && read_table(s, t.field[7], t.field[8], t.files);
    if (!tables) {
        rt_log("[fs] romfs: the image's entry tables can't be read - no file index, no mods\n");
        return;
    }
    build_index(s, t);
    if (!roots.empty()) build_overlay(s, t, roots);
    // Must stay after build_overlay, which refers to entries by their position in this list. From
    // here on index_find can be used.
    std::stable_sort(s->index.begin(), s->index.end(),
                     [](const RomfsIndexEntry &a, const RomfsIndexEntry &b) { return a.offset < b.offset; });
    rt_log("[fs] romfs index: %d files\n", (int)s->index.size());
}

// ---- 7. IStorage(romfs) --------------------------------------------------------------------

} // namespace

// Command 0 reads (offset, then size, into the request's output buffer) and command 4 gives the
// size. Any other command is logged and its response left as it came.
void romfs_storage_read(ServiceObject *object, IpcRequest *request, IpcResponse *response) {
    switch (request->command_id) {
    case 0: {
        uint64_t offset = hle_in_u64(request, 0, 0), size = hle_in_u64(request, 8, 0);
        const IpcBuffer *out = hle_out_buffer(request);
        if (!out) {
            response->result = FS_ROMFS_NO_BUFFER;
            return;
        }
        // The smaller of the two sizes, so a request can't write past the buffer it brought.
        romfs_served_read(reinterpret_cast<void *>(out->address), std::min(size, out->size), offset);
        return;
    }
    case 4: {
        Served *s = s_served;
        uint64_t base = (uint64_t)(uintptr_t)object->user;
        // With mods the overlay's end is the size; without them it is the base size stored in the
        // object when it was opened.
        hle_raw_u64(response, 0, s && s->overlay ? s->overlay_end : base);
        return;
    }
    default:
        rt_log("[fs] IStorage cmd %u (ok)\n", request->command_id);
        return;
    }
}

// The first call does the whole set-up while other callers wait on the lock; later calls only
// create another object over the same data.
ServiceObject *romfs_storage_open(void) {
    if (!s_ready.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> hold(s_build_lock);
        // Asked again under the lock, since another thread may have finished the set-up while this
        // one waited.
        if (!s_ready.load(std::memory_order_relaxed)) {
            auto *s = new Served;
            s_served = s; // readers see it only through s_ready
            first_open(s);
            // The release pairs with the readers' acquire: whoever sees true also sees everything
            // first_open wrote.
            s_ready.store(true, std::memory_order_release);
        }
    }
    Served *s = s_served;
    uint64_t base = s->base_size;
    if (!s->from_layout) { // the image file's current size
        struct stat st;
        if (fstat(s->image_fd, &st) == 0) base = (uint64_t)st.st_size;
    }
    return service_new("IStorage(romfs)", romfs_storage_read, reinterpret_cast<void *>((uintptr_t)base));
}

void romfs_serve_test_mods(const char (*paths)[1100], const char (*names)[256], int count) {
    // A negative count returns to the scanned mods, while 0 means test mode without any mod. It
    // takes effect at the next first open, so it has to be called before that or after a reset.
    s_test_mods = count >= 0;
    s_test_mod_roots.clear();
    for (int i = 0; i < count; i++)
        s_test_mod_roots.emplace_back(paths[i], names[i]);
}

// Returns the module to its state before the first open. No read may be running, because readers
// use the record without a lock and it is deleted here.
void romfs_serve_test_reset(void) {
    std::lock_guard<std::mutex> hold(s_build_lock);
    Served *s = s_served;
    s_ready.store(false);
    s_served = nullptr;
    s_last_path.store(nullptr);
    s_reads = 0;
    s_read_bytes = 0;
    s_storage_failures = 0;
    s_mod_opens = 0;
    if (!s) return;
    for (HandleSlot &slot : s->slots)
        if (slot.fd >= 0) close(slot.fd);
    for (auto &r : s->regions)
        if (r->fd >= 0) close(r->fd);
    if (s->image_fd >= 0) close(s->image_fd);
    romfs_layout_free(&s->layout);
    delete s;
}

// ---- 8. Direct reads of the extracted folder -------------------------------------------------

namespace {

// Size of a handle, the terminating zero included; game_files_open refuses a longer folder path.
constexpr size_t kHandleBytes = 1100;

// "<folder>/<name>" into `out`, or false (with a log line) for a name that would climb
// out of the folder or a path that would be cut.
bool game_file_join(const char *folder, const char *name, char *out, size_t size) {
    bool climbs = false;
    // Goes through the name part by part, so only a part that is exactly ".." is refused: "a/../b"
    // is, "a..b" isn't.
    for (const char *p = name; *p;) {
        const char *slash = strchr(p, '/');
        size_t len = slash ? (size_t)(slash - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.') climbs = true;
        p += len + (slash ? 1 : 0);
    }
    int n = snprintf(out, size, "%s/%s", folder, name);
    // snprintf returns the length it would have needed, so n >= size means that the path was cut.
    if (climbs || n < 0 || (size_t)n >= size) {
        rt_log("[fs] game file %s refused: %s\n", name,
               climbs ? "a \"..\" in its path" : "its path is too long");
        return false;
    }
    return true;
}

} // namespace

// The handle is a heap copy of the folder's path, owned by the caller until game_files_close. Null
// when there is no extracted folder. Reads through it go to the host files directly and see
// neither the image nor the mods.
char *game_files_open(void) {
    const char *dir = g_romfs_dir;
    if (!dir || !dir[0] || strlen(dir) >= kHandleBytes || !is_folder(std::string(dir) + "/LayoutData"))
        return nullptr;
    char *handle = static_cast<char *>(calloc(1, kHandleBytes));
    if (handle) snprintf(handle, kHandleBytes, "%s", dir);
    return handle;
}

// True only when all `length` bytes were read; on false the buffer may be partly filled. The file
// is opened and closed on each call, so no descriptor is tied to the handle.
bool game_files_read(char *handle, const char *name, uint64_t offset, void *buffer, uint64_t length) {
    char path[1300];
    if (!handle || !name || !game_file_join(handle, name, path, sizeof path)) return false;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint64_t done = 0;
    while (done < length) {
        int64_t n = plat_pread(fd, static_cast<uint8_t *>(buffer) + done, length - done, offset + done);
        // Stops at the file's end (0) as well as on an error; both leave `done` short.
        if (n <= 0) break;
        done += (uint64_t)n;
    }
    close(fd);
    return done == length;
}

// The size on the host, or -1 for a refused name or a file that can't be found.
int64_t game_files_size(char *handle, const char *name) {
    char path[1300];
    struct stat st;
    if (!handle || !name || !game_file_join(handle, name, path, sizeof path) || stat(path, &st) != 0)
        return -1;
    return (int64_t)st.st_size;
}

void game_files_close(char *handle) {
    // A null handle is fine here: free ignores it.
    free(handle);
}
