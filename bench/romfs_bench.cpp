// The served romfs against the disk: sequential 1 MiB and random 16 KiB reads through
// the IStorage(romfs) handler beside plain pread of the same host file, at 1 and 4
// threads (page cache warm, so the difference is the serving's own cost); the layout
// of a game-sized tree (6,757 files in about 400 folders); and the tree copy across
// file systems (here to /dev/shm) beside `cp -r` of the same tree.
#include "bench_copy.h"
#include "boot.h"
#include "hle/romfs.h"
#include "hle/romfs_serve.h"
#include "bytes.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kFileBytes = 256ull << 20;

struct Fixture {
    fs::path dir;
    std::string romfs, big;
    ServiceObject *storage = nullptr;
    uint64_t big_offset = 0; // the big file's first byte in the image
    int raw_fd = -1;
    Fixture() {
        char tmpl[] = "/tmp/quill_romfs_bench_XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        dir = tmpl;
        romfs = (dir / "romfs").string();
        fs::create_directories(romfs + "/LayoutData");
        big = romfs + "/data/big.bin";
        fs::create_directories(romfs + "/data");
        FILE *f = fopen(big.c_str(), "wb");
        std::vector<char> chunk(1 << 20);
        for (uint64_t i = 0; i < kFileBytes; i += chunk.size()) {
            for (size_t j = 0; j < chunk.size(); j += 4096)
                chunk[j] = (char)(i >> 20);
            fwrite(chunk.data(), 1, chunk.size(), f);
        }
        fclose(f);
        FILE *l = fopen((romfs + "/LayoutData/a").c_str(), "wb");
        fputs("a", l);
        fclose(l);
        g_romfs_dir = romfs.c_str();
        storage = romfs_storage_open();
        big_offset = 0x200 + 16; // LayoutData/a (1 byte) comes first in data order
        raw_fd = open(big.c_str(), O_RDONLY);
    }
    ~Fixture() {
        close(raw_fd);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

Fixture &fixture() {
    static Fixture f; // shared by every thread of a run, removed at exit
    return f;
}

void storage_read(ServiceObject *o, uint64_t offset, uint64_t size, void *out) {
    uint8_t raw[16];
    wr_le64(raw, offset);
    wr_le64(raw + 8, size);
    IpcRequest q{};
    q.raw_in = raw;
    q.raw_in_size = 16;
    q.b[0] = {(uint64_t)(uintptr_t)out, size};
    q.b_count = 1;
    IpcResponse r{};
    o->handler(o, &q, &r);
}

template <bool kServed, bool kRandom> void BM_read(benchmark::State &state) {
    Fixture &f = fixture();
    const uint64_t block = kRandom ? 16384 : 1 << 20;
    std::vector<uint8_t> buf(block);
    std::mt19937_64 rng(state.thread_index());
    uint64_t pos = (uint64_t)state.thread_index() * (kFileBytes / 4);
    for (auto _ : state) {
        uint64_t at = kRandom ? (rng() % (kFileBytes / block)) * block : pos;
        if (kServed)
            storage_read(f.storage, f.big_offset + at, block, buf.data());
        else
            pread(f.raw_fd, buf.data(), block, (off_t)at);
        benchmark::DoNotOptimize(buf.data());
        pos = (pos + block) % kFileBytes;
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * block));
}

BENCHMARK_TEMPLATE(BM_read, false, false)->Name("raw_pread/seq_1MiB")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_read, true, false)->Name("istorage/seq_1MiB")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_read, false, true)->Name("raw_pread/rand_16KiB")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_read, true, true)->Name("istorage/rand_16KiB")->Threads(1)->Threads(4)->UseRealTime();

// A tree shaped like the game's: 6,757 files in 400 folders, two levels deep.
struct GameTree : BenchTree {
    GameTree() : BenchTree("quill_romfs_tree") {
        std::mt19937 rng(7);
        for (int i = 0; i < 6757; i++) {
            int folder = i % 400;
            fs::path p = dir / ("area" + std::to_string(folder / 20)) / ("set" + std::to_string(folder));
            if (i < 400) fs::create_directories(p);
            // Mostly small files, a few large ones: about 190 MiB in all.
            size_t size = i % 100 == 0 ? (size_t)(rng() % (1 << 20)) * 8 : (size_t)(rng() % 40000);
            put(p / ("file" + std::to_string(i) + ".dat"), size);
        }
    }
};

GameTree &game_tree() {
    static GameTree t; // removed at exit
    return t;
}

void BM_layout_game_tree(benchmark::State &state) {
    GameTree &t = game_tree();
    for (auto _ : state) {
        RomfsLayout l;
        if (!romfs_layout(t.dir.c_str(), &l, nullptr, 0)) state.SkipWithError("layout failed");
        benchmark::DoNotOptimize(l.image_size);
        romfs_layout_free(&l);
    }
}
BENCHMARK(BM_layout_game_tree)->Unit(benchmark::kMillisecond);

void BM_copy_tree_across(benchmark::State &state) {
    GameTree &t = game_tree();
    bench_copy_across(state, t.bytes,
                      [&](const std::string &dst) { return romfs_copy_tree(t.dir.c_str(), (dst + "/copy").c_str(), nullptr); });
}
BENCHMARK(BM_copy_tree_across)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_cp_r_across(benchmark::State &state) {
    GameTree &t = game_tree();
    bench_copy_across(state, t.bytes, [&](const std::string &dst) { return bench_cp_r(t.dir.string(), dst + "/copy"); });
}
BENCHMARK(BM_cp_r_across)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();
