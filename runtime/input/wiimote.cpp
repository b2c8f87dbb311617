// The Wii Remote's thread: enumeration, set-up (LED, calibration, IR camera, extension,
// reporting mode) and the connected loop, and the state record it keeps.
#include "input/wiimote.h"

#include "input/host_input.h"
#include "input/wiimote_driver.h"
#include "input/wiimote_report.h"

#include "env.h"
#include "log.h"
#include "plat.h"
#include "settings.h"

#include <SDL2/SDL.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// Keeps one Wii Remote open and its state up to date from a thread that repeats
// wiimote_driver_pass: search opens a remote, set_up configures it, connected_loop reads it until
// an error or the setting ends it, and disconnect clears up. Incoming reports pass through
// read_report, whose parser updates s_state and s_cal under s_lock. Other threads take a copy with
// wiimote_state and ask for rumble through an atomic, so the device handle and the timers stay
// with the driver thread. All device calls and the clock go through a replaceable WiimoteHid
// table.
constexpr unsigned short kVendor = 0x057E;
constexpr uint64_t kMs = 1000000;

// The remote lock exists from program load: guest threads may ask for the state before
// the render thread's first frame starts the driver.
std::mutex s_lock;
WiimoteState s_state;       // under s_lock
// The defaults of wiimote_calibration_defaults, constant so that they exist as early.
WiimoteCalibration s_cal = {{512, 512, 512}, {104, 104, 104}, {128, 128}, 0, {200, 0}, {0, 0}}; // under s_lock

std::atomic<bool> s_started{false};
std::atomic<int> s_rumble_wanted{0};

// The thread's own.
SDL_hid_device *s_device = nullptr;
// The rumble bit that goes out with reports. It must be 0 or 1, because send ORs it straight into
// the report.
int s_rumble = 0;
// Set by send and looked at by connected_loop, so a failed write ends the connection even where
// the caller ignores the result.
bool s_write_failed = false;
// Earliest times for the next action; starting at 0 lets the first pass search at once.
uint64_t s_next_enumeration_ms = 0, s_next_status_ms = 0, s_next_log_ms = 0;

uint64_t host_now_ns() { return plat_now_ns(); }
void host_sleep_ms(int ms) { plat_sleep_until_ns(plat_now_ns() + (uint64_t)ms * kMs); }

const WiimoteHid kSdl = {SDL_hid_enumerate,     SDL_hid_free_enumeration, SDL_hid_open_path, SDL_hid_write,
                         SDL_hid_read_timeout, SDL_hid_close,            host_now_ns,       host_sleep_ms};
std::atomic<const WiimoteHid *> s_hid{&kSdl};

const WiimoteHid &hid() { return *s_hid.load(); }
uint64_t now_ms() { return hid().now_ns() / kMs; }

bool log_wanted() {
    static const bool wanted = env_defined("VXRECOMP_LOG_WIIMOTE");
    return wanted;
}

bool send(uint8_t *report, size_t length) {
    // Bit 0 of this byte drives the motor in every output report, so each one must carry the
    // current state or it would stop the rumble. With rumble on, the mode request's 0x04 goes out
    // as 0x05.
    report[1] = (uint8_t)((report[1] & ~1) | s_rumble);
    if (hid().write(s_device, report, length) < 0) {
        s_write_failed = true;
        return false;
    }
    return true;
}

bool status_request() {
    uint8_t r[2] = {0x15, 0};
    return send(r, sizeof r);
}

// One report: -1 an error, 0 nothing (or a report too short for its kind), else its id.
int read_report(int timeout_ms, uint8_t *copy, int *copied) {
    // A caller's copy buffer needs the same 32 bytes, as whatever arrives is copied whole.
    uint8_t buffer[32];
    int n = hid().read_timeout(s_device, buffer, sizeof buffer, timeout_ms);
    if (n < 0) return -1;
    if (n == 0) return 0;
    if (copy) {
        memcpy(copy, buffer, (size_t)n);
        *copied = n;
    }
    // Locked only after the blocking read, so that wiimote_state never waits for the remote.
    std::lock_guard<std::mutex> hold(s_lock);
    return wiimote_parse_report(&s_state, &s_cal, buffer, n, hid().now_ns());
}

// Reads until a report of `id` arrives or `budget_ms` pass; false on an error too.
bool wait_for(int id, int budget_ms, int step_ms, uint8_t *copy, int *copied) {
    uint64_t end = now_ms() + (uint64_t)budget_ms;
    // Reads at least once, and other reports that arrive meanwhile are still parsed into the
    // state. After true, copy holds the matching report, since each read overwrites the one
    // before.
    do {
        int got = read_report(step_ms, copy, copied);
        if (got < 0) return false;
        if (got == id) return true;
    } while (now_ms() < end);
    return false;
}

