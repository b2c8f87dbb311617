// Frame generation's switch and its frame: the frame's tape read into draw records
// (guest data copied once a frame through the copy cache, every read bounded by the
// mapping the guest made), then matched against the last frame and logged.
//
// Two draw lists take turns: each frame reads into the one the frame before last
// used. While reading, records hold 1-based word indices (the store may still grow);
// they become pointers once the walk ends.
#include "vk/between.h"
#include "vk/between_draw.h"

#include "vk/guest_map.h"
#include "vk/present.h"

#include "input/skip.h"

#include "bytes.h"
#include "crash.h"
#include "env.h"
#include "log.h"
#include "plat.h"
#include "settings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---- Switch and rate -----------------------------------------------------------------------

namespace {

// The environment is read on the first call and the value kept, so a later change to the variable
// has no effect. Unset gives 0, which leaves the choice to the setting.
int64_t fps_asked() {
    static const int64_t fps = env_int("VXRECOMP_FPS", 0);
    return fps;
}

// A value of 1 or more from the environment beats the setting; zero and negative values fall back
// to it.
int64_t asked(int64_t fps, int32_t frame_rate) { return fps >= 1 ? fps : frame_rate; }

} // namespace

// Held to 60 to 480: with fps 0 a setting of 30 gives 60, and fps 1000 gives 480 whatever the
// setting.
int32_t between_rate_of(int64_t fps, int32_t frame_rate) {
    int64_t r = asked(fps, frame_rate);
    return (int32_t)(r < 60 ? 60 : r > 480 ? 480 : r);
}

// The test uses the rate before clamping: 60 is off and 61 is on. An fps of 50 with a setting of
// 120 is off, since the override is taken first. Any game speed other than 1 also turns it off.
bool between_on_of(int64_t fps, int32_t frame_rate, unsigned speed) {
    return asked(fps, frame_rate) >= 61 && speed == 1;
}

// The setting and game speed are read again at each call, so a change made while running counts
// from the next call.
int32_t between_rate(void) { return between_rate_of(fps_asked(), g_settings.frame_rate); }
bool between_on(void) { return between_on_of(fps_asked(), g_settings.frame_rate, game_speed()); }

// ---- Lists, word store and copy cache ------------------------------------------------------

