#include <cmath>
#include <deque>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "AnnealerProbe.h"
#include "common/TempDir.h"
#include "profile/EDP.h"
#include "profile/ParameterSet.h"
#include "refl/ReflCalc.h"
#include "search/Annealer.h"

namespace kelvane {
namespace {

// A small fit: a six-box film on silicon scored on twelve points, with every
// optional parameter fitted so that all four kinds of move exist.
class Moves : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int i = 0; i < 12; ++i) {
            q.push_back(0.01 + 0.015 * i);
            r.push_back(1e-3 / (1 + i));
            dr.push_back(1e-4 / (1 + i));
        }
        s.Directory = dir.Wide().c_str();
        s.QValues = q.data();
        s.ReflValues = r.data();
        s.ReflErrors = dr.data();
        s.DataCount = 12;
        s.FilmSLD = 3.0;
        s.SubstrateSLD = 2.07;
        s.BoxCount = 6;
        s.Wavelength = 4.0;
        s.UseAbsorption = 1;
        s.FilmAbsorption = 1e-8;
        s.SubstrateAbsorption = 1e-8;
        s.FitNormFactor = 1;
        s.PointsPerLengthUnit = 2;
        s.FilmLength = 41.0;
        s.LeftOffset = 10.0;
        s.StepScale = 0.5;
        s.AcceptRule = 0;
        s.StartTemperature = 1.0;
        s.CycleLength = 10;
        s.TempFactor = 0.9;
        s.Gamma = 1.0;
        s.TempCheckInterval = 1;
        s.TargetDecayInterval = 100;
        s.TargetDecay = 0.9;
    }

    // Sets up the collaborators and an annealer on them; the draws are
    // scripted, or with `scripted` false come from a generator of fixed seed.
    void Build(bool scripted = true)
    {
        ASSERT_TRUE(calc.Setup(s));
        ASSERT_TRUE(edp.Setup(s));
        master = CParameterSet(s);
        master.SetDefaultBounds();
        annealer = std::make_unique<CAnnealer>(false, dir.Wide());
        annealer->Setup(s);
        if (scripted) {
            annealer->SetDrawSource(ScriptedDraws(draws));
        } else {
            generator.Seed(7u);
            annealer->SetDrawSource([this] { return generator.Next(); });
        }
        annealer->Initialise(s, master, calc, edp);
    }

    // The smallest draw whose percentage is p, checked against the rule
    // p = floor(r / 32768 * 100 + 1).
    static int DrawForPercent(int p)
    {
        const int r = static_cast<int>(std::ceil((p - 1) * 327.68));
        EXPECT_EQ(static_cast<int>(r / 32768.0 * 100 + 1), p);
        return r;
    }
    static int DrawForBox(int i, int n) { return static_cast<int>(std::ceil(i * 32768.0 / n)); }

    // Which parameter of the trial differs from the master: its index, or -1.
    int ChangedIndex(const CParameterSet& trial) const
    {
        int changed = -1;
        for (int i = 0; i < master.ParamCount(); ++i)
            if (trial.GetValue(i) != master.GetValue(i)) {
                EXPECT_EQ(changed, -1) << "more than one parameter moved";
                changed = i;
            }
        return changed;
    }

    test::TempDir dir;
    std::vector<double> q, r, dr;
    FitSettings s{};
    ReflCalc calc;
    CEDP edp;
    CParameterSet master;
    std::unique_ptr<CAnnealer> annealer;
    std::deque<int> draws;
    Random15 generator;
};

TEST_F(Moves, StartingScoreIsCurrentAndBest)
{
    Build();
    EXPECT_GT(annealer->BestScore(), 0.0);
    EXPECT_EQ(annealer->CurrentScore(), annealer->BestScore());
    EXPECT_EQ(calc.m_figureOfMerit, annealer->BestScore());
}

struct MoveCase {
    int R, A, Q;
    int percent;
    const char* kind;  // "box", "roughness", "norm", "absorption"
};

