// The run files of a fit, written and read by the controller.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/FitController.h"
#include "host/HostFixture.h"
#include "host/SettingsCheck.h"

namespace kelvane {
namespace {

using test::FilesStartingWith;
using test::HostFit;
using test::Lines;
using test::ReadFile;
using test::WriteFile;

// CheckSettings runs before the constructor, the order the tests rely on. EXPECT does not end the
// function, so refused settings fail the test but a controller is still built; an ASSERT could not
// stand here, because the function returns a value.
std::unique_ptr<CFitController> Build(const HostFit& f)
{
    EXPECT_EQ(CheckSettings(&f.s), "");
    return std::make_unique<CFitController>(f.s);
}

TEST(SavedParameters, TwoBoxExample)
{
    HostFit f;
    f.s.BoxCount = 2;
    f.s.FixedRoughness = 2.5;
    const std::string example = "2.5 0 0.1 1 0.05\n0\n1.02346\n0.998\n2\n";
    WriteFile(f.dir.File("pop.dat"), example);
    auto c = Build(f);
    c->SaveParameters(f.dir.Wide() + L"/again.dat");
    EXPECT_EQ(ReadFile(f.dir.File("again.dat")), example);
}

TEST(SavedParameters, FortyBoxesAndAbsorption)
{
    HostFit f;
    f.s.BoxCount = 40;
    f.s.UseAbsorption = 1;
    f.s.FilmAbsorption = 2e-7;
    auto c = Build(f);
    ASSERT_EQ(c->Params().SetAbsorptionFactor(1.5f), 0);
    c->SaveParameters(c->PopPath());
    const auto lines = Lines(ReadFile(f.dir.File("pop.dat")));
    // 1 line of fit values, 1 line of 0, 40 boxes and 1 substrate make 43, so the substrate is at
    // index 42.
    ASSERT_EQ(lines.size(), 43u);
    // Five numbers with exactly four spaces: one separator between neighbours and none at the end
    // of the line.
    EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), ' '), 4);
    std::istringstream first(lines[0]);
    double roughness, absorption, temperature, norm, target;
    first >> roughness >> absorption >> temperature >> norm >> target;
    EXPECT_EQ(roughness, 2.0);
    EXPECT_NEAR(absorption, 3e-7, 3e-7 * 1e-6);
    EXPECT_NE(lines[0].find("e-07"), std::string::npos) << lines[0];
    EXPECT_EQ(temperature, 0.1);  // adaptive start
    EXPECT_EQ(norm, 1.0);
    EXPECT_EQ(target, 0.5);
    EXPECT_EQ(lines[1], "0");
    EXPECT_EQ(lines[2], "1");
    EXPECT_EQ(lines[42], "0.69");
}

// One folder content and what the controller must start from. An empty `best` means that no
// best-solution file is written; an empty `pop` means no pop.dat, except in the case named
// "empty". `firstBox` and `temperature` are the expected start values, those of the settings when
// `accepted` is false.
struct ResumeCase {
    const char* what;
    std::string pop, best;
    bool accepted;
    double firstBox, temperature;
};

