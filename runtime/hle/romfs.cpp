// The RomFS image of a host folder, the set-up's tree size and copy, and the check
// against the game's file lists.
//
//   1. Folder scan and flattening
//   2. Layout
//   3. Tree size and copy
//   4. The game's file lists and the check
#include "romfs.h"

#include "bytes.h"
#include "input/game.h"
#include "log.h"
#include "plat.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// ---- 1. Folder scan and flattening ---------------------------------------------------

struct RomfsDirNode;

// `name` is what the image stores, `path` the host file. entry_offset is the byte position in the
// file table; data_offset counts from the start of the data area, not of the image.
struct RomfsFileNode {
    std::string name, path;
    int64_t size = 0;
    uint64_t data_offset = 0;
    uint32_t entry_offset = 0;
    RomfsDirNode *parent = nullptr;
};

// Owns its children through the raw pointers in dirs and files; `parent` is a plain back
// reference. The root has an empty name and a null parent.
struct RomfsDirNode {
    std::string name, path;
    RomfsDirNode *parent = nullptr;
    std::vector<RomfsDirNode *> dirs;
    std::vector<RomfsFileNode *> files;
    uint32_t entry_offset = 0;
};

void romfs_free_dir(RomfsDirNode *dir) {
    if (!dir) return;
    for (RomfsDirNode *child : dir->dirs)
        romfs_free_dir(child);
    for (RomfsFileNode *file : dir->files)
        delete file;
    delete dir;
}

// Null means the folder can't be opened or lies deeper than ROMFS_MAX_DEPTH. For a subfolder the
// caller just leaves it out and goes on; only for the root does it become an error. The caller
// frees the tree with romfs_free_dir.
RomfsDirNode *romfs_scan_dir(const char *path, const char *name, RomfsDirNode *parent, int depth) {
    if (depth > ROMFS_MAX_DEPTH) return nullptr;
    DIR *d = opendir(path);
    if (!d) return nullptr;
    auto *node = new RomfsDirNode;
    node->name = name;
    node->path = path;
    node->parent = parent;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue; // also "." and "..", and hidden names
        std::string child = std::string(path) + "/" + e->d_name;
        struct stat st;
        // stat follows links, so a link is taken as the file or folder it names and a broken one
        // is skipped. A link back to a parent folder would recurse without end but for the depth
        // limit.
        if (stat(child.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (RomfsDirNode *sub = romfs_scan_dir(child.c_str(), e->d_name, node, depth + 1))
                node->dirs.push_back(sub);
        } else if (S_ISREG(st.st_mode)) {
            auto *file = new RomfsFileNode;
            file->name = e->d_name;
            file->path = std::move(child);
            file->size = st.st_size;
            file->parent = node;
            node->files.push_back(file);
        }
    }
    closedir(d);
    // Byte order, as the console sorts: upper-case ASCII before lower-case, UTF-8 last.
    std::sort(node->dirs.begin(), node->dirs.end(), [](const RomfsDirNode *a, const RomfsDirNode *b) {
        // readdir gives no fixed order, so sorting also makes the image independent of the host's
        // file system. strcmp compares bytes as unsigned, which puts UTF-8 after ASCII.
        return strcmp(a->name.c_str(), b->name.c_str()) < 0;
    });
    std::sort(node->files.begin(), node->files.end(), [](const RomfsFileNode *a, const RomfsFileNode *b) {
        return strcmp(a->name.c_str(), b->name.c_str()) < 0;
    });
    return node;
}

// The image's two orders: a folder's children are listed before their subtrees.
void romfs_collect(RomfsDirNode *dir, std::vector<RomfsDirNode *> &dirs,
                   std::vector<RomfsFileNode *> &files) {
    // The root itself isn't added; the caller puts it in `dirs` first. For a root with folders a
    // and b, and c inside a, the folders come out as root, a, b, c, but the files as those of
    // root, a, c, b.
    for (RomfsFileNode *file : dir->files)
        files.push_back(file);
    for (RomfsDirNode *child : dir->dirs)
        dirs.push_back(child);
    for (RomfsDirNode *child : dir->dirs)
        romfs_collect(child, dirs, files);
}

