// The set-up's costs: copying a game tree of 3,000 files (about 500 MB) from the disk
// to another file system (/dev/shm) as the set-up does, exefs then romfs, beside
// `cp -r` of the same tree in the same run; and the game-code build's wall time on
// stand-in modules of 300 units in all, at one job and at the machine's job count.
#include "bench_copy.h"
#include "hle/romfs.h"
#include "paths.h"
#include "plat.h"
#include "ui/gamebuild.h"
#include "ui/setup.h"

#include <benchmark/benchmark.h>

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct UserTree : BenchTree {
    UserTree() : BenchTree("quill_setup_tree") {
        fs::create_directories(dir / "exefs");
        put(dir / "exefs/main", 40u << 20);
        put(dir / "exefs/sdk", 8u << 20);
        std::mt19937 rng(11);
        for (int i = 0; i < 3000; i++) {
            fs::path p = dir / "romfs" / ("Area" + std::to_string(i % 300 / 30)) / ("Set" + std::to_string(i % 300));
            if (i < 300) fs::create_directories(p);
            // Mostly small files, every 50th a large one: about 450 MB of romfs.
            size_t size = i % 50 == 0 ? (4u << 20) + rng() % (8u << 20) : rng() % 240000;
            put(p / ("file" + std::to_string(i) + ".bin"), size);
        }
    }
};

UserTree &user_tree() {
    static UserTree t;
    return t;
}

void BM_setup_copy_across(benchmark::State &state) {
    UserTree &t = user_tree();
    bench_copy_across(state, t.bytes, [&](const std::string &dst) {
        return romfs_copy_tree((t.dir / "exefs").c_str(), (dst + "/exefs").c_str(), nullptr) &&
               romfs_copy_tree((t.dir / "romfs").c_str(), (dst + "/romfs").c_str(), nullptr);
    });
}
BENCHMARK(BM_setup_copy_across)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_cp_r_across(benchmark::State &state) {
    UserTree &t = user_tree();
    bench_copy_across(state, t.bytes, [&](const std::string &dst) { return bench_cp_r(t.dir.string(), dst + "/copy"); });
}
BENCHMARK(BM_cp_r_across)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A data root with extracted/twd2 whose modules the stand-in generator turns into 149
// files and a table each: with the entry unit, 301 compiles.
std::string &build_game() {
    static std::string game = [] {
        char tmpl[] = "/tmp/quill_setup_build_XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        std::string root = tmpl;
        fs::create_directories(root + "/extracted/twd2/exefs");
        for (const char *m : {"main", "sdk"}) fclose(fopen((root + "/extracted/twd2/exefs/" + m).c_str(), "wb"));
        setenv("VXRECOMP_DATA_ROOT", root.c_str(), 1);
        rt_paths_init();
        setenv("QUILLGEN_STANDIN_FILES", "149", 1);
        setenv("QUILLGEN_STANDIN_FUNCS", "40", 1);
        return root + "/extracted/twd2";
    }();
    return game;
}

void BM_gamebuild_300_units(benchmark::State &state) {
    std::string game = build_game();
    int jobs = state.range(0) ? (int)state.range(0) : setup_job_count(SDL_GetCPUCount());
    for (auto _ : state) {
        GamebuildProgress p{nullptr, jobs};
        char error[400] = "";
        if (!gamebuild_run(game.c_str(), &p, error, sizeof error)) state.SkipWithError(error);
    }
    state.counters["jobs"] = jobs;
}
BENCHMARK(BM_gamebuild_300_units)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