namespace {

// Must stay a power of two: the hash and the probe wrap with kCacheSlots - 1 as a mask.
constexpr uint32_t kCacheSlots = 8192;
// Half the slots at most are filled, so a probe always meets an empty slot and ends.
constexpr uint32_t kCacheKept = 4096;
// Limits a draw's index count and, separately, its largest index, so one draw copies at most 12000
// positions (144000 bytes).
constexpr uint32_t kMaxIndices = 12000;
// 1024 bytes are 256 floats, the size of each normal, dual and light array in BetweenBlocks.
// Raising it means raising those too.
constexpr uint32_t kUniformBytes = 1024;

// Word indices of a record while the store may move.
struct DrawWords {
    // Each is 1-based; 0 means the draw has no such data, which at() turns into a null pointer.
    uint32_t block[4], normal[4], dual[4], light, pos;
};

// Address and length together are the key: the same address read with another length is a separate
// entry and a separate copy.
struct CacheSlot {
    uint64_t address;
    uint32_t length;
    uint32_t word; // 1-based; 0 = empty
};

// Each list owns its word store. Only the current one grows, so the pointers in the previous
// list's records hold until that list's turn comes again.
DrawList g_lists[2];
uint32_t g_current; // index of the list the last frame read into
// Shared by both lists and parallel to the current list's draws. It means something only from the
// start of reading until between_read_end has turned the indices into pointers.
DrawWords *g_draw_words;
uint32_t g_draw_words_room;
CacheSlot g_cache[kCacheSlots];
// The slots filled this frame, so that start_frame clears just those and not the whole table.
uint16_t g_cache_used[kCacheKept];
uint32_t g_cache_count;
// Buffers whose vertex positions are copied for matching. The set carries over from frame to frame
// and never holds more than eight.
VkBuffer g_streamed[8];
uint32_t g_streamed_count;

[[noreturn]] void out_of_memory() {
    fputs("FATAL: out of memory\n", stderr);
    rt_fatal_trace();
    abort();
}

// `need` is the total the store must hold, not the extra. Growth is to twice that plus 65536, so
// needing 1000000 words gives 2065536. The realloc may move the store, which is why records hold
// indices while reading.
void words_for(DrawList &l, size_t need) {
    if (need <= l.words_room) return;
    size_t room = need * 2 + 65536;
    uint32_t *w = static_cast<uint32_t *>(realloc(l.words, room * sizeof(uint32_t)));
    if (!w) out_of_memory();
    l.words = w;
    l.words_room = room;
}

// The reference returned is good only until the next call, as growing may move the array.
DrawRec &new_draw(DrawList &l) {
    if (l.count == l.room) {
        uint32_t room = l.room ? l.room * 2 : 1024;
        DrawRec *d = static_cast<DrawRec *>(realloc(l.draws, (size_t)room * sizeof(DrawRec)));
        if (!d) out_of_memory();
        l.draws = d;
        l.room = room;
    }
    // Checked apart from the list's own room because both lists share this array: one list may
    // find it already grown by the other.
    if (l.count >= g_draw_words_room) {
        uint32_t room = l.room;
        DrawWords *w = static_cast<DrawWords *>(realloc(g_draw_words, (size_t)room * sizeof(DrawWords)));
        if (!w) out_of_memory();
        g_draw_words = w;
        g_draw_words_room = room;
    }
    // Both entries are reused from earlier frames, so they are cleared here; zero then reads as
    // "none" for whatever the reading leaves out.
    memset(&g_draw_words[l.count], 0, sizeof(DrawWords));
    DrawRec &d = l.draws[l.count++];
    memset(&d, 0, sizeof d);
    // Zero would name the first draw of the last frame, so "no match" needs its own value.
    d.match = -1;
    return d;
}

// The same guest bytes copied earlier this frame give the same words back, so a matrix
// block shared by many draws is copied once.
uint32_t copy_words(DrawList &l, const void *source, uint32_t bytes) {
    uint64_t address = (uint64_t)(uintptr_t)source;
    // The multiplication spreads the address upwards and the slot is taken from bits 40 to 52 of
    // the product.
    uint32_t s = (uint32_t)((address * 0x1779B97F4A7C15ull) >> 40) & (kCacheSlots - 1);
    while (g_cache[s].word) {
        if (g_cache[s].address == address && g_cache[s].length == bytes) return g_cache[s].word;
        s = (s + 1) & (kCacheSlots - 1);
    }
    size_t words = (bytes + 3) / 4;
    // Room is made before `to` is taken from l.words, since growing may move the store.
    words_for(l, l.used + words);
    uint32_t *to = l.words + l.used;
    to[words - 1] = 0; // a tail of fewer than 4 bytes reads as zeros
    memcpy(to, source, bytes);
    // One more than the position of the first word, so the frame's first copy gets 1 and 0 stays
    // free for "none".
    uint32_t index = (uint32_t)l.used + 1;
    l.used += words;
    // Once 4096 entries are kept, further data is still copied but not remembered; a repeat of it
    // is then copied again, which costs room but gives the same result.
    if (g_cache_count < kCacheKept) {
        g_cache[s] = {address, bytes, index};
        g_cache_used[g_cache_count++] = (uint16_t)s;
    }
    return index;
}

// Call it only when the list has stopped growing: a later words_for may move the store from under
// the pointer.
const float *at(const DrawList &l, uint32_t index) {
    return index ? reinterpret_cast<const float *>(l.words + index - 1) : nullptr;
}

void start_frame() {
    // The list read last becomes the previous one, and the older list is overwritten.
    g_current ^= 1;
    DrawList &cur = g_lists[g_current];
    const DrawList &prev = g_lists[g_current ^ 1];
    // Sized ahead from the last frame so that growing in mid-read is rare: 100000 words used then
    // ask for room for 600000, and a smaller store is grown to 1100000.
    if (cur.words_room < prev.used * 2 + 400000) {
        size_t room = prev.used * 3 + 800000;
        uint32_t *w = static_cast<uint32_t *>(realloc(cur.words, room * sizeof(uint32_t)));
        if (!w) out_of_memory();
        cur.words = w;
        cur.words_room = room;
    }
    cur.count = 0;
    cur.used = 0;
    cur.camera = 0;
    cur.cut = 0;
    // The cache must be emptied each frame: its indices point into the other list's store, and the
    // guest may have written new bytes at the same addresses.
    for (uint32_t i = 0; i < g_cache_count; i++) g_cache[g_cache_used[i]].word = 0;
    g_cache_count = 0;
}

} // namespace

