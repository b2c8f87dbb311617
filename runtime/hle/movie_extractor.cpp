// The movie library's shared half (MediaData, Buffer, the virtual tables, the guest
// block pool, the library-wide calls) and movie::Extractor on FFmpeg's demuxers.
#include "hle/movie_extractor.h"

#include "boot.h"
#include "dispatch.h"
#include "env.h"
#include "log.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// ---- MediaData ------------------------------------------------------------------------

void entry_free(MediaEntry &e) {
    free(e.key);
    free(e.text);
    e = {};
}

// Looks a key up without regard to its type, so a key has one entry and setting it again replaces
// the value. A missing key is appended. The result is null for a null key, a full table or a
// failed strdup, and the setters then leave the table as it was.
MediaEntry *entry_for(MediaTable *table, const char *key) {
    if (!key) return nullptr;
    for (int i = 0; i < table->count; i++)
        if (strcmp(table->entries[i].key, key) == 0) return &table->entries[i];
    if (table->count >= MOVIE_MEDIA_ENTRIES) return nullptr;
    // The key is copied before count grows: the lookups pass the key of every counted entry to
    // strcmp, so a counted entry must not have a null key.
    char *copy = strdup(key);
    if (!copy) return nullptr;
    MediaEntry *e = &table->entries[table->count++];
    *e = {};
    e->key = copy;
    return e;
}

// Unlike entry_for, this needs the type to match as well (0 for a number, 1 for text), so asking
// for "width" as a string finds nothing.
const MediaEntry *entry_find(const MediaTable *table, const char *key, uint8_t type) {
    if (!key) return nullptr;
    for (int i = 0; i < table->count; i++) {
        const MediaEntry &e = table->entries[i];
        if (e.type == type && strcmp(e.key, key) == 0) return &e;
    }
    return nullptr;
}

MediaTable *table_new() { return static_cast<MediaTable *>(calloc(1, sizeof(MediaTable))); }

uint64_t &word(uint64_t object, int index) { return reinterpret_cast<uint64_t *>(object)[index]; }

// Word 0 of the guest object holds the host pointer to its table. If the allocation fails the word
// is null, and movie_media_table tries again at the next use.
void media_ctor(GuestCpu *cpu) { word(cpu->x[0], 0) = reinterpret_cast<uint64_t>(table_new()); }

void media_copy(GuestCpu *cpu) {
    const MediaTable *from = movie_media_table(cpu->x[1]);
    MediaTable *to = table_new();
    if (to && from) {
        for (int i = 0; i < from->count; i++) {
            const MediaEntry &e = from->entries[i];
            MediaEntry &c = to->entries[to->count];
            c.key = strdup(e.key);
            c.text = e.text ? strdup(e.text) : nullptr;
            c.number = e.number, c.type = e.type;
            if (!c.key || (e.text && !c.text)) {
                // The slot is emptied and count stays, so the next entry is written to the same
                // slot. An entry is copied whole or left out.
                entry_free(c);
                continue;
            }
            to->count++;
        }
        // Only the pointer is copied. The codec parameters belong to the demuxer they came from,
        // so both tables depend on that demuxer staying open.
        to->codecpar = from->codecpar;
    }
    word(cpu->x[0], 0) = reinterpret_cast<uint64_t>(to);
}

void media_dtor(GuestCpu *cpu) {
    // Read directly and not through movie_media_table, which would allocate a table for an empty
    // object just to have it freed here.
    auto *table = reinterpret_cast<MediaTable *>(word(cpu->x[0], 0));
    if (table) {
        movie_media_clear(table);
        free(table);
    }
    word(cpu->x[0], 0) = 0;
}

void media_clear(GuestCpu *cpu) { movie_media_clear(movie_media_table(cpu->x[0])); }

void media_find_int32(GuestCpu *cpu) {
    int64_t n = 0;
    int found = movie_media_find_number(movie_media_table(cpu->x[0]), (const char *)cpu->x[1], &n);
    // Numbers are stored as 64 bits and share one type, so this finds the same entries as the
    // 64-bit lookup and keeps the low half: 4294967301 (2^32 + 5) would arrive as 5. On a miss the
    // game's variable is not written.
    if (found && cpu->x[2]) *reinterpret_cast<int32_t *>(cpu->x[2]) = (int32_t)n;
    cpu->x[0] = (uint64_t)found;
}

void media_find_int64(GuestCpu *cpu) {
    int64_t n = 0;
    int found = movie_media_find_number(movie_media_table(cpu->x[0]), (const char *)cpu->x[1], &n);
    if (found && cpu->x[2]) *reinterpret_cast<int64_t *>(cpu->x[2]) = n;
    cpu->x[0] = (uint64_t)found;
}

void media_find_string(GuestCpu *cpu) {
    const char *text = nullptr;
    int found = movie_media_find_text(movie_media_table(cpu->x[0]), (const char *)cpu->x[1], &text);
    // The game gets the table's own string, not a copy. It stays valid until the entry is set
    // again or the table is cleared or destroyed.
    if (found && cpu->x[2]) *reinterpret_cast<uint64_t *>(cpu->x[2]) = reinterpret_cast<uint64_t>(text);
    cpu->x[0] = (uint64_t)found;
}

// ---- Buffer ---------------------------------------------------------------------------

MovieBuffer &buffer(uint64_t object) { return *reinterpret_cast<MovieBuffer *>(object); }

void buffer_ctor(GuestCpu *cpu) { buffer(cpu->x[0]) = {}; }

void buffer_ctor_data(GuestCpu *cpu) {
    MovieBuffer &b = buffer(cpu->x[0]);
    b = {};
    // The buffer points at the caller's memory and takes no ownership. It starts out full: size
    // equals the capacity cut to 32 bits, and offset is 0.
    b.base = cpu->x[1], b.capacity = cpu->x[2], b.size = (int32_t)cpu->x[2];
}

