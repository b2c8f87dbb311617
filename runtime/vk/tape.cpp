// The frame tape. Command-buffer tapes live in their own allocations and never move,
// so a recorder keeps its CmdTape after the table's mutex is let go while another
// thread grows the table. The frame's tape is double-buffered under a mutex: the
// present takes the filled one whole, and a submission from another guest thread
// meanwhile goes to the next frame. Descriptor shadows are counted records of the
// handle map, written and read under one mutex of their own.
//
// Index: table | records | shadows | snapshots | frame | dump | contents and movies

#include "vk/tape.h"

#include "vk/device.h"
#include "vk/guest_map.h"
#include "vk/present.h"

#include "input/picture.h"

#include "bytes.h"
#include "crash.h"
#include "env.h"
#include "log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

// Frame generation's switch (vk/between.h once frame generation is in).
extern "C" bool between_on(void);

namespace {

[[noreturn]] void out_of_memory() {
    fputs("FATAL: out of memory\n", stderr);
    rt_fatal_trace();
}

void *grow(void *block, size_t bytes) {
    void *bigger = realloc(block, bytes);
    if (!bigger) out_of_memory();
    return bigger;
}

// ---- Table -------------------------------------------------------------------------------------

std::mutex g_table_lock;
CmdTape **g_table = nullptr;
uint32_t g_table_count = 0, g_table_room = 0;

// Each thread remembers the slot of the tape it used last, so a run of records into one command
// buffer skips the linear search.
thread_local VkCommandBuffer t_cached_cmd = VK_NULL_HANDLE;
thread_local uint32_t t_cached_index = 0;

CmdTape *tape_find(VkCommandBuffer cmd) {
    std::lock_guard guard(g_table_lock);
    if (t_cached_cmd == cmd && t_cached_index < g_table_count && g_table[t_cached_index]->cmd == cmd)
        return g_table[t_cached_index];
    uint32_t at = 0;
    while (at < g_table_count && g_table[at]->cmd != cmd) at++;
    if (at == g_table_count) {
        if (g_table_count == g_table_room) {
            uint32_t more = g_table_room ? g_table_room * 2 : 64;
            g_table = static_cast<CmdTape **>(grow(g_table, (size_t)more * sizeof(CmdTape *)));
            g_table_room = more;
        }
        CmdTape *fresh = static_cast<CmdTape *>(calloc(1, sizeof(CmdTape)));
        if (!fresh) out_of_memory();
        fresh->cmd = cmd;
        g_table[g_table_count++] = fresh;
    }
    t_cached_cmd = cmd;
    t_cached_index = at;
    return g_table[at];
}

// ---- Records -----------------------------------------------------------------------------------

TapeOp *append(TapeOp **ops, uint32_t *count, uint32_t *capacity) {
    // Capacity goes 0, 1024, 2048 and so on. Growth may move the array, so the returned pointer is
    // good only until the next append to the same array, and the record may still hold old bytes
    // that the caller has to overwrite.
    if (*count == *capacity) {
        uint32_t more = *capacity ? *capacity * 2 : 1024;
        *ops = static_cast<TapeOp *>(grow(*ops, (size_t)more * sizeof(TapeOp)));
        *capacity = more;
    }
    return &(*ops)[(*count)++];
}

// Room for `need` more bytes at the blob's used size (16 when empty); returns where
// they go.
uint32_t blob_reserve(uint8_t **blob, uint32_t *used, uint32_t *room, size_t need) {
    // Offset 0 is kept free to mean no snapshot, hence the start at 16. Nothing is marked as used
    // here: the caller advances *used once its bytes are in, and has to reread *blob, which may
    // have moved.
    uint32_t at = *used ? *used : 16;
    size_t end = (size_t)at + need;
    if (end > 0xFFFFFFF0u) out_of_memory();
    if (end > *room) {
        // Growth overshoots to keep reallocations rare: 1,000 bytes in an empty blob end at 1,016
        // and ask for 67,568. The clamp keeps the result within the 32-bit offsets used for
        // snapshots.
        size_t want = end * 2 + 65536;
        if (want > 0xFFFFFFF0u) want = 0xFFFFFFF0u;
        *blob = static_cast<uint8_t *>(grow(*blob, want));
        memset(*blob + *room, 0, want - *room);
        *room = (uint32_t)want;
    }
    return at;
}

// ---- Shadows -------------------------------------------------------------------------------------

struct SetRecord {
    GuestRecord rec;
    TapeSet set;
};

struct LayoutRecord {
    GuestRecord rec;
    TapeLayout layout;
    // What the layout declares, kept or not: a write runs on into the next binding
    // by these counts, as on the device, and what lands in a binding not kept is
    // dropped rather than shifted into the next one.
    uint32_t declared[TAPE_BINDINGS];
};

// Guards the contents of every shadow: descriptor updates, set copies and snapshots
// may run on different guest threads.
std::mutex g_shadow_lock;

// Returns the handle's existing record or registers a new one, in both cases with a hold the
// caller must release. An existing record keeps its old contents, so the callers clear it under
// g_shadow_lock before filling it.
template <typename R> R *shadow_make(uint64_t handle, uint32_t kind) {
    R *r = static_cast<R *>(vk_guest_hold(handle, kind));
    if (r) return r;
    r = static_cast<R *>(vk_guest_record_new(kind, sizeof(R)));
    r->rec.refs++; // the caller's hold beside the map's
    vk_guest_put_record(handle, r);
    return r;
}

// Leans on Vulkan's numbering: sampler, combined image sampler, sampled image and storage image
// are 0 to 3, while the input attachment sits apart at 10. A bare sampler counts as an image type
// because it is passed through pImageInfo too.
bool image_type(uint32_t type) {
    return type <= VK_DESCRIPTOR_TYPE_STORAGE_IMAGE || type == VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT;
}

bool texel_type(uint32_t type) {
    return type == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER || type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER;
}

bool buffer_type(uint32_t type) {
    return type >= VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER && type <= VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC;
}

// The next slot by the rule for consecutive bindings: false past binding 3.
bool next_slot(const LayoutRecord &layout, uint32_t *binding, uint32_t *element) {
    // With declared counts 2, 0, 3, element 2 of binding 0 becomes element 0 of binding 1, which
    // holds nothing, and so element 0 of binding 2. The caller keeps adding to `element`, and the
    // carry is settled here before each use.
    while (*binding < TAPE_BINDINGS && *element >= layout.declared[*binding]) {
        *element -= layout.declared[*binding];
        (*binding)++;
    }
    return *binding < TAPE_BINDINGS;
}

bool kept(const LayoutRecord &layout, uint32_t binding) { return layout.layout.counts[binding] != 0; }

// Tells a movie picture by its shape: one 8-bit channel, at least 1,280 pixels wide, exactly 16:9.
// 1280 x 720 passes because 1280 * 9 and 720 * 16 are both 11,520; the 64-bit products can't
// overflow. A view or image without a record is no movie.
bool movie_view(VkImageView view) {
    GuestImageView *v = static_cast<GuestImageView *>(vk_guest_hold((uint64_t)view, GUEST_KIND_VIEW));
    if (!v) return false;
    const GuestImage *i = v->image_rec;
    bool movie = i && i->format == VK_FORMAT_R8_UNORM && i->width >= 1280 &&
                 (uint64_t)i->width * 9 == (uint64_t)i->height * 16;
    vk_guest_release(v);
    return movie;
}

// ---- Frame ----------------------------------------------------------------------------------------

std::mutex g_frame_lock;
// g_frame_lock covers the two pointers and the tape being filled. The handed tape is read without
// it, which works because submissions write only through g_filling.
FrameTape g_frames[2];
FrameTape *g_filling = &g_frames[0]; // what submissions join into
FrameTape *g_handed = &g_frames[1];  // what the present took

void frame_empty(FrameTape *f) { f->count = f->used = 0; }

// ---- Dump range ------------------------------------------------------------------------------------

struct DumpRange {
    long long first = -1, frames = 0;
};

// Parsed once, on first use. A text of 120:3 selects frames 120, 121 and 122; text that doesn't
// parse or a negative start leaves `first` at -1, which means no dump.
const DumpRange &dump_range() {
    static const DumpRange r = [] {
        DumpRange d;
        const char *v = env_text("VXRECOMP_TAPE_DUMP");
        long long a = 0, b = 0;
        if (v && sscanf(v, "%lld:%lld", &a, &b) == 2 && a >= 0) {
            d.first = a;
            d.frames = b;
        }
        return d;
    }();
    return r;
}

} // namespace