// `a` must be a power of two, or the mask is wrong: with 4, 13 becomes 16 and 16 stays 16.
uint64_t align_up(uint64_t v, uint64_t a) {
    return (v + a - 1) & ~(a - 1);
}

// `format` must hold exactly one %s, for the folder.
void put_error(char *error, size_t error_size, const char *format, const char *folder) {
    if (error && error_size) snprintf(error, error_size, format, folder);
}

} // namespace

// ---- 2. Layout ---------------------------------------------------------------------------

uint32_t romfs_hash(uint32_t parent, const char *name, size_t length) {
    // The parent's entry offset is part of the seed, so equal names in different folders get
    // different hashes. The root, with parent 0 and an empty name, hashes to 123456789 itself.
    uint32_t h = parent ^ 123456789u;
    for (size_t i = 0; i < length; i++) {
        h = (h >> 5) | (h << 27);
        // Without the cast, a UTF-8 byte in a signed char would be sign-extended and change the
        // upper 24 bits as well.
        h ^= (uint8_t)name[i];
    }
    return h;
}

// Picks a table size near n with few small factors: 2 gives 3, 10 gives 11, 18 gives 19. Above 18
// it is the first number from n on that none of the listed primes divides, so 20 gives 23. The
// result needn't be prime: 361, which is 19 times 19, passes.
uint32_t romfs_bucket_count(uint32_t n) {
    if (n < 3) return 3;
    if (n <= 18) return n | 1;
    static const uint32_t kPrimes[] = {2, 3, 5, 7, 11, 13, 17};
    for (uint32_t m = n;; m++) {
        bool ok = true;
        for (uint32_t p : kPrimes)
            if (m % p == 0) {
                ok = false;
                break;
            }
        if (ok) return m;
    }
}