bool read_memory(uint32_t address, int size, int space, uint8_t *out) {
    // A missing or unfitting reply is tried again, three times in all; a failed send gives up at
    // once.
    for (int attempt = 0; attempt < 3; attempt++) {
        // Bit 2 of the second byte selects the control registers (space 1) over the remote's own
        // memory (space 0). The address follows high byte first: 0xA400FA becomes A4 00 FA.
        uint8_t r[7] = {0x17, (uint8_t)(space << 2), (uint8_t)(address >> 16), (uint8_t)(address >> 8),
                        (uint8_t)address, 0x00, (uint8_t)size};
        if (!send(r, sizeof r)) return false;
        uint8_t reply[32];
        int n = 0;
        if (wait_for(0x21, 300, 20, reply, &n) && wiimote_read_reply(reply, n, out, size)) return true;
    }
    return false;
}

bool write_memory(uint32_t address, const uint8_t *data, int size) {
    for (int attempt = 0; attempt < 3; attempt++) {
        // The report has a fixed length with 16 data bytes; the initialiser leaves the unused ones
        // 0. Writes go to the registers only, hence the constant 0x04.
        uint8_t r[22] = {0x16, 0x04, (uint8_t)(address >> 16), (uint8_t)(address >> 8), (uint8_t)address,
                         (uint8_t)size};
        memcpy(r + 6, data, (size_t)(size < 16 ? size : 16));
        if (!send(r, sizeof r)) return false;
        if (wait_for(0x22, 200, 20, nullptr, nullptr)) return true;
    }
    return false;
}

bool write_byte(uint32_t address, uint8_t value) { return write_memory(address, &value, 1); }

// States: 0 none or no answer, 1 being set up, 2 a Nunchuk, 3 something else. Both fields change
// under one lock, so nunchuk_usable is true only in state 2.
void set_extension_state(int state) {
    std::lock_guard<std::mutex> hold(s_lock);
    s_cal.extension_state = state;
    s_state.nunchuk_usable = state == 2;
}

void extension_init() {
    set_extension_state(1);
    uint8_t id[6];
    // The two writes start the extension with its data unencrypted; they must come before its id
    // is read.
    if (!write_byte(0xA400F0, 0x55) || !write_byte(0xA400FB, 0x00) || !read_memory(0xA400FA, 6, 1, id)) {
        // Back to 0, so that after_status tries again at a later status report.
        set_extension_state(0);
        rt_log("[wiimote] extension: no answer\n");
        return;
    }
    bool nunchuk = id[2] == 0xA4 && id[3] == 0x20 && id[4] == 0 && id[5] == 0;
    if (nunchuk) {
        uint8_t cal[16];
        // Stick centres are taken only from 65 to 191; otherwise the values already in s_cal stay.
        if (read_memory(0xA40020, 16, 1, cal) && cal[10] > 64 && cal[10] < 192 && cal[13] > 64 && cal[13] < 192) {
            std::lock_guard<std::mutex> hold(s_lock);
            s_cal.centre[0] = cal[10];
            s_cal.centre[1] = cal[13];
        }
    }
    rt_log("[wiimote] extension %02x%02x%02x%02x%02x%02x: %s\n", id[0], id[1], id[2], id[3], id[4], id[5],
           nunchuk ? "Nunchuk" : "not a Nunchuk (unused)");
    set_extension_state(nunchuk ? 2 : 3);
}

void reporting_mode() {
    // Asks for continuous reports of kind 0x37: buttons, acceleration, 10 bytes of IR and 6 of
    // extension data.
    uint8_t r[3] = {0x12, 0x04, 0x37};
    send(r, sizeof r);
}

void narrow(const wchar_t *text, char *out, size_t size) {
    size_t n = 0;
    for (; text && text[n] && n + 1 < size; n++) out[n] = text[n] > 0 && text[n] < 128 ? (char)text[n] : '?';
    out[n] = 0;
}

