/*
 * Checks the annealer's acceptance rules, cooling schedules and log files against worked numbers,
 * plus the tempering exchange rule and the 15-bit random generator. Most tests adjust the shared
 * settings, build an annealer from them, set its best score, queue the random draws and then call
 * a decision method. They read back the inverse temperature (beta), best score, decision count or
 * log text. The order matters: settings act at set-up, and a draw must be queued before the
 * decision that uses it. A decision that draws without a queued value fails its test.
 */
#include <cmath>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "AnnealerProbe.h"
#include "common/TempDir.h"
#include "search/Annealer.h"
#include "search/Tempering.h"

namespace kelvane {
namespace {

using test::ReadFile;
using test::TempDir;

// The inverse of a start temperature of zero, at which no worse trial can be accepted.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Fixture whose defaults give stepwise cooling: AdaptiveTemp stays zero from the value
// initialisation, so beta starts at 1 / 1.0 and is divided by 0.5 at every third counted decision.
// Tests of the adaptive schedule switch it on before calling Make.
class Rules : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings.StartTemperature = 1.0;
        settings.CycleLength = 3;
        settings.TempFactor = 0.5;
        settings.Gamma = 1.0;
        settings.FstunForm = 0;
        settings.TempCheckInterval = 1;
        // Far beyond the number of decisions made here, so the target stays put unless a test
        // shortens the interval.
        settings.TargetDecayInterval = 1000;
        settings.TargetDecay = 1.0;
    }
    // A set-up annealer whose every draw comes from `draws`.
    std::unique_ptr<CAnnealer> Make(bool debug = false)
    {
        auto a = std::make_unique<CAnnealer>(debug, dir.Wide());
        a->Setup(settings);
        // The draw source keeps a reference to the fixture's deque, not a copy. Tests can
        // therefore queue draws after this call, and the deque must outlive the annealer.
        a->SetDrawSource(ScriptedDraws(draws));
        return a;
    }

    TempDir dir;
    FitSettings settings{};
    std::deque<int> draws;
};

// Parallel tempering's exchange: min(1, exp((b1 - b2)(E1 - E2))), and a greedy
// colder chain that takes only a lower state.
TEST(Tempering, ExchangeRuleAndLadder)
{
    const double inf = std::numeric_limits<double>::infinity();
    // An infinite colder beta needs its own rule: with equal scores the formula would multiply
    // infinity by zero and give NaN. The draws of 0.0 are the most favourable possible, so a
    // refusal there cannot be put down to luck.
    const struct {
        double betaColder, colder, betaHotter, hotter, u;
        bool taken;
    } cases[] = {
        {inf, 2.0, 10.0, 1.0, 0.999, true},   // greedy: a lower state, whatever u
        {inf, 1.0, 10.0, 2.0, 0.0, false},    // greedy: never a higher one
        {inf, 1.0, 10.0, 1.0, 0.0, false},    // nor an equal one
        {10.0, 2.0, 5.0, 1.0, 0.999, true},   // the hotter lower: always
        {10.0, 1.0, 5.0, 1.2, std::exp(-1.0) - 1e-9, true},  // exp(5 * -0.2)
        {10.0, 1.0, 5.0, 1.2, std::exp(-1.0) + 1e-9, false},
        {5.0, 1.0, 5.0, 3.0, 0.999, true},    // equal temperatures: a free exchange
    };
    for (const auto& c : cases)
        EXPECT_EQ(AcceptExchange(c.betaColder, c.colder, c.betaHotter, c.hotter, c.u), c.taken)
            << c.colder << " " << c.hotter << " u " << c.u;
    // replica r at 2^r F / N
    EXPECT_DOUBLE_EQ(1.0 / LadderInverseTemperature(1, 1.5, 300), 2 * 1.5 / 300);
    EXPECT_DOUBLE_EQ(1.0 / LadderInverseTemperature(4, 1.5, 300), 16 * 1.5 / 300);
    // With a best score of zero the formula alone gives temperature zero, hence an infinite beta,
    // so the ladder has to keep the temperature above zero.
    EXPECT_TRUE(std::isfinite(LadderInverseTemperature(1, 0.0, 300))) << "a perfect fit keeps its replicas warm";
}

