// movie::MediaData, movie::Buffer and movie::Extractor: tables, the game's reader,
// packets against ffprobe's list, selection, seeking, opening by path.
#include "movie_fixture.h"

#include "boot.h"

#include <gmock/gmock.h>

#include <cmath>
#include <sys/stat.h>
#include <unistd.h>

using namespace movie_test;
using testing::HasSubstr;

namespace {

// Each string is the exact key that call_row hands to hle_lookup_impl. A key without a row fails
// the check there and the call answers ~0, with nothing run.
constexpr const char *kFindInt32 = "_ZNK5movie9MediaData9FindInt32EPKcPi";
constexpr const char *kFindInt64 = "_ZNK5movie9MediaData9FindInt64EPKcPl";
constexpr const char *kFindString = "_ZNK5movie9MediaData10FindStringEPKcPS2_";
constexpr const char *kMediaCopy = "_ZN5movie9MediaDataC1ERKS0_";
constexpr const char *kMediaDtor = "_ZN5movie9MediaDataD1Ev";
constexpr const char *kTrackCount = "_ZN5movie9Extractor13GetTrackCountEPi";
constexpr const char *kTrackConfig = "_ZN5movie9Extractor21GetTrackConfigurationEiPNS_9MediaDataE";
constexpr const char *kSelect = "_ZN5movie9Extractor11SelectTrackEi";
constexpr const char *kTrackIndex = "_ZN5movie9Extractor29GetTrackIndexForAvailableDataEPm";
constexpr const char *kRead = "_ZN5movie9Extractor4ReadEPNS_6BufferE";
constexpr const char *kAdvance = "_ZN5movie9Extractor7AdvanceEv";
constexpr const char *kSampleTime = "_ZN5movie9Extractor13GetSampleTimeEPl";
constexpr const char *kSeek = "_ZN5movie9Extractor6SeekToEl";
constexpr const char *kExtractorDtor = "_ZN5movie9ExtractorD1Ev";

// Copies the text with its terminator into hle_alloc memory, so that its address can go into a
// guest register. The tests never free it.
char *guest_text(const char *text) {
    auto *p = reinterpret_cast<char *>(hle_alloc(strlen(text) + 1));
    strcpy(p, text);
    return p;
}

// One packet as read_all saw it: the track index, the time in microseconds, and the size that Read
// left in the buffer object.
struct Packet {
    uint64_t track;
    int64_t time;
    int32_t size;
};

// Every selected packet through the rows, as the game reads them.
std::vector<Packet> read_all(GuestCpu &cpu, uint64_t object, uint64_t buffer) {
    std::vector<Packet> packets;
    uint64_t track = hle_alloc(8), time = hle_alloc(8);
    for (;;) {
        // The track index call is the loop's only exit. Any non-zero answer ends it, so for every
        // packet that has an index the time and the bytes must be available too.
        if (call_row(cpu, kTrackIndex, object, track) != 0) break;
        EXPECT_EQ(call_row(cpu, kSampleTime, object, time), 0u);
        EXPECT_EQ(call_row(cpu, kRead, object, buffer), 0u);
        // The values are copied out before Advance, because the next turn writes into the same two
        // words and the same buffer object.
        packets.push_back({*reinterpret_cast<uint64_t *>(track), *reinterpret_cast<int64_t *>(time),
                           reinterpret_cast<MovieBuffer *>(buffer)->size});
        call_row(cpu, kAdvance, object);
    }
    return packets;
}

// Fills the fields directly instead of calling a constructor. The 1 MiB must hold the clips'
// largest packet: Read cuts a longer one to the capacity, and its size would then differ from
// ffprobe's.
uint64_t big_buffer() {
    uint64_t buffer = hle_alloc(sizeof(MovieBuffer));
    auto *b = reinterpret_cast<MovieBuffer *>(buffer);
    b->base = hle_alloc(1 << 20), b->capacity = 1 << 20;
    return buffer;
}

TEST(MovieMedia, KeysTypesCapacityAndCopies) {
    // Tests that do not go through open_clip reserve the guest window themselves. The result is a
    // function-local static, so repeated calls in one process reserve it once.
    reserve_window();
    GuestCpu cpu{};
    uint64_t media = new_media(cpu);
    MediaTable *t = movie_media_table(media);
    movie_media_set_text(t, "mime", "video/avc");
    // The value needs more than 32 bits, so the two lookups differ: FindInt32 gives the low half,
    // 0x140, and FindInt64 the whole. Both writes share that low half, so only the 64-bit lookup
    // can show that the second one replaced the first.
    movie_media_set_number(t, "width", 0x100000140ll);
    movie_media_set_number(t, "width", 0x200000140ll); // overwrites
    uint64_t out = hle_alloc(8);
    // The Find rows answer 1 for found and 0 for a missing key or one of the other type. The
    // Extractor rows are the other way round, with 0 for success.
    EXPECT_EQ(call_row(cpu, kFindInt32, media, (uint64_t)guest_text("width"), out), 1u);
    EXPECT_EQ(*reinterpret_cast<int32_t *>(out), 0x140);
    EXPECT_EQ(call_row(cpu, kFindInt64, media, (uint64_t)guest_text("width"), out), 1u);
    EXPECT_EQ(*reinterpret_cast<int64_t *>(out), 0x200000140ll);
    EXPECT_EQ(call_row(cpu, kFindInt32, media, (uint64_t)guest_text("mime"), out), 0u); // a string key
    EXPECT_EQ(call_row(cpu, kFindString, media, (uint64_t)guest_text("width"), out), 0u); // a number key
    EXPECT_EQ(call_row(cpu, kFindString, media, (uint64_t)guest_text("mime"), out), 1u);
    EXPECT_STREQ(*reinterpret_cast<const char **>(out), "video/avc");
    // "mime" and "width" already take two places, so k2 becomes the third key and k31 the 32nd.
    // k32 to k39 meet a full table and are dropped, which leaves the count at 32.
    for (int i = 2; i < 40; i++) movie_media_set_number(t, ("k" + std::to_string(i)).c_str(), i);
    EXPECT_EQ(t->count, 32);
    EXPECT_EQ(call_row(cpu, kFindInt32, media, (uint64_t)guest_text("k31"), out), 1u);
    EXPECT_EQ(call_row(cpu, kFindInt32, media, (uint64_t)guest_text("k32"), out), 0u); // the 33rd key

    // The source is destroyed before the copy is searched, so the copy passes only if it does not
    // depend on the source's table. The destructor also clears the source's table word.
    uint64_t copy = hle_alloc(8);
    call_row(cpu, kMediaCopy, copy, media);
    call_row(cpu, kMediaDtor, media);
    EXPECT_EQ(*reinterpret_cast<uint64_t *>(media), 0u);
    EXPECT_EQ(call_row(cpu, kFindString, copy, (uint64_t)guest_text("mime"), out), 1u);
    EXPECT_STREQ(*reinterpret_cast<const char **>(out), "video/avc");
    // A MediaData the game never constructed gets an empty table at first use.
    uint64_t raw = hle_alloc(8);
    EXPECT_EQ(call_row(cpu, kFindInt32, raw, (uint64_t)guest_text("width"), out), 0u);
    EXPECT_NE(*reinterpret_cast<uint64_t *>(raw), 0u);
}

TEST(MovieBuffer, ConstructorsAndFields) {
    reserve_window();
    GuestCpu cpu{};
    uint64_t b = hle_alloc(40);
    // The pattern exposes a field that the constructor leaves alone: data64 would read as 0xAB
    // bytes instead of 0.
    memset(reinterpret_cast<void *>(b), 0xAB, 40);
    // The size starts out equal to the capacity, 300 for both. Only the fields are compared, so no
    // memory is needed behind the base address.
    call_row(cpu, "_ZN5movie6BufferC1EPvm", b, 0x7000001000, 300);
    const MovieBuffer &m = *reinterpret_cast<const MovieBuffer *>(b);
    EXPECT_EQ(m.base, 0x7000001000u);
    EXPECT_EQ(m.capacity, 300u);
    EXPECT_EQ(m.size, 300);
    EXPECT_EQ(m.data64, 0);
    // The arguments are the offset, then the size. A size of -1 must come back zero-extended, as
    // 0x00000000FFFFFFFF and not as 64 one bits.
    call_row(cpu, "_ZN5movie6Buffer8SetRangeEii", b, 4, 0xFFFFFFFF);
    EXPECT_EQ(call_row(cpu, "_ZNK5movie6Buffer4SizeEv", b), 0xFFFFFFFFu); // as unsigned 32 bits
    EXPECT_EQ(call_row(cpu, "_ZNK5movie6Buffer6OffsetEv", b), 4u);
    call_row(cpu, "_ZN5movie6Buffer12SetInt64DataEl", b, (uint64_t)-5ll);
    EXPECT_EQ((int64_t)call_row(cpu, "_ZNK5movie6Buffer12GetInt64DataEv", b), -5);
    // Only the low 32 bits count: 0x1234567890 loses its leading 0x12 and reads back as
    // 0x34567890.
    call_row(cpu, "_ZN5movie6Buffer13SetUint32DataEj", b, 0x1234567890ull);
    EXPECT_EQ(call_row(cpu, "_ZNK5movie6Buffer13GetUint32DataEv", b), 0x34567890u);
    uint64_t copy = hle_alloc(40);
    // The target was never constructed, and all 40 bytes are compared, so the assignment has to
    // carry over the whole object.
    call_row(cpu, "_ZN5movie6BufferaSERKS0_", copy, b);
    EXPECT_EQ(memcmp(reinterpret_cast<void *>(copy), reinterpret_cast<void *>(b), 40), 0);
    // This constructor gets a size and no address, so it must find storage itself; hence the check
    // for a base other than 0. The reference m still views b and shows the rebuilt fields.
    call_row(cpu, "_ZN5movie6BufferC1Em", b, 100);
    EXPECT_NE(m.base, 0u);
    EXPECT_EQ(m.capacity, 100u);
}

// The packets of every video and audio stream come in ffprobe's order with its sizes
// and times; the MP4's timed-text stream is no track and its packets are skipped.
TEST(MovieExtractor, PacketsMatchFfprobe) {
    for (const char *name : {"vp9_vorbis6.webm", "vp8_opus.webm", "h264_aac_text.mp4"}) {
        SCOPED_TRACE(name);
        GuestCpu cpu{};
        GameReader reader;
        uint64_t object = open_clip(cpu, reader, name);
        uint64_t count = hle_alloc(8);
        EXPECT_EQ(call_row(cpu, kTrackCount, object, count), 0u);
        // The MP4 gives 2 as well, although it has a third stream. The assertion is fatal because
        // the rest of the test works with tracks 0 and 1.
        ASSERT_EQ(*reinterpret_cast<int32_t *>(count), 2);
        call_row(cpu, kSelect, object, 0);
        call_row(cpu, kSelect, object, 1);
        call_row(cpu, kSelect, object, 7); // outside the tracks: nothing
        std::vector<Packet> got = read_all(cpu, object, big_buffer());
        // ffprobe's stream numbers can be compared with track indices only because the timed-text
        // stream is number 2, after the other two. In a clip with such a stream in front, the
        // numbers would have to be mapped.
        std::vector<ProbePacket> want;
        for (const ProbePacket &p : probe_packets(name))
            if (p.stream < 2) want.push_back(p);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].track, (uint64_t)want[i].stream);
            EXPECT_EQ(got[i].size, want[i].size);
            // ffprobe prints seconds and GetSampleTime gives microseconds, so 0.1 becomes 100000.
            // The tolerance of 1 absorbs rounding. NaN stands for ffprobe's N/A, and the decoding
            // time then takes over.
            double t = std::isnan(want[i].pts) ? want[i].dts : want[i].pts;
            EXPECT_NEAR((double)got[i].time, t * 1e6, 1.0);
        }
        // reader_read notes the requested length before trimming it to what is left of the clip,
        // so this bounds the requests themselves and not just the bytes delivered.
        EXPECT_LE(reader.largest_read, (uint64_t)MOVIE_BOUNCE_BYTES);
        call_row(cpu, kExtractorDtor, object);
        // The destructor closes the game's reader exactly once. Slot 0 differs:
        // SeekAfterTheEndReadsAgain expects no close after it.
        EXPECT_EQ(reader.closes, 1);
    }
}

