// The virtual figure reader: the fourteen nn::nfp functions over one reader state,
// with the game's activate and deactivate events attached to its system events.
#include "hle/nfp.h"

#include "bytes.h"
#include "dispatch.h"
#include "env.h"
#include "kernel.h"
#include "log.h"
#include "plat.h"
#include "result.h"
#include "vk/present.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// ---- The figures -----------------------------------------------------------------

// Placeholder rows until the game's own figures are filled in: the reader relies
// only on their form.
const AmiiboFigure kFigures[AMIIBO_FIGURES] = {
    {"Wanderer", "0100000000010002", ""},
    {"Tumbler", "0101000000020002", ""},
    {"Weald Keeper", "0102000000030002", ""},
    {"Thornback", "0103000000040002", ""},
    {"Seedling", "0104000000050002", ""},
};
// The row table and the clock can be replaced while other threads read them. Both are therefore
// atomics with release stores and acquire loads, and need no lock of their own.
std::atomic<const AmiiboFigure *> s_figures{kFigures};
std::atomic<uint64_t (*)(void)> s_clock{nullptr};

// There is no range check here: the index comes from a caller that has compared it with
// AMIIBO_FIGURES, or from on_reader and picked, which touch filled after the same check. A
// replacement table therefore needs at least AMIIBO_FIGURES rows.
const AmiiboFigure &figure(int i) { return s_figures.load(std::memory_order_acquire)[i]; }

uint64_t now_ns() {
    uint64_t (*clock)(void) = s_clock.load(std::memory_order_acquire);
    return clock ? clock() : plat_now_ns();
}

// ---- Reader state ----------------------------------------------------------------

enum : int32_t { kIdle = 0, kSearching = 1, kActive = 2, kDeactivated = 3, kMounted = 4, kFinalised = 6 };

// Guarded by s_lock. on_reader and picked are row indices, -1 for none: on_reader is the figure
// the game can see now, picked is one that waits for the next StartDetection.
struct Reader {
    int32_t state = kIdle;
    int on_reader = -1;
    int picked = -1;
    uint64_t read_at = 0; // 0: not read yet
    uint8_t uid[7] = {};
    KernelEvent *activate = nullptr, *deactivate = nullptr;
    char status[96] = {};
    char script[256] = {};
    // The number of script entries already used up, counted from the start of the text; run_script
    // finds its place again by skipping that many commas.
    int script_done = 0;
    int searches_logged = 0;
};
std::mutex s_lock;
Reader s_reader;

// Does nothing until the game has attached the event. place and lift_check call this with s_lock
// held, so the order is s_lock first, kernel lock second; taking s_lock under a KernelLock could
// deadlock.
void signal(KernelEvent *event) {
    if (!event) return;
    KernelLock hold;
    kernel_signal(&event->header);
}

// ---- The call log ----------------------------------------------------------------

constexpr int kCallNames = 24;
struct CallCount {
    const char *name;
    uint64_t count;
};
std::mutex s_calls_lock;
CallCount s_calls[kCallNames];

// Counts calls per name and logs the first three of each, so a function the game polls can't flood
// the log. With all slots taken by other names, count stays 0 and nothing is logged.
void note_call(const char *name) {
    uint64_t count = 0;
    {
        std::lock_guard<std::mutex> hold(s_calls_lock);
        for (CallCount &c : s_calls) {
            // Names are compared as pointers, which works because each function passes its own
            // literal from a single place. The loop stops at the name's slot or at the first empty
            // one, which it claims.
            if (c.name && c.name != name) continue;
            c.name = name;
            count = ++c.count;
            break;
        }
    }
    if (count >= 1 && count <= 3)
        rt_log("[amiibo] the game calls %s (frame %llu)\n", name, (unsigned long long)renderer_present_count());
}

// ---- Placing, touching and lifting (under s_lock) --------------------------------

void new_uid(int i, uint8_t *uid) {
    // The index is mixed in so that two figures placed at the same clock reading start from
    // different seeds; for row 0 the product is 0 and the clock alone is the seed.
    uint64_t x = now_ns() ^ ((uint64_t)i * 0x9E3779B97F4A7C15ull);
    auto step = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
    };
    // The first byte is fixed; the other six each take bits 24 to 31 of a fresh xorshift step.
    uid[0] = 0x04;
    step();
    for (int b = 1; b <= 6; b++) {
        step();
        uid[b] = (uint8_t)(x >> 24);
    }
}

