// The "audout:u" service, its IAudioOut objects and one output thread per open output.
//
// The guest's buffer records are read once, at append time, and the data range they
// name is checked against the guest window there: the thread and the dump only read
// ranges that were checked.
#include "hle/audout.h"

#include "bytes.h"
#include "crash.h"
#include "env.h"
#include "hle/audren.h"
#include "hle/hle_service.h"
#include "input/skip.h"
#include "log.h"
#include "plat.h"
#include "settings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Guards g_table and g_overflow. The buffer queue of an output has its own lock, o->lock.
pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;
AudioOut *g_table[AUDOUT_SLOTS];
int g_overflow = 0; // open outputs beyond the table

bool audio_log() {
    return env_defined("VXRECOMP_AUDIO_LOG");
}

// The variable is read once, at the first call, and kept for the life of the process. The volume
// in g_settings is read again for each buffer that plays.
float env_gain() {
    static const float gain = (float)env_number("VXRECOMP_AUDIO_GAIN", 1.0);
    return gain;
}

// Doubles the three queue arrays (or the released list); false without memory.
bool grow(uint64_t **array, int32_t count, int32_t capacity) {
    // When realloc fails the old block is still valid, so *array is replaced after the check and
    // the queued entries survive. capacity counts 8-byte entries.
    uint64_t *grown = static_cast<uint64_t *>(realloc(*array, (size_t)capacity * 8));
    if (!grown) return false;
    (void)count;
    *array = grown;
    return true;
}

// Call with o->lock held. Capacity goes 64, 128, 256 and so on. It is raised after all three
// arrays have grown: if a later one fails, an earlier one is merely larger than recorded, and the
// next try asks for the same size again.
bool queue_room(AudioOut *o) {
    if (o->queued < o->queue_capacity) return true;
    int32_t cap = o->queue_capacity ? o->queue_capacity * 2 : 64;
    if (!grow(&o->tags, o->queued, cap) || !grow(&o->sizes, o->queued, cap) ||
        !grow(&o->addresses, o->queued, cap))
        return false;
    o->queue_capacity = cap;
    return true;
}

// Call with o->lock held. The list grows for as long as the guest does not collect its released
// tags.
bool released_room(AudioOut *o) {
    if (o->released_count < o->released_capacity) return true;
    int32_t cap = o->released_capacity ? o->released_capacity * 2 : 64;
    if (!grow(&o->released, o->released_count, cap)) return false;
    o->released_capacity = cap;
    return true;
}

// Turns 16-bit samples into floats: at gain 1, -32768 becomes -1.0 and 16384 becomes 0.5. samples
// counts single values over all channels, not frames, and they go to the sink in chunks of at most
// 1024.
void put_s16(AudioOut *o, const int16_t *pcm, uint64_t samples, float gain) {
    float chunk[1024];
    const float scale = gain / 32768.0f;
    while (samples > 0) {
        uint32_t n = samples < 1024 ? (uint32_t)samples : 1024;
        for (uint32_t i = 0; i < n; i++)
            chunk[i] = pcm[i] * scale;
        o->stream->put(o->stream, chunk, n * 4);
        pcm += n;
        samples -= n;
    }
}

// In slices, so that a close waits for at most one slice of a long buffer.
void sleep_ns(uint64_t ns, const uint8_t *stop) {
    // The deadline is fixed once, so late wakeups do not add up. A 12 ms sleep wakes at about 5,
    // 10 and 12 ms and looks at stop each time.
    uint64_t deadline = g_audio_clock.now() + ns;
    for (;;) {
        uint64_t now = g_audio_clock.now();
        if (now >= deadline || __atomic_load_n(stop, __ATOMIC_RELAXED)) return;
        g_audio_clock.sleep_until(std::min(deadline, now + 5000000));
    }
}

