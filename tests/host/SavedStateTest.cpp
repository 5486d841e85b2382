// The saved state as one unit: the state files, their backgrounds and the
// folder's iteration total, which a kill never splits.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/FitController.h"
#include "host/HostFixture.h"
#include "host/SettingsCheck.h"
#include "host/Spawn.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FilesStartingWith;
using test::HostFit;
using test::ReadFile;
using test::WriteFile;

// The fit of the host process's "checkpoints" mode, resumed here.
KelvaneOptions CheckpointOptions()
{
    KelvaneOptions o{};
    o.Size = sizeof o;
    o.Seed = 7;
    o.BackgroundMode = 1;
    o.Replicas = 3;
    return o;
}

KelvaneOptions FittedBackground(double start = 0.0)
{
    KelvaneOptions o{};
    o.Size = sizeof o;
    o.BackgroundMode = 1;
    o.Background = start;
    return o;
}

struct Resumed {
    std::vector<float> densities;
    double background = 0;
    long long total = -1;
    bool totalSaved = false;
};

// Resumes a copy of `folder`, which stays as it is.
Resumed Resume(const fs::path& folder)
{
    HostFit f;
    fs::copy(folder, f.dir.Path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    f.s.BoxCount = 6;
    EXPECT_EQ(CheckSettings(&f.s), "");
    CFitController ctl(f.s, CheckpointOptions());
    Resumed r;
    for (int i = 0; i < ctl.Params().GetDensityCount(); ++i)
        r.densities.push_back(ctl.Params().GetDensity(i));
    r.background = ctl.Params().GetBackground();
    r.totalSaved = ctl.IterationTotal(&r.total);
    return r;
}

bool SameState(const Resumed& a, const Resumed& b)
{
    return a.densities == b.densities && a.background == b.background;
}

// Killed at random moments, many of them inside a checkpoint's saves, a fit
// resumes every time a state, its background and the iteration total that
// one checkpoint wrote together. The oracle: the same seeded fit run without
// a kill, its saved files copied after each checkpoint; the killed folder's
// files each equal one of the copies, and resuming it must give what
// resuming those copies gives.
TEST(SavedState, KillsAcrossSavesLoseNoIterationAndMixNoState)
{
    test::TempDir work;
    const fs::path copies = work.File("copies");
    fs::create_directories(work.File("reference"));
    constexpr int kChunks = 30;
    test::Child reference =
        test::SpawnHostProcess({"checkpoints", work.File("reference").string(), std::to_string(kChunks), copies.string()});
    ASSERT_EQ(reference.Wait(), 0);

    std::vector<Resumed> checkpoints;
    for (int c = 0; c < kChunks; ++c)
        checkpoints.push_back(Resume(copies / std::to_string(c)));
    auto copiesHolding = [&](const char* name, const fs::path& folder) {
        std::vector<int> found;
        const std::string bytes = ReadFile(folder / name);
        for (int c = 0; c < kChunks; ++c)
            if (ReadFile(copies / std::to_string(c) / name) == bytes)
                found.push_back(c);
        return found;
    };

    std::mt19937 gen(2024);
    std::uniform_real_distribution<double> when(0.0, 1.5);  // in chunks of a batch
    constexpr int kKills = 104, kAtOnce = 8;
    int kills = 0, splits = 0, trials = 0;
    while (kills < kKills) {
        std::vector<fs::path> folders;
        std::vector<test::Child> fits;
        const auto spawned = std::chrono::steady_clock::now();
        for (int k = 0; k < kAtOnce; ++k, ++trials) {
            folders.push_back(work.File("killed-" + std::to_string(trials)));
            fs::create_directories(folders.back());
            fits.push_back(test::SpawnHostProcess({"checkpoints", folders.back().string(), "1000000"}));
        }
        // every kill after a first checkpoint, timed by how fast the fits run side by side
        for (const fs::path& folder : folders)
            while (!fs::exists(folder / "pop.dat")) {
                ASSERT_LT(std::chrono::steady_clock::now() - spawned, 120s) << folder << ": no first checkpoint";
                std::this_thread::sleep_for(1ms);
            }
        const auto chunk = std::chrono::steady_clock::now() - spawned;
        std::vector<std::chrono::steady_clock::duration> delays;
        for (int k = 0; k < kAtOnce; ++k)
            delays.push_back(std::chrono::duration_cast<std::chrono::steady_clock::duration>(chunk * when(gen)));
        std::sort(delays.begin(), delays.end());
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < kAtOnce; ++k) {
            std::this_thread::sleep_until(start + delays[k]);
            ::kill(fits[k].pid, SIGKILL);
        }
        for (int k = 0; k < kAtOnce; ++k) {
            EXPECT_EQ(fits[k].Wait(), 128 + SIGKILL);
            const fs::path& folder = folders[k];
            ++kills;
            const std::vector<int> pops = copiesHolding("pop.dat", folder);
            const std::vector<int> bests = copiesHolding("BestSASolution.txt", folder);
            ASSERT_FALSE(pops.empty()) << folder << ": a pop.dat that no checkpoint wrote (or past the reference)\n"
                                 << ReadFile(folder / "saved-state.txt");
            ASSERT_FALSE(bests.empty()) << folder;
            splits += pops.back() != bests.back() ||
                      ReadFile(folder / "saved-state.txt") !=
                          ReadFile(copies / std::to_string(pops.back()) / "saved-state.txt");
            const Resumed got = Resume(folder);
            // the resume prefers the best state: it must come with the background it was saved with
            bool whole = false;
            for (int c : bests)
                whole = whole || SameState(got, checkpoints[c]);
            EXPECT_TRUE(whole) << folder << ": a state resumed with values of another moment";
            // and the total is that of the pop.dat it stands beside
            bool counted = false;
            for (int c : pops)
                counted = counted || got.total == 5000LL * (c + 1);
            EXPECT_TRUE(got.totalSaved);
            EXPECT_TRUE(counted) << folder << ": total " << got.total << " for the pop.dat of checkpoint "
                                 << pops.back() + 1;
        }
        for (const fs::path& folder : folders)
            fs::remove_all(folder);
    }
    std::cout << kills << " kills after a first checkpoint, " << splits
              << " of them between the renames of one checkpoint\n";
    EXPECT_GT(splits, 0) << "no kill fell inside a checkpoint's saves: the loop tests nothing";
}

