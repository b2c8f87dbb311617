// The game-state readers. The game keeps the save file in play, the stages' stars and
// the hero in its own objects; these follow fixed chains from the scene global and
// give up with a neutral value at the first link that looks wrong, because the game
// rebuilds those objects while it loads and the readers may run at any moment.
#include "input/state.h"

#include "input/content.h"
#include "input/game.h"

#include "env.h"
#include "layout.h"
#include "log.h"

#include <cstdio>
#include <cstring>

namespace {

// Reads the running game's objects out of guest memory and turns them into plain numbers.
// zorrel_look first confirms that a stage is being played, then holder_search walks to the
// save-data holder and keeps its addresses in s_holder. The flag, value, play, bank, stage and
// star readers work from that shared record, so they give 0 until a look has succeeded. The hero,
// run and coin readers keep nothing and walk from the scene global on each call. ach_game_now()
// picks between two object layouts, 0 and 1.
constexpr uint64_t kRuleTop = 0x773FFFFF00ull;

// Offsets on the way to the hero object and inside it. slot is an index into an array of words,
// not a byte offset: 0x14 reads at 0xA0. mode, health and max_health are offsets from the hero
// itself.
struct HeroChain {
    uint32_t link1, slot, link3, mode, health, max_health;
};
// Indexed by ach_game_now().
const HeroChain kHero[2] = {
    {0xC8, 0x14, 0x18, 0x57C, 0x528, 0x588},
    {0x148, 0x15, 0x20, 0x8D8, 0x890, 0x2FC},
};

// Guest addresses found by holder_search, with the bounds for zr_flag and zr_value. holder is 0
// when nothing is found; bank alone may be 0 in a record that is otherwise good.
struct Holder {
    uint64_t holder, flags, values, play, stages, bank;
    uint32_t flag_count, value_count;
};
Holder s_holder;

// Arrays of bytes and 16-bit values are checked for the range only.
bool in_range(uint64_t address, uint64_t length) {
    // The length is compared with the room left, not added to the address, so a huge length cannot
    // wrap round. Eight bytes starting 4 below kRuleTop fail, as 8 > 4.
    return address >= GUEST_WINDOW_LO && address < kRuleTop && length <= kRuleTop - address;
}

// Unlike field, this asks for no alignment, which byte and 16-bit reads at odd places such as star
// + 0x0A need.
template <typename T> bool at(uint64_t address, T *out) {
    *out = 0;
    return in_range(address, sizeof(T)) && game_peek(address, out, sizeof(T));
}

// A refused read and a stored zero both come back as 0. Only p must be a multiple of 8; k may be
// any offset, such as 0x0D.
template <typename T> T field(uint64_t p, uint64_t k) {
    T v = 0;
    zr_read(p, k, &v, sizeof v);
    return v;
}

// The word at p + k, 0 when the rule forbids the read.
uint64_t word(uint64_t p, uint64_t k) { return field<uint64_t>(p, k); }

// Made for && chains: the first link that fails ends the walk, and the outputs after it stay
// unset, so they may be used only when the whole chain held.
bool link(uint64_t p, uint64_t k, uint64_t *out) {
    *out = zr_link(p, k);
    return *out != 0;
}

const GameContent *content() { return game_content(game_info()->id); }

// Clears s_holder first and fills it only at the end from a local copy, so a walk that fails
// halfway leaves an empty record instead of a mixture of old and new addresses.
bool holder_search() {
    s_holder = Holder{};
    int game = ach_game_now();
    const GameContent *row = content();
    if (game < 0 || game > 1 || !row || !zr_ok(row->scene_global, 0)) return false;
    uint64_t a, b, q, d, h;
    if (!link(row->scene_global, 0, &a) || !link(a, 0x18, &b) || !link(b, 0x10, &q) || !link(q, 0x18, &d) ||
        !link(d, 0, &h))
        return false;
    uint64_t s = word(h, 0), values = word(h, 8), play = word(h, 16), stages = word(h, 24);
    const uint64_t *types = row->state_types;
    // The first object may be reached through one wrapper: if its first word is not the expected
    // type, the word at 8 is tried once in its place.
    if (zr_ok(s, 0) && word(s, 0) != types[0]) s = word(s, 8);
    // The first word of each object must equal the type word in the content row. This catches
    // pointers that are readable but lead to some other object.
    if (!zr_ok(s, 0) || word(s, 0) != types[0] || !zr_ok(values, 0) || word(values, 0) != types[1] ||
        !zr_ok(play, 0) || word(play, 0) != types[2] || !zr_ok(stages, 0) || word(stages, 0) != types[3])
        return false;
    uint64_t descriptor = word(s, 8);
    uint64_t flags = word(descriptor, 0);
    if (!guest_in_window(flags)) return false;
    Holder found{};
    found.holder = h;
    found.play = play;
    found.stages = stages;
    found.flags = flags;
    found.flag_count = field<uint32_t>(descriptor, 8);
    found.values = word(values, 8);
    found.value_count = field<uint32_t>(values, 0x10);
    // The bank is optional. The first of 16 slots with the right type word is taken, and finding
    // none does not fail the search.
    uint64_t e = word(q, 0x10);
    if (zr_ok(e, 0))
        for (int i = 0; i < 16; i++) {
            uint64_t slot = word(e, 8 * i);
            if (zr_ok(slot, 0) && word(slot, 0) == types[4]) {
                found.bank = slot;
                break;
            }
        }
    // The limits turn away counts that cannot be real: at most 4095 flags and 1023 values pass.
    if (!found.holder || !found.flags || !found.values || found.flag_count >= 4096 || found.value_count >= 1024)
        return false;
    s_holder = found;
    return true;
}

// The stage record named `stage`, 0 when the stage list has none.
uint64_t stage_record(const char *stage) {
    uint64_t list = s_holder.stages;
    if (!stage || !zr_ok(list, 8)) return 0;
    uint64_t array = word(list, 8);
    int32_t count = field<int32_t>(list, 0x18);
    if (!array || count <= 0) return 0;
    size_t want = strlen(stage);
    // Leaves room in text for the terminator that is compared below.
    if (want > 63) return 0;
    // The cap of 128 bounds the loop when the count is nonsense. An unreadable record is skipped,
    // not taken as the end of the list.
    for (int i = 0; i < count && i < 128; i++) {
        uint64_t record;
        if (!link(array, 8 * (uint64_t)i, &record)) continue;
        uint64_t name = word(record, 0);
        char text[64];
        // One byte more than the name is read, so that a longer name does not match: looking for
        // "A1" in "A10" finds '0' where the terminator must be.
        if (!name || !in_range(name, want + 1) || !game_peek(name, text, want + 1)) continue;
        if (memcmp(text, stage, want) == 0 && text[want] == 0) return record;
    }
    return 0;
}

// "twd2": star record n (1..count) of a stage, 0 when there is none.
uint64_t star_record(const char *stage, int n) {
    if (ach_game_now() != 1 || n < 1) return 0;
    uint64_t record = stage_record(stage);
    if (!record) return 0;
    uint64_t stars = word(record, 0x10);
    int32_t count = field<int32_t>(record, 0x18);
    // The range covers all records up to n, 16 bytes each. For n = 3 that is 48 bytes, and the
    // result is stars + 32.
    if (n > count || !in_range(stars, 16 * (uint64_t)n)) return 0;
    return stars + 16 * (uint64_t)(n - 1);
}

uint64_t names_block() {
    const GameContent *row = content();
    uint64_t scene, names;
    if (!row || !link(row->scene_global, 0, &scene) || !link(scene, 0x48, &names)) return 0;
    return names;
}

uint64_t hero_link1() {
    uint64_t names = names_block(), l1;
    if (!names || !link(names, kHero[ach_game_now()].link1, &l1)) return 0;
    return l1;
}

// The holder last logged. Only the latest is remembered, so returning to an earlier one logs it
// again.
uint64_t s_dumped = 0;

} // namespace

