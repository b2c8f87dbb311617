// What the movie tests share: the guest window, the clips that ffmpeg made for them
// with ffmpeg's own answers, a stream reader of the game's shape (its slots are host
// stubs over a clip in host memory), and guest objects of the library's classes.
#pragma once

#include "dispatch.h"
#include "hle/movie_extractor.h"
#include "layout.h"
#include "plat.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace movie_test {

inline void reserve_window() {
    static bool reserved = plat_reserve_guest(GUEST_WINDOW_LO, GUEST_WINDOW_HI);
    ASSERT_TRUE(reserved);
}

inline std::string clip_path(const std::string &name) { return QUILL_BINARY_DIR "/movie_clips/" + name; }
inline std::string clip(const std::string &name) { return read_file(clip_path(name)); }

// One line of `ffprobe -show_entries packet=stream_index,pts_time,dts_time,size`.
struct ProbePacket {
    int stream;
    double pts, dts; // seconds; NaN for N/A
    int size;
};

inline std::vector<ProbePacket> probe_packets(const std::string &name) {
    std::vector<ProbePacket> packets;
    std::istringstream in(read_file(clip_path(name.substr(0, name.rfind('.')) + ".packets")));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream row(line);
        for (std::string f; std::getline(row, f, ',');) fields.push_back(f);
        if (fields.size() < 4) continue;
        auto number = [](const std::string &f) { return f == "N/A" ? __builtin_nan("") : strtod(f.c_str(), nullptr); };
        packets.push_back({atoi(fields[0].c_str()), number(fields[1]), number(fields[2]), atoi(fields[3].c_str())});
    }
    return packets;
}

// The game's stream reader over one clip: word 0 its virtual table, slots 2 to 5.
struct GameReader {
    std::string bytes;
    bool refuse_open = false;
    int opens = 0, reads = 0, closes = 0;
    uint64_t largest_read = 0;
};
// The reader object's word 1 points at its GameReader.
inline GameReader *reader_of(GuestCpu *c) { return *reinterpret_cast<GameReader **>(c->x[0] + 8); }

inline void reader_open(GuestCpu *c) {
    reader_of(c)->opens++;
    if (reader_of(c)->refuse_open) {
        c->x[0] = 0;
        return;
    }
    *reinterpret_cast<uint64_t *>(c->x[2]) = 0x77;
    c->x[0] = 1;
}
inline void reader_read(GuestCpu *c) {
    GameReader *r = reader_of(c);
    r->reads++;
    EXPECT_EQ(c->x[1], 0x77u);
    int64_t at = (int64_t)c->x[2];
    uint64_t n = c->x[4];
    if (n > r->largest_read) r->largest_read = n;
    if (at < 0 || (uint64_t)at >= r->bytes.size()) {
        c->x[0] = 0;
        return;
    }
    uint64_t left = r->bytes.size() - (uint64_t)at;
    if (n > left) n = left;
    memcpy(reinterpret_cast<void *>(c->x[3]), r->bytes.data() + at, n);
    c->x[0] = n;
}
inline void reader_close(GuestCpu *c) {
    reader_of(c)->closes++;
    c->x[0] = 0;
}
inline void reader_size(GuestCpu *c) {
    *reinterpret_cast<int64_t *>(c->x[2]) = (int64_t)reader_of(c)->bytes.size();
    c->x[0] = 0;
}

// A guest reader object for `reader`.
inline uint64_t make_reader(GameReader *reader) {
    uint64_t vtable = hle_alloc(64);
    auto *slots = reinterpret_cast<uint64_t *>(vtable);
    slots[2] = hle_register("test reader open", reader_open);
    slots[3] = hle_register("test reader read", reader_read);
    slots[4] = hle_register("test reader close", reader_close);
    slots[5] = hle_register("test reader size", reader_size);
    uint64_t object = hle_alloc(16);
    *reinterpret_cast<uint64_t *>(object) = vtable;
    *reinterpret_cast<GameReader **>(object + 8) = reader;
    return object;
}

// Calls the host-replacement row of `symbol` with x0 = object and the given arguments.
inline uint64_t call_row(GuestCpu &cpu, const char *symbol, uint64_t x0, uint64_t x1 = 0, uint64_t x2 = 0,
                         uint64_t x3 = 0, uint64_t x4 = 0, uint64_t x5 = 0) {
    GuestFn fn = hle_lookup_impl(symbol);
    EXPECT_NE(fn, nullptr) << symbol;
    if (!fn) return ~0ull;
    cpu.x[0] = x0, cpu.x[1] = x1, cpu.x[2] = x2, cpu.x[3] = x3, cpu.x[4] = x4, cpu.x[5] = x5;
    fn(&cpu);
    return cpu.x[0];
}

// Calls slot `slot` of the guest object's virtual table through its stub.
inline uint64_t call_slot(GuestCpu &cpu, uint64_t object, int slot, uint64_t x1 = 0, uint64_t x2 = 0,
                          uint64_t x3 = 0, uint64_t x4 = 0, uint64_t x5 = 0) {
    uint64_t vtable = *reinterpret_cast<uint64_t *>(object);
    cpu.x[0] = object, cpu.x[1] = x1, cpu.x[2] = x2, cpu.x[3] = x3, cpu.x[4] = x4, cpu.x[5] = x5;
    guest_call(&cpu, reinterpret_cast<uint64_t *>(vtable)[slot]);
    return cpu.x[0];
}

constexpr const char *kExtractorNew = "_ZN5movie9ExtractorC1ENS_13ContainerTypeE";
constexpr const char *kSetDataSource = "_ZN5movie9Extractor13SetDataSourceEPNS_18ClientStreamReaderEPKc";
constexpr const char *kMediaNew = "_ZN5movie9MediaDataC1Ev";

// A guest movie::Extractor opened through a game reader over `name`'s bytes.
inline uint64_t open_clip(GuestCpu &cpu, GameReader &reader, const std::string &name) {
    reserve_window();
    reader.bytes = clip(name);
    EXPECT_FALSE(reader.bytes.empty()) << name;
    uint64_t object = hle_alloc(16);
    call_row(cpu, kExtractorNew, object);
    uint64_t r = make_reader(&reader);
    uint64_t path = hle_alloc(64);
    strcpy(reinterpret_cast<char *>(path), "movie:/clip");
    EXPECT_EQ(call_row(cpu, kSetDataSource, object, r, path), 0u) << name;
    return object;
}

inline uint64_t new_media(GuestCpu &cpu) {
    uint64_t media = hle_alloc(8);
    call_row(cpu, kMediaNew, media);
    return media;
}

} // namespace movie_test