// A controller of three boxes, fitted roughness, adaptive search: start
// values box 1.0, roughness 2, temperature 0.1.
TEST(Resume, WhichFilesAreTaken)
{
    // The two files differ in roughness, temperature, target and first box, so each value checked
    // below tells which file it came from: 1.5 at temperature 0.25 is pop.dat, 0.75 at 0.5 is the
    // best solution.
    const std::string good = "3.25 0 0.25 1 0.05\n0\n1.5\n0.5\n1.25\n2\n";
    const std::string other = "4 0 0.5 1 0.02\n0\n0.75\n0.5\n1.25\n2\n";
    const ResumeCase cases[] = {
        {"complete", good, "", true, 1.5, 0.25},
        {"trailing whitespace", "3.25 0 0.25 1 0.05\n0\n1.5\n0.5\n1.25\n2\n\n  \n", "", true, 1.5, 0.25},
        {"any whitespace between numbers", "3.25 0\t0.25 1\n0.05 0 1.5 0.5 1.25 2", "", true, 1.5, 0.25},
        {"one box more", "3.25 0 0.25 1 0.05\n0\n1.5\n0.5\n1.25\n1\n2\n", "", false, 1.0, 0.1},
        {"one box less", "3.25 0 0.25 1 0.05\n0\n1.5\n0.5\n2\n", "", false, 1.0, 0.1},
        {"empty", "", "", false, 1.0, 0.1},
        {"four numbers on line 1", "3.25 0 0.25 1\n0\n1.5\n0.5\n1.25\n2\n", "", false, 1.0, 0.1},
        {"trailing text", good + "end\n", "", false, 1.0, 0.1},
        {"not a number", "3.25 0 0.25 1 0.05\n0\n1.5\nhalf\n1.25\n2\n", "", false, 1.0, 0.1},
        {"best solution takes precedence", good, other, true, 0.75, 0.5},
        {"malformed best solution ignored", good, "4 0 0.5 1 0.02\n0\n0.75\n", true, 1.5, 0.25},
        {"no pop.dat: no best solution either", "", other, false, 1.0, 0.1},
    };
    for (const ResumeCase& c : cases) {
        HostFit f;
        f.s.BoxCount = 3;
        // An empty string stands both for a pop.dat of no bytes and for no pop.dat at all; the
        // case's name decides. The std::string makes this a comparison of text, not of two
        // pointers.
        if (!c.pop.empty() || c.what == std::string("empty"))
            WriteFile(f.dir.File("pop.dat"), c.pop);
        if (!c.best.empty())
            WriteFile(f.dir.File("BestSASolution.txt"), c.best);
        auto ctl = Build(f);
        EXPECT_EQ(ctl->Params().GetValue(0), static_cast<float>(c.firstBox)) << c.what;
        // The annealer keeps the inverse of the temperature, so a saved 0.25 is held as 4 and is
        // turned back here.
        EXPECT_DOUBLE_EQ(1.0 / ctl->Annealer().InverseTemp(), c.temperature) << c.what;
        // The length tells a whole best-solution file from the malformed one: `other` has 33
        // characters, the cut one 22. Above 30 the values of `other` are expected (4 and 0.02),
        // otherwise those of pop.dat (3.25 and 0.05), and without an accepted file those of the
        // settings (2 and 0.5). A new case must keep to this limit.
        EXPECT_EQ(ctl->Params().GetRoughness(), c.accepted ? (c.best.size() > 30 ? 4.0f : 3.25f) : 2.0f) << c.what;
        EXPECT_EQ(ctl->Annealer().TargetFstun(), c.accepted ? (c.best.size() > 30 ? 0.02 : 0.05) : 0.5) << c.what;
    }
}

// One damaged pop.dat and the pieces of text that must all appear in the reported problem.
struct UnreadableCase {
    const char* what;
    std::string pop;
    std::vector<const char*> mentions;
};