// ---- Guest data ----------------------------------------------------------------------------

namespace {

// `bytes` of a guest buffer from `offset`, when its memory is mapped over all of them.
const uint8_t *reach(uint64_t buffer, uint64_t offset, uint64_t bytes) {
    // Null covers both an unmapped buffer and a mapping that ends too early; callers then leave
    // that piece out of the record.
    uint64_t room = 0;
    const void *p = tape_ptr_room((VkBuffer)buffer, offset, &room);
    return p && room >= bytes ? static_cast<const uint8_t *>(p) : nullptr;
}

} // namespace

// ---- Reading the tape --------------------------------------------------------------------------

namespace {

constexpr uint64_t G = 0x9E3779B97F4A7C15ull;

// The order of mixing counts, so the same values mixed in another order give a different key.
uint64_t mix(uint64_t h, uint64_t v) { return ((v ^ h) * G) ^ (h >> 29); }

// A descriptor set as it stood when bound: its entries in the tape's blob.
struct Snapshot {
    // Points into the tape's blob without a copy, so it lasts only as long as the tape. In an
    // entry, byte 0 is the binding, 1 the array element, 2 the descriptor type; a uniform buffer
    // has its handle at 8, offset at 16 and range at 24.
    const uint8_t *entries; // 32 bytes each
    uint32_t count;
};

// The bindings in force at this point of the tape. Bind calls change it and each draw reads
// whatever stands, so the calls must come in tape order.
struct Reader {
    Snapshot sets[4];
    uint8_t has_set[4];
    uint64_t vb_buffer[16], vb_offset[16];
    uint64_t index_buffer, index_offset;
    bool index32;
    uint8_t push[256];
    uint64_t pipeline;
    bool has_pipeline;
    GuestPipeline pipe; // a copy: the record may go while the frame is read
    uint32_t set_count;
    uint32_t pass_width;
};

Reader g_read;

// The snapshot at `offset` of the blob, when all of it lies inside the blob.
bool snapshot_at(const uint8_t *blob, uint64_t blob_size, uint32_t offset, Snapshot *out) {
    // Offset 0 means no snapshot. A 16-byte header comes first, with the entry count at byte 8.
    if (!offset || !bytes_fit(blob_size, offset, 16)) return false;
    uint32_t count = rd_le32(blob + offset + 8);
    // The subtraction cannot wrap, as the header was just found to fit. With a blob of 1000 bytes
    // and offset 100, 884 bytes remain: 27 entries (864) pass and 28 (896) are refused.
    if (!bytes_fit(blob_size - offset - 16, 0, (uint64_t)count * 32)) return false;
    *out = {blob + offset + 16, count};
    return true;
}

uint64_t mix_views(uint64_t h) {
    // Sets beyond those the pipeline uses may be left over from earlier draws, so they stay out of
    // the key.
    uint32_t sets = g_read.set_count < 4 ? g_read.set_count : 4;
    for (uint32_t s = 0; s < sets; s++) {
        if (!g_read.has_set[s]) continue;
        const Snapshot &snap = g_read.sets[s];
        for (uint32_t i = 0; i < snap.count; i++) {
            const uint8_t *e = snap.entries + (size_t)i * 32;
            // Types 0 to 3 are samplers and images. Buffers are left out, so a draw whose uniform
            // data merely moved keeps its key. Adding i makes the key depend on the image's place
            // in the set.
            if (e[2] <= 3) h = mix(h, rd_le64(e + 16) + i);
        }
    }
    return h;
}

// Gives 0 for no indices as well as for indices that are all 0, so the caller rules out an empty
// draw first.
uint32_t largest_index(const uint8_t *indices, uint32_t count, bool wide) {
    uint32_t top = 0;
    if (wide)
        for (uint32_t i = 0; i < count; i++) top = std::max(top, rd_le32(indices + (size_t)i * 4));
    else
        for (uint32_t i = 0; i < count; i++) top = std::max<uint32_t>(top, rd_le16(indices + (size_t)i * 2));
    return top;
}

bool streamed(uint64_t buffer) {
    for (uint32_t i = 0; i < g_streamed_count; i++)
        if ((uint64_t)g_streamed[i] == buffer) return true;
    return false;
}

void read_positions(DrawList &l, DrawRec &d, DrawWords &w, const BetweenDraw &call) {
    const GuestPipeline &p = g_read.pipe;
    // Positions must be three tightly packed floats, since vertices are copied as one run of 12
    // bytes each. The binding is checked because it indexes the 16 vertex buffer entries.
    if (!g_read.has_pipeline || p.attr_format != VK_FORMAT_R32G32B32_SFLOAT || p.attr_stride != 12 ||
        p.attr_binding > 15)
        return;
    if (!call.indexed || call.instances != 1 || call.count > kMaxIndices) return;
    d.pos_binding = p.attr_binding;
    d.pos_buffer = (VkBuffer)g_read.vb_buffer[p.attr_binding];
    d.pos_offset = g_read.vb_offset[p.attr_binding] + p.attr_offset;
    // Buffer and offset are already in the record by now and stay there, even for a draw whose
    // positions are not copied.
    if (!streamed((uint64_t)d.pos_buffer) || call.vertex_offset != 0 || !call.count) return;
    uint32_t size = g_read.index32 ? 4 : 2;
    const uint8_t *indices =
        reach(g_read.index_buffer, g_read.index_offset + (uint64_t)call.first * size, (uint64_t)call.count * size);
    if (!indices) return;
    // The highest index tells how many vertices the draw can reach, and so how many bytes must be
    // mapped and copied.
    uint32_t top = largest_index(indices, call.count, g_read.index32);
    if (top >= kMaxIndices) return;
    uint32_t vertices = top + 1;
    const uint8_t *pos = reach((uint64_t)d.pos_buffer, d.pos_offset, (uint64_t)vertices * 12);
    if (!pos) return;
    d.vertex_count = vertices;
    // Judged by the counts alone: 12 indices reaching vertex 7 use 8 vertices, and 12 / 6 * 4 is
    // 8, so this is two quads.
    d.quads = call.count % 6 == 0 && vertices == call.count / 6 * 4;
    w.pos = copy_words(l, pos, vertices * 12);
}

void read_uniforms(DrawList &l, DrawRec &d, DrawWords &w) {
    // The blocks sit in set 3, so a pipeline with fewer than four sets, or no valid snapshot
    // there, leaves the draw without matrices.
    if (g_read.set_count < 4 || !g_read.has_set[3]) return;
    const Snapshot &snap = g_read.sets[3];
    for (uint32_t i = 0; i < snap.count; i++) {
        const uint8_t *e = snap.entries + (size_t)i * 32;
        uint32_t binding = e[0], element = e[1], type = e[2];
        uint64_t range = rd_le64(e + 24);
        // The element indexes arrays of four, and a range under 64 bytes is passed over.
        if (type != VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER || element > 3 || range < 64) continue;
        // A transform block needs 64 floats, because later steps read it up to the last of them.
        bool transform = binding == 0 && range >= 256;
        if (!transform && binding != 1 && binding != 2 && !(binding == 3 && element == 0)) continue;
        // A range of 4096 bytes is cut to 1024, of which the word count becomes 256.
        uint32_t bytes = range < kUniformBytes ? (uint32_t)range : kUniformBytes;
        const uint8_t *src = reach(rd_le64(e + 8), rd_le64(e + 16), bytes);
        if (!src) continue;
        uint32_t words = copy_words(l, src, bytes);
        if (transform) {
            w.block[element] = words;
            // Highest element seen plus one, as entries may come in any order.
            d.blocks = std::max<uint8_t>(d.blocks, (uint8_t)(element + 1));
        } else if (binding == 2) {
            w.dual[element] = words;
            d.dual_blocks = std::max<uint8_t>(d.dual_blocks, (uint8_t)(element + 1));
            d.dual_words = bytes / 4;
        } else if (binding == 1) {
            w.normal[element] = words;
            d.normal_blocks = std::max<uint8_t>(d.normal_blocks, (uint8_t)(element + 1));
            d.normal_words = bytes / 4;
        } else if (binding == 0) {
            continue; // a block of binding 0 too small to hold matrices
        } else {
            w.light = words;
            d.lights = 1;
            d.light_words = bytes / 4;
        }
    }
    // The drawing reads every block below the count: a missing one ends the count.
    uint8_t whole = 0;
    while (whole < d.blocks && w.block[whole]) whole++;
    // Elements 0 and 2 without 1 first count as 3 and are cut to 1 here. Normal and dual counts
    // are not cut; their gaps become null pointers.
    d.blocks = whole;
}

} // namespace

