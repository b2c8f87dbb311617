/*
 * Decides which kinds of known controller may have their motion read straight from HID, and which
 * vendor and product to try first. motion_direct_choose works out a kind mask and an id from the
 * pad in use, the environment and the Steam Deck check, then publishes them as separate atomic
 * words followed by a new generation number. The reader thread polls those words and reports back
 * the table row it has open.
 */
#include "input/motion_direct.h"

#include <atomic>
#include <cstdlib>

#include "env.h"
#include "input/motion_hid.h"
#include "log.h"
#include "settings.h"

namespace {
std::atomic<uint32_t> s_allowed{0};
std::atomic<uint32_t> s_wanted{0};
std::atomic<uint32_t> s_generation{0};
std::atomic<int> s_open_row{-1};
// 0 not read yet, 1 read and absent, 2 read and present.
std::atomic<int> s_override_state{0};
std::atomic<uint32_t> s_override_id{0};

constexpr uint32_t kSteamVirtualPad = 0x28DE11FF;
constexpr uint32_t kEveryKind = (1u << MOTION_HID_KINDS) - 1;

// Moves `p` past the digits it used, so the caller can go on at the separator.
bool parse_hex(const char *&p, uint32_t *out) {
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    char *end = nullptr;
    // strtoul alone would skip spaces and accept a sign, so the first character must be a hex
    // digit.
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F'))) return false;
    unsigned long v = std::strtoul(p, &end, 16);
    if (v > 0xFFFF) return false;
    *out = (uint32_t)v;
    p = end;
    return true;
}

bool override_id(uint32_t *id) {
    int state = s_override_state.load();
    if (state == 0) {
        uint32_t found = 0;
        state = motion_direct_override(env_text("VXRECOMP_DIRECT_GYRO"), &found) ? 2 : 1;
        // The id is stored before the state, so a thread that sees a state other than 0 also finds
        // the id in place.
        s_override_id.store(found);
        s_override_state.store(state);
    }
    *id = s_override_id.load();
    return state == 2;
}
}  // namespace

bool motion_direct_override(const char *value, uint32_t *id) {
    if (!value) return false;
    const char *p = value;
    uint32_t vendor = 0, product = 0;
    // "054C:0CE6" gives vendor 0x054C and product 0x0CE6, so the id is 0x054C0CE6.
    if (!parse_hex(p, &vendor) || *p++ != ':' || !parse_hex(p, &product)) return false;
    // motion_direct_choose indexes the device table with this id's row unchecked, so an id outside
    // the table must be refused here.
    if (motion_hid_row((uint16_t)vendor, (uint16_t)product) < 0) return false;
    *id = vendor << 16 | product;
    return true;
}

bool motion_direct_value_off(const char *value) {
    if (!value) return false;
    const char *p = value;
    while (*p == ' ' || *p == '\t') p++;
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) base = 16, p += 2;
    char *end = nullptr;
    unsigned long v = std::strtoul(p, &end, base);
    // `end != p` keeps text without a number, which strtoul also turns into 0, from counting as
    // off.
    return end != p && v == 0;
}

void motion_direct_choose(const MotionDirectPad *pad) {
    uint32_t allowed = 0, wanted = 0;
    if (pad && !pad->has_gyro) {
        uint32_t id = (uint32_t)pad->vendor << 16 | pad->product;
        if (pad->steam_handle || id == kSteamVirtualPad) {
            int row = motion_hid_row(pad->vendor, pad->product);
            const char *suffix = "";
            if (row >= 0) {
                allowed = 1u << g_motion_hid_devices[row].kind;
                wanted = id;
            } else if (id == kSteamVirtualPad) {
                // The generic virtual id names no real controller, so all kinds are allowed and
                // `wanted` stays 0.
                allowed = kEveryKind;
                suffix = " (any controller with a gyro is looked for)";
            } else {
                suffix = " (no gyro there)";
            }
            rt_log("[input] %s is Steam Input's virtual pad for %04x:%04x%s\n", pad->name ? pad->name : "",
                   pad->vendor, pad->product, suffix);
        }
    }
    // A pad with its own gyro skips this too, leaving the mask 0, which ends direct reading.
    if (!pad || !pad->has_gyro) {
        uint32_t id = 0;
        if (override_id(&id)) {
            allowed |= 1u << g_motion_hid_devices[motion_hid_row((uint16_t)(id >> 16), (uint16_t)id)].kind;
            wanted = id;
        }
        if (settings_on_steam_deck()) allowed |= 1u << MOTION_HID_STEAM_DECK;
    }
    s_allowed.exchange(allowed);
    s_wanted.exchange(wanted);
    // Raised last: motion_hid_pass loads the generation before the wanted id, so a pass that sees
    // the new number also sees the new id.
    s_generation.fetch_add(1);
}

uint32_t motion_direct_allowed(void) { return s_allowed.load(); }
uint32_t motion_direct_wanted(void) { return s_wanted.load(); }
uint32_t motion_direct_generation(void) { return s_generation.load(); }
int motion_direct_open_row(void) { return s_open_row.load(); }
void motion_direct_set_open_row(int row) { s_open_row.exchange(row); }
void motion_direct_forget_env(void) { s_override_state.store(0); }