// Puts figure i on the reader. Clearing picked keeps the next StartDetection from placing it
// again, and read_at 0 keeps lift_check from lifting it before the game has read it. The state is
// set before the signal, so a thread woken by it finds kActive once s_lock is free.
void place(int i) {
    Reader &r = s_reader;
    r.on_reader = i;
    r.picked = -1;
    r.read_at = 0;
    new_uid(i, r.uid);
    r.state = kActive;
    snprintf(r.status, sizeof r.status, "%s on the reader", figure(i).name);
    rt_log("[amiibo] %s touched to player 1's controller\n", figure(i).name);
    signal(r.activate);
}

void touch(unsigned i) {
    if (i >= AMIIBO_FIGURES) return;
    Reader &r = s_reader;
    if (r.state == kSearching) {
        place((int)i);
        return;
    }
    // The game isn't searching, so the choice is only remembered, replacing an earlier one;
    // nfp_start_detection places it later.
    r.picked = (int)i;
    snprintf(r.status, sizeof r.status, "%s ready: hold Left on the d-pad in a course", figure(i).name);
    rt_log("[amiibo] %s picked: read when the game looks for amiibo (Left on the d-pad held in a course)\n",
           figure(i).name);
}

// No timer runs: the lift happens when GetDeviceState, StartDetection or amiibo_status next calls
// in here with s_lock held, so a figure can stay longer than a second.
void lift_check() {
    Reader &r = s_reader;
    // read_at is tested before the subtraction, since a value of 0 would look like a reading made
    // long ago. Exactly 1000000000 ns after the reading the figure is still there.
    if (r.on_reader < 0 || !r.read_at || now_ns() - r.read_at <= 1000000000ull) return;
    rt_log("[amiibo] %s lifted\n", figure(r.on_reader).name);
    r.on_reader = -1;
    r.state = kDeactivated;
    snprintf(r.status, sizeof r.status, "Read by the game");
    signal(r.deactivate);
}

// VXRECOMP_AMIIBO: "frame[:figure],..." taken in order as the presented frames reach
// each entry's frame number.
void run_script() {
    static std::once_flag once;
    Reader &r = s_reader;
    // The variable is read once, at the first GetDeviceState, and cut to the 255 characters that
    // fit in script.
    std::call_once(once, [] {
        if (const char *text = env_text("VXRECOMP_AMIIBO"))
            snprintf(s_reader.script, sizeof s_reader.script, "%s", text);
    });
    const uint64_t frames = renderer_present_count();
    // Takes every entry that is due, then stops at the first that isn't. With "600:1,900" at frame
    // 650, figure 1 is touched and script_done becomes 1; "900" waits for frame 900 and then
    // touches figure 0, the default.
    for (;;) {
        const char *entry = r.script;
        for (int skip = 0; skip < r.script_done && entry; skip++) {
            entry = strchr(entry, ',');
            if (entry) entry++;
        }
        if (!entry || !*entry) return;
        char *end = nullptr;
        unsigned long long frame = strtoull(entry, &end, 10);
        // strtoull accepts a sign and would turn "-5" into a huge frame number that blocks the
        // rest of the script, so signed entries are skipped as well.
        if (end == entry || *entry == '-' || *entry == '+') {
            rt_log("[amiibo] VXRECOMP_AMIIBO entry %d has no frame number: skipped\n", r.script_done + 1);
            r.script_done++;
            continue;
        }
        if (frames < frame) return;
        unsigned long index = 0;
        if (*end == ':' && end[1] >= '0' && end[1] <= '9') index = strtoul(end + 1, nullptr, 10);
        r.script_done++;
        // Clamped before the cast, because a large index could wrap to a valid one when narrowed
        // to unsigned. touch ignores AMIIBO_FIGURES itself, so such an entry is used up without
        // effect.
        touch(index > AMIIBO_FIGURES ? AMIIBO_FIGURES : (unsigned)index);
    }
}