void buffer_ctor_size(GuestCpu *cpu) {
    MovieBuffer &b = buffer(cpu->x[0]);
    b = {};
    // Kept for the life of the process, as the SDK's own buffers are.
    size_t length = cpu->x[1] > SIZE_MAX - 64 ? 0 : (size_t)cpu->x[1] + 64;
    // A request within 64 bytes of SIZE_MAX has given length 0 and takes the failure path, where
    // the object stays zeroed with a null base. Otherwise 64 zeroed bytes follow the block, and
    // capacity still reports just what was asked for.
    void *block = length ? calloc(1, length) : nullptr;
    if (!block) {
        rt_log("[movie] cannot allocate a buffer of %llu bytes\n", (unsigned long long)cpu->x[1]);
        return;
    }
    b.base = reinterpret_cast<uint64_t>(block), b.capacity = cpu->x[1], b.size = (int32_t)cpu->x[1];
}

void buffer_copy(GuestCpu *cpu) {
    // Copies the fields, base address included, so both objects then refer to the same block.
    // memmove permits an object assigned to itself, and x0 still holds the destination, which is
    // what an assignment operator returns.
    memmove(reinterpret_cast<void *>(cpu->x[0]), reinterpret_cast<const void *>(cpu->x[1]), MOVIE_BUFFER_BYTES);
}

void nothing(GuestCpu *) {}
void buffer_base(GuestCpu *cpu) { cpu->x[0] = buffer(cpu->x[0]).base; }
// The cast to uint32_t clears the upper half of x0. Without it a negative value would be
// sign-extended over all 64 bits.
void buffer_size(GuestCpu *cpu) { cpu->x[0] = (uint32_t)buffer(cpu->x[0]).size; }
void buffer_offset(GuestCpu *cpu) { cpu->x[0] = (uint32_t)buffer(cpu->x[0]).offset; }
void buffer_capacity(GuestCpu *cpu) { cpu->x[0] = buffer(cpu->x[0]).capacity; }
void buffer_set_range(GuestCpu *cpu) {
    buffer(cpu->x[0]).offset = (int32_t)cpu->x[1];
    buffer(cpu->x[0]).size = (int32_t)cpu->x[2];
}
// Size and offset keep their old values here; the game sets them separately through SetRange.
void buffer_set_data(GuestCpu *cpu) {
    buffer(cpu->x[0]).base = cpu->x[1];
    buffer(cpu->x[0]).capacity = cpu->x[2];
}
void buffer_set_i64(GuestCpu *cpu) { buffer(cpu->x[0]).data64 = (int64_t)cpu->x[1]; }
void buffer_get_i64(GuestCpu *cpu) { cpu->x[0] = (uint64_t)buffer(cpu->x[0]).data64; }
void buffer_set_u32(GuestCpu *cpu) { buffer(cpu->x[0]).data_u32 = (uint32_t)cpu->x[1]; }
void buffer_get_u32(GuestCpu *cpu) { cpu->x[0] = buffer(cpu->x[0]).data_u32; }
void buffer_set_i32(GuestCpu *cpu) { buffer(cpu->x[0]).data_i32 = (int32_t)cpu->x[1]; }

// ---- Library-wide calls -----------------------------------------------------------------

void answer_zero(GuestCpu *cpu) { cpu->x[0] = 0; }
void thread_priority(GuestCpu *cpu) { cpu->x[0] = 16; }

// ---- Pool and virtual tables ----------------------------------------------------------

struct PoolBlock {
    uint64_t address;
    int32_t size;
};
// Guards s_pool and s_pool_count. The first s_pool_count entries are the free blocks, in no
// particular order.
std::mutex s_pool_lock;
PoolBlock s_pool[MOVIE_POOL_BLOCKS];
int s_pool_count;

// fetch_add returns the value before the addition, so calls 0 to 19 write a log line and later
// ones stay silent. s_video_lines limits its own message in the same way.
std::atomic<int> s_unimplemented_lines{0};
constexpr int kUnimplementedLines = 20;

// ---- Extractor ------------------------------------------------------------------------

std::mutex s_extractor_lock;
// Built by the first constructor under s_extractor_lock and then shared by all Extractor objects.
// The same lock covers the work on every extractor's state, so two movies are not demuxed at the
// same moment.
uint64_t s_extractor_vtable;
std::atomic<int> s_video_lines{0};
constexpr int kVideoLines = 8;

struct SavedArgs {
    uint64_t x[8];
};

// Calls slot `slot` of the game's reader on the calling thread's own context.
uint64_t reader_call(GuestCpu *cpu, uint64_t reader, int slot, uint64_t a1, uint64_t a2 = 0, uint64_t a3 = 0,
                     uint64_t a4 = 0) {
    // The call may happen deep inside an FFmpeg read, while the entry point above still needs its
    // arguments, so x0 to x7 are put back afterwards. s_extractor_lock is held here and is not
    // recursive: the reader's functions must not call Extractor methods that take it.
    SavedArgs saved;
    memcpy(saved.x, cpu->x, sizeof saved.x);
    cpu->x[0] = reader, cpu->x[1] = a1, cpu->x[2] = a2, cpu->x[3] = a3, cpu->x[4] = a4;
    uint64_t vtable = word(reader, 0);
    guest_call(cpu, word(vtable, slot));
    uint64_t result = cpu->x[0];
    memcpy(cpu->x, saved.x, sizeof saved.x);
    return result;
}

bool dump_on() {
    static const bool on = env_defined("VXRECOMP_MOVIE_DUMP");
    return on;
}