// Plays the queue from its head: it copies the first entry under the lock, plays it unlocked so
// that appends and queries need not wait, then moves its tag to the released list and signals the
// event.
void *audout_thread(void *arg) {
    AudioOut *o = static_cast<AudioOut *>(arg);
    int threshold = 0;
    if (o->stream) {
        int rate = 0;
        int period = o->stream->period(o->stream, &rate);
        if (period <= 0) period = 1024;
        // Bytes in one device period. Two channels and 512 frames of 4-byte floats give 4096.
        threshold = (int)o->channels * period * 4;
    }
    AudioWait wait;
    memset(&wait, 0, sizeof wait);
    // The sink takes floats: one second of sound is rate x channels x 4 bytes there.
    int limit = (int)((o->sample_rate ? o->sample_rate : 48000) * 4 * o->channels);
    while (!__atomic_load_n(&o->stop, __ATOMIC_RELAXED)) {
        pthread_mutex_lock(&o->lock);
        // A state other than 0 means stopped; queued buffers then stay where they are. The thread
        // polls once a millisecond, so an append or a start needs no wakeup.
        if (__atomic_load_n(&o->state, __ATOMIC_RELAXED) != 0 || o->queued == 0) {
            pthread_mutex_unlock(&o->lock);
            sleep_ns(1000000, &o->stop);
            continue;
        }
        // The entry stays at the head while it plays, so the queue count reported to the guest
        // includes the buffer being played.
        uint64_t tag = o->tags[0], size = o->sizes[0], address = o->addresses[0];
        pthread_mutex_unlock(&o->lock);
        // Guest samples take 2 bytes per channel: 4096 bytes of stereo are 1024 frames.
        uint64_t frames = size / ((uint64_t)o->channels * 2);
        // True means that this thread must sleep for the buffer's duration itself. It stays true
        // without a stream, so buffers are released at the sample rate even with sound off.
        bool clock = true;
        if (o->stream) {
            // Skipping sets the gain to zero and does not drop the samples, so the device still
            // receives the full length of the buffer.
            float gain = g_audio_skip() ? 0.0f : g_settings.volume * env_gain();
            if (address != 0)
                put_s16(o, reinterpret_cast<const int16_t *>(static_cast<uintptr_t>(address)), size / 2,
                        gain);
            clock = audio_device_wait(o->stream, threshold, limit, &o->stop, &wait, "audout");
        }
        // The product is formed in 128 bits because frames times 1000000000 can exceed 64 for a
        // huge size. 1024 frames at 48000 Hz give 21333333 ns.
        if (clock)
            sleep_ns((uint64_t)((unsigned __int128)frames * 1000000000u /
                                (o->sample_rate ? o->sample_rate : 48000)),
                     &o->stop);
        // Writes the guest's own samples, before gain and volume. Entries without an address add
        // nothing to the dump.
        if (o->dump && address != 0) {
            fwrite(reinterpret_cast<const void *>(static_cast<uintptr_t>(address)), 1, size, o->dump);
            o->dump_bytes += (uint32_t)size;
        }
        pthread_mutex_lock(&o->lock);
        // The lock was dropped during playback, so the head is compared with the copied tag before
        // it is removed.
        if (o->queued > 0 && o->tags[0] == tag) {
            if (released_room(o))
                o->released[o->released_count++] = tag;
            else
                rt_log("[audout] no memory to keep released buffer %llx\n", (unsigned long long)tag);
            // Lowered first, so queued is now the number of entries left to shift. The three
            // arrays must move together, as one index describes one buffer in all of them.
            o->queued--;
            memmove(o->tags, o->tags + 1, (size_t)o->queued * 8);
            memmove(o->sizes, o->sizes + 1, (size_t)o->queued * 8);
            memmove(o->addresses, o->addresses + 1, (size_t)o->queued * 8);
            // Counts frames, including those of entries that had no data to play.
            o->played += frames;
        }
        pthread_mutex_unlock(&o->lock);
        // The tag is stored before the signal, so a guest woken by it can collect the tag. o->lock
        // is already released here, which keeps the two locks from being nested.
        if (o->event) {
            pthread_mutex_lock(&g_klock);
            kernel_signal(&o->event->header);
            pthread_mutex_unlock(&g_klock);
        }
    }
    return nullptr;
}

void log_buffer(const IpcRequest *request) {
    const IpcBuffer *b = hle_out_buffer(request);
    rt_log("[audout] cmd %u out %llx/%llx\n", request->command_id, (unsigned long long)(b ? b->address : 0),
           (unsigned long long)(b ? b->size : 0));
}