// All zero stands for no pipeline, no sets and no buffers, so a draw before any binding reads no
// guest data.
void between_read_reset(void) { memset(&g_read, 0, sizeof g_read); }

void between_read_pass(uint32_t width) { g_read.pass_width = width; }

void between_read_pipeline(uint64_t pipeline) {
    g_read.pipeline = pipeline;
    // Held only while it is copied, then released. For an unknown pipeline the set count drops to
    // 0, so following draws still get records, but without views, positions or matrices.
    GuestPipeline *p = static_cast<GuestPipeline *>(vk_guest_hold(pipeline, GUEST_KIND_PIPELINE));
    g_read.has_pipeline = p != nullptr;
    if (p) g_read.pipe = *p;
    else memset(&g_read.pipe, 0, sizeof g_read.pipe);
    g_read.set_count = p ? p->set_count : 0;
    vk_guest_release(p);
}

void between_read_sets(uint32_t first, uint32_t count, const uint32_t *offsets, const uint8_t *blob,
                       uint64_t blob_size) {
    // Sets above 3 are ignored. A snapshot that fails its check clears has_set, so draws do not go
    // on using the set bound there before.
    if (!count || first > 3) return;
    for (uint32_t j = 0; j < count && first + j < 4; j++)
        g_read.has_set[first + j] = snapshot_at(blob, blob_size, offsets[j], &g_read.sets[first + j]);
}