// A packet without a presentation time is timed by its decoding time.
TEST(MovieExtractor, SampleTimeFallsBackToTheDecodingTime) {
    GuestCpu cpu{};
    GameReader reader;
    uint64_t object = open_clip(cpu, reader, "h264_dts.avi");
    call_row(cpu, kSelect, object, 0);
    std::vector<Packet> got = read_all(cpu, object, big_buffer());
    std::vector<ProbePacket> want = probe_packets("h264_dts.avi");
    ASSERT_EQ(got.size(), want.size());
    // Keeps the loop below from passing on an empty or nearly empty list.
    ASSERT_GT(got.size(), 2u);
    for (size_t i = 0; i < got.size(); i++) {
        // Checks the clip rather than the extractor: if it had presentation times, the fallback
        // would not be exercised.
        EXPECT_TRUE(std::isnan(want[i].pts)) << i;
        EXPECT_NEAR((double)got[i].time, want[i].dts * 1e6, 1.0) << i;
    }
    // Rules out a list of nothing but zero times, which the comparison above would accept if
    // ffprobe's times were zero as well.
    EXPECT_GT(got.back().time, 0);
}

TEST(MovieExtractor, TrackDescriptions) {
    // Each row checks the mime text and one numeric key on a freshly opened clip, so a clip and
    // track appear again where a second key matters.
    const struct {
        const char *clip;
        int track;
        const char *mime;
        const char *key;
        int64_t value;
    } cases[] = {
        {"vp9_vorbis6.webm", 0, "video/x-vnd.on2.vp9", "width", 320},
        {"vp9_vorbis6.webm", 0, "video/x-vnd.on2.vp9", "frame-rate", 10},
        {"vp9_vorbis6.webm", 1, "audio/vorbis", "channel-count", 6},
        {"vp8_opus.webm", 0, "video/x-vnd.on2.vp8", "height", 180},
        {"vp8_opus.webm", 1, "audio/opus", "sample-rate", 48000},
        {"h264_aac_text.mp4", 0, "video/avc", "width", 320},
        {"h264_aac_text.mp4", 1, "audio/mp4a-latm", "channel-count", 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.clip) + " " + c.key);
        GuestCpu cpu{};
        GameReader reader;
        uint64_t object = open_clip(cpu, reader, c.clip);
        uint64_t media = new_media(cpu);
        EXPECT_EQ(call_row(cpu, kTrackConfig, object, (uint64_t)c.track, media), 0u);
        const MediaTable *t = movie_media_table(media);
        const char *mime = nullptr;
        ASSERT_TRUE(movie_media_find_text(t, "mime", &mime));
        EXPECT_STREQ(mime, c.mime);
        int64_t value = 0;
        EXPECT_TRUE(movie_media_find_number(t, c.key, &value));
        EXPECT_EQ(value, c.value);
        EXPECT_TRUE(movie_media_find_number(t, "durationUs", &value));
        // The clips last about one second: 1000000 microseconds, give or take a tenth.
        EXPECT_NEAR((double)value, 1e6, 1e5);
        EXPECT_NE(t->codecpar, nullptr);
        // The call reuses the table that the successful one filled. A failure must also empty it,
        // with count 0 and no codecpar, or the caller would go on with the previous track's
        // description.
        EXPECT_EQ(call_row(cpu, kTrackConfig, object, 2, media), 1u); // past the tracks
        EXPECT_EQ(movie_media_table(media)->count, 0);
        EXPECT_EQ(movie_media_table(media)->codecpar, nullptr);
    }
}

