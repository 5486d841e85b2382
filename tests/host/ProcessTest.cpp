// The library as several host processes meet it: the environment of the
// OpenMP runtime, and two fits on one run folder.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KelvaneDll.h"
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

}  // namespace
}  // namespace kelvane::test
