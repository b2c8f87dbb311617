// Skipping and pace. Every flag and count is one word, changed by atomic exchange:
// the render thread, the controller-reading guest thread, the game's movie thread
// and the main thread each touch a few of them.
#include "input/skip.h"

#include "input/content.h"
#include "input/game.h"

#include "layout.h"
#include "log.h"
#include "plat.h"
#include "settings.h"
#include "vk/present.h"

#include <atomic>
#include <cstring>

namespace {

constexpr uint64_t kBitA = 1ull << 0, kBitPlus = 1ull << 10;

std::atomic<uint64_t (*)(void)> s_clock{renderer_present_count};

std::atomic<bool> s_hold{false}, s_skipping{false};
std::atomic<uint64_t> s_director{0}, s_director_word{0};
std::atomic<uint64_t> s_movie_last{0}, s_movie_start{0};
std::atomic<bool> s_movie_seen{false}, s_movie_request{false};
std::atomic<uint64_t> s_scene_start{0}, s_scene_seen{0};
std::atomic<bool> s_scene_never{false};
std::atomic<uint64_t> s_skip_start{0}, s_hint_at{0}, s_previous{0}, s_pulse{0};

uint64_t now() { return s_clock.load(std::memory_order_relaxed)(); }

bool director_readable(uint64_t address, uint64_t length) {
    return address >= GUEST_WINDOW_LO && address < GUEST_WINDOW_HI && length <= GUEST_WINDOW_HI - address &&
           plat_is_committed(address, length);
}

// The director as handed over, still the same object: its first word unchanged.
bool director_matches(uint64_t *address) {
    uint64_t d = s_director.load();
    uint64_t word;
    if (!d || !director_readable(d, 8) || !plat_peek(reinterpret_cast<const void *>(d), &word, 8)) return false;
    if (word != s_director_word.load()) return false;
    *address = d;
    return true;
}

bool director_playing(const GameContent *row, uint64_t d) {
    uint8_t playing = 0;
    return director_readable(d + row->director_playing, 1) &&
           plat_peek(reinterpret_cast<const void *>(d + row->director_playing), &playing, 1) && playing == 1;
}

// The scene's name through the director's pointer, every byte of it inside the
// window and committed; "?" otherwise.
void scene_name(const GameContent *row, uint64_t d, char out[81]) {
    strcpy(out, "?");
    uint64_t name = 0;
    if (!director_readable(d + row->director_name, 8) ||
        !plat_peek(reinterpret_cast<const void *>(d + row->director_name), &name, 8))
        return;
    if (!director_readable(name, 1)) return;
    int n = 0;
    for (; n < 80; n++) {
        char c;
        if (!director_readable(name + n, 1) || !plat_peek(reinterpret_cast<const void *>(name + n), &c, 1)) break;
        if (!c) break;
        out[n] = c;
    }
    out[n] = 0;
    if (n == 0) strcpy(out, "?");
}

bool movie_playing(uint64_t frame) {
    return s_movie_seen.load() && frame - s_movie_last.load() < 3;
}

bool scene_skippable(uint64_t frame) {
    uint64_t start = s_scene_start.load(), seen = s_scene_seen.load();
    return start != 0 && seen + 1 >= frame && !s_scene_never.load();
}

} // namespace

void speed_hold(bool on) { s_hold.store(on); }

unsigned game_speed(void) {
    if (s_skipping.load(std::memory_order_relaxed)) return 0;
    if (s_hold.load(std::memory_order_relaxed)) return (unsigned)g_settings.fast_forward;
    return 1;
}

bool skip_running(void) { return s_skipping.load(std::memory_order_relaxed); }
bool rt_no_3d(void) { return skip_running(); }

void rt_demo_director(uint64_t director) {
    uint64_t word = 0;
    if (director && director_readable(director, 8)) plat_peek(reinterpret_cast<const void *>(director), &word, 8);
    s_director_word.store(word);
    s_director.store(director);
}

bool rt_skip_movie(void) {
    uint64_t frame = now();
    if (!s_movie_seen.load() || frame >= s_movie_last.load() + 3) {
        s_movie_start.store(frame);
        s_movie_request.store(false);
        s_movie_seen.store(true);
    }
    s_movie_last.store(frame);
    return s_movie_request.exchange(false);
}

void skip_frame(void) {
    uint64_t frame = now();
    const GameContent *row = game_content(game_info()->id);
    uint64_t d;
    if (row && director_matches(&d) && director_playing(row, d)) {
        uint64_t seen = s_scene_seen.load();
        if (s_scene_start.load() == 0 || frame >= seen + 2) {
            char name[81];
            scene_name(row, d, name);
            s_scene_start.store(frame);
            s_scene_never.store(row->conversation && strcmp(name, row->conversation) == 0);
            rt_log("[state] a scene: %.80s\n", name);
        }
        s_scene_seen.store(frame);
    } else if (s_skipping.load() && frame > s_scene_seen.load() + 4) {
        s_skipping.store(false);
        rt_log("[skip] over after %llu frames\n", (unsigned long long)(frame - s_skip_start.load()));
    }
    if (s_skipping.load() && frame - s_skip_start.load() > 10800) {
        s_skipping.store(false);
        rt_log("[skip] given up: the scene goes on\n");
    }
}

uint64_t skip_input(uint64_t buttons) {
    uint64_t previous = s_previous.exchange(buttons);
    if (s_skipping.load()) {
        uint64_t n = s_pulse.fetch_add(1) + 1;
        return n % 8 < 3 ? kBitA : 0;
    }
    uint64_t frame = now();
    bool movie = movie_playing(frame), scene = scene_skippable(frame);
    if (!movie && !scene) return buttons;
    uint64_t pressed = buttons & ~previous;
    if (movie) {
        if (pressed & kBitPlus) {
            s_movie_request.store(true);
            rt_log("[skip] the movie\n");
        } else if (pressed & kBitA) {
            if (frame - s_movie_start.load() >= 121) {
                s_movie_request.store(true);
                rt_log("[skip] the movie\n");
            } else {
                s_hint_at.store(frame ? frame : 1);
            }
        } else if (pressed) {
            s_hint_at.store(frame ? frame : 1);
        }
    } else {
        if (pressed & kBitPlus) {
            if (frame - s_scene_start.load() >= 11) {
                s_skip_start.store(frame);
                s_skipping.store(true);
                rt_log("[skip] the scene\n");
            } else {
                s_hint_at.store(frame ? frame : 1);
            }
        } else if (pressed) {
            s_hint_at.store(frame ? frame : 1);
        }
    }
    return buttons & ~kBitPlus;
}

bool skip_hint(void) {
    uint64_t at = s_hint_at.load(), frame = now();
    if (!at || frame - at > 149) return false;
    if (movie_playing(frame)) return true;
    const GameContent *row = game_content(game_info()->id);
    uint64_t d;
    return row && director_matches(&d) && director_playing(row, d) && !s_scene_never.load();
}

void skip_test_clock(uint64_t (*clock)(void)) { s_clock.store(clock ? clock : renderer_present_count); }

void skip_test_reset(void) {
    for (auto *w : {&s_director, &s_director_word, &s_movie_last, &s_movie_start, &s_scene_start, &s_scene_seen,
                    &s_skip_start, &s_hint_at, &s_previous, &s_pulse})
        w->store(0);
    for (auto *f : {&s_hold, &s_skipping, &s_movie_seen, &s_movie_request, &s_scene_never}) f->store(false);
}