// Pins the clock-to-seed mapping to fixed values. Inputs 1 and 256 set different bytes of the
// clock value, so a change in how either byte enters the seed shows up.
TEST(Random15, SeedFromClock)
{
    EXPECT_EQ(Random15::SeedFromClock(0), 0u);
    EXPECT_EQ(Random15::SeedFromClock(1), 588580609u);
    EXPECT_EQ(Random15::SeedFromClock(256), 336528897u);
}

TEST(Random15, FifteenBitsAndRepeatable)
{
    Random15 a, b;
    // Equal seeds must give equal sequences, which the loop checks draw by draw. The fixed seed
    // also makes the range and mean checks below give the same outcome on each run.
    a.Seed(588580609u);
    b.Seed(588580609u);
    double sum = 0.0;
    // Each starts at the opposite end of the range, so the first draw replaces them both unless it
    // is itself an extreme.
    int low = 32767, high = 0;
    for (int i = 0; i < 100000; ++i) {
        const int r = a.Next();
        ASSERT_EQ(r, b.Next());
        low = std::min(low, r);
        high = std::max(high, r);
        sum += r;
    }
    EXPECT_GE(low, 0);
    EXPECT_LE(high, 32767);
    EXPECT_GT(high, 32700);
    EXPECT_LT(low, 60);
    EXPECT_NEAR(sum / 100000, 16383.5, 200.0);  // ~3 standard errors of a uniform mean
}

TEST_F(Rules, StartTemperature)
{
    // In adaptive mode beta starts at 10 whatever StartTemperature holds, because that setting
    // then serves as the target for the mean. In stepwise mode beta is its inverse: 1 / 2.5 = 0.4,
    // and zero gives infinity.
    struct {
        int adaptive;
        double start;
        double beta;
    } const cases[] = {{1, 2.5, 10.0}, {1, 0.0, 10.0}, {0, 2.5, 0.4}, {0, 0.0, kInf}};
    for (const auto& c : cases) {
        settings.AdaptiveTemp = c.adaptive;
        settings.StartTemperature = c.start;
        EXPECT_EQ(Make()->InverseTemp(), c.beta) << c.adaptive << " " << c.start;
    }
    // a temperature resumed before set-up stays
    CAnnealer resumed(false, dir.Wide());
    // The settings still hold the last case, stepwise with temperature zero, which would give
    // infinity. A beta of 4.0 can therefore only be the resumed one.
    resumed.SetInverseTemp(4.0);
    resumed.Setup(settings);
    EXPECT_EQ(resumed.InverseTemp(), 4.0);
}

TEST_F(Rules, LogsOnlyWithLoggingOn)
{
    Make(false);
    EXPECT_FALSE(std::filesystem::exists(dir.File("debug.txt")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("rejfile.txt")));

    test::WriteFile(dir.File("debug.txt"), "old text\n");
    test::WriteFile(dir.File("rejfile.txt"), "old text\n");
    Make(false);
    EXPECT_EQ(ReadFile(dir.File("debug.txt")), "old text\n") << "logging off leaves old files alone";
    {
        // The annealer is still alive when the files are read, so emptying them is the work of
        // construction or set-up, not of destruction.
        auto a = Make(true);
        EXPECT_EQ(ReadFile(dir.File("debug.txt")), "");
        EXPECT_EQ(ReadFile(dir.File("rejfile.txt")), "");
    }
}

// (current, trial, best before, draw or -1 for none, accepted, best after, counted)
struct Decision {
    const char* what;
    double current, trial, best;
    int draw;
    bool accepted;
    double bestAfter;
    int counted;
};

