// The front end's CPU cost: building one UI frame's draw lists (the sky and a full page
// of rows at 2560x1440, headless, without recording them for the GPU), and painting one
// button sign into an atlas cell.
#include "ui/draw.h"
#include "ui/rows.h"
#include "vk/signs.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// BM_UiFrame moves this on by 1/60 s a frame, so whatever the UI times takes the same steps
// however fast the loop runs.
double s_clock = 1;
double bench_clock() { return s_clock; }
// Asking for the pixels makes ImGui build the font atlas, which it needs before its first frame;
// nothing is uploaded.
bool bench_renderer() {
    unsigned char *pixels;
    int w, h;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    return true;
}

// Headings fall at 0, 8 and 16; the rest go by i % 3, so row 3 shows a percentage, row 4 a switch
// and row 5 a plain action. The values are static because the lambdas outlive this call.
std::vector<ui::Row> page_rows() {
    static float volume = 0.6f;
    static int mode = 1;
    std::vector<ui::Row> rows;
    for (int i = 0; i < 24; i++) {
        ui::Row r;
        r.title = "Setting number " + std::to_string(i);
        r.help = "What this setting does, in a sentence long enough to wrap once or twice under the list.";
        if (i % 8 == 0) {
            r.heading = true;
        } else if (i % 3 == 0) {
            r.value = [] { return std::to_string((int)(volume * 100)) + "%"; };
            r.fraction = [] { return volume; };
            r.change = [](int d) { volume += 0.05f * d; };
        } else if (i % 3 == 1) {
            r.value = [] { return mode ? std::string("On") : std::string("Off"); };
            r.sign = [] { return 38; };
            // The mask keeps mode at 0 or 1 for a step either way: from 0, a step of -1 gives -1 &
            // 1 = 1.
            r.change = [](int d) { mode = (mode + d) & 1; };
        } else {
            r.activate = [] {};
        }
        rows.push_back(r);
    }
    return rows;
}

void BM_UiFrame(benchmark::State &state) {
    ui::clock = bench_clock;
    ui::start_renderer = bench_renderer;
    std::vector<ui::Row> rows = page_rows();
    // The list's id as given to ui::rows, a slash, then the row's title.
    ui::focus("page/Setting number 5");
    for (auto _ : state) {
        s_clock += 1.0 / 60;
        ui::begin(2560, 1440);
        ui::sky(0);
        ui::panel({60, 60, ui::W - 120, ui::H - 120}, "Settings");
        ui::rows("page", {120, 180, ui::W - 240, ui::H - 300}, rows);
        ui::end(nullptr);
        benchmark::DoNotOptimize(ui::dl->VtxBuffer.Size);
    }
}
BENCHMARK(BM_UiFrame)->Unit(benchmark::kMillisecond);

// One atlas cell: 100 x 102 pixels at 1.2 pixels a unit.
void BM_SignPaint(benchmark::State &state) {
    SignState s = {};
    // The keyboard sign still gets a pad kind, Xbox; a pad sign uses its own.
    s.shown = (int32_t)state.range(0), s.pad = s.shown == SIGN_KEYS ? SIGN_XBOX : s.shown;
    s.pad_bind[0] = 1;
    s.key_bind[0] = 44;
    std::vector<uint8_t> px(100 * 102 * 4);
    SignCanvas c = {px.data(), 100, 102, 1.2f, 0, 0, 0};
    for (auto _ : state) {
        sign_draw(&c, &s, 0, nullptr, nullptr);
        benchmark::DoNotOptimize(px.data());
    }
}
BENCHMARK(BM_SignPaint)->Arg(SIGN_XBOX)->Arg(SIGN_PLAYSTATION)->Arg(SIGN_KEYS)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
