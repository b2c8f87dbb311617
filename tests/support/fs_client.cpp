/*
 * Builds a request around the caller's own buffers, passes it straight to an object's handler and
 * copies the reply out. The mount, open, read and write helpers all go through fs_send and differ
 * in command number and raw layout. An object from a mount or an open is used for later calls,
 * then handed to fs_close.
 */
#include "fs_client.h"

#include "hle/fs_srv.h"

#include <cstring>

std::string fs_raw(std::initializer_list<uint64_t> words) {
    std::string s;
    // Eight bytes a word in host order: {0, 16, 4} gives 24 bytes with 16 at byte 8.
    for (uint64_t w : words) s.append(reinterpret_cast<const char *>(&w), 8);
    return s;
}

FsReply fs_send(ServiceObject *object, uint32_t command, const std::string &raw, const std::vector<std::string> &paths,
                const std::string *send, std::string *receive) {
    IpcRequest request{};
    IpcResponse response{};
    request.command_id = command;
    request.raw_in = reinterpret_cast<const uint8_t *>(raw.data());
    request.raw_in_size = (uint32_t)raw.size();
    // The size counts the terminating zero. The pointer is borrowed, so `paths` must outlive the
    // handler's call.
    for (const std::string &p : paths) request.x[request.x_count++] = {(uint64_t)(uintptr_t)p.c_str(), p.size() + 1};
    if (send) request.a[request.a_count++] = {(uint64_t)(uintptr_t)send->data(), send->size()};
    if (receive) request.b[request.b_count++] = {(uint64_t)(uintptr_t)receive->data(), receive->size()};
    object->handler(object, &request, &response);
    FsReply reply;
    reply.result = response.result;
    reply.raw.assign(reinterpret_cast<const char *>(response.raw_out), response.raw_out_size);
    if (response.object_count > 0) reply.object = response.objects[0];
    return reply;
}

ServiceObject *fs_mount_save(unsigned id) {
    static ServiceObject service = {"fsp-srv", fs_service, nullptr, 1, nullptr};
    std::string raw(64, '\0');
    // Only one byte is filled in, so ids must stay within 0 to 255.
    raw[32] = (char)id;
    FsReply r = fs_send(&service, 51, raw);
    return r.result == 0 ? r.object : nullptr;
}

ServiceObject *fs_open(ServiceObject *fs, const std::string &path, uint32_t mode, uint32_t *result) {
    FsReply r = fs_send(fs, 8, fs_raw({mode}), {path});
    if (result) *result = r.result;
    return r.result == 0 ? r.object : nullptr;
}

uint32_t fs_write(ServiceObject *file, uint64_t offset, const std::string &bytes) {
    return fs_send(file, 1, fs_raw({0, offset, bytes.size()}), {}, &bytes).result;
}

std::string fs_read(ServiceObject *file, uint64_t offset, uint64_t size) {
    std::string room(size, '\0');
    FsReply r = fs_send(file, 0, fs_raw({0, offset, size}), {}, nullptr, &room);
    uint64_t got = 0;
    // A reply too short to hold a count leaves 0, and the caller gets an empty string.
    if (r.raw.size() >= 8) memcpy(&got, r.raw.data(), 8);
    room.resize(got);
    return room;
}

void fs_close(ServiceObject *object) {
    // Null is accepted, so the result of a failed open can be passed on unchecked.
    if (object && object->on_close) object->on_close(object);
}