void dump_bytes(const ExtractorState *s, const uint8_t *bytes, int64_t count) {
    char name[64];
    snprintf(name, sizeof name, "build/movie_%lld.mp4", (long long)s->size);
    // Opened for update first, so ranges written earlier survive; the file is created only if that
    // fails. Each piece goes to its own offset, so the reads may come in any order. A file that
    // cannot be opened is skipped silently.
    FILE *f = fopen(name, "r+b");
    if (!f) f = fopen(name, "w+b");
    if (!f) return;
    if (fseeko(f, (off_t)s->position, SEEK_SET) == 0) fwrite(bytes, 1, (size_t)count, f);
    fclose(f);
}

// FFmpeg's read callback. It may return fewer bytes than wanted, but has to report the end as
// AVERROR_EOF and not as 0. The bytes come from the host reader if one is set, otherwise from the
// game's reader.
int stream_read(void *opaque, uint8_t *to, int wanted) {
    auto *s = static_cast<ExtractorState *>(opaque);
    if (s->position >= s->size || wanted <= 0) return AVERROR_EOF;
    int64_t n = wanted < MOVIE_BOUNCE_BYTES ? wanted : MOVIE_BOUNCE_BYTES;
    int64_t got;
    if (s->host.read) {
        got = s->host.read(s->host.opaque, s->position, to, n);
        if (got <= 0) return AVERROR_EOF;
        if (got > n) got = n;
    } else {
        // The game's reader runs as guest code and fills the bounce block in guest memory, from
        // which the bytes are copied on. It needs the context of the calling guest thread, which
        // the entry points store in s->cpu before they use the demuxer.
        if (!s->cpu || !s->bounce) return AVERROR_EOF;
        uint64_t result = reader_call(s->cpu, s->reader, 3, s->reader_handle, (uint64_t)s->position, s->bounce,
                                      (uint64_t)n);
        if (result == 0) return AVERROR_EOF;
        // The count comes from the game's code, so it is limited to what was asked for; memcpy
        // then stays inside the bounce block.
        got = result > (uint64_t)n ? n : (int64_t)result;
        memcpy(to, reinterpret_cast<const void *>(s->bounce), (size_t)got);
    }
    // Has to come before position moves on, because dump_bytes writes at s->position.
    if (dump_on()) dump_bytes(s, to, got);
    s->position += got;
    return (int)got;
}

// Only moves position; the game's reader is not called, since each read passes its own offset. An
// AVSEEK_SIZE request returns the size and moves nothing. With size 1000, SEEK_END and offset -100
// give 900.
int64_t stream_seek(void *opaque, int64_t offset, int whence) {
    auto *s = static_cast<ExtractorState *>(opaque);
    if (whence & AVSEEK_SIZE) return s->size;
    whence &= ~AVSEEK_FORCE;
    int64_t to;
    if (whence == SEEK_SET)
        to = offset;
    else if (whence == SEEK_CUR)
        to = __builtin_add_overflow(s->position, offset, &to) ? -1 : to;
    else if (whence == SEEK_END)
        to = __builtin_add_overflow(s->size, offset, &to) ? -1 : to;
    else
        return -1;
    // A position equal to the size is allowed, and the next read then reports the end. An
    // overflowing sum has become -1 above and is refused here too.
    if (to < 0 || to > s->size) return -1;
    s->position = to;
    return to;
}

void build_track_map(ExtractorState *s, bool audio) {
    // The game's track numbers are positions in this list, not stream indexes. A file with video,
    // subtitle and audio streams gives tracks {0, 2}, so track 1 is stream 2; without audio it
    // gives {0}.
    s->track_count = 0;
    for (unsigned i = 0; i < s->format->nb_streams && s->track_count < MOVIE_MAX_TRACKS; i++) {
        AVMediaType type = s->format->streams[i]->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO || (audio && type == AVMEDIA_TYPE_AUDIO)) s->tracks[s->track_count++] = (int)i;
    }
}

// Closes what an open left behind: the demuxer, then the custom I/O and its buffer.
void close_input(ExtractorState *s) {
    // The demuxer goes first because it still refers to the I/O context. With AVFMT_FLAG_CUSTOM_IO
    // it leaves that context alone, so it is released separately below.
    if (s->format) avformat_close_input(&s->format);
    if (s->io) {
        // Freed through the context and not through the pointer first passed in, because FFmpeg
        // may have replaced the buffer in the meantime.
        av_freep(&s->io->buffer);
        avio_context_free(&s->io);
    }
    av_packet_free(&s->packet);
    // The pointers above are null by now, so a second call does no harm. The selection is gone
    // too: tracks have to be selected again after each open.
    s->packet_pending = 0, s->end_of_stream = 0, s->track_count = 0, s->selected = 0;
}

// Opens the custom I/O over the state's reader (guest or host); logs its own failure.
int open_custom(ExtractorState *s, const char *path) {
    // The caller must have set size and either the host reader or the guest reader with its
    // handle, bounce block and cpu, because opening the demuxer already calls stream_read.
    close_input(s);
    s->position = 0;
    auto *io_buffer = static_cast<uint8_t *>(av_malloc(MOVIE_AVIO_BYTES));
    if (io_buffer) s->io = avio_alloc_context(io_buffer, MOVIE_AVIO_BYTES, 0, s, stream_read, nullptr, stream_seek);
    // The context takes the buffer over only once it exists. If its allocation failed, the buffer
    // is still ours to free; a null pointer is accepted.
    if (!s->io) av_free(io_buffer);
    s->format = s->io ? avformat_alloc_context() : nullptr;
    bool ok = s->format != nullptr;
    if (ok) {
        s->format->pb = s->io;
        s->format->flags |= AVFMT_FLAG_CUSTOM_IO;
        // avformat_open_input frees the context itself when it fails.
        ok = avformat_open_input(&s->format, nullptr, nullptr, nullptr) == 0;
        ok = ok && avformat_find_stream_info(s->format, nullptr) >= 0;
    }
    if (ok) ok = (s->packet = av_packet_alloc()) != nullptr;
    if (!ok) {
        rt_log("[movie] cannot read the game's movie (\"%s\", %lld bytes)\n", path, (long long)s->size);
        close_input(s);
        return 0;
    }
    build_track_map(s, true);
    double seconds = s->format->duration > 0 ? (double)s->format->duration / AV_TIME_BASE : 0.0;
    rt_log("[movie] source \"%s\": %lld bytes, %s, %d tracks, %.1f s\n", path, (long long)s->size,
           s->format->iformat ? s->format->iformat->name : "?", s->track_count, seconds);
    return 1;
}

