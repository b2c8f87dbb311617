/* The demo's movie step: it plays romfs:/movie/demo.webm as the game plays its movies,
 * through the SDK's movie library. Its own stream reader (a class with a virtual
 * table of guest functions) feeds the extractor; both tracks are selected and each
 * packet goes to the decoder of its track through the send, acquire, get and release
 * exchange, to the end-of-stream entries. The reader's slots read the romfs folder
 * with the C library until the demo reads its romfs through the file-system service.
 * The movie library's functions are reached through host stubs, as the loader binds
 * the game's imports of them. */
#include "quillgen.h"

#include "demo.h"

#include <stdio.h>
#include <string.h>

uint64_t hle_register(const char *name, GuestFn fn);
GuestFn hle_lookup_impl(const char *symbol);
extern const char *g_romfs_dir;

/* The step's guest memory, on the demo's heap. */
#define AREA 0x7240200000ull
#define EXTRACTOR (AREA + 0x000)
#define DECODERS (AREA + 0x020) /* two objects of 16 bytes */
#define READER (AREA + 0x040)
#define READER_VTABLE (AREA + 0x080) /* 6 slots */
#define MEDIA (AREA + 0x100)
#define EVENTS (AREA + 0x140)      /* two DecoderEvents of 32 bytes */
#define EVENT_WORDS (AREA + 0x200) /* eight event objects of 16 bytes */
#define BUFFER (AREA + 0x300)
#define OUTS (AREA + 0x340) /* out values: 8 words */
#define PATH (AREA + 0x400)
#define TEXT (AREA + 0x500)

#define END_OF_STREAM 4

static const char kPath[] = "rom:/movie/demo.webm";

static uint64_t sdk_fn(const char *symbol) { return hle_register(symbol, hle_lookup_impl(symbol)); }

static uint64_t row(GuestCpu *cpu, const char *symbol, uint64_t x0, uint64_t x1, uint64_t x2) {
    X(0) = x0, X(1) = x1, X(2) = x2;
    qg_call(cpu, sdk_fn(symbol), 0x7640001670);
    return X(0);
}

static uint64_t slot(GuestCpu *cpu, uint64_t object, int n, uint64_t x1, uint64_t x2, uint64_t x3, uint64_t x4,
                     uint64_t x5) {
    X(0) = object, X(1) = x1, X(2) = x2, X(3) = x3, X(4) = x4, X(5) = x5;
    qg_call(cpu, qg_ld64(qg_ld64(object) + 8 * (uint64_t)n), 0x7640001674);
    return X(0);
}

/* ---- The stream reader ------------------------------------------------------------- */

/* demo_reader_open(reader, path, u64* handle) */
void f_7640001800(GuestCpu *cpu) {
    const char *path = (const char *)(uintptr_t)X(1);
    const char *rest = strstr(path, ":/");
    char host[1024];
    snprintf(host, sizeof host, "%s/%s", g_romfs_dir, rest ? rest + 2 : path);
    FILE *f = strstr(path, "..") ? NULL : fopen(host, "rb");
    qg_st64(X(2), (uint64_t)(uintptr_t)f);
    X(0) = f != NULL;
}

/* demo_reader_read(reader, handle, position, buffer, count) -> bytes read */
void f_7640001900(GuestCpu *cpu) {
    FILE *f = (FILE *)(uintptr_t)X(1);
    X(0) = fseeko(f, (off_t)X(2), SEEK_SET) == 0 ? fread((void *)(uintptr_t)X(3), 1, X(4), f) : 0;
}

/* demo_reader_close(reader, handle) */
void f_7640001a00(GuestCpu *cpu) {
    fclose((FILE *)(uintptr_t)X(1));
    X(0) = 0;
}

/* demo_reader_size(reader, handle, i64* size) */
void f_7640001b00(GuestCpu *cpu) {
    FILE *f = (FILE *)(uintptr_t)X(1);
    int64_t size = fseeko(f, 0, SEEK_END) == 0 ? (int64_t)ftello(f) : 0;
    qg_st64(X(2), (uint64_t)size);
    X(0) = 0;
}

/* ---- The sdk's events, as the decoder sets and clears them ------------------------ */

/* nn::os::SignalEvent(nn::os::EventType*): the event's first word is its state. */
void f_7006001700(GuestCpu *cpu) {
    qg_st32(X(0), 1);
}

/* nn::os::ClearEvent(nn::os::EventType*) */
void f_7006001800(GuestCpu *cpu) {
    qg_st32(X(0), 0);
}

/* ---- Decoding ------------------------------------------------------------------------ */

static uint64_t g_frames, g_bytes;
static int g_ends;

/* Every ready output of one decoder, read and given back. */
static void drain(GuestCpu *cpu, uint64_t decoder, int video) {
    while (slot(cpu, decoder, 12, OUTS, OUTS + 8, OUTS + 16, OUTS + 24, 0) == 0) {
        uint32_t index = qg_ld32(OUTS), flags = qg_ld32(OUTS + 16);
        memset((void *)(uintptr_t)BUFFER, 0, 40);
        demo_check(cpu, slot(cpu, decoder, 13, index, BUFFER, 0, 0, 0) == 0, 60);
        if (flags & END_OF_STREAM)
            g_ends++;
        else if (video)
            g_frames++;
        else
            g_bytes += qg_ld32(BUFFER + 20);
        slot(cpu, decoder, 15, index, 0, 0, 0, 0);
    }
}

/* An input buffer of the decoder, emptying its outputs while it has none to give. */
static uint32_t input(GuestCpu *cpu, uint64_t decoder, int video) {
    for (int tries = 0; tries < 1000; tries++) {
        if (slot(cpu, decoder, 9, OUTS + 32, 0, 0, 0, 0) == 0) return qg_ld32(OUTS + 32);
        drain(cpu, decoder, video);
    }
    demo_check(cpu, 0, 61);
    return 0;
}

