// The guest start-up routine's stubs: a module's DT_INIT, or else its init array,
// run on the calling guest thread.
#include "rtld.h"

#include "dispatch.h"
#include "loader.h"
#include "log.h"

namespace {

void init_module(GuestCpu *cpu, const GuestModule &m) {
    uint64_t entries = m.init_array_size / 8;
    rt_log("init %s (DT_INIT %llx, %llu init_array entries)\n", m.name ? m.name : "?", (unsigned long long)m.init,
           (unsigned long long)entries);
    if (m.init) {
        // A module's DT_INIT runs its init array itself: the array must not run twice.
        guest_call(cpu, m.init);
        return;
    }
    if (!entries) return;
    // The array is read from guest memory: only where the module's image holds it.
    uint64_t end = m.base + m.image_size;
    if (m.init_array < m.base || m.init_array > end || entries > (end - m.init_array) / 8) {
        rt_log("init %s: the init array at %llx lies outside the module\n", m.name ? m.name : "?",
               (unsigned long long)m.init_array);
        return;
    }
    for (uint64_t i = 0; i < entries; i++) {
        uint64_t fn = ((const uint64_t *)(uintptr_t)m.init_array)[i];
        if (fn) guest_call(cpu, fn);
    }
}

} // namespace

void rtld_init_sdk(GuestCpu *cpu) {
    for (int i = g_nmodules - 1; i >= 1; i--) init_module(cpu, g_modules[i]);
}

void rtld_init_main(GuestCpu *cpu) {
    if (g_nmodules >= 1) init_module(cpu, g_modules[0]);
}

void rtld_fini(GuestCpu *) {}
