// The session log under load: what one rt_log call costs a writer while the pump is
// busy (median and 99th percentile), and how many lines eight threads get through.
// Each benchmark runs in a child process with a fresh log of its own (the log starts
// once per process), kept below the size cap so that the pump stamps and writes every
// line. Stderr is the null device, so there is no mirror to feed.
#include "log.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

uint64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// Times every call of the loop on its own and reports the spread.
void measure_calls(benchmark::State &state) {
    std::vector<uint64_t> samples;
    samples.reserve((size_t)state.max_iterations);
    int i = 0;
    for (auto _ : state) {
        uint64_t t0 = now_ns();
        rt_log("[bench] measured line %d\n", i++);
        samples.push_back(now_ns() - t0);
    }
    std::sort(samples.begin(), samples.end());
    if (samples.empty()) return;
    state.counters["median_ns"] = (double)samples[samples.size() / 2];
    state.counters["p99_ns"] = (double)samples[samples.size() * 99 / 100];
    state.counters["max_ns"] = (double)samples.back();
}

// One writer; the pump is busy with that writer's own lines.
void BM_LogCallAlone(benchmark::State &state) {
    measure_calls(state);
}
BENCHMARK(BM_LogCallAlone)->Iterations(60000);

// The measured writer beside seven others that write as fast as they can.
void BM_LogCallWhileBusy(benchmark::State &state) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> others;
    for (int t = 0; t < 7; t++)
        others.emplace_back([&stop, t] {
            for (int i = 0; i < 14000 && !stop.load(std::memory_order_relaxed); i++)
                rt_log("[bench] busy %d %d\n", t, i);
        });
    measure_calls(state);
    stop.store(true);
    for (auto &t : others)
        t.join();
}
BENCHMARK(BM_LogCallWhileBusy)->Iterations(30000)->UseRealTime();

// Eight writers of 18,000 lines each: calls per second until the last call returns, and
// lines per second until the pump has put the last one into the file.
void BM_LogEightThreads(benchmark::State &state) {
    constexpr int kThreads = 8, kLines = 18000;
    for (auto _ : state) {
        uint64_t t0 = now_ns();
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; t++)
            writers.emplace_back([t] {
                for (int i = 0; i < kLines; i++)
                    rt_log("[bench] thread %d line %d\n", t, i);
            });
        for (auto &w : writers)
            w.join();
        uint64_t t_calls = now_ns();
        log_finish("bench"); // waits until the pump has written everything out
        uint64_t t_file = now_ns();
        double lines = kThreads * (double)kLines;
        state.counters["calls_per_s"] = lines * 1e9 / (double)(t_calls - t0);
        state.counters["file_lines_per_s"] = lines * 1e9 / (double)(t_file - t0);
    }
}
BENCHMARK(BM_LogEightThreads)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    char tmpl[] = "/tmp/quill_log_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string root = tmpl;
    const char *names[] = {"BM_LogCallAlone", "BM_LogCallWhileBusy", "BM_LogEightThreads"};
    int failed = 0;
    for (const char *name : names) {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 2);
            close(null_fd);
            std::string folder = root + "/" + name + "/user/logs";
            if (log_start(folder.c_str()) != 0) _exit(2);
            benchmark::RunSpecifiedBenchmarks(std::string("^") + name + "/");
            fflush(stdout);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    std::filesystem::remove_all(root);
    benchmark::Shutdown();
    return failed;
}
