// The direct reader's thread: finds a known controller among the system's HID
// devices, proves it sends motion reports, and reads it until it goes or the
// controller in use changes.
#include "input/motion_direct.h"
#include "input/motion_fuse.h"
#include "input/motion_hid.h"

#include <atomic>
#include <thread>

#include "log.h"
#include "plat.h"

namespace {
void (*s_sleep)(int) = nullptr;
std::atomic<bool> s_started{false};

constexpr int kBuffer = 128;

uint64_t now_ms() { return motion_now_ns() / 1000000; }

void pause_ms(int ms) {
    if (s_sleep) s_sleep(ms);
    else plat_sleep_until_ns(plat_now_ns() + (uint64_t)ms * 1000000);
}

struct Probe {
    MotionHidLoop *loop;
    uint32_t allowed, wanted;
    bool wanted_pass;
};

// Returning true hands the open device to the loop, which must close it later; otherwise a device
// opened here is closed here.
bool probe(const char *path, unsigned vendor, unsigned product, void *user) {
    Probe *p = static_cast<Probe *>(user);
    int row = motion_hid_row((uint16_t)vendor, (uint16_t)product);
    if (row < 0 || !(p->allowed & (1u << g_motion_hid_devices[row].kind))) return false;
    uint32_t id = (uint32_t)vendor << 16 | product;
    // The first pass takes only the wanted id and the second only the others, so no device is
    // probed twice in a search. With `wanted` 0 the first pass matches nothing.
    if ((id == p->wanted) != p->wanted_pass) return false;
    PlatHid *device = plat_hid_open(path);
    if (!device) return false;
    MotionHidReader reader;
    motion_hid_reader_start(&reader, row);
    uint8_t buffer[kBuffer];
    uint64_t start = now_ms();
    // A listed device may be present and yet send no motion reports, so it gets 200 ms to prove
    // itself.
    while (now_ms() - start < 200) {
        int got = plat_hid_read(device, buffer, kBuffer, 20);
        if (got < 0) break;
        if (got > 0 && motion_hid_parse(&reader, buffer, (size_t)got, false)) {
            p->loop->device = device;
            p->loop->device_id = id;
            p->loop->reader = reader;
            rt_log("[gyro] %s (%04x:%04x): its motion is read directly, for when the controller in use has "
                   "no gyro\n",
                   g_motion_hid_devices[row].name, vendor, product);
            return true;
        }
    }
    plat_hid_close(device);
    return false;
}

// The pointer and the published row are cleared together, so other threads do not go on seeing a
// row that is closed.
void close_open(MotionHidLoop *loop) {
    plat_hid_close(loop->device);
    loop->device = nullptr;
    motion_direct_set_open_row(-1);
}
}  // namespace

void motion_hid_loop_start(MotionHidLoop *loop) {
    *loop = MotionHidLoop{};
    // Zero would be a real row, the Steam Deck's.
    loop->reader.row = -1;
}

// Does one thing per call: reads the open device once, waits, or searches. The choice is therefore
// looked at again between any two reads.
void motion_hid_pass(MotionHidLoop *loop) {
    uint32_t allowed = motion_direct_allowed();
    uint32_t generation = motion_direct_generation();
    uint32_t wanted = motion_direct_wanted();
    bool changed = generation != loop->generation;
    if (loop->device) {
        bool kind_gone = !(allowed & (1u << loop->reader.kind));
        // A wanted id of 0 means any, so an open device of an allowed kind is kept. Going from
        // DualSense to DualSense Edge closes it even though the kind is the same.
        if (kind_gone || (changed && wanted != 0 && wanted != loop->device_id)) {
            rt_log("[gyro] %s: no longer read (the controller in use changed)\n",
                   g_motion_hid_devices[loop->reader.row].name);
            close_open(loop);
        }
    }
    if (changed) {
        loop->generation = generation;
        // Makes the next search due at once and starts the quick search period over.
        loop->next_search_ms = 0;
        loop->search_start_ms = now_ms();
        loop->none_noted = false;
    }
    if (loop->device) {
        uint8_t buffer[kBuffer];
        int got = plat_hid_read(loop->device, buffer, kBuffer, 100);
        if (got < 0) {
            rt_log("[gyro] %s gone\n", g_motion_hid_devices[loop->reader.row].name);
            close_open(loop);
            // Gives a device that dropped out a second to come back before the search begins.
            loop->next_search_ms = now_ms() + 1000;
            loop->search_start_ms = now_ms();
        } else if (got > 0) {
            motion_hid_parse(&loop->reader, buffer, (size_t)got, true);
        }
        return;
    }
    uint64_t now = now_ms();
    if (allowed == 0 || now < loop->next_search_ms) {
        pause_ms(250);
        return;
    }
    // Searches are 2 s apart for the first minute and 10 s apart after that.
    loop->next_search_ms = now + (now - loop->search_start_ms >= 60000 ? 10000 : 2000);
    for (int pass = 0; pass < 2; pass++) {
        Probe p = {loop, allowed, wanted, pass == 0};
        if (plat_hid_each(probe, &p)) {
            motion_direct_set_open_row(loop->reader.row);
            // The probe fed no samples and left this clock at 0; from here the parsers add the
            // device's steps to the host's time.
            loop->reader.sample_clock_ns = motion_now_ns();
            loop->none_noted = false;
            return;
        }
    }
    if (!loop->none_noted) {
        rt_log("[gyro] no controller found to read the gyro of directly (looking again every few seconds)\n");
        loop->none_noted = true;
    }
}

void motion_hid_thread_start(void) {
    // The exchange lets exactly one caller through, even if two arrive together.
    if (s_started.exchange(true)) return;
    std::thread([] {
        // Lives on the thread's own stack and is used by no other thread, so it needs no lock.
        MotionHidLoop loop;
        motion_hid_loop_start(&loop);
        for (;;) motion_hid_pass(&loop);
    }).detach();
}

void motion_hid_set_sleep(void (*sleep_ms)(int)) { s_sleep = sleep_ms; }
