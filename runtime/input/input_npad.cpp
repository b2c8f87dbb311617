// The game's controller: ten nn::hid functions answered from the host input state,
// the Wii Remote, the scripts and the program's own filters (the stick pointer,
// skipping, stick tilting). To the game there is always one full-key controller at
// player 1 with two vibration devices.
#include "input/input.h"

#include "input/bind.h"
#include "input/motion.h"
#include "input/pointer.h"
#include "input/skip.h"
#include "input/wiimote.h"

#include "dispatch.h"
#include "env.h"
#include "kernel.h"
#include "layout.h"
#include "log.h"
#include "settings.h"
#include "ui/menu.h"

#include <atomic>
#include <cstring>

namespace {

// The guest's NpadFullKeyState and its siblings: 40 bytes.
struct GuestNpadState {
    // Rises by one with each input_npad_state call for any id, so player 1 sees gaps when other
    // ids are polled too.
    int64_t sampling;
    uint64_t buttons;
    // Left x, left y, right x, right y, each within -32767..32767 once input_npad_state has
    // clamped them.
    int32_t stick[4];
    uint32_t attributes;
    uint32_t pad;
};
static_assert(sizeof(GuestNpadState) == 40);

// The bit that stick_pointer watches and rewrites; "R" also has index 7 in the button script's
// name table.
constexpr uint64_t kR = 1ull << 7;

std::atomic<uint64_t> s_sampling{0};
std::atomic<int64_t> s_player_reads{0};
std::atomic<uint64_t> s_last{0};
// A plain variable because only input_npad_state touches it; like the stick pointer's state it
// relies on a single reading thread.
uint64_t s_previous = 0;
// Counts of released-to-pressed changes for bits 0 to 11; a button that stays held adds nothing
// more.
std::atomic<uint32_t> s_presses[12];
std::atomic<int> s_style_logs{0};
// -1 until log_buttons first looks at the environment, then 0 or 1.
std::atomic<int> s_log_buttons{-1};

// The stick pointer, kept for the one thread that reads the controller.
bool s_pointer_mode = false, s_stick_moved = false;
// Player 1 reads for which R is still to be reported to the game.
int s_r_reads = 0;
bool s_home_held = false;

// Takes 64 bits so that the sources can be summed before clamping without overflow. The range is
// symmetric: -32768 becomes -32767.
int32_t clamp_axis(int64_t v) { return v > 32767 ? 32767 : v < -32767 ? -32767 : (int32_t)v; }

bool log_buttons() {
    int v = s_log_buttons.load();
    if (v < 0) {
        v = env_defined("VXRECOMP_INPUT") || env_defined("VXRECOMP_HOST_INPUT") || env_defined("VXRECOMP_LOG_KEYS");
        s_log_buttons.store(v);
    }
    return v == 1;
}

// ONE and TWO both give bit 3. HOME is left out because input_npad_state uses it for calibration
// and the game never gets it from here.
uint64_t wiimote_bits(const WiimoteState &w) {
    static const struct {
        uint32_t from;
        int bit;
    } kMap[] = {{WIIMOTE_A, 0},      {WIIMOTE_B, 9},     {WIIMOTE_ONE, 3}, {WIIMOTE_TWO, 3},    {WIIMOTE_PLUS, 10},
                {WIIMOTE_MINUS, 11}, {WIIMOTE_LEFT, 12}, {WIIMOTE_UP, 13}, {WIIMOTE_RIGHT, 14}, {WIIMOTE_DOWN, 15}};
    uint64_t bits = 0;
    for (const auto &m : kMap)
        if (w.buttons & m.from) bits |= 1ull << m.bit;
    if (w.c_button) bits |= 1ull << 6;
    if (w.z_button) bits |= 1ull << 8;
    return bits;
}

// Deflections under 0.08 count as rest: 0.05 gives 0, 0.5 gives 16383. The result is not clamped
// here, since the caller adds it to other sources first.
int32_t nunchuk_axis(float v) { return v >= 0.08f || v <= -0.08f ? (int32_t)(v * 32767) : 0; }

// Tells whether the left button already serves a binding. If so, a click must not press A as well.
bool mouse_left_bound() {
    for (int i = 0; i < BIND_ACTIONS; i++)
        if (__atomic_load_n(&g_bind_key[i], __ATOMIC_RELAXED) == BIND_KEY_MOUSE_LEFT) return true;
    return false;
}

// While R is held the left stick drives the pointer, and R itself is withheld from the game except
// for short bursts. With motion available the burst starts as R goes down; without it, the burst
// comes on release, and only if the stick was never moved, so a tap still reaches the game as R.
void stick_pointer(uint64_t *buttons, int32_t stick[4], bool captured) {
    if (!g_settings.stick_pointer || dabbo_aim_hides_pointer()) return;
    bool mode = (*buttons & kR) && !captured;
    bool motion = motion_available();
    if (mode && !s_pointer_mode) {
        s_stick_moved = false;
        // The countdown below runs in this same call, so 6 means this read and the next five
        // report R, however long it is held.
        s_r_reads = motion ? 6 : 0;
    }
    if (mode) {
        // Remembered until the next press: one moved read is enough to make the release count as
        // pointing and not as a tap.
        if (stick[0] || stick[1]) s_stick_moved = true;
        pointer_stick(stick[0] / 32767.f, stick[1] / 32767.f);
        // The left stick is taken from the game here; the tilt and the direction bits computed
        // later see it centred too.
        stick[0] = stick[1] = 0;
    } else {
        pointer_stick(0, 0);
        // Capture also ends the mode, but it is not a release by the player, so it must not
        // produce a burst.
        if (s_pointer_mode && !s_stick_moved && !captured && !motion) s_r_reads = 6;
    }
    s_pointer_mode = mode;
    // Runs outside the mode as well, since the burst after a tap is played once R is already up.
    // Bit 7 is rewritten on each read, whatever source set it.
    if (s_r_reads > 0) {
        s_r_reads--;
        *buttons |= kR;
    } else {
        *buttons &= ~kR;
    }
}

// Both the first and last byte must lie in the guest window; otherwise the write is dropped
// silently.
void write_state(uint64_t address, const GuestNpadState &s) {
    if (!guest_in_window(address) || !guest_in_window(address + sizeof s - 1)) return;
    memcpy(reinterpret_cast<void *>(address), &s, sizeof s);
}

// An address outside the window yields 0, which the callers then treat as player 1's id.
uint32_t guest_u32(uint64_t address) {
    uint32_t v = 0;
    if (guest_in_window(address)) memcpy(&v, reinterpret_cast<const void *>(address), 4);
    return v;
}

// The id arrives by reference, so x1 is an address to read through, while x0 is where the state
// goes.
void get_npad_state(GuestCpu *cpu) { input_npad_state(cpu->x[0], guest_u32(cpu->x[1])); }

// The answer is a bit set: bit 0 for id 0, empty for any other id. Only the first four calls are
// logged, as a game may poll this.
void get_npad_style_set(GuestCpu *cpu) {
    uint32_t id = guest_u32(cpu->x[0]);
    if (s_style_logs.fetch_add(1) < 4) rt_log("[input] GetNpadStyleSet id %#x\n", id);
    cpu->x[0] = id == 0 ? 1 : 0;
}

void bind_style_set_update_event(GuestCpu *cpu) {
    // Kept in locals because the registers are reloaded below for the call into the guest.
    uint64_t system_event = cpu->x[1], clear_mode = cpu->x[2];
    uint32_t write_handle = 0, read_handle = 0;
    KernelEvent *event = kernel_create_event_pair(&write_handle, &read_handle);
    {
        // The event is signalled before it is attached, so the game's first wait finds it set. The
        // scope ends the lock before guest code runs.
        KernelLock hold;
        kernel_signal(&event->header);
    }
    static const char *const kAttach =
        "_ZN2nn2os33AttachReadableHandleToSystemEventEPNS0_15SystemEventTypeEjbNS0_14EventClearModeE";
    uint64_t attach = guest_sym(kAttach);
    cpu->x[0] = system_event;
    cpu->x[1] = read_handle;
    // The bool parameter in the mangled signature, passed as false.
    cpu->x[2] = 0;
    cpu->x[3] = clear_mode;
    guest_call(cpu, attach);
    rt_log("[input] style set update event bound\n");
}

void initialize_vibration_device(GuestCpu *) {}

void get_vibration_device_handles(GuestCpu *cpu) {
    int count = (int)(int32_t)cpu->x[1];
    uint32_t id = guest_u32(cpu->x[2]);
    // A count of zero or less writes nothing and is returned unchanged, sign-extended.
    if (count <= 0) {
        cpu->x[0] = (uint64_t)(int64_t)count;
        return;
    }
    int n = count < 2 ? count : 2;
    for (int i = 0; i < n; i++) {
        // The id goes into bits 8 to 15 and the device index into the lowest bits. Id 0 gives
        // 0x03000000 and 0x03000001; get_vibration_device_info recovers the index from bit 0.
        uint32_t handle = 0x03000000u | (id & 0xFF) << 8 | (uint32_t)i;
        if (guest_in_window(cpu->x[0] + 4 * i)) memcpy(reinterpret_cast<void *>(cpu->x[0] + 4 * i), &handle, 4);
    }
    cpu->x[0] = (uint64_t)n;
}

void get_vibration_device_info(GuestCpu *cpu) {
    uint32_t handle = guest_u32(cpu->x[1]);
    uint32_t info[2] = {1, handle & 1};
    if (guest_in_window(cpu->x[0])) memcpy(reinterpret_cast<void *>(cpu->x[0]), info, sizeof info);
}

} // namespace

