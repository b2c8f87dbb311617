// The achievement popup.
#include "ui/ach_popup.h"
#include "achievements/ach_earned.h"
#include "input/game.h"
#include "ui/draw.h"
#include "ui/kit.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double k_life = 5.5;
int s_shown = -1;
double s_start;

unsigned alpha_byte(float scale, float a) { return (unsigned)(scale * a); }

}  // namespace

// Opacity is the least of two ramps and 1: in over the first 0.3 s, out over the last 0.5 s of
// k_life. The note slides down as it fades in: at t = 0.15 alpha is 0.5 and y is 34 - 20 = 14.
// Past 5.5 s alpha goes negative.
AchPopupLook achievements_popup_look(double t, float title_width, float canvas_width) {
    double in = t / 0.3, out = (k_life - t) * 2;
    double a = std::isnan(in) ? out : std::min({in, out, 1.0});
    if (std::isnan(a)) a = 0;
    AchPopupLook look;
    look.alpha = (float)a;
    look.width = std::max(title_width + 200.0f, 560.0f);
    look.x = (canvas_width - look.width) / 2;
    look.y = 34.0f - 40.0f * (1.0f - look.alpha);
    return look;
}

// The popup on show keeps its place until k_life has passed, and only then is the queue asked for
// another. With nothing waiting s_shown goes back to -1, which turns the draw call into a no-op.
bool achievements_popup_wanted() {
    double now = ui::clock();
    if (s_shown >= 0 && now - s_start < k_life) return true;
    int next = ach_next_popup();
    if (next < 0) {
        s_shown = -1;
        return false;
    }
    s_shown = next;
    s_start = now;
    return true;
}

void achievements_popup_draw() {
    if (s_shown < 0 || !ui::dl) return;
    double t = ui::clock() - s_start;
    std::string title, description;
    achievement_names(ach_game_now(), s_shown, &title, &description);
    AchPopupLook k = achievements_popup_look(t, ui::text_width(ui::Medium, 30, title), ui::W);
    // The clock was read anew for this draw, so the note may have run out since it was wanted. A
    // negative alpha must not reach alpha_byte, whose unsigned result can't hold it.
    if (!(k.alpha > 0)) return;
    float S = ui::S, a = k.alpha;
    ImVec2 lo(k.x * S, k.y * S), hi((k.x + k.width) * S, (k.y + 108) * S);
    ui::dl->AddRectFilled(lo, hi, ui::rgba(6, 22, 52, alpha_byte(235, a)), 54 * S);
    ui::dl->AddRect(lo, hi, ui::rgba(0, 214, 240, alpha_byte(255, a)), 54 * S, 0, 3 * S);
    unsigned full = alpha_byte(255, a);
    ui::star(k.x + 62, k.y + 54, 30, ui::rgba(255, 222, 70, full), ui::rgba(255, 255, 255, full), (float)(t * 1.5));
    ui::text(ui::Small, 22, k.x + 112, k.y + 32, ui::rgba(127, 230, 245, full), "Achievement earned", 0, false);
    ui::text(ui::Medium, 30, k.x + 112, k.y + 70, ui::rgba(255, 255, 255, full), title, 0, false);
}