// The next selected packet becomes pending; false when the stream has none left.
bool next_packet(GuestCpu *cpu, ExtractorState *s) {
    if (!s->format || !s->packet) return false;
    // Set again on each call, since the game may use the extractor from different threads and the
    // reader has to run on the current one.
    s->cpu = cpu;
    // A pending packet is kept until movie_packet_advance or a seek, so asking for track, time and
    // data in turn describes the same packet. Packets of unselected streams are dropped; with no
    // track selected the loop runs to the end of the file.
    while (!s->packet_pending && !s->end_of_stream) {
        if (av_read_frame(s->format, s->packet) < 0) {
            // A read error counts as the end as well. The flag stays set until a seek or a new
            // open.
            s->end_of_stream = 1;
            break;
        }
        int stream = s->packet->stream_index;
        if (stream >= 0 && (s->selected >> (stream % 64) & 1))
            s->packet_pending = 1;
        else
            av_packet_unref(s->packet);
    }
    return s->packet_pending != 0;
}

// Refuses what would leave the romfs folder or not fit the host path.
bool game_path_safe(const char *path) {
    // Checks one path component at a time, split at both kinds of slash. "a/../b" is refused,
    // while "a..b" and "..." pass, because only a component of exactly two dots counts.
    for (const char *p = path; *p;) {
        const char *end = p + strcspn(p, "/\\");
        if (end - p == 2 && p[0] == '.' && p[1] == '.') return false;
        p = *end ? end + 1 : end;
    }
    return true;
}

ExtractorState *state_of(GuestCpu *cpu) { return movie_extractor_state(cpu->x[0]); }

// ---- Guest entry points ---------------------------------------------------------------

void extractor_ctor(GuestCpu *cpu) { movie_extractor_new(cpu->x[0]); }

void extractor_dtor(GuestCpu *cpu) {
    ExtractorState *s = state_of(cpu);
    if (s) movie_extractor_close(cpu, s);
    cpu->x[0] = 0;
}

// The virtual destructors close the demuxer but leave the game's reader and the bounce block to
// movie_extractor_close. The state stays attached to the object, and calls after this find no open
// format.
void extractor_dtor_slot(GuestCpu *cpu) {
    ExtractorState *s = state_of(cpu);
    if (s) {
        std::lock_guard<std::mutex> hold(s_extractor_lock);
        close_input(s);
    }
    cpu->x[0] = 0;
}

void extractor_set_source(GuestCpu *cpu) {
    ExtractorState *s = state_of(cpu);
    // The movie_ functions return 1 for success, while the game expects 0, so the result is turned
    // round here and in the entry points below.
    cpu->x[0] = s && movie_set_data_source(cpu, s, cpu->x[1], (const char *)cpu->x[2]) ? 0 : 1;
}

void extractor_open_x1(GuestCpu *cpu) {
    ExtractorState *s = state_of(cpu);
    cpu->x[0] = s && movie_open_path(s, (const char *)cpu->x[1]) ? 0 : 1;
}

void extractor_open_x2(GuestCpu *cpu) {
    ExtractorState *s = state_of(cpu);
    cpu->x[0] = s && movie_open_path(s, (const char *)cpu->x[2]) ? 0 : 1;
}

void extractor_track_count(GuestCpu *cpu) {
    ExtractorState *s = state_of(cpu);
    int count = 0;
    if (s) {
        std::lock_guard<std::mutex> hold(s_extractor_lock);
        count = s->format ? s->track_count : 0;
    }
    if (cpu->x[1]) *reinterpret_cast<int32_t *>(cpu->x[1]) = count;
    cpu->x[0] = 0;
}

void extractor_track_config(GuestCpu *cpu) {
    ExtractorState *s = state_of(cpu);
    MediaTable *table = movie_media_table(cpu->x[2]);
    cpu->x[0] = s && table && movie_track_config(s, (int)cpu->x[1], table) ? 0 : 1;
}

void extractor_select(GuestCpu *cpu) {
    ExtractorState *s = state_of(cpu);
    if (s) movie_select_track(s, (int)cpu->x[1]);
    cpu->x[0] = 0;
}

void extractor_seek(GuestCpu *cpu) {
    ExtractorState *s = state_of(cpu);
    cpu->x[0] = s && movie_seek(cpu, s, (int64_t)cpu->x[1]) ? 0 : 1;
}

// The rows answer a failure with 0x2000 (and an index of all ones); the slots with 1.
void track_index(GuestCpu *cpu, bool row) {
    ExtractorState *s = state_of(cpu);
    uint64_t track = 0;
    bool ok = s && movie_packet_track(cpu, s, &track);
    if (ok && cpu->x[1]) *reinterpret_cast<uint64_t *>(cpu->x[1]) = track;
    if (!ok && row && cpu->x[1]) *reinterpret_cast<uint64_t *>(cpu->x[1]) = ~0ull;
    cpu->x[0] = ok ? 0 : row ? 0x2000 : 1;
}
void extractor_track_index_row(GuestCpu *cpu) { track_index(cpu, true); }
void extractor_track_index_slot(GuestCpu *cpu) { track_index(cpu, false); }

void read_packet(GuestCpu *cpu, bool row) {
    ExtractorState *s = state_of(cpu);
    // The buffer pointer is tested first because buffer() turns it straight into a reference.
    bool ok = s && cpu->x[1] && movie_packet_read(cpu, s, &buffer(cpu->x[1]));
    cpu->x[0] = ok ? 0 : row ? 0x2000 : 1;
}
void extractor_read_row(GuestCpu *cpu) { read_packet(cpu, true); }
void extractor_read_slot(GuestCpu *cpu) { read_packet(cpu, false); }

