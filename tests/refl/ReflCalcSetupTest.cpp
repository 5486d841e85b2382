/*
 * Checks what ReflCalc::Setup derives from a curve and its FitSettings before a reflectivity is
 * computed: the cut data window, the sines of the angles, the resolution samples, the merged
 * output grid and the thread count. A typical test builds a curve, turns it into settings through
 * CalcSettings, adjusts cuts or spread, then calls Setup and reads the accessors. Setup has to
 * succeed before those arrays are read, so its result is asserted first. Many comparisons are
 * exact rather than within a tolerance, so the order and precision of the arithmetic in Setup
 * matter.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "KernelFixtures.h"
#include "common/Threads.h"

namespace kelvane {
namespace {

using namespace kelvane::test;

constexpr double kLambda = 1.54;

TEST(ReflCalcSetup, DataWindowAndGeometry)
{
    CurveData d = UnitCurve(LinearQ(0.01, 0.3, 100));
    // The values differ at each index, so a window shifted by even one point cannot match.
    for (int i = 0; i < 100; ++i) {
        d.r[i] = 1.0 / (i + 1);
        d.dr[i] = 0.01 * (i + 1);
    }
    FitSettings s = CalcSettings(d, kLambda);
    s.LowQCut = 2;
    s.HighQCut = 3;
    ReflCalc calc;
    ASSERT_TRUE(calc.Setup(s));
    // 100 points less 2 at the low end and 3 at the high end leave 95, and window index 0 is data
    // index 2.
    ASSERT_EQ(calc.DataCount(), 95);
    for (int i = 0; i < 95; ++i) {
        EXPECT_EQ(calc.DataQ()[i], d.q[i + 2]);
        EXPECT_EQ(calc.DataRefl()[i], d.r[i + 2]);
        EXPECT_EQ(calc.DataReflErr()[i], d.dr[i + 2]);
        EXPECT_DOUBLE_EQ(calc.DataSin()[i], d.q[i + 2] * kLambda / (4.0 * M_PI));
        EXPECT_EQ(calc.DataSin2()[i], calc.DataSin()[i] * calc.DataSin()[i]);
    }
    // The curve has no dq here, which Setup reports as a null pointer rather than as an array of
    // zeros.
    EXPECT_EQ(calc.DataQErr(), nullptr);
    EXPECT_DOUBLE_EQ(calc.WaveNumber(), 2.0 * M_PI / kLambda);
    // the output grid spans the host's whole range, cut points included
    const int fine = calc.FineCount();
    ASSERT_GT(fine, 160);
    EXPECT_EQ(calc.FineQ()[0], 0.01);
    // The grid runs a tenth of the Q range past the last point: 0.3 + 0.1 * 0.29 = 0.329. At 150
    // steps to the range, that is about 165 steps from 0.01.
    const double qend = 0.3 * 1.1 - 0.1 * 0.01, step = (0.3 - 0.01) / 150;
    EXPECT_LE(calc.FineQ()[fine - 1], qend);
    EXPECT_GT(calc.FineQ()[fine - 1], qend - step);
    for (int i = 0; i < fine; ++i) {
        EXPECT_DOUBLE_EQ(calc.FineSin()[i], calc.FineQ()[i] * kLambda / (4.0 * M_PI));
        EXPECT_EQ(calc.FineSin2()[i], calc.FineSin()[i] * calc.FineSin()[i]);
    }
}

TEST(ReflCalcSetup, ThreadCountIsProcessorsUpToEight)
{
    ReflCalc calc;
    const CurveData d = UnitCurve(LinearQ(0.01, 0.1, 5));
    ASSERT_TRUE(calc.Setup(CalcSettings(d, kLambda)));
    // The five data points do not limit the count: 16 processors give 8 threads, 4 give 4.
    EXPECT_EQ(calc.ThreadCount(), std::min(ProcessorCount(), 8));
}

// Samples of window point i sit at (q + a dQ) u for its own q and dQ,
// each rounded to float first, in the order 0, +1.2, -1.2, +1.0, ... -0.2.
TEST(ReflCalcSetup, ResolutionSamplesFollowEachPoint)
{
    CurveData d = UnitCurve(LinearQ(0.011, 0.2, 30));
    // dQ varies with q, so a sample built from a neighbouring point's dQ would miss the exact
    // comparison.
    for (double q : d.q)
        d.dq.push_back(0.03 * q + 1e-4);
    FitSettings s = CalcSettings(d, kLambda);
    s.QSpreadPercent = 5.0;
    s.LowQCut = 4;
    ReflCalc calc;
    ASSERT_TRUE(calc.Setup(s));
    EXPECT_TRUE(calc.SmearingActive());
    EXPECT_EQ(calc.QSpreadFraction(), 0.05f);
    const double offsets[13] = {0, 1.2, -1.2, 1.0, -1.0, 0.8, -0.8, 0.6, -0.6, 0.4, -0.4, 0.2, -0.2};
    const double u = kLambda / 12.566370614359172;
    for (int i = 0; i < calc.DataCount(); ++i) {
        const double q = static_cast<float>(d.q[i + 4]), dq = static_cast<float>(d.dq[i + 4]);
        EXPECT_EQ(calc.DataQErr()[i], d.dq[i + 4]);
        // The centre sample must equal DataSin itself, with no rounding to float, so the loop over
        // the offsets starts at 1.
        EXPECT_EQ(calc.SampleSin()[13 * i], calc.DataSin()[i]);
        for (int k = 1; k < 13; ++k) {
            EXPECT_EQ(calc.SampleSin()[13 * i + k], (q + offsets[k] * dq) * u) << i << " " << k;
            EXPECT_EQ(calc.SampleSin2()[13 * i + k], calc.SampleSin()[13 * i + k] * calc.SampleSin()[13 * i + k]);
        }
    }
}

// Smearing needs both a nonzero QSpreadPercent and per-point dQ; each half of this test supplies
// only one of them.
TEST(ReflCalcSetup, NoPointwiseResolutionMeansNoSmearing)
{
    const CurveData d = UnitCurve(LinearQ(0.01, 0.2, 20));
    FitSettings s = CalcSettings(d, kLambda);
    s.QSpreadPercent = 5.0;
    ReflCalc calc;
    ASSERT_TRUE(calc.Setup(s));
    EXPECT_FALSE(calc.SmearingActive());
    // the samples are still defined, from the relative resolution
    const double f = 0.05f;
    EXPECT_EQ(calc.SampleSin()[13 * 3 + 1], (1.0 + 1.2 * f) * calc.DataSin()[3]);
    EXPECT_EQ(calc.SampleSin()[13 * 3 + 12], (1.0 - 0.2 * f) * calc.DataSin()[3]);

    CurveData withDq = d;
    withDq.dq.assign(d.q.size(), 0.001);
    FitSettings t = CalcSettings(withDq, kLambda);
    t.QSpreadPercent = 0.0;
    ASSERT_TRUE(calc.Setup(t));
    EXPECT_FALSE(calc.SmearingActive()) << "per-point dQ alone does not smear";
}

// With a power-of-two step every regular grid value is exact: the window
// points on the grid appear once, the others are inserted in order.
TEST(ReflCalcSetup, OutputGridMergesTheWindow)
{
    // The range 150 h divided into 150 steps gives back h. The points 0, 3 h and 150 h fall on the
    // grid, while 0.05 (6.4 h) and 0.05 + h / 3 (about 6.73 h) both fall between 6 h and 7 h.
    const double h = 1.0 / 128;
    CurveData d = UnitCurve({0.0, 3 * h, 0.05, 0.05 + h / 3, 150 * h});
    ReflCalc calc;
    ASSERT_TRUE(calc.Setup(CalcSettings(d, kLambda)));
    const int fine = calc.FineCount();
    const std::vector<double> grid(calc.FineQ(), calc.FineQ() + fine);
    EXPECT_TRUE(std::is_sorted(grid.begin(), grid.end()));
    for (double q : d.q)
        EXPECT_EQ(std::count(grid.begin(), grid.end(), q), 1) << q;
    // Removing the two off-grid points must leave an unbroken run of multiples of h, which shows
    // that inserting them displaced no regular value.
    std::vector<double> regular;
    for (double q : grid)
        if (q != 0.05 && q != 0.05 + h / 3)
            regular.push_back(q);
    for (std::size_t n = 0; n < regular.size(); ++n)
        ASSERT_EQ(regular[n], n * h) << n;
    const double qend = 150 * h * 1.1;
    EXPECT_LE(regular.back(), qend);
    EXPECT_GT(regular.back() + h, qend);
    EXPECT_EQ(fine, static_cast<int>(regular.size()) + 2);
}

struct GridCase {
    const char* what;
    std::vector<double> q;
    int expectedFine;  // -1: at least the regular grid plus the window
};

// Data that an earlier fixed-size grid could not hold, or that never advance,
// end with a bounded grid.
TEST(ReflCalcSetup, OutputGridIsAlwaysBounded)
{
    // Setup still succeeds for these curves; a Q that does not advance from first to last gives an
    // empty grid instead of an error.
    const GridCase cases[] = {
        {"descending Q", {0.3, 0.2, 0.1}, 0},
        {"no Q range", {0.1, 0.1, 0.1}, 0},
        {"NaN range", {0.1, std::nan(""), 0.2}, -1},
        {"long window", LinearQ(0.001, 0.5, 5000), -1},
    };
    for (const GridCase& c : cases) {
        const CurveData d = UnitCurve(c.q);
        ReflCalc calc;
        ASSERT_TRUE(calc.Setup(CalcSettings(d, kLambda))) << c.what;
        if (c.expectedFine >= 0) {
            EXPECT_EQ(calc.FineCount(), c.expectedFine) << c.what;
        } else {
            // Only an upper limit is checked here: 346 values for the three-point NaN curve and
            // 10340 for the 5000-point one.
            EXPECT_LE(calc.FineCount(), 2 * (170 + static_cast<int>(c.q.size()))) << c.what;
        }
    }
    ReflCalc calc;
    const CurveData many = UnitCurve(LinearQ(0.001, 0.5, 5000));
    ASSERT_TRUE(calc.Setup(CalcSettings(many, kLambda)));
    // The tail past the last point is a tenth of the range at a step of range / 150, hence 15
    // steps beyond the 5000 window points.
    EXPECT_GE(calc.FineCount(), 5000 + 15) << "the ~16 grid values past the last point are kept";
}

TEST(ReflCalcSetup, RefusesWhatItCannotWindow)
{
    CurveData d = UnitCurve(LinearQ(0.01, 0.2, 10));
    d.dq.assign(10, 0.001);
    // With q no larger than 0.2, the +1.2 sample is at most 0.2 - 0.24 = -0.04, and the error must
    // name this point.
    d.dq[6] = -0.2;  // q + 1.2 dq < 0
    FitSettings s = CalcSettings(d, kLambda);
    s.QSpreadPercent = 5.0;
    ReflCalc calc;
    EXPECT_FALSE(calc.Setup(s));
    EXPECT_NE(calc.SetupError().find("Error in QSpread please contact the author"), std::string::npos);
    EXPECT_NE(calc.SetupError().find("window point 6"), std::string::npos);

    FitSettings empty = CalcSettings(UnitCurve(LinearQ(0.01, 0.2, 10)), kLambda);
    // Cuts of 6 and 4 use up the 10 points, and an empty window is refused with a message.
    empty.LowQCut = 6;
    empty.HighQCut = 4;
    EXPECT_FALSE(calc.Setup(empty));
    EXPECT_FALSE(calc.SetupError().empty());
}

}  // namespace
}  // namespace kelvane