TEST(MovieExtractor, NothingSelectedReadsToTheEndAndFails) {
    GuestCpu cpu{};
    GameReader reader;
    uint64_t object = open_clip(cpu, reader, "vp8_opus.webm");
    uint64_t buffer = big_buffer(), index = hle_alloc(8);
    // 0x2000 is the answer at the end of the packets. With no track selected there is no packet to
    // deliver, so the very first Read gets there, and the index call then stores ~0.
    EXPECT_EQ(call_row(cpu, kRead, object, buffer), 0x2000u);
    EXPECT_EQ(call_row(cpu, kTrackIndex, object, index), 0x2000u);
    EXPECT_EQ(*reinterpret_cast<uint64_t *>(index), ~0ull);
    *reinterpret_cast<uint64_t *>(index) = 5;
    // Slots 9 and 10 report the same end as 1, where the rows answer 0x2000. The 5 written
    // beforehand would turn into ~0 if the slot stored an index as the row does.
    EXPECT_EQ(call_slot(cpu, object, 9, index), 1u); // the slot stores nothing
    EXPECT_EQ(*reinterpret_cast<uint64_t *>(index), 5u);
    EXPECT_EQ(call_slot(cpu, object, 10, buffer), 1u);
}

TEST(MovieExtractor, SeekAfterTheEndReadsAgain) {
    GuestCpu cpu{};
    GameReader reader;
    uint64_t object = open_clip(cpu, reader, "vp9_vorbis6.webm");
    call_row(cpu, kSelect, object, 0);
    uint64_t buffer = big_buffer();
    // The first pass gives the yardstick: after seeking back to 0, a second pass must deliver the
    // same number of packets.
    size_t first = read_all(cpu, object, buffer).size();
    EXPECT_EQ(call_row(cpu, kRead, object, buffer), 0x2000u); // the end is sticky
    EXPECT_EQ(call_row(cpu, kSeek, object, 0), 0u);
    EXPECT_EQ(read_all(cpu, object, buffer).size(), first);
    // Slot 14: the duration, and 1 through x1.
    uint64_t flag = hle_alloc(8), duration = hle_alloc(8);
    EXPECT_EQ(call_slot(cpu, object, 14, flag, duration), 0u);
    EXPECT_EQ(*reinterpret_cast<uint8_t *>(flag), 1);
    EXPECT_NEAR((double)*reinterpret_cast<int64_t *>(duration), 1e6, 1e5);
    call_slot(cpu, object, 0); // closes the demuxer only
    // x1 is 0 this time, so the slot must do without a place for the flag and still store the
    // duration, which is the unknown value once the demuxer is closed.
    EXPECT_EQ(call_slot(cpu, object, 14, 0, duration), 0u);
    EXPECT_EQ(*reinterpret_cast<int64_t *>(duration), MOVIE_DURATION_UNKNOWN);
    EXPECT_EQ(call_row(cpu, kSeek, object, 0), 1u); // nothing open
    // Slot 0 must not call the game's Close; that is left to the destructor row.
    EXPECT_EQ(reader.closes, 0);
}