// ---- Taping ------------------------------------------------------------------------------------------

namespace {
std::atomic<int> g_override{-1};
}

void tape_override(int on) { g_override.store(on < 0 ? -1 : on ? 1 : 0, std::memory_order_relaxed); }

bool tape_on(void) {
    int forced = g_override.load(std::memory_order_relaxed);
    if (forced >= 0) return forced == 1;
    return between_on() || dump_range().first >= 0;
}

void tape_begin(VkCommandBuffer cmd) {
    CmdTape *t = tape_find(cmd);
    // Empties the tape of the last recording and keeps its memory. Snapshot offsets handed out
    // before this point are void afterwards, because the blob fills from 16 again.
    t->count = 0;
    t->used = 0;
}

TapeOp *tape_op(VkCommandBuffer cmd, uint32_t kind) {
    CmdTape *t = tape_find(cmd);
    TapeOp *op = append(&t->ops, &t->count, &t->capacity);
    op->kind = kind;
    return op;
}

// ---- Shadows ---------------------------------------------------------------------------------------

void tape_layout_made(VkDescriptorSetLayout layout, const VkDescriptorSetLayoutCreateInfo *info) {
    if (!layout) return;
    LayoutRecord *r = shadow_make<LayoutRecord>((uint64_t)layout, GUEST_KIND_TAPE_LAYOUT);
    {
        std::lock_guard guard(g_shadow_lock);
        memset(&r->layout, 0, sizeof r->layout);
        memset(r->declared, 0, sizeof r->declared);
        for (uint32_t i = 0; info && info->pBindings && i < info->bindingCount; i++) {
            const VkDescriptorSetLayoutBinding &b = info->pBindings[i];
            // The count is recorded before the limits are tested. A binding with more than
            // TAPE_ELEMENTS descriptors thus still takes its share in next_slot, while its entry
            // in `counts` stays 0 and its descriptors are dropped.
            if (b.binding < TAPE_BINDINGS) r->declared[b.binding] = b.descriptorCount;
            if (b.binding >= TAPE_BINDINGS || b.descriptorCount > TAPE_ELEMENTS) {
                rt_log("[tape] a descriptor set layout past what's kept (binding %u, %u descriptors)\n", b.binding,
                       b.descriptorCount);
                continue;
            }
            r->layout.counts[b.binding] = b.descriptorCount;
        }
    }
    vk_guest_release(r);
}