bool romfs_layout(const char *folder, RomfsLayout *out, char *error, size_t error_size) {
    // Zeroed first, so that after a failure the layout is empty and romfs_layout_free accepts it.
    // After success the caller owns meta, files and each path until that call. File contents
    // aren't read here, only sizes and host paths are recorded.
    memset(out, 0, sizeof *out);
    RomfsDirNode *root = romfs_scan_dir(folder, "", nullptr, 0);
    if (!root) {
        put_error(error, error_size, "can't read %s", folder);
        return false;
    }
    std::vector<RomfsDirNode *> dirs{root};
    std::vector<RomfsFileNode *> files;
    romfs_collect(root, dirs, files);
    if (files.empty()) {
        romfs_free_dir(root);
        put_error(error, error_size, "no files in %s", folder);
        return false;
    }

    uint64_t dir_table = 0, file_table = 0, p = 0;
    // All entry offsets are fixed before an entry is written, because an entry names its next
    // sibling and first children, which come later in the tables.
    for (RomfsDirNode *d : dirs) {
        d->entry_offset = (uint32_t)dir_table;
        // 24 fixed bytes, then the name padded to 4: the root takes 24, "abc" and "data" take 28
        // each. File entries have 32 fixed bytes.
        dir_table += 24 + align_up(d->name.size(), 4);
    }
    for (RomfsFileNode *f : files) {
        f->entry_offset = (uint32_t)file_table;
        file_table += 32 + align_up(f->name.size(), 4);
        // Each file starts on a 16-byte boundary: after a 5-byte file at 0 the next starts at 16.
        // An empty file takes no room, so it may share its offset with the next one.
        f->data_offset = align_up(p, 16);
        p = f->data_offset + (uint64_t)f->size;
    }
    // Entry offsets are 32-bit, and ROMFS_NONE is no offset.
    if (dir_table >= ROMFS_NONE || file_table >= ROMFS_NONE) {
        romfs_free_dir(root);
        put_error(error, error_size, "too many files in %s", folder);
        return false;
    }
    const uint64_t m = align_up(ROMFS_HEADER_AREA + p, 4);
    const uint32_t dn = romfs_bucket_count((uint32_t)dirs.size());
    const uint32_t fn = romfs_bucket_count((uint32_t)files.size());

    // The metadata follows the file data in the order folder hash, folder table, file hash, file
    // table; each hash bucket is a 4-byte entry offset.
    const uint64_t dir_hash_off = m, dir_table_off = m + 4ull * dn;
    const uint64_t file_hash_off = dir_table_off + dir_table, file_table_off = file_hash_off + 4ull * fn;
    const uint64_t end = file_table_off + file_table;

    out->meta_offset = m;
    out->meta_size = end - m;
    // Holds only the image's tail from m on, which is why m is subtracted from the offsets below.
    // The zero fill also supplies the padding after names.
    out->meta = (uint8_t *)calloc(1, out->meta_size);
    uint8_t *dh = out->meta, *dt = out->meta + (dir_table_off - m);
    uint8_t *fh = out->meta + (file_hash_off - m), *ft = out->meta + (file_table_off - m);
    // All ones marks an empty bucket. The first entry put in a bucket copies this value as its
    // link, which ends the chain.
    memset(dh, 0xFF, 4ull * dn);
    memset(fh, 0xFF, 4ull * fn);

    for (RomfsDirNode *d : dirs) {
        uint8_t *e = dt + d->entry_offset;
        // The root names itself as parent: it is first in the table, so its own offset is 0.
        uint32_t parent = d->parent ? d->parent->entry_offset : 0;
        uint32_t sibling = ROMFS_NONE;
        if (d->parent) {
            auto &sibs = d->parent->dirs;
            auto it = std::find(sibs.begin(), sibs.end(), d);
            if (it + 1 != sibs.end()) sibling = (*(it + 1))->entry_offset;
        }
        wr_le32(e + 0, parent);
        wr_le32(e + 4, sibling);
        wr_le32(e + 8, d->dirs.empty() ? ROMFS_NONE : d->dirs[0]->entry_offset);
        wr_le32(e + 12, d->files.empty() ? ROMFS_NONE : d->files[0]->entry_offset);
        uint32_t bucket = romfs_hash(parent, d->name.data(), d->name.size()) % dn;
        // The entry links to the bucket's current head and then becomes the head. The two writes
        // must stay in this order, or the entry would link to itself and the rest of the chain
        // would be lost.
        wr_le32(e + 16, rd_le32(dh + 4 * bucket));
        wr_le32(dh + 4 * bucket, d->entry_offset);
        // The length is stored without padding; a reader has to round it up to 4 to find the next
        // entry.
        wr_le32(e + 20, (uint32_t)d->name.size());
        memcpy(e + 24, d->name.data(), d->name.size());
    }
    for (RomfsFileNode *f : files) {
        uint8_t *e = ft + f->entry_offset;
        // No null check as for folders: the scan gives each file the folder it was found in.
        uint32_t parent = f->parent->entry_offset;
        auto &sibs = f->parent->files;
        auto it = std::find(sibs.begin(), sibs.end(), f);
        wr_le32(e + 0, parent);
        wr_le32(e + 4, it + 1 != sibs.end() ? (*(it + 1))->entry_offset : ROMFS_NONE);
        wr_le64(e + 8, f->data_offset);
        wr_le64(e + 16, (uint64_t)f->size);
        uint32_t bucket = romfs_hash(parent, f->name.data(), f->name.size()) % fn;
        wr_le32(e + 24, rd_le32(fh + 4 * bucket));
        wr_le32(fh + 4 * bucket, f->entry_offset);
        wr_le32(e + 28, (uint32_t)f->name.size());
        memcpy(e + 32, f->name.data(), f->name.size());
    }

    // Header size, then offset and size of the four metadata parts in image order, then the start
    // of the file data: ten 64-bit values, 80 bytes. The offsets count from the start of the
    // image.
    const uint64_t fields[10] = {ROMFS_HEADER_SIZE, dir_hash_off,     4ull * dn, dir_table_off,
                                 dir_table,         file_hash_off,    4ull * fn, file_table_off,
                                 file_table,        ROMFS_HEADER_AREA};
    for (int i = 0; i < 10; i++)
        wr_le64(out->header + 8 * i, fields[i]);
    out->image_size = end;

    out->file_count = (uint32_t)files.size();
    out->files = (RomfsLayoutFile *)calloc(files.size(), sizeof(RomfsLayoutFile));
    for (size_t i = 0; i < files.size(); i++) {
        // Here the offset counts from the start of the image, unlike the one in the file table,
        // which leaves out ROMFS_HEADER_AREA.
        out->files[i].offset = ROMFS_HEADER_AREA + files[i]->data_offset;
        out->files[i].size = (uint64_t)files[i]->size;
        // Copied because the nodes are freed just below.
        out->files[i].path = strdup(files[i]->path.c_str());
    }
    romfs_free_dir(root);
    return true;
}

