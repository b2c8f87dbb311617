// One trivial request through SendSyncRequest: the guest's message in its
// thread-local buffer, decoded, served by a service that answers at once, and the
// reply written back. Median and 99th percentile over many round trips.
#include "ipc.h"
#include "kernel.h"
#include "kernel_watch.h"
#include "layout.h"
#include "plat.h"
#include "svc.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

void answer(ServiceObject *, IpcRequest *, IpcResponse *rsp) { rsp->raw_out_size = 8; }
SERVICE_IMPL("bench:s", answer);

struct Guest {
    GuestCpu cpu{};
    uint32_t *m = nullptr;
    uint32_t session = 0;

    Guest() {
        plat_reserve_guest(GUEST_WINDOW_LO, GUEST_WINDOW_HI);
        kernel_watch_off(); // no frames come here: a stall report would only fill the output
        kernel_init();
        cpu.tpidrro = GUEST_HLE_HEAP_BASE + 0x10000;
        plat_commit(cpu.tpidrro, 0x1000);
        m = reinterpret_cast<uint32_t *>(cpu.tpidrro);
        uint32_t sm = ipc_connect_named_port("sm:");
        write_request(1, "bench:s\0");
        cpu.x[0] = sm;
        rt_svc(&cpu, 0x21, 0);
        session = m[3];
    }
    void write_request(uint32_t command, const char *raw8) {
        memset(m, 0, 0x40);
        m[0] = 4;
        m[1] = 10;
        m[4] = 0x49434653;
        m[6] = command;
        if (raw8) memcpy(&m[8], raw8, 8);
    }
};

void BM_SendSyncRequest(benchmark::State &state) {
    static Guest guest;
    std::vector<uint64_t> ns;
    ns.reserve(1 << 20);
    for (auto _ : state) {
        guest.write_request(0, nullptr);
        guest.cpu.x[0] = guest.session;
        uint64_t start = plat_now_ns();
        rt_svc(&guest.cpu, 0x21, 0);
        ns.push_back(plat_now_ns() - start);
        benchmark::DoNotOptimize(guest.m[6]);
    }
    std::sort(ns.begin(), ns.end());
    if (!ns.empty()) {
        state.counters["median_ns"] = (double)ns[ns.size() / 2];
        state.counters["p99_ns"] = (double)ns[ns.size() * 99 / 100];
    }
}
BENCHMARK(BM_SendSyncRequest);

} // namespace

BENCHMARK_MAIN();
