// The time services through real messages: the clocks against the host's clock, the
// time-zone conversions under UTC and a zone with daylight saving, times the calendar
// cannot hold, the shared memory, and the host replacement of GetCurrentTime.
#include "dispatch.h"
#include "kernel.h"
#include "result.h"
#include "service_session.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

namespace {

// The 16-byte clock source id, 8 characters and 8 further bytes, which the contexts, the steady
// time point and the shared memory must all carry.
const std::string kSource = std::string("VXRecomp") + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);

// The service's own clock: time() reads a coarser clock that can lag a second behind.
uint64_t now_seconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (uint64_t)now.tv_sec;
}

// Opens "time:u" and its time-zone object for each test. Expected local times depend on the
// process's TZ variable, which a test sets with use_zone.
class Time : public ServiceSession {
  protected:
    void SetUp() override {
        ServiceSession::SetUp();
        service = open("time:u");
        zones = object(service, 3);
        // Stops here when the object is missing; a fatal failure in SetUp keeps the test body from
        // running.
        ASSERT_NE(zones, 0u);
    }
    static void use_zone(const char *tz) {
        setenv("TZ", tz, 1);
        // tzset makes the C library read the changed variable again.
        tzset();
    }
    // The zone belongs to the whole process, so it is set back even when a test has failed.
    void TearDown() override { use_zone("UTC"); }

    // Commands 100 and 101 on a POSIX time: the calendar record.
    IpcReply calendar(uint32_t command, int64_t posix) { return call(zones, command, raw_u64((uint64_t)posix), 32); }
    // Command 201 on a calendar time; the time written into an 8-byte C buffer.
    uint64_t posix_of(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second) {
        // The year is two little-endian bytes: 2024 is 0x07E8, stored as E8 07. The eighth byte is
        // padding.
        uint8_t raw[8] = {(uint8_t)year, (uint8_t)(year >> 8), month, day, hour, minute, second, 0};
        IpcMessage r;
        r.command = 201;
        r.payload.assign(reinterpret_cast<const char *>(raw), 8);
        // The 0xEE fill would show up in the returned number if the service wrote fewer than 8
        // bytes.
        r.c = {{guest(0, 8, 0xEE), 8}};
        IpcReply reply = call(zones, r, 4);
        EXPECT_EQ(reply.result, 0u);
        EXPECT_EQ(reply_u32(reply, 0), 1u);
        return *reinterpret_cast<const uint64_t *>(buffers);
    }
    uint32_t service = 0, zones = 0;
};

// What the 32-byte calendar reply should hold. weekday counts from 0 for Sunday and yearday from 0
// for 1 January, so 29 February is day 59 (31 + 28).
struct Calendar {
    uint16_t year;
    uint8_t month, day, hour, minute, second;
    uint32_t weekday, yearday;
    const char *zone;
    uint32_t dst;
    int32_t offset;
};

void expect_calendar(const IpcReply &r, const Calendar &want, const char *what) {
    // Stops before the bytes are read, since a refused request has no record worth comparing. It
    // leaves this helper only, not the test.
    ASSERT_EQ(r.result, 0u) << what;
    const auto *b = reinterpret_cast<const uint8_t *>(r.raw.data());
    EXPECT_EQ(b[0] | b[1] << 8, want.year) << what;
    EXPECT_EQ(b[2], want.month) << what;
    EXPECT_EQ(b[3], want.day) << what;
    EXPECT_EQ(b[4], want.hour) << what;
    EXPECT_EQ(b[5], want.minute) << what;
    EXPECT_EQ(b[6], want.second) << what;
    EXPECT_EQ(b[7], 0) << what;
    EXPECT_EQ(reply_u32(r, 8), want.weekday) << what;
    EXPECT_EQ(reply_u32(r, 12), want.yearday) << what;
    // The zone name takes a fixed 8 bytes, filled up with zeros.
    EXPECT_EQ(r.raw.substr(16, 8), std::string(want.zone) + std::string(8 - strlen(want.zone), '\0')) << what;
    EXPECT_EQ(reply_u32(r, 24), want.dst) << what;
    // The offset is signed, in seconds east of UTC.
    EXPECT_EQ((int32_t)reply_u32(r, 28), want.offset) << what;
}

