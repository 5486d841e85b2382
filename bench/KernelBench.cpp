// Parratt kernels against the textbook recursion of the tests on the same
// sliced profiles and angles, reported as ns per slice-angle and as the
// textbook's time over the kernel's (x_textbook), both from this run.
//
// isa:0 is the portable path (SSE2 on x86), isa:1 AVX2 and isa:2 AVX-512,
// each where this processor runs it (skipped otherwise).

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>

#include <benchmark/benchmark.h>

#include "Workloads.h"
#include "common/Threads.h"
#include "common/simd/Isa.h"
#include "refl/LaneKernels.h"
#include "refl/TextbookParratt.h"

namespace {

using namespace kelvane;
using Clock = std::chrono::steady_clock;

int AllThreads() { return KernelThreadCount(); }

void Textbook(bench::KernelWorkload& w, int threads)
{
    const int slices = w.edp.PointCount(), angles = static_cast<int>(w.q.size());
    const double k0 = w.calc.WaveNumber();
    const double* s = w.calc.DataSin();
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int k = 0; k < angles; ++k)
        w.out[k] = test::TextbookReflectivity(w.edp.KernelProfile(), slices, w.edp.StepSize(), k0, s[k]);
}

// Seconds per textbook evaluation, the best of a few, measured once per input.
double TextbookSeconds(int slices, int angles, int threads, bool absorbing)
{
    static std::map<std::tuple<int, int, int, bool>, double> cache;
    const auto key = std::make_tuple(slices, angles, threads, absorbing);
    if (auto it = cache.find(key); it != cache.end())
        return it->second;
    bench::KernelWorkload w(slices, angles, absorbing);
    Textbook(w, threads);
    double best = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
        const auto t0 = Clock::now();
        Textbook(w, threads);
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return cache[key] = best;
}

void Report(benchmark::State& state, int slices, int angles, double seconds)
{
    // seconds per slice-angle, printed with an SI prefix (n = ns)
    state.counters["per_slice_angle"] = benchmark::Counter(static_cast<double>(slices) * angles * state.iterations(),
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["x_textbook"] = seconds;
}

enum class Kernel { Transparent, General };

template <Kernel kind>
void BM_Kernel(benchmark::State& state)
{
    const int slices = static_cast<int>(state.range(0));
    const int angles = static_cast<int>(state.range(1));
    const int threads = state.range(2) ? AllThreads() : 1;
    const SimdIsa isa = static_cast<SimdIsa>(state.range(3));
    if (!SimdIsaSupported(isa)) {
        state.SkipWithError("this processor lacks the instruction set");
        return;
    }
    const bool absorbing = kind == Kernel::General;
    const double textbook = TextbookSeconds(slices, angles, threads, absorbing);

    bench::KernelWorkload w(slices, angles, absorbing);
    w.calc.SetThreadCount(threads);
    SelectSimdIsa(isa);
    state.SetLabel(ActiveLaneKernels().name + std::string(threads > 1 ? ", all threads" : ""));
    const double* s = w.calc.DataSin();
    const double* s2 = w.calc.DataSin2();
    const auto t0 = Clock::now();
    for (auto _ : state) {
        if constexpr (kind == Kernel::Transparent)
            w.calc.MyTransparentRF(s, s2, angles, w.out.data(), w.edp);
        else
            w.calc.MyRF(s, s2, angles, w.out.data(), w.edp);
        benchmark::DoNotOptimize(w.out.data());
        benchmark::ClobberMemory();
    }
    const double perCall = std::chrono::duration<double>(Clock::now() - t0).count() / state.iterations();
    SelectSimdIsa(BestSimdIsa());
    Report(state, slices, angles, textbook / perCall);
}

// The textbook recursion itself, for its ns per slice-angle.
void BM_Textbook(benchmark::State& state)
{
    const int slices = static_cast<int>(state.range(0));
    const int angles = static_cast<int>(state.range(1));
    const int threads = state.range(2) ? AllThreads() : 1;
    bench::KernelWorkload w(slices, angles, false);
    for (auto _ : state) {
        Textbook(w, threads);
        benchmark::DoNotOptimize(w.out.data());
        benchmark::ClobberMemory();
    }
    Report(state, slices, angles, 1.0);
}

void KernelSizes(benchmark::internal::Benchmark* b)
{
    for (int isa : {static_cast<int>(SimdIsa::Portable), static_cast<int>(SimdIsa::Avx2),
                    static_cast<int>(SimdIsa::Avx512)})
        for (int slices : {400, 1300})
            for (int angles : {200, 5200})
                for (int all : {0, 1})
                    b->Args({slices, angles, all, isa});
    b->ArgNames({"S", "K", "all_threads", "isa"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

void TextbookSizes(benchmark::internal::Benchmark* b)
{
    for (int slices : {400, 1300})
        for (int angles : {200, 5200})
            for (int all : {0, 1})
                b->Args({slices, angles, all});
    b->ArgNames({"S", "K", "all_threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Kernel<Kernel::Transparent>)->Name("MyTransparentRF")->Apply(KernelSizes);
BENCHMARK(BM_Kernel<Kernel::General>)->Name("MyRF")->Apply(KernelSizes);
BENCHMARK(BM_Textbook)->Name("Textbook")->Apply(TextbookSizes);

}  // namespace