void search() {
    // Taken before the enumeration, so the 2 seconds count from its start and not from its end.
    uint64_t noted = now_ms();
    SDL_hid_device_info *devices = hid().enumerate(kVendor, 0);
    for (SDL_hid_device_info *d = devices; d && !s_device; d = d->next) {
        if (d->vendor_id != kVendor || (d->product_id != 0x0330 && d->product_id != 0x0306) || !d->path) continue;
        s_device = hid().open_path(d->path, 0);
        if (!s_device) continue;
        // Cleared before the first send, or a failure left from the last remote would end the new
        // connection immediately.
        s_write_failed = false;
        // A device may be listed and open yet not answer. It is closed and the next one in the
        // list gets its turn.
        if (!status_request() || !wait_for(0x20, 250, 20, nullptr, nullptr)) {
            hid().close(s_device);
            s_device = nullptr;
            continue;
        }
        char product[128];
        narrow(d->product_string, product, sizeof product);
        rt_log("[wiimote] found %04x:%04x %s (%s)\n", d->vendor_id, d->product_id, product, d->path);
        std::lock_guard<std::mutex> hold(s_lock);
        s_state.new_model = d->product_id == 0x0330;
        const char *name = product[0] ? product : "Wii Remote";
        size_t n = strnlen(name, sizeof s_state.name - 1);
        memcpy(s_state.name, name, n);
        s_state.name[n] = 0;
    }
    if (devices) hid().free_enumeration(devices);
    s_next_enumeration_ms = noted + 2000;
}

void read_calibration() {
    uint8_t c[10];
    if (!read_memory(0x16, 10, 0, c)) return;
    std::lock_guard<std::mutex> hold(s_lock);
    for (int axis = 0; axis < 3; axis++) {
        int shift = 4 - 2 * axis;
        // Each value has 10 bits: eight from its own byte and two from the shared byte, at shift
        // 4, 2 or 0. For axis 0, 0x80 with 0x10 in the shared byte gives 512 + 1 = 513.
        float zero = (float)(c[axis] << 2 | (c[3] >> shift & 3));
        float one = (float)(c[4 + axis] << 2 | (c[7] >> shift & 3));
        // Keeps the range above 0; an axis that fails keeps its earlier values.
        if (zero < one) {
            s_cal.zero[axis] = zero;
            s_cal.range[axis] = one - zero;
        }
    }
}

bool ir_camera() {
    for (uint8_t id : {0x13, 0x1A}) {
        uint8_t r[2] = {id, 0x04};
        if (!send(r, sizeof r)) return false;
        wait_for(0x22, 200, 20, nullptr, nullptr);
    }
    static const uint8_t kSensitivity[9] = {0x02, 0x00, 0x00, 0x71, 0x01, 0x00, 0xAA, 0x00, 0x64};
    static const uint8_t kSensitivity2[2] = {0x63, 0x03};
    // Order matters: the camera is enabled, given its sensitivity, set to the mode whose 10 bytes
    // fit report 0x37, then enabled again. The first failed write ends the sequence.
    return write_byte(0xB00030, 0x08) && write_memory(0xB00000, kSensitivity, 9) &&
           write_memory(0xB0001A, kSensitivity2, 2) && write_byte(0xB00033, 0x01) && write_byte(0xB00030, 0x08);
}

void set_up() {
    uint8_t led[2] = {0x11, 0x10};
    send(led, sizeof led);
    read_calibration();
    bool camera = ir_camera();
    bool extension = false;
    if (status_request() && wait_for(0x20, 300, 20, nullptr, nullptr)) {
        std::lock_guard<std::mutex> hold(s_lock);
        extension = s_state.extension_present;
    }
    // The lock above has been released by now, as it must be: extension_init takes s_lock itself
    // and std::mutex is not recursive.
    if (extension) extension_init();
    // Comes after the status request, whose answer stops continuous reports. A camera that failed
    // does not prevent the connection.
    reporting_mode();
    rt_log("[wiimote] connected: IR camera %s, %s\n", camera ? "on" : "FAILED",
           extension ? "extension plugged" : "no extension");
    std::lock_guard<std::mutex> hold(s_lock);
    s_state.connected = 1;
}

void log_state() {
    WiimoteState w;
    wiimote_state(&w);
    int d[8];
    for (int i = 0; i < 4; i++) {
        d[2 * i] = w.dots[i].visible ? w.dots[i].x : -1;
        d[2 * i + 1] = w.dots[i].visible ? w.dots[i].y : -1;
    }
    rt_log("[wiimote] buttons %04x accel %.2f %.2f %.2f dots %d,%d %d,%d %d,%d %d,%d pointer %s %.3f %.3f stick "
           "%.2f %.2f C%d Z%d battery %.0f%%\n",
           w.buttons, w.accel[0], w.accel[1], w.accel[2], d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7],
           w.pointer_valid ? "on" : "off", w.pointer[0], w.pointer[1], w.stick[0], w.stick[1], w.c_button,
           w.z_button, w.battery);
}

