// The library as several host processes meet it: the environment of the
// OpenMP runtime, and two fits on one run folder.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KelvaneDll.h"
#include "common/Checkpoint.h"
#include "host/HostFixture.h"
#include "host/Spawn.h"

namespace kelvane::test {
namespace {

int Number(const std::string& text, const std::string& label)
{
    const auto at = text.find(label + " ");
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + label.size() + 1));
}

// The runtime's standard limits bound the kernel team: the fit adds its
// worker and at most 2 kernel threads besides it, and Init's scoring on
// the host's thread at most 2.
TEST(ThreadLimits, RuntimeSettingsBoundTheTeam)
{
    for (const char* setting : {"OMP_NUM_THREADS=2", "OMP_THREAD_LIMIT=2"}) {
        Child child = SpawnHostProcess({"threads"}, {setting});
        ASSERT_GT(child.pid, 0);
        const std::string out = child.ReadAll();
        EXPECT_EQ(child.Wait(), 0) << out;
        const int fit = Number(out, "fit threads"), init = Number(out, "init threads");
        EXPECT_GE(fit, 1) << setting << ": " << out;
        EXPECT_LE(fit, 3) << setting << ": " << out;
        EXPECT_LE(init, 2) << setting << ": " << out;
    }
}

int LastIndex()
{
    int pl = 0, cl = 0;
    ArraySizes(&pl, &cl);
    std::vector<double> a(pl), b(pl), c(cl), d(cl);
    double r, chi, fom;
    int stopped;
    return GetData(a.data(), b.data(), c.data(), d.data(), &r, &chi, &fom, &stopped);
}

// One fit per run folder: while one process fits in a folder, a second one
// is refused with a message naming the folder, and the first goes on
// unharmed; the lock goes with the process that held it.
TEST(OneFitPerFolder, SecondProcessIsRefused)
{
    HostFit mine;
    const std::string folder = mine.dir.Path().string();

    // this process first, another second
    ASSERT_NE(Init(&mine.s), nullptr) << LastError();
    Start(1000000000);
    Child second = SpawnHostProcess({"init", folder});
    const std::string refusal = second.ReadAll();
    EXPECT_EQ(second.Wait(), 3) << refusal;
    EXPECT_NE(refusal.find("refused: the run folder " + folder + " is in use by another fit"), std::string::npos)
        << refusal;
    const int before = LastIndex();
    EXPECT_GT(LastIndex(), before) << "the first fit goes on";
    Cancel();
    EXPECT_TRUE(CompleteCheckpoint(ReadFile(mine.dir.File("pop.dat")), mine.s.BoxCount));

    // another process first, this one second
    Child first = SpawnHostProcess({"hold", folder});
    ASSERT_EQ(first.ReadLine(), "running");
    EXPECT_EQ(Init(&mine.s), nullptr);
    const std::string why = LastError();
    EXPECT_NE(why.find(folder), std::string::npos) << why;
    EXPECT_NE(why.find("in use"), std::string::npos) << why;
    first.CloseInput();
    EXPECT_EQ(first.ReadLine(), "done");
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_TRUE(CompleteCheckpoint(ReadFile(mine.dir.File("pop.dat")), mine.s.BoxCount))
        << "the first fit's checkpoint";
    ASSERT_NE(Init(&mine.s), nullptr) << "free once the first has ended: " << LastError();
    Cancel();

    // a process killed while it holds the folder frees it
    Child killed = SpawnHostProcess({"hold", folder});
    ASSERT_EQ(killed.ReadLine(), "running");
    EXPECT_EQ(Init(&mine.s), nullptr);
    kill(killed.pid, SIGKILL);
    EXPECT_EQ(killed.Wait(), 128 + SIGKILL);
    EXPECT_NE(Init(&mine.s), nullptr) << LastError();
    Cancel();
}

}  // namespace
}  // namespace kelvane::test
