// Matching a frame's draws with the last frame's: by key in order, the camera's motion
// by votes of the matched matrices, the cut, matching again by cost, the streamed
// vertex buffers and the previous positions of moving vertices.
//
// One key table serves every filling: a generation counter makes stale slots free, so
// nothing is cleared between fillings. Each key's chain lists the last frame's draws
// with that key in ascending order, so the k-th draw of a key meets the k-th.
#include "vk/between.h"

#include "crash.h"
#include "log.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>

namespace {

// Must stay a power of two, because slot_of wraps its probe with kKeySlots - 1 as a bit mask.
constexpr uint32_t kKeySlots = 4096;
constexpr uint32_t kSamples = 512;
constexpr uint32_t kCostCandidates = 24;
constexpr uint32_t kQuadCandidates = 40;

// A slot counts as filled only while its generation equals g_generation. The head is an index,
// into the last frame's draws after fill_by_key and into g_quads after fill_quads; -1 ends a
// chain.
struct KeySlot {
    uint64_t key;
    uint32_t generation;
    int32_t head;
    // Draws filed under the key by fill_by_key. It isn't lowered as draws are taken, so
    // between_match_cost can tell a key that had one draw from one with a single draw left.
    uint32_t count;
};

// The vertices aren't copied: v points into the last frame's positions, which must stay in place
// until quads_from is done.
struct QuadRec {
    const float *v; // 4 vertices of 3 f32
    float centre[3];
    int32_t next;
    uint8_t used;
};

KeySlot g_slots[kKeySlots];
uint32_t g_generation;
uint32_t g_dropped;
uint32_t g_drop_lines;
// g_next and g_used run parallel, both indexed by the last frame's draw number and both grown by
// chains_for.
int32_t *g_next;
uint8_t *g_used;
uint32_t g_chain_room;
QuadRec *g_quads;
uint32_t g_quad_count, g_quad_room;

[[noreturn]] void out_of_memory() {
    fputs("FATAL: out of memory\n", stderr);
    rt_fatal_trace();
    abort();
}

// New entries are left unset; fill_by_key writes both arrays for each draw before anything reads
// them. The room is raised only after both arrays have grown.
void chains_for(uint32_t count) {
    if (count <= g_chain_room) return;
    uint32_t room = count + 1024;
    int32_t *next = static_cast<int32_t *>(realloc(g_next, room * sizeof(int32_t)));
    if (!next) out_of_memory();
    g_next = next;
    uint8_t *used = static_cast<uint8_t *>(realloc(g_used, room));
    if (!used) out_of_memory();
    g_used = used;
    g_chain_room = room;
}

void new_filling() {
    if (++g_generation == 0) {
        // After 2^32 fillings every old stamp could look current again.
        memset(g_slots, 0, sizeof g_slots);
        // Generation 0 is kept for slots never filled, which is how the zeroed table starts, so
        // counting resumes at 1.
        g_generation = 1;
    }
    g_dropped = 0;
}

// The key's slot, or -1. With `add` a free slot is taken for a new key; a full table
// drops the key (its draws go unmatched) instead of probing for ever.
int32_t slot_of(uint64_t key, bool add) {
    // Bits 40 to 51 of the key choose the first slot. Keys that agree there land in neighbouring
    // slots by linear probing.
    uint32_t s = (uint32_t)(key >> 40) & (kKeySlots - 1);
    for (uint32_t n = 0; n < kKeySlots; n++, s = (s + 1) & (kKeySlots - 1)) {
        KeySlot &k = g_slots[s];
        // A stale slot ends the search: nothing is removed during a filling, so a key can't lie
        // beyond a free slot on its own probe path.
        if (k.generation != g_generation) {
            if (!add) return -1;
            k = {key, g_generation, -1, 0};
            return (int32_t)s;
        }
        if (k.key == key) return (int32_t)s;
    }
    if (add) g_dropped++;
    return -1;
}

void report_dropped() {
    // The line count isn't reset between frames, so the log gets at most eight of these lines in a
    // run.
    if (!g_dropped || g_drop_lines >= 8) return;
    g_drop_lines++;
    rt_log("[between] more than %u kinds of draw in a frame: %u draws of the last frame go unmatched\n", kKeySlots,
           g_dropped);
}

// Fills the table with the last frame's draws by their first key.
void fill_by_key(const DrawList *prev) {
    new_filling();
    chains_for(prev->count);
    // Each draw is pushed at the head of its chain, so walking backwards leaves the chains in
    // ascending order.
    for (uint32_t i = prev->count; i-- > 0;) {
        g_used[i] = 0;
        g_next[i] = -1;
        int32_t s = slot_of(prev->draws[i].key, true);
        if (s < 0) continue;
        g_next[i] = g_slots[s].head;
        g_slots[s].head = (int32_t)i;
        g_slots[s].count++;
    }
    report_dropped();
}

// The matrix is three rows of four floats, with the translation in elements 3, 7 and 11. Callers
// must expect null for a draw without blocks.
const float *model_view(const DrawRec *d) { return d->blocks ? d->block[0] : nullptr; }

double sqr(double v) { return v * v; }

} // namespace