// Five overloads share one handler because their state structures have the same layout.
HLE_IMPL("_ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj", get_npad_state);
HLE_IMPL("_ZN2nn3hid12GetNpadStateEPNS0_16NpadJoyDualStateERKj", get_npad_state);
HLE_IMPL("_ZN2nn3hid12GetNpadStateEPNS0_16NpadJoyLeftStateERKj", get_npad_state);
HLE_IMPL("_ZN2nn3hid12GetNpadStateEPNS0_17NpadHandheldStateERKj", get_npad_state);
HLE_IMPL("_ZN2nn3hid12GetNpadStateEPNS0_17NpadJoyRightStateERKj", get_npad_state);
HLE_IMPL("_ZN2nn3hid15GetNpadStyleSetERKj", get_npad_style_set);
HLE_IMPL("_ZN2nn3hid27BindNpadStyleSetUpdateEventERKjPNS_2os15SystemEventTypeENS3_14EventClearModeE",
         bind_style_set_update_event);
HLE_IMPL("_ZN2nn3hid25InitializeVibrationDeviceERKNS0_21VibrationDeviceHandleE", initialize_vibration_device);
HLE_IMPL("_ZN2nn3hid25GetVibrationDeviceHandlesEPNS0_21VibrationDeviceHandleEiRKjNS_4util10BitFlagSetILi32ENS0_"
         "12NpadStyleTagEEE",
         get_vibration_device_handles);