TEST_F(Rules, MetropolisDecisions)
{
    const double ln2 = std::log(2.0);
    // A draw r counts as r / 32768 * 100 percent and a trial is taken only if P is strictly
    // greater: 16383 gives 49.998 and passes against P = 50, 16384 gives exactly 50 and fails. If
    // either score is below the best, the lower of the two becomes the best and the decision is
    // neither drawn for nor counted.
    const Decision cases[] = {
        {"below the best: taken without a draw", 2.0, 0.5, 1.0, -1, true, 0.5, 0},
        {"current below the best too", 0.7, 0.9, 1.0, -1, true, 0.7, 0},
        {"better than current, not the best", 2.0, 1.5, 1.0, 32767, true, 1.0, 1},
        {"equal to current: P = 100", 2.0, 2.0, 1.0, 32767, true, 1.0, 1},
        {"P = 50 against 49.998", 1.0, 1.0 + ln2, 1.0, 16383, true, 1.0, 1},
        {"P = 50 against 50", 1.0, 1.0 + ln2, 1.0, 16384, false, 1.0, 1},
    };
    for (const Decision& d : cases) {
        auto a = Make();
        AnnealerProbe::SetBest(*a, d.best);
        if (d.draw >= 0)
            draws.push_back(d.draw);
        EXPECT_EQ(a->AcceptMetropolis(d.current, d.trial), d.accepted) << d.what;
        EXPECT_EQ(a->BestScore(), d.bestAfter) << d.what;
        EXPECT_EQ(a->DecisionCount(), d.counted) << d.what;
        // Catches a foreseen draw that was never used; the draw source itself catches one too
        // many.
        EXPECT_TRUE(draws.empty()) << d.what;
        draws.clear();
    }
}

TEST_F(Rules, MetropolisCoolingSchedule)
{
    auto a = Make();  // beta 1, cycle 3, factor 0.5
    AnnealerProbe::SetBest(*a, 0.0);
    // Beta doubles at counted decisions 3, 6 and 9, and the new value is already in place when
    // that decision returns. The best score of 0 keeps the trials at 1.0 from being new bests,
    // which would not count.
    const double expected[] = {1, 1, 2, 2, 2, 4, 4, 4, 8};
    for (double beta : expected) {
        draws.push_back(0);
        a->AcceptMetropolis(1.0, 1.0);
        EXPECT_EQ(a->InverseTemp(), beta) << "after decision " << a->DecisionCount();
    }
    // cooling stops at 1e-30
    a->SetInverseTemp(1e-30);
    // Three decisions in a row span a whole cycle, so one cooling falls due among them and would
    // otherwise double beta to 2e-30.
    for (int i = 0; i < 3; ++i) {
        draws.push_back(0);
        a->AcceptMetropolis(1.0, 1.0);
    }
    EXPECT_EQ(a->InverseTemp(), 1e-30);
}

TEST_F(Rules, InfiniteInverseTemperature)
{
    settings.StartTemperature = 0.0;
    for (int rule : {1, 2}) {
        auto a = Make();
        ASSERT_EQ(a->InverseTemp(), kInf);
        AnnealerProbe::SetBest(*a, 0.0);
        auto decide = [&](double c, double t) {
            // Draw 0 is the easiest to beat, yet a worse trial has P = 0, which is not above it,
            // and the NaN of an unchanged score compares false.
            draws.push_back(0);
            return rule == 1 ? a->AcceptMetropolis(c, t) : a->AcceptTunnelling(c, t);
        };
        EXPECT_TRUE(decide(2.0, 1.0)) << rule << ": better is taken";
        EXPECT_FALSE(decide(1.0, 2.0)) << rule << ": worse is refused";
        EXPECT_FALSE(decide(1.0, 1.0)) << rule << ": no change gives 0 times infinity";
    }
}

TEST_F(Rules, TunnellingTransforms)
{
    // With x the height above the best score, form 0 is 1 - exp(-gamma x), form 1 is sinh(gamma
    // x), and the other values tried, 2, 7 and -1, give asinh(gamma x). Fstun returns this less
    // one, so the best score itself maps to -1.
    struct {
        int form;
        double gamma, x, onePlusFstun;
    } const cases[] = {
        {0, 1.0, 0.0, 0.0},
        {0, 1.0, 1.0, 1.0 - std::exp(-1.0)},
        {0, 2.0, 0.5, 1.0 - std::exp(-1.0)},
        {1, 1.0, 0.0, 0.0},
        {1, 0.5, 2.0, std::sinh(1.0)},
        {2, 1.0, 0.0, 0.0},
        {7, 3.0, 1.0, std::asinh(3.0)},
        {-1, 0.5, 4.0, std::asinh(2.0)},
    };
    for (const auto& c : cases) {
        settings.FstunForm = c.form;
        settings.Gamma = c.gamma;
        auto a = Make();
        AnnealerProbe::SetBest(*a, 0.25);
        EXPECT_NEAR(1.0 + a->Fstun(0.25 + c.x), c.onePlusFstun, 1e-15) << c.form << " " << c.x;
    }
}