void tape_set_made(VkDescriptorSet set, VkDescriptorSetLayout layout) {
    if (!set) return;
    SetRecord *r = shadow_make<SetRecord>((uint64_t)set, GUEST_KIND_TAPE_SET);
    {
        std::lock_guard guard(g_shadow_lock);
        memset(&r->set, 0, sizeof r->set);
        r->set.layout = (uint64_t)layout;
    }
    vk_guest_release(r);
}

namespace {

// A set's shadow and its layout's, both held; false (nothing held) when either is
// missing.
bool hold_pair(VkDescriptorSet set, SetRecord **s, LayoutRecord **l) {
    *s = static_cast<SetRecord *>(vk_guest_hold((uint64_t)set, GUEST_KIND_TAPE_SET));
    *l = nullptr;
    if (!*s) return false;
    *l = static_cast<LayoutRecord *>(vk_guest_hold((*s)->set.layout, GUEST_KIND_TAPE_LAYOUT));
    if (*l) return true;
    vk_guest_release(*s);
    *s = nullptr;
    return false;
}

void release_pair(SetRecord *s, LayoutRecord *l) {
    vk_guest_release(l);
    vk_guest_release(s);
}

} // namespace

void tape_set_write(const VkWriteDescriptorSet *write) {
    if (!write || write->descriptorCount == 0 || write->dstBinding >= TAPE_BINDINGS) return;
    uint32_t type = (uint32_t)write->descriptorType;
    // Inline uniform blocks and the like count bytes, not descriptors: not kept.
    if (!image_type(type) && !texel_type(type) && !buffer_type(type)) return;
    SetRecord *s;
    LayoutRecord *l;
    if (!hold_pair(write->dstSet, &s, &l)) return;
    {
        std::lock_guard guard(g_shadow_lock);
        uint32_t binding = write->dstBinding, element = write->dstArrayElement;
        // `element` advances even past descriptors that are dropped, so each entry of the write
        // keeps its place. Running past the last tracked binding ends the loop, as nothing later
        // could land in one.
        for (uint32_t i = 0; i < write->descriptorCount; i++, element++) {
            if (!next_slot(*l, &binding, &element)) break;
            if (!kept(*l, binding)) continue;
            TapeBinding &b = s->set.bindings[binding];
            b.type = type;
            // The count is the highest element written plus one, not the number of writes: writing
            // element 3 first gives 4, with elements 0 to 2 still as cleared.
            if (b.count < element + 1) b.count = element + 1;
            // The type says which array holds the descriptor: Vulkan ignores the others,
            // so they may point anywhere.
            TapeDescriptor &d = b.descriptors[element];
            // Cleared whole first, so nothing of a descriptor of another kind stays behind, and an
            // element whose array pointer is null is left as zeros.
            memset(&d, 0, sizeof d);
            if (image_type(type) && write->pImageInfo) d.image = write->pImageInfo[i];
            else if (buffer_type(type) && write->pBufferInfo) d.buffer = write->pBufferInfo[i];
            else if (texel_type(type) && write->pTexelBufferView) d.texel = write->pTexelBufferView[i];
        }
    }
    release_pair(s, l);
}