// A file with any value the resume step refuses is refused whole: none of
// its values is taken, the problem names the line, and the file is moved
// aside (BestSASolution.txt with it) with its content as it was.
TEST(Resume, UnreadableFilesAreRefusedWhole)
{
    const std::string head = "3.25 0 0.25 1 0.05\n0\n1.5\n";
    // Three boxes need 5 + 1 + 3 + 1 = 10 numbers, four need 11. Eleven numbers one to a line
    // after the first read as a fit of 4 boxes; with two of them sharing a line the file counts as
    // damaged. 1e39 fits a double but not a float, 1e999 neither. The binary case passes its
    // length of 10 so that the closing zero bytes are kept, and splits the literal so that the E
    // does not join the hex escape.
    const UnreadableCase cases[] = {
        {"box on the upper bound", head + "1000\n1.25\n2\n", {"line 4", "box 2", "bound"}},
        {"box on the lower bound", head + "-1000\n1.25\n2\n", {"line 4", "bound"}},
        {"box past the upper bound", head + "2000\n1.25\n2\n", {"line 4", "box 2", "past a bound"}},
        {"box past the lower bound", head + "-2000\n1.25\n2\n", {"line 4", "past a bound"}},
        {"roughness -3", "-3 0 0.25 1 0.05\n0\n1.5\n0.5\n1.25\n2\n", {"line 1", "roughness -3"}},
        {"roughness 0", "0 0 0.25 1 0.05\n0\n1.5\n0.5\n1.25\n2\n", {"line 1", "roughness 0"}},
        {"roughness past the bound", "1500 0 0.25 1 0.05\n0\n1.5\n0.5\n1.25\n2\n", {"line 1", "1000"}},
        {"nan density", head + "nan\n1.25\n2\n", {"line 4 is not a number (\"nan\")"}},
        {"density past a float", head + "1e39\n1.25\n2\n", {"line 4", "float"}},
        {"number past a double", head + "1e999\n1.25\n2\n", {"line 4", "double"}},
        {"empty", "", {"the file is empty"}},
        {"blank", "\n \n", {"holds no number"}},
        {"binary", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10), {"line 1 is not a number"}},
        {"truncated", "3.25 0 0.2", {"holds 3 numbers", "3 boxes has 10"}},
        {"one box more", head + "0.5\n1.25\n1\n2\n", {"holds a fit of 4 boxes, this fit has 3"}},
        {"one box more, cut", head + "0.5\n1.25 1\n2\n", {"is damaged", "holds 11 numbers"}},
        {"trailing text", head + "0.5\n1.25\n2\nend\n", {"line 7 is not a number (\"end\")"}},
    };
    for (const UnreadableCase& c : cases) {
        HostFit f;
        f.s.BoxCount = 3;
        WriteFile(f.dir.File("pop.dat"), c.pop);
        // This file is well formed by itself. It shows that a refused pop.dat also rules out the
        // best solution: a first box of 0.75 below would mean it had been used.
        WriteFile(f.dir.File("BestSASolution.txt"), "4 0 0.5 1 0.02\n0\n0.75\n0.5\n1.25\n2\n");
        auto ctl = Build(f);
        EXPECT_EQ(ctl->Params().GetValue(0), 1.0f) << c.what;
        // Box 2 is checked as well as box 1, because in many cases box 1 is readable and the bad
        // value only comes after it.
        EXPECT_EQ(ctl->Params().GetValue(1), 1.0f) << c.what;
        EXPECT_EQ(ctl->Params().GetRoughness(), 2.0f) << c.what;
        EXPECT_DOUBLE_EQ(1.0 / ctl->Annealer().InverseTemp(), 0.1) << c.what;
        EXPECT_EQ(ctl->Annealer().TargetFstun(), 0.5) << c.what;
        unsigned seen = 0;
        std::string problem;
        EXPECT_TRUE(ctl->TakeProblem(seen, problem)) << c.what;
        for (const char* m : c.mentions)
            EXPECT_NE(problem.find(m), std::string::npos) << c.what << ": " << problem;
        EXPECT_NE(problem.find("starts from the settings"), std::string::npos) << c.what << ": " << problem;
        EXPECT_FALSE(std::filesystem::exists(f.dir.File("pop.dat"))) << c.what;
        // Only the start of the new name is fixed, hence the search by prefix. The ASSERT on the
        // count protects the access to aside[0].
        const auto aside = FilesStartingWith(f.dir.Path(), "pop.dat.rejected-");
        ASSERT_EQ(aside.size(), 1u) << c.what;
        EXPECT_EQ(ReadFile(aside[0]), c.pop) << c.what;
        EXPECT_EQ(FilesStartingWith(f.dir.Path(), "BestSASolution.txt.rejected-").size(), 1u) << c.what;
    }

    // pop.dat is taken; a best-solution file with a box on a bound is not
    HostFit f;
    f.s.BoxCount = 3;
    WriteFile(f.dir.File("pop.dat"), head + "0.5\n1.25\n2\n");
    WriteFile(f.dir.File("BestSASolution.txt"), "4 0 0.5 1 0.02\n0\n0.75\n0.5\n1000\n2\n");
    auto ctl = Build(f);
    EXPECT_EQ(ctl->Params().GetValue(0), 1.5f);
    EXPECT_EQ(ctl->Params().GetValue(2), 1.25f) << "none of the best-solution file's values";
    unsigned seen = 0;
    std::string problem;
    ASSERT_TRUE(ctl->TakeProblem(seen, problem));
    EXPECT_NE(problem.find("line 5"), std::string::npos) << problem;
    EXPECT_NE(problem.find("continues from pop.dat"), std::string::npos) << problem;
    EXPECT_TRUE(std::filesystem::exists(f.dir.File("pop.dat")));
    EXPECT_EQ(FilesStartingWith(f.dir.Path(), "BestSASolution.txt.rejected-").size(), 1u);
}