// Covers the latest filling only, since new_filling sets the count back to zero.
uint32_t between_keys_dropped(void) { return g_dropped; }

// ---- 3. Matching in order ---------------------------------------------------------------------

void between_match_order(DrawList *cur, const DrawList *prev) {
    fill_by_key(prev);
    for (uint32_t i = 0; i < cur->count; i++) {
        DrawRec &d = cur->draws[i];
        int32_t s = slot_of(d.key, false);
        d.match = -1;
        if (s < 0 || g_slots[s].head < 0) continue;
        d.match = g_slots[s].head;
        // Taking a draw moves the head past it, so no old draw is matched twice. If a key had
        // draws 2, 5 and 9, its first three draws now get those in turn and a fourth gets -1.
        g_slots[s].head = g_next[d.match];
    }
}

// ---- 4. Camera estimate -------------------------------------------------------------------------

void between_camera(DrawList *cur, const DrawList *prev) {
    static float samples[kSamples][12];
    uint32_t n = 0;
    const float *last_block = nullptr;
    for (uint32_t i = 0; i < cur->count && n < kSamples; i++) {
        const DrawRec &c = cur->draws[i];
        if (!c.world || c.match < 0 || (uint32_t)c.match >= prev->count || !c.blocks) continue;
        const DrawRec &p = prev->draws[c.match];
        if (!p.blocks) continue;
        // Consecutive draws sharing one matrix give one sample.
        if (c.block[0] == last_block) continue;
        last_block = c.block[0];
        float inv[12];
        if (!between_affine_inverse(p.block[0], inv)) continue;
        // Each sample is the current matrix times the inverse of the old one. For an object at
        // rest its own placement cancels out, leaving the camera's motion alone, so such objects
        // agree with each other while moving ones scatter.
        between_affine_mul(c.block[0], inv, samples[n++]);
    }
    // Four samples at a time, laid out element by element; the padding is NaN, which
    // agrees with nothing. 512 samples are 262,144 pairs.
    alignas(16) static float by_element[12][kSamples + 4];
    // Rounds up to a multiple of four, so 5 samples become 8 columns. The rows of by_element must
    // also stay a multiple of four floats long, or the aligned loads below would fault.
    uint32_t padded = (n + 3) & ~3u;
    for (int j = 0; j < 12; j++) {
        for (uint32_t a = 0; a < n; a++) by_element[j][a] = samples[a][j];
        for (uint32_t a = n; a < padded; a++) by_element[j][a] = NAN;
    }
    // Only the sign bit is set in -0.0f, so the and-not with it below yields the absolute
    // difference.
    const __m128 sign = _mm_set1_ps(-0.0f);
    uint32_t best = 0, best_votes = 0;
    // Stops early once a sample has every vote, as no other could beat it.
    for (uint32_t a = 0; a < n && best_votes < n; a++) {
        const float *s = samples[a];
        __m128 own[12], tol[12];
        for (int j = 0; j < 12; j++) {
            own[j] = _mm_set1_ps(s[j]);
            // Translation elements get a tolerance that grows with their size: at 100 units it is
            // 100 * 0.02 + 1.5 = 3.5. The other elements must agree within 0.0015.
            tol[j] = _mm_set1_ps(j % 4 == 3 ? std::fabs(s[j]) * 0.02f + 1.5f : 0.0015f);
        }
        uint32_t votes = 0;
        for (uint32_t b = 0; b < padded; b += 4) {
            __m128 agree = _mm_castsi128_ps(_mm_set1_epi32(-1));
            for (int j = 0; j < 12; j++) {
                __m128 d = _mm_andnot_ps(sign, _mm_sub_ps(_mm_load_ps(&by_element[j][b]), own[j]));
                agree = _mm_and_ps(agree, _mm_cmplt_ps(d, tol[j]));
            }
            static const uint8_t kBits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
            // The mask has one bit for each sample agreeing in all twelve elements, and the table
            // counts the bits: mask 11 (binary 1011) adds 3 votes.
            votes += kBits[_mm_movemask_ps(agree)];
        }
        if (votes > best_votes) {
            best_votes = votes;
            best = a;
        }
    }
    static const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    // Identity goes in first, so an early return for lack of votes still leaves a usable D and
    // inverse.
    memcpy(cur->d, identity, sizeof identity);
    memcpy(cur->d_inv, identity, sizeof identity);
    cur->camera = 0;
    // The winner needs three votes, its own included, and at least an eighth of the samples: with
    // 80 samples, 9 votes fail (72 < 80) and 10 pass.
    if (n == 0 || best_votes < 3 || best_votes * 8 < n) return;
    float inv[12];
    memcpy(cur->d, samples[best], sizeof cur->d);
    if (!between_affine_inverse(cur->d, inv)) return;
    memcpy(cur->d_inv, inv, sizeof inv);
    // Set last, so a 1 means that both D and its inverse are filled in.
    cur->camera = 1;
}