TEST(MovieExtractor, PacketLongerThanTheBufferIsCut) {
    GuestCpu cpu{};
    GameReader reader;
    uint64_t object = open_clip(cpu, reader, "vp9_vorbis6.webm");
    call_row(cpu, kSelect, object, 0);
    uint64_t buffer = hle_alloc(sizeof(MovieBuffer));
    auto *b = reinterpret_cast<MovieBuffer *>(buffer);
    // Only 16 of the 64 bytes are offered as capacity. The offset starts at 9 so that the last
    // check can tell that Read put it back to 0.
    b->base = hle_alloc(64), b->capacity = 16, b->offset = 9;
    testing::internal::CaptureStderr();
    EXPECT_EQ(call_row(cpu, kRead, object, buffer), 0u);
    std::string log = testing::internal::GetCapturedStderr();
    int first_video = 0;
    // Takes the size of the first packet on stream 0; first_video doubles as the "not found yet"
    // flag while it is 0. The log must name this full size, while the buffer reports 16.
    for (const ProbePacket &p : probe_packets("vp9_vorbis6.webm"))
        if (p.stream == 0 && !first_video) first_video = p.size;
    EXPECT_THAT(log, HasSubstr("[movie] packet " + std::to_string(first_video) + " > buffer 16\n"));
    EXPECT_EQ(b->size, 16);
    EXPECT_EQ(b->offset, 0);
}

TEST(MovieExtractor, FailedOpensLogAndFail) {
    reserve_window();
    GuestCpu cpu{};
    uint64_t object = hle_alloc(16);
    call_row(cpu, kExtractorNew, object);
    GameReader reader;
    uint64_t r = make_reader(&reader);
    reader.refuse_open = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(call_row(cpu, kSetDataSource, object, r, (uint64_t)guest_text("rom:/a.webm")), 1u);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("[movie] reader Open(\"rom:/a.webm\") failed\n"));
    reader.refuse_open = false;
    // The reader now opens and reports its size, but 5000 equal letters are no movie, so the
    // failure comes one stage later than the refused Open. The same extractor object serves both
    // attempts.
    reader.bytes = std::string(5000, 'x');
    testing::internal::CaptureStderr();
    // A null path is allowed and shows up in the log as an empty name.
    EXPECT_EQ(call_row(cpu, kSetDataSource, object, r, 0), 1u);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("[movie] cannot read the game's movie (\"\", 5000 bytes)\n"));
    uint64_t count = hle_alloc(8);
    // After failed opens the count call itself still succeeds and stores 0 tracks.
    EXPECT_EQ(call_row(cpu, kTrackCount, object, count), 0u);
    EXPECT_EQ(*reinterpret_cast<int32_t *>(count), 0);
    // Unimplemented slots answer 0 with a line naming the caller.
    cpu.x[30] = 0x7640001234;
    testing::internal::CaptureStderr();
    EXPECT_EQ(call_slot(cpu, object, 3), 0u);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("[movie] unimplemented virtual (lr=0)\n"));
}