TEST_F(Time, CalendarTimesInUtcAndInAZoneWithDaylightSaving) {
    use_zone("UTC");
    expect_calendar(calendar(100, 0), {1970, 1, 1, 0, 0, 0, 4, 0, "UTC", 0, 0}, "time 0 (a Thursday)");
    expect_calendar(calendar(100, 951782400), {2000, 2, 29, 0, 0, 0, 2, 59, "UTC", 0, 0}, "a leap day");
    // One second before the epoch must step back over the year, giving yearday 364, and not be cut
    // to 0.
    expect_calendar(calendar(100, -1), {1969, 12, 31, 23, 59, 59, 3, 364, "UTC", 0, 0}, "before 1970");
    // A rule written out in full needs no zone files on the host. The sign is reversed in this
    // notation: CET-1 lies one hour east of UTC. Summer time runs from the last Sunday in March to
    // the last Sunday in October.
    use_zone("CET-1CEST,M3.5.0,M10.5.0/3");
    struct Case {
        int64_t posix;
        Calendar utc, local;
    } cases[] = {
        {0, {1970, 1, 1, 0, 0, 0, 4, 0, "UTC", 0, 0}, {1970, 1, 1, 1, 0, 0, 4, 0, "LCL", 0, 3600}},
        {1719835200, // 2024-07-01 12:00 UTC, in summer time
         {2024, 7, 1, 12, 0, 0, 1, 182, "UTC", 0, 0},
         {2024, 7, 1, 14, 0, 0, 1, 182, "LCL", 1, 7200}},
        {1711846799, // 2024-03-31 00:59:59 UTC, the last second of winter time
         {2024, 3, 31, 0, 59, 59, 0, 90, "UTC", 0, 0},
         {2024, 3, 31, 1, 59, 59, 0, 90, "LCL", 0, 3600}},
    };
    // Both commands run under the same TZ: 100 must ignore it and 101 must apply it. The local
    // records carry the name LCL and not the host's CET or CEST.
    for (const Case &c : cases) {
        expect_calendar(calendar(100, c.posix), c.utc, "utc");
        expect_calendar(calendar(101, c.posix), c.local, "local");
    }
    // The zone's own name is still UTC although TZ is set to another zone.
    EXPECT_EQ(call(zones, 0, {}, 36).raw, std::string("UTC") + std::string(33, '\0'));
    EXPECT_EQ(raw_out_size(), 36u);
}

TEST_F(Time, LocalCalendarAndPosixTimeRoundTrip) {
    for (const char *tz : {"UTC", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0"}) {
        use_zone(tz);
        // 1711846799 and 1711846800 are the two sides of the spring change in the second zone,
        // 01:59:59 and 03:00:00 local time. 4102444800 no longer fits in 32 signed bits. None of
        // the times falls in the hour that autumn repeats, where a local time stands for two POSIX
        // times.
        for (int64_t posix : {0ll, 86399ll, 1719835200ll, 1711846799ll, 1711846800ll, 4102444800ll}) {
            IpcReply r = calendar(101, posix);
            ASSERT_EQ(r.result, 0u);
            const auto *b = reinterpret_cast<const uint8_t *>(r.raw.data());
            EXPECT_EQ(posix_of((uint16_t)(b[0] | b[1] << 8), b[2], b[3], b[4], b[5], b[6]), (uint64_t)posix)
                << tz << " " << posix;
        }
    }
    use_zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // 14:00 in summer is 12:00 UTC, two hours less; 01:00 in January is 00:00 UTC, one hour less.
    // The request carries no summer-time flag.
    EXPECT_EQ(posix_of(2024, 7, 1, 14, 0, 0), 1719835200u) << "summer time decided by the host";
    EXPECT_EQ(posix_of(2024, 1, 1, 1, 0, 0), 1704067200u);
}

TEST_F(Time, TimesTheCalendarCannotHoldAreRefused) {
    use_zone("UTC");
    const int64_t cases[] = {INT64_MAX, INT64_MIN, 2000000000000ll /* year 65338 */, 2100000000000ll,
                             -62200000000ll /* before year 0 */};
    for (int64_t posix : cases) {
        for (uint32_t command : {100u, 101u}) {
            testing::internal::CaptureStderr();
            IpcReply r = calendar(command, posix);
            std::string err = testing::internal::GetCapturedStderr();
            // The record's year has 16 bits, so 65535 is the highest it can hold. This one value
            // stays below that and must be accepted, while 2100000000000 goes beyond it.
            bool fits = posix == 2000000000000ll;
            EXPECT_EQ(r.result, fits ? 0u : TIME_INVALID_ARGUMENT) << command << " " << posix;
            // The log line must appear exactly when the time is refused.
            EXPECT_EQ(err.find("lies outside the calendar") != std::string::npos, !fits) << err;
        }
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(zones, 100, "1234").result, TIME_INVALID_ARGUMENT) << "short raw input";
    EXPECT_EQ(call(zones, 201, "123").result, TIME_INVALID_ARGUMENT);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("4 bytes of raw input, 8 needed"), std::string::npos);
}

