// ORSO validation curves computed end to end: a settings record (and a saved
// file for a model the starting boxes cannot hold) through Init and GetData.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KelvaneDll.h"
#include "host/HostFixture.h"
#include "refl/LayerFiles.h"
#include "refl/SingleRootShift.h"

namespace {

using kelvane::test::HostFit;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kFourPi = 12.566370614359172;

// A fit of the published curve itself, with 5 % errors.
void LoadCurve(HostFit& f, const char* name)
{
    const auto rows = kelvane::test::ReadRows(kelvane::test::SharedData(std::string("orso-validation/data/") + name));
    f.q.clear();
    f.r.clear();
    f.dr.clear();
    for (const auto& row : rows) {
        f.q.push_back(row[0]);
        f.r.push_back(row[1]);
        f.dr.push_back(0.05 * row[1]);
    }
    f.Point();
}

struct Output {
    Output()
    {
        int pl = 0, cl = 0;
        ArraySizes(&pl, &cl);
        density.resize(pl);
        q.resize(cl);
        refl.resize(cl);
        GetData(nullptr, density.data(), q.data(), refl.data(), nullptr, nullptr, nullptr, nullptr);
    }
    // The output grid holds every data point.
    double At(double qi) const
    {
        const auto it = std::find(q.begin(), q.end(), qi);
        EXPECT_NE(it, q.end()) << qi;
        return it == q.end() ? 0.0 : refl[it - q.begin()];
    }
    std::vector<double> density, q, refl;
};

class OrsoThroughTheExports : public ::testing::Test {
protected:
    void TearDown() override { Cancel(); }
};

// test2: air on water, one interface of roughness 3, sliced every 0.025.
// The kernels take each slice as a slab holding its top value, which carries
// the amplitude of a smooth profile by sinc(Q dz / 2): R falls short by
// (Q dz)^2 / 12, 5e-5 at Q = 1 (10 % more is allowed). The builder's
// single-precision steps put the water's delta within a few 1e-7, which moves
// R by at most about twice that (1e-6), most at the critical edge.
TEST_F(OrsoThroughTheExports, RoughInterface)
{
    for (int useAbsorption : {0, 1}) {
        HostFit f;
        LoadCurve(f, "test2.dat");
        ASSERT_GT(f.q.size(), 100u) << "missing reference data";
        f.s.SuperphaseSLD = 0.0;
        f.s.FilmSLD = f.s.SubstrateSLD = 6.36;  // every box is water
        f.s.BoxCount = 1;
        f.s.FixedRoughness = 3.0;
        f.s.PointsPerLengthUnit = 40;
        f.s.LeftOffset = 30.0;  // beyond the 6 sigma sqrt 2 that the erf reaches
        f.s.FilmLength = 0.0;
        // with no absorption anywhere the absorbing model is the real profile
        // through the general kernel, whose roots are double above the edge
        f.s.UseAbsorption = useAbsorption;
        ASSERT_NE(Init(&f.s), nullptr) << LastError();
        const Output out;
        const double dz = 0.025, lambda = f.s.Wavelength;

        // The transparent kernel's real path roots in single precision: the
        // amplitude moves by the shift those roots cause in the profile handed
        // out (twice delta of water times the normalised density), with 25 %
        // for the second order and for that profile's own rounding.
        struct Point {
            double re, im;
        };
        const double twoDeltaWater = 2.0 * 1e-6 * 6.36 * lambda * lambda / kTwoPi;
        std::vector<Point> profile;
        for (double d : out.density)
            profile.push_back({d * twoDeltaWater, 0.0});
        const double edgeQ = kFourPi / lambda * std::sqrt(twoDeltaWater);

        for (std::size_t i = 0; i < f.q.size(); ++i) {
            const double expected = f.r[i], qi = f.q[i];
            double tolerance = expected * (1.1 * (qi * dz) * (qi * dz) / 12.0 + 1e-6);
            if (useAbsorption == 0 && qi > edgeQ) {
                const double shift =
                    1.25 * kelvane::test::SingleRootAmplitudeShift(profile.data(), static_cast<int>(profile.size()),
                                                                   dz, kTwoPi / lambda, qi * lambda / kFourPi);
                tolerance += 2.0 * std::sqrt(expected) * shift + shift * shift;
            }
            ASSERT_NEAR(out.At(qi), expected, tolerance) << "UseAbsorption " << useAbsorption << ", Q " << qi;
        }
    }
}

double NormalCdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// test7: 1200 of SLD 4.66 with absorption 0.016 on 6.36 (no absorption), from
// air, roughness 10 at the top and 3 at the bottom. The boxes share one
// roughness, so the model is 3 throughout and the top interface is made of
// boxes 1 thick whose densities follow a normal distribution of width
// sqrt(10^2 - 3^2), which the common roughness widens to 10; the absorption
// of a box follows its density, as in the film. A saved file sets the boxes.
class AbsorbingFilm : public OrsoThroughTheExports {
protected:
    void Fit()
    {
        LoadCurve(f, "test7.dat");
        ASSERT_GT(f.q.size(), 100u) << "missing reference data";
        const double top = 50.0, film = 1200.0, width = std::sqrt(10.0 * 10.0 - 3.0 * 3.0);
        const int boxes = static_cast<int>(top + film);
        const double filmDensity = 4.66 / 6.36;
        f.s.SuperphaseSLD = 0.0;
        f.s.FilmSLD = f.s.SubstrateSLD = 6.36;
        f.s.BoxCount = boxes;
        f.s.FilmLength = top + film - 7.0;  // the film's bottom on the last interface
        f.s.FixedRoughness = 3.0;
        f.s.PointsPerLengthUnit = 4;
        f.s.LeftOffset = 30.0;
        f.s.UseAbsorption = 1;
        f.s.FilmAbsorption = 0.016e-6 / filmDensity;  // a box's absorption is its density times this
        char number[32];
        std::snprintf(number, sizeof number, "%g", f.s.FilmAbsorption);
        std::string saved = std::string("3 ") + number + " 0.1 1 0.5\n0\n";
        for (int k = 1; k <= boxes; ++k) {
            std::snprintf(number, sizeof number, "%g\n", filmDensity * NormalCdf((k - 0.5 - top) / width));
            saved += number;
        }
        saved += "1\n";
        kelvane::test::WriteFile(f.dir.File("pop.dat"), saved);
        ASSERT_NE(Init(&f.s), nullptr) << LastError();
        const double lambda = f.s.Wavelength;
        substrateEdgeQ = kFourPi / lambda * std::sqrt(2.0 * 1e-6 * 6.36 * lambda * lambda / kTwoPi);
    }
    // The published curve uses Nevot-Croce factors for the rough interfaces;
    // for the interface of roughness 10 they differ from the graded profile
    // they stand for by up to 1.29e-3 (an independent sliced evaluation of the
    // graded profile, converged in the slice thickness, at Q = 0.020). The box
    // steps, the slicing at 0.25 and the six digits of the saved densities
    // add a few 1e-5.
    void Compare(bool aboveTheEdge)
    {
        const Output out;
        int compared = 0;
        for (std::size_t i = 0; i < f.q.size(); ++i) {
            if ((f.q[i] > substrateEdgeQ) != aboveTheEdge)
                continue;
            EXPECT_NEAR(out.At(f.q[i]), f.r[i], 1.5e-3 * f.r[i]) << "Q " << f.q[i];
            ++compared;
        }
        EXPECT_GT(compared, 100);
    }
    HostFit f;
    double substrateEdgeQ = 0.0;
};

TEST_F(AbsorbingFilm, AboveTheSubstratesEdge)
{
    Fit();
    Compare(true);
}

// Below the substrate's critical edge the substrate's wave must decay while
// the absorbing film above it guides the beam: with the growing root of the
// negative real axis R came out 0.92 for 0.40 at the guided-wave dip
// (Q = 0.0159).
TEST_F(AbsorbingFilm, BelowTheSubstratesEdge)
{
    Fit();
    Compare(false);
}

}  // namespace
