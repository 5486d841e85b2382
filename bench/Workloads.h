#pragma once
// The inputs the benchmarks share: a sliced film of random boxes and a fit
// set-up as a host makes it.
#include <random>
#include <stdexcept>
#include <vector>

#include "KelvaneDll.h"
#include "StandardFit.h"
#include "profile/EDP.h"
#include "profile/ParameterSet.h"
#include "refl/KernelFixtures.h"
#include "refl/ReflCalc.h"

namespace kelvane::bench {

constexpr double kLambda = 5.0;

// The Q range of every workload.
inline std::vector<double> BenchQ(int count) { return test::LinearQ(0.005, 0.3, count); }

// Random box densities (film between 0 and 3 times FilmSLD), roughness 3.
inline void RandomBoxes(CParameterSet& p, int boxes, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> box(0.0f, 3.0f);
    for (int i = 0; i < boxes; ++i)
        p.SetValue(i, box(gen));
    p.SetRoughness(3.0f);
}

// A film of 30 random boxes on silicon at 4 points per unit, sliced into
// exactly `slices` points; `angles` Q values from 0.005 to 0.3 at lambda 5
// (the lowest below the critical edge).
struct KernelWorkload {
    KernelWorkload(int slices, int angles, bool absorbing)
    {
        q = BenchQ(angles);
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
        RandomBoxes(p, 30, 11);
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

// The standard fits: 40 boxes over a 250 unit film at 4 points per unit, 400
// data points from Q = 0.005 to 0.3; W2 smears every point over 13 samples
// (dQ/Q = 5 %). The data are the curve of a random film; the fit starts flat.
// Other box and point counts for the scaling rows.
struct FitWorkload {
    explicit FitWorkload(bool smeared, int boxes = 40, int kPoints = 400)
    {
        q = BenchQ(kPoints);
        r.assign(kPoints, 1.0);
        dr.assign(kPoints, 1.0);
        for (double qi : q)
            dq.push_back(0.05 * qi);
        s.Directory = L"/nonexistent";
        s.QValues = q.data();
        s.ReflValues = r.data();
        s.ReflErrors = dr.data();
        s.QErrors = smeared ? dq.data() : nullptr;
        s.QSpreadPercent = smeared ? 5.0 : 0.0;
        s.DataCount = kPoints;
        SetStandardModel(s);
        s.BoxCount = boxes;

        ReflCalc truthCalc;
        CEDP truthEdp;
        if (!truthCalc.Setup(s) || !truthEdp.Setup(s))
            throw std::runtime_error("bench set-up failed");
        CParameterSet truth(s);
        truth.SetDefaultBounds();
        RandomBoxes(truth, boxes, 7);
        truthEdp.MakeTranparentEDP(truth);
        truthCalc.WindowReflectivity(truthEdp);
        for (int i = 0; i < kPoints; ++i) {
            r[i] = truthCalc.CalcRefl()[i];
            dr[i] = 0.05 * r[i];
        }
    }
    std::vector<double> q, r, dr, dq;
    FitSettings s{};
};

}  // namespace kelvane::bench