// Returns null with size 0 when the buffer is absent, empty or outside guest memory; callers then
// skip their write to the guest.
uint8_t *guest_out(const IpcRequest *request, uint64_t *size) {
    const IpcBuffer *b = hle_out_buffer(request);
    *size = 0;
    if (!b || b->size == 0 || !kernel_guest_range(b->address, b->size)) return nullptr;
    *size = b->size;
    return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(b->address));
}

} // namespace

// The event, dump and stream are set up before the thread starts because it reads them without a
// lock. The output begins stopped, with an empty queue from calloc.
AudioOut *audout_create(uint32_t rate, uint32_t channels) {
    AudioOut *o = static_cast<AudioOut *>(calloc(1, sizeof(AudioOut)));
    if (!o) {
        rt_log("FATAL: out of memory for an audio output\n");
        rt_fatal_trace();
    }
    o->sample_rate = rate ? rate : 48000;
    // Any other count becomes 2, so 4 channels open as stereo. With the rate fallback above, this
    // keeps the thread's divisors from being zero.
    o->channels = (channels == 1 || channels == 2 || channels == 6) ? channels : 2;
    o->state = 1;
    pthread_mutex_init(&o->lock, nullptr);
    o->event = kernel_create_event_pair(&o->event_write, &o->event_read);
    if (const char *path = env_text("VXRECOMP_AUDOUT_WAV")) {
        o->dump = fopen(path, "wb");
        if (!o->dump) rt_log("[audout] could not write the dump %s\n", path);
    }
    const char *no_audio = env_text("VXRECOMP_NO_AUDIO");
    // Sound stays on when the variable is unset or "0"; any other value turns it off.
    bool sound = !(env_defined("VXRECOMP_NO_AUDIO") && !(no_audio && strcmp(no_audio, "0") == 0));
    if (sound && audio_sink_sdl_init()) {
        const char *error = "";
        o->stream = audio_sink_sdl_open((int)o->channels, (int)o->sample_rate, &error);
        // SDL opens a device paused, so it has to be resumed before it drains anything.
        if (o->stream) o->stream->resume(o->stream);
    }
    // A failed start still returns a usable object: buffers queue up but are not released, and
    // thread_started stays 0 so that audout_destroy does not join.
    int err = pthread_create(&o->thread, nullptr, audout_thread, o);
    if (err == 0)
        o->thread_started = 1;
    else
        rt_log("[audout] the output thread did not start (%d): nothing plays\n", err);
    pthread_mutex_lock(&g_table_lock);
    bool placed = false;
    for (auto &slot : g_table)
        if (!slot) {
            slot = o;
            placed = true;
            break;
        }
    // Outputs that found no slot are counted, so audout_open_count stays right when the table is
    // full.
    if (!placed) g_overflow++;
    pthread_mutex_unlock(&g_table_lock);
    rt_log("[audout] opened %u Hz, %u ch\n", o->sample_rate, o->channels);
    return o;
}

void audout_destroy(AudioOut *o) {
    if (!o) return;
    pthread_mutex_lock(&g_table_lock);
    bool found = false;
    for (auto &slot : g_table)
        if (slot == o) {
            slot = nullptr;
            found = true;
        }
    // An output in no slot was one of those counted in g_overflow.
    if (!found && g_overflow > 0) g_overflow--;
    pthread_mutex_unlock(&g_table_lock);
    __atomic_store_n(&o->stop, 1, __ATOMIC_SEQ_CST);
    // The thread uses the stream, dump, lock and arrays until it returns, so the join comes before
    // any of them is released.
    if (o->thread_started) pthread_join(o->thread, nullptr);
    if (o->stream) audio_sink_sdl_close(o->stream);
    if (o->dump) fclose(o->dump);
    pthread_mutex_destroy(&o->lock);
    free(o->tags);
    free(o->sizes);
    free(o->addresses);
    free(o->released);
    free(o);
    rt_log("[audout] closed\n");
}