HLE_IMPL("_ZN2nn3hid22GetVibrationDeviceInfoEPNS0_19VibrationDeviceInfoERKNS0_21VibrationDeviceHandleE",
         get_vibration_device_info);

// The clock of the click window: input_npad_state compares this count with input_click_until.
int64_t input_player_reads(void) { return s_player_reads.load(std::memory_order_relaxed); }

void input_npad_state(uint64_t address, uint32_t npad_id) {
    GuestNpadState s{};
    s.sampling = (int64_t)(s_sampling.fetch_add(1) + 1);
    // Other ids get zeros apart from the sampling number and leave the filters, the press counts
    // and the click window untouched.
    if (npad_id != 0) {
        write_state(address, s);
        return;
    }
    // The click window counts player 1's reads alone: a game polling other ids too
    // must not run a short click out before player 1 sees it.
    int64_t reads = s_player_reads.fetch_add(1) + 1;
    bool captured = menu_input_captured();
    uint64_t buttons = 0;
    int32_t script_stick[4];
    // Read before the capture test, so scripted buttons still act while the menu holds the input.
    input_script_buttons(&buttons, script_stick);
    int64_t stick[4] = {script_stick[0], script_stick[1], script_stick[2], script_stick[3]};
    if (!captured) {
        WiimoteState w{};
        if (g_settings.wiimote) wiimote_state(&w);
        if (w.connected) {
            bool home = w.buttons & WIIMOTE_HOME;
            // Acts on the press edge only, and saves the settings only when the calibration
            // succeeded.
            if (home && !s_home_held && wiimote_calibrate_middle()) settings_save();
            s_home_held = home;
            uint64_t bits = wiimote_bits(w);
            buttons |= bits;
            stick[0] += nunchuk_axis(w.stick[0]);
            stick[1] += nunchuk_axis(w.stick[1]);
            // Buttons alone hand over the pointer; moving the nunchuk stick does not.
            if (bits) input_pad_takes_pointer();
        }
        InputResult keys, pad;
        input_keys_state(&keys);
        input_pad_state(&pad);
        buttons |= keys.bits | pad.bits;
        // Sources add up, so opposite directions cancel: 32767 from the keys and -32767 from the
        // pad give 0.
        for (int i = 0; i < 4; i++) stick[i] += (int64_t)keys.stick[i] + pad.stick[i];
        float mx, my;
        // A click presses A while held, and after a quick release until the read count reaches
        // input_click_until, provided the mouse points somewhere valid.
        if ((input_click_held() || reads < input_click_until()) && input_mouse_points(&mx, &my) && !mouse_left_bound())
            buttons |= 1;
    }
    int32_t sticks[4];
    for (int i = 0; i < 4; i++) sticks[i] = clamp_axis(stick[i]);
    // Must come before the steps below: they work on the R bit and left stick it leaves, not on
    // the raw input.
    stick_pointer(&buttons, sticks, captured);
    if (!captured) buttons = skip_input(buttons);
    if (skip_running()) sticks[0] = sticks[1] = sticks[2] = sticks[3] = 0;
    motion_tilt_stick(sticks[0] / 32767.f, sticks[1] / 32767.f);
    for (int side = 0; side < 2; side++) {
        int32_t x = sticks[2 * side], y = sticks[2 * side + 1];
        // Stick directions get bits 16 to 19 for the left stick and 20 to 23 for the right, in the
        // order left, up, right, down. A left x of 20000 sets bit 18; a right y of -20000 sets bit
        // 23; exactly 16000 sets nothing.
        int base = 16 + 4 * side;
        if (x < -16000) buttons |= 1ull << base;
        if (y > 16000) buttons |= 1ull << (base + 1);
        if (x > 16000) buttons |= 1ull << (base + 2);
        if (y < -16000) buttons |= 1ull << (base + 3);
    }
    s.buttons = buttons;
    s_last.store(buttons);
    uint64_t previous = s_previous;
    // With previous 0b01 and buttons 0b11, only bit 1 is counted. s_previous must be updated after
    // this loop.
    for (int i = 0; i < 12; i++)
        if ((buttons & (1ull << i)) && !(previous & (1ull << i))) s_presses[i].fetch_add(1);
    s_previous = buttons;
    for (int i = 0; i < 4; i++) s.stick[i] = sticks[i];
    s.attributes = 1;
    write_state(address, s);
    if (buttons != previous && log_buttons())
        rt_log("[input] buttons %#llx (read %lld)\n", (unsigned long long)buttons, (long long)s.sampling);
}

uint64_t input_buttons(void) { return s_last.load(std::memory_order_relaxed); }

// An index outside 0 to 11 gives 0.
uint32_t input_presses(int i) { return i >= 0 && i < 12 ? s_presses[i].load(std::memory_order_relaxed) : 0; }
