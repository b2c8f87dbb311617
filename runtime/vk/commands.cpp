// The game's command recording on the host's command buffers. A pass is ended early
// around copies, barriers and query resets (the guest records them inside passes,
// which Vulkan forbids) and begun again through its LOAD twin, so nothing drawn before
// the split is lost; every layout is GENERAL, which is where each guest image lives.
//
// Index: rules | state | render passes | recording | copies and barriers | descriptors

#include "vk/commands.h"

#include "vk/device.h"
#include "vk/guest_call.h"
#include "vk/guest_map.h"
#include "vk/guest_objects.h"
#include "vk/present.h"
#include "vk/prompts.h"
#include "vk/scale.h"
#include "vk/tape.h"
#include "vk/texpack.h"

#include "crash.h"
#include "env.h"
#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---- Rules -------------------------------------------------------------------------------------

VkRect2D vk_scaled_rect(VkRect2D rect, float sx, float sy) {
    // At scale 1 the rect skips the float arithmetic, which can't hold every integer above 2^24.
    if (sx == 1.0f && sy == 1.0f) return rect;
    // The far edges are scaled, not the extent, so neighbours keep sharing an edge.
    int64_t x1 = (int64_t)rect.offset.x + rect.extent.width, y1 = (int64_t)rect.offset.y + rect.extent.height;
    // At scale 1.5, x 1 with width 1 becomes 2 to 3, and its neighbour at x 2 starts at 3: no gap
    // and no overlap, though the widths may differ by a pixel.
    float fx0 = roundf((float)rect.offset.x * sx), fy0 = roundf((float)rect.offset.y * sy);
    float fx1 = roundf((float)x1 * sx), fy1 = roundf((float)y1 * sy);
    VkRect2D out;
    out.offset.x = (int32_t)fx0;
    out.offset.y = (int32_t)fy0;
    out.extent.width = (uint32_t)(int64_t)(fx1 - fx0);
    out.extent.height = (uint32_t)(int64_t)(fy1 - fy0);
    return out;
}

// Reads "frame:step" or "frame:step:last". With fewer than two numbers the rule stays off, and
// without the third, last keeps its large default.
VkHideRule vk_hide_parse(const char *text) {
    VkHideRule r = {0, 0, 1073741824, false};
    if (!text) return r;
    long long f = 0, n = 0, l = 1073741824;
    int got = sscanf(text, "%lld:%lld:%lld", &f, &n, &l);
    // sscanf gives -1 for an empty text, which this test catches too.
    if (got < 2) return r;
    r.frame = f;
    r.step = n;
    r.last = got >= 3 ? l : 1073741824;
    r.on = true;
    return r;
}

// k is the draw's number within its present. The rule moves on with d, the presents since its
// first frame, so one run can search through many draws.
bool vk_hide_draw(const VkHideRule *rule, uint64_t present, uint32_t k) {
    if (!rule->on || rule->step == 0) return false;
    int64_t d = (int64_t)present - rule->frame;
    if (d < 0) return false;
    int64_t n = rule->step;
    // With step 100, the first frame hides draws 0 to 99, the next 100 to 199, and so on: one
    // block per frame.
    if (n > 0) return (int64_t)k < n ? d == 0 : (int64_t)k / n == d;
    // A negative step hides a tail instead: with -100, the frame at d = 3 hides draw 300 and those
    // after it, up to but not including last.
    return -n * d <= (int64_t)k && (int64_t)k < rule->last;
}

// Gives the number of barrier calls for count image barriers, by the same stepping as the
// vkCmdPipelineBarrier handler. The result may exceed room; sizes is filled just as far as room
// goes.
uint32_t vk_barrier_batches(uint32_t count, uint32_t *sizes, uint32_t room) {
    // No image barriers still means one call, since the memory and buffer barriers have to go out.
    if (count == 0) {
        if (room) sizes[0] = 0;
        return 1;
    }
    uint32_t calls = 0;
    for (uint32_t done = 0; done < count; done += VK_BARRIER_BATCH, calls++) {
        uint32_t n = count - done < VK_BARRIER_BATCH ? count - done : VK_BARRIER_BATCH;
        if (calls < room) sizes[calls] = n;
    }
    return calls;
}

// Earlier writes of every stage are made available to later reads and writes of every stage. It
// names no image, so it changes no layout. The pass code calls it with no host pass open.
void vk_full_barrier(VkCommandBuffer cb) {
    VkMemoryBarrier mb = {VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_MEMORY_WRITE_BIT,
                          VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &mb, 0,
                         nullptr, 0, nullptr);
}

// ---- State -------------------------------------------------------------------------------------