void between_read_vertex_buffers(uint32_t first, uint32_t count, const uint64_t *buffers, const uint64_t *offsets) {
    for (uint32_t j = 0; j < count && first + j < 16; j++) {
        g_read.vb_buffer[first + j] = buffers[j];
        g_read.vb_offset[first + j] = offsets[j];
    }
}

void between_read_index(uint64_t buffer, uint64_t offset, uint32_t type) {
    g_read.index_buffer = buffer;
    g_read.index_offset = offset;
    // Every other index type is read as 16-bit.
    g_read.index32 = type == VK_INDEX_TYPE_UINT32;
}

void between_read_push(uint32_t offset, uint32_t size, const void *bytes) {
    // A push that would run past the 256 bytes is dropped whole; the sum is 64-bit so it cannot
    // wrap. Bytes outside a push keep what earlier ones wrote.
    if ((uint64_t)offset + size <= sizeof g_read.push) memcpy(g_read.push + offset, bytes, size);
}

void between_read_draw(DrawList *l, uint32_t op, const BetweenDraw *call) {
    DrawWords *w;
    DrawRec &d = new_draw(*l);
    // Taken after new_draw, which may have moved the array.
    w = &g_draw_words[l->count - 1];
    d.op = op;
    d.count = call->count;
    uint32_t kind = call->indexed ? 10 : 9;
    uint64_t h = ((uint64_t)g_read.pipeline ^ 1) * G;
    h = mix(h, call->count);
    // The kind fills the low byte and the width sits above it: an indexed draw in a pass 1280 wide
    // gives 1280 * 256 + 10 = 327690.
    h = mix(h, kind | (uint64_t)g_read.pass_width << 8);
    d.key = mix_views(h);
    // A looser key, without vertex count or draw kind: draws that differ only in those share key2
    // but not key.
    d.key2 = mix_views(mix(((uint64_t)g_read.pipeline ^ 7) * G, g_read.pass_width));
    read_positions(*l, d, *w, *call);
    memcpy(d.proj, g_read.push + 48, sizeof d.proj);
    // A perspective matrix has 0 in its last element and takes w from depth, while an orthographic
    // one has 1 there and counts as 2D. The other two elements rule out a matrix of zeros.
    d.world = d.proj[15] == 0 && (d.proj[11] != 0 || d.proj[14] != 0);
    read_uniforms(*l, d, *w);
}

