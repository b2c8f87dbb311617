// The Wii view's content: the descriptor trees of the two games, their getters, the
// actor table and the Wii build's stage order. The Wii addresses, host offsets, the
// disc id, actor names and their values here are placeholders that the demo title
// matches; the games' own are made from their Wii and Switch builds.
#include "achievements/ach_table.h"
#include "achievements/ach_wii.h"
#include "input/game.h"
#include "input/state.h"
#include "layout.h"

#include <string.h>

namespace {

// Has the same value as the bound in ach_wii.cpp; a change to one needs the other, or the getters
// and the view would accept different pointers.
constexpr uint64_t k_pointer_hi = 0x773FFFF000ull;
// A made-up host address for the stage records, which have no host array behind them. It is
// non-null, so the computed fields run, and element i reaches its getter as 4096 + i.
constexpr uint32_t k_array_base = 4096;
constexpr char k_disc_id[4] = {'Q', 'R', 'W', '2'};
// Guest addresses of the globals that the trees start from (0: not known).
constexpr uint64_t k_sys_global = 0, k_value_global = 0;
// Host offsets in the hero's object and the run record.
constexpr uint32_t k_hero_flags = 0x8D0, k_run_words[6] = {0x10, 0x14, 0x18, 0x1C, 0x20, 0x24};

struct ActorRow {
    const char *name;
    uint32_t vtable;
};
// Names are matched exactly, case included. A name that isn't listed gets a value made from its
// hash in ach_wii_actor_vtable.
const ActorRow k_actors[25] = {
    {"Tavik", 0x80400000}, {"Dabbo", 0x80400040}, {"Coin", 0x80400080}, {"PurpleCoin", 0x804000C0},
    {"GlintBit", 0x80400100}, {"Star", 0x80400140}, {"GreenStar", 0x80400180}, {"Door", 0x804001C0},
    {"Crate", 0x80400200}, {"Spring", 0x80400240}, {"Goomble", 0x80400280}, {"Flyer", 0x804002C0},
    {"Shell", 0x80400300}, {"Pipe", 0x80400340}, {"Switch", 0x80400380}, {"Platform", 0x804003C0},
    {"Cannon", 0x80400400}, {"Bee", 0x80400440}, {"Cloud", 0x80400480}, {"Boss1", 0x804004C0},
    {"Boss2", 0x80400500}, {"Boss3", 0x80400540}, {"Gate", 0x80400580}, {"Checkpoint", 0x804005C0},
    {"Medal", 0x80400600},
};

// A failed read and a value outside the guest window both come back as 0, so callers have a single
// test for "no object".
uint64_t pointer_at(uint64_t p, uint64_t k) {
    uint64_t v = 0;
    if (!zr_read(p, k, &v, 8)) return 0;
    return v >= GUEST_WINDOW_LO && v < k_pointer_hi ? v : 0;
}

uint32_t u32_at(uint64_t p, uint64_t k) {
    uint32_t v = 0;
    return zr_read(p, k, &v, 4) ? v : 0;
}

// Swaps the nibbles, then the pairs, then neighbouring bits: 0x01 becomes 0x10, 0x40 and at last
// 0x80.
uint8_t reverse_bits(uint8_t b) {
    b = (uint8_t)((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = (uint8_t)((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return (uint8_t)((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// ---- Getters, by role ---------------------------------------------------------------
uint64_t get_disc_id(uint64_t) { return (uint32_t)k_disc_id[0] << 24 | k_disc_id[1] << 16 | k_disc_id[2] << 8 | k_disc_id[3]; }
// Any non-null value will do: it makes the child object present, and the child's own getters
// ignore it or replace it.
uint64_t get_dummy(uint64_t) { return 1; }
// Serves as the host of the chain's links, so the whole chain reads as null while there is no
// hero.
uint64_t get_hero_present(uint64_t) { return zr_tavik() ? 1 : 0; }
uint64_t get_array_base(uint64_t) { return k_array_base; }
uint64_t get_element(uint64_t host) { return (uint32_t)host; }

uint32_t star_flag(uint64_t host, int n) {
    const AchStage *stages = g_ach_content[1].stages;
    // The lower bound is tested before the subtraction, which would wrap below it. Host 4099 is
    // row 3 of the stage table.
    if (host < k_array_base || host - k_array_base >= ACH_STAGES || !stages) return 0;
    return (uint32_t)zr_star_flags(stages[host - k_array_base].name, n) & 0xFF;
}
uint64_t get_star_flag1(uint64_t host) { return star_flag(host, 1); }
uint64_t get_star_flag2(uint64_t host) { return star_flag(host, 2); }
uint64_t get_star_flag3(uint64_t host) { return star_flag(host, 3); }
uint64_t get_play16(uint64_t) { return (uint32_t)zr_play_u16(16) & 0xFFFF; }
uint64_t get_play18(uint64_t) { return (uint32_t)zr_play_u16(18) & 0xFFFF; }
uint64_t get_play20(uint64_t) { return (uint32_t)zr_play_u16(20) & 0xFFFF; }

// The Wii build's stage order is the stage table's; its number and world are u8.
int current_stage(int *star) {
    char scene[32], stage[32];
    int s = 0;
    if (!game_where(scene, stage, &s)) return -1;
    // Set before the stage is looked up, so the star is known even on a stage that the table
    // lacks.
    if (star) *star = s;
    const AchStage *stages = g_ach_content[1].stages;
    for (int i = 0; stages && i < ACH_STAGES; i++)
        if (strcmp(stages[i].name, stage) == 0) return i;
    return -1;
}
uint64_t get_stage_number(uint64_t) {
    int i = current_stage(nullptr);
    // Counts from 1, which leaves 0 to mean that no listed stage is being played.
    return i < 0 ? 0 : (uint32_t)(i + 1);
}
uint64_t get_world(uint64_t) {
    int i = current_stage(nullptr);
    // An index of 0 or more is only returned when the stage table exists, so no null test is
    // needed here.
    return i < 0 ? 0 : (uint32_t)g_ach_content[1].stages[i].world;
}
uint64_t get_star(uint64_t) {
    int star = 0;
    // The result is ignored on purpose: only the star matters, and it stays 0 when the place isn't
    // known.
    current_stage(&star);
    return star < 0 ? 0 : (uint32_t)star;
}

uint32_t run_word(int k) {
    uint64_t record = zr_run_record();
    // Without a run record the first word reads as all ones and the others as 0. A record whose
    // word can't be read gives 0 for each of them.
    if (!record) return k == 0 ? 0xFFFFFFFFu : 0;
    return u32_at(record, k_run_words[k]);
}
uint64_t get_run0(uint64_t) { return run_word(0); }
uint64_t get_run1(uint64_t) { return run_word(1); }
uint64_t get_run2(uint64_t) { return run_word(2); }
uint64_t get_run3(uint64_t) { return run_word(3); }
uint64_t get_run4(uint64_t) { return run_word(4); }
uint64_t get_run5(uint64_t) { return run_word(5); }

uint64_t get_global_value(uint64_t) {
    // Walks global, object and value in turn; a null at any link, or a global address of 0, ends
    // in 0.
    uint64_t a = k_value_global ? pointer_at(k_value_global, 0) : 0;
    uint64_t b = a ? pointer_at(a, 0x10) : 0;
    return b ? u32_at(b, 0x20) : 0;
}
// While the global's address is 0 the root's only pointer is null, so nothing below it in the
// first game's tree can be reached.
uint64_t get_sys(uint64_t) { return k_sys_global ? pointer_at(k_sys_global, 0) : 0; }
uint64_t get_hero(uint64_t) { return zr_tavik(); }

uint32_t hero_byte(uint32_t offset) {
    uint64_t hero = zr_tavik();
    uint8_t b = 0;
    return hero && zr_read(hero, offset, &b, 1) ? b : 0;
}
uint64_t get_flag_bit0(uint64_t) { return hero_byte(k_hero_flags) & 1; }
// The flag is bit 3 in the host's byte but bit 4 in the view's.
uint64_t get_flag_bit3(uint64_t) { return hero_byte(k_hero_flags + 1) & 8 ? 0x10 : 0; }
// Takes the bytes in memory order and mirrors each one, which mirrors the host's little-endian
// 32-bit word as a whole: bytes 01 00 00 00 give 0x80000000.
uint64_t get_reversed_flags(uint64_t) {
    uint32_t v = 0;
    for (int k = 0; k < 4; k++) v = v << 8 | reverse_bits((uint8_t)hero_byte(k_hero_flags + 4 + (uint32_t)k));
    return v;
}
uint64_t get_actor(uint64_t host) { return ach_wii_actor_vtable(host); }

}  // namespace


// Gives 0 when the actor, its name pointer or any byte of the name can't be read. The result
// depends on the name alone, so an actor keeps its value from run to run.
uint32_t ach_wii_actor_vtable(uint64_t actor) {
    uint64_t name_at = actor >= GUEST_WINDOW_LO && actor < k_pointer_hi ? pointer_at(actor, 8) : 0;
    if (!name_at) return 0;
    char name[64] = {};
    // Stops at 63 characters; the zeroed last byte always ends the string, and a longer name is
    // judged by its first 63.
    for (int i = 0; i < 63; i++) {
        // A name may start at any address, so the base is rounded down to 8 and the remainder
        // moves into the offset.
        if (!zr_read(name_at & ~7ull, (name_at & 7) + (uint64_t)i, &name[i], 1)) return 0;
        if (!name[i]) break;
    }
    for (const ActorRow &row : k_actors)
        if (strcmp(row.name, name) == 0) return row.vtable;
    // A 32-bit FNV-1a hash. Its low 20 bits land in 0x8E000000 to 0x8E0FFFFF, apart from the
    // table's values, though two unlisted names can still share one.
    uint32_t hash = 0x811C9DC5u;
    for (const char *p = name; *p; p++) hash = (hash ^ (uint8_t)*p) * 0x01000193u;
    return 0x8E000000u | (hash & 0xFFFFF);
}

// ---- The second game's tree --------------------------------------------------------
extern const WiiViewType k2_tavik, k2_chain1, k2_chain2, k2_chain3, k2_chain4, k2_chain5, k2_select, k2_user,
    k2_records;

// The three position words sit at -0x20 to -0x15, in the 256 bytes that the view keeps free before
// each object.
const WiiViewField k2_tavik_fields[] = {
    {(uint32_t)-0x20, 12, WII_WORDS, 0x40, nullptr, nullptr},  // position, seen from the object's middle
    {0x00, 4, WII_U32, 0x50, nullptr, nullptr},
    {0x04, 2, WII_U16, 0x8D8, nullptr, nullptr},
    {0x06, 1, WII_COMPUTED, 0, nullptr, get_flag_bit0},
    {0x07, 1, WII_COMPUTED, 0, nullptr, get_flag_bit3},
    {0x08, 4, WII_COMPUTED, 0, nullptr, get_reversed_flags},
};
// The field count is written by hand here and in the other types: too small hides the last fields,
// too large reads past the table.
const WiiViewType k2_tavik = {"k2_tavik", 0x40, k2_tavik_fields, 6, 0, 0};
// The last link leads to the real hero object, so from here on the fields are read from guest
// memory.
const WiiViewField k2_chain5_fields[] = {{0x10, 4, WII_POINTER, 0, &k2_tavik, get_hero}};
const WiiViewType k2_chain5 = {"k2_chain5", 0x20, k2_chain5_fields, 1, 0, 0};
const WiiViewField k2_chain4_fields[] = {{0x0C, 4, WII_POINTER, 0, &k2_chain5, get_hero_present}};
const WiiViewType k2_chain4 = {"k2_chain4", 0x20, k2_chain4_fields, 1, 0, 0};
const WiiViewField k2_chain3_fields[] = {{0x08, 4, WII_POINTER, 0, &k2_chain4, get_hero_present}};
const WiiViewType k2_chain3 = {"k2_chain3", 0x20, k2_chain3_fields, 1, 0, 0};
const WiiViewField k2_chain2_fields[] = {{0x04, 4, WII_POINTER, 0, &k2_chain3, get_hero_present}};
const WiiViewType k2_chain2 = {"k2_chain2", 0x20, k2_chain2_fields, 1, 0, 0};
// The path from the root is +0x00, +0x04, +0x08, +0x0C and +0x10 through the five links, then the
// hero. Types are defined from the far end back.
const WiiViewField k2_chain1_fields[] = {{0x00, 4, WII_POINTER, 0, &k2_chain2, get_hero_present}};
const WiiViewType k2_chain1 = {"k2_chain1", 0x20, k2_chain1_fields, 1, 0, 0};
// Reached through get_dummy, so the star can be read even without a hero.
const WiiViewField k2_select_fields[] = {{0x00, 4, WII_COMPUTED, 0, nullptr, get_star}};
const WiiViewType k2_select = {"k2_select", 0x10, k2_select_fields, 1, 0, 0};
const WiiViewField k2_records_fields[] = {
    {0, 1, WII_COMPUTED, 0, nullptr, get_star_flag1},
    {1, 1, WII_COMPUTED, 0, nullptr, get_star_flag2},
    {2, 1, WII_COMPUTED, 0, nullptr, get_star_flag3},
};
// Four view bytes per stage against one host step: view offset 13 is element 3, byte 1, the second
// star flag of host 4099. The fourth byte of each record has no field.
const WiiViewType k2_records = {"k2_records", 4 * ACH_STAGES, k2_records_fields, 3, 4, 1};
const WiiViewField k2_user_fields[] = {
    {0x00, 2, WII_COMPUTED, 0, nullptr, get_play16},
    {0x02, 2, WII_COMPUTED, 0, nullptr, get_play18},
    {0x04, 2, WII_COMPUTED, 0, nullptr, get_play20},
    {0x08, 4, WII_POINTER, 0, &k2_records, get_array_base},
};
const WiiViewType k2_user = {"k2_user", 0x10, k2_user_fields, 4, 0, 0};
// With no host behind the root, only pointers with getters and computed fields can give a value
// here.
const WiiViewField k2_root_fields[] = {
    {0x00, 4, WII_COMPUTED, 0, nullptr, get_disc_id},
    {0x10000, 4, WII_POINTER, 0, &k2_chain1, get_hero_present},
    {0x10010, 4, WII_COMPUTED, 0, nullptr, get_stage_number},
    {0x10014, 1, WII_COMPUTED, 0, nullptr, get_world},
    {0x10020, 4, WII_POINTER, 0, &k2_select, get_dummy},
    {0x10030, 4, WII_COMPUTED, 0, nullptr, get_run0},
    {0x10034, 4, WII_COMPUTED, 0, nullptr, get_run1},
    {0x10038, 4, WII_COMPUTED, 0, nullptr, get_run2},
    {0x1003C, 4, WII_COMPUTED, 0, nullptr, get_run3},
    {0x10040, 4, WII_COMPUTED, 0, nullptr, get_run4},
    {0x10044, 4, WII_COMPUTED, 0, nullptr, get_run5},
    {0x10050, 4, WII_POINTER, 0, &k2_user, get_dummy},
    {0x10060, 4, WII_COMPUTED, 0, nullptr, get_global_value},
};
// The size can stay 0, since locate bounds the root by k_root_end and no virtual object is made
// for it.
const WiiViewType k2_root = {"k2_root", 0, k2_root_fields, 13, 0, 0};

// ---- The first game's tree ----------------------------------------------------------
const WiiViewField k1_actor_fields[] = {
    {0x00, 4, WII_COMPUTED, 0, nullptr, get_actor},
    {0x04, 60, WII_WORDS, 0x20, nullptr, nullptr},
    {0x40, 9, WII_RAW, 0x60, nullptr, nullptr},
};
const WiiViewType k1_actor = {"k1_actor", 0x50, k1_actor_fields, 3, 0, 0};
const WiiViewField k1_objects_fields[] = {{0x00, 4, WII_POINTER, 0, &k1_actor, nullptr}};
// Packs 8-byte host pointers into 4-byte slots: slot 5 is at 20 in the view and at 40 in the host.
const WiiViewType k1_objects = {"k1_objects", 4 * 64, k1_objects_fields, 1, 4, 8};
const WiiViewField k1_category_fields[] = {
    {0x00, 4, WII_POINTER, 0x00, &k1_objects, nullptr},
    {0x04, 4, WII_U32, 0x08, nullptr, nullptr},
};
// Sixteen elements of 20 bytes over host ones of 40: the number in element 2 is at 44 in the view
// and at 88 in the host.
const WiiViewType k1_categories = {"k1_categories", 20 * 16, k1_category_fields, 2, 20, 40};
const WiiViewField k1_list_fields[] = {{0x00, 4, WII_POINTER, 0, &k1_categories, get_element}};
const WiiViewType k1_list = {"k1_list", 0x10, k1_list_fields, 1, 0, 0};
// An actor reached through the pointer at 0x24 and again through the lists shows at two Wii
// addresses, because the view knows objects by path.
const WiiViewField k1_sys_fields[] = {
    {0x00, 32, WII_RAW, 0x10, nullptr, nullptr},
    {0x20, 4, WII_U32, 0x30, nullptr, nullptr},
    {0x24, 4, WII_POINTER, 0x38, &k1_actor, nullptr},
    {0x28, 4, WII_POINTER, 0x40, &k1_list, nullptr},
};
const WiiViewType k1_sys = {"k1_sys", 0x40, k1_sys_fields, 4, 0, 0};
const WiiViewField k1_root_fields[] = {{0x10000, 4, WII_POINTER, 0, &k1_sys, get_sys}};
const WiiViewType k1_root = {"k1_root", 0, k1_root_fields, 1, 0, 0};