TEST_F(Moves, PercentagesChooseTheMove)
{
    const MoveCase cases[] = {
        {0, 0, 0, 1, "box"},          {0, 0, 0, 100, "box"},
        {20, 0, 10, 1, "roughness"},  {20, 0, 10, 20, "roughness"},
        {20, 0, 10, 21, "norm"},      {20, 0, 10, 30, "norm"},
        {20, 0, 10, 31, "box"},       {20, 0, 10, 100, "box"},
        {100, 0, 0, 100, "roughness"}, {30, 30, 40, 100, "norm"},
        {30, 30, 40, 31, "absorption"}, {30, 30, 40, 60, "absorption"},
        // shares whose sum passes the int range (found by fuzzing)
        {2000000000, 2000000000, 2000000000, 50, "roughness"},
        {-2000000000, 2000000000, 2000000000, 50, "norm"},
    };
    for (const MoveCase& c : cases) {
        s.RoughnessMovePercent = c.R;
        s.AbsorptionMovePercent = c.A;
        s.NormMovePercent = c.Q;
        Build();
        const int box = 4;
        draws = {DrawForBox(box, 6), DrawForPercent(c.percent), 0};  // u = 0: the low end
        CParameterSet trial = master;
        annealer->PerturbAndScore(trial);
        EXPECT_TRUE(draws.empty());
        const std::string kind = c.kind;
        const int changed = ChangedIndex(trial);
        const double v = kind == "box" ? 1.0 : kind == "roughness" ? 2.0 : 1.0;
        const double low = kind == "box" ? v - 0.5 : kind == "roughness" ? v * (1 - 1.6666666666666667 * 0.5) : v * 0.5;
        const int expected = kind == "box"          ? box
                             : kind == "absorption" ? master.AbsorptionIndex()
                             : kind == "norm"       ? master.NormIndex()
                                                    : master.RoughnessIndex();
        EXPECT_EQ(changed, expected) << c.kind << " at " << c.percent;
        EXPECT_EQ(trial.GetValue(expected), static_cast<float>(low)) << c.kind;
        EXPECT_EQ(calc.m_normFactor, trial.GetNormFactor()) << "scored with the trial's own factor";
    }
}

// Each kind of move draws from its whole interval: u = 0.75 lands three
// quarters of the way from the low end to the high one.
TEST_F(Moves, MovesSpanTheirIntervals)
{
    s.RoughnessMovePercent = 25;
    s.AbsorptionMovePercent = 25;
    s.NormMovePercent = 25;
    Build();
    const double step = 0.5, g = 1.6666666666666667 * step;
    const struct {
        int percent;
        int index;
        double low, high;
    } cases[] = {
        {100, 3, 1.0 - step, 1.0 + step},                          // box 3 at 1.0
        {1, master.RoughnessIndex(), 2.0 * (1 - g), 2.0 * (1 + g)},  // roughness 2.0
        {26, master.AbsorptionIndex(), 1.0 - step, 1.0 + step},    // absorption factor 1.0
        {51, master.NormIndex(), 1.0 - step, 1.0 + step},          // normalisation factor 1.0
    };
    for (const auto& c : cases) {
        draws = {DrawForBox(3, 6), DrawForPercent(c.percent), 24576};  // u = 0.75
        CParameterSet trial = master;
        annealer->PerturbAndScore(trial);
        EXPECT_EQ(ChangedIndex(trial), c.index) << c.percent;
        EXPECT_EQ(trial.GetValue(c.index), static_cast<float>(c.low + 0.75 * (c.high - c.low))) << c.percent;
    }
}

// The collective moves take their shares from the one-box moves, in the order
// run, level, ramp; one step uniform in +-StepScale moves many boxes at once.
TEST_F(Moves, CollectiveMovesShiftRunsLevelsAndRamps)
{
    const double step = 0.5 * (2 * 0.75 - 1);  // u = 0.75: a quarter of the range above the middle
    const struct {
        int percent;
        int first, other;  // the two boxes that bound a run (-1: no second draw)
        std::vector<double> shift;
    } cases[] = {
        {10, 4, 1, {0, step, step, step, step, 0}},                // run over boxes 1 .. 4
        {15, 3, -1, {step, step, step, step, step, step}},          // the whole film
        {20, 1, 5, {0, -step, -step / 2, 0, step / 2, step}},       // ramp over 1 .. 5
        {20, 5, 5, {0, 0, 0, 0, -step, step}},                      // a ramp needs two boxes
        {30, 2, -1, {0, 0, 0.25, 0, 0, 0}},                         // a one-box move, u = 0.75 of +-0.5
    };
    for (const auto& c : cases) {
        Build();
        annealer->SetCollectiveShares(10, 5, 10);
        draws = {DrawForBox(c.first, 6), DrawForPercent(c.percent), 24576};
        if (c.other >= 0)
            draws.push_back(DrawForBox(c.other, 6));
        CParameterSet trial = master;
        annealer->PerturbAndScore(trial);
        EXPECT_TRUE(draws.empty()) << c.percent;
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(trial.GetValue(i), static_cast<float>(1.0 + c.shift[i])) << "box " << i << " at " << c.percent;
    }
}