// The state and its background are one unit: a background file that is
// damaged, or holds a value the fit's bounds refuse, rejects the saved fit whole.
TEST(Resume, DamagedBackgroundRejectsTheSavedFit)
{
    // pop.dat is good in every case, so only the background can cause the refusal. "3.2606" is
    // still a number after the cut and is caught by the bounds, not by the parser. The huge file
    // starts with a good line and is refused for its size, although the rest is blank.
    const struct {
        const char* what;
        std::string file;
        const char* mention;
    } cases[] = {
        {"far above its bounds", "background 1e300\n", "outside the fit's bounds"},
        {"cut short", "background 3.2606", "outside the fit's bounds"},
        {"negative", "background -1e-7\n", "outside the fit's bounds"},
        {"not a number", "background nan\n", "does not hold"},
        {"garbage", "bkg 1e-7\n", "does not hold"},
        {"empty", "", "does not hold"},
        {"trailing text", "background 1e-7 and more\n", "more than"},
        {"huge", "background 1e-7\n" + std::string(1 << 20, ' '), "bytes"},
    };
    for (const auto& c : cases) {
        HostFit f;
        f.s.BoxCount = 3;
        WriteFile(f.dir.File("pop.dat"), "3.25 0 0.25 1 0.05\n0\n1.5\n0.5\n1.25\n2\n");
        WriteFile(f.dir.File("pop-background.dat"), c.file);
        KelvaneOptions o{};
        o.Size = sizeof o;
        // With the background fitted it belongs to the saved state, so its file has to be read
        // along with pop.dat.
        o.BackgroundMode = 1;
        EXPECT_EQ(CheckSettings(&f.s), "");
        CFitController ctl(f.s, o);
        EXPECT_EQ(ctl.Params().GetValue(0), 1.0f) << c.what << ": the state is not taken without its background";
        unsigned seen = 0;
        std::string problem;
        ASSERT_TRUE(ctl.TakeProblem(seen, problem)) << c.what;
        EXPECT_NE(problem.find(c.mention), std::string::npos) << c.what << ": " << problem;
        EXPECT_EQ(FilesStartingWith(f.dir.Path(), "pop-background.dat.rejected-").size(), 1u) << c.what;
        EXPECT_EQ(FilesStartingWith(f.dir.Path(), "pop.dat.rejected-").size(), 1u) << c.what;
    }
    // a good one is taken with its state
    HostFit f;
    f.s.BoxCount = 3;
    WriteFile(f.dir.File("pop.dat"), "3.25 0 0.25 1 0.05\n0\n1.5\n0.5\n1.25\n2\n");
    WriteFile(f.dir.File("pop-background.dat"), "background 2.5e-07\n");
    KelvaneOptions o{};
    o.Size = sizeof o;
    o.BackgroundMode = 1;
    CFitController ctl(f.s, o);
    EXPECT_EQ(ctl.Params().GetValue(0), 1.5f);
    EXPECT_EQ(ctl.Params().GetBackground(), 2.5e-07);
}

// The saved 7 lies above the fit's upper bound of 5 but inside the wide bounds of 1000 used while
// loading. It must come through unchanged although the bound of 5 is already in place, so loading
// must not clamp. The temperature of 0.25 gives an inverse of 4.
TEST(Resume, ValuesAreBoundedOnlyAfterwards)
{
    HostFit f;
    f.s.BoxCount = 3;
    WriteFile(f.dir.File("pop.dat"), "3.25 0 0.25 1 0.05\n0\n7\n0.5\n1.25\n2\n");
    auto ctl = Build(f);
    EXPECT_EQ(ctl->Params().GetValue(0), 7.0f) << "inside the construction bounds of 1000";
    EXPECT_EQ(ctl->Params().GetUpperBound(0), 5.0f);
    EXPECT_DOUBLE_EQ(ctl->Annealer().InverseTemp(), 4.0);
}