void after_status() {
    bool present, usable;
    int state;
    {
        std::lock_guard<std::mutex> hold(s_lock);
        present = s_state.extension_present;
        usable = s_state.nunchuk_usable;
        state = s_cal.extension_state;
    }
    // Only state 0 starts a set-up, so the regular status reports do not repeat it for an
    // extension already identified.
    if (present && state == 0) {
        extension_init();
    } else if (!present && usable) {
        std::lock_guard<std::mutex> hold(s_lock);
        s_cal.extension_state = 0;
        s_state.nunchuk_usable = 0;
        // Without this the last tilt and buttons would stay held after the Nunchuk is pulled out.
        s_state.stick[0] = s_state.stick[1] = 0;
        s_state.c_button = s_state.z_button = 0;
    }
    if (!present && usable) rt_log("[wiimote] extension unplugged\n");
    // A status report stops the remote's continuous reports.
    reporting_mode();
}

void connected_loop() {
    s_next_status_ms = now_ms() + 10000;
    while (g_settings.wiimote && !s_write_failed) {
        int got = read_report(10, nullptr, nullptr);
        if (got < 0) break;
        int wanted = s_rumble_wanted.load();
        if (wanted != s_rumble) {
            s_rumble = wanted;
            // Any report carries the rumble bit. This one's answer also leads to after_status,
            // which starts the continuous reports again.
            status_request();
        }
        if (got == 0x20) after_status();
        uint64_t now = now_ms();
        if (now >= s_next_status_ms) {
            status_request();
            s_next_status_ms = now + 10000;
        }
        if (log_wanted() && now >= s_next_log_ms) {
            s_next_log_ms = now + 500;
            log_state();
        }
    }
}

void disconnect() {
    hid().close(s_device);
    s_device = nullptr;
    s_rumble = 0; // the next remote starts still; the loop takes up the wanted rumble
    bool was;
    {
        std::lock_guard<std::mutex> hold(s_lock);
        // The next remote's extension is then set up from the beginning.
        s_cal.extension_state = 0;
        was = s_state.connected;
        s_state = WiimoteState{};
    }
    if (was) rt_log("[wiimote] disconnected\n");
    s_next_enumeration_ms = now_ms() + 1000;
}

} // namespace

// Null goes back to SDL's functions.
void wiimote_set_hid(const WiimoteHid *h) { s_hid.store(h ? h : &kSdl); }

void wiimote_driver_pass(void) {
    if (!g_settings.wiimote) {
        hid().sleep_ms(500);
        return;
    }
    // Sleeps in short steps between searches, so switching the setting off is noticed soon.
    if (!s_device && now_ms() < s_next_enumeration_ms) {
        hid().sleep_ms(100);
        return;
    }
    if (!s_device) search();
    if (!s_device) return;
    set_up();
    connected_loop();
    disconnect();
}

void wiimote_start(void) {
    // The exchange lets only the first call go on, even if that call then stops at
    // input_leave_pads.
    if (s_started.exchange(true) || input_leave_pads()) return;
    // SDL's own driver would open the remote too.
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI_WII, "0");
    std::thread([] {
        pthread_setname_np(pthread_self(), "wiimote");
        SDL_hid_init();
        for (;;) wiimote_driver_pass();
    }).detach();
}

void wiimote_state(WiimoteState *out) {
    float mid[2] = {g_settings.wiimote_mid_x, g_settings.wiimote_mid_y};
    std::lock_guard<std::mutex> hold(s_lock);
    *out = s_state;
    // The pointer is worked out at the time of asking, in the caller's copy, and under the lock
    // because it uses s_cal.
    wiimote_pointer(out, &s_cal, hid().now_ns(), mid, g_settings.wiimote_area);
}

// Sends nothing itself; connected_loop picks the value up after its next read, which waits at most
// 10 ms.
void wiimote_rumble(bool on) { s_rumble_wanted.exchange(on ? 1 : 0); }

bool wiimote_calibrate_middle(void) {
    WiimoteState copy;
    wiimote_state(&copy);
    if (!copy.pointer_valid) return false;
    float x, y;
    {
        std::lock_guard<std::mutex> hold(s_lock);
        // The raw position is needed, since the pointer in the copy was worked out with the old
        // middle.
        x = s_cal.raw_pointer[0];
        y = s_cal.raw_pointer[1];
    }
    g_settings.wiimote_mid_x = x;
    g_settings.wiimote_mid_y = y;
    rt_log("[wiimote] middle calibrated: %.3f %.3f\n", x, y);
    return true;
}