// ---- Events ----------------------------------------------------------------------

KernelEvent *attach_event(GuestCpu *cpu) {
    static const char *const kAttach =
        "_ZN2nn2os33AttachReadableHandleToSystemEventEPNS0_15SystemEventTypeEjbNS0_14EventClearModeE";
    // Runs guest code through guest_call, so the callers take s_lock only afterwards: guest code
    // that came back into nn::nfp would otherwise block on a mutex its own thread holds. The
    // returned KernelEvent is what signal uses later.
    uint32_t write_handle = 0, read_handle = 0;
    KernelEvent *event = kernel_create_event_pair(&write_handle, &read_handle);
    const uint64_t system_event = cpu->x[0];
    // The arguments follow the mangled signature: x0 the system event, x1 the readable handle, x2
    // the bool (false), x3 the clear mode.
    cpu->x[1] = read_handle;
    cpu->x[2] = 0;
    cpu->x[3] = 1;
    cpu->x[0] = system_event;
    guest_call(cpu, guest_sym(kAttach));
    return event;
}

// ---- nn::nfp ---------------------------------------------------------------------

bool writable(uint64_t address, uint64_t size) { return address && kernel_guest_range(address, size); }

void nfp_initialize(GuestCpu *cpu) {
    note_call("nn::nfp::Initialize");
    static std::once_flag once;
    std::call_once(once, [] { rt_log("[amiibo] reader ready (virtual: Settings > Cheats > amiibo)\n"); });
    std::lock_guard<std::mutex> hold(s_lock);
    // Only the state is reset. A figure picked before the game starts the reader stays picked and
    // is placed at the first detection.
    s_reader.state = kIdle;
    cpu->x[0] = 0;
}

void nfp_finalize(GuestCpu *cpu) {
    note_call("nn::nfp::Finalize");
    std::lock_guard<std::mutex> hold(s_lock);
    s_reader.state = kFinalised;
    s_reader.on_reader = -1;
    cpu->x[0] = 0;
}

void nfp_list_devices(GuestCpu *cpu) {
    note_call("nn::nfp::ListDevices");
    const uint64_t handles = cpu->x[0], count = cpu->x[1];
    // The parameter is a 32-bit int, so only the low half of the register counts. One device with
    // handle 0 is listed, or none when the game's array has no room.
    const int64_t max = (int32_t)cpu->x[2];
    if (max >= 1 && writable(handles, 8)) wr_le64(reinterpret_cast<void *>(handles), 0);
    if (writable(count, 4)) wr_le32(reinterpret_cast<void *>(count), max >= 1 ? 1 : 0);
    cpu->x[0] = 0;
}

void nfp_attach_availability(GuestCpu *cpu) {
    note_call("nn::nfp::AttachAvailabilityChangeEvent");
    // Signalled once right after attaching and not kept, since availability doesn't change
    // afterwards.
    signal(attach_event(cpu));
    cpu->x[0] = 0;
}

void nfp_attach_activate(GuestCpu *cpu) {
    note_call("nn::nfp::AttachActivateEvent");
    KernelEvent *event = attach_event(cpu);
    std::lock_guard<std::mutex> hold(s_lock);
    s_reader.activate = event;
    cpu->x[0] = 0;
}

void nfp_attach_deactivate(GuestCpu *cpu) {
    note_call("nn::nfp::AttachDeactivateEvent");
    KernelEvent *event = attach_event(cpu);
    std::lock_guard<std::mutex> hold(s_lock);
    s_reader.deactivate = event;
    cpu->x[0] = 0;
}

void nfp_get_npad_id(GuestCpu *cpu) {
    note_call("nn::nfp::GetNpadId");
    if (writable(cpu->x[0], 4)) wr_le32(reinterpret_cast<void *>(cpu->x[0]), 0);
    cpu->x[0] = 0;
}