// saved-state.txt damaged in any way rejects the saved fit whole: it goes
// aside with the state files it pairs, and the fit starts from the settings.
TEST(SavedState, DamagedPairingRejectsTheSavedFitWhole)
{
    const std::string pop = "3.25 0 0.25 1 0.05\n0\n1.5\n0.5\n1.25\n2\n";
    const std::string digest = [&] {
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(StateDigest(pop)));
        return std::string(hex);
    }();
    const std::string head = "kelvane saved state 1\n", entry = "pop.dat " + digest + " iterations 5000";
    const struct {
        const char* what;
        std::string state;
        const char* mention;
    } cases[] = {
        {"cut short", head + entry + " background 2.5e-07\n", "cut short"},
        {"cut in the end line", head + entry + " background 2.5e-07\nend", "cut short"},
        {"another header", "kelvane saved state 2\n" + entry + "\nend\n", "line 1"},
        {"a bad digest", head + "pop.dat 12zz iterations 5000\nend\n", "digest"},
        {"a foreign file", head + "../etc/passwd " + digest + "\nend\n", "not a saved state file"},
        {"a negative total", head + "pop.dat " + digest + " iterations -5\nend\n", "iteration total"},
        {"no total", head + "pop.dat " + digest + " background 1e-7\nend\n", "no iteration total"},
        {"a background past a double", head + entry + " background 1e999\nend\n", "background"},
        {"a background of nan", head + entry + " background nan\nend\n", "background"},
        {"a background past the bounds", head + entry + " background 1e300\nend\n", "outside the fit's bounds"},
        {"no background", head + entry + "\nend\n", "background is missing"},
        {"a third entry", head + entry + "\n" + entry + "\n" + entry + "\nend\n", "third entry"},
        {"text after the end", head + entry + " background 1e-7\nend\nmore\n", "follows the end"},
        {"huge", head + std::string(1 << 20, '#'), "bytes"},
    };
    for (const auto& c : cases) {
        HostFit f;
        f.s.BoxCount = 3;
        WriteFile(f.dir.File("pop.dat"), pop);
        WriteFile(f.dir.File("saved-state.txt"), c.state);
        ASSERT_EQ(CheckSettings(&f.s), "");
        CFitController ctl(f.s, FittedBackground());
        EXPECT_EQ(ctl.Params().GetValue(0), 1.0f) << c.what << ": the state is not taken without its values";
        unsigned seen = 0;
        std::string problem;
        ASSERT_TRUE(ctl.TakeProblem(seen, problem)) << c.what;
        EXPECT_NE(problem.find(c.mention), std::string::npos) << c.what << ": " << problem;
        EXPECT_NE(problem.find("starts from the settings"), std::string::npos) << c.what << ": " << problem;
        EXPECT_EQ(FilesStartingWith(f.dir.Path(), "saved-state.txt.rejected-").size(), 1u) << c.what;
        EXPECT_EQ(FilesStartingWith(f.dir.Path(), "pop.dat.rejected-").size(), 1u) << c.what;
        long long total = -1;
        EXPECT_TRUE(ctl.IterationTotal(&total));
        EXPECT_EQ(total, 0) << c.what;
    }

    // whole, it gives the state its background and the folder's total
    HostFit f;
    f.s.BoxCount = 3;
    WriteFile(f.dir.File("pop.dat"), pop);
    WriteFile(f.dir.File("saved-state.txt"), head + entry + " background 2.5e-07\nend\n");
    CFitController ctl(f.s, FittedBackground());
    EXPECT_EQ(ctl.Params().GetValue(0), 1.5f);
    EXPECT_EQ(ctl.Params().GetBackground(), 2.5e-07);
    long long total = -1;
    EXPECT_TRUE(ctl.IterationTotal(&total));
    EXPECT_EQ(total, 5000);
}

