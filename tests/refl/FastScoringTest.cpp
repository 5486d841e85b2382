// The block scoring against the textbook recursion and the kernels over
// long searches: every acceptance rule, smeared and not, transparent and
// absorbing, with positivity, normalisation, cuts and every kind of move,
// and with a fitted or fixed background and a smoothness term in the score.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "profile/EDP.h"
#include "profile/ParameterSet.h"
#include "refl/FastScoring.h"
#include "refl/KernelFixtures.h"
#include "refl/LaneKernels.h"
#include "refl/ReflCalc.h"
#include "refl/TextbookParratt.h"
#include "search/Annealer.h"

namespace kelvane {
namespace {

struct FitCase {
    const char* name;
    bool absorbing;
    bool smeared;
    int rule;
    bool positivity;
    bool normalise;
    int objective;
    int lowCut, highCut;
    int roughnessPercent, absorptionPercent, normPercent;
    // 0: no background; 1: fitted, with this share of moves; 2: held fixed.
    int backgroundMode = 0;
    int backgroundPercent = 0;
    double smoothness = 0.0;  // the annealer's weight of the penalty
};

// The search's scoring of a state against the textbook and the kernels.
struct Scores {
    double fast, textbook, kernel;
};

class FastScoringFit : public ::testing::TestWithParam<FitCase> {
protected:
    void SetUp() override
    {
        const FitCase& c = GetParam();
        const int n = 80;
        q = test::LinearQ(0.006, 0.25, n);
        for (double qi : q)
            dq.push_back(0.04 * qi);
        s.Directory = L"/nonexistent";
        s.QValues = q.data();
        s.DataCount = n;
        s.QErrors = c.smeared ? dq.data() : nullptr;
        s.QSpreadPercent = c.smeared ? 4.0 : 0.0;
        s.Wavelength = 5.0;
        s.FilmSLD = 3.0;
        s.SubstrateSLD = 2.07;
        s.BoxCount = 12;
        s.PointsPerLengthUnit = 4;
        s.FilmLength = 90.0;
        s.LeftOffset = 12.0;
        s.FixedRoughness = 3.0;
        s.UseAbsorption = c.absorbing ? 1 : 0;
        s.FilmAbsorption = 2e-8;
        s.SubstrateAbsorption = 1e-8;
        s.SuperphaseAbsorption = 0.0;
        s.ImposePositivity = c.positivity ? 1 : 0;
        s.NormalizeToFirstPoint = c.normalise ? 1 : 0;
        s.FitNormFactor = c.normPercent > 0 ? 1 : 0;
        s.ObjectiveFunction = c.objective;
        s.LowQCut = c.lowCut;
        s.HighQCut = c.highCut;
        s.StepScale = 0.3;
        s.RoughnessMovePercent = c.roughnessPercent;
        s.AbsorptionMovePercent = c.absorptionPercent;
        s.NormMovePercent = c.normPercent;
        s.AcceptRule = c.rule;
        s.StartTemperature = 0.5;
        s.CycleLength = 20;
        s.TempFactor = 0.95;
        s.Gamma = 0.5;
        s.AdaptiveTemp = c.rule == 2 ? 1 : 0;
        s.TempCheckInterval = 20;
        s.TargetDecayInterval = 100;
        s.TargetDecay = 0.9;
        if (c.roughnessPercent > 0)
            s.FixedRoughness = 0.0;

        // The data: a film of random boxes, with noise, so no fit is exact.
        r.assign(n, 1.0);
        dr.assign(n, 1.0);
        s.ReflValues = r.data();
        s.ReflErrors = dr.data();
        ReflCalc truthCalc;
        CEDP truthEdp;
        ASSERT_TRUE(truthCalc.Setup(s));
        ASSERT_TRUE(truthEdp.Setup(s));
        CParameterSet truth(s);
        truth.SetDefaultBounds();
        std::mt19937 gen(3);
        std::uniform_real_distribution<float> box(0.2f, 1.5f);
        for (int i = 0; i < s.BoxCount; ++i)
            truth.SetValue(i, box(gen));
        truthEdp.Build(truth);
        std::vector<double> curve(n, 1.0);
        const int low = s.LowQCut;
        truthCalc.WindowReflectivity(truthEdp);
        std::normal_distribution<double> noise(0.0, 0.03);
        for (int i = 0; i < n; ++i) {
            const int w = i - low;
            const double clean = (w >= 0 && w < truthCalc.DataCount()) ? truthCalc.CalcRefl()[w] : 1e-6;
            r[i] = clean * (1.0 + noise(gen));
            dr[i] = 0.05 * r[i];
        }
    }

