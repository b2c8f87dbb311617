// Until the supervisor calls exist: every call answers "not found".
#include "cpu.h"

#include "log.h"

#include <cstdint>

extern "C" void rt_svc(GuestCpu *cpu, uint32_t number, uint64_t pc) {
    rt_log("[svc] 0x%x at %llx: supervisor calls are not built yet\n", number, (unsigned long long)pc);
    cpu->x[0] = 0xF201;
}