void romfs_layout_free(RomfsLayout *layout) {
    if (!layout) return;
    for (uint32_t i = 0; i < layout->file_count && layout->files; i++)
        free(layout->files[i].path);
    free(layout->files);
    free(layout->meta);
    // Leaves null pointers and a zero count, so a second call does nothing.
    memset(layout, 0, sizeof *layout);
}

// ---- 3. Tree size and copy -----------------------------------------------------------------

namespace {

// Adds up the sizes seen by the scan; nothing is read again.
uint64_t tree_bytes(const RomfsDirNode *dir) {
    uint64_t sum = 0;
    for (const RomfsFileNode *f : dir->files)
        sum += (uint64_t)f->size;
    for (const RomfsDirNode *d : dir->dirs)
        sum += tree_bytes(d);
    return sum;
}

// One copy at a time: the chunk buffer is shared.
std::mutex s_copy_lock;
constexpr size_t kCopyChunk = 1 << 20;
uint8_t s_copy_buffer[kCopyChunk];

bool copy_or_link_file(const char *src, const char *dst, uint64_t size, uint64_t *done, uint64_t total,
                       RomfsProgress progress) {
    // linkat fails when the target exists. The copy below needs this too: an existing target may
    // be a hard link made by an earlier run, and truncating it would empty the source as well.
    unlink(dst);
    // AT_SYMLINK_FOLLOW: a source that is a link gives a link to the file it names, as
    // the copy would, not a second link.
    if (linkat(AT_FDCWD, src, AT_FDCWD, dst, AT_SYMLINK_FOLLOW) == 0) {
        *done += size;
        // A linked file counts as finished in one step with its scanned size, while a copied one
        // reports after each chunk of up to 1 MiB.
        if (progress) progress(*done, total);
        return true;
    }
    int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, s_copy_buffer, kCopyChunk);
        // A signal interrupted the read before any data came; the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        // A read error is no end of file: the copy would be cut short.
        if (n < 0 || !plat_write_all(out, s_copy_buffer, (size_t)n)) {
            ok = false;
            break;
        }
        *done += (uint64_t)n;
        if (progress) progress(*done, total);
    }
    close(in);
    // Some file systems report a failed write only at close, so its result counts as part of the
    // copy.
    if (close(out) != 0) ok = false;
    if (!ok) {
        rt_log("[fs] copy of %s to %s failed: %s\n", src, dst, strerror(errno));
        // No partial file is left to be taken for a complete one.
        unlink(dst);
    }
    return ok;
}

// Needs s_copy_lock held, for the chunk buffer. Files are done before subfolders, and the first
// failure ends the whole copy; what was copied until then stays.
bool romfs_copy_dir(const RomfsDirNode *dir, const std::string &dst, uint64_t *done, uint64_t total,
                    RomfsProgress progress) {
    mkdir(dst.c_str(), 0755); // an existing folder is fine; a failure shows in the files
    for (const RomfsFileNode *f : dir->files)
        if (!copy_or_link_file(f->path.c_str(), (dst + "/" + f->name).c_str(), (uint64_t)f->size, done, total,
                               progress))
            return false;
    for (const RomfsDirNode *d : dir->dirs)
        if (!romfs_copy_dir(d, dst + "/" + d->name, done, total, progress)) return false;
    return true;
}

} // namespace

int64_t romfs_dir_bytes(const char *folder) {
    RomfsDirNode *root = romfs_scan_dir(folder, "", nullptr, 0);
    // An unreadable folder gives 0, the same as one without files; hidden names aren't counted.
    if (!root) return 0;
    int64_t sum = (int64_t)tree_bytes(root);
    romfs_free_dir(root);
    return sum;
}

