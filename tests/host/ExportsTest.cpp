// The library as a host sees it: only the C exports of libKelvaneDll.so.
#include <sched.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KelvaneDll.h"
#include "common/Checkpoint.h"
#include "common/FileSizeLimit.h"
#include "host/HostFixture.h"
#include "host/Tasks.h"

namespace {

using kelvane::test::FileSizeLimit;
using kelvane::test::FilesStartingWith;
using kelvane::test::HostFit;
using kelvane::test::Outputs;
using kelvane::test::Lines;
using kelvane::test::ReadFile;
using kelvane::test::ReadTask;
using kelvane::test::TaskIds;
using kelvane::test::TaskState;
using kelvane::test::ThisThread;
using kelvane::test::WriteFile;

// Every test leaves the library without a fit.
class Exports : public ::testing::Test {
protected:
    void TearDown() override { Cancel(); }
};

TEST_F(Exports, WithoutAFit)
{
    double a = -7.0, b = -7.0;
    int sign = -7, pl = -7, cl = -7;
    double buf[4] = {-7, -7, -7, -7};
    int stopped = -7;
    EXPECT_EQ(GetData(buf, buf, buf, buf, &a, &b, &a, &stopped), -1);
    EXPECT_EQ(buf[0], -7.0);
    EXPECT_EQ(stopped, -7);
    EXPECT_EQ(WarmedUp(), 0);
    ArraySizes(&pl, &cl);
    EXPECT_EQ(pl, -7);
    SAparams(&a, &b, &sign);
    EXPECT_EQ(a, -7.0);
    EXPECT_EQ(sign, -7);
    Start(10);
    GenPriority(0);
    Cancel();
    EXPECT_STREQ(LastError(), "");
}

TEST_F(Exports, InitBuildsAReadyFit)
{
    HostFit f;
    f.s.PointsPerLengthUnit = 4;
    f.s.LeftOffset = 10.0;
    f.s.FilmLength = 100.0;
    ASSERT_NE(Init(&f.s), nullptr) << LastError();
    EXPECT_STREQ(LastError(), "");
    EXPECT_EQ(WarmedUp(), 1);
    int pl = 0, cl = 0;
    ArraySizes(&pl, &cl);
    EXPECT_EQ(pl, 4 * 157);
    EXPECT_GE(cl, 166);  // the output grid without smearing

    // a second Init replaces the first fit
    HostFit g(25, true);
    g.s.QSpreadPercent = 3.0;
    g.s.LowQCut = 2;
    ASSERT_NE(Init(&g.s), nullptr) << LastError();
    ArraySizes(&pl, &cl);
    EXPECT_EQ(pl, 97);
    EXPECT_EQ(cl, 23) << "with smearing the curve is the data window";
}

TEST_F(Exports, TemperatureAfterInit)
{
    struct {
        int adaptive;
        double start, temperature;
        int sign;
    } const cases[] = {{1, 0.5, 0.1, 1}, {0, 2.5, 2.5, 1}, {0, 0.0, 0.0, -1}};
    for (const auto& c : cases) {
        HostFit f;
        f.s.AdaptiveTemp = c.adaptive;
        f.s.StartTemperature = c.start;
        ASSERT_NE(Init(&f.s), nullptr) << LastError();
        double best = -7.0, t = -7.0;
        int sign = 0;
        SAparams(&best, &t, &sign);
        EXPECT_DOUBLE_EQ(t, c.temperature);
        EXPECT_EQ(sign, c.sign);
        EXPECT_GT(best, 0.0);
        Outputs out;
        EXPECT_EQ(out.Get(), -1) << "no iteration yet";
        EXPECT_EQ(out.fom, best) << "the figures of the scored starting model";
    }
}

TEST_F(Exports, OneIteration)
{
    HostFit f;
    f.s.RoughnessMovePercent = 0;  // box moves only: the roughness stays 2
    ASSERT_NE(Init(&f.s), nullptr) << LastError();
    Start(1);
    Outputs out;
    EXPECT_EQ(out.Get(), 0);
    EXPECT_EQ(out.stopped, 0);
    EXPECT_EQ(out.depth[0], 0.0);
    EXPECT_EQ(out.density.back(), 1.0);
    EXPECT_EQ(out.roughness, 2.0);
    EXPECT_TRUE(std::filesystem::exists(f.dir.File("rho.dat")));
    EXPECT_TRUE(std::filesystem::exists(f.dir.File("rf.dat")));
    // a finished run answers at once; a further Start continues from it
    Start(3);
    EXPECT_EQ(out.WaitForEnd(3), 2);
    EXPECT_EQ(out.Get(), 2) << "a finished run answers its last index at once";
    Cancel();  // waits for the worker, whose last iteration wrote the checkpoint
    EXPECT_TRUE(std::filesystem::exists(f.dir.File("pop.dat")));
}

TEST_F(Exports, DataWhileRunning)
{
    HostFit f;
    ASSERT_NE(Init(&f.s), nullptr) << LastError();
    Start(1000000);
    Start(5);  // ignored while the worker runs
    Outputs out;
    const int first = out.Get();
    const int second = out.Get();
    EXPECT_GE(first, 0);
    EXPECT_GT(second, first);
    double best, t;
    int sign;
    SAparams(&best, &t, &sign);
    EXPECT_GT(best, 0.0);
    const auto before = std::chrono::steady_clock::now();
    Cancel();
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
    EXPECT_EQ(out.Get(), -1);
    EXPECT_EQ(WarmedUp(), 0);
    // the stop wrote a checkpoint of the run's box count
    const std::string pop = ReadFile(f.dir.File("pop.dat"));
    EXPECT_EQ(std::count(pop.begin(), pop.end(), '\n'), f.s.BoxCount + 3);
}

// KelvaneStop ends the worker at a checkpoint but keeps the fit: what it
// serves afterwards is what that checkpoint saved, and a run goes on from it.
TEST_F(Exports, StopKeepsTheFitAtItsCheckpoint)
{
    HostFit f;
    ASSERT_NE(Init(&f.s), nullptr) << LastError();
    Start(1000000);
    Outputs out;
    while (out.Get() < 50) {
    }
    KelvaneStop();
    const int stoppedAt = out.Get();
    EXPECT_EQ(out.stopped, 1);
    int at = -1;
    EXPECT_EQ(CheckpointStatus(&at), 1);
    EXPECT_EQ(at, stoppedAt) << "the served state is the saved one";
    const double best = (out.GetBest(), out.fom);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(out.Get(), stoppedAt) << "nothing runs on";
    EXPECT_EQ((out.GetBest(), out.fom), best);
    EXPECT_EQ(WarmedUp(), 1);
    Start(5);
    EXPECT_EQ(out.WaitForEnd(5), 4);
    EXPECT_LE((out.GetBest(), out.fom), best);
    Cancel();
}

// pop.dat is replaced by a rename at every checkpoint; count them.
TEST_F(Exports, CheckpointsEveryFiveThousand)
{
    HostFit f(12);
    f.s.BoxCount = 3;
    f.s.AcceptRule = 0;
    ASSERT_NE(Init(&f.s), nullptr) << LastError();
    // Each save creates a temporary file of its own name (inotify would merge
    // repeated renames onto the same name, but not creations of new names).
    const int fd = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_GE(inotify_add_watch(fd, f.dir.Path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
    Start(12000);
    Outputs out;
    ASSERT_EQ(out.WaitForEnd(12000), 11999);
    // The last iteration answers the request before its checkpoint is
    // written; Cancel waits for the worker to finish it.
    Cancel();
    int saves = 0, renames = 0;
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        for (char* p = buffer; p < buffer + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            const std::string name = e->len > 0 ? e->name : "";
            if ((e->mask & IN_CREATE) && name.rfind("pop.dat.tmp", 0) == 0)
                ++saves;
            if ((e->mask & IN_MOVED_TO) && name == "pop.dat")
                ++renames;
            p += sizeof(inotify_event) + e->len;
        }
    }
    close(fd);
    EXPECT_EQ(saves, 3);
    EXPECT_GE(renames, 1);
    EXPECT_FALSE(std::filesystem::exists(f.dir.File("BestSASolution.txt.tmp"))) << "no temporary file is left";
    for (const auto& entry : std::filesystem::directory_iterator(f.dir.Path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(Exports, FolderThatDoesNotExist)
{
    HostFit f;
    f.InFolder(f.dir.Wide() + L"/missing/run");
    ASSERT_NE(Init(&f.s), nullptr) << LastError();
    Start(20);
    Outputs out;
    EXPECT_EQ(out.WaitForEnd(20), 19);
    EXPECT_EQ(out.density.back(), 1.0) << "the output is computed all the same";
    Cancel();
    EXPECT_FALSE(std::filesystem::exists(f.dir.File("missing")));
}

struct BadCase {
    const char* what;
    void (*spoil)(HostFit&);
    const char* mentions;
};

// Each refusal names the problem, leaves no fit and touches no file; the
// next good Init works.
TEST_F(Exports, RefusedSettings)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    static double nanStore;
    nanStore = nan;
    const BadCase cases[] = {
        {"no boxes", [](HostFit& f) { f.s.BoxCount = 0; }, "BoxCount"},
        {"no grid density", [](HostFit& f) { f.s.PointsPerLengthUnit = 0; }, "PointsPerLengthUnit"},
        {"one-point grid", [](HostFit& f) { f.s.TotalLength = 1.5; }, "profile grid"},
        {"empty window", [](HostFit& f) { f.s.LowQCut = 20; f.s.HighQCut = 20; }, "window"},
        {"negative cut", [](HostFit& f) { f.s.HighQCut = -1; }, "HighQCut"},
        {"no folder", [](HostFit& f) { f.s.Directory = nullptr; }, "Directory"},
        {"no Q", [](HostFit& f) { f.s.QValues = nullptr; }, "QValues"},
        {"no R", [](HostFit& f) { f.s.ReflValues = nullptr; }, "ReflValues"},
        {"no errors", [](HostFit& f) { f.s.ReflErrors = nullptr; }, "ReflErrors"},
        {"film SLD 0", [](HostFit& f) { f.s.FilmSLD = 0.0; }, "FilmSLD"},
        {"wavelength 0", [](HostFit& f) { f.s.Wavelength = 0.0; }, "Wavelength"},
        {"decreasing Q", [](HostFit& f) { f.q[7] = f.q[5]; }, "QValues decrease at point 7"},
        {"no Q range", [](HostFit& f) { f.q.assign(f.q.size(), 0.05); }, "range"},
        {"negative Q", [](HostFit& f) { f.q[0] = -0.01; }, "QValues[0]"},
        {"NaN R", [](HostFit& f) { f.r[3] = nanStore; }, "ReflValues[3]"},
        {"zero error", [](HostFit& f) { f.dr[12] = 0.0; }, "ReflErrors[12]"},
        {"R 0 under logs", [](HostFit& f) { f.r[9] = 0.0; }, "ReflValues[9]"},
        {"negative dQ",
         [](HostFit& f) {
             f.dq.assign(f.q.size(), 0.001);
             f.dq[4] = -0.001;
             f.Point();
         },
         "QErrors[4]"},
        {"cycle 0", [](HostFit& f) { f.s.CycleLength = 0; }, "CycleLength"},
        {"check interval 0", [](HostFit& f) { f.s.TempCheckInterval = 0; }, "TempCheckInterval"},
        {"decay interval 0", [](HostFit& f) { f.s.TargetDecayInterval = 0; }, "TargetDecayInterval"},
        {"negative start", [](HostFit& f) { f.s.ImposePositivity = 1; f.s.SuperphaseSLD = -1.0; }, "ImposePositivity"},
        // below -7 each box would lie above the one before it
        {"film length below -7", [](HostFit& f) { f.s.FilmLength = -7.5; }, "FilmLength is -7.5; it must be at least -7"},
        {"negative resolution with dQ",
         [](HostFit& f) {
             f.dq.assign(f.q.size(), 0.001);
             f.Point();
             f.s.QSpreadPercent = -3.0;
         },
         "QSpreadPercent"},
        {"negative resolution without dQ", [](HostFit& f) { f.s.QSpreadPercent = -100.0; }, "QSpreadPercent"},
        {"resolution not a number", [](HostFit& f) { f.s.QSpreadPercent = nanStore; }, "QSpreadPercent"},
        // the box absorption is scaled by the substrate's density
        {"absorbing film on water", [](HostFit& f) { f.s.UseAbsorption = 1; f.s.SubstrateSLD = -0.56; }, "SubstrateSLD"},
        {"absorbing film on a substrate of density 0", [](HostFit& f) { f.s.UseAbsorption = 1; f.s.SubstrateSLD = 0.0; },
         "scaled by the substrate's density"},
        {"absorbing film, negative reference density",
         [](HostFit& f) {
             f.s.UseAbsorption = 1;
             f.s.FilmSLD = -3.0;
         },
         "SubstrateSLD"},
        {"objective 7", [](HostFit& f) { f.s.ObjectiveFunction = 7; }, "ObjectiveFunction"},
        {"objective -1", [](HostFit& f) { f.s.ObjectiveFunction = -1; }, "ObjectiveFunction"},
        {"step 0", [](HostFit& f) { f.s.StepScale = 0.0; }, "StepScale"},
        {"negative step", [](HostFit& f) { f.s.StepScale = -0.1; }, "StepScale"},
        {"roughness share -1", [](HostFit& f) { f.s.RoughnessMovePercent = -1; }, "RoughnessMovePercent"},
        {"norm share 101", [](HostFit& f) { f.s.NormMovePercent = 101; }, "NormMovePercent"},
        {"absorption share -5", [](HostFit& f) { f.s.AbsorptionMovePercent = -5; }, "AbsorptionMovePercent"},
        {"shares past 100",
         [](HostFit& f) {
             f.s.RoughnessMovePercent = 60;
             f.s.NormMovePercent = 30;
             f.s.AbsorptionMovePercent = 20;
         },
         "MovePercent"},
        {"rule -5", [](HostFit& f) { f.s.AcceptRule = -5; }, "AcceptRule"},
        {"rule 3", [](HostFit& f) { f.s.AcceptRule = 3; }, "AcceptRule"},
        {"transform 99", [](HostFit& f) { f.s.FstunForm = 99; }, "FstunForm"},
        {"cooling factor 0", [](HostFit& f) { f.s.TempFactor = 0.0; }, "TempFactor"},
        {"transform scale -1", [](HostFit& f) { f.s.Gamma = -1.0; }, "Gamma"},
        {"negative temperature", [](HostFit& f) { f.s.StartTemperature = -0.5; }, "StartTemperature"},
        {"grid of 1.6e8 points", [](HostFit& f) { f.s.PointsPerLengthUnit = 1000000; f.s.FilmLength = 100.0; }, "PointsPerLengthUnit"},
    };
    for (const BadCase& c : cases) {
        HostFit f;
        f.s.DebugLogs = 1;
        c.spoil(f);
        EXPECT_EQ(Init(&f.s), nullptr) << c.what;
        EXPECT_NE(std::string(LastError()).find(c.mentions), std::string::npos)
            << c.what << ": " << LastError();
        EXPECT_EQ(WarmedUp(), 0) << c.what;
        EXPECT_TRUE(std::filesystem::is_empty(f.dir.Path())) << c.what << ": no file is touched";
    }
    EXPECT_EQ(Init(nullptr), nullptr);
    EXPECT_NE(std::string(LastError()), "");

    // every real of the record, not a number or infinite
    struct Real {
        const char* name;
        double FitSettings::*field;
    } const reals[] = {
        {"SubstrateSLD", &FitSettings::SubstrateSLD},     {"FilmSLD", &FitSettings::FilmSLD},
        {"SuperphaseSLD", &FitSettings::SuperphaseSLD},   {"FilmAbsorption", &FitSettings::FilmAbsorption},
        {"SubstrateAbsorption", &FitSettings::SubstrateAbsorption},
        {"SuperphaseAbsorption", &FitSettings::SuperphaseAbsorption},
        {"Wavelength", &FitSettings::Wavelength},         {"LeftOffset", &FitSettings::LeftOffset},
        {"FixedRoughness", &FitSettings::FixedRoughness}, {"TotalLength", &FitSettings::TotalLength},
        {"FilmLength", &FitSettings::FilmLength},         {"StepScale", &FitSettings::StepScale},
        {"StartTemperature", &FitSettings::StartTemperature}, {"TempFactor", &FitSettings::TempFactor},
        {"Gamma", &FitSettings::Gamma},                   {"TargetDecay", &FitSettings::TargetDecay},
    };
    for (const Real& r : reals)
        for (const double bad : {nan, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
            HostFit f;
            f.s.*r.field = bad;
            EXPECT_EQ(Init(&f.s), nullptr) << r.name << " = " << bad;
            EXPECT_NE(std::string(LastError()).find(r.name), std::string::npos) << r.name << ": " << LastError();
            EXPECT_NE(std::string(LastError()).find("finite"), std::string::npos) << r.name << ": " << LastError();
        }

    // a cut point may hold anything; only the window must be fittable
    HostFit cut;
    cut.r[0] = 0.0;
    cut.s.LowQCut = 1;
    EXPECT_NE(Init(&cut.s), nullptr) << LastError();
    EXPECT_STREQ(LastError(), "");
    // every interface at depth 0; and water as the backing of a transparent model
    HostFit thinnest;
    thinnest.s.FilmLength = -7.0;
    EXPECT_NE(Init(&thinnest.s), nullptr) << LastError();
    HostFit water;
    water.s.SubstrateSLD = -0.56;
    EXPECT_NE(Init(&water.s), nullptr) << LastError();
    // the greedy rule needs no cycle length
    HostFit greedy;
    greedy.s.AcceptRule = 0;
    greedy.s.CycleLength = 0;
    EXPECT_NE(Init(&greedy.s), nullptr) << LastError();
    // selector 1 takes no logarithm, but R = 0 still makes its ratio infinite
    HostFit linear;
    linear.r[5] = 0.0;
    linear.s.ObjectiveFunction = 1;
    EXPECT_EQ(Init(&linear.s), nullptr);
    EXPECT_NE(std::string(LastError()).find("starting model scores"), std::string::npos) << LastError();
}

// Smeared data that end at the film's critical edge: the last point's last
// resolution sample lies below the edge, after every sample above all
// critical angles, and still scores (with no finite score Init refuses).
TEST_F(Exports, SmearedDataEndingAtTheCriticalEdge)
{
    HostFit f;
    const double twoDelta = 2.0 * 1e-6 * f.s.FilmSLD * f.s.Wavelength * f.s.Wavelength / 6.283185307179586;
    const double edgeQ = 12.566370614359172 / f.s.Wavelength * std::sqrt(twoDelta);
    f.q.clear();
    f.dq.clear();
    for (int i = 0; i < 30; ++i) {
        f.q.push_back(0.005 + (edgeQ - 0.005) * i / 29);
        f.dq.push_back(0.05 * f.q.back());
    }
    f.Point();
    f.s.QSpreadPercent = 5.0;
    ASSERT_NE(Init(&f.s), nullptr) << LastError();
    double best = 0.0, t = 0.0;
    int sign = 0;
    SAparams(&best, &t, &sign);
    EXPECT_TRUE(std::isfinite(best)) << best;
    Start(40);
    Outputs out;
    ASSERT_EQ(out.WaitForEnd(40), 39);
    EXPECT_TRUE(std::isfinite(out.fom));
    for (double r : out.refl)
        ASSERT_TRUE(std::isfinite(r));
}

// Data made from the starting model itself and normalised at the first point
// after a cut: the objective scores a perfect fit, so the curve handed to the
// host and rf.dat, normalised at the same point, must lie on the data.
TEST_F(Exports, CutDataNormalisedWhereTheObjectiveNormalises)
{
    const int cut = 5;
    for (bool smeared : {false, true}) {
        HostFit probe(40, smeared);
        probe.s.QSpreadPercent = smeared ? 3.0 : 0.0;
        ASSERT_NE(Init(&probe.s), nullptr) << LastError();
        Outputs model;
        model.Get();
        // the curve at a data point: the output grid holds every one of them
        auto at = [](const Outputs& out, double q) {
            const auto it = std::find(out.q.begin(), out.q.end(), q);
            EXPECT_NE(it, out.q.end()) << q;
            return it == out.q.end() ? 0.0 : out.refl[it - out.q.begin()];
        };

        HostFit f(40, smeared);
        f.s.QSpreadPercent = probe.s.QSpreadPercent;
        f.s.LowQCut = cut;
        f.s.NormalizeToFirstPoint = 1;
        const double first = at(model, f.q[cut]);
        for (std::size_t i = 0; i < f.q.size(); ++i) {
            f.r[i] = at(model, f.q[i]) / first;
            f.dr[i] = 0.05 * f.r[i];
        }
        ASSERT_NE(Init(&f.s), nullptr) << LastError();
        double best = -1.0, t;
        int sign;
        SAparams(&best, &t, &sign);
        EXPECT_LT(best, 1e-12) << "smeared " << smeared;
        Outputs out;
        out.Get();
        // up to the float rounding of the normalisation factor
        for (std::size_t i = cut; i < f.q.size(); ++i)
            EXPECT_NEAR(at(out, f.q[i]), f.r[i], 1e-7 * f.r[i]) << "smeared " << smeared << ", point " << i;
        char line[64];
        std::snprintf(line, sizeof line, "%g 1\n", f.q[cut]);
        const std::string rf = ReadFile(f.dir.File("rf.dat"));
        const std::size_t found = rf.find(line);
        EXPECT_TRUE(found != std::string::npos && (found == 0 || rf[found - 1] == '\n')) << "smeared " << smeared;
    }
}

// Init truncates the logs of an earlier run; then every iteration leaves its
// records: a new best in both logs, or a decision block in the debug log.
TEST_F(Exports, DebugLogsOfARun)
{
    HostFit f;
    f.s.DebugLogs = 1;
    kelvane::test::WriteFile(f.dir.File("debug.txt"), "an earlier run\n");
    kelvane::test::WriteFile(f.dir.File("rejfile.txt"), "an earlier run\n");
    ASSERT_NE(Init(&f.s), nullptr) << LastError();
    EXPECT_EQ(ReadFile(f.dir.File("debug.txt")), "");
    EXPECT_EQ(ReadFile(f.dir.File("rejfile.txt")), "");
    const int iterations = 60;
    Start(iterations);
    Outputs out;
    ASSERT_EQ(out.WaitForEnd(iterations), iterations - 1);
    Cancel();  // closes the logs

    const auto debug = Lines(ReadFile(f.dir.File("debug.txt")));
    std::vector<std::string> newBestInDebug, newBestInReject;
    int decisions = 0, ends = 0;
    for (std::size_t i = 0; i < debug.size(); ++i) {
        const std::string& line = debug[i];
        if (line.rfind("New minimimum found - ", 0) == 0) {
            newBestInDebug.push_back(line);
        } else if (line.rfind("Iteration - ", 0) == 0) {
            EXPECT_EQ(line, "Iteration - " + std::to_string(decisions)) << "decisions are counted from 0";
            ASSERT_LT(i + 5, debug.size());
            std::istringstream scores(debug[i + 1]);
            double best, current, trial;
            EXPECT_TRUE(scores >> best >> current >> trial) << debug[i + 1];
            EXPECT_LE(best, current);
            EXPECT_EQ(debug[i + 2].rfind("fstun(curval) = ", 0), 0u) << debug[i + 2];
            EXPECT_EQ(debug[i + 3].rfind("deltaE = ", 0), 0u) << debug[i + 3];
            EXPECT_EQ(debug[i + 4].rfind("ProbCalcE = ", 0), 0u) << debug[i + 4];
            EXPECT_EQ(debug[i + 5].rfind("Temp = ", 0), 0u) << debug[i + 5];
            ++decisions;
            i += 5;
        } else if (line == "Accepted" || line == "Rejected") {
            ++ends;
        }
    }
    EXPECT_EQ(decisions + static_cast<int>(newBestInDebug.size()), iterations) << "one record per iteration";
    EXPECT_EQ(ends, decisions) << "every decision ends accepted or rejected";
    EXPECT_GT(newBestInDebug.size(), 0u);
    for (const std::string& line : Lines(ReadFile(f.dir.File("rejfile.txt"))))
        if (line.rfind("New minimimum found - ", 0) == 0)
            newBestInReject.push_back(line);
    EXPECT_EQ(newBestInReject, newBestInDebug);
}

// A fit too large for the machine is refused before anything is
// allocated, with the estimate that decided it.
TEST_F(Exports, SizesBeyondTheMachine)
{
    HostFit f;
    f.s.BoxCount = 2000000000;
    EXPECT_EQ(Init(&f.s), nullptr);
    const std::string why = LastError();
    EXPECT_NE(why.find("BoxCount 2000000000"), std::string::npos) << why;
    EXPECT_NE(why.find("GiB of memory"), std::string::npos) << why;
    EXPECT_TRUE(std::filesystem::is_empty(f.dir.Path()));

    // within the bounds: the fit is built
    HostFit big;
    big.s.BoxCount = 100000;
    EXPECT_NE(Init(&big.s), nullptr) << LastError();
}

// A corrupted pop.dat is not resumed and not overwritten: it is kept aside,
// LastError says why, and the fit starts from the settings.
TEST_F(Exports, CorruptedSavedFileIsKeptAside)
{
    HostFit f;
    ASSERT_NE(Init(&f.s), nullptr) << LastError();
    Start(1);
    Outputs first;
    ASSERT_EQ(first.WaitForEnd(1), 0);
    Cancel();
    std::string pop = ReadFile(f.dir.File("pop.dat"));
    const auto at = [&](int line) {  // offset of a 1-based line
        std::size_t p = 0;
        for (int l = 1; l < line; ++l)
            p = pop.find('\n', p) + 1;
        return p;
    };
    pop.replace(at(8), at(9) - at(8), "nan\n");  // one of the 13 densities
    WriteFile(f.dir.File("pop.dat"), pop);

    ASSERT_NE(Init(&f.s), nullptr) << LastError();
    const std::string note = LastError();
    EXPECT_NE(note.find("line 8 is not a number"), std::string::npos) << note;
    EXPECT_NE(note.find("starts from the settings"), std::string::npos) << note;
    EXPECT_FALSE(std::filesystem::exists(f.dir.File("pop.dat")));
    const auto aside = FilesStartingWith(f.dir.Path(), "pop.dat.rejected-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadFile(aside[0]), pop);
    Outputs resumed;
    resumed.Get();

    // the start of a fit in a folder without saved files
    HostFit fresh;
    ASSERT_NE(Init(&fresh.s), nullptr);
    Outputs start;
    start.Get();
    EXPECT_EQ(resumed.density, start.density);
    EXPECT_EQ(resumed.fom, start.fom);

    ASSERT_NE(Init(&f.s), nullptr);
    Start(5);
    Outputs out;
    EXPECT_EQ(out.WaitForEnd(5), 4);
    Cancel();
    EXPECT_EQ(ReadFile(aside[0]), pop) << "the checkpoints leave the set-aside file alone";
    EXPECT_TRUE(kelvane::test::CompleteCheckpoint(ReadFile(f.dir.File("pop.dat")), f.s.BoxCount));
}

// Temporary files of a save that a kill interrupted go at the next Init;
// files that only look alike stay.
TEST_F(Exports, InterruptedSavesAreCleanedUp)
{
    HostFit f;
    for (const char* name : {"pop.dat.tmp.4242.0", "BestSASolution.txt.tmp.17.3", "pop-background.dat.tmp.9.1",
                             "BestSASolution-background.txt.tmp.9.2", "pop.dat.tmp.notes", "rho.dat.tmp.1.1"})
        WriteFile(f.dir.File(name), "0.5 0 0.1");
    f.s.BoxCount = 0;  // a refused Init changes nothing
    EXPECT_EQ(Init(&f.s), nullptr);
    EXPECT_TRUE(std::filesystem::exists(f.dir.File("pop.dat.tmp.4242.0")));
    f.s.BoxCount = 10;
    ASSERT_NE(Init(&f.s), nullptr) << LastError();
    EXPECT_FALSE(std::filesystem::exists(f.dir.File("pop.dat.tmp.4242.0")));
    EXPECT_FALSE(std::filesystem::exists(f.dir.File("BestSASolution.txt.tmp.17.3")));
    EXPECT_FALSE(std::filesystem::exists(f.dir.File("pop-background.dat.tmp.9.1")));
    EXPECT_FALSE(std::filesystem::exists(f.dir.File("BestSASolution-background.txt.tmp.9.2")));
    EXPECT_TRUE(std::filesystem::exists(f.dir.File("pop.dat.tmp.notes")));
    EXPECT_TRUE(std::filesystem::exists(f.dir.File("rho.dat.tmp.1.1")));
}

// A checkpoint that cannot be written is reported by CheckpointStatus and
// LastError while the fit goes on, and the old checkpoint stays whole.
TEST_F(Exports, CheckpointThatCannotBeWritten)
{
    HostFit f;
    f.s.BoxCount = 400;  // a checkpoint of about 800 bytes
    ASSERT_NE(Init(&f.s), nullptr) << LastError();
    int at = -7;
    EXPECT_EQ(CheckpointStatus(&at), -1) << "none yet";
    EXPECT_EQ(at, -1);
    Start(3);
    Outputs first;
    ASSERT_EQ(first.WaitForEnd(3), 2);
    Cancel();
    EXPECT_EQ(CheckpointStatus(&at), 1);
    EXPECT_EQ(at, 2);
    const std::string old = ReadFile(f.dir.File("pop.dat"));
    ASSERT_GT(old.size(), 700u);

    ASSERT_NE(Init(&f.s), nullptr) << LastError();
    EXPECT_EQ(CheckpointStatus(nullptr), -1);
    {
        const FileSizeLimit limit(400);
        Start(20);
        Outputs out;
        EXPECT_EQ(out.WaitForEnd(20), 19) << "the fit goes on";
        // the last checkpoint follows the refresh that answered its index
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((CheckpointStatus(&at), at != 19) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(CheckpointStatus(&at), 0);
        const std::string why = LastError();
        EXPECT_NE(why.find(f.dir.File("pop.dat").string() + " could not be written"), std::string::npos) << why;
        EXPECT_NE(why.find("File too large"), std::string::npos) << why;
        EXPECT_NE(why.find("after iteration 20"), std::string::npos) << why;
        Cancel();
    }
    EXPECT_EQ(CheckpointStatus(&at), 0) << "kept after Cancel";
    EXPECT_EQ(ReadFile(f.dir.File("pop.dat")), old);
    EXPECT_TRUE(FilesStartingWith(f.dir.Path(), "pop.dat.tmp").empty());
}

// The record may be changed or freed once Init has returned.
TEST_F(Exports, RecordIsCopied)
{
    auto f = std::make_unique<HostFit>(30);
    f->dir.Path();
    const std::wstring folder = f->dir.Wide() + L"/kept";
    std::filesystem::create_directory(f->dir.File("kept"));
    f->InFolder(folder);
    ASSERT_NE(Init(&f->s), nullptr);
    std::fill(f->q.begin(), f->q.end(), -1.0);
    f->folder.assign(folder.size(), L'x');
    Start(5);
    Outputs out;
    EXPECT_EQ(out.WaitForEnd(5), 4);
    EXPECT_GT(out.q[0], 0.0);
    Cancel();
    EXPECT_TRUE(std::filesystem::exists(f->dir.File("kept/pop.dat")));
}

// Until a trial is accepted the host sees the starting model's figures,
// and a refresh shows the master set with its own normalisation factor.
TEST_F(Exports, FiguresAndCurveBelongToTheMasterSet)
{
    HostFit f;
    f.s.FitNormFactor = 1;
    f.s.NormalizeToFirstPoint = 1;
    f.s.NormMovePercent = 100;
    f.s.RoughnessMovePercent = 0;
    f.s.AcceptRule = 0;
    f.s.StepScale = 0.5;
    ASSERT_NE(Init(&f.s), nullptr) << LastError();
    Start(60);
    Outputs out;
    EXPECT_EQ(out.WaitForEnd(60), 59);
    Cancel();
    // normalised to the first point, the curve starts at the master's factor
    std::istringstream pop(ReadFile(f.dir.File("pop.dat")));
    double roughness, absorption, temperature, norm;
    pop >> roughness >> absorption >> temperature >> norm;
    EXPECT_NEAR(out.refl[0], norm, 1e-5 * norm);
}

// Every trial is rejected: the host keeps seeing the starting model.
TEST_F(Exports, RejectedTrialsDoNotShowTheirFigures)
{
    // data made from the starting model itself: every move makes it worse
    HostFit probe;
    ASSERT_NE(Init(&probe.s), nullptr);
    Outputs curve;
    curve.Get();
    HostFit f;
    f.q = curve.q;
    f.r = curve.refl;
    f.dr.assign(f.q.size(), 0.0);
    for (std::size_t i = 0; i < f.q.size(); ++i)
        f.dr[i] = 0.05 * f.r[i];
    f.Point();
    f.s.AcceptRule = 0;
    ASSERT_NE(Init(&f.s), nullptr) << LastError();
    Outputs start;
    start.Get();
    EXPECT_LT(start.fom, 1e-12);
    Start(20);
    Outputs out;
    ASSERT_EQ(out.WaitForEnd(20), 19);
    EXPECT_EQ(out.fom, start.fom);
    EXPECT_EQ(out.chi, start.chi);
    // the profile is rebuilt from the master set, not left from the last trial
    EXPECT_EQ(out.density, start.density);
    EXPECT_EQ(out.refl, start.refl);
}

TEST_F(Exports, Priority)
{
    HostFit f;
    ASSERT_NE(Init(&f.s), nullptr);
    GenPriority(0);
    Start(200000);
    GenPriority(5);
    GenPriority(1);
    Outputs out;
    EXPECT_GE(out.Get(), 0);
}

// Whether this process may raise a thread's priority again (root, or a
// nice limit that allows 0): lowering is always allowed.
bool MayRaisePriority()
{
    bool back = false;
    std::thread probe([&] {
        setpriority(PRIO_PROCESS, static_cast<id_t>(ThisThread()), 19);
        back = setpriority(PRIO_PROCESS, static_cast<id_t>(ThisThread()), 0) == 0;
    });
    probe.join();
    return back;
}

// Polls until every thread that appeared since `before` (the worker and
// its kernel team) is in the state `wanted`; an empty text then, else
// which threads are not.
template <typename Wanted>
std::string FitThreadsBecome(const std::set<pid_t>& before, Wanted wanted)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string why;
    do {
        why.clear();
        int fitThreads = 0;
        for (pid_t tid : TaskIds()) {
            if (before.count(tid))
                continue;
            const auto state = ReadTask(tid);
            if (!state)
                continue;  // ended meanwhile
            ++fitThreads;
            if (!wanted(*state))
                why += " thread " + std::to_string(tid) + " has nice " + std::to_string(state->nice) + " and policy " +
                       std::to_string(state->policy) + ";";
        }
        if (fitThreads == 0)
            why = "no thread of the fit";
        if (why.empty())
            return why;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return why;
}

// GenPriority reaches every thread that computes for the fit: the worker
// and each thread of its kernel team, whether the code comes while the fit
// runs or right after Start; the host's threads keep theirs.
TEST_F(Exports, PriorityReachesEveryThreadOfTheFit)
{
    const auto low = [](const TaskState& t) { return t.nice == 19 && t.policy == SCHED_OTHER; };
    const auto normal = [](const TaskState& t) { return t.nice == 0 && t.policy == SCHED_OTHER; };
    const auto idle = [](const TaskState& t) { return t.policy == SCHED_IDLE; };
    const pid_t host = ThisThread();
    const TaskState hostBefore = ReadTask(host).value();
    HostFit f(60);
    f.s.BoxCount = 20;
    for (const bool rightAfterStart : {false, true}) {
        SCOPED_TRACE(rightAfterStart ? "code right after Start" : "code while running");
        ASSERT_NE(Init(&f.s), nullptr) << LastError();
        const std::set<pid_t> before = TaskIds();  // the host's, with any team Init used
        Start(100000000);
        if (rightAfterStart)
            GenPriority(1);
        Outputs out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (out.Get() < 2 && std::chrono::steady_clock::now() < deadline) {
        }
        if (!rightAfterStart)
            GenPriority(1);
        EXPECT_EQ(FitThreadsBecome(before, low), "") << "code 1: nice 19";
        if (!rightAfterStart) {
            if (MayRaisePriority()) {
                GenPriority(2);
                EXPECT_EQ(FitThreadsBecome(before, normal), "") << "code 2: back to normal";
            }
            GenPriority(0);
            EXPECT_EQ(FitThreadsBecome(before, idle), "") << "code 0: idle scheduling";
        }
        const TaskState hostNow = ReadTask(host).value();
        EXPECT_EQ(hostNow.nice, hostBefore.nice) << "the host's thread keeps its priority";
        EXPECT_EQ(hostNow.policy, hostBefore.policy);
        Cancel();
    }
}

// Many short rounds of the whole life cycle; also the test that the
// ThreadSanitizer build runs.
TEST_F(Exports, LifecycleRounds)
{
    HostFit f(20);
    f.s.BoxCount = 4;
    for (int round = 0; round < 6; ++round) {
        ASSERT_NE(Init(&f.s), nullptr) << LastError();
        GenPriority(round % 3);
        Start(round % 2 ? 400000 : 50);
        Outputs out;
        for (int k = 0; k < 3; ++k) {
            out.Get();
            double best, t;
            int sign;
            SAparams(&best, &t, &sign);
        }
        if (round == 3) {
            ASSERT_NE(Init(&f.s), nullptr) << "Init while a worker runs";
        }
        Cancel();
        EXPECT_EQ(WarmedUp(), 0);
    }
}


// One fit of 600 iterations with the given options: its saved file, its
// final state and the seed it reports.
struct SeededRun {
    std::string pop, best;
    std::vector<double> density, refl;
    double chi = 0.0, fom = 0.0;
    uint64_t seed = 0;
};

SeededRun RunSeeded(const KelvaneOptions* options)
{
    HostFit f;
    SeededRun run;
    if (InitEx(&f.s, options) == nullptr) {
        ADD_FAILURE() << LastError();
        return run;
    }
    run.seed = FitSeed();
    Start(600);
    Outputs out;
    EXPECT_EQ(out.WaitForEnd(600), 599);
    Cancel();
    run.pop = ReadFile(f.dir.File("pop.dat"));
    run.best = ReadFile(f.dir.File("BestSASolution.txt"));
    run.density = out.density;
    run.refl = out.refl;
    run.chi = out.chi;
    run.fom = out.fom;
    return run;
}

TEST_F(Exports, SeedRepeatsAFitBitForBitWithEitherScoring)
{
    KelvaneOptions o{};
    o.Size = sizeof o;
    o.Seed = 0x9E3779B97F4A7C15ull;
    o.FastScoring = 1;
    const SeededRun fastA = RunSeeded(&o);
    const SeededRun fastB = RunSeeded(&o);
    EXPECT_FALSE(fastA.pop.empty());
    EXPECT_EQ(fastA.pop, fastB.pop);
    EXPECT_EQ(fastA.refl, fastB.refl);
    EXPECT_EQ(fastA.fom, fastB.fom);
    o.FastScoring = 0;

    const SeededRun a = RunSeeded(&o);
    const SeededRun b = RunSeeded(&o);
    EXPECT_EQ(a.seed, o.Seed);
    EXPECT_FALSE(a.pop.empty());
    EXPECT_EQ(a.pop, b.pop);
    EXPECT_EQ(a.best, b.best);
    EXPECT_EQ(a.density, b.density);
    EXPECT_EQ(a.refl, b.refl);
    EXPECT_EQ(a.chi, b.chi);
    EXPECT_EQ(a.fom, b.fom);

    o.Seed = 7;
    const SeededRun c = RunSeeded(&o);
    EXPECT_NE(a.pop, c.pop) << "another seed takes another path";

    // the clock's seed is reported, and taking it as the option repeats that fit
    const SeededRun clock = RunSeeded(nullptr);
    EXPECT_NE(clock.seed, 0u);
    o.Seed = clock.seed;
    EXPECT_EQ(RunSeeded(&o).pop, clock.pop);
    EXPECT_EQ(FitSeed(), 0u) << "no fit, no seed";
}

// Hosts built with another version of the options record: an older (shorter)
// one reads as zeros beyond its end; a newer one is accepted only when it asks
// for nothing this library lacks.
TEST_F(Exports, OptionsOfEveryVersion)
{
    HostFit f;
    struct Newer {
        KelvaneOptions known;
        uint64_t later;
    };
    const struct {
        const char* what;
        uint32_t size;
        int32_t backgroundMode;
        uint64_t seed;
        int32_t fast, spare, spare2;
        uint64_t later;
        const char* refusal;  // null: accepted
    } cases[] = {
        {"all zeros", 0, 0, 0, 0, 0, 0, 0, nullptr},
        {"this version", sizeof(KelvaneOptions), 0, 5, 0, 0, 0, 0, nullptr},
        {"this version, fast scoring", sizeof(KelvaneOptions), 0, 5, 1, 0, 0, 0, nullptr},
        {"the first version, fast scoring beyond its end", 16, 0, 5, 1, 0, 0, 0, nullptr},
        {"the first version, a background mode", 16, 1, 5, 0, 0, 0, 0, nullptr},
        {"the second version, fast scoring", 24, 0, 5, 1, 0, 0, 0, nullptr},
        {"the second version, spare beyond its end", 24, 0, 5, 0, 0, 1, 0, nullptr},
        {"newer, unknown tail zero", sizeof(Newer), 0, 5, 0, 0, 0, 0, nullptr},
        {"newer, unknown tail set", sizeof(Newer), 0, 5, 0, 0, 0, 1, "newer version"},
        {"size forgotten", 0, 0, 5, 0, 0, 0, 0, "Size is 0"},
        {"size of no version", 8, 0, 5, 0, 0, 0, 0, "less than any version"},
        {"unknown background mode", sizeof(KelvaneOptions), 3, 5, 0, 0, 0, 0, "BackgroundMode"},
        {"fast scoring neither 0 nor 1", sizeof(KelvaneOptions), 0, 5, 2, 0, 0, 0, "FastScoring is 2"},
        {"spare set", sizeof(KelvaneOptions), 0, 5, 0, 1, 0, 0, "Spare must"},
        {"second spare set", sizeof(KelvaneOptions), 0, 5, 0, 0, 1, 0, "Spare2"},
    };
    for (const auto& c : cases) {
        Newer n{};
        n.known.Size = c.size;
        n.known.BackgroundMode = c.backgroundMode;
        n.known.Seed = c.seed;
        n.known.FastScoring = c.fast;
        n.known.Spare = c.spare;
        n.known.Spare2 = c.spare2;
        n.later = c.later;
        if (kelvane::test::ExpectInitEx(f.s, &n.known, c.refusal, c.what)) {
            EXPECT_EQ(FitSeed() == 5u, c.seed == 5u) << c.what;
        }
    }
}

// Absolute SLD bounds of the boxes: no box of the fit leaves them, and bounds
// that cannot hold the start are refused.
TEST_F(Exports, BoxSldBounds)
{
    HostFit f;
    f.s.BoxCount = 6;
    KelvaneOptions o{};
    o.Size = sizeof o;
    o.Seed = 3;
    o.BoxSldLower = 2.9;  // in the unit of FilmSLD 3.0; the curve wants far lower boxes
    o.BoxSldUpper = 3.2;
    ASSERT_NE(InitEx(&f.s, &o), nullptr) << LastError();
    Outputs out;
    Start(3000);
    ASSERT_EQ(out.WaitForEnd(3000), 2999);
    Cancel();
    const std::vector<std::string> lines = Lines(ReadFile(f.dir.File("pop.dat")));
    ASSERT_EQ(lines.size(), 9u);
    for (int box = 1; box <= 6; ++box) {
        const double sld = std::stod(lines[1 + box]) * f.s.FilmSLD;
        EXPECT_GE(sld, 2.9 - 1e-5) << "box " << box;  // the set holds floats
        EXPECT_LE(sld, 3.2 + 1e-5) << "box " << box;
    }
    const struct {
        double lower, upper, film;
        const char* refusal;
    } refused[] = {
        {3.2, 2.9, 3.0, "lower < upper"},
        {NAN, 3.2, 3.0, "BoxSldLower and BoxSldUpper"},
        {0.0, 2.0, 3.0, "outside the boxes' bounds"},
        {-1.0, 2.0, -1.0, "outside the boxes' bounds"},
    };
    for (const auto& c : refused) {
        o.BoxSldLower = c.lower;
        o.BoxSldUpper = c.upper;
        f.s.FilmSLD = c.film;
        EXPECT_EQ(InitEx(&f.s, &o), nullptr) << c.refusal;
        EXPECT_NE(std::string(LastError()).find(c.refusal), std::string::npos) << LastError();
    }
}

// A backing of SLD 0 (air on null-reflecting water) has no density relative
// to it: the profile is handed out relative to FilmSLD, and every figure is
// finite.
TEST_F(Exports, SubstrateOfSldZeroIsHandedOutInFilmSld)
{
    HostFit f;
    f.s.SubstrateSLD = 0.0;
    ASSERT_NE(Init(&f.s), nullptr) << LastError();
    Start(200);
    Outputs out;
    ASSERT_EQ(out.WaitForEnd(200), 199);
    double substrate = -7, unit = -7;
    ASSERT_EQ(KelvaneGetSubstrate(&substrate, &unit), 0);
    EXPECT_EQ(substrate, 0.0);
    EXPECT_EQ(unit, f.s.FilmSLD);
    EXPECT_TRUE(std::isfinite(out.chi)) << out.chi;
    EXPECT_NEAR(out.density.back(), 0.0, 1e-6) << "the substrate, in FilmSLD";
    for (double d : out.density)
        ASSERT_TRUE(std::isfinite(d));
    // rho.dat, written by the request, holds the same numbers
    std::istringstream rho(ReadFile(f.dir.File("rho.dat")));
    std::vector<double> column;
    for (double z, d; rho >> z >> d;)
        column.push_back(d);
    ASSERT_EQ(column.size(), out.density.size());
    for (std::size_t i = 0; i < column.size(); i += 11)
        EXPECT_NEAR(column[i], out.density[i], 1e-5) << "point " << i;
    Cancel();
}

// The set-up's range made to hold media and a start given instead: a tenth of
// its span past each that lies outside (the start also on a bound).
TEST_F(Exports, BoxRangeHoldsTheGivenMediaAndStart)
{
    const struct {
        const char* what;
        double lower, upper, superphase, substrate, film;
        double newLower, newUpper;  // NAN: refused
    } cases[] = {
        {"all inside", -0.6, 8, 2.07, 6.36, 2.07, -0.6, 8},
        {"a medium above", -0.6, 8, 2.07, 9.0, 2.07, -0.6, 9.86},
        {"a medium below", -0.6, 8, -1.0, 2.07, 2.07, -1.86, 8},
        {"a medium on a bound", 0, 140, 0, 20.06, 20.06, 0, 140},
        {"the start on a bound", 0, 140, 0, 20.06, 0, -14, 140},
        {"bounds reversed", 8, -0.6, 2.07, 6.36, 2.07, NAN, NAN},
        {"a medium not a number", -0.6, 8, NAN, 6.36, 2.07, NAN, NAN},
    };
    for (const auto& c : cases) {
        double lower = c.lower, upper = c.upper;
        const int answer = KelvaneBoxRange(&lower, &upper, c.superphase, c.substrate, c.film);
        if (std::isnan(c.newLower)) {
            EXPECT_EQ(answer, -1) << c.what;
            EXPECT_NE(std::string(LastError()).find("KelvaneBoxRange"), std::string::npos) << c.what;
            EXPECT_EQ(lower, c.lower) << c.what << ": nothing changed";
            continue;
        }
        EXPECT_EQ(answer, 0) << c.what;
        EXPECT_NEAR(lower, c.newLower, 1e-12) << c.what;
        EXPECT_NEAR(upper, c.newUpper, 1e-12) << c.what;
    }
    double bound = 0;
    EXPECT_EQ(KelvaneBoxRange(nullptr, &bound, 0, 2.07, 1), -1);
}

// Which backings a fit refines: a liquid at its edge within the set-up's
// bounds; without an edge only in a fit of several measurements, within 0.25
// of the value and clear of 0; never a solid, an X-ray liquid or one near 0.
TEST_F(Exports, FittedBackingFollowsTheSetUpAndTheMeasurements)
{
    const struct {
        const char* what;
        const char* backing;
        int probe;
        double sld, lower, upper;  // the set-up's; lower == upper: held there
        int several;
        int answer;
        double fittedLower, fittedUpper;
    } cases[] = {
        {"D2O at its edge", "D2O", KELVANE_PROBE_NEUTRON, 6.36, 5.9, 6.5, 0, 1, 5.9, 6.5},
        {"H2O, one curve", "H2O", KELVANE_PROBE_NEUTRON, -0.56, -0.56, -0.56, 0, 0, 0, 0},
        {"H2O, several", "H2O", KELVANE_PROBE_NEUTRON, -0.56, -0.56, -0.56, 1, 1, -0.81, -0.31},
        {"a mixture, several", "H2O/D2O mixture", KELVANE_PROBE_NEUTRON, 3.3, 3.3, 3.3, 1, 1, 3.05, 3.55},
        {"near 0, several", "H2O/D2O mixture", KELVANE_PROBE_NEUTRON, 0.05, 0.05, 0.05, 1, 0, 0, 0},
        {"silicon, several", "Si", KELVANE_PROBE_NEUTRON, 2.07, 2.07, 2.07, 1, 0, 0, 0},
        {"X-ray water, several", "H2O", KELVANE_PROBE_XRAY, 9.4, 9.4, 9.4, 1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        KelvaneSetup g{};
        g.Size = sizeof g;
        std::snprintf(g.Backing, sizeof g.Backing, "%s", c.backing);
        g.Probe = c.probe;
        g.SubstrateSLD = c.sld;
        g.SubstrateLower = c.lower;
        g.SubstrateUpper = c.upper;
        double lower = 0, upper = 0;
        EXPECT_EQ(KelvaneFittedBacking(&g, c.several, &lower, &upper), c.answer) << c.what;
        EXPECT_NEAR(lower, c.fittedLower, 1e-12) << c.what;
        EXPECT_NEAR(upper, c.fittedUpper, 1e-12) << c.what;
    }
    double bound = 0;
    EXPECT_EQ(KelvaneFittedBacking(nullptr, 1, &bound, &bound), -1);
}

// KeepModel: a saved fit resumes only under the model it was made with; the
// search's settings may change, and without the option Init's resume holds.
TEST_F(Exports, KeepModelRefusesAnotherModel)
{
    HostFit f;
    KelvaneOptions o{};
    o.Size = sizeof o;
    o.KeepModel = 1;
    ASSERT_NE(InitEx(&f.s, &o), nullptr) << LastError();
    Outputs out;
    Start(50);
    out.WaitForEnd(50);
    Cancel();
    ASSERT_TRUE(std::filesystem::exists(f.dir.File("fit-model.txt")));
    f.s.StepScale = 0.2;  // the search's own: resumed
    EXPECT_NE(InitEx(&f.s, &o), nullptr) << LastError();
    Cancel();
    f.s.FilmSLD = 3.5;
    EXPECT_EQ(InitEx(&f.s, &o), nullptr);
    EXPECT_NE(std::string(LastError()).find("another model (FilmSLD: 3 in the saved fit, 3.5 now)"), std::string::npos)
        << LastError();
    o.KeepModel = 0;
    EXPECT_NE(InitEx(&f.s, &o), nullptr) << "without the option, as Init: " << LastError();
    Cancel();
}

}  // namespace