// ---- 5. Cut -----------------------------------------------------------------------------------------

void between_cut(DrawList *cur) {
    uint32_t world = 0, matched = 0;
    for (uint32_t i = 0; i < cur->count; i++)
        if (cur->draws[i].world) {
            world++;
            matched += cur->draws[i].match >= 0;
        }
    // Under 13 world draws the ratio says too little to call a cut. With 30 of them, 9 matches
    // mean a cut (27 < 30) and 10 don't.
    cur->cut = world >= 13 && 3 * matched < world;
    if (cur->camera) {
        const float *d = cur->d;
        // The trace of a rotation is 1 + 2 cos(angle), so this is the cosine of the camera's turn;
        // below 0.94 means more than about 20 degrees in one frame.
        double turned = (d[0] + d[5] + d[10] - 1.0) / 2.0;
        double moved = std::sqrt(sqr(d[3]) + sqr(d[7]) + sqr(d[11]));
        if (turned < 0.94 || moved > 2500) cur->cut = 1;
    }
}

// ---- 6. Matching by cost ----------------------------------------------------------------------------

namespace {

// The cost with p's translation `t` already mapped when c is in the world.
float cost_at(const DrawRec *c, const DrawRec *p, const float t[3]) {
    const float *mc = model_view(c), *mp = model_view(p);
    // Without both matrices the cost is zero, and t isn't read. between_match_cost relies on that
    // for draws whose mapped translation was left unset.
    if (!mc || !mp) return 0;
    double distance = std::sqrt(sqr(mc[3] - t[0]) + sqr(mc[7] - t[1]) + sqr(mc[11] - t[2]));
    double texture = 0;
    if (c->blocks >= 3 && p->blocks >= 3 && c->block[2] && p->block[2])
        for (int j = 0; j < 12; j++) texture += std::fmin(std::fabs(c->block[2][j] - p->block[2][j]), 1.0);
    // Rotation is left out for world draws: only p's translation has been taken through D, so the
    // rotation elements would still differ by the camera's turn.
    if (c->world) return (float)(texture * 4 + distance);
    static const int kRotation[9] = {0, 1, 2, 4, 5, 6, 8, 9, 10};
    double turn = 0;
    for (int j : kRotation) turn += std::fmin(std::fabs(mc[j] - mp[j]), 1.0);
    // Each element's difference is capped at 1, so rotation adds at most 9 * 2 * 4 = 72 and the
    // texture matrix at most 12 * 4 = 48, while distance is unbounded.
    return (float)((texture + 2 * turn) * 4 + distance);
}

// Six floats a draw: the plain translation at 0 to 2, used for draws not in the world, and the one
// through D at 3 to 5.
float *g_mapped; // per draw of the last frame: its translation, and through D
uint32_t g_mapped_room;

} // namespace