bool zr_ok(uint64_t p, uint64_t k) {
    if (p % 8 != 0 || k > kRuleTop) return false;
    // p + k can wrap round; end >= p catches that. Only the start address is judged here, and
    // zr_read checks the length.
    uint64_t end = p + k;
    return end >= p && end >= GUEST_WINDOW_LO && end < kRuleTop;
}

bool zr_read(uint64_t p, uint64_t k, void *out, size_t length) {
    memset(out, 0, length);
    if (!zr_ok(p, k) || !in_range(p + k, length) || !game_peek(p + k, out, length)) {
        // Clears again, because a failed peek may have filled part of the buffer.
        memset(out, 0, length);
        return false;
    }
    return true;
}

uint64_t zr_link(uint64_t p, uint64_t k) {
    uint64_t v = word(p, k);
    return zr_ok(v, 0) ? v : 0;
}

bool zr_star_counters(const char *stage, int32_t out[16]) {
    for (int j = 0; j < 16; j++) out[j] = 0;
    // The stage is looked up on its own so that true with all zeros (a stage without counts)
    // differs from false (no such stage).
    if (ach_game_now() != 1 || !stage_record(stage)) return false;
    for (int j = 0; j < 16; j++) {
        uint64_t star = star_record(stage, j + 1);
        uint16_t v = 0;
        if (star) at(star + 0x0A, &v);
        out[j] = v;
    }
    return true;
}

