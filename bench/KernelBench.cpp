// Parratt kernels against the textbook recursion of the tests on the same
// sliced profiles and angles, reported as ns per slice-angle and as the
// textbook's time over the kernel's (x_textbook), both from this run, and
// against the path's arithmetic floor (FmaFloor.h): the kernel's time over the
// floor's (x_floor), and the floor itself as rows of its own.
//
// isa:0 is the portable path (SSE2 on x86), isa:1 AVX2 and isa:2 AVX-512,
// each where this processor runs it (skipped otherwise), and isa:3 the
// generic lanes of processors without an x86 path, built into this program
// on x86 (their floor is the SSE2 one: two lanes, no fused form).

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>

#include <benchmark/benchmark.h>

#include "FmaFloor.h"
#include "Workloads.h"
#include "common/Threads.h"
#include "common/simd/Isa.h"
#include "refl/LaneKernels.h"
#include "refl/TextbookParratt.h"

namespace {

using namespace kelvane;
using Clock = std::chrono::steady_clock;

int AllThreads() { return KernelThreadCount(); }

constexpr int kGenericPath = 3;

// The kernels of a path (`isa` from the arguments) on this processor, or null.
const LaneKernels* PathKernels(int isa)
{
    if (isa == kGenericPath) {
#if KELVANE_BENCH_GENERIC
        return &isa_generic::kKernels;
#else
        return nullptr;
#endif
    }
    if (!SimdIsaSupported(static_cast<SimdIsa>(isa)))
        return nullptr;
#if KELVANE_X86_SIMD
    switch (static_cast<SimdIsa>(isa)) {
    case SimdIsa::Avx512:
        return &isa_avx512::kKernels;
    case SimdIsa::Avx2:
        return &isa_avx2::kKernels;
    default:
        return &isa_sse2::kKernels;
    }
#else
    return &isa_generic::kKernels;
#endif
}
// The path whose arithmetic floor stands for `isa`'s.
SimdIsa FloorPath(int isa) { return isa == kGenericPath ? SimdIsa::Portable : static_cast<SimdIsa>(isa); }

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

// Operations per slice-angle of each kernel, counted in its recursion: the
// transparent one's 19 and its 3 divisions and 1 root, the absorbing one's 49,
// 5 and 2 (each sine-cosine and exponential aside).
double CountedOperations(Kernel kind) { return kind == Kernel::Transparent ? 19 + 3 + 1 : 49 + 5 + 2; }

// The floor's seconds for one call, measured once per input.
double FloorSecondsPerCall(Kernel kind, SimdIsa isa, int slices, int angles, int threads)
{
    static std::map<std::tuple<Kernel, SimdIsa, int, int, int>, double> cache;
    const auto key = std::make_tuple(kind, isa, slices, angles, threads);
    if (auto it = cache.find(key); it != cache.end())
        return it->second;
    return cache[key] = bench::FloorSeconds(isa, CountedOperations(kind) * slices * angles, threads);
}

template <Kernel kind>
void BM_Kernel(benchmark::State& state)
{
    const int slices = static_cast<int>(state.range(0));
    const int angles = static_cast<int>(state.range(1));
    const int threads = state.range(2) ? AllThreads() : 1;
    const int isa = static_cast<int>(state.range(3));
    const LaneKernels* kernels = PathKernels(isa);
    if (kernels == nullptr) {
        state.SkipWithError("this processor or build lacks the path");
        return;
    }
    const bool absorbing = kind == Kernel::General;
    const double textbook = TextbookSeconds(slices, angles, threads, absorbing);

    bench::KernelWorkload w(slices, angles, absorbing);
    w.calc.SetThreadCount(threads);
    OverrideLaneKernels(kernels);
    state.SetLabel(kernels->name + std::string(threads > 1 ? ", all threads" : ""));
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
    OverrideLaneKernels(nullptr);
    Report(state, slices, angles, textbook / perCall);
    state.counters["x_floor"] = perCall / FloorSecondsPerCall(kind, FloorPath(isa), slices, angles, threads);
}

// The floor of each kernel on each path, for its ns per slice-angle.
template <Kernel kind>
void BM_Floor(benchmark::State& state)
{
    const int slices = static_cast<int>(state.range(0));
    const int angles = static_cast<int>(state.range(1));
    const int threads = state.range(2) ? AllThreads() : 1;
    const SimdIsa isa = static_cast<SimdIsa>(state.range(3));
    if (!SimdIsaSupported(isa) || !bench::kFloorMeasured) {
        state.SkipWithError("this processor lacks the instruction set, or the floor is not measured here");
        return;
    }
    state.SetLabel(std::string(isa == SimdIsa::Avx512 ? "AVX-512" : isa == SimdIsa::Avx2 ? "AVX2" : "SSE2") +
                   (threads > 1 ? ", all threads" : ""));
    for (auto _ : state)
        state.SetIterationTime(bench::FloorSeconds(isa, CountedOperations(kind) * slices * angles, threads));
    Report(state, slices, angles, 0.0);
    state.counters.erase("x_textbook");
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

void PathSizes(benchmark::internal::Benchmark* b, bool generic)
{
    for (int isa : {static_cast<int>(SimdIsa::Portable), static_cast<int>(SimdIsa::Avx2),
                    static_cast<int>(SimdIsa::Avx512), kGenericPath})
        for (int slices : {400, 1300})
            for (int angles : {200, 5200})
                for (int all : {0, 1})
                    if (generic || isa != kGenericPath)
                        b->Args({slices, angles, all, isa});
    b->ArgNames({"S", "K", "all_threads", "isa"})->Unit(benchmark::kMillisecond);
}
void KernelSizes(benchmark::internal::Benchmark* b)
{
    PathSizes(b, true);
    b->UseRealTime();
}
void FloorSizes(benchmark::internal::Benchmark* b)
{
    PathSizes(b, false);  // the generic lanes' floor is the SSE2 one
    b->UseManualTime();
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
BENCHMARK(BM_Floor<Kernel::Transparent>)->Name("FloorTransparentRF")->Apply(FloorSizes);
BENCHMARK(BM_Floor<Kernel::General>)->Name("FloorRF")->Apply(FloorSizes);

}  // namespace
