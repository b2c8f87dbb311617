// The time services "time:u", "time:a" and "time:s": the system and steady clocks,
// the time-zone service on the host's C library, the time shared memory, and the host
// replacement of the user system clock's current time. Clocks read the host's clock;
// the guest's own time-zone rules are never consulted.
#include "bytes.h"
#include "dispatch.h"
#include "hle/hle_service.h"
#include "kernel.h"
#include "log.h"
#include "result.h"
#include "svc.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

const uint8_t kClockSource[16] = {'V', 'X', 'R', 'e', 'c', 'o', 'm', 'p', 1, 2, 3, 4, 5, 6, 7, 8};
constexpr uint64_t kTicksPerSecond = 19200000;
constexpr uint64_t kTimeShmemBytes = 0x1000;

uint64_t seconds_since_start() { return rt_ticks() / kTicksPerSecond; }

uint64_t host_seconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (uint64_t)now.tv_sec;
}

// ---- Time shared memory -------------------------------------------------------------

void fill_time_shmem(KernelSharedMemory *memory) {
    rt_log("[time] shared memory mapped at %llx\n", (unsigned long long)memory->address);
    auto *block = reinterpret_cast<uint8_t *>(memory->address);
    uint64_t since_start = seconds_since_start(), offset = host_seconds() - since_start;
    // Mapping zeroed the block: only the clock contexts' non-zero words are written.
    memcpy(block + 0x10, kClockSource, 16);
    for (uint64_t context : {0x40u, 0x88u}) {
        wr_le64(block + context, offset);
        wr_le64(block + context + 8, since_start);
        memcpy(block + context + 0x10, kClockSource, 16);
    }
}

uint32_t time_shmem_handle() {
    // Made once whichever thread asks first: the guest compares the handles it gets.
    static std::once_flag once;
    static uint32_t handle;
    std::call_once(once, [] { kernel_create_shared_memory(kTimeShmemBytes, fill_time_shmem, &handle); });
    return handle;
}

// ---- Clocks ----------------------------------------------------------------------

void system_clock_handler(ServiceObject *, IpcRequest *req, IpcResponse *rsp) {
    switch (req->command_id) {
    case 0:
        hle_raw_u64(rsp, 0, host_seconds());
        break;
    case 2: {
        uint64_t since_start = seconds_since_start();
        hle_raw_u64(rsp, 0, host_seconds() - since_start);
        hle_raw_u64(rsp, 8, since_start);
        hle_raw_write(rsp, 16, kClockSource, 16);
        break;
    }
    default:
        rt_log("[time] ISystemClock cmd %u (ok)\n", req->command_id);
    }
}

void steady_clock_handler(ServiceObject *, IpcRequest *req, IpcResponse *rsp) {
    if (req->command_id == 0) {
        hle_raw_u64(rsp, 0, seconds_since_start());
        hle_raw_write(rsp, 8, kClockSource, 16);
        return;
    }
    rt_log("[time] ISteadyClock cmd %u (ok)\n", req->command_id);
    hle_raw_u64(rsp, 0, 0);
}

// ---- Time zones --------------------------------------------------------------------

// The calendar record: u16 year, u8 month, day, hour, minute, second, 0; u32 day of
// week; u32 day of year; 8-byte zone name; u32 daylight saving; i32 offset from UTC.
void reply_calendar(IpcResponse *rsp, const tm &t, const char *zone, int32_t offset) {
    uint8_t record[32] = {};
    wr_le16(record, (uint16_t)(t.tm_year + 1900));
    record[2] = (uint8_t)(t.tm_mon + 1);
    record[3] = (uint8_t)t.tm_mday;
    record[4] = (uint8_t)t.tm_hour;
    record[5] = (uint8_t)t.tm_min;
    record[6] = (uint8_t)t.tm_sec;
    wr_le32(record + 8, (uint32_t)t.tm_wday);
    wr_le32(record + 12, (uint32_t)t.tm_yday);
    memcpy(record + 16, zone, strnlen(zone, 8));
    wr_le32(record + 24, t.tm_isdst > 0 ? 1 : 0);
    wr_le32(record + 28, (uint32_t)offset);
    hle_raw_write(rsp, 0, record, sizeof record);
}

bool year_fits(const tm &t) {
    int64_t year = (int64_t)t.tm_year + 1900;
    return year >= 0 && year <= 0xFFFF;
}

// Commands 100 and 101. A time whose calendar year the record cannot hold, or that the
// C library cannot convert at all, is refused rather than cut.
void to_calendar(const IpcRequest *req, IpcResponse *rsp, bool local) {
    if (!req->raw_in || req->raw_in_size < 8) {
        rt_log("[time] ITimeZoneService cmd %u: %u bytes of raw input, 8 needed\n", req->command_id,
               req->raw_in_size);
        rsp->result = TIME_INVALID_ARGUMENT;
        return;
    }
    const time_t posix = (time_t)(int64_t)rd_le64(req->raw_in);
    tm t{};
    if (local) tzset(); // the host's zone as it is now, not as it was first read
    bool converted = local ? localtime_r(&posix, &t) != nullptr : gmtime_r(&posix, &t) != nullptr;
    if (!converted || !year_fits(t)) {
        rt_log("[time] ITimeZoneService cmd %u: time %lld lies outside the calendar\n", req->command_id,
               (long long)posix);
        rsp->result = TIME_INVALID_ARGUMENT;
        return;
    }
    if (!local) {
        reply_calendar(rsp, t, "UTC", 0);
        return;
    }
    tm as_utc = t; // timegm normalises its argument
    reply_calendar(rsp, t, "LCL", (int32_t)(timegm(&as_utc) - posix));
}