// Run once the walk is over and before anything reads the records' data. Nothing may be copied
// into the list afterwards, or the pointers set here could go stale.
void between_read_end(DrawList *l) {
    static const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (uint32_t i = 0; i < l->count; i++) {
        DrawRec &d = l->draws[i];
        const DrawWords &w = g_draw_words[i];
        for (int k = 0; k < 4; k++) {
            // Blocks at or above the count are set to null even if they were copied.
            d.block[k] = k < d.blocks ? at(*l, w.block[k]) : nullptr;
            d.normal[k] = at(*l, w.normal[k]);
            d.dual[k] = at(*l, w.dual[k]);
        }
        d.light = at(*l, w.light);
        d.pos = at(*l, w.pos);
        d.view = d.world && d.blocks;
        // Exact comparison of the first three rows with the identity: such a draw's first matrix
        // leaves its positions as they are. The loop stops at the first difference, and is not
        // entered when there is no block to read.
        for (int k = 0; k < 12 && d.view; k++) d.view = d.block[0][k] == identity[k];
    }
}

uint32_t between_stream(VkBuffer buffer) {
    // Null, a buffer already listed and a ninth buffer change nothing; the count returned is then
    // the old one.
    if (buffer && !streamed((uint64_t)buffer) && g_streamed_count < 8) g_streamed[g_streamed_count++] = buffer;
    return g_streamed_count;
}

// Bindings do not carry over: each tape has to bind what its draws use.
DrawList *between_begin(void) {
    start_frame();
    between_read_reset();
    return &g_lists[g_current];
}

// ---- Logs ---------------------------------------------------------------------------------------

namespace {

struct LogRange {
    int64_t first, frames;
};

// Read once. A first frame of -1, the default, turns logging off.
const LogRange &log_range() {
    static const LogRange r = {env_int("VXRECOMP_LOG_BETWEEN", -1), env_int("VXRECOMP_LOG_BETWEEN_N", 0)};
    return r;
}

float largest_difference(const float *const *a, const float *const *b, uint32_t blocks, uint32_t words) {
    float top = 0;
    // A block missing on either side is passed over, so it counts as no difference.
    for (uint32_t k = 0; k < blocks; k++)
        if (a[k] && b[k])
            for (uint32_t j = 0; j < words; j++) top = std::fmax(top, std::fabs(a[k][j] - b[k][j]));
    return top;
}

void log_positions(unsigned long long frame, uint32_t i, const DrawRec &d) {
    char text[512];
    size_t n = 0;
    auto put = [&](const char *fmt, double v) {
        // snprintf returns the length it wanted, so n can pass the end of the buffer; from then on
        // nothing more is written.
        if (n < sizeof text) n += (size_t)snprintf(text + n, sizeof text - n, fmt, v);
    };
    // At most 12 floats, which is four corners; a triangle shows 9.
    uint32_t shown = d.vertex_count * 3 < 12 ? d.vertex_count * 3 : 12;
    for (uint32_t j = 0; j < shown; j++) put(" %.1f", d.pos[j]);
    if (n < sizeof text) n += (size_t)snprintf(text + n, sizeof text - n, " | from%s", d.prev_pos ? "" : " none");
    if (d.prev_pos)
        for (uint32_t j = 0; j < shown; j++) put(" %.1f", d.prev_pos[j]);
    rt_log("[between] %llu #%u corners (%u, quads %d, view %d):%s\n", frame, i, d.vertex_count, d.quads, d.view,
           text);
}

void log_2d(unsigned long long frame, uint32_t i, const DrawRec &d, const DrawRec *m) {
    float normals = 0, dual = 0, lights = 0;
    if (m) {
        // The smaller count of the two draws, so neither one's blocks are read past their end.
        normals = largest_difference(d.normal, m->normal, std::min(d.normal_blocks, m->normal_blocks),
                                     std::min(d.normal_words, m->normal_words));
        dual = largest_difference(d.dual, m->dual, std::min(d.dual_blocks, m->dual_blocks),
                                  std::min(d.dual_words, m->dual_words));
        if (d.light && m->light) lights = largest_difference(&d.light, &m->light, 1, std::min(d.light_words, m->light_words));
    }
    if (normals > 0 || dual > 0 || lights > 0)
        rt_log("[between] %llu #%u blocks differ: normals %.3f dual %.3f lights %.3f\n", frame, i, normals, dual,
               lights);
    if (d.pos) log_positions(frame, i, d);
    // Needs at least one transform block; between_log leaves out draws without any.
    const float *a = d.block[0];
    static const float zero[64] = {};
    const float *was = m && m->blocks ? m->block[0] : zero;
    // Float 56 of the second block. Each block has 16 rows of four, so its row 14 is row 30
    // counted from the first.
    const float *tex = d.blocks >= 2 ? d.block[1] + 14 * 4 : zero; // row 30: the first texture matrix
    const float *tex_was = m && m->blocks >= 2 ? m->block[1] + 14 * 4 : zero;
    rt_log("[between] %llu #%u <- %d: m0 %.3f %.3f %.3f %.1f / %.3f %.3f %.3f %.1f; was %.3f %.3f %.3f / %.3f %.3f "
           "%.3f; tex %.3f %.3f %.3f %.3f / %.3f %.3f %.3f %.3f was %.3f %.3f %.3f %.3f\n",
           frame, i, d.match, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], was[0], was[1], was[2], was[4], was[5],
           was[6], tex[0], tex[1], tex[2], tex[3], tex[4], tex[5], tex[6], tex[7], tex_was[0], tex_was[1], tex_was[2],
           tex_was[3]);
}