TEST(MovieExtractor, OpensByPathInsideTheRomfsFolder) {
    reserve_window();
    TempDir dir;
    write_file(dir / "movies/intro.webm", clip("vp8_opus.webm"));
    std::string romfs = dir.path();
    // Keeps a pointer into romfs, so that string must stay alive and unchanged until the pointer
    // is cleared at the end of the test.
    g_romfs_dir = romfs.c_str();
    const std::string too_long = "rom:/" + std::string(MOVIE_PATH_MAX, 'a') + ".webm";
    // The "rom:/" prefix is optional. A path with ".." is refused even where it would lead back to
    // the existing intro.webm, and backslashes do not get around that.
    const struct {
        std::string path;
        bool opens;
        const char *line;
    } cases[] = {
        {"rom:/movies/intro.webm", true, "[movie] open rom:/movies/intro.webm -> "},
        {"movies/intro.webm", true, "[movie] open movies/intro.webm -> "},
        {"rom:/movies/missing.webm", false, "[movie] cannot open "},
        {"rom:/movies/../movies/intro.webm", false, "[movie] cannot open rom:/movies/../movies/intro.webm\n"},
        {"rom:/..", false, "[movie] cannot open rom:/..\n"},
        {"rom:/movies\\..\\..\\x", false, "[movie] cannot open"},
        {too_long, false, "(too long)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        GuestCpu cpu{};
        uint64_t object = hle_alloc(16);
        call_row(cpu, kExtractorNew, object);
        testing::internal::CaptureStderr();
        // Slot 15 takes the path in x2, after an x1 that is 0 here; slot 2, used further down,
        // takes it in x1. Both answer 0 for success.
        EXPECT_EQ(call_slot(cpu, object, 15, 0, (uint64_t)guest_text(c.path.c_str())), c.opens ? 0u : 1u);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_THAT(log, HasSubstr(c.line));
        if (c.opens) {
            EXPECT_THAT(log, HasSubstr("-> " + romfs + "/movies/intro.webm\n"));
        }
        uint64_t count = hle_alloc(8);
        // The count is read after failed opens too and must then be 0, so a refused path leaves no
        // tracks behind.
        call_slot(cpu, object, 4, count);
        EXPECT_EQ(*reinterpret_cast<int32_t *>(count), c.opens ? 2 : 0);
    }
    // Without audio tracks when asked.
    setenv("VXRECOMP_NO_MOVIE_AUDIO", "1", 1);
    GuestCpu cpu{};
    uint64_t object = hle_alloc(16);
    call_row(cpu, kExtractorNew, object);
    // The same file gave 2 tracks in the loop above and gives 1 with the variable set. The
    // variable belongs to the whole process, so it is removed again afterwards.
    EXPECT_EQ(call_slot(cpu, object, 2, (uint64_t)guest_text("movies/intro.webm")), 0u);
    uint64_t count = hle_alloc(8);
    call_slot(cpu, object, 4, count);
    EXPECT_EQ(*reinterpret_cast<int32_t *>(count), 1);
    unsetenv("VXRECOMP_NO_MOVIE_AUDIO");
    g_romfs_dir = nullptr;
}

TEST(MovieExtractor, PoolRecyclesTheBounceBuffer) {
    GuestCpu cpu{};
    GameReader reader;
    uint64_t object = open_clip(cpu, reader, "vp8_opus.webm");
    // The address has to be noted while the extractor lives, because the destructor gives the
    // buffer back to the pool.
    uint64_t bounce = movie_extractor_state(object)->bounce;
    // Counts are compared with this starting value, since earlier tests in the same process may
    // have left buffers in the pool. Destroying adds one, and the next open takes that same buffer
    // out again.
    int before = movie_pool_count();
    call_row(cpu, kExtractorDtor, object);
    EXPECT_EQ(movie_pool_count(), before + 1);
    uint64_t again = open_clip(cpu, reader, "vp8_opus.webm");
    EXPECT_EQ(movie_extractor_state(again)->bounce, bounce);
    EXPECT_EQ(movie_pool_count(), before);
}

} // namespace

