// The in-game menu. Events and window requests run on the window thread, the drawing
// on the thread that shows pictures; what passes between them is atomic, and the
// kit's own lock covers the focus and the input handed over.
#include "ui/menu.h"

#include "env.h"
#include "input/bind.h"
#include "input/skip.h"
#include "log.h"
#include "plat.h"
#include "settings.h"
#include "ui/ach_popup.h"
#include "ui/draw.h"
#include "ui/keyboard.h"
#include "ui/settings_frame.h"
#include "ui/ui_test_keys.h"
#include "vk/present.h"
#include "vk/signs.h"
#include "vk/window.h"

#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> g_open{false};
std::atomic<uint64_t> g_close_ns{0};
std::atomic<int> g_leave{MENU_LEAVE_NONE};
std::atomic<bool> g_fullscreen_due{false};
std::atomic<bool> g_refocus{false}; // the next menu frame focuses its page's first row
std::atomic<bool> g_back_held{false}, g_start_held{false};
std::atomic<uint64_t (*)(void)> g_clock{nullptr};
bool g_text_input = false; // window thread

constexpr uint64_t kCaptureAfterClose = 250000000ull;

uint64_t clock_ns() {
    uint64_t (*c)(void) = g_clock.load();
    return c ? c() : plat_now_ns();
}

void set_open(bool open) {
    if (g_open.exchange(open) == open) return;
    if (open) {
        // The focus is emptied by the drawing thread at the start of the next menu
        // frame (the settings frame then focuses its page's first row): opening comes
        // on the window thread, and the kit's frame state belongs to the drawing one.
        g_refocus.store(true);
    } else {
        g_close_ns.store(clock_ns());
    }
    rt_log("[menu] %s\n", open ? "opened" : "closed");
}

void leave(int request) {
    if (request == MENU_LEAVE_START_SCREEN) {
        SDL_setenv("VXRECOMP_START_SCREEN", "1", 1);
        setenv("VXRECOMP_START_SCREEN", "1", 1);
        log_finish("back to the start screen");
        fflush(stderr);
        plat_exec(nullptr);
        fprintf(stderr, "[menu] could not start again\n");
        return;
    }
    if (request == MENU_LEAVE_QUIT) {
        rt_log("[menu] quit\n");
        // The window's exit hook waits for the GPU, saves the pipeline cache, ends the
        // log and the children; the guest's threads are still running, so no exit().
        ui_window_exit();
        log_finish("quit");
        fflush(stdout);
        fflush(stderr);
        plat_terminate();
    }
}

} // namespace

double (*menu_shown_rate)(void) = vk_shown_rate;

bool menu_is_open(void) {
    return g_open.load();
}

bool menu_input_captured(void) {
    if (g_open.load()) return true;
    uint64_t closed = g_close_ns.load();
    return closed != 0 && clock_ns() - closed < kCaptureAfterClose;
}

void menu_test_open(void) {
    set_open(true);
}

void menu_test_clock(uint64_t (*clock)(void)) {
    g_clock.store(clock);
}

int64_t menu_open_at(void) {
    static const int64_t at = env_defined("VXRECOMP_MENU_AT") ? env_int("VXRECOMP_MENU_AT", -1) : -1;
    return at;
}

void menu_request_leave(int request) {
    g_leave.exchange(request);
}
int menu_leave_request(void) {
    return g_leave.load();
}
void menu_request_fullscreen(void) {
    g_fullscreen_due.exchange(true);
}

