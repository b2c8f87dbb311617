// The Wii view (virtual objects over the game's own, read byte by byte) and the set
// runtime that judges the type-22 achievements over it with rcheevos.
#include "achievements/ach_wii.h"
#include "achievements/ach_earned.h"
#include "achievements/ach_table.h"
#include "achievements/ra.h"
#include "env.h"
#include "input/game.h"
#include "layout.h"
#include "log.h"
#include "plat.h"

#include <rcheevos/rc_error.h>
#include <rcheevos/rc_runtime.h>
#include <rcheevos/rc_runtime_types.h>
#include <stdlib.h>
#include <string.h>

namespace {

// ---- Virtual objects --------------------------------------------------------------
struct WiiViewObject {
    const WiiViewType *type;
    int parent;                 // -1: the root
    uint32_t wii_offset;        // of the pointer field within the parent
    const WiiViewField *field;  // the pointer field
    uint32_t host_element;      // the element's host offset within the parent
    // The object's place in the view, without the 0x80000000 that pointer fields add. It stays the
    // same for the object's life, even when the host object behind it changes.
    uint32_t base;
    uint64_t host;
    // 0 in a new object, which differs from s_stamp's first value of 1, so the first use resolves
    // it.
    uint32_t stamp;
};

// The 256 bytes between the root's end and the first base keep the first object's negative
// offsets, down to 0xB00000, clear of the root.
constexpr uint32_t k_first_base = 0xB00100, k_window_end = 0x1000000, k_root_end = 0xB00000;
// A guest pointer found in an object is followed only below the window's last page.
constexpr uint64_t k_pointer_hi = 0x773FFFF000ull;

// Entries are only appended, until ach_wii_reset drops them all. A parent is made before its
// children, so its index is smaller and resolve's walk up the parents ends.
WiiViewObject s_objects[WII_OBJECTS];
int s_object_count;
uint32_t s_next_base = k_first_base;
uint32_t s_stamp = 1;
struct Unmapped {
    const WiiViewType *type;
    uint32_t offset;
};
Unmapped s_unmapped[WII_UNMAPPED_KEPT];
int s_unmapped_kept;
uint32_t s_unmapped_count;
const WiiViewType *s_root_override[2];

const WiiViewType *root_of(int game) {
    int g = game ? 1 : 0;
    if (s_root_override[g]) return s_root_override[g];
    return g ? &k2_root : &k1_root;
}

// The whole range must lie in committed guest memory: the dummies (1, 4096 + i) and
// a damaged object's pointers never reach a host read.
bool host_read(uint64_t address, void *out, size_t length) {
    // The length is compared with what is left of the window instead of being added to the
    // address, so a huge length can't wrap past the test.
    if (address < GUEST_WINDOW_LO || address >= GUEST_WINDOW_HI || length > GUEST_WINDOW_HI - address) return false;
    return plat_is_committed(address, length) && plat_peek(reinterpret_cast<const void *>(address), out, length);
}

uint64_t resolve(int j);

// An object is known by its path (parent, offset, pointer field), not by its host address: when
// the game puts another object behind the same pointer, the set still sees the same Wii address.
// Returns -1 when the table or the address window is full or the field has no child type; the
// pointer then reads as 0.
int find_or_make(const WiiViewType *type, int parent, uint32_t wii_offset, const WiiViewField *field,
                 uint32_t host_element) {
    for (int i = 0; i < s_object_count; i++) {
        const WiiViewObject &o = s_objects[i];
        if (o.parent == parent && o.wii_offset == wii_offset && o.field == field) return i;
    }
    if (s_object_count >= WII_OBJECTS || !type) return -1;
    // Rounds up so that at least 256 bytes stay free after the object for the next one's negative
    // offsets. A size of 0x40 gives a step of 0x200: the next object's reach starts at +0x100.
    uint32_t step = (type->wii_size + 511u) & ~255u;
    if (type->wii_size > k_window_end || step > k_window_end - s_next_base) return -1;
    WiiViewObject &o = s_objects[s_object_count];
    o = WiiViewObject{type, parent, wii_offset, field, host_element, s_next_base, 0, 0};
    s_next_base += step;
    return s_object_count++;
}

// Follows the pointer chain from the root down, at most once per stamp for each object. A parent
// that resolves to 0 makes everything under it 0 as well.
uint64_t resolve(int j) {
    WiiViewObject &o = s_objects[j];
    if (o.stamp == s_stamp) return o.host;
    uint64_t host = 0;
    if (o.parent < 0) {
        // The root has no host address, so only a getter can supply an object directly under it.
        host = o.field->getter ? o.field->getter(o.host_element) : 0;
    } else {
        uint64_t parent = resolve(o.parent);
        // A getter takes the place of the pointer read. It receives the element's address without
        // host_offset, and its result isn't range-checked, which is what lets the dummies through.
        if (parent && o.field->getter) {
            host = o.field->getter(parent + o.host_element);
        } else if (parent) {
            uint64_t at = parent + o.host_element + o.field->host_offset, value = 0;
            if (at >= GUEST_WINDOW_LO && at < k_pointer_hi && host_read(at, &value, 8) && value >= GUEST_WINDOW_LO &&
                value < k_pointer_hi)
                host = value;
        }
    }
    // A failure is kept too: a pointer found null stays null until the stamp advances.
    o.host = host;
    o.stamp = s_stamp;
    return host;
}

void report_unmapped(const WiiViewType *type, uint32_t h) {
    // The offset is the one within an array element, so the same gap in many elements is reported
    // once while the table has room.
    for (int i = 0; i < s_unmapped_kept; i++)
        if (s_unmapped[i].type == type && s_unmapped[i].offset == h) return;
    if (s_unmapped_kept < WII_UNMAPPED_KEPT) s_unmapped[s_unmapped_kept++] = Unmapped{type, h};
    s_unmapped_count++;
    rt_log("[achievement] the set reads %s +%#x: not mapped (read as 0)\n", type->name, h);
}

// Writes the value in the Wii's big-endian order: 0x1234 at width 2 becomes 12 34. Bytes beyond
// the value's four are 0, since a 32-bit value can't be shifted by 32 or more.
void put_number(uint8_t *out, uint32_t width, uint32_t value) {
    for (uint32_t j = 0; j < width; j++) {
        uint32_t shift = width - 1 - j;
        out[j] = shift < 4 ? (uint8_t)(value >> (8 * shift)) : 0;
    }
}

// Where one byte of the view lies: the object (-1 the root), the element, its field.
struct Place {
    const WiiViewType *type;
    int object;
    uint32_t element, l, h;
    const WiiViewField *field;  // null: the byte is 0
};

bool locate(int game, uint32_t a, Place *at) {
    at->field = nullptr;
    at->object = -1;
    uint32_t offset;
    if (a < 0x10000) {
        // An offset added to a null pointer lands down here, so these reads give 0 without a
        // report. Only the second game's first 8 bytes go to its root, where the disc id is.
        if (!(game && a <= 7)) return false;
        at->type = root_of(game);
        offset = a;
    } else if (a < k_root_end) {
        at->type = root_of(game);
        offset = a;
    } else {
        // Bases rise in order of making and each object's reach (256 bytes before its
        // base to its end) ends before the next one's starts: the last object whose
        // reach starts at or below A is the only one that can hold it.
        int lo = 0, hi = s_object_count;
        // Finds how many objects have a reach starting at or below A. With bases 0xB00100 (size
        // 0x40) and 0xB00300, address 0xB00200 picks the second object at offset -0x100, while
        // 0xB001F0 picks the first, lies past its end and is refused.
        while (lo < hi) {
            int mid = (lo + hi) / 2;
            if ((uint64_t)s_objects[mid].base <= (uint64_t)a + 256) lo = mid + 1;
            else hi = mid;
        }
        if (lo == 0 || (uint64_t)a >= (uint64_t)s_objects[lo - 1].base + s_objects[lo - 1].type->wii_size) return false;
        at->object = lo - 1;
        at->type = s_objects[lo - 1].type;
        // Wraps for an address before the base, in the same way as the negative offsets in the
        // field tables: 0x20 below gives 0xFFFFFFE0.
        offset = a - s_objects[lo - 1].base;
    }
    const WiiViewType *type = at->type;
    at->h = offset;
    at->element = at->l = 0;
    // An array type describes one element, so the offset is split. With strides 20 and 40, offset
    // 24 is element 1, byte 4 within it, and the host element starts at 40.
    if (type->wii_stride) {
        at->element = offset / type->wii_stride;
        at->h = offset % type->wii_stride;
        at->l = at->element * type->host_stride;
    }
    // The unsigned subtraction wraps when the byte lies before the field, so one comparison tests
    // both ends.
    for (int i = 0; i < type->field_count; i++)
        if (at->h - type->fields[i].wii_offset < type->fields[i].width) {
            at->field = &type->fields[i];
            return true;
        }
    // The byte directly after a pointer field gives 0 without a report, unless the loop above
    // found a field there.
    for (int i = 0; i < type->field_count; i++)
        if (type->fields[i].kind == WII_POINTER && type->fields[i].wii_offset + 4 == at->h) return false;
    report_unmapped(type, at->h);
    return false;
}

// The whole field's bytes as the Wii would hold them.
void field_value(const Place &at, uint8_t value[64]) {
    // Everything starts as 0, so a null host, a failed read or a missing child needs no further
    // handling.
    memset(value, 0, 64);
    const WiiViewField *f = at.field;
    uint32_t width = f->width > 64 ? 64 : f->width, l = at.l;
    uint64_t host = at.object >= 0 ? resolve(at.object) : 0;
    uint64_t from = host + l + f->host_offset;
    switch (f->kind) {
    case WII_POINTER: {
        // The element is part of the offset, so each slot of a pointer array gets a virtual object
        // of its own.
        uint32_t within = at.element * at.type->wii_stride + f->wii_offset;
        int child = find_or_make(f->child, at.object, within, f, l);
        // The child keeps its base even while its host is null; the field just reads 0 until the
        // host appears. The first object made shows as 0x80B00100, and locate finds it only once
        // the top bit is taken off.
        if (child >= 0 && resolve(child)) put_number(value, width, 0x80000000u | s_objects[child].base);
        break;
    }
    case WII_COMPUTED:
        // Under the root the getter runs without a host; in other objects a null host silences it.
        // That is why objects made only of computed fields need a non-null dummy host.
        if (f->getter && (host || at.object < 0)) put_number(value, width, (uint32_t)f->getter(at.object < 0 ? l : host + l));
        break;
    case WII_U8: {
        uint8_t v = 0;
        if (host && host_read(from, &v, 1)) put_number(value, width, v);
        break;
    }
    case WII_U16: {
        uint16_t v = 0;
        if (host && host_read(from, &v, 2)) put_number(value, width, v);
        break;
    }
    case WII_U32: {
        uint32_t v = 0;
        if (host && host_read(from, &v, 4)) put_number(value, width, v);
        break;
    }
    case WII_RAW:
        if (host && !host_read(from, value, width)) memset(value, 0, 64);
        break;
    case WII_WORDS:
        if (host && width >= 4) {
            // Each 32-bit word is swapped on its own, so a row of floats keeps its order: 00 00 80
            // 3F (1.0) becomes 3F 80 00 00. Sixteen words fill the 64 bytes of value.
            uint32_t words[16] = {};
            if (host_read(from, words, width / 4 * 4))
                for (uint32_t w = 0; w < width / 4; w++) {
                    uint32_t be = __builtin_bswap32(words[w]);
                    memcpy(value + 4 * w, &be, 4);
                }
        }
        break;
    default: break;
    }
}

// ---- The set runtime --------------------------------------------------------------
struct SetRuntime {
    rc_runtime_t runtime;
    bool active;
    // Matches neither game index, so the first frame of game 0 or 1 makes the runtime.
    int game = -1;
    uint32_t frame;
    uint32_t next_pass;
    // Differs from any count, so the first pass logs its result even when nothing runs.
    int running_logged = -1;
    struct Trace {
        uint32_t id;
        int32_t state;
    } trace[64];
};
SetRuntime s_set;

// rcheevos 10.6 asks for a value of up to 4 bytes; it composes its sizes from memory
// read in address order as little-endian, so the bytes are assembled the same way and
// its big-endian sizes come out right.
unsigned peek(unsigned address, unsigned num_bytes, void *ud) {
    uint8_t bytes[4] = {};
    uint32_t n = num_bytes > 4 ? 4 : num_bytes;
    ach_wii_read(address, bytes, n, ud);
    return (unsigned)bytes[0] | (unsigned)bytes[1] << 8 | (unsigned)bytes[2] << 16 | (unsigned)bytes[3] << 24;
}

void on_event(const rc_runtime_event_t *event) { ach_ra_event(event); }

void activation_pass(int game) {
    int wanted = 0, running = 0, count = ach_count(game);
    for (int i = 0; i < count; i++) {
        // Earned rows are left out of both counts, so running can reach wanted and the slower
        // interval applies.
        if (!ach_list_is_ra(game, i) || ach_earned(game, i)) continue;
        wanted++;
        uint32_t id = ach_info(game, i)->set_id;
        if (rc_runtime_get_achievement(&s_set.runtime, id)) {
            running++;
            continue;
        }
        // The text is this function's to free. Without an id or a text the row stays wanted but
        // not running, and a later pass asks again.
        char *text = id ? ra_definition(id) : nullptr;
        if (!text) continue;
        int rc = rc_runtime_activate_achievement(&s_set.runtime, id, text, nullptr, 0);
        if (rc != RC_OK)
            rt_log("[achievement] %u: the set's conditions couldn't be read (%s)\n", id, rc_error_str(rc));
        else
            running++;
        free(text);
    }
    if (running != s_set.running_logged) {
        rt_log("[achievement] %d of %d run as the set writes them%s\n", running, wanted,
               running < wanted ? " (the rest wait for the set: a RetroAchievements login)" : "");
        s_set.running_logged = running;
    }
    // With everything running the next look is 3600 frames away, a minute at 60 frames a second;
    // otherwise it is 600.
    s_set.next_pass = s_set.frame + (running == wanted ? 3600 : 600);
}

bool tracing() {
    static int on = -1;
    if (on < 0) on = env_defined("VXRECOMP_RA_TRACE") ? 1 : 0;
    return on == 1;
}

void trace(int game) {
    if (s_set.frame % 600 == 0) {
        char scene[32], stage[32];
        int star = 0;
        if (!game_where(scene, stage, &star)) stage[0] = 0;
        rt_log("[achievement] the Wii view: game %d, stage \"%s\", star %d, %u objects, %u unmapped\n", game,
               stage, star, (unsigned)s_object_count, s_unmapped_count);
    }
    // Slots are dealt in row order, so a row keeps its slot while the game stays the same. After a
    // game change the differing id forces a new line. Rows past the 64th aren't traced.
    int slot = 0, count = ach_count(game);
    for (int i = 0; i < count && slot < 64; i++) {
        if (!ach_list_is_ra(game, i)) continue;
        const AchInfo *row = ach_info(game, i);
        rc_trigger_t *t = rc_runtime_get_achievement(&s_set.runtime, row->set_id);
        int32_t state = t ? (int32_t)t->state : -1;
        if (s_set.trace[slot].id != row->set_id || s_set.trace[slot].state != state) {
            rt_log("[achievement] %u (%s): state %d at frame %u\n", row->set_id, row->title, state, s_set.frame);
            s_set.trace[slot].id = row->set_id;
            s_set.trace[slot].state = state;
        }
        slot++;
    }
}

}  // namespace