void tape_set_copied(const VkCopyDescriptorSet *copy) {
    if (!copy || copy->descriptorCount == 0 || copy->srcBinding >= TAPE_BINDINGS) return;
    SetRecord *ss, *ds;
    LayoutRecord *sl, *dl;
    if (!hold_pair(copy->srcSet, &ss, &sl)) return;
    if (!hold_pair(copy->dstSet, &ds, &dl)) {
        release_pair(ss, sl);
        return;
    }
    {
        std::lock_guard guard(g_shadow_lock);
        // A copy within one set reads what it already wrote, as on the device.
        uint32_t sb = copy->srcBinding, se = copy->srcArrayElement;
        uint32_t db = copy->dstBinding, de = copy->dstArrayElement;
        for (uint32_t i = 0; i < copy->descriptorCount; i++, se++, de++) {
            // Source and destination keep separate cursors, since their layouts may break the same
            // run at different places. With source counts 2, 2 and destination counts 1, 3, the
            // second descriptor goes from binding 0 element 1 to binding 1 element 0.
            if (!next_slot(*sl, &sb, &se) || !next_slot(*dl, &db, &de)) break;
            const TapeBinding &from = ss->set.bindings[sb];
            if (!kept(*sl, sb) || !kept(*dl, db) || se >= from.count) continue;
            TapeBinding &to = ds->set.bindings[db];
            to.type = from.type;
            if (to.count < de + 1) to.count = de + 1;
            to.descriptors[de] = from.descriptors[se];
        }
    }
    release_pair(ds, dl);
    release_pair(ss, sl);
}

// Takes no lock: tape_set_movie_of and tape_set_copy call it on a live shadow with g_shadow_lock
// held. Only combined image samplers are looked at, and one movie view is enough.
bool tape_set_movie(const TapeSet *set) {
    if (!set) return false;
    for (uint32_t b = 0; b < TAPE_BINDINGS; b++) {
        const TapeBinding &binding = set->bindings[b];
        if (binding.type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) continue;
        for (uint32_t e = 0; e < binding.count && e < TAPE_ELEMENTS; e++)
            if (binding.descriptors[e].image.imageView && movie_view(binding.descriptors[e].image.imageView))
                return true;
    }
    return false;
}

bool tape_set_movie_of(VkDescriptorSet set) {
    SetRecord *s = static_cast<SetRecord *>(vk_guest_hold((uint64_t)set, GUEST_KIND_TAPE_SET));
    if (!s) return false;
    bool movie;
    {
        std::lock_guard guard(g_shadow_lock);
        movie = tape_set_movie(&s->set);
    }
    vk_guest_release(s);
    return movie;
}

// ---- Snapshots ---------------------------------------------------------------------------------------

uint32_t tape_set_copy(VkCommandBuffer cmd, VkDescriptorSet set) {
    // Freezes the set as it is at this call, so that later updates to it don't reach what was
    // recorded. The result is an offset into the command buffer's blob; 0 means no set, no shadow
    // or no layout.
    if (!set) return 0;
    SetRecord *s = static_cast<SetRecord *>(vk_guest_hold((uint64_t)set, GUEST_KIND_TAPE_SET));
    if (!s) return 0;
    uint32_t at = 0;
    {
        std::lock_guard guard(g_shadow_lock);
        if (s->set.layout) {
            uint32_t entries = 0;
            for (const TapeBinding &b : s->set.bindings) entries += b.count;
            // The table's lock is taken inside g_shadow_lock here and inside g_frame_lock in
            // tape_submit. tape_find takes no further lock and must go on taking none, or the
            // order could form a cycle.
            CmdTape *t = tape_find(cmd);
            at = blob_reserve(&t->blob, &t->used, &t->room, sizeof(SetSnapshot) + (size_t)entries * sizeof(SetEntry));
            SetSnapshot head = {};
            head.layout = s->set.layout;
            head.count = entries;
            head.movie = tape_set_movie(&s->set) ? 1 : 0;
            memcpy(t->blob + at, &head, sizeof head);
            SetEntry *out = reinterpret_cast<SetEntry *>(t->blob + at + sizeof head);
            for (uint32_t b = 0; b < TAPE_BINDINGS; b++)
                for (uint32_t e = 0; e < s->set.bindings[b].count; e++) {
                    SetEntry entry = {};
                    entry.binding = (uint8_t)b;
                    entry.element = (uint8_t)e;
                    entry.type = (uint8_t)s->set.bindings[b].type;
                    entry.descriptor = s->set.bindings[b].descriptors[e];
                    memcpy(out++, &entry, sizeof entry);
                }
            t->used = at + (uint32_t)(sizeof head + (size_t)entries * sizeof(SetEntry));
        }
    }
    vk_guest_release(s);
    return at;
}

// ---- Frame -----------------------------------------------------------------------------------------------