bool zorrel_look(uint64_t *id) {
    if (id) *id = 0;
    char scene[32], stage[32];
    int star;
    if (!game_where(scene, stage, &star) || strcmp(scene, "Game") != 0 || !strstr(stage, "Zorrel") ||
        !holder_search()) {
        // Dropping the holder on any failure makes the readers neutral outside a stage, where its
        // addresses may be stale.
        s_holder = Holder{};
        return false;
    }
    uint64_t name = s_holder.holder;
    // Files can share a holder address in game 0, so the byte at 0x48 goes into the top byte,
    // which is 0 in a guest address: holder 0x7100001000 with byte 2 gives 0x0200007100001000.
    if (ach_game_now() == 0) name ^= (uint64_t)field<uint8_t>(s_holder.holder, 0x48) << 56;
    if (id) *id = name;
    zorrel_dump();
    return true;
}

int zr_flag(int i) {
    if (i < 0 || !s_holder.holder || (uint32_t)i >= s_holder.flag_count) return 0;
    uint8_t byte;
    if (!at(s_holder.flags + (uint32_t)i / 8, &byte)) return 0;
    // Flags are packed lowest bit first: flag 13 is bit 5 of byte 1.
    return (byte >> (i % 8)) & 1;
}

int zr_value(int i) {
    if (i < 0 || !s_holder.holder || (uint32_t)i >= s_holder.value_count) return 0;
    uint16_t v;
    at(s_holder.values + 2 * (uint64_t)i, &v);
    return v;
}

int zr_play_u8(int offset) {
    uint8_t v = 0;
    if (s_holder.play && offset >= 0) at(s_holder.play + (uint64_t)offset, &v);
    return v;
}

int zr_play_u16(int offset) {
    uint16_t v = 0;
    if (s_holder.play && offset >= 0) at(s_holder.play + (uint64_t)offset, &v);
    return v;
}

int zr_bank(void) {
    // The bank slot holds a pointer to the counter, not the counter itself.
    uint64_t counter = word(s_holder.bank, 0x20);
    uint16_t v = 0;
    if (s_holder.bank && counter) at(counter, &v);
    return v;
}

bool zr_orrin_file(void) {
    const GameContent *row = content();
    return ach_game_now() == 0 && s_holder.holder && row && row->second_hero_file &&
           field<uint8_t>(s_holder.holder, 0x48) == (uint8_t)row->second_hero_file;
}

uint32_t zr_stars(const char *stage) {
    uint64_t record = stage_record(stage);
    if (!record) return 0;
    // Game 0 stores the mask ready-made. For game 1 it is built from bit 0 of each star's flag
    // byte, star n going to bit n - 1: stars 1 and 3 give 5.
    if (ach_game_now() == 0) return field<uint8_t>(record, 0x0C);
    int32_t count = field<int32_t>(record, 0x18);
    uint32_t mask = 0;
    for (int n = 1; n <= count && n <= 16; n++) {
        uint64_t star = star_record(stage, n);
        uint8_t flag = 0;
        if (star) at(star + 8, &flag);
        if (flag & 1) mask |= 1u << (n - 1);
    }
    return mask;
}

int zr_star_flags(const char *stage, int n) {
    uint8_t v = 0;
    uint64_t star = star_record(stage, n);
    if (star) at(star + 8, &v);
    return v;
}

// 0 stands for a missing star as well as a stored 0, and is what game 0 gets, since star_record
// serves game 1 only.
uint32_t zr_best_time(const char *stage, int n) {
    uint32_t v = 0;
    uint64_t star = star_record(stage, n);
    if (star) at(star + 4, &v);
    return v;
}

int zr_zorrel_flags(const char *stage) {
    uint64_t record = stage_record(stage);
    return record ? field<uint8_t>(record, ach_game_now() == 0 ? 0x0D : 0x0A) : 0;
}

uint64_t zr_tavik(void) {
    const HeroChain &c = kHero[ach_game_now()];
    uint64_t l1 = hero_link1(), l2, l3, hero;
    if (!l1 || !link(l1, 0x20, &l2) || !link(l2, 8 * (uint64_t)c.slot, &l3) || !link(l3, c.link3, &hero)) return 0;
    // The hero's own fields lie far into it: the object must be readable there too.
    if (!zr_ok(hero, c.mode) || !zr_ok(hero, c.health) || !zr_ok(hero, c.max_health)) return 0;
    return hero;
}

int zr_mode(void) {
    uint64_t hero = zr_tavik();
    // The mode is read as 16 unsigned bits, so -1 can only mean that there is no hero.
    return hero ? field<uint16_t>(hero, kHero[ach_game_now()].mode) : -1;
}

