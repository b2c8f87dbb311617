// What recognising an upload costs: re-encoding one RGBA8 picture into a console format
// and hashing it, per format at 256x256 and 1024x1024 (the work of one format in
// vk_texpack_upload once the pixels are gathered); and vk_prompts_frame with a full
// redraw pending (four atlases, every cell listed), against its 1.5 ms budget.
#include "vk/prompts.h"
#include "vk/texpack.h"

#include "../tests/vk/guest_upload.h"
#include "settings.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> pattern(uint32_t w, uint32_t h) {
    std::vector<uint8_t> p((size_t)w * h * 4);
    for (size_t i = 0; i < p.size(); i++) p[i] = (uint8_t)(i * 31 + (i >> 10));
    return p;
}

void BM_TexpackEncodeAndHash(benchmark::State &state) {
    uint32_t format = (uint32_t)state.range(0), side = (uint32_t)state.range(1);
    std::vector<uint8_t> px = pattern(side, side), out(wii_tex_size(format, side, side));
    for (auto _ : state) {
        memset(out.data(), 0, out.size());
        wii_tex_encode(format, px.data(), side, side, out.data());
        benchmark::DoNotOptimize(texpack_xxh64(out.data(), out.size()));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * side * side * 4);
}
BENCHMARK(BM_TexpackEncodeAndHash)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {256, 1024}})->Unit(benchmark::kMicrosecond);

void BM_PromptsFrameFullRedraw(benchmark::State &state) {
    if (!vk_headless_init()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    static PromptContent table = *prompts_content();
    std::vector<uint8_t> atlas = pattern(256, 256);
    table.atlases[0] = {prompts_hash(atlas.data(), 256 * 256), 2, 0};
    for (int v = 0; v < 2; v++)
        for (int i = 0; i < 8; i++) table.cells[v][i] = {(uint8_t)(i + 1), (uint8_t)(i < 4 ? i : i + 2)};
    prompts_content_override(&table);
    static std::vector<GuestUpload> images;
    for (int i = 0; i < 4; i++) {
        images.push_back(guest_upload_make(atlas, 256, 256));
        VkImageCopy r = guest_upload_whole(256, 256);
        vk_prompts_upload(images.back().src, images.back().dst, &r);
    }
    int icons = 2;
    int64_t uploads = 0;
    for (auto _ : state) {
        state.PauseTiming();
        g_settings.button_icons = icons = icons == 2 ? 3 : 2;  // every image stale again
        state.ResumeTiming();
        vk_prompts_frame();
        uploads += prompts_last_uploads();
    }
    state.counters["uploads_per_frame"] = (double)uploads / (double)state.iterations();
}
BENCHMARK(BM_PromptsFrameFullRedraw)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
