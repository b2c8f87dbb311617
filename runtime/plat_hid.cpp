// HID devices on hidraw, for reading controllers' motion sensors directly.
//
// hidraw gives one report per read(), with the report id first only when the device's
// report descriptor numbers its reports; a device without numbered reports gives its
// data from the first byte. So the leading byte is dropped only when the descriptor
// says it is a report id and it is 0; for other devices a leading 0 is data.
#include "plat.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

struct PlatHid {
    int fd;
    bool numbered;        // the descriptor declares report ids
    uint16_t report_len;  // the longest input report, id included; 1024 when unknown
    int capacity;         // of `report`: never below 1024, so no report is cut short
    unsigned char *report;
};

namespace {

constexpr int kDefaultReportLen = 1024;
constexpr size_t kMaxPath = 1023;
char s_host_root[4096];

struct Descriptor {
    bool numbered;
    int input_len; // bytes, id included; 0 when none found
};

// Walks the short items of a report descriptor: Report Size, Report Count and Report
// ID set the state that each Input item adds to its report's length.
Descriptor parse_descriptor(const unsigned char *d, size_t n) {
    Descriptor out{};
    uint64_t bits[256] = {};
    uint64_t size = 0, count = 0;
    unsigned id = 0;
    size_t i = 0;
    while (i < n) {
        unsigned prefix = d[i];
        if (prefix == 0xFE) { // long item: size byte, tag byte, data
            if (i + 1 >= n) break;
            i += 3 + d[i + 1];
            continue;
        }
        size_t len = prefix & 3;
        if (len == 3) len = 4;
        if (i + 1 + len > n) break;
        uint32_t value = 0;
        for (size_t k = 0; k < len; k++) value |= (uint32_t)d[i + 1 + k] << (8 * k);
        switch (prefix & 0xFC) {
        case 0x74: size = value; break;
        case 0x94: count = value; break;
        case 0x84:
            id = value & 0xFF;
            out.numbered = true;
            break;
        case 0x80:
            bits[id] += std::min<uint64_t>(size * count, 1u << 20);
            break;
        default: break;
        }
        i += 1 + len;
    }
    uint64_t longest = 0;
    for (uint64_t b : bits) longest = std::max(longest, (b + 7) / 8);
    if (longest) out.input_len = (int)std::min<uint64_t>(longest + (out.numbered ? 1 : 0), 0xFFFF);
    return out;
}

// The device's descriptor from sysfs (which the test trees provide too), else from
// the device itself.
bool read_descriptor(const char *path, int fd, std::vector<unsigned char> *out) {
    const char *name = strrchr(path, '/');
    name = name ? name + 1 : path;
    char sys[4200];
    snprintf(sys, sizeof sys, "%s/sys/class/hidraw/%s/device/report_descriptor", s_host_root, name);
    if (FILE *f = fopen(sys, "rbe")) {
        out->resize(HID_MAX_DESCRIPTOR_SIZE);
        size_t n = fread(out->data(), 1, out->size(), f);
        fclose(f);
        out->resize(n);
        if (n > 0) return true;
    }
    int size = 0;
    if (ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0 || size <= 0 || size > HID_MAX_DESCRIPTOR_SIZE) return false;
    struct hidraw_report_descriptor desc;
    desc.size = (uint32_t)size;
    if (ioctl(fd, HIDIOCGRDESC, &desc) < 0) return false;
    out->assign(desc.value, desc.value + size);
    return true;
}

bool read_ids(const char *name, unsigned *vendor, unsigned *product) {
    char path[4200];
    snprintf(path, sizeof path, "%s/sys/class/hidraw/%s/device/uevent", s_host_root, name);
    FILE *f = fopen(path, "re");
    if (!f) return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        unsigned bus;
        if (strncmp(line, "HID_ID=", 7) == 0 && sscanf(line + 7, "%x:%x:%x", &bus, vendor, product) == 3) found = true;
    }
    fclose(f);
    return found && *vendor <= 0xFFFF && *product <= 0xFFFF;
}

} // namespace

void plat_set_host_root(const char *dir) {
    snprintf(s_host_root, sizeof s_host_root, "%s", dir ? dir : "");
    size_t n = strlen(s_host_root);
    while (n > 0 && s_host_root[n - 1] == '/') s_host_root[--n] = 0;
}

const char *plat_host_root(void) { return s_host_root; }

bool plat_hid_each(PlatHidEach callback, void *user) {
    if (!callback) return false;
    char folder[4200];
    snprintf(folder, sizeof folder, "%s/sys/class/hidraw", s_host_root);
    DIR *d = opendir(folder);
    if (!d) return false;
    std::vector<unsigned> numbers;
    while (struct dirent *e = readdir(d)) {
        unsigned number;
        char tail;
        if (sscanf(e->d_name, "hidraw%u%c", &number, &tail) == 1) numbers.push_back(number);
    }
    closedir(d);
    std::sort(numbers.begin(), numbers.end());
    for (unsigned number : numbers) {
        char name[32], path[4200];
        snprintf(name, sizeof name, "hidraw%u", number);
        unsigned vendor, product;
        if (!read_ids(name, &vendor, &product)) continue;
        int n = snprintf(path, sizeof path, "%s/dev/%s", s_host_root, name);
        if (n < 0 || (size_t)n > kMaxPath) continue;
        if (callback(path, vendor, product, user)) return true;
    }
    return false;
}

PlatHid *plat_hid_open(const char *path) {
    if (!path) return nullptr;
    // Reading is all this layer does; a udev rule often grants no more.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::vector<unsigned char> bytes;
    Descriptor desc{};
    if (read_descriptor(path, fd, &bytes)) desc = parse_descriptor(bytes.data(), bytes.size());
    auto *dev = static_cast<PlatHid *>(calloc(1, sizeof(PlatHid)));
    if (!dev) {
        close(fd);
        return nullptr;
    }
    dev->fd = fd;
    dev->numbered = desc.numbered;
    dev->report_len = (uint16_t)(desc.input_len > 0 ? desc.input_len : kDefaultReportLen);
    dev->capacity = std::max<int>(dev->report_len, kDefaultReportLen);
    dev->report = static_cast<unsigned char *>(malloc((size_t)dev->capacity));
    if (!dev->report) {
        close(fd);
        free(dev);
        return nullptr;
    }
    return dev;
}

int plat_hid_read(PlatHid *dev, void *buffer, int length, int timeout_ms) {
    if (!dev || (!buffer && length > 0) || length < 0) return -1;
    struct pollfd p = {dev->fd, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (r == 0) return 0;
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (!(p.revents & POLLIN)) return -1; // unplugged: hang-up or error without data
    ssize_t n = read(dev->fd, dev->report, (size_t)dev->capacity);
    if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
    if (n == 0) return -1;
    int start = dev->numbered && dev->report[0] == 0 ? 1 : 0;
    int size = (int)n - start;
    if (size > length) size = length;
    if (size > 0) memcpy(buffer, dev->report + start, (size_t)size);
    return size;
}

void plat_hid_close(PlatHid *dev) {
    if (!dev) return;
    close(dev->fd);
    free(dev->report);
    free(dev);
}