TEST_F(Rules, TunnellingWithoutLoggingCountsNothingPoor)
{
    settings.AcceptRule = 2;
    auto a = Make(false);
    AnnealerProbe::SetBest(*a, 0.0);
    // P is about 73 here (beta 1, a rise of 0.318), so the draw of 99.997 refuses the trial. With
    // logging on, such a trial would count as poor.
    draws.push_back(32767);
    EXPECT_FALSE(a->AcceptTunnelling(1.0, 3.0));
    EXPECT_EQ(AnnealerProbe::PoorTried(*a), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.File("debug.txt")));
}

TEST_F(Rules, TunnellingNewBestWritesOneRecordEach)
{
    auto a = Make(true);
    AnnealerProbe::SetBest(*a, 1.0);
    EXPECT_TRUE(a->AcceptTunnelling(1.5, 0.25));
    EXPECT_EQ(a->BestScore(), 0.25);
    EXPECT_EQ(a->DecisionCount(), 0);
    EXPECT_EQ(ReadFile(dir.File("debug.txt")), "New minimimum found - 0.25\n");
    EXPECT_EQ(ReadFile(dir.File("rejfile.txt")), "New minimimum found - 0.25\n");
}

// Counted decisions at which a temperature check runs, seen as a change of beta.
TEST_F(Rules, TemperatureCheckSchedule)
{
    // The first check comes at the first counted decision that both fills the window and is a
    // multiple of the interval: window 4 with interval 3 has to wait until 6.
    struct {
        int window, interval;
        int firstCheck;
    } const cases[] = {{4, 1, 4}, {4, 3, 6}, {1, 1, 1}, {1, 5, 5}};
    for (const auto& c : cases) {
        settings.AdaptiveTemp = 1;
        settings.CycleLength = c.window;
        settings.TempCheckInterval = c.interval;
        // Cooling multiplies beta by 0.5 / TempFactor, here 2, which makes a check easy to see.
        settings.TempFactor = 0.25;
        settings.StartTemperature = -1.0;  // every mean lies above the target: beta doubles
        auto a = Make();
        AnnealerProbe::SetBest(*a, 0.0);
        int first = 0;
        for (int n = 1; n <= 8 && first == 0; ++n) {
            draws.push_back(0);
            const double before = a->InverseTemp();
            a->AcceptTunnelling(1.0, 2.0);
            if (a->InverseTemp() != before) {
                first = n;
                EXPECT_EQ(a->InverseTemp(), 2.0 * before);
            }
        }
        EXPECT_EQ(first, c.firstCheck) << "window " << c.window << ", interval " << c.interval;
        EXPECT_LE(AnnealerProbe::WindowSize(*a), static_cast<std::size_t>(c.window));
    }
}

TEST_F(Rules, WindowMeanOfTheLastValues)
{
    settings.AdaptiveTemp = 1;
    settings.CycleLength = 1;
    // No check falls due in this test, so beta stays fixed while the window is examined.
    settings.TempCheckInterval = 1000;
    auto a = Make();
    AnnealerProbe::SetBest(*a, 0.0);
    for (double t : {2.0, 0.5, 1.0}) {
        draws.push_back(0);
        a->AcceptTunnelling(0.25, t);
        EXPECT_EQ(a->AverageFstun(), 1.0 + a->Fstun(t)) << "one value: the last trial's";
    }
    settings.CycleLength = 3;
    auto b = Make();
    AnnealerProbe::SetBest(*b, 0.0);
    const double trials[] = {2.0, 0.5, 1.0, 3.0};
    for (int n = 0; n < 4; ++n) {
        draws.push_back(0);
        b->AcceptTunnelling(0.25, trials[n]);
        if (n == 1) {
            EXPECT_EQ(b->AverageFstun(), 0.0) << "no mean while the window fills";
        }
    }
    const double mean = ((1.0 + b->Fstun(3.0)) + (1.0 + b->Fstun(1.0)) + (1.0 + b->Fstun(0.5))) / 3.0;
    EXPECT_DOUBLE_EQ(b->AverageFstun(), mean) << "the oldest value has left";
}