bool menu_handle_event(const union SDL_Event *e) {
    if (!e) return false;
    if (e->type == SDL_KEYDOWN && e->key.keysym.scancode == SDL_SCANCODE_F1 && !e->key.repeat) {
        set_open(!g_open.load());
        return true;
    }
    if (e->type == SDL_CONTROLLERBUTTONDOWN || e->type == SDL_CONTROLLERBUTTONUP) {
        bool down = e->type == SDL_CONTROLLERBUTTONDOWN;
        if (e->cbutton.button == SDL_CONTROLLER_BUTTON_BACK) g_back_held.store(down);
        if (e->cbutton.button == SDL_CONTROLLER_BUTTON_START) g_start_held.store(down);
        if (bind_capture_active(nullptr, nullptr, nullptr)) return bind_capture_event(e);
        if (down && g_back_held.load() && g_start_held.load()) {
            set_open(!g_open.load());
            return g_open.load();
        }
        if (down && e->cbutton.button == SDL_CONTROLLER_BUTTON_START && g_open.load()) {
            set_open(false);
            return true;
        }
    }
    if (!g_open.load()) return false;
    if (bind_capture_active(nullptr, nullptr, nullptr) && bind_capture_event(e)) return true;
    bool used = ui::event(e);
    if (!used) return e->type == SDL_KEYDOWN || e->type == SDL_CONTROLLERBUTTONDOWN;
    // The game sees releases and sticks, so nothing stays held under the menu.
    return !(e->type == SDL_KEYUP || e->type == SDL_CONTROLLERAXISMOTION ||
             e->type == SDL_CONTROLLERBUTTONUP);
}

void menu_apply_window_requests(struct SDL_Window *window) {
    if (g_fullscreen_due.exchange(false) && window)
        SDL_SetWindowFullscreen(window, g_settings.fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    bool typing = ui::typing(nullptr);
    if (typing != g_text_input) {
        g_text_input = typing;
        if (typing)
            SDL_StartTextInput();
        else
            SDL_StopTextInput();
    }
    leave(g_leave.exchange(MENU_LEAVE_NONE));
}

void menu_render(struct VkCommandBuffer_T *command_buffer, uint32_t width, uint32_t height) {
    bool open = g_open.load();
    bool skipping = skip_running();
    bool hint = skip_hint();
    bool fast = !skipping && game_speed() >= 2;
    double (*rate)(void) = menu_shown_rate;
    bool fps = g_settings.show_fps && rate;
    bool popup = achievements_popup_wanted();
    if (!open && !skipping && !hint && !fast && !fps && !popup) return;
    if (open) ui_test_keys();
    if (!ui::begin((float)width, (float)height)) return;
    const float W = ui::W, H = ui::H;
    const unsigned white = ui::rgba(255, 255, 255);
    if (open) {
        if (g_refocus.exchange(false)) ui::focus("");
        ui::dl->AddRectFilled(ImVec2(0, 0), ImVec2((float)width, (float)height), ui::rgba(0, 8, 30, 120));
        if (!settings_draw({(W - 1240) / 2, (H - 900) / 2 - 20, 1240, 900}, true) && g_open.load())
            set_open(false);
        std::vector<ui::Hint> hints = settings_hints();
        SignState signs;
        signs_state(&signs);
        if (signs.shown == SIGN_KEYS)
            hints.push_back({{43}, "Close"});
        else
            hints.push_back({{42, 43}, "Close"});
        ui::hints(W / 2, H - 46, hints, 0.5f, 26, ui::rgba(200, 232, 244));
    } else {
        if (skipping)
            ui::star(W - 70, H - 64, 30, ui::rgba(255, 222, 70), white, (float)(3 * ui::now));
        else if (hint)
            ui::hints(W - 40, H - 36, {{{10}, "Skip"}}, 1, 30, white);
        if (fast) {
            for (float x : {W - 96, W - 68}) {
                float s = ui::S;
                ui::dl->AddTriangleFilled(ImVec2(x * s, 30 * s), ImVec2((x + 26) * s, 48 * s),
                                          ImVec2(x * s, 66 * s), ui::rgba(255, 222, 70, 230));
            }
        }
    }
    if (popup) achievements_popup_draw();
    if (fps) {
        char text[32];
        snprintf(text, sizeof text, "%.0f", rate());
        ui::text(ui::Medium, 32, 28, 36, ui::rgba(255, 236, 120), text, 0, true);
    }
    ui::end(command_buffer);
}

int menu_keyboard_run(const char *, int, char *out, int out_size) {
    // No on-screen keyboard yet: the entry counts as cancelled and the game keeps its
    // initial text.
    if (out && out_size > 0) out[0] = 0;
    return 0;
}