// A pop.dat that no checkpoint of the folder wrote (a host put it there) is
// still a start: it is taken with the settings' background, said so, and
// the total counts from it.
TEST(SavedState, AStateNoCheckpointWroteIsTakenWithTheSettingsValues)
{
    HostFit f;
    f.s.BoxCount = 3;
    WriteFile(f.dir.File("pop.dat"), "3.25 0 0.25 1 0.05\n0\n1.5\n0.5\n1.25\n2\n");
    WriteFile(f.dir.File("saved-state.txt"),
              "kelvane saved state 1\npop.dat 0123456789abcdef iterations 90000 background 2.5e-07\nend\n");
    ASSERT_EQ(CheckSettings(&f.s), "");
    CFitController ctl(f.s, FittedBackground(1e-6));
    EXPECT_EQ(ctl.Params().GetValue(0), 1.5f);
    EXPECT_EQ(ctl.Params().GetBackground(), 1e-6);
    long long total = -1;
    EXPECT_FALSE(ctl.IterationTotal(&total));
    EXPECT_EQ(total, 0);
    unsigned seen = 0;
    std::string problem;
    ASSERT_TRUE(ctl.TakeProblem(seen, problem));
    EXPECT_NE(problem.find("pop.dat matches none"), std::string::npos) << problem;
}

// A tunnelling search can run its temperature to infinity; its checkpoint
// must still be a state that resumes, not a file set aside as damaged.
TEST(SavedState, AnInfiniteTemperatureIsSavedAsOneThatResumes)
{
    HostFit f;
    f.s.BoxCount = 3;
    ASSERT_EQ(CheckSettings(&f.s), "");
    {
        CFitController ctl(f.s);
        ctl.Annealer().SetInverseTemp(0.0);
        ASSERT_TRUE(ctl.SaveParameters(ctl.PopPath()));
    }
    CFitController again(f.s);
    unsigned seen = 0;
    std::string problem;
    EXPECT_FALSE(again.TakeProblem(seen, problem)) << problem;
    EXPECT_GT(1.0 / again.Annealer().InverseTemp(), 1e300);
}

}  // namespace
}  // namespace kelvane