void sample_time(GuestCpu *cpu, bool row) {
    ExtractorState *s = state_of(cpu);
    int64_t time = 0;
    bool ok = s && movie_packet_time(cpu, s, &time);
    if (ok && cpu->x[1]) *reinterpret_cast<int64_t *>(cpu->x[1]) = time;
    cpu->x[0] = ok ? 0 : row ? 0x2000 : 1;
}
void extractor_time_row(GuestCpu *cpu) { sample_time(cpu, true); }
void extractor_time_slot(GuestCpu *cpu) { sample_time(cpu, false); }

void extractor_advance(GuestCpu *cpu) {
    ExtractorState *s = state_of(cpu);
    if (s) movie_packet_advance(s);
    cpu->x[0] = 0;
}

void extractor_duration(GuestCpu *cpu) {
    ExtractorState *s = state_of(cpu);
    // Without a state the call still reports success and gives the unknown duration, the same
    // value as for a movie that has none.
    int64_t duration = s ? movie_duration(s) : MOVIE_DURATION_UNKNOWN;
    // The flag is a bool in the game's frame: one byte, so that nothing beside it changes.
    if (cpu->x[1]) *reinterpret_cast<uint8_t *>(cpu->x[1]) = 1;
    if (cpu->x[2]) *reinterpret_cast<int64_t *>(cpu->x[2]) = duration;
    cpu->x[0] = 0;
}

// The game calls these by position, so the order is part of the interface. The first two entries
// are the usual pair of virtual destructors, and positions without an implementation log the call
// and return 0.
const GuestFn kExtractorSlots[16] = {
    extractor_dtor_slot,   extractor_dtor_slot,        extractor_open_x1,   movie_unimplemented,
    extractor_track_count, extractor_track_config,     extractor_select,    movie_unimplemented,
    extractor_seek,        extractor_track_index_slot, extractor_read_slot, extractor_advance,
    extractor_time_slot,   movie_unimplemented,        extractor_duration,  extractor_open_x2,
};

} // namespace

// ---- MediaData ------------------------------------------------------------------------

MediaTable *movie_media_table(uint64_t media_data) {
    if (!media_data) return nullptr;
    uint64_t &slot = word(media_data, 0);
    // Creates the table on demand, so word 0 must be either zero or a pointer made by table_new.
    // The result is still null when memory runs out, which the functions taking a table accept,
    // except movie_track_config, whose caller checks.
    if (!slot) slot = reinterpret_cast<uint64_t>(table_new());
    return reinterpret_cast<MediaTable *>(slot);
}

void movie_media_clear(MediaTable *table) {
    if (!table) return;
    for (int i = 0; i < table->count; i++) entry_free(table->entries[i]);
    table->count = 0;
    // The parameters belong to the demuxer, so the pointer is dropped and not freed. The table
    // itself stays allocated for reuse.
    table->codecpar = nullptr;
}

void movie_media_set_number(MediaTable *table, const char *key, int64_t number) {
    MediaEntry *e = table ? entry_for(table, key) : nullptr;
    if (!e) return;
    free(e->text);
    e->text = nullptr, e->number = number, e->type = 0;
}

void movie_media_set_text(MediaTable *table, const char *key, const char *text) {
    MediaEntry *e = table ? entry_for(table, key) : nullptr;
    if (!e) return;
    // The new text is copied before the old one is freed, so text may point into the entry itself,
    // and a failed copy leaves the old value in place.
    char *copy = strdup(text ? text : "");
    if (!copy) return;
    free(e->text);
    e->text = copy, e->number = 0, e->type = 1;
}

int movie_media_find_number(const MediaTable *table, const char *key, int64_t *number) {
    const MediaEntry *e = table ? entry_find(table, key, 0) : nullptr;
    if (e && number) *number = e->number;
    return e != nullptr;
}

int movie_media_find_text(const MediaTable *table, const char *key, const char **text) {
    const MediaEntry *e = table ? entry_find(table, key, 1) : nullptr;
    if (e && text) *text = e->text;
    return e != nullptr;
}

// ---- Shared by both classes -----------------------------------------------------------

uint64_t movie_vtable_build(const char *class_name, const GuestFn *fns, int count) {
    // Each slot gets an address that guest code can call, registered under a readable name. Slots
    // from count on are registered with a null function.
    uint64_t table = hle_alloc(MOVIE_VTABLE_SLOTS * 8);
    for (int i = 0; i < MOVIE_VTABLE_SLOTS; i++) {
        char name[64];
        snprintf(name, sizeof name, "<%s slot %d>", class_name, i);
        word(table, i) = hle_register(name, i < count ? fns[i] : nullptr);
    }
    return table;
}

void movie_unimplemented(GuestCpu *cpu) {
    if (s_unimplemented_lines.fetch_add(1) < kUnimplementedLines)
        rt_log("[movie] unimplemented virtual (lr=%llx)\n", (unsigned long long)cpu->x[30]);
    // x30, logged above, is the link register and so shows where the game made the call. Zero is
    // also what the Extractor slots return for success.
    cpu->x[0] = 0;
}

uint64_t movie_pool_take(int32_t size) {
    {
        // Takes a free block of exactly the same size and fills the gap with the last entry: with
        // three blocks, taking number 0 moves number 2 there and leaves two. The block keeps its
        // old contents. The lock is released before hle_alloc runs.
        std::lock_guard<std::mutex> hold(s_pool_lock);
        for (int i = 0; i < s_pool_count; i++) {
            if (s_pool[i].size != size) continue;
            uint64_t address = s_pool[i].address;
            s_pool[i] = s_pool[--s_pool_count];
            return address;
        }
    }
    return hle_alloc((uint64_t)size);
}