int audout_open_count(void) {
    pthread_mutex_lock(&g_table_lock);
    int n = g_overflow;
    for (AudioOut *slot : g_table)
        n += slot != nullptr;
    pthread_mutex_unlock(&g_table_lock);
    return n;
}

// Reads the record and queues one entry. A bad record does not drop the tag: it is queued without
// data, so the guest still gets its buffer back.
void audout_append(AudioOut *o, uint64_t tag, uint64_t record, uint64_t record_size) {
    uint64_t size = 0, data = 0;
    if (record_size >= AUDOUT_RECORD_BYTES && kernel_guest_range(record, AUDOUT_RECORD_BYTES)) {
        const uint8_t *g = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(record));
        uint64_t buffer = rd_le64(g + 0x08), capacity = rd_le64(g + 0x10), bytes = rd_le64(g + 0x18),
                 offset = rd_le64(g + 0x20);
        if (audio_log())
            rt_log("[audout] append tag %llx buf %llx size %llx: %llx %llx %llx %llx %llx\n",
                   (unsigned long long)tag, (unsigned long long)record, (unsigned long long)record_size,
                   (unsigned long long)rd_le64(g), (unsigned long long)buffer, (unsigned long long)capacity,
                   (unsigned long long)bytes, (unsigned long long)offset);
        uint64_t end = 0;
        // The data must end within the record's capacity and lie in guest memory. Offset 0x800
        // plus 0x1000 bytes ends at 0x1800, so a capacity of 0x1000 rejects it. Zero bytes pass
        // without a range check, as nothing will be read.
        bool inside = bytes == 0 || (size_add(offset, bytes, &end) && end <= capacity &&
                                     size_add(buffer, offset, &data) && kernel_guest_range(data, bytes));
        if (inside)
            size = bytes;
        else
            rt_log("[audout] buffer %llx: %llx bytes at %llx+%llx lie outside its record or guest memory, "
                   "played as silence\n",
                   (unsigned long long)tag, (unsigned long long)bytes, (unsigned long long)buffer,
                   (unsigned long long)offset);
    }
    pthread_mutex_lock(&o->lock);
    if (queue_room(o)) {
        o->tags[o->queued] = tag;
        // An entry without data gets a length of 4096 bytes, about 21 ms of 48 kHz stereo, so it
        // still takes time to play. Address 0 tells the thread to read no guest memory.
        o->sizes[o->queued] = size ? size : 4096;
        o->addresses[o->queued] = size ? data : 0;
        o->queued++;
    } else {
        rt_log("[audout] no memory to queue buffer %llx\n", (unsigned long long)tag);
    }
    pthread_mutex_unlock(&o->lock);
}

// Hands over the oldest tags and moves the rest down. With 5 released and max 2, it returns 2 and
// keeps 3. With max 0, tags is not touched.
int audout_take_released(AudioOut *o, uint64_t *tags, int max) {
    pthread_mutex_lock(&o->lock);
    int n = o->released_count < max ? o->released_count : max;
    if (n > 0) {
        memcpy(tags, o->released, (size_t)n * 8);
        o->released_count -= n;
        memmove(o->released, o->released + n, (size_t)o->released_count * 8);
    }
    pthread_mutex_unlock(&o->lock);
    return n;
}

void audout_close(ServiceObject *object) {
    AudioOut *o = static_cast<AudioOut *>(object->user);
    // Cleared before the output is freed, so a later command on this object finds null in
    // audout_out and returns.
    object->user = nullptr;
    // Closed through its own record: an output the table had no room for ends too.
    audout_destroy(o);
}