namespace {

// VXRECOMP_MOVIE_DUMP keeps every byte that the demuxer read in build/movie_<size>.mp4,
// each at its own place.
TEST(MovieExtractor, DumpKeepsWhatWasRead) {
    TempDir dir;
    // The dump's path is relative, so the test moves into its own folder and makes "build" there
    // before anything is opened.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    mkdir("build", 0755);
    setenv("VXRECOMP_MOVIE_DUMP", "1", 1);
    GuestCpu cpu{};
    GameReader reader;
    uint64_t object = open_clip(cpu, reader, "vp8_opus.webm");
    // Both tracks are selected and read to the end, because the dump holds only what the demuxer
    // asked for and is compared with the complete clip.
    call_row(cpu, kSelect, object, 0);
    call_row(cpu, kSelect, object, 1);
    read_all(cpu, object, big_buffer());
    std::string dump = read_file(dir / ("build/movie_" + std::to_string(reader.bytes.size()) + ".mp4"));
    // Comparing inside EXPECT_TRUE makes a failure print the two sizes instead of two binary
    // files.
    EXPECT_TRUE(dump == reader.bytes) << dump.size() << " of " << reader.bytes.size();
    unsetenv("VXRECOMP_MOVIE_DUMP");
    // The working directory belongs to the process, so later tests would otherwise run inside this
    // test's temporary folder.
    ASSERT_EQ(chdir(QUILL_BINARY_DIR), 0);
}

} // namespace
