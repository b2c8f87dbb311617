// Damaged containers through the movie demuxer, read through a host reader (fuzz
// builds have no guest window): every track described and selected, every packet
// read, one seek back, and the packets read again. Nothing may crash; an input that
// keeps it busy for more than ten seconds ends the run.
#include "hle/movie_extractor.h"
#include "log.h"

extern "C" {
#include <libavutil/log.h>
}

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

struct Input {
    const uint8_t *data;
    size_t size;
};

int64_t read_input(void *opaque, int64_t position, uint8_t *to, int64_t count) {
    const Input *in = static_cast<const Input *>(opaque);
    if (position < 0 || (uint64_t)position >= in->size) return 0;
    uint64_t left = in->size - (uint64_t)position;
    uint64_t n = (uint64_t)count < left ? (uint64_t)count : left;
    memcpy(to, in->data + position, n);
    return (int64_t)n;
}

void read_packets(ExtractorState *s) {
    uint8_t packet[4096];
    MovieBuffer buffer{};
    buffer.base = reinterpret_cast<uint64_t>(packet), buffer.capacity = sizeof packet;
    for (int i = 0; i < 4000; i++) {
        uint64_t track = 0;
        int64_t time = 0;
        if (!movie_packet_track(nullptr, s, &track) || !movie_packet_time(nullptr, s, &time) ||
            !movie_packet_read(nullptr, s, &buffer))
            break;
        movie_packet_advance(s);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = (log_quiet(true), av_log_set_level(AV_LOG_QUIET), true);
    (void)quiet;
    alarm(10);
    Input input{data, size};
    auto *s = static_cast<ExtractorState *>(calloc(1, sizeof(ExtractorState)));
    MovieHostReader reader{&input, (int64_t)size, read_input};
    if (movie_open_host(s, &reader, "fuzz")) {
        MediaTable table{};
        for (int i = 0; i <= s->track_count; i++) {
            movie_track_config(s, i, &table);
            movie_select_track(s, i);
        }
        movie_media_clear(&table);
        read_packets(s);
        movie_seek(nullptr, s, 0);
        read_packets(s);
        movie_duration(s);
    }
    movie_extractor_close(nullptr, s);
    free(s);
    alarm(0);
    return 0;
}