void audout_open(ServiceObject *, IpcRequest *request, IpcResponse *response) {
    uint32_t cmd = request->command_id;
    if (audio_log()) log_buffer(request);
    uint64_t size = 0;
    uint8_t *out = guest_out(request, &size);
    switch (cmd) {
    case 0:
    case 2:
        // Ten bytes are the nine letters and the terminator.
        if (out && size >= 256) memcpy(out, "DeviceOut", 10);
        hle_raw_u32(response, 0, 1);
        return;
    case 1:
    case 3: {
        uint32_t rate = hle_in_u32(request, 0, 0);
        // Only the low 16 bits carry the channel count.
        uint32_t channels = hle_in_u32(request, 4, 0) & 0xFFFF;
        AudioOut *o = audout_create(rate, channels);
        if (out) {
            memset(out, 0, size);
            memcpy(out, "DeviceOut", size < 10 ? size : 10);
        }
        // Reports what audout_create settled on, which can differ from the request: rate 0 comes
        // back as 48000.
        hle_raw_u32(response, 0, o->sample_rate);
        hle_raw_u32(response, 4, o->channels);
        hle_raw_u32(response, 8, 2);
        hle_raw_u32(response, 12, 1);
        ServiceObject *object = service_new("IAudioOut", audout_out, o);
        // This hook ties the output's life to its session: closing the object stops the thread and
        // frees the record.
        object->on_close = audout_close;
        ipc_return_object(response, object);
        return;
    }
    default:
        rt_log("[audout] cmd %u (ok)\n", cmd);
    }
}

void audout_out(ServiceObject *object, IpcRequest *request, IpcResponse *response) {
    AudioOut *o = static_cast<AudioOut *>(object->user);
    uint32_t cmd = request->command_id;
    // Commands 3 and 7 are left out because audout_append logs its own, fuller line.
    if (audio_log() && cmd != 3 && cmd != 7) log_buffer(request);
    if (!o) return;
    switch (cmd) {
    case 0:
        hle_raw_u32(response, 0, __atomic_load_n(&o->state, __ATOMIC_RELAXED));
        return;
    case 1:
        __atomic_store_n(&o->state, 0, __ATOMIC_RELAXED);
        return;
    case 2:
        // Stopping keeps the queue; playback goes on with the same entries after the next start.
        __atomic_store_n(&o->state, 1, __ATOMIC_RELAXED);
        return;
    case 3:
    case 7: {
        const IpcBuffer *in = hle_in_buffer(request);
        audout_append(o, hle_in_u64(request, 0, 0), in ? in->address : 0, in ? in->size : 0);
        return;
    }
    case 4:
        hle_reply_copy_handle(response, o->event_read);
        return;
    case 5:
    case 8: {
        uint64_t size = 0;
        uint8_t *out = guest_out(request, &size);
        if (out) memset(out, 0, size);
        // Each tag takes 8 bytes, so a 64-byte buffer holds 8. The count is capped before the cast
        // so that it fits an int.
        int max = out ? (int)(size / 8 > 0x7FFFFFFF ? 0x7FFFFFFF : size / 8) : 0;
        uint64_t *tags =
            max > 0 ? static_cast<uint64_t *>(malloc((size_t)(max < 4096 ? max : 4096) * 8)) : nullptr;
        // At most 4096 tags leave per call. Without a guest buffer or host memory nothing is
        // taken, so the tags wait for the next call.
        int n = tags ? audout_take_released(o, tags, max < 4096 ? max : 4096) : 0;
        for (int i = 0; i < n; i++)
            wr_le64(out + 8 * i, tags[i]);
        if (audio_log() && n > 0)
            rt_log("[audout] released %d (first %llx)\n", n, (unsigned long long)tags[0]);
        free(tags);
        hle_raw_u32(response, 0, (uint32_t)n);
        return;
    }
    case 6:
        hle_raw_u8(response, 0, 0);
        return;
    case 9: {
        pthread_mutex_lock(&o->lock);
        uint32_t q = (uint32_t)o->queued;
        pthread_mutex_unlock(&o->lock);
        hle_raw_u32(response, 0, q);
        return;
    }
    case 10: {
        pthread_mutex_lock(&o->lock);
        // The thread updates played under this lock, so it is read under it too.
        uint64_t p = o->played;
        pthread_mutex_unlock(&o->lock);
        hle_raw_u64(response, 0, p);
        return;
    }
    case 11:
        hle_raw_u8(response, 0, 1);
        return;
    case 12:
        return;
    case 13: {
        float one = 1.0f;
        hle_raw_write(response, 0, &one, 4);
        return;
    }
    default:
        rt_log("[audout] IAudioOut cmd %u (ok)\n", cmd);
    }
}

SERVICE_IMPL("audout:u", audout_open);