void tape_submit(uint32_t count, const VkSubmitInfo *submits) {
    if (!submits) return;
    // The lock is held for the whole submission, so its command buffers land together in one
    // frame, in submission order, even if a present comes meanwhile.
    std::lock_guard guard(g_frame_lock);
    FrameTape *f = g_filling;
    for (uint32_t s = 0; s < count; s++)
        for (uint32_t c = 0; submits[s].pCommandBuffers && c < submits[s].commandBufferCount; c++) {
            CmdTape *t = tape_find(submits[s].pCommandBuffers[c]);
            uint32_t placed = 0;
            if (t->used) {
                placed = blob_reserve(&f->blob, &f->used, &f->room, t->used);
                memcpy(f->blob + placed, t->blob, t->used);
                // The frame's blob takes each tape's bytes whole, its unused first 16 included,
                // and rounds up to 16: 100 bytes advance it by 112.
                f->used = placed + ((t->used + 15u) & ~15u);
            }
            for (uint32_t i = 0; i < t->count; i++) {
                TapeOp *op = append(&f->ops, &f->count, &f->capacity);
                memcpy(op, &t->ops[i], sizeof *op);
                if (op->kind != TAPE_BIND_DESCRIPTOR_SETS) continue;
                // Offsets were relative to the command buffer's blob and are shifted to the
                // frame's: a snapshot at 16 in a tape placed at 16 ends up at 32. Zero means no
                // snapshot and has to stay zero. The command buffer's own record is untouched, so
                // it can be submitted again.
                for (uint32_t j = 0; j < op->sets.count && j < TAPE_SETS; j++)
                    if (op->sets.snapshot[j]) op->sets.snapshot[j] += placed;
            }
        }
}

namespace {
void dump_frame(const FrameTape *f, unsigned long long frame);
}

FrameTape *tape_present(void) {
    {
        std::lock_guard guard(g_frame_lock);
        FrameTape *taken = g_filling;
        g_filling = g_handed;
        // The tape handed out last time becomes the one to fill, so its former reader must be
        // finished by now. Emptying it here as well covers a present with no tape_done in between.
        frame_empty(g_filling);
        g_handed = taken;
    }
    const DumpRange &r = dump_range();
    uint64_t frame = renderer_present_count();
    // `first` is tested for -1 before its cast to unsigned, and the subtraction comes after the
    // comparison so that it can't wrap. The dump runs outside the lock; submissions already go to
    // the other tape.
    if (r.first >= 0 && frame >= (uint64_t)r.first && frame - (uint64_t)r.first < (uint64_t)(r.frames > 0 ? r.frames : 0))
        dump_frame(g_handed, (unsigned long long)frame);
    return g_handed;
}

void tape_done(void) {
    // To be called when the reader has finished with the tape from tape_present: its records are
    // gone after this, and objects kept for it may be destroyed.
    frame_empty(g_handed);
    tape_keep_sweep_at(renderer_present_count());
}

// ---- Objects the tape names ------------------------------------------------------------------------

namespace {

// An object whose destruction is put off because a tape may still name it. `stamp` is the present
// count at the time it was handed in.
struct Kept {
    VkObjectType type;
    uint64_t handle;
    uint64_t stamp;
};

std::mutex g_kept_lock;
Kept *g_kept = nullptr;
uint32_t g_kept_count = 0, g_kept_room = 0;

// The cases here and in keepable have to match: a type accepted there but absent here would leave
// the queue without being destroyed.
void destroy_kept(const Kept &k) {
    switch (k.type) {
    case VK_OBJECT_TYPE_BUFFER: vkDestroyBuffer(g_vk.dev, (VkBuffer)k.handle, nullptr); break;
    case VK_OBJECT_TYPE_PIPELINE: vkDestroyPipeline(g_vk.dev, (VkPipeline)k.handle, nullptr); break;
    case VK_OBJECT_TYPE_PIPELINE_LAYOUT: vkDestroyPipelineLayout(g_vk.dev, (VkPipelineLayout)k.handle, nullptr); break;
    case VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT:
        vkDestroyDescriptorSetLayout(g_vk.dev, (VkDescriptorSetLayout)k.handle, nullptr);
        break;
    case VK_OBJECT_TYPE_SAMPLER: vkDestroySampler(g_vk.dev, (VkSampler)k.handle, nullptr); break;
    case VK_OBJECT_TYPE_DEVICE_MEMORY: vkFreeMemory(g_vk.dev, (VkDeviceMemory)k.handle, nullptr); break;
    default: break;
    }
}

bool keepable(VkObjectType type) {
    switch (type) {
    case VK_OBJECT_TYPE_BUFFER:
    case VK_OBJECT_TYPE_PIPELINE:
    case VK_OBJECT_TYPE_PIPELINE_LAYOUT:
    case VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT:
    case VK_OBJECT_TYPE_SAMPLER:
    case VK_OBJECT_TYPE_DEVICE_MEMORY: return true;
    default: return false;
    }
}

} // namespace