void log_draw(const DrawList &cur, const DrawList &prev, uint32_t i) {
    const DrawRec &d = cur.draws[i];
    if (!d.blocks) {
        rt_log("[between] %u: no matrices, %u vertices\n", i, d.count);
        return;
    }
    const DrawRec *m = d.match >= 0 && (uint32_t)d.match < prev.count ? &prev.draws[d.match] : nullptr;
    const float *a = d.block[0];
    // -1 marks a draw without a match.
    float cost = m ? between_draw_cost(&cur, &d, m) : -1.0f;
    // Length of the matrix's first column, which is its scale along x; elements 3, 7 and 11 hold
    // the translation.
    float at_size = std::sqrt(a[0] * a[0] + a[4] * a[4] + a[8] * a[8]);
    const float *b = m && m->blocks ? m->block[0] : nullptr;
    float was[3] = {b ? b[3] : 0, b ? b[7] : 0, b ? b[11] : 0};
    float was_size = b ? std::sqrt(b[0] * b[0] + b[4] * b[4] + b[8] * b[8]) : 0;
    rt_log("[between] %u <- %d: %u vertices, %s, np %u, key %llx, %.1f apart; at %.1f %.1f %.1f size %.2f, was %.1f "
           "%.1f %.1f size %.2f; light %d nrm %d dtx %d\n",
           i, d.match, d.count, d.world ? "world" : "2D", d.blocks, (unsigned long long)(d.key >> 40),
           cost, a[3], a[7], a[11], at_size, was[0], was[1], was[2], was_size, d.lights, d.normal_blocks,
           d.dual_blocks);
}

} // namespace

void between_log(const DrawList *cur, const DrawList *prev) {
    const LogRange &r = log_range();
    if (r.first < 0) return;
    // The frame being made is not yet presented, hence one more than the count.
    unsigned long long frame = renderer_present_count() + 1;
    // Cuts are logged for all frames once logging is on, not just for those in the range.
    if (cur->cut) {
        const float *d = cur->d;
        // The trace of a rotation less 1, halved, is the cosine of its angle: 1.0 for no turn, 0
        // for a quarter turn.
        rt_log("[between] frame %llu: a cut (%u draws, camera %d: turned %.3f, moved %.0f)\n", frame, cur->count,
               cur->camera, (d[0] + d[5] + d[10] - 1.0) / 2.0, std::sqrt(d[3] * d[3] + d[7] * d[7] + d[11] * d[11]));
    }
    // A first frame of 100 with a count of 3 covers 100, 101 and 102.
    if ((int64_t)frame >= r.first && (int64_t)frame < r.first + r.frames)
        for (uint32_t i = 0; i < cur->count; i++) {
            const DrawRec &d = cur->draws[i];
            if (d.world || !d.blocks) continue;
            const DrawRec *m = d.match >= 0 && (uint32_t)d.match < prev->count ? &prev->draws[d.match] : nullptr;
            log_2d(frame, i, d, m);
        }
    // The full listing is for the first frame only, even when the count is 0.
    if ((int64_t)frame == r.first)
        for (uint32_t i = 0; i < cur->count; i++) log_draw(*cur, *prev, i);
}

