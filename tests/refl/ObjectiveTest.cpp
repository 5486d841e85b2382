#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "KernelFixtures.h"
#include "TextbookParratt.h"
#include "profile/ParameterSet.h"

namespace kelvane {
namespace {

using namespace kelvane::test;

constexpr double kLambda = 4.0;
constexpr int kPoints = 10;

// A three-box film on silicon scored on ten points; the calculated curve c of
// a first scoring is the base from which each case makes its data.
class ObjectiveCases : public ::testing::Test {
protected:
    void SetUp() override
    {
        model = ModelSettings();
        ASSERT_TRUE(edp.Setup(model));
        params = CParameterSet(model);
        params.SetDefaultBounds();
        params.SetValue(0, 0.4f);
        params.SetValue(1, 1.6f);
        params.SetValue(2, 0.9f);
        edp.MakeTranparentEDP(params);
        base = UnitCurve(LinearQ(0.02, 0.15, kPoints));
        ReflCalc calc;
        ASSERT_TRUE(calc.Setup(Settings(base)));
        calc.Objective(edp);
        c.assign(calc.CalcRefl(), calc.CalcRefl() + kPoints);
    }
    static FitSettings ModelSettings()
    {
        FitSettings s{};
        s.Directory = L"/nonexistent";
        s.FilmSLD = 3.0;
        s.SubstrateSLD = 2.07;
        s.BoxCount = 3;
        s.Wavelength = kLambda;
        s.PointsPerLengthUnit = 2;
        s.FilmLength = 60.0;
        s.LeftOffset = 10.0;
        s.FixedRoughness = 3.0;
        return s;
    }
    FitSettings Settings(const CurveData& d) const
    {
        FitSettings s = model;
        s.QValues = d.q.data();
        s.ReflValues = d.r.data();
        s.ReflErrors = d.dr.data();
        s.QErrors = d.dq.empty() ? nullptr : d.dq.data();
        s.DataCount = static_cast<int>(d.q.size());
        return s;
    }