void tape_keep_sweep_at(uint64_t present_count) {
    std::lock_guard guard(g_kept_lock);
    // Objects in the first pass, memory in the second: a buffer and its memory due at
    // the same present go in that order.
    for (int pass = 0; pass < 2; pass++)
        for (uint32_t i = 0; i < g_kept_count;) {
            Kept &k = g_kept[i];
            // An object handed in at present 100 goes at 108. The second test picks the pass:
            // memory waits for pass 1, everything else goes in pass 0.
            if (k.stamp + 8 > present_count || (k.type == VK_OBJECT_TYPE_DEVICE_MEMORY) != (pass == 1)) {
                i++;
                continue;
            }
            destroy_kept(k);
            // The last entry fills the gap and `i` stays put, so the moved entry is examined next.
            // This shuffles the list, so its order can't be relied on to put a buffer before its
            // memory.
            k = g_kept[--g_kept_count];
        }
}

bool tape_keep(VkObjectType type, uint64_t handle) {
    uint64_t now = renderer_present_count();
    // Sweeps before testing anything, so older objects still get destroyed by later calls after
    // taping is switched off. It takes g_kept_lock itself and so has to come before the guard
    // below.
    tape_keep_sweep_at(now);
    if (!handle || !keepable(type) || !tape_on()) return false;
    std::lock_guard guard(g_kept_lock);
    if (g_kept_count == g_kept_room) {
        uint32_t more = g_kept_room ? g_kept_room * 2 : 64;
        g_kept = static_cast<Kept *>(grow(g_kept, (size_t)more * sizeof(Kept)));
        g_kept_room = more;
    }
    g_kept[g_kept_count++] = {type, handle, now};
    return true;
}

uint32_t tape_kept_count(void) {
    std::lock_guard guard(g_kept_lock);
    return g_kept_count;
}

// ---- Contents and movies ----------------------------------------------------------------------------------

void *tape_ptr_room(VkBuffer buffer, uint64_t offset, uint64_t *room) {
    *room = 0;
    if (!buffer) return nullptr;
    GuestBuffer *b = static_cast<GuestBuffer *>(vk_guest_hold((uint64_t)buffer, GUEST_KIND_BUFFER));
    if (!b) return nullptr;
    GuestMemory *m = static_cast<GuestMemory *>(vk_guest_hold((uint64_t)b->memory, GUEST_KIND_MEMORY));
    void *at = nullptr;
    uint64_t from = 0;
    // Within the mapping only: the guest may map a part of the block.
    if (m && m->ptr && size_add(offset, b->offset, &from) && from >= m->offset && from - m->offset < m->size) {
        // With a mapping of 8,192 bytes from offset 4,096 of the block, a buffer bound at 6,144
        // and an offset of 256 give from = 6,400: the address is 2,304 into the mapping and 5,888
        // bytes remain.
        at = static_cast<uint8_t *>(m->ptr) + (from - m->offset);
        *room = m->size - (from - m->offset);
    }
    vk_guest_release(m);
    vk_guest_release(b);
    return at;
}

void *tape_ptr(VkBuffer buffer, uint64_t offset) {
    uint64_t room;
    return tape_ptr_room(buffer, offset, &room);
}

void tape_movie_view(VkViewport *out, const VkViewport *in) {
    // Works on a copy and writes `out` last, so both pointers may name the same viewport. A shape
    // of 4/3 turns a width of 1,280 at x = 0 into 960 at x = 160; a shape below 1 shrinks the
    // height, and exactly 1 changes nothing.
    VkViewport v = *in;
    float r = picture_shape();
    if (r > 1.0f) v.width = in->width / r;
    else if (r < 1.0f) v.height = in->height * r;
    v.x += (in->width - v.width) * 0.5f;
    v.y += (in->height - v.height) * 0.5f;
    *out = v;
}

uint32_t tape_movie_bars(const VkViewport *outer, const VkViewport *inner, VkClearRect rects[2]) {
    int32_t ol = (int32_t)outer->x, ot = (int32_t)outer->y;
    int32_t or_ = (int32_t)(outer->x + outer->width + 0.5f), ob = (int32_t)(outer->y + outer->height + 0.5f);
    int32_t il = (int32_t)(inner->x + 0.5f), it = (int32_t)(inner->y + 0.5f);
    int32_t ir = (int32_t)(inner->x + inner->width + 0.5f), ib = (int32_t)(inner->y + inner->height + 0.5f);
    auto rect = [](int32_t x, int32_t y, int32_t w, int32_t h) {
        return VkClearRect{{{x, y}, {(uint32_t)w, (uint32_t)h}}, 0, 1};
    };
    // Side bars need at least one pixel on both sides. An outer width of 1,280 with the inner 960
    // at 160 gives 160-pixel bars at x = 0 and x = 1,120. If neither pair fits, 0 is returned and
    // `rects` is left unwritten.
    if (ir < or_ && il > ol && ob > ot) {
        rects[0] = rect(ol, ot, il - ol, ob - ot);
        rects[1] = rect(ir, ot, or_ - ir, ob - ot);
        return 2;
    }
    // Strictly inside: a bar of no height is no rectangle Vulkan accepts.
    if (it > ot && ib < ob && or_ > ol) {
        rects[0] = rect(ol, ot, or_ - ol, it - ot);
        rects[1] = rect(ol, ib, or_ - ol, ob - ib);
        return 2;
    }
    return 0;
}

