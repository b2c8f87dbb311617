// The module loader's LZ4 decoder beside liblz4's on the same blocks: module-like
// data (instruction words, names, tables, zero runs) and plain text. The loader
// runs loader_lz4_decode once per segment, into a buffer of the segment's stated
// size, exactly as timed here.
#include "loader.h"
#include "plat.h"

#include <benchmark/benchmark.h>
#include <lz4.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// One test input in both forms. packed is a bare LZ4 block without a frame header, so its length
// and the unpacked size have to be carried by the two vectors.
struct Block {
    std::vector<uint8_t> plain, packed;
};

// Appends randomly chosen kinds of content until size is reached. Two of the five draws give code,
// so it is the likeliest kind. The fixed seed repeats the same draws on each run, which keeps
// results comparable.
std::vector<uint8_t> module_like(size_t size) {
    std::mt19937 rng(7);
    std::vector<uint8_t> out;
    static const uint32_t ops[] = {0xD503201F, 0xD65F03C0, 0xA9BF7BFD, 0x910003FD, 0xF9400000,
                                   0xB9400000, 0x94000000, 0x52800000, 0xAA0003E0, 0x17FFFFFF};
    while (out.size() < size) {
        switch (rng() % 5) {
        case 0:
        case 1: // code: a few opcodes with varying register and immediate fields
            for (int i = 0, n = 64 + rng() % 512; i < n; i++) {
                // The shift belongs to the second alternative alone. Three words in four vary in
                // their low 10 bits; the rest get 22 random bits moved up to bits 5 to 26. The OR
                // can only set bits, so an opcode's own ones survive.
                uint32_t w = ops[rng() % 10] | (rng() % 4 ? (rng() & 0x3FF) : (rng() & 0x3FFFFF) << 5);
                out.insert(out.end(), (uint8_t *)&w, (uint8_t *)&w + 4);
            }
            break;
        case 2: { // mangled names
            for (int i = 0, n = 8 + rng() % 64; i < n; i++) {
                std::string s = "_ZN2nn" + std::to_string(rng() % 40) + "os" + std::to_string(rng() % 1000) + "Ev";
                out.insert(out.end(), s.begin(), s.end() + 1);
            }
            break;
        }
        case 3: // zero runs (bss-like padding, alignment)
            out.insert(out.end(), 16 + rng() % 2048, 0);
            break;
        default: // pointers and tables
            for (int i = 0, n = 16 + rng() % 256; i < n; i++) {
                // The offset is a multiple of 8 below 32 MiB, so the upper four bytes are the same
                // in every entry and only the lower ones vary, which gives the compressor short,
                // regular matches.
                uint64_t p = 0x7640000000ull + (rng() % 0x400000) * 8;
                out.insert(out.end(), (uint8_t *)&p, (uint8_t *)&p + 8);
            }
        }
    }
    // The last chunk usually overshoots, so this cuts the data to the exact size, if need be in
    // the middle of an item.
    out.resize(size);
    return out;
}

std::vector<uint8_t> text_like(size_t size) {
    std::mt19937 rng(11);
    static const char *words[] = {"the ", "game ", "module ", "loader ", "reads ", "segment ", "and ", "of ",
                                  "relocation ", "symbol ", "table ", "with ", "guest ", "memory ", ", ", ".\n"};
    std::vector<uint8_t> out;
    while (out.size() < size) {
        // The modulus must equal the number of words in the table above.
        const char *w = words[rng() % 16];
        out.insert(out.end(), w, w + strlen(w));
    }
    out.resize(size);
    return out;
}

// Builds each block on first use and keeps it until exit, so all three benchmarks decode identical
// bytes. kind must be 0 or 1, and an empty plain means not built yet. There is no lock: the
// benchmarks here run on one thread.
const Block &block(int kind) {
    static Block blocks[2];
    Block &b = blocks[kind];
    if (b.plain.empty()) {
        b.plain = kind == 0 ? module_like(8 << 20) : text_like(8 << 20);
        // The bound is the worst case for incompressible data, so compression cannot run out of
        // room.
        b.packed.resize(LZ4_compressBound((int)b.plain.size()));
        int n = LZ4_compress_default((const char *)b.plain.data(), (char *)b.packed.data(), (int)b.plain.size(),
                                     (int)b.packed.size());
        // Both decoders take packed.size() as the length of the block, so the unused tail has to
        // go or it would be read as further sequences.
        b.packed.resize(n);
    }
    return b;
}

void BM_loader_lz4(benchmark::State &state) {
    const Block &b = block((int)state.range(0));
    std::vector<uint8_t> out(b.plain.size());
    for (auto _ : state) {
        size_t n = loader_lz4_decode(b.packed.data(), b.packed.size(), out.data(), out.size());
        if (n != b.plain.size()) state.SkipWithError("short output");
        benchmark::DoNotOptimize(out.data());
    }
    // Compared after the loop to stay out of the timing, so it checks the output of the last
    // iteration.
    if (memcmp(out.data(), b.plain.data(), out.size()) != 0) state.SkipWithError("wrong output");
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)b.plain.size());
    state.counters["ratio"] = (double)b.plain.size() / (double)b.packed.size();
}

void BM_liblz4(benchmark::State &state) {
    const Block &b = block((int)state.range(0));
    std::vector<uint8_t> out(b.plain.size());
    for (auto _ : state) {
        int n = LZ4_decompress_safe((const char *)b.packed.data(), (char *)out.data(), (int)b.packed.size(),
                                    (int)out.size());
        // liblz4 reports malformed input as a negative number; the signed comparison catches that
        // as well as a short result.
        if (n != (int)b.plain.size()) state.SkipWithError("short output");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)b.plain.size());
}

// Both decoders in turn, 15 times over, so that each pair meets the same load: the
// median of the pairs' speed ratios (loader / liblz4).
void BM_loader_over_liblz4(benchmark::State &state) {
    const Block &b = block((int)state.range(0));
    std::vector<uint8_t> out(b.plain.size());
    std::vector<double> ratios;
    for (auto _ : state) {
        ratios.clear();
        for (int pair = 0; pair < 15; pair++) {
            uint64_t t0 = plat_now_ns();
            for (int i = 0; i < 5; i++)
                benchmark::DoNotOptimize(loader_lz4_decode(b.packed.data(), b.packed.size(), out.data(), out.size()));
            uint64_t t1 = plat_now_ns();
            for (int i = 0; i < 5; i++)
                benchmark::DoNotOptimize(LZ4_decompress_safe((const char *)b.packed.data(), (char *)out.data(),
                                                             (int)b.packed.size(), (int)out.size()));
            uint64_t t2 = plat_now_ns();
            // Both sides did the same work, so the inverse ratio of times is the ratio of speeds:
            // 40 ms for the loader and 30 ms for liblz4 give 0.75. Above 1 the loader is faster.
            ratios.push_back((double)(t2 - t1) / (double)(t1 - t0));
        }
    }
    std::sort(ratios.begin(), ratios.end());
    // With 15 sorted ratios this is index 7, which has seven on either side.
    state.counters["speed_ratio_median"] = ratios[ratios.size() / 2];
    state.counters["speed_ratio_min"] = ratios.front();
}

} // namespace

// 0: module-like data, 1: text.
BENCHMARK(BM_loader_lz4)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_liblz4)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_loader_over_liblz4)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
