// A reader of RomFS image bytes for tests, written from the format's tables alone (not
// from the runtime's code): the header's ten fields, the lookup of a path through the
// hash tables' bucket chains, and the walk of the tree through its child, sibling and
// first-file links. Every link is bounds-checked and every walk bounded, so a broken
// image fails the test instead of hanging it.
#pragma once

#include "hle/romfs.h"
#include "temp_dir.h"

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

class RomfsReader {
  public:
    explicit RomfsReader(std::string image) : img_(std::move(image)) {
        ok_ = img_.size() >= 0x50;
        for (int i = 0; i < 10 && ok_; i++)
            f_[i] = u64(8 * i);
        ok_ = ok_ && f_[0] == 0x50 && inside(f_[1], f_[2]) && inside(f_[3], f_[4]) && inside(f_[5], f_[6]) &&
              inside(f_[7], f_[8]);
    }
    bool ok() const { return ok_; }
    uint64_t field(int i) const { return f_[i]; }

    struct File {
        uint64_t offset, size; // offset in the image
    };

    // Every file found by the walk of the child, sibling and first-file links, by path.
    std::map<std::string, File> walk_files() const {
        std::map<std::string, File> out;
        int budget = 1 << 20;
        walk(0, "", out, budget, 0);
        return out;
    }
    // Every folder path found by the walk (the root is "").
    std::set<std::string> walk_folders() const {
        std::map<std::string, File> files;
        std::set<std::string> folders;
        int budget = 1 << 20;
        walk(0, "", files, budget, 0, &folders);
        return folders;
    }

    // A path looked up through the hash tables, one part at a time from the root.
    bool lookup(const std::string &path, File *out) const {
        uint32_t dir = 0;
        size_t start = 0;
        for (;;) {
            size_t slash = path.find('/', start);
            std::string part =
                path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            if (slash == std::string::npos) return find_file(dir, part, out);
            if (!find_dir(dir, part, &dir)) return false;
            start = slash + 1;
        }
    }

    std::string bytes(const File &f) const {
        return f.offset + f.size <= img_.size() ? img_.substr(f.offset, f.size) : std::string("<outside>");
    }

    static uint32_t hash(uint32_t parent, const std::string &name) {
        uint32_t h = parent ^ 123456789u;
        for (unsigned char c : name)
            h = ((h >> 5) | (h << 27)) ^ c;
        return h;
    }

  private:
    std::string img_;
    uint64_t f_[10] = {};
    bool ok_ = false;

    bool inside(uint64_t off, uint64_t size) const { return off <= img_.size() && size <= img_.size() - off; }
    uint32_t u32(uint64_t at) const {
        uint32_t v = 0;
        if (at + 4 <= img_.size()) memcpy(&v, img_.data() + at, 4);
        return v;
    }
    uint64_t u64(uint64_t at) const {
        uint64_t v = 0;
        if (at + 8 <= img_.size()) memcpy(&v, img_.data() + at, 8);
        return v;
    }
    // Entry fields: the tables' offsets are relative to their own table.
    uint32_t d32(uint32_t e, int field) const { return u32(f_[3] + e + field); }
    uint32_t f32(uint32_t e, int field) const { return u32(f_[7] + e + field); }
    std::string dname(uint32_t e) const {
        uint32_t len = d32(e, 20);
        return e + 24ull + len <= f_[4] ? img_.substr(f_[3] + e + 24, len) : "<bad name>";
    }
    std::string fname(uint32_t e) const {
        uint32_t len = f32(e, 28);
        return e + 32ull + len <= f_[8] ? img_.substr(f_[7] + e + 32, len) : "<bad name>";
    }
    bool dir_ok(uint32_t e) const { return e != 0xFFFFFFFFu && e + 24ull <= f_[4]; }
    bool file_ok(uint32_t e) const { return e != 0xFFFFFFFFu && e + 32ull <= f_[8]; }

    bool find_dir(uint32_t parent, const std::string &name, uint32_t *out) const {
        uint32_t buckets = (uint32_t)(f_[2] / 4);
        if (!buckets) return false;
        uint32_t e = u32(f_[1] + 4ull * (hash(parent, name) % buckets));
        for (int steps = 0; dir_ok(e) && steps < 100000; steps++, e = d32(e, 16))
            if (d32(e, 0) == parent && dname(e) == name) {
                *out = e;
                return true;
            }
        return false;
    }
    bool find_file(uint32_t parent, const std::string &name, File *out) const {
        uint32_t buckets = (uint32_t)(f_[6] / 4);
        if (!buckets) return false;
        uint32_t e = u32(f_[5] + 4ull * (hash(parent, name) % buckets));
        for (int steps = 0; file_ok(e) && steps < 100000; steps++, e = f32(e, 24))
            if (f32(e, 0) == parent && fname(e) == name) {
                *out = {f_[9] + u64(f_[7] + e + 8), u64(f_[7] + e + 16)};
                return true;
            }
        return false;
    }
    void walk(uint32_t dir, const std::string &prefix, std::map<std::string, File> &files, int &budget,
              int depth, std::set<std::string> *folders = nullptr) const {
        if (depth > 64 || --budget < 0) return;
        if (folders) folders->insert(prefix.empty() ? "" : prefix.substr(0, prefix.size() - 1));
        for (uint32_t e = d32(dir, 12); file_ok(e) && --budget > 0; e = f32(e, 4))
            files[prefix + fname(e)] = {f_[9] + u64(f_[7] + e + 8), u64(f_[7] + e + 16)};
        for (uint32_t c = d32(dir, 8); dir_ok(c) && --budget > 0; c = d32(c, 4))
            walk(c, prefix + dname(c) + "/", files, budget, depth + 1, folders);
    }
};

// The image bytes that a layout of `folder` describes, the files' bytes read from the
// host: what a served image must equal.
inline std::string romfs_layout_image(const std::string &folder) {
    RomfsLayout l;
    if (!romfs_layout(folder.c_str(), &l, nullptr, 0)) return "";
    std::string img(l.image_size, '\0');
    memcpy(img.data(), l.header, ROMFS_HEADER_AREA);
    memcpy(img.data() + l.meta_offset, l.meta, l.meta_size);
    for (uint32_t i = 0; i < l.file_count; i++) {
        std::string bytes = read_file(l.files[i].path);
        memcpy(img.data() + l.files[i].offset, bytes.data(), std::min<size_t>(bytes.size(), l.files[i].size));
    }
    romfs_layout_free(&l);
    return img;
}