TEST_F(Rules, TargetDecaysEveryKthDecisionOnceFull)
{
    settings.AdaptiveTemp = 1;
    settings.CycleLength = 3;
    // The target can decay only at a decision that also runs a check. Decision 5 is a multiple of
    // the decay interval but not of 2, so the first decay waits for decision 10.
    settings.TempCheckInterval = 2;
    settings.TargetDecayInterval = 5;
    settings.TargetDecay = 0.5;
    settings.StartTemperature = 0.8;
    auto a = Make(false);
    AnnealerProbe::SetBest(*a, 0.0);
    for (int n = 1; n <= 30; ++n) {
        draws.push_back(0);
        a->AcceptTunnelling(1.0, 1.5);
        const int decays = n / 10;  // decisions 10, 20, 30: multiples of both 2 and 5
        EXPECT_EQ(a->TargetFstun(), 0.8 * std::pow(0.5, decays)) << n;
    }
    EXPECT_EQ(AnnealerProbe::PoorTried(*a), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.File("rejfile.txt")));
}

TEST_F(Rules, AdjustTemperatureFactorsAndRecords)
{
    // A mean above the target multiplies beta by 0.5 / factor; otherwise beta is multiplied by the
    // factor itself. An equal mean and NaN both take the second way, since neither compares
    // greater: 10 * 0.25 = 2.5 and 10 * 0.8 = 8.
    struct {
        double factor, mean, betaAfter;
        const char* record;
    } const cases[] = {
        {0.25, 0.9, 20.0, "Reducing Temp - 20\n"},   // T halves
        {0.25, 0.5, 2.5, "Increasing Temp - 2.5\n"}, // at the target: T quadruples
        {0.8, 0.9, 6.25, "Reducing Temp - 6.25\n"},  // 0.5 / 0.8 < 1: T rises, the text stays
        {0.8, std::nan(""), 8.0, "Increasing Temp - 8\n"},
    };
    for (const auto& c : cases) {
        settings.AdaptiveTemp = 1;
        settings.TempFactor = c.factor;
        settings.StartTemperature = 0.5;
        {
            // The annealer is destroyed at the end of this block, so its log is closed before it
            // is read.
            auto a = Make(true);
            a->AdjustTemperature(c.mean);
            EXPECT_DOUBLE_EQ(a->InverseTemp(), c.betaAfter) << c.factor << " " << c.mean;
        }
        EXPECT_EQ(ReadFile(dir.File("debug.txt")), c.record);
    }
    auto a = Make();
    a->SetInverseTemp(1e200);
    a->AdjustTemperature(1e9);
    EXPECT_EQ(a->InverseTemp(), 1e200) << "beta stops growing at 1e200";
    // The factor is still 0.8 from the last case, so without the limit this step would give
    // 8e-201.
    a->SetInverseTemp(1e-200);
    a->AdjustTemperature(-1e9);
    EXPECT_EQ(a->InverseTemp(), 1e-200) << "and stops shrinking at 1e-200";
}

// The probability record shows beta before the decision's check; the
// decision uses beta after it.
TEST_F(Rules, DecisionUsesBetaAfterTheCheck)
{
    settings.AdaptiveTemp = 1;
    settings.CycleLength = 1;
    settings.TempCheckInterval = 1;
    settings.TempFactor = 0.25;
    settings.StartTemperature = 0.01;  // the mean 1 - e^-x = 0.069 lies above it: beta 10 -> 20
    auto a = Make(true);
    AnnealerProbe::SetBest(*a, 0.0);
    // Delta E = e^-0 - e^-x for c = 0, t = x; choose P(beta 10) = 50, so P(beta 20) = 25.
    const double deltaE = std::log(2.0) / 10.0;
    const double x = -std::log(1.0 - deltaE);
    draws.push_back(32768 * 40 / 100);  // 40: under 50, above 25
    // The current score equals the best but is not below it, so this goes through the check and
    // the draw instead of being taken as a new best.
    EXPECT_FALSE(a->AcceptTunnelling(0.0, x));
    EXPECT_EQ(a->InverseTemp(), 20.0);
    const std::string log = ReadFile(dir.File("debug.txt"));
    EXPECT_NE(log.find("ProbCalcE = 50\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Temp = 0.1\n"), std::string::npos) << log;
}