// The settings' substrate passes the check, but the saved one divides the
// absorption of every box.
TEST(Resume, AbsorbingModelRefusesASavedSubstrateOfNoDensity)
{
    for (const char* substrate : {"0", "-0.2"}) {
        HostFit f;
        f.s.BoxCount = 3;
        f.s.UseAbsorption = 1;
        f.s.FilmAbsorption = 1e-7;
        WriteFile(f.dir.File("pop.dat"), std::string("3 1e-07 0.25 1 0.05\n0\n1\n1\n1\n") + substrate + "\n");
        ASSERT_EQ(CheckSettings(&f.s), "");
        try {
            CFitController c(f.s);
            // ADD_FAILURE records the failure without leaving the test, so the transparent model
            // and the other substrate are still tried.
            ADD_FAILURE() << "a saved substrate density of " << substrate << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("substrate a density of " + std::string(substrate)), std::string::npos)
                << e.what();
        }
        f.s.UseAbsorption = 0;
        EXPECT_NO_THROW(CFitController{f.s}) << "a transparent model may rest on any substrate";
    }
}

// Both saved values differ from the settings: roughness 6 against a fixed 3.5, absorption 4e-07
// against 1e-7. The roughness is dropped, while the absorption becomes the new base with a factor
// of 1, not a factor of 4 on the old base. Saving then writes 4e-07 * 1.
TEST(Resume, FixedRoughnessStays)
{
    HostFit f;
    f.s.BoxCount = 3;
    f.s.FixedRoughness = 3.5;
    f.s.UseAbsorption = 1;
    f.s.FilmAbsorption = 1e-7;
    WriteFile(f.dir.File("pop.dat"), "6 4e-07 0.25 1 0.05\n0\n1\n1\n1\n2\n");
    auto ctl = Build(f);
    EXPECT_EQ(ctl->Params().GetRoughness(), 3.5f);
    EXPECT_EQ(ctl->Params().GetAbsorptionFactor(), 1.0f);
    // the saved absorption comes back as the box absorption
    ctl->SaveParameters(ctl->PopPath());
    EXPECT_EQ(Lines(ReadFile(f.dir.File("pop.dat")))[0], "3.5 4e-07 0.25 1 0.05");
}