float between_draw_cost(const DrawList *cur, const DrawRec *c, const DrawRec *p) {
    const float *mp = model_view(p);
    if (!mp || !model_view(c)) return 0;
    float t[3] = {mp[3], mp[7], mp[11]};
    if (c->world && cur->camera) between_affine_point(cur->d, t, t);
    return cost_at(c, p, t);
}

void between_match_cost(DrawList *cur, const DrawList *prev) {
    // The table must be filled afresh, because between_match_order used up the chains by moving
    // their heads.
    fill_by_key(prev);
    // Each old translation is mapped once, not once for every draw that looks at it.
    if (prev->count > g_mapped_room) {
        uint32_t room = prev->count + 1024;
        float *m = static_cast<float *>(realloc(g_mapped, (size_t)room * 6 * sizeof(float)));
        if (!m) out_of_memory();
        g_mapped = m;
        g_mapped_room = room;
    }
    for (uint32_t j = 0; j < prev->count; j++) {
        const float *mp = model_view(&prev->draws[j]);
        float *t = g_mapped + (size_t)j * 6;
        if (!mp) continue;
        t[0] = mp[3], t[1] = mp[7], t[2] = mp[11];
        if (cur->camera) between_affine_point(cur->d, t, t + 3);
        else memcpy(t + 3, t, 3 * sizeof(float));
    }
    for (uint32_t i = 0; i < cur->count; i++) {
        DrawRec &c = cur->draws[i];
        c.match = -1;
        int32_t s = slot_of(c.key, false);
        if (s < 0) continue;
        KeySlot &k = g_slots[s];
        int32_t win = -1;
        float win_cost = 0;
        uint32_t examined = 0;
        // Only draws still free count towards the limit. Current draws choose in order, so an
        // earlier one has first pick.
        for (int32_t j = k.head; j >= 0 && examined < kCostCandidates; j = g_next[j]) {
            if (g_used[j]) continue;
            examined++;
            // A key with a single old draw needs no choice, so it is taken whatever its cost, and
            // the limit below is skipped too.
            if (k.count == 1) {
                win = j;
                break;
            }
            const float *t = g_mapped + (size_t)j * 6 + (c.world ? 3 : 0);
            // A small charge for distance in draw order, 1 unit for 100 places, mostly settles
            // ties between draws that lie close together.
            float cost = cost_at(&c, &prev->draws[j], t) + (float)std::fabs((double)j - i) * 0.01f;
            if (win < 0 || cost < win_cost) {
                win = j;
                win_cost = cost;
            }
        }
        if (win < 0) continue;
        if (k.count >= 2 && win_cost > (c.world ? 300.0f : 220.0f)) continue;
        c.match = win;
        // Marking it keeps later draws from taking it. Used draws at the front are then cut from
        // the chain; those in the middle stay until the head reaches them.
        g_used[win] = 1;
        while (k.head >= 0 && g_used[k.head]) k.head = g_next[k.head];
    }
}

// ---- 7. Streamed vertex buffers ------------------------------------------------------------------------