void ach_wii_frame(void) { s_stamp++; }
uint32_t ach_wii_unmapped(void) { return s_unmapped_count; }

uint64_t ach_wii_host_pointer(int j) { return j < 0 || j >= s_object_count ? 0 : resolve(j); }

uint32_t ach_wii_read(uint32_t address, uint8_t *buffer, uint32_t count, void *) {
    int game = ach_game_now();
    // The bytes of one field in one read share its value: a field is made once.
    Place last = {nullptr, -2, 0, 0, 0, nullptr};
    uint8_t value[64];
    for (uint32_t k = 0; k < count; k++) {
        Place at;
        if (!locate(game, address + k, &at)) {
            buffer[k] = 0;
            continue;
        }
        // The element counts as well, because all elements of an array share one field
        // description.
        if (at.field != last.field || at.object != last.object || at.element != last.element) field_value(at, value);
        last = at;
        uint32_t j = at.h - at.field->wii_offset;
        buffer[k] = j < 64 ? value[j] : 0;
    }
    return count;
}

// Objects already made under the former root stay until ach_wii_reset.
void ach_wii_root_override(int game, const WiiViewType *root) { s_root_override[game ? 1 : 0] = root; }

void ach_wii_reset(void) {
    s_object_count = 0;
    s_next_base = k_first_base;
    s_stamp = 1;
    s_unmapped_kept = 0;
    s_unmapped_count = 0;
    // The runtime's memory must be released before the struct is overwritten, or its pointers
    // would be lost.
    if (s_set.active) rc_runtime_destroy(&s_set.runtime);
    s_set = SetRuntime{};
}