TEST_F(Moves, BoxAtTheBoundIsPinned)
{
    Build();
    master.SetValue(2, 7.0f);  // clamps onto 5
    ASSERT_EQ(master.GetValue(2), 5.0f);
    draws = {DrawForBox(2, 6), DrawForPercent(100), static_cast<int>(0.9 * 32768)};  // 4.5 + 0.9 = 5.4
    CParameterSet trial = master;
    annealer->PerturbAndScore(trial);
    EXPECT_EQ(trial.GetValue(2), 5.0f);
    EXPECT_EQ(trial.GetDensity(3), 5.0f);
}

TEST_F(Moves, RefusedSettersLeaveTheTrialAsItWas)
{
    s.FixedRoughness = 3.5;
    s.FitNormFactor = 0;
    s.RoughnessMovePercent = 50;
    s.NormMovePercent = 50;
    Build();
    calc.m_normFactor = 3.0f;
    for (int percent : {1, 50, 51, 100}) {
        draws = {0, DrawForPercent(percent), 0};
        CParameterSet trial = master;
        const double score = annealer->PerturbAndScore(trial);
        EXPECT_EQ(ChangedIndex(trial), -1) << percent;
        EXPECT_EQ(score, annealer->CurrentScore()) << "the unchanged trial scores like the current state";
        EXPECT_EQ(calc.m_normFactor, 1.0f);
    }
}

// A rejected normalisation move does not leak its factor into later trials.
TEST_F(Moves, EverySetIsScoredWithItsOwnFactor)
{
    s.NormMovePercent = 100;
    Build();
    draws = {0, DrawForPercent(1), 0};
    CParameterSet moved = master;
    annealer->PerturbAndScore(moved);
    ASSERT_EQ(calc.m_normFactor, 0.5f);
    s.NormMovePercent = 0;
    Build();
    master.SetNormFactor(2.0f);
    calc.m_normFactor = 0.5f;  // as a rejected trial would leave it
    draws = {0, DrawForPercent(1), 0};
    CParameterSet boxTrial = master;
    annealer->PerturbAndScore(boxTrial);
    EXPECT_EQ(calc.m_normFactor, 2.0f);
}

TEST_F(Moves, RefusedProfileIsRejectedWithoutARule)
{
    s.ImposePositivity = 1;
    s.StepScale = 3.0;
    for (int rule : {0, 1, 2}) {
        s.AcceptRule = rule;
        Build();
        const double current = annealer->CurrentScore();
        const double beta = annealer->InverseTemp();
        const CParameterSet before = master;
        draws = {0, DrawForPercent(100), 0};  // box 0 to 1 - 3 = -2: a negative density
        EXPECT_FALSE(annealer->Iterate(master)) << rule;
        EXPECT_TRUE(draws.empty()) << "no acceptance draw, rule " << rule;
        EXPECT_EQ(annealer->TrialScore(), -1.0);
        EXPECT_EQ(annealer->CurrentScore(), current);
        EXPECT_EQ(annealer->BestScore(), current);
        EXPECT_EQ(annealer->InverseTemp(), beta);
        EXPECT_EQ(annealer->DecisionCount(), 0);
        EXPECT_FALSE(annealer->NewBest());
        EXPECT_EQ(master.GetValue(0), before.GetValue(0));
    }
}

TEST_F(Moves, GreedyTakesOnlyStrictlyBetterTrials)
{
    s.RoughnessMovePercent = 10;
    s.NormMovePercent = 10;
    s.AbsorptionMovePercent = 10;
    Build(false);
    int accepted = 0;
    for (int n = 0; n < 80; ++n) {
        const double current = annealer->CurrentScore();
        const CParameterSet before = master;
        const bool taken = annealer->Iterate(master);
        const double trial = annealer->TrialScore();
        ASSERT_EQ(taken, current > trial) << n;
        if (taken) {
            ++accepted;
            EXPECT_EQ(annealer->CurrentScore(), trial);
            EXPECT_EQ(annealer->BestScore(), trial);
            EXPECT_TRUE(annealer->NewBest());
        } else {
            EXPECT_FALSE(annealer->NewBest());
            for (int i = 0; i < master.ParamCount(); ++i)
                ASSERT_EQ(master.GetValue(i), before.GetValue(i));
        }
    }
    EXPECT_GT(accepted, 0);
    // a refused move scores exactly the current state, which greedy rejects
    s.FixedRoughness = 3.0;
    s.RoughnessMovePercent = 100;
    Build();
    draws = {0, 0, 0};
    EXPECT_FALSE(annealer->Iterate(master));
    EXPECT_EQ(annealer->TrialScore(), annealer->CurrentScore());
}

