// Calls a service handler directly with a decoded request whose buffers are the
// test's own memory, the way the message layer hands it over.
#pragma once

#include "ipc.h"

#include <cstdint>
#include <cstring>
#include <string>

struct ServiceCall {
    IpcRequest request{};
    IpcResponse response{};
    std::string raw;

    explicit ServiceCall(uint32_t command, std::string raw_in = {}) : raw(std::move(raw_in)) {
        request.command_id = command;
    }
    ServiceCall &a(const void *p, uint64_t n) { return add(request.a, &request.a_count, p, n); }
    ServiceCall &x(const void *p, uint64_t n) { return add(request.x, &request.x_count, p, n); }
    ServiceCall &b(void *p, uint64_t n) { return add(request.b, &request.b_count, p, n); }
    ServiceCall &c(void *p, uint64_t n) { return add(request.c, &request.c_count, p, n); }
    IpcResponse &on(ServiceObject *object) {
        request.raw_in = reinterpret_cast<const uint8_t *>(raw.data());
        request.raw_in_size = (uint32_t)raw.size();
        object->handler(object, &request, &response);
        return response;
    }

  private:
    ServiceCall &add(IpcBuffer *list, int32_t *count, const void *p, uint64_t n) {
        list[(*count)++] = IpcBuffer{reinterpret_cast<uint64_t>(p), n};
        return *this;
    }
};

// The reply's raw output as bytes.
inline std::string raw_of(const IpcResponse &r) {
    return std::string(reinterpret_cast<const char *>(r.raw_out), r.raw_out_size);
}

// Little-endian bytes of a value, for expected raw output.
template <typename T> std::string le(T value) {
    std::string s(sizeof value, '\0');
    memcpy(s.data(), &value, sizeof value);
    return s;
}

// The interface a command hands out, or null.
inline ServiceObject *opened(ServiceObject *object, uint32_t command, std::string raw = {}) {
    ServiceCall call(command, std::move(raw));
    IpcResponse &r = call.on(object);
    return r.object_count > 0 ? r.objects[0] : nullptr;
}
