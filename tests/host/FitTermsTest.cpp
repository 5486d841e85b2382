// The background and smoothness options and the best state, through the exports.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KelvaneDll.h"
#include "host/HostFixture.h"

namespace {

using kelvane::test::HostFit;
using kelvane::test::Outputs;
using kelvane::test::ReadFile;
using kelvane::test::WriteFile;

class FitTerms : public ::testing::Test {
protected:
    void TearDown() override { Cancel(); }
};

KelvaneOptions Options(int mode, double background = 0.0, double smoothness = 0.0, uint64_t seed = 11)
{
    KelvaneOptions o{};
    o.Size = sizeof o;
    o.BackgroundMode = mode;
    o.Background = background;
    o.Smoothness = smoothness;
    o.Seed = seed;
    return o;
}

// The numbers of a saved file, in order.
std::vector<double> Numbers(const std::filesystem::path& file)
{
    std::istringstream in(ReadFile(file));
    std::vector<double> values;
    for (double v; in >> v;)
        values.push_back(v);
    return values;
}

double SavedBackground(const std::filesystem::path& file)
{
    std::istringstream in(ReadFile(file));
    std::string key;
    double b = NAN;
    in >> key >> b;
    return key == "background" ? b : NAN;
}

// A curve that the starting model (every box at the film's density, fixed
// roughness, no scale) gives exactly, plus a known background: the library's
// own forward model at the data points, read from the output grid, which
// holds every data Q.
struct ModelCurve : HostFit {
    explicit ModelCurve(double background) : HostFit(60)
    {
        s.FixedRoughness = 3.0;
        s.RoughnessMovePercent = 0;
        s.FitNormFactor = 0;
        s.AcceptRule = 0;
        if (Init(&s) == nullptr) {
            ADD_FAILURE() << LastError();
            return;
        }
        Outputs out;
        out.Get();
        Cancel();
        for (std::size_t i = 0; i < q.size(); ++i) {
            std::size_t k = 0;
            while (k < out.q.size() && out.q[k] != q[i])
                ++k;
            if (k == out.q.size()) {
                ADD_FAILURE() << "no output point at Q " << q[i];
                return;
            }
            model.push_back(out.refl[k]);
            r[i] = out.refl[k] + background;
            dr[i] = 0.02 * r[i];
        }
        std::filesystem::remove(dir.File("pop.dat"));
        std::filesystem::remove(dir.File("BestSASolution.txt"));
    }
    std::vector<double> model;  // without the background
};

struct BackgroundCurve : ModelCurve {
    static constexpr double kB0 = 3e-5;
    BackgroundCurve() : ModelCurve(kB0) {}
};

TEST_F(FitTerms, BackgroundEntersTheObjectiveTheCurveAndRfDat)
{
    BackgroundCurve f;
    ASSERT_EQ(f.model.size(), f.q.size());
    struct Case {
        const char* what;
        int mode;
        double b;
        bool matches;  // the starting model plus b is the data
    } cases[] = {{"none", 0, 0.0, false}, {"fixed at b0", 2, BackgroundCurve::kB0, true}, {"fixed at 0", 2, 0.0, false}};
    for (const Case& c : cases) {
        const KelvaneOptions o = Options(c.mode, c.b);
        ASSERT_NE(InitEx(&f.s, &o), nullptr) << c.what << ": " << LastError();
        Outputs out;
        out.Get();
        double b = -7, penalty = -7;
        GetFitTerms(&b, &penalty);
        EXPECT_EQ(b, c.b) << c.what;
        EXPECT_EQ(penalty, 0.0) << c.what;
        if (c.matches) {
            // both sides sum the same doubles: only rounding is left
            EXPECT_LT(out.chi, 1e-20) << c.what;
        } else {
            EXPECT_GT(out.chi, 1.0) << c.what;
        }
        // the host's curve and rf.dat carry the background at the data points
        std::ifstream rf(f.dir.File("rf.dat"));
        std::vector<double> fileQ, fileR;
        for (double fq, fr; rf >> fq >> fr;) {
            fileQ.push_back(fq);
            fileR.push_back(fr);
        }
        ASSERT_EQ(fileQ.size(), out.q.size()) << c.what;
        for (std::size_t i = 0; i < f.q.size(); i += 7) {
            std::size_t k = 0;
            while (out.q[k] != f.q[i])
                ++k;
            EXPECT_NEAR(out.refl[k], f.model[i] + c.b, 1e-12 * out.refl[k]) << c.what << " at Q " << f.q[i];
            // rf.dat keeps six significant digits
            EXPECT_NEAR(fileR[k], f.model[i] + c.b, 5e-6 * fileR[k]) << c.what << " at Q " << f.q[i];
        }
        Cancel();
    }
}

TEST_F(FitTerms, FittedBackgroundIsRecoveredSavedAndResumed)
{
    BackgroundCurve f;
    KelvaneOptions o = Options(1);
    o.BackgroundMovePercent = 100;  // b alone moves: the boxes, already right, cannot mimic it
    ASSERT_NE(InitEx(&f.s, &o), nullptr) << LastError();
    double b = -7;
    GetFitTerms(&b, nullptr);
    EXPECT_DOUBLE_EQ(b, std::sqrt(1e-12 * 1e-2)) << "the default start: the geometric mean of the bounds";
    Start(1500);
    Outputs out;
    ASSERT_EQ(out.WaitForEnd(1500), 1499);
    Cancel();
    GetFitTerms(&b, nullptr);  // no fit: nothing written
    const double saved = SavedBackground(f.dir.File("pop-background.dat"));
    EXPECT_NEAR(saved, BackgroundCurve::kB0, 0.02 * BackgroundCurve::kB0) << "from 1e-7, 2.5 decades away";
    EXPECT_LT(out.chi, 1e-2);
    // pop.dat keeps its format: the five globals and N + 2 densities
    EXPECT_EQ(Numbers(f.dir.File("pop.dat")).size(), static_cast<std::size_t>(5 + f.s.BoxCount + 2));

    // A resumed fit starts from the saved background.
    ASSERT_NE(InitEx(&f.s, &o), nullptr) << LastError();
    GetFitTerms(&b, nullptr);
    EXPECT_EQ(b, saved);
    Cancel();
    // A fixed background is the option's, whatever the folder holds.
    o = Options(2, 1e-6);
    ASSERT_NE(InitEx(&f.s, &o), nullptr) << LastError();
    GetFitTerms(&b, nullptr);
    EXPECT_EQ(b, 1e-6);
    Cancel();
    // A damaged saved background rejects its saved state with it: both go aside, and the
    // fit starts from the option's value.
    const std::string before = ReadFile(f.dir.File("pop.dat"));
    const std::string state = ReadFile(f.dir.File("saved-state.txt"));
    const std::regex popEntry("(pop\\.dat [0-9a-f]{16} iterations [0-9]+) background [^ \n]+");
    ASSERT_TRUE(std::regex_search(state, popEntry)) << state;
    const char* damaged[] = {"$1", "$1 background -1", "$1 background 1e-5 7", "$1 background nan"};
    for (const char* bad : damaged) {
        WriteFile(f.dir.File("pop.dat"), before);
        WriteFile(f.dir.File("saved-state.txt"), std::regex_replace(state, popEntry, bad));
        o = Options(1, 2e-6);
        ASSERT_NE(InitEx(&f.s, &o), nullptr) << LastError();
        EXPECT_NE(std::string(LastError()).find("saved-state.txt"), std::string::npos) << bad << ": " << LastError();
        GetFitTerms(&b, nullptr);
        EXPECT_EQ(b, 2e-6) << bad;
        Cancel();
    }
    EXPECT_EQ(kelvane::test::FilesStartingWith(f.dir.Path(), "saved-state.txt.rejected-").size(), std::size(damaged));
}

// A fitted substrate: found from a start 0.17 below it, the profile handed
// out relative to the fitted one, saved in pop.dat's last line and resumed.
TEST_F(FitTerms, FittedSubstrateIsRecoveredSavedAndResumed)
{
    ModelCurve f(0.0);
    const double truth = f.s.SubstrateSLD;
    f.s.SubstrateSLD = truth - 0.17;
    KelvaneOptions o = Options(0);
    o.SubstrateMode = 1;
    o.SubstrateLower = truth - 0.5;
    o.SubstrateUpper = truth + 0.5;
    o.SubstrateMovePercent = 100;  // the substrate alone moves: the boxes, already right, cannot mimic it
    ASSERT_NE(InitEx(&f.s, &o), nullptr) << LastError();
    double substrate = -7;
    EXPECT_EQ(KelvaneGetSubstrate(nullptr, nullptr), -1);
    ASSERT_EQ(KelvaneGetSubstrate(&substrate, nullptr), 0);
    EXPECT_NEAR(substrate, f.s.SubstrateSLD, 1e-6) << "the start";
    Start(800);
    Outputs out;
    ASSERT_EQ(out.WaitForEnd(800), 799);
    ASSERT_EQ(KelvaneGetSubstrate(&substrate, nullptr), 0);
    // the curve turns on it at the 1e-3 level at the edge: the search finds it to a few 1e-4
    EXPECT_NEAR(substrate, truth, 2e-3);
    EXPECT_LT(out.chi, 1e-3);
    // the densities are relative to the fitted substrate: the deepest point reads 1
    EXPECT_NEAR(out.density.back(), 1.0, 1e-6);
    // the first box, still at FilmSLD, in SLD through the fitted substrate
    std::size_t inFilm = 0;
    while (inFilm < out.depth.size() && out.depth[inFilm] < f.s.LeftOffset + 0.5 * f.s.FilmLength)
        ++inFilm;
    EXPECT_NEAR(out.density[inFilm] * substrate, f.s.FilmSLD, 1e-3);
    Cancel();
    const std::vector<double> saved = Numbers(f.dir.File("pop.dat"));
    ASSERT_EQ(saved.size(), static_cast<std::size_t>(5 + f.s.BoxCount + 2)) << "pop.dat keeps its format";
    EXPECT_NEAR(saved.back() * f.s.FilmSLD, substrate, 1e-5);

    // Resumed: the saved substrate, inside the bounds of this run; a narrower range holds it at its bound.
    ASSERT_NE(InitEx(&f.s, &o), nullptr) << LastError();
    double resumed = -7;
    KelvaneGetSubstrate(&resumed, nullptr);
    EXPECT_NEAR(resumed, substrate, 1e-5);
    Cancel();
    o.SubstrateLower = truth - 0.5;
    o.SubstrateUpper = truth - 0.1;
    ASSERT_NE(InitEx(&f.s, &o), nullptr) << LastError();
    KelvaneGetSubstrate(&resumed, nullptr);
    EXPECT_NEAR(resumed, truth - 0.1, 1e-5);
    Cancel();
    // Held, the substrate is what the saved file brings (no run since wrote it), as before the option.
    o = Options(0);
    ASSERT_NE(InitEx(&f.s, &o), nullptr) << LastError();
    KelvaneGetSubstrate(&resumed, nullptr);
    EXPECT_NEAR(resumed, substrate, 1e-5);
    Cancel();
}

// The search scores data + penalty; the host sees the data's figures and
// the penalty apart.
TEST_F(FitTerms, SmoothnessPenaltyIsReportedApart)
{
    const double lambda = 0.05;
    auto run = [](double smoothness, double& penalty, double& fom, double& best, std::vector<double>& saved) {
        HostFit f;
        f.s.AcceptRule = 0;
        const KelvaneOptions o = Options(0, 0.0, smoothness);
        if (InitEx(&f.s, &o) == nullptr) {
            ADD_FAILURE() << LastError();
            return;
        }
        Start(800);
        Outputs out;
        EXPECT_EQ(out.WaitForEnd(800), 799);
        GetFitTerms(nullptr, &penalty);
        int sign;
        double t;
        SAparams(&best, &t, &sign);
        fom = out.fom;
        Cancel();
        saved = Numbers(f.dir.File("pop.dat"));
        saved = std::vector<double>(saved.begin() + 6, saved.end() - 1);  // the box densities
    };
    double penalty = -7, fom = -7, best = -7;
    std::vector<double> boxes;
    run(lambda, penalty, fom, best, boxes);
    ASSERT_EQ(boxes.size(), 10u);
    EXPECT_GT(penalty, 0.0);
    // greedy: the best state is the current one, scored as data plus penalty
    EXPECT_NEAR(best, fom + penalty, 1e-12 * best);
    // lambda times the squared SLD steps (densities times FilmSLD 3) of pop.dat, whose
    // six significant digits leave about 1e-3 of the penalty uncertain
    double sum = 0;
    for (std::size_t i = 1; i < boxes.size(); ++i)
        sum += (boxes[i] - boxes[i - 1]) * 3.0 * (boxes[i] - boxes[i - 1]) * 3.0;
    EXPECT_NEAR(penalty, lambda * sum, 1e-2 * penalty);

    double free = -7;
    std::vector<double> freeBoxes;
    run(0.0, free, fom, best, freeBoxes);
    EXPECT_EQ(free, 0.0);
    double freeSum = 0;
    for (std::size_t i = 1; i < freeBoxes.size(); ++i)
        freeSum += (freeBoxes[i] - freeBoxes[i - 1]) * 3.0 * (freeBoxes[i] - freeBoxes[i - 1]) * 3.0;
    EXPECT_LT(sum, freeSum) << "the term smooths the profile";
}

TEST_F(FitTerms, BestDataIsTheBestStateFound)
{
    HostFit f;  // the tunnelling rule, which leaves the best state behind
    const KelvaneOptions o = Options(0);
    ASSERT_NE(InitEx(&f.s, &o), nullptr) << LastError();
    Outputs start, startBest;
    start.Get();
    EXPECT_EQ(startBest.GetBest(), -1) << "before any run: the starting state";
    EXPECT_EQ(startBest.fom, start.fom);
    EXPECT_EQ(startBest.refl, start.refl);
    EXPECT_EQ(startBest.background, 0.0);

    Start(3000);
    Outputs last, best;
    ASSERT_EQ(last.WaitForEnd(3000), 2999);
    const int found = best.GetBest();
    EXPECT_GE(found, 0);
    EXPECT_LE(found, 2999);
    double bestScore, t;
    int sign;
    SAparams(&bestScore, &t, &sign);
    EXPECT_EQ(best.fom, bestScore) << "without a penalty the score is the figure of merit";
    EXPECT_LE(best.fom, last.fom);
    EXPECT_LT(best.fom, start.fom);
    // its curve is that of its own state: scored again it gives its figures
    double fom = 0;
    for (std::size_t i = 0; i < f.q.size(); ++i) {
        std::size_t k = 0;
        while (best.q[k] != f.q[i])
            ++k;
        const double d = std::log(f.r[i]) - std::log(best.refl[k]);
        fom += d * d;
    }
    EXPECT_NEAR(fom / (f.q.size() + 1), best.fom, 1e-9 * best.fom);
}

TEST_F(FitTerms, OptionsOutOfRangeAreRefused)
{
    HostFit f;
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        int mode;
        double b, lower, upper, smoothness;
        int percent;
        const char* refusal;  // null: accepted
    } cases[] = {
        {"fitted, defaults", 1, 0, 0, 0, 0, 0, nullptr},
        {"fitted, own bounds and start", 1, 1e-6, 1e-8, 1e-4, 0.1, 20, nullptr},
        {"mode 3", 3, 0, 0, 0, 0, 0, "BackgroundMode"},
        {"negative background", 2, -1e-6, 0, 0, 0, 0, "Background is"},
        {"infinite background", 2, inf, 0, 0, 0, 0, "Background is"},
        {"one bound only", 1, 0, 1e-8, 0, 0, 0, "BackgroundLower"},
        {"bounds reversed", 1, 0, 1e-4, 1e-8, 0, 0, "BackgroundLower"},
        {"start outside its bounds", 1, 1e-3, 1e-8, 1e-4, 0, 0, "outside its bounds"},
        {"negative smoothness", 0, 0, 0, 0, -1, 0, "Smoothness"},
        {"NaN smoothness", 0, 0, 0, 0, NAN, 0, "Smoothness"},
        {"share above 100", 1, 0, 0, 0, 0, 101, "BackgroundMovePercent"},
    };
    for (const Case& c : cases) {
        KelvaneOptions o = Options(c.mode, c.b, c.smoothness);
        o.BackgroundLower = c.lower;
        o.BackgroundUpper = c.upper;
        o.BackgroundMovePercent = c.percent;
        kelvane::test::ExpectInitEx(f.s, &o, c.refusal, c.what);
        Cancel();
    }
    // the fitted substrate (SubstrateSLD 2.07): bounds about the start, clear of 0
    struct SubstrateCase {
        const char* what;
        int mode, percent;
        double lower, upper;
        const char* refusal;
    } substrateCases[] = {
        {"fitted", 1, 0, 1.5, 2.5, nullptr},
        {"fitted, own share", 1, 30, 1.5, 2.5, nullptr},
        {"mode 2", 2, 0, 1.5, 2.5, "SubstrateMode"},
        {"held with bounds", 0, 0, 1.5, 2.5, "with SubstrateMode 0"},
        {"no bounds", 1, 0, 0, 0, "SubstrateLower"},
        {"bounds reversed", 1, 0, 2.5, 1.5, "SubstrateLower"},
        {"NaN bound", 1, 0, NAN, 2.5, "SubstrateLower"},
        {"start outside", 1, 0, 2.1, 2.5, "strictly inside"},
        {"bounds take in 0", 1, 0, -1.0, 2.5, "strictly inside"},
        {"share above 100", 1, 101, 1.5, 2.5, "SubstrateMovePercent"},
    };
    for (const SubstrateCase& c : substrateCases) {
        KelvaneOptions o = Options(0);
        o.SubstrateMode = c.mode;
        o.SubstrateMovePercent = c.percent;
        o.SubstrateLower = c.lower;
        o.SubstrateUpper = c.upper;
        kelvane::test::ExpectInitEx(f.s, &o, c.refusal, c.what);
        Cancel();
    }
}

// The same seed repeats a fit with a fitted background and a penalty bit for
// bit, files included; another seed does not.
TEST_F(FitTerms, SeedRepeatsBackgroundAndPenalty)
{
    auto run = [](uint64_t seed) {
        HostFit f;
        const KelvaneOptions o = Options(1, 0.0, 0.01, seed);
        std::string files;
        if (InitEx(&f.s, &o) == nullptr) {
            ADD_FAILURE() << LastError();
            return files;
        }
        Start(700);
        Outputs out;
        EXPECT_EQ(out.WaitForEnd(700), 699);
        Cancel();
        for (const char* name : {"pop.dat", "pop-background.dat", "BestSASolution.txt", "rf.dat", "rho.dat"})
            files += ReadFile(f.dir.File(name)) + "|";
        return files;
    };
    const std::string a = run(5);
    EXPECT_NE(a.find("background "), std::string::npos);
    EXPECT_EQ(a, run(5));
    EXPECT_NE(a, run(6));
}

}  // namespace