TEST_F(Time, PosixTimeGoesOnlyIntoABufferThatHoldsIt) {
    use_zone("UTC");
    // B2 07 is 1970 in little-endian order. The time is POSIX 0, so a successful write shows as
    // eight zero bytes.
    const std::string raw("\xB2\x07\x01\x01\x00\x00\x00\x00", 8); // 1970-01-01 00:00:00
    struct Case {
        const char *name;
        std::vector<IpcBuffer> b, c;
        // Addresses in these cases are offsets, moved to real ones by adding buffers when the
        // request is built. Offset 0 is not used by a case, so it can stand for "nothing written".
        uint64_t written_at; // 0: nothing written
    } cases[] = {
        {"C first", {{0x100, 8}}, {{0x200, 8}}, 0x200},
        {"B when there is no C", {{0x100, 8}}, {}, 0x100},
        {"a zero-size C is not passed over", {{0x100, 8}}, {{0x200, 0}}, 0},
        {"a short C", {}, {{0x200, 7}}, 0},
        {"no buffer", {}, {}, 0},
    };
    for (const Case &c : cases) {
        guest(0, 0x300, 0xEE);
        IpcMessage r;
        r.command = 201;
        r.payload = raw;
        for (IpcBuffer d : c.b) r.b.push_back({buffers + d.address, d.size});
        for (IpcBuffer d : c.c) r.c.push_back({buffers + d.address, d.size});
        testing::internal::CaptureStderr();
        IpcReply reply = call(zones, r, 4);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(reply.result, 0u) << c.name;
        // The result is 0 in both outcomes; the count alone tells the caller whether the time was
        // stored.
        EXPECT_EQ(reply_u32(reply, 0), c.written_at ? 1u : 0u) << c.name;
        for (uint64_t at : {0x100u, 0x200u}) {
            // Nine bytes: the eight of the time and one behind them that must keep its fill. Both
            // places are looked at, so a write into the wrong buffer is found as well.
            std::string bytes(reinterpret_cast<const char *>(buffers + at), 9);
            std::string want = at == c.written_at ? std::string(8, '\0') + "\xEE" : std::string(9, '\xEE');
            EXPECT_EQ(bytes, want) << c.name << " at " << at;
        }
        EXPECT_EQ(err.find("8 needed") != std::string::npos, c.written_at == 0) << c.name << err;
    }
}

TEST_F(Time, ClocksReadTheHostClock) {
    // Taken before the first call, and compared with a second reading after each one: the
    // service's time must lie between the two, which holds however slow the machine is.
    uint64_t before = now_seconds();
    for (uint32_t command : {0u, 1u, 4u, 5u}) {
        uint32_t clock = object(service, command);
        ASSERT_NE(clock, 0u);
        uint64_t seconds = reply_u64(call(clock, 0, {}, 8), 0);
        EXPECT_GE(seconds, before);
        EXPECT_LE(seconds, now_seconds());
        IpcReply context = call(clock, 2, {}, 32);
        EXPECT_EQ(raw_out_size(), 32u);
        // A context holds the clock as an offset and the steady time since start; their sum is the
        // current time. The source id fills the last 16 of the 32 bytes.
        uint64_t offset = reply_u64(context, 0), since_start = reply_u64(context, 8);
        EXPECT_GE(offset + since_start, before);
        EXPECT_LE(offset + since_start, now_seconds());
        EXPECT_EQ(context.raw.substr(16), kSource);
    }
    uint32_t steady = object(service, 2);
    IpcReply point = call(steady, 0, {}, 24);
    EXPECT_EQ(raw_out_size(), 24u);
    EXPECT_EQ(point.raw.substr(8), kSource);
    testing::internal::CaptureStderr();
    // An unserved command still succeeds, with zeros of the size asked for and a log line naming
    // the interface.
    EXPECT_EQ(reply_u64(call(steady, 9, {}, 8), 0), 0u);
    EXPECT_EQ(raw_out_size(), 8u);
    call(service, 77, {}, 16);
    EXPECT_EQ(raw_out_size(), 16u);
    EXPECT_EQ(call(service, 100, {}, 1).raw, std::string(1, '\0'));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[time] ISteadyClock cmd 9 (ok)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[time] IStaticService cmd 77 (ok)\n"), std::string::npos) << err;
}