// The size must be the one the block was taken with, since later requests are matched by it alone.
// When the list is full the block is not recorded.
void movie_pool_give(uint64_t address, int32_t size) {
    if (!address) return;
    std::lock_guard<std::mutex> hold(s_pool_lock);
    if (s_pool_count < MOVIE_POOL_BLOCKS) s_pool[s_pool_count++] = {address, size};
}

int movie_pool_count(void) {
    std::lock_guard<std::mutex> hold(s_pool_lock);
    return s_pool_count;
}

// ---- Extractor ------------------------------------------------------------------------

ExtractorState *movie_extractor_state(uint64_t object) {
    return object ? reinterpret_cast<ExtractorState *>(word(object, 1)) : nullptr;
}

void movie_extractor_new(uint64_t object) {
    {
        std::lock_guard<std::mutex> hold(s_extractor_lock);
        if (!s_extractor_vtable) s_extractor_vtable = movie_vtable_build("Extractor", kExtractorSlots, 16);
    }
    word(object, 0) = s_extractor_vtable;
    // All zero is the closed state: no format, no reader, nothing selected. If calloc fails the
    // word is null, which the entry points check for.
    word(object, 1) = reinterpret_cast<uint64_t>(calloc(1, sizeof(ExtractorState)));
}

int movie_set_data_source(GuestCpu *cpu, ExtractorState *s, uint64_t reader, const char *path) {
    std::lock_guard<std::mutex> hold(s_extractor_lock);
    const char *shown = path ? path : "";
    if (!reader) {
        rt_log("[movie] reader Open(\"%s\") failed\n", shown);
        return 0;
    }
    s->cpu = cpu;
    // Clearing the host reader makes stream_read use the game's reader.
    s->host = {};
    uint64_t outs = hle_alloc(16); // the handle, then the size
    // Reader slot 2 opens the path and writes the handle to the first word of outs; zero means
    // failure. The block comes from hle_alloc because guest code writes to it.
    if (!reader_call(cpu, reader, 2, reinterpret_cast<uint64_t>(shown), outs)) {
        rt_log("[movie] reader Open(\"%s\") failed\n", shown);
        return 0;
    }
    s->reader = reader;
    s->reader_handle = word(outs, 0);
    s->position = 0;
    // One bounce block serves all later opens of this extractor and returns to the pool in
    // movie_extractor_close.
    if (!s->bounce) s->bounce = movie_pool_take(MOVIE_BOUNCE_BYTES);
    // Slot 5 writes the size to the second word. It has to be known before open_custom, as
    // stream_read and stream_seek check positions against it.
    reader_call(cpu, reader, 5, s->reader_handle, outs + 8);
    s->size = (int64_t)word(outs, 1);
    return open_custom(s, shown);
}

int movie_open_host(ExtractorState *s, const MovieHostReader *reader, const char *name) {
    std::lock_guard<std::mutex> hold(s_extractor_lock);
    // The struct is copied, but what its opaque pointer refers to must live as long as the movie
    // is read.
    s->host = *reader;
    s->size = reader->size;
    return open_custom(s, name ? name : "");
}

int movie_open_path(ExtractorState *s, const char *path) {
    std::lock_guard<std::mutex> hold(s_extractor_lock);
    const char *rest = path ? path : "";
    // Drops the mount name: "rom:/movie/a.mp4" becomes "movie/a.mp4". A path without ":/" is used
    // whole, and both are placed under the romfs folder.
    if (const char *mount = strstr(rest, ":/")) rest = mount + 2;
    char host[MOVIE_PATH_MAX];
    const char *root = g_romfs_dir ? g_romfs_dir : ".";
    int n = snprintf(host, sizeof host, "%s/%s", root, rest);
    // snprintf returns the length the full path would need, so a value of sizeof host or more
    // means it was cut off.
    bool fits = n > 0 && n < (int)sizeof host;
    rt_log("[movie] open %s -> %s\n", path ? path : "(null)", fits ? host : "(too long)");
    if (!fits || !game_path_safe(rest)) {
        rt_log("[movie] cannot open %s\n", path ? path : "(null)");
        return 0;
    }
    // Comes after the checks, so a refused path leaves the movie that is already open untouched.
    close_input(s);
    s->host = {};
    // "file:" keeps FFmpeg from reading a protocol or device name out of the game's path.
    char url[MOVIE_PATH_MAX + 8];
    snprintf(url, sizeof url, "file:%s", host);
    // FFmpeg opens this file with its own I/O. s->io stays null, and neither stream_read nor the
    // game's reader takes part.
    bool ok = avformat_open_input(&s->format, url, nullptr, nullptr) == 0;
    ok = ok && avformat_find_stream_info(s->format, nullptr) >= 0;
    if (ok) ok = (s->packet = av_packet_alloc()) != nullptr;
    if (!ok) {
        rt_log("[movie] cannot open %s\n", host);
        close_input(s);
        return 0;
    }
    build_track_map(s, !env_defined("VXRECOMP_NO_MOVIE_AUDIO"));
    return 1;
}

