// png_load beside stb_image on one 1024x1024 RGBA file: a smooth picture with noise,
// each row filtered the way common encoders choose (the smallest sum of residues), so
// that every filter type shows up.
#include "png.h"

#include "../tests/support/reader_fixtures.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>

namespace {

constexpr uint32_t kSide = 1024;

std::string make_picture() {
    std::mt19937 rng(1);
    std::string rows((size_t)kSide * kSide * 4, '\0');
    for (uint32_t y = 0; y < kSide; y++) {
        for (uint32_t x = 0; x < kSide; x++) {
            uint8_t *p = (uint8_t *)rows.data() + ((size_t)y * kSide + x) * 4;
            double fx = x / 1024.0, fy = y / 1024.0;
            p[0] = uint8_t(127 + 120 * std::sin(fx * 9 + fy * 3) + rng() % 5);
            p[1] = uint8_t(127 + 120 * std::cos(fy * 7 - fx * 2) + rng() % 5);
            p[2] = uint8_t((x ^ y) & 0xFF);
            p[3] = uint8_t(x < 512 ? 255 : 128 + (y & 127));
        }
    }
    std::string filtered, zero(kSide * 4, '\0');
    for (uint32_t y = 0; y < kSide; y++) {
        const uint8_t *row = (const uint8_t *)rows.data() + (size_t)y * kSide * 4;
        const uint8_t *above = y ? row - kSide * 4 : (const uint8_t *)zero.data();
        std::string best;
        uint64_t best_sum = UINT64_MAX;
        for (int f = 0; f <= 4; f++) {
            std::string candidate = fixture::png_filter_row(row, above, kSide * 4, 4, f);
            uint64_t sum = 0;
            for (size_t i = 1; i < candidate.size(); i++) sum += std::abs((int)(int8_t)candidate[i]);
            if (sum < best_sum) best_sum = sum, best = candidate;
        }
        filtered += best;
    }
    fixture::Png png;
    png.w = png.h = kSide;
    png.filtered = filtered;
    png.parts = 64; // encoders write the data in chunks of some kilobytes
    return fixture::png_file(png);
}

// A plain array, not a string: the exit handler that removes the picture runs after
// the static objects are destroyed, and an array is never destroyed.
char s_picture[] = "/tmp/quill_png_bench_XXXXXX";

const char *picture_path() {
    static const bool made = [] {
        int fd = mkstemp(s_picture);
        std::string file = make_picture();
        if (fd < 0 || write(fd, file.data(), file.size()) != (ssize_t)file.size()) abort();
        close(fd);
        atexit([] { unlink(s_picture); });
        fprintf(stderr, "picture: %zu bytes\n", file.size());
        return true;
    }();
    (void)made;
    return s_picture;
}

// Both readers must agree before their times mean anything.
void check_same_pixels() {
    uint32_t w = 0, h = 0;
    char error[200];
    uint8_t *ours = png_load(picture_path(), &w, &h, error, sizeof error);
    int sw = 0, sh = 0, n = 0;
    uint8_t *theirs = stbi_load(picture_path(), &sw, &sh, &n, 4);
    if (!ours || !theirs || w != (uint32_t)sw || h != (uint32_t)sh ||
        memcmp(ours, theirs, (size_t)w * h * 4) != 0) {
        fprintf(stderr, "the readers disagree (%s)\n", ours ? "pixels" : error);
        abort();
    }
    free(ours);
    stbi_image_free(theirs);
}

void BM_png_load(benchmark::State &state) {
    check_same_pixels();
    for (auto _ : state) {
        uint32_t w, h;
        char error[200];
        uint8_t *pixels = png_load(picture_path(), &w, &h, error, sizeof error);
        benchmark::DoNotOptimize(pixels);
        free(pixels);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kSide * kSide * 4);
}
BENCHMARK(BM_png_load)->Unit(benchmark::kMillisecond);

void BM_stb_image(benchmark::State &state) {
    for (auto _ : state) {
        int w, h, n;
        uint8_t *pixels = stbi_load(picture_path(), &w, &h, &n, 4);
        benchmark::DoNotOptimize(pixels);
        stbi_image_free(pixels);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kSide * kSide * 4);
}
BENCHMARK(BM_stb_image)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