void ach_ra_frame(void) {
    s_set.frame++;
    int game = ach_game_now();
    // The runtime holds one game's triggers at a time. Setting next_pass to 0 makes the new game's
    // rows activate in this same frame.
    if (game != s_set.game) {
        if (s_set.active) rc_runtime_destroy(&s_set.runtime);
        rc_runtime_init(&s_set.runtime);
        s_set.active = true;
        s_set.game = game;
        s_set.next_pass = 0;
    }
    if (s_set.frame >= s_set.next_pass) activation_pass(game);
    // Must come before the conditions run, so that they follow this frame's pointers and not those
    // of the last.
    ach_wii_frame();
    rc_runtime_do_frame(&s_set.runtime, on_event, peek, nullptr, nullptr);
    if (tracing()) trace(game);
}

void ach_ra_reset(void) {
    // Hits gathered so far are dropped, so progress from the former save can't complete a
    // condition in the new one.
    if (s_set.active) rc_runtime_reset(&s_set.runtime);
}

void ach_ra_event(const void *e) {
    const rc_runtime_event_t *event = static_cast<const rc_runtime_event_t *>(e);
    if (!event || event->type != RC_RUNTIME_EVENT_ACHIEVEMENT_TRIGGERED) return;
    int game = ach_game_now(), count = ach_count(game);
    for (int i = 0; i < count; i++) {
        if (ach_info(game, i)->set_id != event->id) continue;
        rt_log("[achievement] the set's conditions are met: %u\n", event->id);
        ach_award(game, i, "the set's conditions");
    }
    // Taken out once triggered; activation_pass brings back only rows that aren't earned.
    if (s_set.active) rc_runtime_deactivate_achievement(&s_set.runtime, event->id);
}