// Runs `iterations` on the controller's worker with a generator of fixed
// seed and waits until the worker has ended, its last checkpoint written.
void RunToTheEnd(std::unique_ptr<CFitController>& ctl, int iterations, unsigned seed)
{
    // The lambda holds a share of the generator, so the generator lives as long as the draw source
    // does, after this function has returned. Seed and source are set before Start, so the
    // worker's first draw already comes from them.
    auto generator = std::make_shared<Random15>();
    generator->Seed(seed);
    ctl->Annealer().SetDrawSource([generator] { return generator->Next(); });
    ctl->Start(iterations);
    // With every output null, GetData serves only for its return value, the index of the last
    // iteration done. Iterations count from 0, so a run of 300 ends at 299.
    while (ctl->GetData(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != iterations - 1) {
    }
    ctl->StopAndJoin();  // past its last iteration the stop changes nothing
}

// The greedy rule's current state is its best: after a run both files say
// the same, whatever the last checkpoint's own iteration did.
TEST(BestSolution, GreedyRunLeavesTheCurrentStateInBothFiles)
{
    HostFit f;
    f.s.AcceptRule = 0;
    auto ctl = Build(f);
    const double start = ctl->Annealer().BestScore();
    RunToTheEnd(ctl, 300, 3u);
    // These two conditions give the comparison its meaning: the run must have left its start, and
    // the best state must be older than the last iteration. They depend on seed 3 and 300
    // iterations, so a change in how draws are used may call for other numbers.
    ASSERT_LT(ctl->Annealer().BestScore(), start) << "the run improved on the start";
    ASSERT_FALSE(ctl->Annealer().NewBest()) << "the last iteration found nothing better";
    EXPECT_EQ(ReadFile(f.dir.File("BestSASolution.txt")), ReadFile(f.dir.File("pop.dat")));
}

// A Metropolis walk at a high temperature ends far from the best state it
// passed: the best-solution file holds that best state, and a resume, which
// prefers the file, starts from it, no worse than from pop.dat alone.
TEST(BestSolution, ResumeStartsFromTheBestStateFound)
{
    HostFit f;
    f.s.AcceptRule = 1;
    f.s.AdaptiveTemp = 0;
    f.s.StartTemperature = 100.0;
    // The cycle of 1000 is longer than the run of 400 iterations, so the run ends inside its first
    // cycle.
    f.s.CycleLength = 1000;
    auto ctl = Build(f);
    RunToTheEnd(ctl, 400, 5u);
    const double best = ctl->Annealer().BestScore();
    // Lower scores are better. The margin of 20 percent makes sure that the two files hold clearly
    // different states; without it the last comparison could not tell them apart.
    ASSERT_GT(ctl->Annealer().CurrentScore(), 1.2 * best) << "the walk ended away from its best";
    // The first controller has to be gone before another is built on the same folder, since a
    // folder admits one fit at a time.
    ctl.reset();

    auto resumed = Build(f);
    // the file keeps six significant digits of every value
    EXPECT_NEAR(resumed->Annealer().BestScore(), best, 1e-4 * best);
    // A second folder receives pop.dat alone, so this controller has no best solution to prefer
    // and starts from the walk's last state.
    HostFit popOnly;
    WriteFile(popOnly.dir.File("pop.dat"), ReadFile(f.dir.File("pop.dat")));
    auto fromPop = Build(popOnly);
    EXPECT_GT(fromPop->Annealer().BestScore(), resumed->Annealer().BestScore());
}

class ProfileAndCurveFiles : public ::testing::TestWithParam<int> {};

TEST_P(ProfileAndCurveFiles, Formats)
{
    const bool absorbing = GetParam() == 1;
    HostFit f;
    // Four points per unit of length put the depths 0.25 apart, which gives the first column below
    // and depth[3] = 0.75.
    f.s.PointsPerLengthUnit = 4;
    f.s.UseAbsorption = absorbing ? 1 : 0;
    f.s.FilmAbsorption = f.s.SubstrateAbsorption = 1e-7;
    f.s.SuperphaseAbsorption = 1e-8;
    auto ctl = Build(f);
    int pl = 0, cl = 0;
    ctl->ArraySizes(&pl, &cl);
    std::vector<double> depth(pl), density(pl), q(cl), refl(cl);
    ctl->GetData(depth.data(), density.data(), q.data(), refl.data(), nullptr, nullptr, nullptr, nullptr);

    const auto rho = Lines(ReadFile(f.dir.File("rho.dat")));
    ASSERT_EQ(static_cast<int>(rho.size()), pl);
    const char* firstColumn[] = {"0 ", "0.25 ", "0.5 ", "0.75 ", "1 "};
    // rfind with position 0 tests for a prefix. The space in each expected text ends the number,
    // so "0 " does not match a line that begins with 0.25.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(rho[i].rfind(firstColumn[i], 0), 0u) << rho[i];
    for (const std::string& line : rho) {
        std::istringstream in(line);
        std::vector<double> numbers;
        for (double v; in >> v;)
            numbers.push_back(v);
        ASSERT_EQ(numbers.size(), absorbing ? 3u : 2u) << line;
        // A transparent model has two columns but keeps the separator after the second, so its
        // lines end in a space; an absorbing one ends with the third number.
        EXPECT_EQ(line.back() == ' ', !absorbing) << line;
    }
    EXPECT_EQ(rho.back().substr(rho.back().find(' ')), absorbing ? " 1 1" : " 1 ");
    EXPECT_EQ(density.back(), 1.0);
    EXPECT_EQ(depth[3], 0.75);

    const auto rf = Lines(ReadFile(f.dir.File("rf.dat")));
    ASSERT_EQ(static_cast<int>(rf.size()), cl);
    for (int k = 0; k < cl; ++k) {
        char expected[64];
        // %g keeps six significant digits, so the arrays returned by the call above must print
        // exactly as the file's lines do.
        std::snprintf(expected, sizeof expected, "%g %g", q[k], refl[k]);
        ASSERT_EQ(rf[k], expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, ProfileAndCurveFiles, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param ? std::string("Absorbing") : std::string("Transparent");
                         });

// Numbers in the run files use a decimal point whatever locale the host
// set: here a global C++ locale with a decimal comma and digit grouping.
struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The string is one byte of value 3, not the character '3': digits are grouped by threes, so a
    // stream in this locale prints 1234.5 as 1.234,5.
    std::string do_grouping() const override { return "\3"; }
};

// No file of the run folder is written through a symbolic link that another
// user could have planted there: the library's rho.dat and rf.dat are not
// written, and a linked lock file refuses the fit; the linked-to file is untouched.
TEST(RunFiles, SymbolicLinksAreNotFollowed)
{
    HostFit f;
    test::TempDir elsewhere;
    const auto target = elsewhere.File("precious.txt");
    WriteFile(target, "keep me\n");
    for (const char* name : {"rho.dat", "rf.dat"})
        std::filesystem::create_symlink(target, f.dir.File(name));
    {
        // The inner scope ends this controller, and with it its hold on the folder, before the
        // lock file is tried below.
        auto ctl = Build(f);
        ctl->GetData(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    EXPECT_EQ(ReadFile(target), "keep me\n");
    // The link itself must also still be there: the file is left out, not put in the link's place.
    EXPECT_TRUE(std::filesystem::is_symlink(f.dir.File("rho.dat")));

    // create_symlink throws if the name is taken, so this step needs the first controller to have
    // left no kelvane.lock behind.
    std::filesystem::create_symlink(target, f.dir.File("kelvane.lock"));
    try {
        CFitController ctl(f.s);
        ADD_FAILURE() << "a linked lock file was followed";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos) << e.what();
    }
    EXPECT_EQ(ReadFile(target), "keep me\n");
}

// A folder whose files another user can change is warned about, with who can.
TEST(RunFiles, AFolderOthersCanWriteIsWarnedAbout)
{
    const struct {
        const char* what;
        std::filesystem::perms perms;
        bool otherOwner;
        const char* warning;  // null: none
    } cases[] = {
        {"the user's own", std::filesystem::perms::owner_all, false, nullptr},
        {"shared with a group", std::filesystem::perms::owner_all | std::filesystem::perms::group_all, false, nullptr},
        {"writable by all", std::filesystem::perms::all, false, "writable by every user"},
        {"another user's", std::filesystem::perms::owner_all, true, "belongs to another user"},
    };
    for (const auto& c : cases) {
        HostFit f;
        std::filesystem::permissions(f.dir.Path(), c.perms);
        // The group id of -1 leaves the group as it is. Giving a folder to another user takes
        // special rights, so without them the case is reported as not run instead of failing.
        if (c.otherOwner && ::chown(f.dir.Path().c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
            std::cout << c.what << ": not run, only root can give a folder away\n";
            continue;
        }
        auto ctl = Build(f);
        unsigned seen = 0;
        std::string problem;
        if (c.warning == nullptr) {
            // No warning expected means no problem of any kind, so write access for a group must
            // stay silent too.
            EXPECT_FALSE(ctl->TakeProblem(seen, problem)) << c.what << ": " << problem;
        } else {
            ASSERT_TRUE(ctl->TakeProblem(seen, problem)) << c.what;
            EXPECT_NE(problem.find(c.warning), std::string::npos) << c.what << ": " << problem;
            EXPECT_NE(problem.find("symbolic link"), std::string::npos) << c.what << ": " << problem;
        }
        ctl.reset();
        if (c.otherOwner) {
            EXPECT_EQ(::chown(f.dir.Path().c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
        }
    }
}

TEST(RunFiles, ClassicLocaleWhateverTheHostSet)
{
    // The locale takes ownership of the facet, so nothing here deletes it. Being put together from
    // parts it has no name, and making it global changes C++ streams but not the C library's
    // locale.
    const std::locale host(std::locale::classic(), new CommaDecimal);
    const std::locale previous = std::locale::global(host);
    HostFit f;
    f.s.FixedRoughness = 2.5;
    f.s.BoxCount = 3;
    WriteFile(f.dir.File("pop.dat"), "2.5 0 0.1 1 0.05\n0\n1.5\n234.5\n1.25\n2\n");
    auto ctl = Build(f);
    ctl->SaveParameters(ctl->PopPath());
    ctl->GetData(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // The old locale is back before the checks, so neither they nor later tests run with a decimal
    // comma.
    std::locale::global(previous);
    EXPECT_EQ(ctl->Params().GetValue(1), 234.5f) << "read with a decimal point";
    EXPECT_EQ(ReadFile(f.dir.File("pop.dat")), "2.5 0 0.1 1 0.05\n0\n1.5\n234.5\n1.25\n2\n");
    EXPECT_EQ(ReadFile(f.dir.File("rho.dat")).find(','), std::string::npos);
    EXPECT_EQ(ReadFile(f.dir.File("rf.dat")).find(','), std::string::npos);
}

// With smearing the curve is the data window, normalised and scaled as
// the objective compares it with the data.
TEST(RunFiles, SmearedCurveIsTheScoredCurve)
{
    // Of the 30 data points LowQCut drops the first 2, which leaves 28 and makes f.q[2] the first
    // one of the curve.
    HostFit f(30, true);
    f.s.QSpreadPercent = 3.0;
    f.s.LowQCut = 2;
    f.s.NormalizeToFirstPoint = 1;
    f.s.FitNormFactor = 1;
    auto ctl = Build(f);
    ctl->Params().SetNormFactor(2.0f);
    int pl = 0, cl = 0;
    ctl->ArraySizes(&pl, &cl);
    ASSERT_EQ(cl, 28);
    std::vector<double> q(cl), refl(cl);
    ctl->GetData(nullptr, nullptr, q.data(), refl.data(), nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(q[0], f.q[2]);
    // Normalising sets the first point to 1 and the norm factor of 2 doubles it. The tolerance is
    // about the relative rounding error of a float, 2^-24 or 6e-8.
    EXPECT_NEAR(refl[0], 2.0, 2.0 * 6e-8);
    const auto rf = Lines(ReadFile(f.dir.File("rf.dat")));
    ASSERT_EQ(rf.size(), 28u);
    // a second refresh does not scale the curve again
    ctl->GetData(nullptr, nullptr, q.data(), refl.data(), nullptr, nullptr, nullptr, nullptr);
    EXPECT_NEAR(refl[0], 2.0, 2.0 * 6e-8);
    EXPECT_EQ(Lines(ReadFile(f.dir.File("rf.dat"))), rf);
}

TEST(RunFiles, CheckpointReplacesTheOldFileWhole)
{
    HostFit f;
    f.s.BoxCount = 3;
    auto ctl = Build(f);
    // Written after Build, so the controller never tries to resume from it; the text only has to
    // be gone after the save, replaced by the 1 + 1 + 3 + 1 = 6 lines of a fit of three boxes.
    WriteFile(f.dir.File("pop.dat"), "old\n");
    ctl->SaveParameters(ctl->PopPath());
    EXPECT_EQ(Lines(ReadFile(f.dir.File("pop.dat"))).size(), 6u);
    // an unwritable folder keeps the old checkpoint
    std::filesystem::permissions(f.dir.Path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const std::string before = ReadFile(f.dir.File("pop.dat"));
    // The changed box makes the state differ from the checkpoint on disk; otherwise a save that
    // did go through would look the same as one that did not.
    ctl->Params().SetValue(0, 3.0f);
    ctl->SaveParameters(ctl->PopPath());
    // Write access returns before the check, so a failing comparison cannot leave the folder
    // locked against its own removal.
    std::filesystem::permissions(f.dir.Path(), std::filesystem::perms::owner_all);
    if (getuid() != 0) {  // root writes anyway
        EXPECT_EQ(ReadFile(f.dir.File("pop.dat")), before);
    }
}

}  // namespace
}  // namespace kelvane
