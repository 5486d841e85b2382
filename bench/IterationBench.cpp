// One whole search iteration (trial move, profile build, reflectivity,
// objective, decision) on the two standard fits, as iterations per second,
// with the share of it spent building the profile (build_share).

#include <chrono>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "Workloads.h"
#include "common/Threads.h"
#include "common/simd/Isa.h"
#include "search/Annealer.h"

namespace {

using namespace kelvane;
using Clock = std::chrono::steady_clock;

// The second argument is a flag, not a count: 0 runs on one thread and anything else on
// KernelThreadCount(). Each early return comes before the timing loop, so a failed set-up is
// reported as a skipped row with its message.
void BM_Iteration(benchmark::State& state)
{
    const bool smeared = state.range(0) != 0;
    const int threads = state.range(1) ? KernelThreadCount() : 1;
    const bool fast = state.range(2) != 0;
    bench::FitWorkload w(smeared, static_cast<int>(state.range(3)), static_cast<int>(state.range(4)));
    ReflCalc calc;
    CEDP edp;
    if (!calc.Setup(w.s) || !edp.Setup(w.s)) {
        state.SkipWithError("set-up failed");
        return;
    }
    calc.SetThreadCount(threads);
    edp.SetThreadCount(threads);
    if (fast && !calc.EnableFastScoring(edp)) {
        state.SkipWithError("no memory for fast scoring");
        return;
    }
    CParameterSet master(w.s);
    master.SetDefaultBounds();
    CAnnealer annealer(false, L"/nonexistent");
    annealer.Setup(w.s, false);
    annealer.Initialise(w.s, master, calc, edp);

    // A clock of its own brackets the loop because build_share needs the seconds per iteration
    // here, inside the function. The search is not set up again between iterations, so the
    // annealer and master carry on through the run.
    const auto t0 = Clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(annealer.Iterate(master));
    const double perIteration = std::chrono::duration<double>(Clock::now() - t0).count() / state.iterations();

    // Builds are timed apart, after the search, on the parameters left in master and with the same
    // edp and thread count. The mean of 200 evens out the short single build, and ClobberMemory
    // keeps the compiler from dropping the profile writes.
    constexpr int kBuilds = 200;
    const auto b0 = Clock::now();
    for (int i = 0; i < kBuilds; ++i) {
        edp.MakeTranparentEDP(master);
        benchmark::ClobberMemory();
    }
    const double perBuild = std::chrono::duration<double>(Clock::now() - b0).count() / kBuilds;

    state.SetLabel(std::string(smeared ? "smeared" : "unsmeared") + ", " + std::to_string(state.range(3)) + " boxes, " +
                   std::to_string(state.range(4)) + " points" +
                   (threads > 1 ? ", all threads" : "") + (fast ? ", fast scoring" : ", kernels"));
    state.counters["iterations_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                            benchmark::Counter::kIsRate);
    state.counters["slices"] = edp.PointCount();
    // A ratio of two separate means, not a time taken inside Iterate: 0.5 ms a build against 2 ms
    // an iteration gives 0.25.
    state.counters["build_share"] = perBuild / perIteration;
}

// W1 and W2 with either scoring on one and all threads, then W2 on one thread
// over box counts and data points.
void IterationArgs(benchmark::internal::Benchmark* b)
{
    // This block gives 8 rows and the next 10. The values must stay in the order BM_Iteration
    // reads them. The scaling rows leave out 40 boxes with 400 points, which is already among
    // these 8.
    for (int fast : {0, 1})
        for (int smeared : {0, 1})
            for (int all : {0, 1})
                b->Args({smeared, all, fast, 40, 400});
    for (int fast : {0, 1}) {
        for (int boxes : {20, 80, 160})
            b->Args({1, 0, fast, boxes, 400});
        for (int points : {200, 1600})
            b->Args({1, 0, fast, 40, points});
    }
}

// Wall time is needed for the rates: the default, the main thread's CPU time, would miss work done
// on other threads.
BENCHMARK(BM_Iteration)
    ->ArgNames({"smeared", "all_threads", "fast", "boxes", "points"})
    ->Apply(IterationArgs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The processor, as the system names it, for the run's context: a figure
// without its machine says little.
std::string ProcessorName()
{
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("model name", 0) == 0)
            if (const auto colon = line.find(':'); colon != std::string::npos)
                return line.substr(line.find_first_not_of(' ', colon + 1));
    return "unknown";
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::AddCustomContext("processor", ProcessorName());
    std::string paths = "sse2 (portable)";
    if (kelvane::SimdIsaSupported(kelvane::SimdIsa::Avx2))
        paths += ", avx2";
    if (kelvane::SimdIsaSupported(kelvane::SimdIsa::Avx512))
        paths += ", avx512";
    // The context is printed when the run starts, so both entries must be added before
    // RunSpecifiedBenchmarks.
    benchmark::AddCustomContext("simd_paths", paths);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