int movie_track_config(ExtractorState *s, int index, MediaTable *table) {
    std::lock_guard<std::mutex> hold(s_extractor_lock);
    // The table is emptied even if the index turns out to be bad, so no values of an earlier track
    // remain.
    movie_media_clear(table);
    if (!s->format || index < 0 || index >= s->track_count) return 0;
    const AVStream *stream = s->format->streams[s->tracks[index]];
    const AVCodecParameters *par = stream->codecpar;
    // A borrowed pointer into the demuxer: it must not be used after close_input, which also runs
    // at the start of each new open.
    table->codecpar = par;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        const char *mime = par->codec_id == AV_CODEC_ID_VORBIS ? "audio/vorbis"
                           : par->codec_id == AV_CODEC_ID_OPUS ? "audio/opus"
                                                               : "audio/mp4a-latm";
        movie_media_set_text(table, "mime", mime);
        movie_media_set_number(table, "sample-rate", par->sample_rate);
        movie_media_set_number(table, "channel-count", par->ch_layout.nb_channels);
    } else {
        const char *mime = par->codec_id == AV_CODEC_ID_VP9   ? "video/x-vnd.on2.vp9"
                           : par->codec_id == AV_CODEC_ID_VP8 ? "video/x-vnd.on2.vp8"
                                                              : "video/avc";
        movie_media_set_text(table, "mime", mime);
        movie_media_set_number(table, "width", par->width);
        movie_media_set_number(table, "height", par->height);
        AVRational rate = stream->avg_frame_rate;
        // Whole frames per second, rounded down: 30000/1001 gives 29. An unknown rate, or one
        // below 1, gives 0 and is reported as 30.
        int64_t fps = rate.den ? rate.num / rate.den : 0;
        movie_media_set_number(table, "frame-rate", fps ? fps : 30);
        if (s_video_lines.fetch_add(1) < kVideoLines)
            rt_log("[movie] video track %dx%d, %d/%d fps\n", par->width, par->height, rate.num, rate.den);
    }
    // FFmpeg counts this duration in microseconds already. If it is unknown the key is left out,
    // and the game's lookup reports it as missing.
    if (s->format->duration > 0) movie_media_set_number(table, "durationUs", s->format->duration);
    return 1;
}

void movie_select_track(ExtractorState *s, int index) {
    std::lock_guard<std::mutex> hold(s_extractor_lock);
    // Adds to the selection, so video and audio can be selected together. The bit stands for the
    // stream, not the track: with tracks {0, 2}, selecting track 1 sets bit 2, which next_packet
    // tests. A bad index is ignored.
    if (index >= 0 && index < s->track_count) s->selected |= 1ull << (s->tracks[index] % 64);
}

int movie_packet_track(GuestCpu *cpu, ExtractorState *s, uint64_t *track) {
    std::lock_guard<std::mutex> hold(s_extractor_lock);
    if (!next_packet(cpu, s)) return 0;
    *track = 0;
    // Turns the stream index back into the game's track number: with tracks {0, 2}, a packet of
    // stream 2 gives 1.
    for (int i = 0; i < s->track_count; i++)
        if (s->tracks[i] == s->packet->stream_index) *track = (uint64_t)i;
    return 1;
}

int movie_packet_read(GuestCpu *cpu, ExtractorState *s, MovieBuffer *b) {
    std::lock_guard<std::mutex> hold(s_extractor_lock);
    if (!next_packet(cpu, s)) return 0;
    uint64_t length = (uint64_t)s->packet->size;
    // A packet larger than the buffer is cut to its capacity and still counts as read. The packet
    // stays pending, so reading again without an advance gives the same data.
    if (length > b->capacity) {
        rt_log("[movie] packet %u > buffer %llu\n", (unsigned)length, (unsigned long long)b->capacity);
        length = b->capacity;
    }
    if (length && b->base) memcpy(reinterpret_cast<void *>(b->base), s->packet->data, (size_t)length);
    b->offset = 0;
    b->size = b->base ? (int32_t)length : 0;
    return 1;
}

int movie_packet_time(GuestCpu *cpu, ExtractorState *s, int64_t *time_us) {
    std::lock_guard<std::mutex> hold(s_extractor_lock);
    if (!next_packet(cpu, s)) return 0;
    // Presentation time if the packet has one, else decoding time, else 0. It is converted from
    // the stream's time base: 180000 at 1/90000 becomes 2000000 microseconds.
    int64_t t = s->packet->pts != AV_NOPTS_VALUE ? s->packet->pts : s->packet->dts;
    AVRational base = s->format->streams[s->packet->stream_index]->time_base;
    *time_us = t == AV_NOPTS_VALUE ? 0 : av_rescale_q(t, base, AVRational{1, 1000000});
    return 1;
}

void movie_packet_advance(ExtractorState *s) {
    std::lock_guard<std::mutex> hold(s_extractor_lock);
    // Only releases the packet. The next one is read when the game asks for its track, time or
    // data, which is why no guest thread is needed here.
    if (s->packet_pending) av_packet_unref(s->packet);
    s->packet_pending = 0;
}

int movie_seek(GuestCpu *cpu, ExtractorState *s, int64_t time_us) {
    std::lock_guard<std::mutex> hold(s_extractor_lock);
    if (!s->format) return 0;
    s->cpu = cpu;
    if (s->packet_pending) av_packet_unref(s->packet);
    // Both flags must be cleared: a packet from before the seek would otherwise be delivered next,
    // and after the end of the stream next_packet would not read again.
    s->packet_pending = 0, s->end_of_stream = 0;
    // Stream -1 means that the time is in FFmpeg's general unit, microseconds, as the game passes
    // it. The backward flag asks for a key frame at or before that time, from which decoding can
    // start.
    av_seek_frame(s->format, -1, time_us, AVSEEK_FLAG_BACKWARD);
    return 1;
}

int64_t movie_duration(ExtractorState *s) {
    std::lock_guard<std::mutex> hold(s_extractor_lock);
    return s->format && s->format->duration > 0 ? s->format->duration : MOVIE_DURATION_UNKNOWN;
}

void movie_extractor_close(GuestCpu *cpu, ExtractorState *s) {
    std::lock_guard<std::mutex> hold(s_extractor_lock);
    // The demuxer is closed before slot 4 closes the reader's handle, because its reads go through
    // that handle. The fields are then zeroed, so closing twice does nothing more, and the state
    // itself stays allocated for the object.
    close_input(s);
    if (s->reader && s->reader_handle) reader_call(cpu, s->reader, 4, s->reader_handle);
    s->reader = 0, s->reader_handle = 0;
    if (s->bounce) movie_pool_give(s->bounce, MOVIE_BOUNCE_BYTES);
    s->bounce = 0;
    s->host = {};
}