    // The master's score as the search holds it, and as the textbook and the
    // kernels give it for the master's profile.
    Scores Score(const CAnnealer& annealer, const CParameterSet& master)
    {
        CEDP edp;
        ReflCalc ref;
        EXPECT_TRUE(edp.Setup(s));
        EXPECT_TRUE(ref.Setup(s));
        edp.Build(master);
        ref.m_normFactor = master.GetNormFactor();
        ref.m_background = master.GetBackground();
        const double penalty = annealer.Penalty(master);
        const int K = ref.ObjectiveAngleCount();
        std::vector<double> R(K);
        for (int k = 0; k < K; ++k)
            R[k] = test::TextbookReflectivity(edp.KernelProfile(), edp.PointCount(), edp.StepSize(),
                                              ref.WaveNumber(), ref.ObjectiveSin()[k]);
        const double textbook = ref.ScoreReflectivity(R.data()) + penalty;
        const double kernel = ref.Objective(edp) + penalty;
        return {annealer.CurrentScore(), textbook, kernel};
    }

    std::vector<double> q, r, dr, dq;
    FitSettings s{};
};

TEST_P(FastScoringFit, AgreesWithTheTextbookAndTheKernelsOverALongSearch)
{
    const FitCase& c = GetParam();
    ReflCalc calc;
    CEDP edp;
    ASSERT_TRUE(calc.Setup(s));
    ASSERT_TRUE(edp.Setup(s));
    calc.SetThreadCount(2);
    ASSERT_TRUE(calc.EnableFastScoring(edp));
    CParameterSet master(s);
    // A background near the data's high-Q level, so that it shapes the fit.
    if (c.backgroundMode != 0)
        master.SetUpBackground(c.backgroundMode == 1, 3e-5, 1e-9, 1e-3);
    master.SetDefaultBounds();
    CAnnealer annealer(false, L"/nonexistent");
    annealer.Setup(s, false);
    annealer.SeedRandom(17);
    annealer.SetSmoothnessAndBackgroundShare(c.smoothness, c.backgroundMode == 1 ? c.backgroundPercent : 0);
    annealer.Initialise(s, master, calc, edp);
    const double startBackground = master.GetBackground();

    constexpr int kIterations = 800, kCheckEvery = 200;
    int accepted = 0, refused = 0;
    double worstTextbook = 0.0, worstKernel = 0.0;
    for (int i = 1; i <= kIterations; ++i) {
        accepted += annealer.Iterate(master) ? 1 : 0;
        refused += annealer.TrialScore() == -1.0 ? 1 : 0;
        if (i % kCheckEvery != 0)
            continue;
        const Scores sc = Score(annealer, master);
        ASSERT_TRUE(std::isfinite(sc.fast) && sc.fast > 0.0) << "iteration " << i;
        const double toTextbook = std::fabs(sc.fast / sc.textbook - 1.0);
        const double toKernel = std::fabs(sc.fast / sc.kernel - 1.0);
        worstTextbook = std::fmax(worstTextbook, toTextbook);
        worstKernel = std::fmax(worstKernel, toKernel);
        // Double precision throughout; the smearing's single-precision sums
        // are the same code on both sides.
        EXPECT_LE(toTextbook, 1e-9) << "iteration " << i << ", after " << accepted << " accepted moves";
        // The kernels' own error: single-precision roots in the transparent
        // one (some 1e-5 relative on a curve), double in the general one.
        EXPECT_LE(toKernel, c.absorbing ? 1e-7 : 2e-4) << "iteration " << i;
    }
    EXPECT_GT(accepted, 40) << "the search must move the master often enough to test the kept products";
    if (c.backgroundMode == 1) {
        EXPECT_NE(master.GetBackground(), startBackground) << "no background move was accepted";
    }
    if (c.backgroundMode == 2) {
        EXPECT_EQ(master.GetBackground(), startBackground);
    }
    if (c.smoothness > 0.0) {
        EXPECT_GT(annealer.Penalty(master), 0.0) << "a penalty of 0 tests nothing";
    }
    if (c.positivity) {
        EXPECT_GT(refused, 0) << "no trial went negative: the positivity case tests nothing";
    }
    RecordProperty("worst_to_textbook", std::to_string(worstTextbook));
    RecordProperty("worst_to_kernel", std::to_string(worstKernel));
    std::printf("%s: %d accepted, %d refused, worst relative to the textbook %.2e, to the kernels %.2e\n", c.name,
                accepted, refused, worstTextbook, worstKernel);
}

// Boxes of random density within [lo, hi], the same for a seed, and their profile.
void BuildRandomBoxes(CParameterSet& set, CEDP& edp, int boxes, unsigned seed, float lo, float hi)
{
    set.SetDefaultBounds();
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> box(lo, hi);
    for (int i = 0; i < boxes; ++i)
        set.SetValue(i, box(gen));
    edp.Build(set);
}

// A micrometre film seen at thousands of angles, some below its edge: the
// budget makes the blocks hundreds of interfaces long, whose unnormalised
// products would leave the range of double. Every angle still agrees with the
// textbook, before and after a committed box move.
TEST(FastScoringThickFilm, AgreesWithTheTextbookWithLongBlocks)
{
    FitSettings s{};
    const std::vector<double> q = test::LinearQ(0.004, 0.09, 8000);
    std::vector<double> r(q.size(), 1.0), dr(q.size(), 0.1);
    s.Directory = L"/nonexistent";
    s.QValues = q.data();
    s.ReflValues = r.data();
    s.ReflErrors = dr.data();
    s.DataCount = static_cast<int>(q.size());
    s.Wavelength = 5.0;
    s.FilmSLD = 4.2;
    s.SubstrateSLD = 2.07;
    s.BoxCount = 60;
    s.PointsPerLengthUnit = 1;
    s.FilmLength = 6000.0;
    s.LeftOffset = 10.0;
    s.FixedRoughness = 4.0;
    ReflCalc calc;
    CEDP edp;
    ASSERT_TRUE(calc.Setup(s));
    ASSERT_TRUE(edp.Setup(s));
    CParameterSet set(s);
    BuildRandomBoxes(set, edp, s.BoxCount, 5, 0.7f, 1.2f);
    const int K = calc.ObjectiveAngleCount();
    FastScoring fast;
    ASSERT_TRUE(fast.Setup(edp.PointCount(), calc.ObjectiveSin(), calc.ObjectiveSin2(), K, calc.WaveNumber()));
    ASSERT_GE(fast.BlockSize(), 200) << "the case must have long blocks";
    std::vector<double> R(K);
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(fast.Trial(edp.KernelProfile(), edp.StepSize(), R.data())) << "round " << round;
        double worst = 0.0;
        for (int k = 0; k < K; k += 40) {
            const double textbook = test::TextbookReflectivity(edp.KernelProfile(), edp.PointCount(), edp.StepSize(),
                                                               calc.WaveNumber(), calc.ObjectiveSin()[k]);
            worst = std::fmax(worst, std::fabs(R[k] / textbook - 1.0));
        }
        EXPECT_LE(worst, 1e-9) << "round " << round;
        fast.Commit();
        set.SetValue(30, set.GetValue(30) + 0.1f);
        edp.Build(set);
    }
}

// Above every slice's edge of a transparent profile the walk keeps real wave
// vectors only; its kept products and trials must be the complex walk's to
// the bit, as either may serve a group from one call to the next.
TEST(FastScoringWalk, RealWalkGivesTheComplexWalksBits)
{
    const test::CurveData d = test::UnitCurve(test::LinearQ(0.03, 0.3, 64));
    FitSettings s = test::CalcSettings(d, 5.0);
    s.FilmSLD = 4.2;
    s.SubstrateSLD = 2.07;
    s.BoxCount = 20;
    s.PointsPerLengthUnit = 2;
    s.FilmLength = 300.0;
    s.LeftOffset = 10.0;
    s.FixedRoughness = 3.0;
    ReflCalc calc;
    CEDP edp;
    ASSERT_TRUE(calc.Setup(s));
    ASSERT_TRUE(edp.Setup(s));
    CParameterSet set(s);
    BuildRandomBoxes(set, edp, s.BoxCount, 11, 0.2f, 1.3f);

    const LaneKernels& lanes = ActiveLaneKernels();
    const int S = edp.PointCount(), B = 32, nb = (S - 2) / B + 1;
    LaneProfile p = MakeLaneProfile(reinterpret_cast<const double*>(edp.KernelProfile()), S, edp.StepSize(),
                                    calc.WaveNumber());
    ASSERT_TRUE(p.transparent);
    const double* s1 = calc.ObjectiveSin() + 40;  // angles well above the film's edge
    const double* s2 = calc.ObjectiveSin2() + 40;
    const std::size_t doubles = static_cast<std::size_t>(20 * nb + 12) * lanes.lanes;
    auto run = [&](bool real, std::vector<double>& store, std::vector<double>& R) {
        store.assign(doubles, 0.0);
        R.assign(lanes.lanes, 0.0);
        const std::size_t matrices = 8 * static_cast<std::size_t>(lanes.lanes);
        const FastGroup g{s1, s2, lanes.lanes, store.data(), store.data() + nb * matrices,
                          store.data() + (2 * nb + 1) * matrices, nb, B};
        p.transparent = real;
        lanes.fastRebuild(p, g, 0, nb - 1);
        lanes.fastTrial(p, g, 1, nb - 2, R.data());
    };
    std::vector<double> realStore, realR, complexStore, complexR;
    run(true, realStore, realR);
    run(false, complexStore, complexR);
    EXPECT_EQ(std::memcmp(realStore.data(), complexStore.data(), doubles * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(realR.data(), complexR.data(), realR.size() * sizeof(double)), 0);
    for (int k = 0; k < lanes.lanes; ++k)
        EXPECT_NEAR(realR[k],
                    test::TextbookReflectivity(edp.KernelProfile(), S, edp.StepSize(), calc.WaveNumber(), s1[k]),
                    1e-9 * realR[k]);
}

// name, absorbing, smeared, rule, positivity, normalise, objective, cuts, shares of roughness, absorption, scale
// [, background mode, background share, smoothness weight]
INSTANTIATE_TEST_SUITE_P(
    Cases, FastScoringFit,
    ::testing::Values(FitCase{"transparent_greedy", false, false, 0, false, false, 0, 0, 0, 0, 0, 0},
                      FitCase{"transparent_smeared_metropolis", false, true, 1, false, false, 1, 3, 5, 0, 0, 0},
                      FitCase{"absorbing_tunnelling", true, false, 2, false, true, 2, 0, 0, 0, 0, 0},
                      FitCase{"absorbing_smeared_greedy_moves", true, true, 0, false, false, 3, 0, 2, 10, 10, 10},
                      FitCase{"transparent_positivity_roughness", false, false, 1, true, true, 0, 2, 0, 10, 0, 10},
                      FitCase{"absorbing_smeared_positivity", true, true, 2, true, false, 0, 0, 0, 5, 5, 5},
                      FitCase{"transparent_fitted_background_smoothness", false, false, 1, false, false, 0, 0, 0, 5, 0,
                              10, 1, 10, 0.05},
                      FitCase{"absorbing_smeared_fitted_background_smoothness", true, true, 2, false, true, 3, 2, 3, 5,
                              5, 5, 1, 15, 0.5},
                      FitCase{"transparent_smeared_fixed_background_smoothness", false, true, 0, false, false, 1, 0, 0,
                              0, 0, 0, 2, 0, 0.2}),
    [](const ::testing::TestParamInfo<FitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvane
