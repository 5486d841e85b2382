// Trials per second of a whole fit on W2 (the tools' search: chi-square,
// collective moves, fast scoring), run by the fit's own worker: one chain on
// one thread, one chain on the kernel team, and parallel tempering with one
// replica a thread. trials_per_s counts every replica's trials.

#include <chrono>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "Workloads.h"
#include "common/Threads.h"
#include "host/FitController.h"

namespace {

using namespace kelvane;
using Clock = std::chrono::steady_clock;

constexpr int kIterations = 1000;

void BM_Tempering(benchmark::State& state)
{
    const int team = KernelThreadCount();
    const int replicas = state.range(0) < 0 ? team : static_cast<int>(state.range(0));
    const int threads = state.range(1) ? team : 1;
    bench::FitWorkload w(true);
    const auto folder = std::filesystem::temp_directory_path() / ("kelvane-bench-" + std::to_string(getpid()));
    const std::wstring wide = folder.wstring();
    w.s.Directory = wide.c_str();
    KelvaneOptions o{};
    o.Size = sizeof o;
    o.Seed = 3;
    o.FastScoring = 1;
    o.Objective = 1;
    o.RunMovePercent = 10;
    o.LevelMovePercent = 5;
    o.GradientMovePercent = 5;
    o.Replicas = replicas > 1 ? replicas : 0;
    SetDefaultTeamSize(threads);
    double seconds = 0;
    for (auto _ : state) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        CFitController fit(w.s, o);
        const auto t0 = Clock::now();
        fit.Start(kIterations);
        while (fit.GetData(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != kIterations - 1)
            ;
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    std::filesystem::remove_all(folder);
    SetDefaultTeamSize(team);
    state.SetLabel(std::to_string(replicas) + (replicas > 1 ? " replicas" : " chain") + " on " +
                   std::to_string(replicas > 1 ? replicas : threads) + " threads");
    state.counters["trials_per_s"] = static_cast<double>(state.iterations()) * kIterations * replicas / seconds;
}

BENCHMARK(BM_Tempering)
    ->ArgNames({"replicas", "all_threads"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({-1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
