// A tree of filler files on the disk; copying a tree from the disk to another file
// system (/dev/shm), timed per copy with the clean-up left out; and `cp -r` of a tree,
// run from an argument list.
#pragma once

#include "plat.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// A folder /tmp/<name>_XXXXXX, removed with the record; `bytes` counts what put wrote.
struct BenchTree {
    std::filesystem::path dir;
    uint64_t bytes = 0;
    explicit BenchTree(const char *name) {
        std::string tmpl = std::string("/tmp/") + name + "_XXXXXX";
        if (!mkdtemp(tmpl.data())) abort();
        dir = tmpl;
    }
    ~BenchTree() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    BenchTree(const BenchTree &) = delete;
    BenchTree &operator=(const BenchTree &) = delete;
    // A file of `size` filler bytes (its folder must exist).
    void put(const std::filesystem::path &p, size_t size) {
        FILE *f = fopen(p.c_str(), "wb");
        for (size_t left = size; left;) {
            size_t n = std::min(left, filler_.size());
            fwrite(filler_.data(), 1, n, f);
            left -= n;
        }
        fclose(f);
        bytes += size;
    }

  private:
    std::vector<char> filler_ = std::vector<char>(1 << 20, 'd');
};

// copy(destination folder in /dev/shm) -> false on failure
inline void bench_copy_across(benchmark::State &state, uint64_t bytes, const std::function<bool(const std::string &)> &copy) {
    for (auto _ : state) {
        char tmpl[] = "/dev/shm/quill_copy_XXXXXX";
        std::string dst = mkdtemp(tmpl) ? tmpl : "";
        bool ok = !dst.empty() && copy(dst);
        state.PauseTiming();
        if (!ok) state.SkipWithError("copy failed");
        std::error_code ignored;
        std::filesystem::remove_all(dst, ignored);
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
}

inline bool bench_cp_r(const std::string &src, const std::string &dst) {
    const char *argv[] = {"/bin/cp", "-r", src.c_str(), dst.c_str(), nullptr};
    PlatProc *p = plat_spawn(argv, nullptr, false);
    return p && plat_proc_wait(p, true) == 0;
}