// ---- Host-replacement rows ------------------------------------------------------------

HLE_IMPL("_ZN5movie9MediaDataC1Ev", media_ctor);
// C1 and C2 are the complete and base variants of one constructor in the C++ ABI, as D1 and D2 are
// for destructors. The game may refer to either, so both names lead to the same function.
HLE_IMPL("_ZN5movie9MediaDataC2Ev", media_ctor);
HLE_IMPL("_ZN5movie9MediaDataC1ERKS0_", media_copy);
HLE_IMPL("_ZN5movie9MediaDataC2ERKS0_", media_copy);
HLE_IMPL("_ZN5movie9MediaDataD1Ev", media_dtor);
HLE_IMPL("_ZN5movie9MediaDataD2Ev", media_dtor);
HLE_IMPL("_ZN5movie9MediaData5ClearEv", media_clear);
HLE_IMPL("_ZNK5movie9MediaData9FindInt32EPKcPi", media_find_int32);
HLE_IMPL("_ZNK5movie9MediaData9FindInt64EPKcPl", media_find_int64);
HLE_IMPL("_ZNK5movie9MediaData10FindStringEPKcPS2_", media_find_string);

HLE_IMPL("_ZN5movie6BufferC1Ev", buffer_ctor);
HLE_IMPL("_ZN5movie6BufferC2Ev", buffer_ctor);
HLE_IMPL("_ZN5movie6BufferC1EPvm", buffer_ctor_data);
HLE_IMPL("_ZN5movie6BufferC2EPvm", buffer_ctor_data);
HLE_IMPL("_ZN5movie6BufferC1Em", buffer_ctor_size);
HLE_IMPL("_ZN5movie6BufferC2Em", buffer_ctor_size);
HLE_IMPL("_ZN5movie6BufferC1ERKS0_", buffer_copy);
HLE_IMPL("_ZN5movie6BufferC2ERKS0_", buffer_copy);
HLE_IMPL("_ZN5movie6BufferaSERKS0_", buffer_copy);
// Destroying a Buffer frees nothing: copies share the block, and no field tells who owns it.
HLE_IMPL("_ZN5movie6BufferD1Ev", nothing);
HLE_IMPL("_ZN5movie6BufferD2Ev", nothing);
HLE_IMPL("_ZNK5movie6Buffer4BaseEv", buffer_base);
HLE_IMPL("_ZNK5movie6Buffer4SizeEv", buffer_size);
HLE_IMPL("_ZNK5movie6Buffer6OffsetEv", buffer_offset);
HLE_IMPL("_ZNK5movie6Buffer8CapacityEv", buffer_capacity);
HLE_IMPL("_ZN5movie6Buffer8SetRangeEii", buffer_set_range);
HLE_IMPL("_ZN5movie6Buffer18SetDataAndCapacityEPvm", buffer_set_data);
HLE_IMPL("_ZN5movie6Buffer12SetInt64DataEl", buffer_set_i64);
HLE_IMPL("_ZNK5movie6Buffer12GetInt64DataEv", buffer_get_i64);
HLE_IMPL("_ZN5movie6Buffer13SetUint32DataEj", buffer_set_u32);
HLE_IMPL("_ZNK5movie6Buffer13GetUint32DataEv", buffer_get_u32);
HLE_IMPL("_ZN5movie6Buffer12SetInt32DataEi", buffer_set_i32);

// The game's allocator functions are not kept; tables and buffers here come from calloc and
// strdup.
HLE_IMPL("_ZN5movie12SetAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_", nothing);
HLE_IMPL("_ZN5movie17SetThreadPriorityEi", nothing);
HLE_IMPL("_ZN5movie17GetThreadPriorityEv", thread_priority);
HLE_IMPL("_ZN5movie11SetCoreMaskEm", answer_zero);

// The container type and cache size arguments are not used: FFmpeg detects the format from the
// data.
HLE_IMPL("_ZN5movie9ExtractorC1ENS_13ContainerTypeE", extractor_ctor);
HLE_IMPL("_ZN5movie9ExtractorC2ENS_13ContainerTypeE", extractor_ctor);
HLE_IMPL("_ZN5movie9ExtractorC1ENS_13ContainerTypeENS_9CacheSizeE", extractor_ctor);
HLE_IMPL("_ZN5movie9ExtractorC2ENS_13ContainerTypeENS_9CacheSizeE", extractor_ctor);
HLE_IMPL("_ZN5movie9ExtractorD1Ev", extractor_dtor);
HLE_IMPL("_ZN5movie9ExtractorD2Ev", extractor_dtor);
HLE_IMPL("_ZN5movie9Extractor13SetDataSourceEPNS_18ClientStreamReaderEPKc", extractor_set_source);
HLE_IMPL("_ZN5movie9Extractor13GetTrackCountEPi", extractor_track_count);
HLE_IMPL("_ZN5movie9Extractor21GetTrackConfigurationEiPNS_9MediaDataE", extractor_track_config);
HLE_IMPL("_ZN5movie9Extractor11SelectTrackEi", extractor_select);
HLE_IMPL("_ZN5movie9Extractor6SeekToEl", extractor_seek);
// Calls by symbol name use the row variants, which fail with 0x2000; calls through the virtual
// table reach the slot variants, which fail with 1.
HLE_IMPL("_ZN5movie9Extractor29GetTrackIndexForAvailableDataEPm", extractor_track_index_row);
HLE_IMPL("_ZN5movie9Extractor4ReadEPNS_6BufferE", extractor_read_row);
HLE_IMPL("_ZN5movie9Extractor7AdvanceEv", extractor_advance);
HLE_IMPL("_ZN5movie9Extractor13GetSampleTimeEPl", extractor_time_row);