void between_note_streamed(const DrawList *cur, const DrawList *prev, VkBuffer *streamed, uint32_t *streamed_count) {
    // A matched pair that reads the same buffer at another offset marks that buffer as streamed.
    // The list is added to, not restarted, so the caller must pass a valid count and room for
    // eight.
    for (uint32_t i = 0; i < cur->count; i++) {
        const DrawRec &c = cur->draws[i];
        if (!c.pos_buffer || c.match < 0 || (uint32_t)c.match >= prev->count) continue;
        const DrawRec &p = prev->draws[c.match];
        if (p.pos_buffer != c.pos_buffer || p.pos_offset == c.pos_offset) continue;
        bool known = false;
        for (uint32_t j = 0; j < *streamed_count && !known; j++) known = streamed[j] == c.pos_buffer;
        if (!known && *streamed_count < 8) streamed[(*streamed_count)++] = c.pos_buffer;
    }
}

// ---- 8. Previous positions -----------------------------------------------------------------------------

namespace {

float dist2(const float *a, const float *b) {
    return (float)(sqr(a[0] - b[0]) + sqr(a[1] - b[1]) + sqr(a[2] - b[2]));
}

void quad_centre(const float *v, float out[3]) {
    for (int k = 0; k < 3; k++) out[k] = (v[k] + v[3 + k] + v[6 + k] + v[9 + k]) * 0.25f;
}

// Passes when the sizes differ by less than 6 units or by a factor below 1.35: 100 meets 130, but
// not 140. The fixed allowance lets tiny shapes match whose ratio means little.
bool similar_size(float a, float b) { return std::fabs(a - b) < 6 || (a < b * 1.35f && b < a * 1.35f); }

float diagonal(const float *pos, uint32_t n) {
    if (!n) return 0;
    float lo[3] = {pos[0], pos[1], pos[2]}, hi[3] = {pos[0], pos[1], pos[2]};
    for (uint32_t v = 1; v < n; v++)
        for (int k = 0; k < 3; k++) {
            lo[k] = std::fmin(lo[k], pos[v * 3 + k]);
            hi[k] = std::fmax(hi[k], pos[v * 3 + k]);
        }
    return std::sqrt(dist2(lo, hi));
}

// Growing may move the array in the middle of a filling, so chains hold indexes, and fill_quads
// takes its reference only after this call.
void quads_for(uint32_t count) {
    if (count <= g_quad_room) return;
    uint32_t room = count * 2 + 1024;
    QuadRec *q = static_cast<QuadRec *>(realloc(g_quads, (size_t)room * sizeof(QuadRec)));
    if (!q) out_of_memory();
    g_quads = q;
    g_quad_room = room;
}

// The last frame's quads of view draws, chained by their draw's second key.
void fill_quads(const DrawList *prev) {
    // This reuses the key table and ends the chains by first key, so matching by cost must be
    // finished by now. The matches themselves live in the draws.
    new_filling();
    g_quad_count = 0;
    for (uint32_t i = prev->count; i-- > 0;) {
        const DrawRec &p = prev->draws[i];
        if (!p.pos || !p.quads || !p.view) continue;
        int32_t s = slot_of(p.key2, true);
        if (s < 0) continue;
        uint32_t nq = p.vertex_count / 4;
        quads_for(g_quad_count + nq);
        // Quads are pushed backwards, like the draws around them, so each chain runs in draw order
        // and then in quad order.
        for (uint32_t q = nq; q-- > 0;) {
            QuadRec &r = g_quads[g_quad_count];
            r.v = p.pos + (size_t)q * 12;
            quad_centre(r.v, r.centre);
            r.next = g_slots[s].head;
            r.used = 0;
            g_slots[s].head = (int32_t)g_quad_count++;
        }
    }
    report_dropped();
}

// Each quad of a view draw meets the nearest quad of its size a frame ago, or stands
// still in the world.
void quads_from(DrawList *cur, DrawRec &c, float *out) {
    int32_t s = slot_of(c.key2, false);
    for (uint32_t q = 0; q < c.vertex_count / 4; q++) {
        const float *v = c.pos + (size_t)q * 12;
        float *o = out + (size_t)q * 12;
        float m[3], want[3];
        quad_centre(v, m);
        float size = std::sqrt(dist2(v, v + 6));
        // Where the centre would have been a frame ago had the quad stood still in the world; the
        // search looks for the old quad nearest to that point.
        between_affine_point(cur->d_inv, m, want);
        int32_t win = -1;
        float win_d = 0;
        uint32_t examined = 0;
        for (int32_t j = s >= 0 ? g_slots[s].head : -1; j >= 0 && examined < kQuadCandidates; j = g_quads[j].next) {
            QuadRec &r = g_quads[j];
            if (r.used) continue;
            examined++;
            float other = std::sqrt(dist2(r.v, r.v + 6));
            if (!similar_size(size, other)) continue;
            float d = dist2(r.centre, want);
            if (win < 0 || d < win_d) {
                win = j;
                win_d = d;
            }
        }
        // The search radius grows with the quad: a size of 40 gives 80 units. win_d is a squared
        // distance, hence the squared reach.
        float reach = size * 0.5f + 60;
        if (win >= 0 && win_d < reach * reach) {
            // Vertices are copied in their stored order, so corner k now is paired with corner k
            // then.
            memcpy(o, g_quads[win].v, 12 * sizeof(float));
            g_quads[win].used = 1;
        } else {
            for (int k = 0; k < 4; k++) between_affine_point(cur->d_inv, v + k * 3, o + k * 3);
        }
    }
}

} // namespace

