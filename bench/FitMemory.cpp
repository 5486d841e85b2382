// Peak resident memory of a W2 fit beyond its data: 40 boxes over a 250 unit
// film at 4 points per unit, 400 points smeared over 13 samples each, run
// through the exports as a host runs it.
//
//   build/bench/kelvane_fit_memory [iterations] [fast]
//
// With `fast` the search scores with kept block products (KelvaneOptions.FastScoring).
//
// The data arrays are made first; the peak is then reset (clear_refs), so the
// figure is what Init, the worker, its team and the checkpoints add.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "KelvaneDll.h"
#include "StandardFit.h"

namespace {

// A field of /proc/self/status in KiB.
long StatusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == field) {
            long kib = 0;
            status >> kib;
            return kib;
        }
        std::getline(status, key);
    }
    return -1;
}

bool ResetPeak()
{
    std::ofstream refs("/proc/self/clear_refs");
    refs << "5";
    return static_cast<bool>(refs.flush());
}

}  // namespace

int main(int argc, char** argv)
{
    const int iterations = argc > 1 ? std::atoi(argv[1]) : 200;
    const bool fast = argc > 2 && std::string(argv[2]) == "fast";
    constexpr int kPoints = 400;
    std::vector<double> q(kPoints), r(kPoints), dr(kPoints), dq(kPoints);
    for (int i = 0; i < kPoints; ++i) {
        q[i] = 0.005 + (0.3 - 0.005) * i / (kPoints - 1);
        const double edge = 0.0102;  // a silicon-like Fresnel fall-off is enough here
        r[i] = q[i] < edge ? 1.0 : std::pow(edge / (2.0 * q[i]), 4.0);
        dr[i] = 0.05 * r[i];
        dq[i] = 0.05 * q[i];
    }
    const auto folder = std::filesystem::temp_directory_path() / ("kelvane-memory-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::wstring wideFolder = folder.wstring();

    FitSettings s{};
    s.Directory = wideFolder.c_str();
    s.QValues = q.data();
    s.ReflValues = r.data();
    s.ReflErrors = dr.data();
    s.QErrors = dq.data();
    s.QSpreadPercent = 5.0;
    s.DataCount = kPoints;
    kelvane::bench::SetStandardModel(s);

    const long before = StatusKiB("VmRSS:");
    const bool reset = ResetPeak();
    KelvaneOptions options{};
    options.Size = sizeof options;
    options.FastScoring = fast ? 1 : 0;
    if (!InitEx(&s, &options)) {
        std::fprintf(stderr, "Init failed: %s\n", LastError());
        std::filesystem::remove_all(folder);
        return 1;
    }
    int profileLength = 0, curveLength = 0;
    ArraySizes(&profileLength, &curveLength);
    std::vector<double> depth(profileLength), density(profileLength), cq(curveLength), crefl(curveLength);
    double roughness = 0, chi = 0, fom = 0;
    int stopped = 0;
    Start(iterations);
    for (;;) {
        const int index = GetData(depth.data(), density.data(), cq.data(), crefl.data(), &roughness, &chi, &fom,
                                  &stopped);
        if (stopped || index >= iterations - 1)
            break;
    }
    const long peak = StatusKiB("VmHWM:");
    Cancel();
    std::filesystem::remove_all(folder);

    std::printf("W2 fit%s: %d iterations, %d profile points, %d curve points\n", fast ? ", fast scoring" : "",
                iterations, profileLength, curveLength);
    std::printf("resident with the data: %ld KiB\n", before);
    std::printf("peak during the fit:    %ld KiB%s\n", peak, reset ? "" : " (peak not reset: includes start-up)");
    std::printf("beyond the data:        %ld KiB\n", peak - before);
    return 0;
}