namespace {

// One per command buffer, kept in the guest map and found through state_of. View values are held
// in guest units and scaled when they are sent.
struct GuestCmdState {
    GuestRecord rec;
    // What resume needs to begin the pass again: host framebuffer and scaled area, with no clear
    // values and no pNext chain.
    VkRenderPassBeginInfo begin;
    // in_pass is the guest's view and stays 1 through a split; split says that the host's pass is
    // closed meanwhile. A host pass is open when in_pass is 1 and split is 0.
    uint8_t in_pass, split, query_in_pass;
    // The scale from guest to host pixels of the current pass's framebuffer, renewed at each begin
    // of a guest pass.
    float sx, sy;
    VkViewport viewport;
    VkRect2D scissor;
    // Set once the guest has given a value in this recording; until then there is nothing to send
    // again at a new pass.
    uint8_t viewport_set, scissor_set;
    // The stored value has yet to reach the host; view_flush sends it before the next draw and
    // clears the flag.
    uint8_t viewport_pending, scissor_pending;
    // Whether the set last bound at index 1 was found to be a movie's, which changes how the
    // viewport is sent.
    uint8_t movie;
    VkPipeline pipeline;
    // Decided at the begin, so that a command buffer is taped whole or not at all;
    // `taped` outlives the reset: a tape once kept is emptied at every begin, so a
    // recording made with taping off never submits an older recording's records.
    uint8_t taping, taped;
};

// Plain tallies for vk_guest_cmd_stats. Nothing is ordered by them, so relaxed access is enough.
std::atomic<uint64_t> g_passes{0}, g_splits{0};
// Each turns true at the first log of its message, so the message appears once in a run.
std::atomic<bool> g_sample_warned{false}, g_depth_noted{false};

template <typename T> T *arg(GuestCpu *cpu, int i) { return vk_arg<T>(cpu, i); }

[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
void fatal(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    char line[256];
    // A message over 255 characters is cut short, and its closing newline goes with the rest.
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    fputs(line, stderr);
    rt_fatal_trace();
}

// The record is made when a command buffer is first seen, so a handler can ask for it without
// checking for null.
GuestCmdState *state_of(VkCommandBuffer cb) {
    GuestCmdState *s = static_cast<GuestCmdState *>(vk_guest_record((uint64_t)cb, GUEST_KIND_COMMANDS));
    if (s) return s;
    s = static_cast<GuestCmdState *>(vk_guest_record_new(GUEST_KIND_COMMANDS, sizeof(GuestCmdState)));
    // The scale must start at 1: a factor of 0 would shrink a viewport or scissor to nothing.
    s->sx = s->sy = 1.0f;
    vk_guest_put_record((uint64_t)cb, s);
    return s;
}

// ---- Frame dump ----------------------------------------------------------------------------------

struct FrameDump {
    // -1 means no dump; a present count is unsigned and could not be compared with it, hence the
    // sign test in dumping.
    int64_t frame = -1;
    std::atomic<uint32_t> draws{0}, vertices{0}, updates{0};
    VkViewport viewport = {};
    VkRect2D scissor = {};
};

int64_t dump_frame_setting() {
    const char *v = env_text("VXRECOMP_VK_FRAME");
    // Text that is not a number reads as 0 and so selects frame 0.
    return v && *v ? atoll(v) : -1;
}

FrameDump &dump() {
    static FrameDump d;
    // The static initialiser runs once, even with several threads recording, so the setting is
    // read a single time and later changes to it are not seen.
    static bool read = [] {
        d.frame = dump_frame_setting();
        return true;
    }();
    (void)read;
    return d;
}

bool dumping() {
    FrameDump &d = dump();
    // The present count is taken while recording, so the dump shows what is recorded during that
    // frame, whenever it is submitted.
    return d.frame >= 0 && renderer_present_count() == (uint64_t)d.frame;
}

// Called ahead of other dump lines, so that the draws are logged under the state they used. Both
// counters return to zero even when nothing is printed.
void dump_counts() {
    FrameDump &d = dump();
    uint32_t n = d.draws.exchange(0);
    uint32_t v = d.vertices.exchange(0);
    if (n) rt_log("[frame]     %u draws, %u vertices\n", n, v);
}

// Returns out so that it can stand in a log call's arguments; two images in one call need two
// buffers. Just the low 24 bits of the handle are shown, enough to tell images apart in a log.
const char *image_text(VkImage image, char *out, size_t size) {
    const GuestImage *g = static_cast<const GuestImage *>(vk_guest_record((uint64_t)image, GUEST_KIND_IMAGE));
    unsigned long long low = (unsigned long long)((uint64_t)image & 0xFFFFFF);
    if (!g) snprintf(out, size, "%llx ?", low);
    else snprintf(out, size, "%llx %ux%u f%d%s", low, g->width, g->height, (int)g->format, g->linear ? " linear" : "");
    return out;
}

VkImage attachment_image(VkFramebuffer fb, uint32_t i) {
    const GuestFramebuffer *f =
        static_cast<const GuestFramebuffer *>(vk_guest_record((uint64_t)fb, GUEST_KIND_FRAMEBUFFER));
    // A framebuffer without a record, an index past its attachments or past the fourth, and an
    // empty slot all give a null image.
    if (!f || i >= f->attachment_count || i >= 4 || !f->attachments[i]) return VK_NULL_HANDLE;
    return f->attachments[i]->image;
}

// Gets the guest's own begin info, so the sizes in the log are unscaled. Draws counted before this
// pass are printed first.
void dump_pass(const VkRenderPassBeginInfo *bi) {
    dump_counts();
    char a[64], b[64];
    VkImage second = attachment_image(bi->framebuffer, 1);
    rt_log("[frame] pass into %s%s%s, area %d,%d %ux%u, %u clears\n", image_text(attachment_image(bi->framebuffer, 0), a, sizeof a),
           second ? " + " : "", second ? image_text(second, b, sizeof b) : "", bi->renderArea.offset.x,
           bi->renderArea.offset.y, bi->renderArea.extent.width, bi->renderArea.extent.height, bi->clearValueCount);
}

// ---- Draw hiding ------------------------------------------------------------------------------------

struct Hiding {
    VkHideRule rule;
    // A value no real count reaches, so the first draw finds a new present and starts k at 0.
    uint64_t present = ~0ull;
    uint32_t k = 0;
};

Hiding &hiding() {
    static Hiding h = [] {
        Hiding x;
        x.rule = vk_hide_parse(env_text("VXRECOMP_VK_HIDE"));
        return x;
    }();
    return h;
}

// Counts the draws of a present over all command buffers in the order they are recorded, and asks
// vk_hide_draw about each.
bool hide_this_draw(const GuestCmdState *s, uint32_t count) {
    Hiding &h = hiding();
    if (!h.rule.on) return false;
    uint64_t present = renderer_present_count();
    if (present != h.present) {
        h.present = present;
        h.k = 0;
    }
    // k rises for shown draws too; the numbers in the log would otherwise depend on what was
    // hidden.
    uint32_t k = h.k++;
    if (!vk_hide_draw(&h.rule, present, k)) return false;
    rt_log("[hide] frame %llu: draw %u, %u vertices, pipeline %llx\n", (unsigned long long)present, k, count,
           (unsigned long long)(uint64_t)s->pipeline);
    return true;
}

// ---- Splitting and resuming -----------------------------------------------------------------------

void split(VkCommandBuffer cb, GuestCmdState *s) {
    // Does nothing outside a pass or when already split, so a run of copies closes the pass once.
    if (!s->in_pass || s->split) return;
    // The query was begun inside the pass about to end, and Vulkan wants it ended in the same
    // subpass.
    if (s->query_in_pass && !g_sample_warned.exchange(true))
        rt_log("[gvk] a pass split while it counts samples: the count is off\n");
    // The pass has to end first, as the full barrier is not allowed inside it. The barrier then
    // lets the coming copy see what the pass drew.
    vkCmdEndRenderPass(cb);
    vk_full_barrier(cb);
    // in_pass is left at 1: it tells later calls that the guest still believes itself inside the
    // pass.
    s->split = 1;
    g_splits.fetch_add(1, std::memory_order_relaxed);
}

void resume(VkCommandBuffer cb, GuestCmdState *s) {
    if (!s->split) return;
    // What was copied during the split must be visible before the twin loads the attachments, so
    // the barrier goes ahead of the begin.
    vk_full_barrier(cb);
    // vkCreateRenderPass stored the twin under the guest's pass, with null for several subpasses,
    // since beginning again would land in the first subpass.
    VkRenderPass twin = (VkRenderPass)vk_guest_get((uint64_t)s->begin.renderPass);
    if (!twin) fatal("FATAL: a render pass with several subpasses was split\n");
    VkRenderPassBeginInfo bi = s->begin;
    // The twin differs from the pass in its load operations alone, which keeps it compatible with
    // the same framebuffer and pipelines. Viewport and scissor live in the command buffer and
    // survive the change of pass.
    bi.renderPass = twin;
    vkCmdBeginRenderPass(cb, &bi, VK_SUBPASS_CONTENTS_INLINE);
    s->split = 0;
}

void view_flush(VkCommandBuffer cb, GuestCmdState *s) {
    // The draw needs an open pass, and so may the movie's sides below, so resuming comes first.
    resume(cb, s);
    if (s->viewport_pending) {
        // A copy is scaled and the stored viewport stays in guest units; scaling it in place would
        // multiply it again at the next pass.
        VkViewport v = s->viewport;
        // The movie's view is worked out in guest units, so it must come before the scaling.
        if (s->movie) tape_movie_view(&v, &s->viewport);
        v.x *= s->sx;
        v.y *= s->sy;
        v.width *= s->sx;
        v.height *= s->sy;
        vkCmdSetViewport(cb, 0, 1, &v);
        if (s->movie) {
            // The full guest viewport in host pixels, with the whole depth range, goes along with
            // the movie's view inside it.
            VkViewport outer = s->viewport;
            outer.x *= s->sx;
            outer.y *= s->sy;
            outer.width *= s->sx;
            outer.height *= s->sy;
            outer.minDepth = 0.0f;
            outer.maxDepth = 1.0f;
            tape_movie_sides(cb, &outer, &v);
        }
        s->viewport_pending = 0;
    }
    if (s->scissor_pending) {
        // Rounded by edges, so scissors that touch in guest units still touch after scaling.
        VkRect2D r = vk_scaled_rect(s->scissor, s->sx, s->sy);
        vkCmdSetScissor(cb, 0, 1, &r);
        s->scissor_pending = 0;
    }
}

// ---- Render passes -----------------------------------------------------------------------------------

constexpr uint32_t kMaxAttachments = 8, kMaxSubpasses = 4, kMaxReferences = 64;

// Holds the rewritten references of all subpasses. The descriptions point into refs, so the pool
// must outlive both host calls that create a pass.
struct RefPool {
    VkAttachmentReference refs[kMaxReferences];
    uint32_t used = 0;

    const VkAttachmentReference *copy(const VkAttachmentReference *from, uint32_t count) {
        // A missing optional array stays missing: a subpass without depth keeps its null pointer.
        if (!from || count == 0) return from;
        // Compared by subtraction because used + count could wrap for a huge count.
        if (count > kMaxReferences - used) fatal("FATAL: a render pass with too many attachment references\n");
        VkAttachmentReference *to = refs + used;
        for (uint32_t i = 0; i < count; i++) to[i] = {from[i].attachment, VK_IMAGE_LAYOUT_GENERAL};
        used += count;
        return to;
    }
};

// The guest's arguments arrive in the x registers and the result goes back in x[0], widened with
// its sign. The guest's device and allocator are not used.
GVK_HANDLER(vkCreateRenderPass) {
    const VkRenderPassCreateInfo *info = arg<const VkRenderPassCreateInfo>(cpu, 1);
    VkRenderPass *out = arg<VkRenderPass>(cpu, 3);
    if (!info || !out) {
        cpu->x[0] = (uint64_t)(int64_t)VK_ERROR_INITIALIZATION_FAILED;
        return;
    }
    // Checked before the copying, which would otherwise run past the arrays.
    if (info->attachmentCount > kMaxAttachments || info->subpassCount > kMaxSubpasses)
        fatal("FATAL: a render pass with %u attachments, %u subpasses\n", info->attachmentCount, info->subpassCount);
    VkAttachmentDescription atts[kMaxAttachments];
    for (uint32_t i = 0; i < info->attachmentCount && info->pAttachments; i++) {
        atts[i] = info->pAttachments[i];
        // The host may lack the guest's format, so the pass has to name the one used in its place.
        atts[i].format = vk_guest_format(atts[i].format);
        // Even an attachment the guest would discard is stored: if the pass is split, the twin has
        // to load it back.
        atts[i].storeOp = atts[i].stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
        atts[i].initialLayout = atts[i].finalLayout = VK_IMAGE_LAYOUT_GENERAL;
    }
    VkSubpassDescription subs[kMaxSubpasses];
    RefPool pool;
    for (uint32_t i = 0; i < info->subpassCount && info->pSubpasses; i++) {
        subs[i] = info->pSubpasses[i];
        subs[i].pInputAttachments = pool.copy(subs[i].pInputAttachments, subs[i].inputAttachmentCount);
        subs[i].pColorAttachments = pool.copy(subs[i].pColorAttachments, subs[i].colorAttachmentCount);
        // Vulkan gives the resolve array the length of the colour array, so the colour count
        // serves for both.
        subs[i].pResolveAttachments = pool.copy(subs[i].pResolveAttachments, subs[i].colorAttachmentCount);
        subs[i].pDepthStencilAttachment = pool.copy(subs[i].pDepthStencilAttachment, 1);
    }
    VkRenderPassCreateInfo ci = *info;
    ci.pAttachments = info->pAttachments ? atts : nullptr;
    ci.pSubpasses = info->pSubpasses ? subs : nullptr;
    VkRenderPass pass = VK_NULL_HANDLE;
    VkResult r = vkCreateRenderPass(g_vk.dev, &ci, nullptr, &pass);
    if (r != VK_SUCCESS) {
        cpu->x[0] = (uint64_t)(int64_t)r;
        return;
    }
    VkRenderPass twin = VK_NULL_HANDLE;
    // Several subpasses get no twin; such a pass works until something splits it.
    if (info->subpassCount == 1) {
        // ci already points at atts, so changing the load operations in place is enough to
        // describe the twin.
        for (uint32_t i = 0; i < info->attachmentCount && info->pAttachments; i++)
            atts[i].loadOp = atts[i].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        r = vkCreateRenderPass(g_vk.dev, &ci, nullptr, &twin);
        if (r != VK_SUCCESS) {
            // The guest is told the pass failed, so it must not stay made.
            vkDestroyRenderPass(g_vk.dev, pass, nullptr);
            cpu->x[0] = (uint64_t)(int64_t)r;
            return;
        }
    }
    // resume and vkDestroyRenderPass find the twin under the pass's handle. It is stored before
    // the handle is given to the guest.
    vk_guest_put((uint64_t)pass, (uint64_t)twin);
    *out = pass;
    cpu->x[0] = (uint64_t)(int64_t)VK_SUCCESS;
}

GVK_HANDLER(vkDestroyRenderPass) {
    VkRenderPass pass = (VkRenderPass)cpu->x[1];
    if (!pass) return;
    // Taking the entry also removes it, so a later pass with the same handle value can't find a
    // dead twin.
    VkRenderPass twin = (VkRenderPass)vk_guest_take((uint64_t)pass);
    if (twin) vkDestroyRenderPass(g_vk.dev, twin, nullptr);
    vkDestroyRenderPass(g_vk.dev, pass, nullptr);
}

// ---- Recording ---------------------------------------------------------------------------------------

GVK_HANDLER(vkBeginCommandBuffer) {
    VkCommandBuffer cb = (VkCommandBuffer)cpu->x[0];
    GuestCmdState *s = state_of(cb);
    GuestRecord rec = s->rec;
    uint8_t taped = s->taped;
    // Nothing of the last recording may leak in: no open pass, stored view or movie flag. The
    // map's record header and the taped flag are carried over it by hand.
    memset(s, 0, sizeof *s);
    s->rec = rec;
    s->sx = s->sy = 1.0f;
    s->taping = tape_on() ? 1 : 0;
    s->taped = taped | s->taping;
    // Emptied before the host's begin, so the tape and the command buffer start together.
    if (s->taped) tape_begin(cb);
    cpu->x[0] = (uint64_t)(int64_t)vkBeginCommandBuffer(cb, arg<const VkCommandBufferBeginInfo>(cpu, 1));
}

GVK_HANDLER(vkCmdBeginRenderPass) {
    VkCommandBuffer cb = (VkCommandBuffer)cpu->x[0];
    const VkRenderPassBeginInfo *info = arg<const VkRenderPassBeginInfo>(cpu, 1);
    if (!info) return;
    GuestCmdState *s = state_of(cb);
    if (s->taping) {
        TapeOp *op = tape_op(cb, TAPE_BEGIN_RENDER_PASS);
        // The tape gets the guest's framebuffer and unscaled area. Clear values are copied into
        // the op and the pointers dropped, since the guest's memory may change after this call;
        // those beyond the tape's room are left out.
        op->pass.info = *info;
        op->pass.info.pNext = nullptr;
        op->pass.info.pClearValues = nullptr;
        if (op->pass.info.clearValueCount > TAPE_CLEAR_VALUES) op->pass.info.clearValueCount = TAPE_CLEAR_VALUES;
        if (!info->pClearValues) op->pass.info.clearValueCount = 0;
        for (uint32_t i = 0; i < op->pass.info.clearValueCount; i++) op->pass.clear[i] = info->pClearValues[i];
    }
    s->in_pass = 1;
    s->split = 0;
    s->query_in_pass = 0;
    VkRenderPassBeginInfo host = *info;
    // Gives the framebuffer to draw into and sets sx and sy, which the area, viewport and scissor
    // of this pass then follow.
    host.framebuffer = vk_scale_framebuffer(info->framebuffer, &s->sx, &s->sy);
    if (s->sx != 1.0f || s->sy != 1.0f) host.renderArea = vk_scaled_rect(info->renderArea, s->sx, s->sy);
    // No clear values are kept: the twin loads everything, and a clear on resuming would wipe what
    // was drawn.
    s->begin = {info->sType, nullptr, info->renderPass, host.framebuffer, host.renderArea, 0, nullptr};
    // The scale may differ from the last pass, so a view already sent has to be sent again. One
    // the guest has not set is left alone.
    s->viewport_pending = s->viewport_set;
    s->scissor_pending = s->scissor_set;
    g_passes.fetch_add(1, std::memory_order_relaxed);
    if (dumping()) dump_pass(info);
    vkCmdBeginRenderPass(cb, &host, (VkSubpassContents)cpu->x[2]);
}

GVK_HANDLER(vkCmdEndRenderPass) {
    VkCommandBuffer cb = (VkCommandBuffer)cpu->x[0];
    GuestCmdState *s = state_of(cb);
    if (s->taping) tape_op(cb, TAPE_END_RENDER_PASS);
    // After a split with no draw following, the host's pass is closed already, and it is not begun
    // again just to be ended.
    if (s->in_pass && !s->split) {
        vkCmdEndRenderPass(cb);
        // Puts the pass's writes ahead of whatever is recorded next, such as a draw that samples
        // the target.
        vk_full_barrier(cb);
    }
    s->in_pass = 0;
    s->split = 0;
}

// Both draw calls end here. count is the vertex or index count and serves the dump and the hide
// log; the draw itself reads the registers.
void draw_common(GuestCpu *cpu, uint32_t count, bool indexed) {
    VkCommandBuffer cb = (VkCommandBuffer)cpu->x[0];
    GuestCmdState *s = state_of(cb);
    // Comes before the host's draw because the pass may be split and the viewport or scissor may
    // still be waiting.
    view_flush(cb, s);
    if (dump().frame >= 0 && dumping()) {
        dump().draws.fetch_add(1, std::memory_order_relaxed);
        dump().vertices.fetch_add(count, std::memory_order_relaxed);
    }
    if (s->taping) {
        TapeOp *op = tape_op(cb, indexed ? TAPE_DRAW_INDEXED : TAPE_DRAW);
        op->draw.count = (uint32_t)cpu->x[1];
        op->draw.instances = (uint32_t)cpu->x[2];
        op->draw.first = (uint32_t)cpu->x[3];
        // vkCmdDrawIndexed's vertex offset comes before its first instance.
        op->draw.first_instance = (uint32_t)cpu->x[indexed ? 5 : 4];
        op->draw.vertex_offset = indexed ? (int32_t)cpu->x[4] : 0;
    }
    // Stands after the taping, so a hidden draw is missing from the host's commands but not from
    // the tape.
    if (hide_this_draw(s, count)) return;
    if (indexed)
        vkCmdDrawIndexed(cb, (uint32_t)cpu->x[1], (uint32_t)cpu->x[2], (uint32_t)cpu->x[3], (int32_t)cpu->x[4],
                         (uint32_t)cpu->x[5]);
    else
        vkCmdDraw(cb, (uint32_t)cpu->x[1], (uint32_t)cpu->x[2], (uint32_t)cpu->x[3], (uint32_t)cpu->x[4]);
}

GVK_HANDLER(vkCmdDraw) { draw_common(cpu, (uint32_t)cpu->x[1], false); }
GVK_HANDLER(vkCmdDrawIndexed) { draw_common(cpu, (uint32_t)cpu->x[1], true); }

GVK_HANDLER(vkCmdBindPipeline) {
    VkCommandBuffer cb = (VkCommandBuffer)cpu->x[0];
    GuestCmdState *s = state_of(cb);
    if (s->taping) tape_op(cb, TAPE_BIND_PIPELINE)->pipeline.pipeline = (VkPipeline)cpu->x[2];
    // Kept for the hide log, which names the pipeline of a hidden draw.
    s->pipeline = (VkPipeline)cpu->x[2];
    vkCmdBindPipeline(cb, (VkPipelineBindPoint)cpu->x[1], (VkPipeline)cpu->x[2]);
}

GVK_HANDLER(vkCmdBindDescriptorSets) {
    VkCommandBuffer cb = (VkCommandBuffer)cpu->x[0];
    uint32_t first = (uint32_t)cpu->x[3], count = (uint32_t)cpu->x[4], offsets = (uint32_t)cpu->x[6];
    const VkDescriptorSet *sets = arg<const VkDescriptorSet>(cpu, 5);
    // With no array there is nothing to read, so the snapshot loop and the movie test below are
    // skipped.
    if (!sets) count = 0;
    GuestCmdState *s = state_of(cb);
    if (s->taping) {
        // The tape has a fixed number of set slots and keeps no dynamic offsets, so with taping on
        // either one is fatal rather than dropped.
        if (count > TAPE_SETS || offsets) fatal("FATAL: %u descriptor sets bound at once, %u offsets\n", count, offsets);
        TapeOp *op = tape_op(cb, TAPE_BIND_DESCRIPTOR_SETS);
        op->sets.first = first;
        op->sets.count = count;
        // Snapshotted now: the game may write into the set later in the frame.
        for (uint32_t i = 0; i < count; i++) op->sets.snapshot[i] = tape_set_copy(cb, sets[i]);
    }
    // True when the bound range covers set 1: first 0 with count 2 finds it at sets[1], first 1 at
    // sets[0]. The sum is 64 bits wide so that it can't wrap.
    if (first <= 1 && first + (uint64_t)count > 1) {
        uint8_t movie = tape_set_movie_of(sets[1 - first]) ? 1 : 0;
        // Entering or leaving a movie changes the host's viewport though the guest set none, so
        // the stored one is sent again.
        if (movie != s->movie) s->viewport_pending = s->viewport_set;
        s->movie = movie;
    }
    vkCmdBindDescriptorSets((VkCommandBuffer)cpu->x[0], (VkPipelineBindPoint)cpu->x[1], (VkPipelineLayout)cpu->x[2],
                            (uint32_t)cpu->x[3], (uint32_t)cpu->x[4], arg<const VkDescriptorSet>(cpu, 5),
                            (uint32_t)cpu->x[6], arg<const uint32_t>(cpu, 7));
}

GVK_HANDLER(vkCmdBindIndexBuffer) {
    if (state_of((VkCommandBuffer)cpu->x[0])->taping) {
        TapeOp *op = tape_op((VkCommandBuffer)cpu->x[0], TAPE_BIND_INDEX_BUFFER);
        op->index.buffer = (VkBuffer)cpu->x[1];
        op->index.offset = cpu->x[2];
        op->index.type = (uint32_t)cpu->x[3];
    }
    vkCmdBindIndexBuffer((VkCommandBuffer)cpu->x[0], (VkBuffer)cpu->x[1], cpu->x[2], (VkIndexType)cpu->x[3]);
}

GVK_HANDLER(vkCmdBindVertexBuffers) {
    if (state_of((VkCommandBuffer)cpu->x[0])->taping) {
        uint32_t count = (uint32_t)cpu->x[2];
        const VkBuffer *buffers = arg<const VkBuffer>(cpu, 3);
        const VkDeviceSize *offsets = arg<const VkDeviceSize>(cpu, 4);
        // Checked before the op is made, as the copy loop would run past its arrays.
        if (count > TAPE_VERTEX_BUFFERS) fatal("FATAL: %u vertex buffers bound at once\n", count);
        TapeOp *op = tape_op((VkCommandBuffer)cpu->x[0], TAPE_BIND_VERTEX_BUFFERS);
        op->vertex.first = (uint32_t)cpu->x[1];
        // If either array is missing, the op records no buffers.
        op->vertex.count = buffers && offsets ? count : 0;
        for (uint32_t i = 0; i < op->vertex.count; i++) {
            op->vertex.buffers[i] = buffers[i];
            op->vertex.offsets[i] = offsets[i];
        }
    }
    vkCmdBindVertexBuffers((VkCommandBuffer)cpu->x[0], (uint32_t)cpu->x[1], (uint32_t)cpu->x[2],
                           arg<const VkBuffer>(cpu, 3), arg<const VkDeviceSize>(cpu, 4));
}

GVK_HANDLER(vkCmdPushConstants) {
    if (state_of((VkCommandBuffer)cpu->x[0])->taping) {
        uint32_t size = (uint32_t)cpu->x[4];
        const void *values = arg<const void>(cpu, 5);
        if (size > TAPE_PUSH_BYTES) fatal("FATAL: %u bytes of push constants\n", size);
        TapeOp *op = tape_op((VkCommandBuffer)cpu->x[0], TAPE_PUSH_CONSTANTS);
        op->push.layout = (VkPipelineLayout)cpu->x[1];
        op->push.stages = (uint32_t)cpu->x[2];
        op->push.offset = (uint32_t)cpu->x[3];
        // Without values the op has size 0, so its bytes are not taken for real ones.
        op->push.size = values ? size : 0;
        if (values) memcpy(op->push.bytes, values, size);
    }
    vkCmdPushConstants((VkCommandBuffer)cpu->x[0], (VkPipelineLayout)cpu->x[1], (VkShaderStageFlags)cpu->x[2],
                       (uint32_t)cpu->x[3], (uint32_t)cpu->x[4], arg<const void>(cpu, 5));
}

// Nothing is sent to the host here. The scale depends on the pass and the movie view on the bound
// set, and both may still change before the draw. One viewport is kept, the first of the array.
GVK_HANDLER(vkCmdSetViewport) {
    const VkViewport *v = arg<const VkViewport>(cpu, 3);
    if (!v || cpu->x[2] == 0) return;
    GuestCmdState *s = state_of((VkCommandBuffer)cpu->x[0]);
    if (s->taping) tape_op((VkCommandBuffer)cpu->x[0], TAPE_SET_VIEWPORT)->viewport = *v;
    s->viewport = *v;
    s->viewport_set = s->viewport_pending = 1;
    if (dumping()) {
        // Printed even when the viewport is unchanged, so the draws are grouped by the guest's
        // calls.
        dump_counts();
        FrameDump &d = dump();
        // Compared with the last one logged, not the last one set in this command buffer, to keep
        // repeats out of the log.
        if (memcmp(&d.viewport, v, sizeof *v) != 0) {
            d.viewport = *v;
            rt_log("[frame]     viewport %g,%g %gx%g depth %g..%g\n", v->x, v->y, v->width, v->height, v->minDepth,
                   v->maxDepth);
        }
    }
}

// Held back like the viewport, and scaled by view_flush once the pass is known.
GVK_HANDLER(vkCmdSetScissor) {
    const VkRect2D *r = arg<const VkRect2D>(cpu, 3);
    if (!r || cpu->x[2] == 0) return;
    GuestCmdState *s = state_of((VkCommandBuffer)cpu->x[0]);
    if (s->taping) tape_op((VkCommandBuffer)cpu->x[0], TAPE_SET_SCISSOR)->scissor = *r;
    s->scissor = *r;
    s->scissor_set = s->scissor_pending = 1;
    if (dumping()) {
        FrameDump &d = dump();
        if (memcmp(&d.scissor, r, sizeof *r) != 0) {
            // Here the counts are printed on a change alone, so an unchanged scissor doesn't break
            // up a group of draws.
            dump_counts();
            d.scissor = *r;
            rt_log("[frame]     scissor %d,%d %ux%u\n", r->offset.x, r->offset.y, r->extent.width, r->extent.height);
        }
    }
}

GVK_HANDLER(vkCmdBeginQuery) {
    VkCommandBuffer cb = (VkCommandBuffer)cpu->x[0];
    GuestCmdState *s = state_of(cb);
    // A query the guest begins inside a pass must begin inside the host's pass too, so a split one
    // is reopened first.
    resume(cb, s);
    // Zero for a query begun outside a pass; split then has nothing to warn about.
    s->query_in_pass = s->in_pass;
    vkCmdBeginQuery(cb, (VkQueryPool)cpu->x[1], (uint32_t)cpu->x[2], (VkQueryControlFlags)cpu->x[3]);
}

GVK_HANDLER(vkCmdEndQuery) {
    VkCommandBuffer cb = (VkCommandBuffer)cpu->x[0];
    GuestCmdState *s = state_of(cb);
    // Reopened for the same reason as at the begin: the query has to end where the guest believes
    // it is.
    resume(cb, s);
    s->query_in_pass = 0;
    vkCmdEndQuery(cb, (VkQueryPool)cpu->x[1], (uint32_t)cpu->x[2]);
}

GVK_HANDLER(vkCmdResetQueryPool) {
    VkCommandBuffer cb = (VkCommandBuffer)cpu->x[0];
    // Vulkan allows the reset outside a pass alone. The next draw or query call opens the pass
    // again.
    split(cb, state_of(cb));
    vkCmdResetQueryPool(cb, (VkQueryPool)cpu->x[1], (uint32_t)cpu->x[2], (uint32_t)cpu->x[3]);
}

// ---- Copies and barriers ---------------------------------------------------------------------------

GVK_HANDLER(vkCmdCopyImage) {
    VkCommandBuffer cb = (VkCommandBuffer)cpu->x[0];
    VkImage src = (VkImage)cpu->x[1], dst = (VkImage)cpu->x[3];
    uint32_t count = (uint32_t)cpu->x[5];
    const VkImageCopy *regions = arg<const VkImageCopy>(cpu, 6);
    // First of all, because the scaling calls below record into the same command buffer and the
    // copy must lie outside a pass.
    split(cb, state_of(cb));
    if (dumping()) {
        dump_counts();
        char a[64], b[64];
        if (count && regions)
            rt_log("[frame]   copy %s -> %s, %ux%u at %d,%d -> %d,%d\n", image_text(src, a, sizeof a),
                   image_text(dst, b, sizeof b), regions[0].extent.width, regions[0].extent.height,
                   regions[0].srcOffset.x, regions[0].srcOffset.y, regions[0].dstOffset.x, regions[0].dstOffset.y);
    }
    if (state_of(cb)->taping) {
        TapeOp *op = tape_op(cb, TAPE_COPY_IMAGE);
        op->copy.source = src;
        op->copy.destination = dst;
        // The tape keeps the first region, or an empty one when there is none; the host's copy
        // below gets them all.
        op->copy.region = count && regions ? regions[0] : VkImageCopy{};
    }
    GuestImage *from = static_cast<GuestImage *>(vk_guest_record((uint64_t)src, GUEST_KIND_IMAGE));
    GuestImage *to = static_cast<GuestImage *>(vk_guest_record((uint64_t)dst, GUEST_KIND_IMAGE));
    // A copy from a linear image to one that is not linear is taken as a texture upload, and the
    // prompt and texture pack code gets to see it before the copy is recorded.
    if (from && to && from->linear && !to->linear) {
        vk_prompts_upload(from, to, regions);
        vk_texpack_upload(from, to, regions);
    }
    // The scaling calls bracket the copy: the source's goes before it is read, the destination's
    // after it is written. Swapping them would hand over stale pixels.
    vk_scale_copy_from(cb, src);
    vkCmdCopyImage(cb, src, VK_IMAGE_LAYOUT_GENERAL, dst, VK_IMAGE_LAYOUT_GENERAL, count, regions);
    vk_scale_copy_to(cb, dst);
}

GVK_HANDLER(vkCmdCopyImageToBuffer) {
    VkCommandBuffer cb = (VkCommandBuffer)cpu->x[0];
    VkImage src = (VkImage)cpu->x[1];
    uint32_t count = (uint32_t)cpu->x[4];
    const VkBufferImageCopy *regions = arg<const VkBufferImageCopy>(cpu, 5);
    // Judged by the first region's aspect. The exchange comes last in the test, so copies of
    // colour don't use up the single log line.
    if (count && regions && (regions[0].imageSubresource.aspectMask & VK_IMAGE_ASPECT_DEPTH_BIT) &&
        !g_depth_noted.exchange(true))
        rt_log("[gvk] the game reads its depth buffer back%s\n",
               vk_guest_format(VK_FORMAT_D24_UNORM_S8_UINT) != VK_FORMAT_D24_UNORM_S8_UINT
                   ? ": in the wrong format on this GPU"
                   : "");
    split(cb, state_of(cb));
    if (dumping() && count && regions) {
        dump_counts();
        char a[64];
        rt_log("[frame]   read back %s, %ux%u at %d,%d\n", image_text(src, a, sizeof a), regions[0].imageExtent.width,
               regions[0].imageExtent.height, regions[0].imageOffset.x, regions[0].imageOffset.y);
    }
    // Has to come before the read, as in vkCmdCopyImage. There is no second call, since the
    // destination is a buffer.
    vk_scale_copy_from(cb, src);
    vkCmdCopyImageToBuffer(cb, src, VK_IMAGE_LAYOUT_GENERAL, (VkBuffer)cpu->x[3], count, regions);
}

GVK_HANDLER(vkCmdPipelineBarrier) {
    VkCommandBuffer cb = (VkCommandBuffer)cpu->x[0];
    // The ninth and tenth arguments lie on the guest's stack.
    const uint64_t *stack = reinterpret_cast<const uint64_t *>(cpu->sp);
    uint32_t image_count = (uint32_t)stack[0];
    const VkImageMemoryBarrier *images = reinterpret_cast<const VkImageMemoryBarrier *>(stack[1]);
    // Inside a pass a barrier would need a matching self-dependency, so the pass is closed first.
    split(cb, state_of(cb));
    // The guest's stages are widened, not replaced, so the barrier waits for at least what was
    // asked. The access masks pass unchanged.
    VkPipelineStageFlags src = (VkPipelineStageFlags)cpu->x[1] | VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    VkPipelineStageFlags dst = (VkPipelineStageFlags)cpu->x[2] | VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    VkDependencyFlags deps = (VkDependencyFlags)cpu->x[3];
    uint32_t memory_count = (uint32_t)cpu->x[4], buffer_count = (uint32_t)cpu->x[6];
    const VkMemoryBarrier *memory = arg<const VkMemoryBarrier>(cpu, 5);
    const VkBufferMemoryBarrier *buffers = arg<const VkBufferMemoryBarrier>(cpu, 7);
    // The tape notes that a barrier stood here, without its contents.
    if (state_of(cb)->taping) tape_op(cb, TAPE_PIPELINE_BARRIER);
    if (!images) image_count = 0;
    // Memory and buffer barriers need no rewriting and go out in one call.
    if (image_count == 0) {
        vkCmdPipelineBarrier(cb, src, dst, deps, memory_count, memory, buffer_count, buffers, 0, nullptr);
        return;
    }
    // The rewritten barriers lie on the stack in a fixed array, so a long list is sent in several
    // calls and the guest's own array is not touched.
    VkImageMemoryBarrier batch[VK_BARRIER_BATCH];
    for (uint32_t done = 0; done < image_count; done += VK_BARRIER_BATCH) {
        uint32_t n = image_count - done < VK_BARRIER_BATCH ? image_count - done : VK_BARRIER_BATCH;
        for (uint32_t i = 0; i < n; i++) {
            batch[i] = images[done + i];
            // An old layout of UNDEFINED would let the driver discard the pixels, so it becomes
            // GENERAL. PREINITIALIZED is kept, because it preserves what the CPU wrote before the
            // first transition.
            if (batch[i].oldLayout != VK_IMAGE_LAYOUT_PREINITIALIZED) batch[i].oldLayout = VK_IMAGE_LAYOUT_GENERAL;
            batch[i].newLayout = VK_IMAGE_LAYOUT_GENERAL;
            // Turns a change of queue family into a plain barrier.
            batch[i].srcQueueFamilyIndex = batch[i].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        }
        // The memory and buffer barriers go with the first batch; later batches would just repeat
        // them.
        bool first = done == 0;
        vkCmdPipelineBarrier(cb, src, dst, deps, first ? memory_count : 0, first ? memory : nullptr,
                             first ? buffer_count : 0, first ? buffers : nullptr, n, batch);
    }
}

// ---- Descriptors ---------------------------------------------------------------------------------------

bool is_image_type(VkDescriptorType t) {
    // The types whose info carries a view and a layout. A plain sampler also uses pImageInfo, but
    // Vulkan ignores both fields there, so it can pass unchanged.
    return t == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER || t == VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE ||
           t == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE || t == VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT;
}

// Reused by every update of this thread: nothing is allocated once it has grown.
template <typename T> struct Scratch {
    T *items = nullptr;
    size_t room = 0;
    ~Scratch() { free(items); }
    // Returns room for at least need items, or null if nothing was ever needed. Growing may move
    // the block, so earlier pointers into it die. realloc moves raw bytes, which suits the plain
    // Vulkan structs kept here.
    T *fit(size_t need) {
        if (need <= room) return items;
        // The slack of 64 spares small growth: a need of 10 makes room for 74, and a later 70 fits
        // as it is.
        size_t want = need + 64;
        T *grown = static_cast<T *>(realloc(items, want * sizeof(T)));
        if (!grown) fatal("FATAL: out of memory\n");
        items = grown;
        room = want;
        return items;
    }
};

// One pair per thread, so threads that update sets at the same time share no memory and need no
// lock.
thread_local Scratch<VkWriteDescriptorSet> t_writes;
thread_local Scratch<VkDescriptorImageInfo> t_infos;

GVK_HANDLER(vkUpdateDescriptorSets) {
    uint32_t write_count = (uint32_t)cpu->x[1];
    const VkWriteDescriptorSet *writes = arg<const VkWriteDescriptorSet>(cpu, 2);
    if (!writes) write_count = 0;
    if (dumping()) {
        uint32_t n = dump().updates.fetch_add(1) + 1;
        const VkWriteDescriptorSet *w = write_count ? writes : nullptr;
        rt_log("[frame] update %d: %u writes, first set %llx binding %u type %d count %u\n", (int)n, write_count,
               w ? (unsigned long long)((uint64_t)w->dstSet & 0xFFFFFF) : 0ull, w ? w->dstBinding : 0u,
               w ? (int)w->descriptorType : 0, w ? w->descriptorCount : 0u);
    }
    uint32_t copy_count = (uint32_t)cpu->x[3];
    const VkCopyDescriptorSet *copies = arg<const VkCopyDescriptorSet>(cpu, 4);
    // The tape's view of the sets is updated from the guest's writes, before the views are
    // exchanged for scaled ones. Writes go before copies, the order in which Vulkan applies them.
    for (uint32_t i = 0; i < write_count; i++) tape_set_write(&writes[i]);
    for (uint32_t i = 0; copies && i < copy_count; i++) tape_set_copied(&copies[i]);
    size_t infos_needed = 0;
    // The total is needed up front: growing infos during the loop below could move it and leave
    // earlier writes pointing at freed memory.
    for (uint32_t i = 0; i < write_count; i++)
        if (is_image_type(writes[i].descriptorType) && writes[i].pImageInfo) infos_needed += writes[i].descriptorCount;
    VkWriteDescriptorSet *copy = t_writes.fit(write_count);
    VkDescriptorImageInfo *infos = t_infos.fit(infos_needed);
    size_t used = 0;
    for (uint32_t i = 0; i < write_count; i++) {
        copy[i] = writes[i];
        // Buffer and other writes keep the guest's pointers, which stay valid for the length of
        // this call.
        if (!is_image_type(writes[i].descriptorType) || !writes[i].pImageInfo) continue;
        for (uint32_t j = 0; j < writes[i].descriptorCount; j++) {
            VkDescriptorImageInfo ii = writes[i].pImageInfo[j];
            ii.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
            // The set must point at the view that the scaled passes draw into, where there is one;
            // a null view is left null.
            if (ii.imageView) ii.imageView = vk_scale_view(ii.imageView);
            infos[used + j] = ii;
        }
        // Each write gets its own stretch of infos: counts of 2 and 3 take items 0 to 1 and 2 to
        // 4.
        copy[i].pImageInfo = infos + used;
        used += writes[i].descriptorCount;
    }
    vkUpdateDescriptorSets(g_vk.dev, write_count, copy, copy_count, copies);
}

} // namespace

// Either pointer may be null. The two totals are read one after the other, so they may be a pass
// or so apart while another thread records.
void vk_guest_cmd_stats(uint64_t *passes, uint64_t *splits) {
    if (passes) *passes = g_passes.load(std::memory_order_relaxed);
    if (splits) *splits = g_splits.load(std::memory_order_relaxed);
}
