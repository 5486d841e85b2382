#pragma once
// A small fit as a host would describe it: a reflectivity curve and a
// settings record pointing at it, with a run folder of its own.
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KelvaneDll.h"
#include "common/TempDir.h"

namespace kelvane::test {

struct HostFit {
    explicit HostFit(int points = 40, bool withDq = false)
    {
        for (int i = 0; i < points; ++i) {
            const double qi = 0.01 + 0.19 * i / (points - 1);
            q.push_back(qi);
            const double x = qi / 0.0215;
            r.push_back(1.0 / (1.0 + x * x * x * x));
            dr.push_back(0.05 * r.back());
            if (withDq)
                dq.push_back(0.03 * qi);
        }
        folder = dir.Wide();
        s.Directory = folder.c_str();
        Point();
        s.SubstrateSLD = 2.07;
        s.FilmSLD = 3.0;
        s.SuperphaseSLD = 0.0;
        s.BoxCount = 10;
        s.Wavelength = 4.0;
        s.LeftOffset = 10.0;
        s.PointsPerLengthUnit = 1;
        s.FilmLength = 40.0;
        s.StepScale = 0.1;
        s.RoughnessMovePercent = 10;
        s.AcceptRule = 2;
        s.StartTemperature = 0.5;
        s.CycleLength = 20;
        s.TempFactor = 0.9;
        s.Gamma = 1.0;
        s.AdaptiveTemp = 1;
        s.TempCheckInterval = 20;
        s.TargetDecayInterval = 200;
        s.TargetDecay = 0.9;
    }
    // Points the record at the arrays again (after they were changed).
    void Point()
    {
        s.QValues = q.data();
        s.ReflValues = r.data();
        s.ReflErrors = dr.data();
        s.QErrors = dq.empty() ? nullptr : dq.data();
        s.DataCount = static_cast<int>(q.size());
    }
    void InFolder(const std::wstring& other)
    {
        folder = other;
        s.Directory = folder.c_str();
    }

    TempDir dir;
    std::wstring folder;
    std::vector<double> q, r, dr, dq;
    FitSettings s{};
};

// InitEx with the options `o` of a table's case `what`: expected to stand when
// `refusal` is null, else to be refused with a LastError holding it. Answers
// whether the fit stands.
inline bool ExpectInitEx(const FitSettings& s, const KelvaneOptions* o, const char* refusal, const std::string& what)
{
    void* fit = InitEx(&s, o);
    if (refusal == nullptr) {
        EXPECT_NE(fit, nullptr) << what << ": " << LastError();
    } else {
        EXPECT_EQ(fit, nullptr) << what;
        EXPECT_NE(std::string(LastError()).find(refusal), std::string::npos) << what << ": " << LastError();
    }
    return fit != nullptr;
}

// The host's buffers for GetData, sized by ArraySizes and filled with a
// marker value.
struct Outputs {
    explicit Outputs()
    {
        int pl = 0, cl = 0;
        ArraySizes(&pl, &cl);
        depth.assign(pl, -7.0);
        density.assign(pl, -7.0);
        q.assign(cl, -7.0);
        refl.assign(cl, -7.0);
    }
    int Get() { return GetData(depth.data(), density.data(), q.data(), refl.data(), &roughness, &chi, &fom, &stopped); }
    int GetBest() { return GetBestData(depth.data(), density.data(), q.data(), refl.data(), &roughness, &chi, &fom, &background); }
    // Polls until the run of `iterations` has passed its last iteration, for at
    // most `seconds` (a long fit under a sanitizer takes ten times its time).
    int WaitForEnd(int iterations, int seconds = 60)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int last = Get();
        while (last != iterations - 1 && std::chrono::steady_clock::now() < deadline)
            last = Get();
        return last;
    }
    std::vector<double> depth, density, q, refl;
    double roughness = -7.0, chi = -7.0, fom = -7.0, background = -7.0;
    int stopped = -7;
};

}  // namespace kelvane::test
