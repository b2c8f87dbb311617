// A scripted Wii Remote behind the driver's HID seam: it answers status requests,
// memory reads and register writes as the remote does, records every byte written,
// and after the reporting mode is set plays the test's script, one step a read (a step
// returns the report to deliver, or nothing for a quiet read). When the script runs out
// the next read fails, which ends the connection. The clock moves only on quiet reads
// and sleeps.
#pragma once

#include "input/wiimote.h"
#include "input/wiimote_driver.h"

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct FakeRemote {
    uint16_t product = 0x0330;
    bool answers = true;          // a remote that never replies is not taken
    bool extension = false;       // a Nunchuk plugged in
    uint8_t calibration[10] = {0x80, 0x80, 0x80, 0x00, 0x9A, 0x9A, 0x9A, 0x00, 0, 0};
    uint8_t nunchuk_id[6] = {0x00, 0x00, 0xA4, 0x20, 0x00, 0x00};
    uint8_t nunchuk_calibration[16] = {};
    uint32_t ack_from = 0x1000000; // register writes from this address on are not acknowledged
    bool nunchuk_id_fails = false; // the extension's identifier read answers with an error
    uint64_t now_ns = 1000000000000ull;
    std::vector<Bytes> written;
    std::deque<Bytes> queue;
    std::deque<std::function<Bytes()>> script;
    bool streaming = false;

    static FakeRemote *&current() {
        static FakeRemote *c = nullptr;
        return c;
    }
    Bytes status() const { return {0x20, 0x00, 0x00, (uint8_t)(extension ? 2 : 0), 0, 0, 0xC8}; }

    void respond(const Bytes &w) {
        switch (w[0]) {
        case 0x15: queue.push_back(status()); break;
        case 0x13:
        case 0x1A: queue.push_back({0x22, 0, 0, w[0], 0}); break;
        case 0x16:
            if (((uint32_t)w[2] << 16 | w[3] << 8 | w[4]) < ack_from) queue.push_back({0x22, 0, 0, w[0], 0});
            break;
        case 0x12: streaming = true; break;
        case 0x17: {
            uint32_t address = (uint32_t)w[2] << 16 | w[3] << 8 | w[4];
            int size = w[6];
            Bytes r(22, 0);
            r[0] = 0x21;
            r[3] = (uint8_t)((size - 1) << 4);
            const uint8_t *from = nullptr;
            if ((w[1] >> 2) == 0 && address == 0x16) from = calibration;
            if ((w[1] >> 2) == 1 && address == 0xA400FA && !nunchuk_id_fails) from = nunchuk_id;
            if ((w[1] >> 2) == 1 && address == 0xA40020) from = nunchuk_calibration;
            if (from) memcpy(r.data() + 6, from, (size_t)(size < 16 ? size : 16));
            else r[3] |= 0x08;  // an error in the reply
            queue.push_back(r);
            break;
        }
        default: break;
        }
    }

    static SDL_hid_device_info *enumerate(unsigned short, unsigned short) {
        static wchar_t product[] = L"Nintendo RVL-CNT-01-TR";
        static char pro_path[] = "/dev/hidraw0", remote_path[] = "/dev/hidraw1";
        static SDL_hid_device_info remote{}, pro{};
        pro = {};
        pro.path = pro_path;
        pro.vendor_id = 0x057E;
        pro.product_id = 0x2009;
        pro.next = &remote;
        remote = {};
        remote.path = remote_path;
        remote.vendor_id = 0x057E;
        remote.product_id = current()->product;
        remote.product_string = product;
        return &pro;
    }
    static void free_enumeration(SDL_hid_device_info *) {}
    static SDL_hid_device *open_path(const char *, int) {
        static int device;
        return reinterpret_cast<SDL_hid_device *>(&device);
    }
    static int write(SDL_hid_device *, const unsigned char *data, size_t length) {
        FakeRemote &r = *current();
        Bytes w(data, data + length);
        r.written.push_back(w);
        if (r.answers) r.respond(w);
        return (int)length;
    }
    static int read_timeout(SDL_hid_device *, unsigned char *data, size_t length, int ms) {
        FakeRemote &r = *current();
        if (r.queue.empty() && r.streaming) {
            if (r.script.empty()) return -1;
            auto step = r.script.front();
            r.script.pop_front();
            Bytes b = step();
            if (!b.empty()) r.queue.push_back(b);
        }
        if (r.queue.empty()) {
            r.now_ns += (uint64_t)ms * 1000000;
            return 0;
        }
        Bytes b = r.queue.front();
        r.queue.pop_front();
        size_t n = b.size() < length ? b.size() : length;
        memcpy(data, b.data(), n);
        return (int)n;
    }
    static void close(SDL_hid_device *) {}
    static uint64_t now() { return current()->now_ns; }
    static void sleep(int ms) { current()->now_ns += (uint64_t)ms * 1000000; }

    // Puts this remote behind the seam; the driver's next enumeration is due.
    void attach() {
        static const WiimoteHid hid = {enumerate, free_enumeration, open_path, write, read_timeout, close, now, sleep};
        current() = this;
        wiimote_set_hid(&hid);
    }
    ~FakeRemote() {
        if (current() == this) {
            wiimote_set_hid(nullptr);
            current() = nullptr;
        }
    }
};

// A 0x37 report: buttons, accelerometer bytes, the four dots (x, y; 1023 for none) and
// the Nunchuk's six bytes.
inline Bytes report37(uint16_t buttons, const uint8_t accel[3], const int dots[4][2], const uint8_t nunchuk[6]) {
    Bytes r(22, 0);
    r[0] = 0x37;
    r[1] = (uint8_t)(buttons & 0x1F);
    r[2] = (uint8_t)((buttons >> 8) & 0x9F);
    r[3] = accel[0], r[4] = accel[1], r[5] = accel[2];
    for (int g = 0; g < 2; g++) {
        uint8_t *b = r.data() + 6 + 5 * g;
        const int *d0 = dots[2 * g], *d1 = dots[2 * g + 1];
        b[0] = (uint8_t)d0[0], b[1] = (uint8_t)d0[1];
        b[2] = (uint8_t)((d0[0] >> 8 & 3) << 4 | (d0[1] >> 8 & 3) << 6 | (d1[0] >> 8 & 3) | (d1[1] >> 8 & 3) << 2);
        b[3] = (uint8_t)d1[0], b[4] = (uint8_t)d1[1];
    }
    memcpy(r.data() + 16, nunchuk, 6);
    return r;
}