// Command 201: the POSIX time of a local calendar time, daylight saving decided by
// the host. The result goes to the first C buffer, or the first B when there is no C.
void from_calendar(const IpcRequest *req, IpcResponse *rsp) {
    if (!req->raw_in || req->raw_in_size < 7) {
        rt_log("[time] ITimeZoneService cmd 201: %u bytes of raw input, 7 needed\n", req->raw_in_size);
        rsp->result = TIME_INVALID_ARGUMENT;
        return;
    }
    const uint8_t *raw = req->raw_in;
    tm t{};
    t.tm_year = (int)rd_le16(raw) - 1900;
    t.tm_mon = raw[2] - 1;
    t.tm_mday = raw[3];
    t.tm_hour = raw[4];
    t.tm_min = raw[5];
    t.tm_sec = raw[6];
    t.tm_isdst = -1;
    errno = 0;
    time_t posix = mktime(&t);
    if (posix == (time_t)-1 && errno != 0) {
        rt_log("[time] ITimeZoneService cmd 201: %u-%u-%u %u:%u:%u has no POSIX time\n", rd_le16(raw), raw[2],
               raw[3], raw[4], raw[5], raw[6]);
        rsp->result = TIME_INVALID_ARGUMENT;
        return;
    }
    const IpcBuffer *out = req->c_count > 0 ? &req->c[0] : req->b_count > 0 ? &req->b[0] : nullptr;
    if (!out || out->size < 8) {
        // The reply counts the times written: none, rather than one that went nowhere.
        rt_log("[time] ITimeZoneService cmd 201: output buffer of %llu bytes, 8 needed\n",
               (unsigned long long)(out ? out->size : 0));
        hle_raw_u32(rsp, 0, 0);
        return;
    }
    wr_le64(reinterpret_cast<void *>(out->address), (uint64_t)(int64_t)posix);
    hle_raw_u32(rsp, 0, 1);
}

void time_zone_handler(ServiceObject *, IpcRequest *req, IpcResponse *rsp) {
    switch (req->command_id) {
    case 0: {
        char name[36] = "UTC";
        hle_raw_write(rsp, 0, name, sizeof name);
        break;
    }
    case 100:
    case 101:
        to_calendar(req, rsp, req->command_id == 101);
        break;
    case 201:
        from_calendar(req, rsp);
        break;
    default:
        rt_log("[time] ITimeZoneService cmd %u (ok)\n", req->command_id);
        hle_raw_min(rsp, 16);
    }
}

// ---- The static service ------------------------------------------------------------

void static_service_handler(ServiceObject *, IpcRequest *req, IpcResponse *rsp) {
    switch (req->command_id) {
    case 0:
    case 1:
    case 4:
    case 5:
        ipc_return_object(rsp, service_new("ISystemClock", system_clock_handler, nullptr));
        break;
    case 2:
        ipc_return_object(rsp, service_new("ISteadyClock", steady_clock_handler, nullptr));
        break;
    case 3:
        ipc_return_object(rsp, service_new("ITimeZoneService", time_zone_handler, nullptr));
        break;
    case 20:
        hle_reply_copy_handle(rsp, time_shmem_handle());
        break;
    case 100:
    case 101:
        hle_raw_write(rsp, 0, "", 1);
        break;
    default:
        rt_log("[time] IStaticService cmd %u (ok)\n", req->command_id);
        hle_raw_min(rsp, 16);
    }
}

// nn::time::StandardUserSystemClock::GetCurrentTime(nn::time::PosixTime*): x0 points
// to the result.
void get_current_time(GuestCpu *cpu) {
    static std::atomic<int> logged{0};
    if (logged.load(std::memory_order_relaxed) < 3 && logged.fetch_add(1) < 3)
        rt_log("[time] StandardUserSystemClock::GetCurrentTime (host clock)\n");
    uint64_t out = cpu->x[0];
    if (out && kernel_guest_range(out, 8)) {
        wr_le64(reinterpret_cast<void *>(out), host_seconds());
    } else if (out) {
        rt_log("[time] GetCurrentTime result pointer %llx lies outside guest memory\n", (unsigned long long)out);
    }
    cpu->x[0] = 0;
}

} // namespace

SERVICE_IMPL("time:u", static_service_handler);
SERVICE_IMPL("time:a", static_service_handler);
SERVICE_IMPL("time:s", static_service_handler);
HLE_IMPL("_ZN2nn4time23StandardUserSystemClock14GetCurrentTimeEPNS0_9PosixTimeE", get_current_time);