// A move of the scale factor alone scores the accepted state's curve again
// with the new factor: the figure of merit a full build and kernel call give,
// to the bit, with neither made. Run with and without normalisation to the
// first point and smearing, over a search that accepts moves of every kind.
TEST_F(Moves, ScaleMovesRescoreTheAcceptedCurve)
{
    std::vector<double> dq;
    for (double qi : q)
        dq.push_back(0.05 * qi);
    for (int normalise : {0, 1}) {
        for (bool smeared : {false, true}) {
            s.NormalizeToFirstPoint = normalise;
            s.QErrors = smeared ? dq.data() : nullptr;
            s.QSpreadPercent = smeared ? 5.0f : 0.0f;
            s.NormMovePercent = 50;
            s.RoughnessMovePercent = 10;
            s.AcceptRule = 2;
            Build(false);
            ReflCalc fresh;
            CEDP freshEdp;
            ASSERT_TRUE(fresh.Setup(s));
            ASSERT_TRUE(freshEdp.Setup(s));
            int rescored = 0;
            for (int n = 0; n < 200; ++n) {
                CParameterSet trial = master;
                const int64_t calls = calc.KernelCalls();
                const double score = annealer->PerturbAndScore(trial);
                fresh.m_normFactor = trial.GetNormFactor();
                freshEdp.Build(trial);
                ASSERT_EQ(score, fresh.Objective(freshEdp)) << n;
                if (calc.KernelCalls() == calls) {
                    ++rescored;
                    ASSERT_TRUE(trial.SameProfile(master)) << n;
                }
                annealer->Iterate(master);
            }
            EXPECT_GT(rescored, 50) << "normalise " << normalise << " smeared " << smeared;
        }
    }
}

// From a flat start, the search recovers most of a known three-level film:
// the objective falls at least tenfold within a bounded run.
class Recovery : public ::testing::TestWithParam<int> {};

TEST_P(Recovery, LowersTheObjectiveTenfold)
{
    test::TempDir dir;
    FitSettings s{};
    s.Directory = L"/nonexistent";
    s.FilmSLD = 3.0;
    s.SubstrateSLD = 2.07;
    s.BoxCount = 15;
    s.Wavelength = 4.0;
    s.PointsPerLengthUnit = 1;
    s.FilmLength = 53.0;  // boxes of 4
    s.LeftOffset = 10.0;
    s.FixedRoughness = 3.0;
    s.StepScale = 0.3;
    s.AcceptRule = GetParam();
    s.AdaptiveTemp = 1;
    s.StartTemperature = 0.5;
    s.CycleLength = 20;
    s.TempFactor = 0.9;
    s.Gamma = 2.0;
    s.FstunForm = 0;
    s.TempCheckInterval = 20;
    s.TargetDecayInterval = 200;
    s.TargetDecay = 0.9;

    // the data: the model's own curve for boxes of 1.5, 0.5 and 1.0
    std::vector<double> q, r, dr;
    for (int i = 0; i < 80; ++i)
        q.push_back(0.01 + 0.003 * i);
    r.assign(q.size(), 1.0);
    dr.assign(q.size(), 1.0);
    s.QValues = q.data();
    s.ReflValues = r.data();
    s.ReflErrors = dr.data();
    s.DataCount = static_cast<int>(q.size());
    {
        ReflCalc truthCalc;
        CEDP truthEdp;
        ASSERT_TRUE(truthCalc.Setup(s));
        ASSERT_TRUE(truthEdp.Setup(s));
        CParameterSet truth(s);
        for (int i = 0; i < 15; ++i)
            truth.SetValue(i, i < 5 ? 1.5f : i < 10 ? 0.5f : 1.0f);
        truthEdp.MakeTranparentEDP(truth);
        truthCalc.MyTransparentRF(truthCalc.DataSin(), truthCalc.DataSin2(), s.DataCount, r.data(), truthEdp);
        for (std::size_t i = 0; i < r.size(); ++i)
            dr[i] = 0.05 * r[i];
    }

    ReflCalc calc;
    CEDP edp;
    ASSERT_TRUE(calc.Setup(s));
    ASSERT_TRUE(edp.Setup(s));
    CParameterSet master(s);
    master.SetDefaultBounds();
    CAnnealer annealer(false, dir.Wide());
    annealer.Setup(s);
    Random15 seeded;  // a fixed sequence keeps the run repeatable
    seeded.Seed(20261222u);
    annealer.SetDrawSource([&seeded] { return seeded.Next(); });
    annealer.Initialise(s, master, calc, edp);
    const double start = annealer.CurrentScore();
    ASSERT_GT(start, 0.0);
    for (int n = 0; n < 2000 && annealer.BestScore() > start / 10; ++n)
        annealer.Iterate(master);
    EXPECT_LT(annealer.BestScore(), start / 10) << "rule " << GetParam() << ", start " << start;
}

INSTANTIATE_TEST_SUITE_P(Rules, Recovery, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("Greedy") : std::string("Tunnelling");
                         });

}  // namespace
}  // namespace kelvane
