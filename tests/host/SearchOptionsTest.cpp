// The search's options through the exports: the chi-square objective, the
// collective moves and the replicas of parallel tempering.
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KelvaneDll.h"
#include "host/HostFixture.h"

namespace {

using kelvane::test::HostFit;
using kelvane::test::Outputs;
using kelvane::test::ReadFile;

class SearchOptions : public ::testing::Test {
protected:
    void TearDown() override { Cancel(); }
};

KelvaneOptions Search(int replicas, int objective = 1, uint64_t seed = 5)
{
    KelvaneOptions o{};
    o.Size = sizeof o;
    o.Seed = seed;
    o.FastScoring = 1;
    o.Objective = objective;
    o.Replicas = replicas;
    o.RunMovePercent = 10;
    o.LevelMovePercent = 5;
    o.GradientMovePercent = 5;
    o.ExchangeInterval = 10;
    return o;
}

// Runs `iterations` and answers the run folder's files, joined.
std::string RunAndRead(HostFit& f, const KelvaneOptions& o, int iterations, const std::vector<const char*>& names)
{
    if (InitEx(&f.s, &o) == nullptr) {
        ADD_FAILURE() << LastError();
        return {};
    }
    Start(iterations);
    Outputs out;
    EXPECT_EQ(out.WaitForEnd(iterations), iterations - 1);
    Cancel();
    std::string files;
    for (const char* name : names)
        files += std::string(name) + ":" + ReadFile(f.dir.File(name)) + "|";
    return files;
}

TEST_F(SearchOptions, OptionsOutOfRangeAreRefused)
{
    HostFit f;
    const struct {
        const char* what;
        int objective, replicas, run, level, ramp, interval;
        const char* refusal;  // null: accepted
    } cases[] = {
        {"chi-square, replicas and every move", 1, 4, 30, 30, 40, 7, nullptr},
        {"objective 2", 2, 0, 0, 0, 0, 0, "Objective"},
        {"negative replicas", 0, -1, 0, 0, 0, 0, "Replicas"},
        {"65 replicas", 0, 65, 0, 0, 0, 0, "Replicas"},
        {"a negative share", 0, 0, -1, 0, 0, 0, "RunMovePercent"},
        {"shares above 100 together", 0, 0, 40, 40, 21, 0, "together at most 100"},
        {"negative interval", 0, 2, 0, 0, 0, -1, "ExchangeInterval"},
        {"sampling", 1, 0, 0, 0, 0, 0, nullptr},
        {"sampling 2", 1, 0, 0, 0, 0, 0, "Sample is 2"},
        {"sampling the figure of merit", 0, 0, 0, 0, 0, 0, "needs Objective 1"},
        {"sampling with replicas", 1, 2, 0, 0, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        KelvaneOptions o = Search(c.replicas, c.objective);
        o.Sample = std::string(c.what).rfind("sampling", 0) == 0 ? (std::string(c.what) == "sampling 2" ? 2 : 1) : 0;
        o.RunMovePercent = c.run;
        o.LevelMovePercent = c.level;
        o.GradientMovePercent = c.ramp;
        o.ExchangeInterval = c.interval;
        kelvane::test::ExpectInitEx(f.s, &o, c.refusal, c.what);
        Cancel();
    }
}

// The search minimises the figure the host is shown: the best state's figure
// of merit is its chi-square per point, computed by the textbook sum here.
TEST_F(SearchOptions, ChiSquareObjectiveIsTheReportedChiSquare)
{
    HostFit f;
    f.s.AcceptRule = 0;
    KelvaneOptions o = Search(0);
    o.FastScoring = 0;  // the search's figures are then the kernels', to the bit
    ASSERT_NE(InitEx(&f.s, &o), nullptr) << LastError();
    Start(300);
    Outputs out;
    ASSERT_EQ(out.WaitForEnd(300), 299);
    out.GetBest();
    EXPECT_EQ(out.fom, out.chi);
    double best = 0;
    SAparams(&best, nullptr, nullptr);
    EXPECT_EQ(best, out.chi);
    // the output grid holds every data Q: the textbook chi-square of the served curve
    double sum = 0;
    for (std::size_t i = 0; i < f.q.size(); ++i)
        for (std::size_t k = 0; k < out.q.size(); ++k)
            if (out.q[k] == f.q[i]) {
                const double d = (f.r[i] - out.refl[k]) / f.dr[i];
                sum += d * d;
            }
    EXPECT_NEAR(out.chi, sum / f.q.size(), 1e-9 * out.chi);
}

// Sampling. On data made from the model's own curve with 5 % noise, a chain
// at the temperature of the likelihood exp(-chi^2 / 2), started from the
// minimum, sits above it by about the number of parameters the data fix
// (chi^2 of all N points: a minimiser stays at 0, a chain at the per-point
// temperature wanders hundreds above), and a resume continues the chain's
// current state, not its best.
TEST_F(SearchOptions, SamplingRunsAChainAtTheDataTemperatureAndResumesWhereItWas)
{
    HostFit f;
    const double n = static_cast<double>(f.q.size());
    f.s.AcceptRule = 0;
    KelvaneOptions o = Search(0);
    auto run = [&](int iterations) {
        Start(iterations);
        Outputs out;
        EXPECT_EQ(out.WaitForEnd(iterations), iterations - 1);
        return out;
    };
    ASSERT_NE(InitEx(&f.s, &o), nullptr) << LastError();
    Outputs truth = run(2000);
    truth.GetBest();
    Cancel();
    std::mt19937 gen(3);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (std::size_t i = 0; i < f.q.size(); ++i)
        for (std::size_t k = 0; k < truth.q.size(); ++k)
            if (truth.q[k] == f.q[i]) {
                f.dr[i] = 0.05 * truth.refl[k];
                f.r[i] = truth.refl[k] + f.dr[i] * noise(gen);
            }
    ASSERT_NE(InitEx(&f.s, &o), nullptr) << LastError();  // from the truth down to the minimum
    run(2000);
    Cancel();

    o.Sample = 1;
    ASSERT_NE(InitEx(&f.s, &o), nullptr) << LastError();
    double temperature = 0;
    SAparams(nullptr, &temperature, nullptr);
    EXPECT_NEAR(temperature, 2.0 / n, 1e-15);
    std::vector<double> chi;
    for (int block = 0; block < 45; ++block)
        chi.push_back(n * run(100).chi);
    double best = 0;
    SAparams(&best, nullptr, nullptr);
    double above = 0;
    for (std::size_t b = 15; b < chi.size(); ++b)  // past a burn-in
        above += (chi[b] - n * best) / static_cast<double>(chi.size() - 15);
    EXPECT_GT(above, 1.0);
    EXPECT_LT(above, 25.0) << "10 boxes and a roughness: at most 11 parameters the data fix";
    Outputs last;
    last.Get();
    const double current = last.chi;
    ASSERT_GT(std::fabs(current - best), 1e-3 * best) << "the chain must have left its best state";
    Cancel();

    ASSERT_NE(InitEx(&f.s, &o), nullptr) << LastError();
    Outputs resumed;
    resumed.Get();
    EXPECT_NEAR(resumed.chi, current, 1e-4 * current) << "resumed from the best instead of the chain";
    Cancel();

    // tempered: the chain at the likelihood's temperature, the replicas above it at the
    // ladder's, fixed, exchanging with it; the chain stays near the minimum
    o.Replicas = 4;
    o.ExchangeInterval = 10;
    ASSERT_NE(InitEx(&f.s, &o), nullptr) << LastError();
    std::vector<double> tempered;
    for (int block = 0; block < 20; ++block)
        tempered.push_back(n * run(100).chi);
    const double rho = 1.0 + 2.0 / std::sqrt(11.0);  // 10 boxes and the roughness
    double score = 0, t = 0, rate = 0;
    for (int r = 0; r < 4; ++r) {
        ASSERT_EQ(GetReplicaFigures(r, &score, &t, &rate), 4);
        EXPECT_NEAR(t, 2.0 / n * std::pow(rho, r), 1e-12 * t) << r;
        if (r < 3) {
            EXPECT_GT(rate, 0.1) << "neighbours " << r << " and " << r + 1 << " must exchange";
        }
    }
    // exchanges must not heat the chain: it sits above the minimum as the single chain did
    SAparams(&best, nullptr, nullptr);
    double aboveTempered = 0;
    for (std::size_t b = 5; b < tempered.size(); ++b)
        aboveTempered += (tempered[b] - n * best) / static_cast<double>(tempered.size() - 5);
    EXPECT_GT(aboveTempered, 1.0);
    EXPECT_LT(aboveTempered, 25.0) << "the single chain sat " << above << " above it";
    Cancel();

    // kept states closer than the exchange interval: the replicas still exchange
    ASSERT_NE(InitEx(&f.s, &o), nullptr) << LastError();
    for (int kept = 0; kept < 60; ++kept)
        run(3);
    for (int r = 0; r < 3; ++r) {
        ASSERT_EQ(GetReplicaFigures(r, &score, &t, &rate), 4);
        EXPECT_GT(rate, 0.1) << "runs of 3 iterations, exchanges every 10: neighbours " << r << " and " << r + 1;
    }
}

// One replica is the single chain, to the bit; with replicas the same seed
// repeats every file, the replicas' included, and each replica's figures say
// where it stands.
TEST_F(SearchOptions, ReplicasRepeatBitForBitAndReportTheirFigures)
{
    const std::vector<const char*> single = {"pop.dat", "BestSASolution.txt", "rf.dat", "rho.dat"};
    {
        HostFit a, b;
        EXPECT_EQ(RunAndRead(a, Search(0), 200, single), RunAndRead(b, Search(1), 200, single));
    }
    const std::vector<const char*> files = {"pop.dat", "pop-replica1.dat", "pop-replica2.dat", "BestSASolution.txt",
                                            "rf.dat", "rho.dat"};
    HostFit a, b;
    a.s.AcceptRule = b.s.AcceptRule = 0;
    const std::string first = RunAndRead(a, Search(3), 400, files);
    EXPECT_EQ(first, RunAndRead(b, Search(3), 400, files));

    const KelvaneOptions again = Search(3);
    ASSERT_NE(InitEx(&a.s, &again), nullptr) << LastError();  // resumes all three
    double score[3], temperature[3], rate[3];
    for (int r = 0; r < 3; ++r)
        EXPECT_EQ(GetReplicaFigures(r, &score[r], &temperature[r], &rate[r]), 3);
    EXPECT_EQ(GetReplicaFigures(3, score, nullptr, nullptr), 0);
    EXPECT_EQ(temperature[0], 0.0) << "a greedy replica 0";
    EXPECT_GT(temperature[1], 0.0);
    EXPECT_NEAR(temperature[2], 2 * temperature[1], 1e-12 * temperature[2]) << "the ladder doubles";
    EXPECT_EQ(rate[2], -1.0) << "the hottest has no hotter neighbour";
    double best = 0;
    SAparams(&best, nullptr, nullptr);
    EXPECT_EQ(score[0], best);
    // the replicas resumed their saved states: scores of the saved (six-digit) values,
    // not of new starts drawn over the whole range
    for (int r = 1; r < 3; ++r)
        EXPECT_LT(score[r], 50 * best) << r;
}

}  // namespace