bool romfs_copy_tree_filtered(const char *src, const char *dst, RomfsProgress progress, RomfsFilter filter) {
    RomfsDirNode *root = romfs_scan_dir(src, "", nullptr, 0);
    if (!root) return false;
    // The filter sees only the names directly in `src`, with 1 for a folder and 0 for a file, and
    // a nonzero answer keeps the entry. A refused folder goes with everything below it.
    if (filter) {
        auto &dirs = root->dirs;
        for (auto it = dirs.begin(); it != dirs.end();) {
            if (filter((*it)->name.c_str(), 1)) {
                ++it;
            } else {
                // Freed before the erase, since the vector holds raw pointers and erasing would
                // lose the last one to the subtree.
                romfs_free_dir(*it);
                it = dirs.erase(it);
            }
        }
        auto &files = root->files;
        for (auto it = files.begin(); it != files.end();) {
            if (filter((*it)->name.c_str(), 0)) {
                ++it;
            } else {
                delete *it;
                it = files.erase(it);
            }
        }
    }
    // Summed after filtering, so that progress is measured against the kept files only.
    uint64_t total = tree_bytes(root), done = 0;
    bool ok;
    {
        std::lock_guard<std::mutex> hold(s_copy_lock);
        ok = romfs_copy_dir(root, dst, &done, total, progress);
    }
    romfs_free_dir(root);
    return ok;
}

bool romfs_copy_tree(const char *src, const char *dst, RomfsProgress progress) {
    return romfs_copy_tree_filtered(src, dst, progress, nullptr);
}