// A scripted run of the adaptive tunnelling rule with logging on; the
// numbers were worked out by hand (form 0, gamma 1, window 2, check every
// decision, decay every second, factor 0.25, target 0.5 halving).
TEST_F(Rules, LogsOfAScriptedRun)
{
    settings.AdaptiveTemp = 1;
    settings.CycleLength = 2;
    settings.TempCheckInterval = 1;
    settings.TargetDecayInterval = 2;
    settings.TargetDecay = 0.5;
    settings.TempFactor = 0.25;
    settings.StartTemperature = 0.5;
    {
        auto a = Make(true);
        AnnealerProbe::SetBest(*a, 1.0);
        // Three draws serve four decisions, because the new best in the third takes none. It is
        // not counted either, so the fourth decision is logged as iteration 2.
        draws = {0, 0, 1};
        EXPECT_TRUE(a->AcceptTunnelling(1.0, 2.0));   // P = 0.18, poor, accepted
        EXPECT_TRUE(a->AcceptTunnelling(2.0, 1.5));   // window full: check, beta 20, target 0.25
        EXPECT_TRUE(a->AcceptTunnelling(1.5, 0.8));   // new best
        EXPECT_FALSE(a->AcceptTunnelling(0.8, 3.0));  // check, beta 40, P 3.6e-14 against 0.003
        EXPECT_TRUE(draws.empty());
        EXPECT_EQ(a->InverseTemp(), 40.0);
        EXPECT_EQ(a->TargetFstun(), 0.25);
    }
    // The second line of a record holds best, current and trial score. The value labelled curval
    // is one plus the transform of the trial, and the one labelled bestval that of the current
    // state: in iteration 1 they belong to 1.5 and 2. P is not capped at 100, hence 1087.55 for an
    // improvement.
    EXPECT_EQ(ReadFile(dir.File("debug.txt")),
              "Iteration - 0\n"
              "1  1  2\n"
              "fstun(curval) = 0.632121   fstun(bestval) = 0\n"
              "deltaE = 0.632121\n"
              "ProbCalcE = 0.179777\n"
              "Temp = 0.1\n"
              "Accepted\n\n"
              "Iteration - 1\n"
              "1  2  1.5\n"
              "fstun(curval) = 0.393469   fstun(bestval) = 0.632121\n"
              "deltaE = -0.238651\n"
              "ProbCalcE = 1087.55\n"
              "Temp = 0.1\n"
              "PoorSolAccPerc - 100\n\n"
              "Reducing Temp - 20\n"
              "Accepted\n\n"
              "New minimimum found - 0.8\n"
              "Iteration - 2\n"
              "0.8  0.8  3\n"
              "fstun(curval) = 0.889197   fstun(bestval) = 0\n"
              "deltaE = 0.889197\n"
              "ProbCalcE = 1.89032e-06\n"
              "Temp = 0.05\n"
              "Reducing Temp - 40\n"
              "Rejected\n\n");
    // The first line gives the percentage of poor trials accepted and the number tried. By the
    // second check the count is back at zero, and the fourth trial is not yet in it, so the last
    // line reports no refusals.
    EXPECT_EQ(ReadFile(dir.File("rejfile.txt")),
              "100   1\n"
              "decreasing average fstun = 0.25\n"
              "New minimimum found - 0.8\n"
              "All solutions accepted\n");
}

