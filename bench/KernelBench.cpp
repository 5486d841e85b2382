// Parratt kernels against the textbook recursion of the tests, on the same
// sliced profiles and angles. Reported as ns per slice-angle.
//
//   build/bench/kelvane_bench --benchmark_counters_tabular=true
//
// per_slice_angle is in seconds with an SI prefix: 30n is 30 ns.

#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "profile/EDP.h"
#include "profile/ParameterSet.h"
#include "refl/ReflCalc.h"
#include "refl/TextbookParratt.h"

namespace {

using namespace kelvane;

constexpr double kLambda = 5.0;

// A film of 30 random boxes on silicon, roughness 3, at 4 points per unit,
// sliced into exactly `slices` points; `angles` Q values from 0.005 to 0.3
// (the lowest below the critical edge).
struct Workload {
    Workload(int slices, int angles, bool absorbing)
    {
        q.resize(angles);
        for (int k = 0; k < angles; ++k)
            q[k] = 0.005 + (0.3 - 0.005) * k / (angles - 1);
        std::vector<double> r(angles, 1.0), dr(angles, 0.1);
        FitSettings s{};
        s.Directory = L"/nonexistent";
        s.QValues = q.data();
        s.ReflValues = r.data();
        s.ReflErrors = dr.data();
        s.DataCount = angles;
        s.Wavelength = kLambda;
        s.FilmSLD = 2.0;
        s.SubstrateSLD = 2.07;
        s.BoxCount = 30;
        s.PointsPerLengthUnit = 4;
        s.TotalLength = slices / 4.0;
        s.LeftOffset = 15.0;
        s.FilmLength = slices / 4.0 - 40.0;
        s.UseAbsorption = absorbing ? 1 : 0;
        s.FilmAbsorption = s.SubstrateAbsorption = 1e-7;
        if (!calc.Setup(s) || !edp.Setup(s) || edp.PointCount() != slices)
            throw std::runtime_error("bench set-up failed");
        CParameterSet p(s);
        p.SetDefaultBounds();
        std::mt19937 gen(11);
        std::uniform_real_distribution<float> box(0.0f, 3.0f);
        for (int i = 0; i < 30; ++i)
            p.SetValue(i, box(gen));
        p.SetRoughness(3.0f);
        if (absorbing)
            edp.MakeEDP(p);
        else
            edp.MakeTranparentEDP(p);
        out.resize(angles);
    }
    std::vector<double> q, out;
    ReflCalc calc;
    CEDP edp;
};

void Report(benchmark::State& state, int slices, int angles)
{
    // seconds per slice-angle, printed with an SI prefix (n = ns)
    state.counters["per_slice_angle"] = benchmark::Counter(static_cast<double>(slices) * angles * state.iterations(),
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

enum class Kernel { Transparent, General, Textbook };

template <Kernel kind>
void BM_Kernel(benchmark::State& state)
{
    const int slices = static_cast<int>(state.range(0));
    const int angles = static_cast<int>(state.range(1));
    const int threads = static_cast<int>(state.range(2));
    Workload w(slices, angles, kind == Kernel::General);
    w.calc.SetThreadCount(threads);
    const double* s = w.calc.DataSin();
    const double* s2 = w.calc.DataSin2();
    for (auto _ : state) {
        if constexpr (kind == Kernel::Transparent) {
            w.calc.MyTransparentRF(s, s2, angles, w.out.data(), w.edp);
        } else if constexpr (kind == Kernel::General) {
            w.calc.MyRF(s, s2, angles, w.out.data(), w.edp);
        } else {
            const double k0 = w.calc.WaveNumber();
#pragma omp parallel for schedule(static) num_threads(threads)
            for (int k = 0; k < angles; ++k)
                w.out[k] = test::TextbookReflectivity(w.edp.KernelProfile(), slices, w.edp.StepSize(), k0, s[k]);
        }
        benchmark::DoNotOptimize(w.out.data());
        benchmark::ClobberMemory();
    }
    Report(state, slices, angles);
}

void Sizes(benchmark::internal::Benchmark* b)
{
    for (int slices : {400, 1000})
        for (int angles : {200, 2600})
            for (int threads : {1, 8})
                b->Args({slices, angles, threads});
    b->ArgNames({"S", "K", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Kernel<Kernel::Transparent>)->Name("MyTransparentRF")->Apply(Sizes);
BENCHMARK(BM_Kernel<Kernel::General>)->Name("MyRF")->Apply(Sizes);
BENCHMARK(BM_Kernel<Kernel::Textbook>)->Name("Textbook")->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