TEST_F(Time, SharedMemoryIsOneObjectAndFilledWhenMapped) {
    // Two threads at once, straight into the handler, each with its own reply.
    ServiceObject *direct = service_lookup("time:s");
    uint32_t handles[2] = {};
    std::thread threads[2];
    // Both threads may be the first to ask for the shared memory, so making it must give one
    // object. Each writes its own slot of handles, and the slots are read after the joins.
    for (int i = 0; i < 2; i++)
        threads[i] = std::thread([&, i] {
            IpcRequest req{};
            IpcResponse rsp{};
            req.command_id = 20;
            direct->handler(direct, &req, &rsp);
            handles[i] = rsp.copy_count == 1 ? rsp.copy_handles[0] : 0;
        });
    for (std::thread &t : threads) t.join();
    ASSERT_NE(handles[0], 0u);
    EXPECT_EQ(handles[0], handles[1]);
    // The same handle must also come through messages, and from a service opened under another
    // name.
    IpcReply first = call(service, 20), second = call(open("time:a"), 20);
    ASSERT_EQ(first.copies.size(), 1u);
    ASSERT_EQ(second.copies.size(), 1u);
    EXPECT_EQ(first.copies[0], handles[0]);
    EXPECT_EQ(second.copies[0], handles[0]);

    // Filled with 0x5A so that the zero checks at the end prove the mapping cleared the whole
    // block.
    uint64_t at = guest(0x1000, 0x1000, 0x5A);
    uint64_t before = now_seconds();
    testing::internal::CaptureStderr();
    // Mapping is what fills the block, so before is read just ahead of it.
    ASSERT_EQ(kernel_map_shared_memory(handles[0], at, 0x1000), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    char line[64];
    snprintf(line, sizeof line, "[time] shared memory mapped at %llx\n", (unsigned long long)at);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    const auto *block = reinterpret_cast<const uint8_t *>(at);
    auto u64 = [&](size_t offset) { return *reinterpret_cast<const uint64_t *>(block + offset); };
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(block + 0x10), 16), kSource);
    // The two contexts in the block have the layout of the command's reply: offset, time since
    // start, then the source id.
    for (size_t context : {0x40u, 0x88u}) {
        EXPECT_GE(u64(context) + u64(context + 8), before);
        EXPECT_LE(u64(context) + u64(context + 8), now_seconds());
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(block + context + 0x10), 16), kSource);
    }
    // Includes the last byte of the page, 0xFFF.
    for (size_t zero : {0x00u, 0x08u, 0x38u, 0x80u, 0xC8u, 0xCCu, 0xFFFu}) EXPECT_EQ(block[zero], 0) << zero;
}

TEST_F(Time, GetCurrentTimeStoresTheHostTime) {
    GuestFn fn = hle_lookup_impl("_ZN2nn4time23StandardUserSystemClock14GetCurrentTimeEPNS0_9PosixTimeE");
    ASSERT_NE(fn, nullptr);
    uint64_t at = guest(0, 16, 0xEE);
    GuestCpu regs{};
    testing::internal::CaptureStderr();
    for (int i = 0; i < 4; i++) {
        // Set again for each call, because the function puts its result into the same register.
        regs.x[0] = at;
        uint64_t before = now_seconds();
        fn(&regs);
        EXPECT_EQ(regs.x[0], 0u);
        EXPECT_GE(*reinterpret_cast<const uint64_t *>(at), before);
        EXPECT_LE(*reinterpret_cast<const uint64_t *>(at), now_seconds());
    }
    // The time takes 8 of the 16 bytes; the next one must keep its fill.
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(at)[8], 0xEE);
    regs.x[0] = 0;
    fn(&regs);
    EXPECT_EQ(regs.x[0], 0u) << "a null pointer still succeeds";
    // Not null but outside guest memory: the call still returns 0 and writes a log line in place
    // of the time.
    regs.x[0] = 0x1000;
    fn(&regs);
    EXPECT_EQ(regs.x[0], 0u);
    std::string err = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t p = 0; (p = err.find("StandardUserSystemClock::GetCurrentTime (host clock)", p)) != std::string::npos; p++)
        lines++;
    // Six calls were made, yet the line appears three times: the log stops repeating itself.
    EXPECT_EQ(lines, 3u) << err;
    EXPECT_NE(err.find("pointer 1000 lies outside guest memory"), std::string::npos) << err;
}

} // namespace
