// The file-system service's handlers called as the message layer calls them, with host
// buffers: mounting a save, the IFileSystem commands with their paths, file reads and
// writes. Shared by the service's tests and the save-writer fixture.
#pragma once

#include "ipc.h"

#include <cstdint>
#include <string>
#include <vector>

struct FsReply {
    uint32_t result = 0;
    std::string raw;               // the raw output
    ServiceObject *object = nullptr; // the first returned object
};

// Raw input of u64 words.
std::string fs_raw(std::initializer_list<uint64_t> words);

// One command: `paths` go in X buffers, `send` in an A buffer, `receive` (its size is
// the room given) in a B buffer.
FsReply fs_send(ServiceObject *object, uint32_t command, const std::string &raw,
                const std::vector<std::string> &paths = {}, const std::string *send = nullptr,
                std::string *receive = nullptr);

// fsp-srv's OpenSaveDataFileSystem (51) for a save id; null when it failed.
ServiceObject *fs_mount_save(unsigned id);
ServiceObject *fs_open(ServiceObject *fs, const std::string &path, uint32_t mode, uint32_t *result = nullptr);
uint32_t fs_write(ServiceObject *file, uint64_t offset, const std::string &bytes);
std::string fs_read(ServiceObject *file, uint64_t offset, uint64_t size);
// The object's close, as the last session or domain slot closing it.
void fs_close(ServiceObject *object);