void between_prev_positions(DrawList *cur, const DrawList *prev) {
    fill_quads(prev);
    for (uint32_t i = 0; i < cur->count; i++) {
        DrawRec &c = cur->draws[i];
        c.prev_pos = nullptr;
        if (!c.pos) continue;
        // These draws need no match of their own, since quads_from searches by second key across
        // draws. They do need the camera, for the inverse of D.
        if (c.view && c.quads && cur->camera) {
            size_t need = (size_t)c.vertex_count * 3;
            // The store no longer moves: what doesn't fit ends the step.
            if (cur->used + need > cur->words_room) break;
            float *out = reinterpret_cast<float *>(cur->words + cur->used);
            cur->used += need;
            quads_from(cur, c, out);
            c.prev_pos = out;
            continue;
        }
        if (c.match < 0 || (uint32_t)c.match >= prev->count) continue;
        const DrawRec &p = prev->draws[c.match];
        // Vertices are paired by index, so the counts must be equal. A view draw also needs D, to
        // bring its old vertices into this frame's view.
        if (!p.pos || p.vertex_count != c.vertex_count || p.view != c.view || (c.view && !cur->camera)) continue;
        float far = 0;
        for (uint32_t v = 0; v < c.vertex_count; v++) {
            float was[3];
            if (c.view) between_affine_point(cur->d, p.pos + v * 3, was);
            else memcpy(was, p.pos + v * 3, sizeof was);
            far = std::fmax(far, dist2(c.pos + v * 3, was));
        }
        // The limits are squares: no vertex may have moved 120 units or more in a world draw, or
        // 60 in others.
        if (!(far < (c.world ? 14400.0f : 3600.0f))) continue;
        if (!similar_size(diagonal(p.pos, p.vertex_count), diagonal(c.pos, c.vertex_count))) continue;
        // Points into the last frame's own positions, not a copy, and for view draws they stay as
        // they were, not taken through D. The last frame's store must outlive their use.
        c.prev_pos = p.pos;
    }
}

// The order matters: the camera is voted from the matches by order, the cut needs both, and
// matching by cost needs D. After a cut the matches by order stand, and between_note_streamed
// reads whichever matches are final.
void between_analyse(DrawList *cur, const DrawList *prev, VkBuffer *streamed, uint32_t *streamed_count) {
    between_match_order(cur, prev);
    between_camera(cur, prev);
    between_cut(cur);
    if (!cur->cut) between_match_cost(cur, prev);
    between_note_streamed(cur, prev, streamed, streamed_count);
    if (!cur->cut) between_prev_positions(cur, prev);
}
