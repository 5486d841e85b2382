// One whole search iteration (trial move, profile build, reflectivity,
// objective, decision) on the two standard fits, as iterations per second,
// with the share of it spent building the profile (build_share).

#include <chrono>

#include <benchmark/benchmark.h>

#include "Workloads.h"
#include "common/Threads.h"
#include "search/Annealer.h"

namespace {

using namespace kelvane;
using Clock = std::chrono::steady_clock;

void BM_Iteration(benchmark::State& state)
{
    const bool smeared = state.range(0) != 0;
    const int threads = state.range(1) ? KernelThreadCount() : 1;
    bench::FitWorkload w(smeared);
    ReflCalc calc;
    CEDP edp;
    if (!calc.Setup(w.s) || !edp.Setup(w.s)) {
        state.SkipWithError("set-up failed");
        return;
    }
    calc.SetThreadCount(threads);
    edp.SetThreadCount(threads);
    CParameterSet master(w.s);
    master.SetDefaultBounds();
    CAnnealer annealer(false, L"/nonexistent");
    annealer.Setup(w.s, false);
    annealer.Initialise(w.s, master, calc, edp);

    const auto t0 = Clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(annealer.Iterate(master));
    const double perIteration = std::chrono::duration<double>(Clock::now() - t0).count() / state.iterations();

    constexpr int kBuilds = 200;
    const auto b0 = Clock::now();
    for (int i = 0; i < kBuilds; ++i) {
        edp.MakeTranparentEDP(master);
        benchmark::ClobberMemory();
    }
    const double perBuild = std::chrono::duration<double>(Clock::now() - b0).count() / kBuilds;

    state.SetLabel(std::string(smeared ? "W2: 13 x 400 angles" : "W1: 400 angles") +
                   (threads > 1 ? ", all threads" : ""));
    state.counters["iterations_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                            benchmark::Counter::kIsRate);
    state.counters["slices"] = edp.PointCount();
    state.counters["build_share"] = perBuild / perIteration;
}

BENCHMARK(BM_Iteration)
    ->ArgNames({"smeared", "all_threads"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