// Has to be recorded inside a render pass, as vkCmdClearAttachments requires. The other colour
// channels are zero from the initialiser, so setting alpha alone gives opaque black.
int tape_movie_sides(VkCommandBuffer cmd, const VkViewport *outer, const VkViewport *inner) {
    VkClearRect rects[2];
    uint32_t n = tape_movie_bars(outer, inner, rects);
    if (n == 0) return 0;
    VkClearAttachment black = {};
    black.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    black.colorAttachment = 0;
    black.clearValue.color.float32[3] = 1.0f;
    vkCmdClearAttachments(cmd, 1, &black, n, rects);
    return 0;
}

// ---- Dump ---------------------------------------------------------------------------------------------------

namespace {

struct Out {
    FILE *f;
    void bytes(const void *p, size_t n) { fwrite(p, 1, n, f); }
    void u32(uint32_t v) {
        uint8_t b[4];
        wr_le32(b, v);
        bytes(b, 4);
    }
    void u64(uint64_t v) {
        uint8_t b[8];
        wr_le64(b, v);
        bytes(b, 8);
    }
    void f32(float v) {
        uint32_t w;
        memcpy(&w, &v, 4);
        u32(w);
    }
    void zeros(size_t n) {
        static const uint8_t z[256] = {};
        while (n) {
            size_t k = n < sizeof z ? n : sizeof z;
            bytes(z, k);
            n -= k;
        }
    }
};

VkImage pass_target(VkFramebuffer fb) {
    GuestFramebuffer *f = static_cast<GuestFramebuffer *>(vk_guest_hold((uint64_t)fb, GUEST_KIND_FRAMEBUFFER));
    if (!f) return VK_NULL_HANDLE;
    VkImage image = f->attachment_count && f->attachments[0] ? f->attachments[0]->image : VK_NULL_HANDLE;
    vk_guest_release(f);
    return image;
}

// The snapshot at `offset` of the frame's blob, or null when it does not lie whole
// within what the blob holds.
const SetSnapshot *snapshot_at(const FrameTape *f, uint32_t offset) {
    // `count` is read only after the header is known to fit, and the size of the entries is then
    // worked out in 64 bits, so a large count can't wrap past the test.
    if (!offset || !bytes_fit(f->used, offset, sizeof(SetSnapshot))) return nullptr;
    const SetSnapshot *s = reinterpret_cast<const SetSnapshot *>(f->blob + offset);
    if (!bytes_fit(f->used, offset + sizeof(SetSnapshot), (uint64_t)s->count * sizeof(SetEntry))) return nullptr;
    return s;
}

void write_set_slot(Out &o, const FrameTape *f, uint32_t offset) {
    const SetSnapshot *s = snapshot_at(f, offset);
    const SetEntry *entries = s ? reinterpret_cast<const SetEntry *>(s + 1) : nullptr;
    // Every binding gets a type and a count, even with no snapshot, when both are 0, so a slot can
    // be read without a marker of its own. Entries are counted in one pass and written in a second
    // because the count precedes them.
    for (uint32_t b = 0; b < TAPE_BINDINGS; b++) {
        uint32_t type = 0, n = 0;
        for (uint32_t i = 0; s && i < s->count; i++)
            if (entries[i].binding == b) {
                type = entries[i].type;
                n++;
            }
        o.u32(type);
        o.u32(n);
        for (uint32_t i = 0; s && i < s->count; i++) {
            const SetEntry &e = entries[i];
            if (e.binding != b) continue;
            if (image_type(e.type)) {
                o.u64((uint64_t)e.descriptor.image.imageView);
                continue;
            }
            if (texel_type(e.type)) { // a buffer view: no contents of its own to read
                o.u64((uint64_t)e.descriptor.texel);
                // The zero offset and length give a buffer view the same 20-byte head as a plain
                // buffer.
                o.u64(0);
                o.u32(0);
                continue;
            }
            const VkDescriptorBufferInfo &d = e.descriptor.buffer;
            uint64_t room = 0;
            const void *at = tape_ptr_room(d.buffer, d.offset, &room);
            // At most 4,096 bytes are dumped, and never more than the mapping has left.
            // VK_WHOLE_SIZE is the largest 64-bit value, so it too is cut to 4,096 and then to the
            // room. Without a mapping the room is 0 and so is the length.
            uint64_t length = d.range < 4096 ? d.range : 4096;
            if (length > room) length = room;
            o.u64((uint64_t)d.buffer);
            o.u64(d.offset);
            o.u32((uint32_t)length);
            if (at) o.bytes(at, length);
        }
    }
}

void dump_frame(const FrameTape *f, unsigned long long frame) {
    char path[64];
    snprintf(path, sizeof path, "build/tape_%llu.bin", frame);
    // Asked for by name, so its folder is made when missing (in the data root, the
    // program's current folder), as for the screenshots.
    mkdir("build", 0755);
    FILE *file = fopen(path, "wb");
    if (!file) return;
    Out o{file};
    uint32_t pass = 0;
    VkImage target = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkViewport viewport = {};
    uint8_t push[256] = {};
    const TapeOp *vertex = nullptr;
    VkBuffer index_buffer = VK_NULL_HANDLE;
    VkDeviceSize index_offset = 0;
    uint32_t slots[8] = {};
    for (uint32_t i = 0; i < f->count; i++) {
        const TapeOp &op = f->ops[i];
        switch (op.kind) {
        case TAPE_BEGIN_RENDER_PASS:
            pass++;
            target = pass_target(op.pass.info.framebuffer);
            break;
        case TAPE_BIND_PIPELINE: pipeline = op.pipeline.pipeline; break;
        case TAPE_BIND_DESCRIPTOR_SETS:
            for (uint32_t j = 0; j < op.sets.count && j < TAPE_SETS && op.sets.first + j < 8; j++)
                slots[op.sets.first + j] = op.sets.snapshot[j];
            break;
        case TAPE_BIND_VERTEX_BUFFERS: vertex = &op; break;
        case TAPE_BIND_INDEX_BUFFER:
            index_buffer = op.index.buffer;
            index_offset = op.index.offset;
            break;
        case TAPE_PUSH_CONSTANTS:
            // An update that would run past the 256 bytes, or that is larger than a record can
            // hold, is skipped whole. The sum is taken in 64 bits so that a large offset can't
            // wrap into range.
            if ((uint64_t)op.push.offset + op.push.size <= sizeof push && op.push.size <= TAPE_PUSH_BYTES)
                memcpy(push + op.push.offset, op.push.bytes, op.push.size);
            break;
        case TAPE_SET_VIEWPORT: viewport = op.viewport; break;
        case TAPE_DRAW:
        case TAPE_DRAW_INDEXED: {
            o.bytes("DRAW", 4);
            o.u32(pass);
            o.u64((uint64_t)target);
            o.u64((uint64_t)pipeline);
            o.u32(op.draw.count);
            o.u32(op.draw.instances);
            o.u32(op.draw.first);
            o.u32(op.draw.first_instance);
            o.u32((uint32_t)op.draw.vertex_offset);
            const float v[6] = {viewport.x, viewport.y, viewport.width, viewport.height, viewport.minDepth,
                                viewport.maxDepth};
            for (float x : v) o.f32(x);
            o.bytes(push, sizeof push);
            uint32_t n = vertex ? (vertex->vertex.count < TAPE_VERTEX_BUFFERS ? vertex->vertex.count : TAPE_VERTEX_BUFFERS) : 0;
            o.u32(n);
            o.u32(op.kind == TAPE_DRAW_INDEXED ? 1 : 0);
            for (uint32_t j = 0; j < n; j++) {
                o.u64((uint64_t)vertex->vertex.buffers[j]);
                o.u64(vertex->vertex.offsets[j]);
                uint64_t room = 0;
                const void *at = tape_ptr_room(vertex->vertex.buffers[j], vertex->vertex.offsets[j], &room);
                // Each vertex buffer takes exactly 256 bytes of contents in the file: with 100
                // bytes of room, 100 are copied and 156 zeros follow; without a mapping all 256
                // are zeros.
                size_t take = room < 256 ? (size_t)room : 256;
                if (at) o.bytes(at, take);
                o.zeros(256 - (at ? take : 0));
            }
            o.u64((uint64_t)index_buffer);
            o.u64(index_offset);
            for (uint32_t slot = 0; slot < 4; slot++) write_set_slot(o, f, slots[slot]);
            break;
        }
        case TAPE_COPY_IMAGE:
            o.bytes("COPY", 4);
            o.u64((uint64_t)op.copy.source);
            o.u64((uint64_t)op.copy.destination);
            break;
        default: break;
        }
    }
    fclose(file);
    rt_log("[tape] frame %llu: %u operations -> %s\n", frame, f->count, path);
}

} // namespace