bool romfs_copy_file(const char *src, const char *dst, RomfsProgress progress) {
    struct stat st;
    if (stat(src, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    uint64_t done = 0;
    std::lock_guard<std::mutex> hold(s_copy_lock);
    return copy_or_link_file(src, dst, (uint64_t)st.st_size, &done, (uint64_t)st.st_size, progress);
}

// ---- 4. The game's file lists and the check ----------------------------------------------

extern "C" const char g_romfs_game_files_builtin[]; // game_files.txt, built in

namespace {

struct GameFileList {
    std::vector<GameFileRow> rows;
};

// The rows point into the strings in `paths`, so the two must live and die together.
struct GameFileLists {
    std::vector<std::string> paths; // owns the rows' texts (never moved after parsing)
    GameFileList twd1, twd2;
};

// Guards the pointer, not the rows: published lists are neither changed nor freed, so rows can be
// read after the lock is released.
std::mutex s_lists_lock;
GameFileLists *s_lists = nullptr; // replaced whole, the old one kept: rows may be in use

// "[twd1]" and "[twd2]" start a game's rows; a row is "<relative path>\t<size>";
// "#" starts a comment line. Rows of a game must be in byte order of the path.
bool parse_lists(const char *text, const char *source, GameFileLists *out) {
    std::vector<std::pair<std::string, uint64_t>> rows[2];
    int game = -1, line_no = 0;
    const char *p = text;
    while (*p) {
        const char *eol = strchr(p, '\n');
        size_t len = eol ? (size_t)(eol - p) : strlen(p);
        std::string line(p, len);
        p += len + (eol ? 1 : 0);
        // Blank lines and comments count too, so the number in the log matches an editor's.
        line_no++;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line == "[twd1]" || line == "[twd2]") {
            game = line == "[twd1]" ? 0 : 1;
            continue;
        }
        // The last tab separates the size, so a path may itself contain tabs.
        size_t tab = line.rfind('\t');
        char *end = nullptr;
        errno = 0;
        unsigned long long size = tab == std::string::npos ? 0 : strtoull(line.c_str() + tab + 1, &end, 10);
        std::string path = tab == std::string::npos ? "" : line.substr(0, tab);
        // The order matters: `game` is checked before it indexes rows, and the tab before line[tab
        // + 1] is read. The digit test is needed because strtoull accepts blanks and signs, errno
        // catches an overflow, and *end catches text after the number. The >= also refuses a path
        // listed twice. One bad row rejects the whole text, with `out` still empty.
        bool bad = game < 0 || tab == std::string::npos || tab == 0 || !end || *end || errno ||
                   line[tab + 1] < '0' || line[tab + 1] > '9' || path[0] == '/' ||
                   (!rows[game].empty() && strcmp(rows[game].back().first.c_str(), path.c_str()) >= 0);
        if (bad) {
            rt_log(
                "[fs] %s line %d: not a game file row (\"[twd1]\", \"[twd2]\", or a path, a tab and a size, "
                "paths in byte order)\n",
                source, line_no);
            return false;
        }
        rows[game].emplace_back(std::move(path), size);
    }
    // Reserving the full count keeps push_back from moving the strings. A short string can hold
    // its text inside the object, so a move would leave the c_str() pointers of earlier rows
    // dangling.
    out->paths.reserve(rows[0].size() + rows[1].size());
    for (int g = 0; g < 2; g++) {
        GameFileList &list = g == 0 ? out->twd1 : out->twd2;
        for (auto &row : rows[g]) {
            out->paths.push_back(std::move(row.first));
            list.rows.push_back({out->paths.back().c_str(), row.second});
        }
    }
    return true;
}

const GameFileList &current_list() {
    std::lock_guard<std::mutex> hold(s_lists_lock);
    // The built-in text is parsed at first use unless a list was loaded before. If it can't be
    // parsed, empty lists take its place, so the count is 0 and the check finds nothing missing.
    if (!s_lists) {
        s_lists = new GameFileLists;
        if (!parse_lists(g_romfs_game_files_builtin, "the built-in game_files.txt", s_lists)) {
            delete s_lists;
            s_lists = new GameFileLists;
        }
    }
    // Chosen anew at each call; an id other than "twd2" gets the twd1 rows.
    return strcmp(game_info()->id, "twd2") == 0 ? s_lists->twd2 : s_lists->twd1;
}

} // namespace

// A null path loads the built-in lists again. Parsing happens outside the lock and the pointer
// changes only after success, so a failed load leaves the current lists in use.
bool romfs_game_files_load(const char *path) {
    std::string text;
    const char *source = "the built-in game_files.txt";
    if (path) {
        FILE *f = fopen(path, "rb");
        if (!f) {
            rt_log("[fs] can't read the game file list %s: %s\n", path, strerror(errno));
            return false;
        }
        char chunk[65536];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
            text.append(chunk, n);
        fclose(f);
        source = path;
    } else {
        text = g_romfs_game_files_builtin;
    }
    // parse_lists works on a C string and would stop at the NUL, silently dropping the rows after
    // it.
    if (text.find('\0') != std::string::npos) {
        rt_log("[fs] %s: not a game file list (a NUL byte)\n", source);
        return false;
    }
    auto *lists = new GameFileLists;
    if (!parse_lists(text.c_str(), source, lists)) {
        delete lists;
        return false;
    }
    std::lock_guard<std::mutex> hold(s_lists_lock);
    s_lists = lists; // the previous lists stay allocated: a caller may hold their rows
    return true;
}

int romfs_game_file_count(void) {
    return (int)current_list().rows.size();
}

// Null for an index out of range. A returned row stays valid after another load, but may then
// belong to the earlier list.
const GameFileRow *romfs_game_file_row(int i) {
    const GameFileList &list = current_list();
    if (i < 0 || (size_t)i >= list.rows.size()) return nullptr;
    return &list.rows[(size_t)i];
}

const char *romfs_game_file_path(int i) {
    const GameFileRow *row = romfs_game_file_row(i);
    return row ? row->path : nullptr;
}

// Compares presence and size only, without reading contents, and doesn't notice files that aren't
// listed. Missing files are the return value, while wrong sizes are counted apart through
// wrong_size_count, which may be null.
int romfs_check_files(const char *folder, uint32_t *wrong_size_count, RomfsCheckReport report, void *user) {
    const GameFileList &list = current_list();
    int missing = 0;
    uint32_t wrong = 0;
    for (const GameFileRow &row : list.rows) {
        char path[2048];
        int n = snprintf(path, sizeof path, "%s/%s", folder, row.path);
        struct stat st;
        // A path too long for the buffer counts as missing, as does a folder in the file's place.
        // The report gets -1 as the size found, which tells a missing file from an empty one.
        if (n < 0 || (size_t)n >= sizeof path || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
            missing++;
            if (report) report(user, row.path, -1, row.size);
        } else if ((uint64_t)st.st_size != row.size) {
            wrong++;
            if (report) report(user, row.path, (int64_t)st.st_size, row.size);
        }
    }
    if (wrong_size_count) *wrong_size_count = wrong;
    return missing;
}