// A decision that cools decides with the cooled beta: cooling every decision
// from beta 1 to 2 turns P = 50 into 25, which a draw of 40 % refuses.
TEST_F(Rules, StepwiseCoolingBeforeTheDecision)
{
    settings.CycleLength = 1;
    settings.TempFactor = 0.5;
    settings.StartTemperature = 1.0;
    const double ln2 = std::log(2.0);
    // tunnelling, form 0, gamma 1, best 0: Delta E = e^-c - e^-t with c = 0
    const double tunnellingTrial = -std::log(1.0 - ln2);
    for (int rule : {1, 2}) {
        auto a = Make();
        AnnealerProbe::SetBest(*a, 0.0);
        // The draw is 13107 after integer division, just under 40 percent, and so lies between the
        // P of 25 after cooling and the 50 before it.
        draws.push_back(32768 * 40 / 100);
        const bool accepted = rule == 1 ? a->AcceptMetropolis(1.0, 1.0 + ln2) : a->AcceptTunnelling(0.0, tunnellingTrial);
        EXPECT_EQ(a->InverseTemp(), 2.0) << "rule " << rule;
        EXPECT_FALSE(accepted) << "rule " << rule << " decided with beta before its cooling";
        EXPECT_TRUE(draws.empty());
    }
}

// The check compares the mean with the target before that check's decay:
// mean 0.4 against the target 0.5 (not the decayed 0.25) raises T.
TEST_F(Rules, TemperatureCheckBeforeTheTargetDecays)
{
    settings.AdaptiveTemp = 1;
    settings.CycleLength = 1;
    settings.TempCheckInterval = 1;
    settings.TargetDecayInterval = 1;
    settings.TargetDecay = 0.5;
    settings.TempFactor = 0.25;
    settings.StartTemperature = 0.5;
    auto a = Make();
    AnnealerProbe::SetBest(*a, 0.0);
    draws.push_back(0);
    a->AcceptTunnelling(0.0, -std::log(0.6));  // 1 + fstun = 1 - e^-t = 0.4
    EXPECT_DOUBLE_EQ(a->AverageFstun(), 0.4);
    EXPECT_EQ(a->TargetFstun(), 0.25);
    // Compared with the decayed target of 0.25, the mean of 0.4 would have lain above it and beta
    // would have become 20 instead of 2.5.
    EXPECT_DOUBLE_EQ(a->InverseTemp(), 10.0 * 0.25) << "Increasing Temp: beta times f";
}

// One poor trial accepted of three: the share is written as 33.3333 percent.
TEST_F(Rules, PoorSolutionShareIsAFraction)
{
    settings.AdaptiveTemp = 1;
    settings.CycleLength = 1;
    settings.TempCheckInterval = 4;
    {
        auto a = Make(true);
        AnnealerProbe::SetBest(*a, 0.0);
        // The check at the fourth decision runs before that trial is counted, so the share covers
        // three trials, of which only the first, with draw 0, was accepted. Four draws are still
        // needed.
        draws = {0, 32767, 32767, 32767};
        for (int n = 0; n < 4; ++n)
            a->AcceptTunnelling(1.0, 2.0);  // P < 100 each time
        EXPECT_TRUE(draws.empty());
    }
    const std::string debug = ReadFile(dir.File("debug.txt"));
    EXPECT_NE(debug.find("PoorSolAccPerc - 33.3333\n"), std::string::npos) << debug;
    EXPECT_EQ(ReadFile(dir.File("rejfile.txt")), "33.3333   3\n");
}

TEST_F(Rules, StepwiseTunnellingLabelsAndCools)
{
    settings.CycleLength = 2;
    {
        auto a = Make(true);
        AnnealerProbe::SetBest(*a, 1.0);
        // The highest possible draw, 99.997 percent, still lies below the P of 100 that an
        // unchanged score gets.
        draws = {32767, 32767};
        EXPECT_TRUE(a->AcceptTunnelling(1.0, 1.0));  // P = 100, not poor
        EXPECT_TRUE(a->AcceptTunnelling(1.0, 1.0));
        EXPECT_EQ(a->InverseTemp(), 2.0) << "cooled at the second decision";
        EXPECT_EQ(AnnealerProbe::PoorTried(*a), 0);
    }
    const std::string log = ReadFile(dir.File("debug.txt"));
    // Iterations are numbered from zero, so this is the second decision. Under stepwise cooling
    // the label starts with "1.0+", unlike in the adaptive records.
    EXPECT_NE(log.find("Iteration - 1\n1  1  1\n1.0+fstun(curval) = 0   fstun(bestval) = 0\n"), std::string::npos)
        << log;
}

}  // namespace
}  // namespace kelvane