void nfp_start_detection(GuestCpu *cpu) {
    note_call("nn::nfp::StartDetection");
    std::lock_guard<std::mutex> hold(s_lock);
    Reader &r = s_reader;
    // Comes first so that a figure read more than a second ago leaves now and this same call
    // starts a new search; with a figure still on the reader the state is left as it is.
    lift_check();
    if (r.on_reader < 0) {
        r.state = kSearching;
        if (r.searches_logged < 4) {
            r.searches_logged++;
            rt_log("[amiibo] the game looks for amiibo\n");
        }
        // The state passes from kSearching to kActive within this call, and the activate event is
        // signalled.
        if (r.picked >= 0) place(r.picked);
    }
    cpu->x[0] = 0;
}

void nfp_stop_detection(GuestCpu *cpu) {
    note_call("nn::nfp::StopDetection");
    std::lock_guard<std::mutex> hold(s_lock);
    s_reader.state = kIdle;
    // The figure goes without a deactivate signal; a picked one is kept for the next detection.
    s_reader.on_reader = -1;
    cpu->x[0] = 0;
}

void nfp_get_device_state(GuestCpu *cpu) {
    note_call("nn::nfp::GetDeviceState");
    std::lock_guard<std::mutex> hold(s_lock);
    // The game's polling drives the script. It runs before the lift, so an entry due in the same
    // call as a lift finds the old figure still there and becomes a pick. The answer in x0 is the
    // state itself, not a result code.
    run_script();
    lift_check();
    cpu->x[0] = (uint32_t)s_reader.state;
}

void nfp_get_tag_info(GuestCpu *cpu) {
    note_call("nn::nfp::GetTagInfo");
    const uint64_t out = cpu->x[0];
    std::lock_guard<std::mutex> hold(s_lock);
    const Reader &r = s_reader;
    // on_reader alone isn't enough, as Initialize sets the state to kIdle without clearing it. An
    // unusable output address gets the same answer as a missing figure.
    if (r.on_reader < 0 || (r.state != kActive && r.state != kMounted) || !writable(out, 88)) {
        cpu->x[0] = NFP_NO_TAG;
        return;
    }
    uint8_t *p = reinterpret_cast<uint8_t *>(out);
    memset(p, 0, 88);
    memcpy(p, r.uid, 7);
    p[10] = 7;
    wr_le32(p + 32, 1);
    wr_le32(p + 36, 2);
    cpu->x[0] = 0;
}

void nfp_mount(GuestCpu *cpu) {
    note_call("nn::nfp::Mount");
    std::lock_guard<std::mutex> hold(s_lock);
    Reader &r = s_reader;
    // Mounting twice succeeds without a change; nfp_unmount goes back to kActive, from which the
    // figure can be mounted again.
    if (r.state == kMounted) {
        cpu->x[0] = 0;
    } else if (r.on_reader >= 0 && r.state == kActive) {
        r.state = kMounted;
        cpu->x[0] = 0;
    } else {
        cpu->x[0] = NFP_NO_TAG;
    }
}

void nfp_unmount(GuestCpu *cpu) {
    note_call("nn::nfp::Unmount");
    std::lock_guard<std::mutex> hold(s_lock);
    if (s_reader.state == kMounted) s_reader.state = kActive;
    cpu->x[0] = 0;
}

// Turns the two digits at `at` into a byte, "1F" into 31. A character that is no hexadecimal digit
// counts as 0.
uint8_t hex_pair(const char *id, int at) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return 0;
    };
    return (uint8_t)(digit(id[at]) << 4 | digit(id[at + 1]));
}

void nfp_get_model_info(GuestCpu *cpu) {
    note_call("nn::nfp::GetModelInfo");
    const uint64_t out = cpu->x[0];
    std::lock_guard<std::mutex> hold(s_lock);
    Reader &r = s_reader;
    if (r.on_reader < 0 || !writable(out, 64)) {
        cpu->x[0] = NFP_NO_TAG;
        return;
    }
    // The zero-filled copy lets hex_pair read all 16 positions even when a replacement row has a
    // shorter id; the absent digits count as 0.
    char id[17] = {};
    snprintf(id, sizeof id, "%s", figure(r.on_reader).id);
    uint8_t *p = reinterpret_cast<uint8_t *>(out);
    memset(p, 0, 64);
    // Digits 0 to 5 go out in order, the pairs at 12, 10, 8 and 6 in reverse, and the last pair is
    // unused. "0101000000020002" gives 01 01 00 00 02 00 00.
    p[0] = hex_pair(id, 0);
    p[1] = hex_pair(id, 2);
    p[2] = hex_pair(id, 4);
    p[3] = hex_pair(id, 12);
    p[4] = hex_pair(id, 10);
    p[5] = hex_pair(id, 8);
    p[6] = hex_pair(id, 6);
    // Only the first reading starts the one-second wait, so repeated calls don't prolong the stay.
    // A clock value of 0 is stored as 1, because 0 means not read.
    if (!r.read_at) {
        uint64_t now = now_ns();
        r.read_at = now ? now : 1;
        rt_log("[amiibo] the game read %s\n", figure(r.on_reader).name);
    }
    cpu->x[0] = 0;
}

} // namespace