int zr_health(void) {
    uint64_t hero = zr_tavik();
    return hero ? field<int32_t>(hero, kHero[ach_game_now()].health) : -1;
}

int zr_max_health(void) {
    uint64_t hero = zr_tavik();
    return hero ? field<int32_t>(hero, kHero[ach_game_now()].max_health) : -1;
}

uint64_t zr_run_record(void) {
    const GameContent *row = content();
    uint64_t scene, x, r;
    if (!row || !link(row->scene_global, 0, &scene) || !link(scene, 0x18, &x) || !link(x, 0, &r)) return 0;
    if (ach_game_now() == 0) return r;
    // In game 1 the record lies three links further on. Reusing r is fine because link takes the
    // address by value.
    if (!link(r, 0x20, &r) || !link(r, 0x30, &r) || !link(r, 0x20, &r)) return 0;
    return r;
}

int zr_run_bits(void) {
    uint64_t record = zr_run_record();
    return record ? field<int32_t>(record, ach_game_now() == 0 ? 0x44 : 0x54) : 0;
}

namespace {
// Branches off the hero's chain: the link at 0x20 is the one zr_tavik also takes, but the coin
// record hangs at 0x120 there.
uint64_t coin_record() {
    if (ach_game_now() != 0) return 0;
    uint64_t l1 = hero_link1(), o, coins;
    if (!l1 || !link(l1, 0x20, &o) || !link(o, 0x120, &coins)) return 0;
    return coins;
}
} // namespace

int zr_run_coins(void) {
    uint64_t coins = coin_record();
    return coins ? field<int32_t>(coins, 0x14) : 0;
}

int zr_run_purple(void) {
    uint64_t coins = coin_record();
    return coins ? field<int32_t>(coins, 0x18) : 0;
}

void zorrel_dump(void) {
    if (!env_defined("VXRECOMP_ACH_DUMP") || !s_holder.holder || s_holder.holder == s_dumped) return;
    s_dumped = s_holder.holder;
    rt_log("[ach-dump] holder %llx: %u flags, %u values\n", (unsigned long long)s_holder.holder,
           s_holder.flag_count, s_holder.value_count);
    char text[700];
    uint32_t n = 0;
    // Stopping at 680 keeps the terminator inside the 700 bytes of text.
    for (; n < s_holder.flag_count && n < 680; n++) text[n] = zr_flag((int)n) ? '1' : '0';
    text[n] = 0;
    rt_log("[ach-dump] flags %s\n", text);
    size_t used = 0;
    text[0] = 0;
    // A value takes at most 6 characters (" 65535"), so stopping once 600 are used cannot overrun
    // text.
    for (uint32_t i = 0; i < s_holder.value_count && used < 600; i++)
        used += snprintf(text + used, sizeof text - used, " %d", zr_value((int)i));
    rt_log("[ach-dump] values%s\n", text);
    used = 0;
    text[0] = 0;
    for (int i = 0; i < 64; i++) used += snprintf(text + used, sizeof text - used, "%02x", zr_play_u8(i));
    rt_log("[ach-dump] play %s bank %d\n", text, zr_bank());
    uint64_t list = s_holder.stages, array = word(list, 8);
    int32_t count = field<int32_t>(list, 0x18);
    for (int i = 0; array && i < count && i < 128; i++) {
        uint64_t record;
        if (!link(array, 8 * (uint64_t)i, &record)) continue;
        char name[33] = {};
        uint64_t at_name = word(record, 0);
        // Read byte by byte, so a short name next to unreadable memory is still logged.
        for (int c = 0; c < 32 && in_range(at_name + c, 1) && game_peek(at_name + c, &name[c], 1) && name[c]; c++) {}
        name[32] = 0;
        used = (size_t)snprintf(text, sizeof text, "%s:", name);
        for (int b = 8; b < 32; b++)
            used += snprintf(text + used, sizeof text - used, "%s%02x", b % 4 == 0 ? " " : "",
                             field<uint8_t>(record, (uint64_t)b));
        if (ach_game_now() == 1) {
            int32_t stars = field<int32_t>(record, 0x18);
            uint64_t base = word(record, 0x10);
            // A star's entry needs at most 39 characters, so the margin of 64 is enough for a
            // whole one.
            for (int s = 0; s < stars && s < 12 && used < sizeof text - 64; s++) {
                uint64_t star = base + 16 * (uint64_t)s;
                uint8_t miss = 0, flag = 0;
                uint32_t time = 0;
                at(star, &miss);
                at(star + 4, &time);
                at(star + 8, &flag);
                used += snprintf(text + used, sizeof text - used, " | %d: miss %d time %u flag %02x", s + 1, miss,
                                 time, flag);
            }
        }
        rt_log("[ach-dump] %s\n", text);
    }
}
