/* How the guest's Vulkan handlers are written: arguments read from x0.., the
 * trace line of a handler, the handler macro that captures x0 to x3 for that line,
 * and forwarding to a driver function looked up once. For the handlers' own files. */
#ifndef QUILL_VK_GUEST_CALL_H
#define QUILL_VK_GUEST_CALL_H

#include "cpu.h"
#include "dispatch.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t (*VkDriverFn)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

/* The driver's function of that name (device first, then instance); none is fatal:
 * "FATAL: the GPU driver has no %s". */
VkDriverFn vk_driver_fn(const char *name);
/* At trace level 2: "[gvk] name(x0, x1, x2, x3) = result" with the entry registers. */
void vk_guest_trace(const GuestCpu *cpu, const char *name, const uint64_t in[4]);
/* Calls `fn` with x0 to x7 and stores its return value in x0, after the trace line
 * "[gvk] name" at level 2. */
void vk_guest_forward(GuestCpu *cpu, VkDriverFn fn, const char *name);

#ifdef __cplusplus
}

template <typename T> static inline T *vk_arg(GuestCpu *cpu, int i) { return reinterpret_cast<T *>(cpu->x[i]); }

/* A handler whose body runs between the capture of the first four registers and the
 * trace line. */
#define GVK_HANDLER(name)                                                    \
    static void name##_body([[maybe_unused]] GuestCpu *cpu);                 \
    static void gvk_##name(GuestCpu *cpu) {                                  \
        const uint64_t in[4] = {cpu->x[0], cpu->x[1], cpu->x[2], cpu->x[3]}; \
        name##_body(cpu);                                                    \
        vk_guest_trace(cpu, #name, in);                                      \
    }                                                                        \
    HLE_IMPL(#name, gvk_##name);                                             \
    static void name##_body([[maybe_unused]] GuestCpu *cpu)

/* A forwarded call; `clear_x2` drops the guest's allocation callbacks; the body runs
 * before the call. */
#define GVK_FORWARD(name, clear_x2)                                          \
    static void name##_before([[maybe_unused]] GuestCpu *cpu);               \
    static void gvk_##name(GuestCpu *cpu) {                                  \
        static VkDriverFn fn = vk_driver_fn(#name);                          \
        if (clear_x2) cpu->x[2] = 0;                                         \
        name##_before(cpu);                                                  \
        vk_guest_forward(cpu, fn, #name);                                    \
    }                                                                        \
    HLE_IMPL(#name, gvk_##name);                                             \
    static void name##_before([[maybe_unused]] GuestCpu *cpu)
#endif

#endif
