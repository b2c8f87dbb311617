// Copying a tree from the disk to another file system (/dev/shm), timed per copy with
// the clean-up left out; and `cp -r` of a tree, run from an argument list.
#pragma once

#include "plat.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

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