// ---- The frame ------------------------------------------------------------------------------------

void between_forget(void) {
    // Both lists: the next frame meets an empty list, and only the one after has a
    // last frame again.
    g_lists[0].count = g_lists[1].count = 0;
    // Only the counts go; the stores stay allocated for the next frames.
    g_lists[0].used = g_lists[1].used = 0;
}

// The two swap in between_begin, so what is current stays so until the next frame starts reading.
const DrawList *between_current(void) { return &g_lists[g_current]; }
const DrawList *between_previous(void) { return &g_lists[g_current ^ 1]; }

void between_finish(DrawList *cur) {
    // The order matters: analysis reads through the pointers set here, and the log shows the
    // matches that analysis found.
    between_read_end(cur);
    const DrawList *prev = between_previous();
    between_analyse(cur, prev, g_streamed, &g_streamed_count);
    between_log(cur, prev);
}

bool between_drawable(void) {
    const DrawList &cur = g_lists[g_current], &prev = g_lists[g_current ^ 1];
    // In-between pictures need two frames with draws and no cut between them. After between_forget
    // the next frame fails this, as its previous list is empty.
    return !cur.cut && cur.count && prev.count;
}

// ---- The tape's walk -----------------------------------------------------------------------------

namespace {

// Binds only change the reader's state; a draw turns the state at that point into a record. Counts
// are cut to what an op can hold before its arrays are read.
void walk(const FrameTape *tape, DrawList *l) {
    for (uint32_t i = 0; i < tape->count; i++) {
        const TapeOp &op = tape->ops[i];
        switch (op.kind) {
        case TAPE_BEGIN_RENDER_PASS:
            between_read_pass(op.pass.info.renderArea.extent.width);
            break;
        case TAPE_BIND_PIPELINE:
            between_read_pipeline((uint64_t)op.pipeline.pipeline);
            break;
        case TAPE_BIND_DESCRIPTOR_SETS:
            // Without a blob the size passed is 0, so no snapshot fits and nothing is read through
            // the null pointer.
            between_read_sets(op.sets.first, std::min<uint32_t>(op.sets.count, TAPE_SETS), op.sets.snapshot, tape->blob,
                              tape->blob ? tape->used : 0);
            break;
        case TAPE_BIND_VERTEX_BUFFERS: {
            uint64_t buffers[TAPE_VERTEX_BUFFERS];
            uint32_t count = std::min<uint32_t>(op.vertex.count, TAPE_VERTEX_BUFFERS);
            for (uint32_t j = 0; j < count; j++) buffers[j] = (uint64_t)op.vertex.buffers[j];
            between_read_vertex_buffers(op.vertex.first, count, buffers, op.vertex.offsets);
            break;
        }
        case TAPE_BIND_INDEX_BUFFER:
            between_read_index((uint64_t)op.index.buffer, op.index.offset, op.index.type);
            break;
        case TAPE_PUSH_CONSTANTS:
            between_read_push(op.push.offset, std::min<uint32_t>(op.push.size, TAPE_PUSH_BYTES), op.push.bytes);
            break;
        case TAPE_DRAW:
        case TAPE_DRAW_INDEXED: {
            BetweenDraw call = {op.kind == TAPE_DRAW_INDEXED, op.draw.count, op.draw.instances, op.draw.first,
                                op.draw.first_instance, op.draw.vertex_offset};
            // The record keeps the op's index in the tape, which ties it to the draw when the tape
            // is replayed.
            between_read_draw(l, i, &call);
            break;
        }
        default:
            break;
        }
    }
}

} // namespace

void between_frame(const FrameTape *tape, VkFormat format, const float *phases, uint32_t n, int32_t *out) {
    // Taken before any reading, so the time handed to between_draw covers the walk and the
    // matching.
    uint64_t t0 = plat_now_ns();
    DrawList *cur = between_begin();
    // Without a tape the list stays empty, and the steps after it still run.
    if (tape && tape->ops) walk(tape, cur);
    between_finish(cur);
    // Every frame ends in the drawing, a cut too: it waits for the last frame's work
    // before this frame's lists are read.
    between_draw(tape, cur, between_previous(), format, phases, n, out, t0);
}