int amiibo_count(void) { return AMIIBO_FIGURES; }

const char *amiibo_name(unsigned i) { return i < AMIIBO_FIGURES ? figure((int)i).name : ""; }

const char *amiibo_what(unsigned) { return ""; }

void amiibo_touch(unsigned i) {
    std::lock_guard<std::mutex> hold(s_lock);
    touch(i);
}

void amiibo_status(char *buffer, size_t size) {
    if (!buffer || !size) return;
    std::lock_guard<std::mutex> hold(s_lock);
    // A front end that polls the status also makes the lift happen, even when the game makes no
    // calls.
    lift_check();
    const Reader &r = s_reader;
    // Nothing empties the status text again, so the two fallback texts show only before the first
    // touch or pick.
    if (r.status[0])
        snprintf(buffer, size, "%s", r.status);
    else
        snprintf(buffer, size, "%s", r.state == kSearching ? "The game is looking for amiibo" : "Nothing on the reader");
}

// Only the pointer is stored, so the rows must outlive their use.
void amiibo_use_figures(const AmiiboFigure *rows) { s_figures.store(rows ? rows : kFigures, std::memory_order_release); }

void amiibo_use_clock(uint64_t (*now)(void)) { s_clock.store(now, std::memory_order_release); }

HLE_IMPL("_ZN2nn3nfp10InitializeEv", nfp_initialize);
HLE_IMPL("_ZN2nn3nfp8FinalizeEv", nfp_finalize);
HLE_IMPL("_ZN2nn3nfp11ListDevicesEPNS0_12DeviceHandleEPii", nfp_list_devices);
HLE_IMPL("_ZN2nn3nfp29AttachAvailabilityChangeEventEPNS_2os15SystemEventTypeE", nfp_attach_availability);
HLE_IMPL("_ZN2nn3nfp19AttachActivateEventEPNS_2os15SystemEventTypeERKNS0_12DeviceHandleE", nfp_attach_activate);
HLE_IMPL("_ZN2nn3nfp21AttachDeactivateEventEPNS_2os15SystemEventTypeERKNS0_12DeviceHandleE", nfp_attach_deactivate);
HLE_IMPL("_ZN2nn3nfp9GetNpadIdEPjRKNS0_12DeviceHandleE", nfp_get_npad_id);
HLE_IMPL("_ZN2nn3nfp14StartDetectionERKNS0_12DeviceHandleE", nfp_start_detection);
HLE_IMPL("_ZN2nn3nfp13StopDetectionERKNS0_12DeviceHandleE", nfp_stop_detection);
HLE_IMPL("_ZN2nn3nfp14GetDeviceStateERKNS0_12DeviceHandleE", nfp_get_device_state);
HLE_IMPL("_ZN2nn3nfp10GetTagInfoEPNS0_7TagInfoERKNS0_12DeviceHandleE", nfp_get_tag_info);
HLE_IMPL("_ZN2nn3nfp5MountERKNS0_12DeviceHandleENS0_9ModelTypeENS0_11MountTargetE", nfp_mount);
HLE_IMPL("_ZN2nn3nfp7UnmountERKNS0_12DeviceHandleE", nfp_unmount);
HLE_IMPL("_ZN2nn3nfp12GetModelInfoEPNS0_9ModelInfoERKNS0_12DeviceHandleE", nfp_get_model_info);