void movie_steps(GuestCpu *cpu) {
    uint64_t lr = LR;
    demo_say(cpu, "demo: a movie");
    g_frames = 0, g_bytes = 0, g_ends = 0;
    memset((void *)(uintptr_t)AREA, 0, 0x600);
    qg_st64(READER, READER_VTABLE);
    qg_st64(READER_VTABLE + 16, 0x7640001800);
    qg_st64(READER_VTABLE + 24, 0x7640001900);
    qg_st64(READER_VTABLE + 32, 0x7640001A00);
    qg_st64(READER_VTABLE + 40, 0x7640001B00);
    memcpy((void *)(uintptr_t)PATH, kPath, sizeof kPath);

    row(cpu, "_ZN5movie9ExtractorC1ENS_13ContainerTypeE", EXTRACTOR, 0, 0);
    demo_check(cpu, row(cpu, "_ZN5movie9Extractor13SetDataSourceEPNS_18ClientStreamReaderEPKc", EXTRACTOR, READER, PATH) == 0,
          62);
    demo_check(cpu, slot(cpu, EXTRACTOR, 4, OUTS, 0, 0, 0, 0) == 0 && qg_ld32(OUTS) == 2, 63);

    /* Track i gets decoder i; which one is the picture is read from its description. */
    int video_track = -1;
    memcpy((void *)(uintptr_t)TEXT, "mime", 5);
    row(cpu, "_ZN5movie9MediaDataC1Ev", MEDIA, 0, 0);
    for (int track = 0; track < 2; track++) {
        uint64_t decoder = DECODERS + 16 * (uint64_t)track, events = EVENTS + 32 * (uint64_t)track;
        demo_check(cpu, slot(cpu, EXTRACTOR, 5, (uint64_t)track, MEDIA, 0, 0, 0) == 0, 64);
        row(cpu, "_ZNK5movie9MediaData10FindStringEPKcPS2_", MEDIA, TEXT, OUTS);
        if (strncmp((const char *)(uintptr_t)qg_ld64(OUTS), "video/", 6) == 0) video_track = track;
        row(cpu, "_ZN5movie7DecoderC1ENS_11DecoderTypeENS_19DecoderOutputFormatENS_11DecoderModeEi", decoder, 0, 0);
        demo_check(cpu, slot(cpu, decoder, 2, MEDIA, 0, 0, 0, 0) == 0, 65);
        for (int k = 0; k < 4; k++) qg_st64(events + 8 * (uint64_t)k, EVENT_WORDS + 16 * (uint64_t)(4 * track + k));
        slot(cpu, decoder, 3, events, 0, 0, 0, 0);
        slot(cpu, decoder, 5, 0, 0, 0, 0, 0);
        slot(cpu, EXTRACTOR, 6, (uint64_t)track, 0, 0, 0, 0);
    }
    demo_check(cpu, video_track >= 0, 66);
    row(cpu, "_ZN5movie9MediaData5ClearEv", MEDIA, 0, 0);
    uint64_t audio_decoder = DECODERS + 16 * (uint64_t)(1 - video_track);
    row(cpu, "_ZN5movie7Decoder15GetOutputFormatEPNS_9MediaDataE", audio_decoder, MEDIA, 0);
    memcpy((void *)(uintptr_t)TEXT, "channel-count", 14);
    demo_check(cpu, row(cpu, "_ZNK5movie9MediaData9FindInt32EPKcPi", MEDIA, TEXT, OUTS) == 1, 67);
    uint32_t channels = qg_ld32(OUTS);

    while (slot(cpu, EXTRACTOR, 9, OUTS + 40, 0, 0, 0, 0) == 0) {
        int track = (int)qg_ld64(OUTS + 40), video = track == video_track;
        uint64_t decoder = DECODERS + 16 * (uint64_t)track;
        uint32_t index = input(cpu, decoder, video);
        slot(cpu, decoder, 10, index, BUFFER, 0, 0, 0);
        demo_check(cpu, slot(cpu, EXTRACTOR, 10, BUFFER, 0, 0, 0, 0) == 0, 68);
        slot(cpu, EXTRACTOR, 12, OUTS + 48, 0, 0, 0, 0);
        slot(cpu, decoder, 11, index, qg_ld32(BUFFER + 16), qg_ld32(BUFFER + 20), qg_ld64(OUTS + 48), 0);
        slot(cpu, EXTRACTOR, 11, 0, 0, 0, 0, 0);
        drain(cpu, decoder, video);
    }
    for (int track = 0; track < 2; track++) {
        uint64_t decoder = DECODERS + 16 * (uint64_t)track;
        int video = track == video_track;
        slot(cpu, decoder, 11, input(cpu, decoder, video), 0, 0, 0, END_OF_STREAM);
        for (int tries = 0; tries < 1000 && g_ends <= track; tries++) drain(cpu, decoder, video);
    }
    demo_check(cpu, g_ends == 2, 69);
    for (int track = 0; track < 2; track++) slot(cpu, DECODERS + 16 * (uint64_t)track, 0, 0, 0, 0, 0, 0);
    row(cpu, "_ZN5movie9ExtractorD1Ev", EXTRACTOR, 0, 0);
    row(cpu, "_ZN5movie9MediaDataD1Ev", MEDIA, 0, 0);

    char line[96];
    snprintf(line, sizeof line, "demo: movie %llu frames, %llu samples", (unsigned long long)g_frames,
             (unsigned long long)(channels ? g_bytes / (2 * channels) : 0));
    demo_say(cpu, line);
    LR = lr;
}