    FitSettings model{};
    CEDP edp;
    CParameterSet params;
    CurveData base;
    std::vector<double> c;
};

struct FigureCase {
    const char* what;
    int selector;
    double (*data)(double c, int i);
    double (*error)(double y, double c);
    double figure;  // expected figure of merit
    double chi;     // expected chi-square per point
};

TEST_F(ObjectiveCases, FiguresOfMerit)
{
    const double n = kPoints;
    const FigureCase cases[] = {
        {"exact fit, selector 0", 0, [](double ci, int) { return ci; }, [](double, double) { return 0.1; }, 0.0, 0.0},
        {"exact fit, selector 1", 1, [](double ci, int) { return ci; }, [](double, double) { return 0.1; }, 0.0, 0.0},
        {"exact fit, selector 2", 2, [](double ci, int) { return ci; }, [](double, double) { return 0.1; }, 0.0, 0.0},
        {"exact fit, selector 3", 3, [](double ci, int) { return ci; }, [](double, double) { return 0.1; }, 0.0, 0.0},
        // ln y - ln c = 0.1 everywhere; errors equal to the residual make every chi term 1
        {"log residual 0.1", 0, [](double ci, int) { return ci * std::exp(0.1); },
         [](double y, double ci) { return y - ci; }, n * 0.01 / (n + 1), 1.0},
        // a factor two either way counts (1 - 2)^2 = 1
        {"ratio 2 and 1/2", 1, [](double ci, int i) { return i % 2 ? 2.0 * ci : 0.5 * ci; },
         [](double y, double ci) { return std::abs(y - ci); }, n / (n + 1), 1.0},
        // |ln e| = 2
        {"log residual over |ln e|", 2, [](double ci, int) { return ci * std::exp(0.1); },
         [](double, double) { return std::exp(2.0); }, n * 0.01 / 2.0 / (n + 1), -1.0},
        // (y / e)^2 = 9 times (1 - 2)^2
        {"weighted ratio", 3, [](double ci, int) { return 2.0 * ci; }, [](double y, double) { return y / 3.0; },
         9.0 * n / (n + 1), -1.0},
        // unknown selectors give 0 but the chi-square is still formed
        {"selector 7", 7, [](double ci, int) { return 2.0 * ci; }, [](double y, double ci) { return 0.5 * (y - ci); },
         0.0, 4.0},
    };
    for (const FigureCase& fc : cases) {
        CurveData d = base;
        for (int i = 0; i < kPoints; ++i) {
            d.r[i] = fc.data(c[i], i);
            d.dr[i] = fc.error(d.r[i], c[i]);
        }
        FitSettings s = Settings(d);
        s.ObjectiveFunction = fc.selector;
        ReflCalc calc;
        ASSERT_TRUE(calc.Setup(s));
        const double got = calc.Objective(edp);
        EXPECT_NEAR(got, fc.figure, 1e-12 + 1e-12 * fc.figure) << fc.what;
        EXPECT_EQ(calc.m_figureOfMerit, got) << fc.what;
        if (fc.chi >= 0.0) {
            EXPECT_NEAR(calc.m_chiSquare, fc.chi, 1e-9) << fc.what;
        }
    }
}

TEST_F(ObjectiveCases, KernelFollowsTheAbsorptionSwitch)
{
    for (int useAbsorption : {0, 1}) {
        FitSettings m = model;
        m.UseAbsorption = useAbsorption;
        m.FilmAbsorption = m.SubstrateAbsorption = 2e-8;
        CEDP profile;
        ASSERT_TRUE(profile.Setup(m));
        CParameterSet p(m);
        if (useAbsorption)
            profile.MakeEDP(p);
        else
            profile.MakeTranparentEDP(p);
        ReflCalc calc;
        ASSERT_TRUE(calc.Setup(Settings(base)));
        calc.Objective(profile);
        std::vector<double> direct(kPoints);
        if (useAbsorption)
            calc.MyRF(calc.DataSin(), calc.DataSin2(), kPoints, direct.data(), profile);
        else
            calc.MyTransparentRF(calc.DataSin(), calc.DataSin2(), kPoints, direct.data(), profile);
        EXPECT_EQ(std::memcmp(direct.data(), calc.CalcRefl(), sizeof(double) * kPoints), 0) << useAbsorption;
    }
}

TEST_F(ObjectiveCases, NormalisationAndScale)
{
    struct {
        int normalise, fitNorm;
        float factor;
    } const cases[] = {{1, 0, 1.0f}, {0, 1, 2.0f}, {1, 1, 2.0f}};
    for (const auto& nc : cases) {
        FitSettings s = Settings(base);
        s.NormalizeToFirstPoint = nc.normalise;
        s.FitNormFactor = nc.fitNorm;
        ReflCalc calc;
        ASSERT_TRUE(calc.Setup(s));
        calc.m_normFactor = nc.factor;
        calc.Objective(edp);
        const double f = nc.normalise ? static_cast<double>(static_cast<float>(1.0 / c[0])) : 1.0;
        for (int i = 0; i < kPoints; ++i)
            EXPECT_EQ(calc.CalcRefl()[i], c[i] * f * nc.factor) << i;
        // c_0 lands on the factor up to the float rounding of 1 / c_0
        if (nc.normalise) {
            EXPECT_NEAR(calc.CalcRefl()[0], nc.factor, nc.factor * 6e-8);
        }
    }
}

// Thirteen equal samples average to v 6.21 / 6.211: below the critical
// angle of a thick nickel-like film every sample reflects fully.
TEST_F(ObjectiveCases, SmearingOfEqualSamples)
{
    FitSettings m = model;
    m.FilmSLD = 9.4;
    m.SubstrateSLD = 9.4;
    CEDP mirror;
    ASSERT_TRUE(mirror.Setup(m));
    mirror.MakeTranparentEDP(CParameterSet(m));
    CurveData d = UnitCurve(LinearQ(0.004, 0.012, 6));  // critical Q 0.0217
    for (double q : d.q)
        d.dq.push_back(0.05 * q);
    FitSettings s = Settings(d);
    s.QSpreadPercent = 5.0;
    ReflCalc calc;
    ASSERT_TRUE(calc.Setup(s));
    ASSERT_TRUE(calc.SmearingActive());
    calc.Objective(mirror);
    for (int i = 0; i < 6; ++i) {
        for (int k = 0; k < 13; ++k)
            ASSERT_NEAR(calc.SampleRefl()[13 * i + k], 1.0, 1e-12);
        // twelve float additions and a float division: a few 1e-7 at most
        EXPECT_NEAR(calc.CalcRefl()[i], 6.21 / 6.211, 5e-7) << i;
        EXPECT_LT(calc.CalcRefl()[i], 1.0);
    }
}

// Across the substrate's critical edge the thirteen samples of a point
// differ, so each must meet its own weight; the data end at the highest
// edge of the profile, where the last sample lies below it.
// Independently: samples at Q +- a dQ (Q and dQ in single precision) and
// weights exp(-2 a^2) to three decimals, over the textbook recursion.
TEST_F(ObjectiveCases, SmearingWeighsEverySampleByItsOwnOffset)
{
    const double offsets[13] = {0.0, 1.2, -1.2, 1.0, -1.0, 0.8, -0.8, 0.6, -0.6, 0.4, -0.4, 0.2, -0.2};
    double maxRe = 0.0;
    for (int j = 0; j < edp.PointCount(); ++j)
        maxRe = std::max(maxRe, edp.KernelProfile()[j].re);
    const double edgeQ = kFourPi / kLambda * std::sqrt(maxRe);  // superphase 0
    CurveData d = UnitCurve(LinearQ(0.006, edgeQ, kPoints));
    for (double q : d.q)
        d.dq.push_back(0.05 * q);
    FitSettings s = Settings(d);
    s.QSpreadPercent = 5.0;
    ReflCalc calc;
    ASSERT_TRUE(calc.Setup(s));
    ASSERT_TRUE(std::isfinite(calc.Objective(edp)));
    double spread = 0.0;
    for (int i = 0; i < kPoints; ++i) {
        const double q = static_cast<float>(d.q[i]), dq = static_cast<float>(d.dq[i]);
        double sum = 0.0, tolerance = 0.0, low = 1.0, high = 0.0;
        for (int k = 0; k < 13; ++k) {
            const double sample = (k == 0 ? d.q[i] : q + offsets[k] * dq) * kLambda / kFourPi;
            const double r = TextbookReflectivity(edp.KernelProfile(), edp.PointCount(), edp.StepSize(),
                                                  calc.WaveNumber(), sample);
            const double w = static_cast<float>(std::round(1000.0 * std::exp(-2.0 * offsets[k] * offsets[k])) / 1000.0);
            sum += w * r;
            // each sample within the single-precision roots of the kernels
            tolerance += w * (2.0 * std::sqrt(r) * 1e-6 + 1e-12);
            low = std::min(low, r);
            high = std::max(high, r);
        }
        const double expected = sum / static_cast<double>(6.211f);
        // plus fourteen roundings to float of partial sums no larger than the whole
        tolerance = tolerance / 6.211 + 14.0 * 6e-8 * expected;
        EXPECT_NEAR(calc.CalcRefl()[i], expected, tolerance) << "point " << i;
        spread = std::max(spread, high - low);
    }
    EXPECT_GT(spread, 0.5) << "the samples of a point at the substrate's edge differ";
}

TEST_F(ObjectiveCases, RefusedProfileChangesNothing)
{
    FitSettings s = Settings(base);
    s.ImposePositivity = 1;
    ReflCalc calc;
    ASSERT_TRUE(calc.Setup(s));
    const double good = calc.Objective(edp);
    ASSERT_GE(good, 0.0);
    const std::vector<double> before(calc.CalcRefl(), calc.CalcRefl() + kPoints);
    const double chi = calc.m_chiSquare;

    CParameterSet negative = params;
    negative.SetSuperphaseDensity(-0.01f);  // slightly below zero at the top
    edp.MakeTranparentEDP(negative);
    ASSERT_LT(edp.Profile()[0].re, 0.0);
    EXPECT_EQ(calc.Objective(edp), -1.0);
    EXPECT_EQ(std::memcmp(before.data(), calc.CalcRefl(), sizeof(double) * kPoints), 0);
    EXPECT_EQ(calc.m_figureOfMerit, good);
    EXPECT_EQ(calc.m_chiSquare, chi);

    s.ImposePositivity = 0;  // without positivity the same profile is scored
    ReflCalc lax;
    ASSERT_TRUE(lax.Setup(s));
    EXPECT_GE(lax.Objective(edp), 0.0);
}

TEST_F(ObjectiveCases, SameFiguresForAnyThreadCount)
{
    CurveData d = base;
    for (int i = 0; i < kPoints; ++i)
        d.r[i] = c[i] * (1.0 + 0.1 * i);
    d.dq.assign(kPoints, 0.002);
    FitSettings s = Settings(d);
    s.QSpreadPercent = 3.0;
    ReflCalc one, eight;
    ASSERT_TRUE(one.Setup(s));
    ASSERT_TRUE(eight.Setup(s));
    one.SetThreadCount(1);
    eight.SetThreadCount(8);
    EXPECT_EQ(one.Objective(edp), eight.Objective(edp));
    EXPECT_EQ(one.m_chiSquare, eight.m_chiSquare);
}

}  // namespace
}  // namespace kelvane
