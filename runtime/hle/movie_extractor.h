/* The SDK's movie library on FFmpeg, its shared half and its demuxer: the key-value
 * MediaData tables, the Buffer window, the guest-side virtual tables of the library's
 * two classes, the pool that recycles guest blocks across movies, and
 * movie::Extractor, which opens a movie through the game's own stream reader (or a
 * file of the romfs folder) and hands out its compressed packets one at a time.
 * The decoder half (movie_decoder.h) reads the codec parameters that a track
 * description leaves in a MediaData table. */
#ifndef QUILL_MOVIE_EXTRACTOR_H
#define QUILL_MOVIE_EXTRACTOR_H

#include "cpu.h"

#include <stddef.h>
#include <stdint.h>

struct AVCodecParameters;
struct AVFormatContext;
struct AVIOContext;
struct AVPacket;

#define MOVIE_MEDIA_ENTRIES 32
#define MOVIE_MAX_TRACKS 16
#define MOVIE_VTABLE_SLOTS 64
#define MOVIE_BOUNCE_BYTES 262144 /* the most one call of the game's reader moves */
#define MOVIE_AVIO_BYTES 65536
#define MOVIE_POOL_BLOCKS 64
#define MOVIE_BUFFER_BYTES 40
#define MOVIE_DURATION_UNKNOWN 0x1FFFFFFFFFFFFFFFll
#define MOVIE_PATH_MAX 1024 /* a host path made from the romfs folder and a game path */

/* ---- MediaData ------------------------------------------------------------------- */

typedef struct MediaEntry {
    char *key;
    char *text; /* type 1 */
    int64_t number;
    uint8_t type; /* 0 number, 1 string */
} MediaEntry;

typedef struct MediaTable {
    MediaEntry entries[MOVIE_MEDIA_ENTRIES];
    int32_t count;
    const struct AVCodecParameters *codecpar; /* of the track this table last described */
} MediaTable;

/* The table behind a guest movie::MediaData (word 0), made empty when still null. */
MediaTable *movie_media_table(uint64_t media_data);
void movie_media_clear(MediaTable *table);
/* Overwrites an existing key; a new key past the 32nd is dropped. */
void movie_media_set_number(MediaTable *table, const char *key, int64_t number);
void movie_media_set_text(MediaTable *table, const char *key, const char *text);
/* The first entry of that key and type: 1 with the value stored, else 0. */
int movie_media_find_number(const MediaTable *table, const char *key, int64_t *number);
int movie_media_find_text(const MediaTable *table, const char *key, const char **text);

/* ---- Buffer (40 bytes in the game's memory) --------------------------------------- */

typedef struct MovieBuffer {
    uint64_t base;
    uint64_t capacity;
    int32_t offset;
    int32_t size;
    int64_t data64;
    uint32_t data_u32;
    int32_t data_i32;
} MovieBuffer;

/* ---- Shared by both classes ------------------------------------------------------- */

/* A 64-slot virtual table in guest memory: slot i is a stub named "<class slot i>"
 * running fns[i] for i < count, a stub without host code past it. */
uint64_t movie_vtable_build(const char *class_name, const GuestFn *fns, int count);
/* Logs "[movie] unimplemented virtual" (the first 20 of the process) and answers 0. */
void movie_unimplemented(GuestCpu *cpu);
/* A guest block of exactly `size` bytes, recycled from the pool when one is there. */
uint64_t movie_pool_take(int32_t size);
void movie_pool_give(uint64_t address, int32_t size);
/* Blocks held by the pool now. */
int movie_pool_count(void);

/* ---- Extractor ------------------------------------------------------------------- */

/* A reader in host code in place of the game's (fuzzing, tests without guest code):
 * read answers the bytes copied to `to`, 0 at the end. */
typedef struct MovieHostReader {
    void *opaque;
    int64_t size;
    int64_t (*read)(void *opaque, int64_t position, uint8_t *to, int64_t count);
} MovieHostReader;

typedef struct ExtractorState {
    struct AVFormatContext *format; /* null while nothing is open */
    int tracks[MOVIE_MAX_TRACKS];   /* FFmpeg stream indices */
    int track_count;
    uint64_t selected; /* bit (stream index % 64) */
    struct AVPacket *packet;
    int packet_pending;
    int end_of_stream;
    uint64_t reader; /* the game's movie::ClientStreamReader, 0 for none */
    uint64_t reader_handle;
    int64_t position;
    int64_t size;
    struct AVIOContext *io;
    uint64_t bounce; /* guest block of MOVIE_BOUNCE_BYTES */
    GuestCpu *cpu;   /* the thread calling in, for calls of the game's reader */
    MovieHostReader host;
} ExtractorState;

/* The state behind a guest movie::Extractor (word 1), or null. */
ExtractorState *movie_extractor_state(uint64_t object);
/* Builds the class's virtual table at first use and gives `object` a new state. */
void movie_extractor_new(uint64_t object);

/* Each of these takes the process-wide extractor lock. */
int movie_set_data_source(GuestCpu *cpu, ExtractorState *state, uint64_t reader, const char *path);
int movie_open_host(ExtractorState *state, const MovieHostReader *reader, const char *name);
int movie_open_path(ExtractorState *state, const char *path);
int movie_track_config(ExtractorState *state, int index, MediaTable *table);
void movie_select_track(ExtractorState *state, int index);
/* The pending packet's track (0 when no track holds its stream); 0 when none comes. */
int movie_packet_track(GuestCpu *cpu, ExtractorState *state, uint64_t *track);
int movie_packet_read(GuestCpu *cpu, ExtractorState *state, MovieBuffer *buffer);
int movie_packet_time(GuestCpu *cpu, ExtractorState *state, int64_t *time_us);
void movie_packet_advance(ExtractorState *state);
int movie_seek(GuestCpu *cpu, ExtractorState *state, int64_t time_us);
/* The movie's duration in microseconds, MOVIE_DURATION_UNKNOWN when not known. */
int64_t movie_duration(ExtractorState *state);
/* The demuxer closed, the I/O freed, the reader closed, the bounce buffer back. */
void movie_extractor_close(GuestCpu *cpu, ExtractorState *state);

#endif
