// Reading a plain data file of Q R dR dQ, as kelvane-fit reads one, at 1e5,
// 1e6 and 1e7 lines: the time per line must not grow with the file.
//
//   build/bench/kelvane_read_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "DataFile.h"

namespace {

namespace fs = std::filesystem;

// A falling curve with fringes, written once per size and removed at exit.
class Generated {
public:
    explicit Generated(long lines)
        : m_path(fs::temp_directory_path() / ("kelvane-read-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(lines) + ".dat"))
    {
        std::FILE* f = std::fopen(m_path.c_str(), "w");
        std::fputs("# generated for the reading benchmark\n", f);
        for (long i = 0; i < lines; ++i) {
            const double q = 0.005 + 0.3 * static_cast<double>(i) / static_cast<double>(lines);
            const double r = std::fmin(1.0, std::pow(0.0102 / q, 4)) * (1.0 + 0.5 * std::cos(200 * q)) + 1e-9;
            std::fprintf(f, "%.9g %.6g %.6g %.6g\n", q, r, 0.05 * r, 0.03 * q);
        }
        std::fclose(f);
    }
    ~Generated() { fs::remove(m_path); }
    const std::string& Path() const { return m_path.native(); }

private:
    fs::path m_path;
};

void BM_ReadDataFile(benchmark::State& state)
{
    const long lines = state.range(0);
    const Generated file(lines);
    kelvane::fit::DataSet data;
    std::string error;
    for (auto _ : state) {
        if (!kelvane::fit::ReadDataFile(file.Path(), data, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(data.q.data());
    }
    state.counters["per_line"] = benchmark::Counter(static_cast<double>(lines),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(file.Path())));
}
BENCHMARK(BM_ReadDataFile)->Arg(100000)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
