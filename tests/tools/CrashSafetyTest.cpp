// A fit killed with SIGKILL at random moments keeps a complete checkpoint,
// and each resumed fit starts no worse than the one before it.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "RunTool.h"
#include "common/Checkpoint.h"
#include "common/TempDir.h"

namespace kelvane::test {
namespace {

namespace fs = std::filesystem;


TEST(CrashSafety, KilledFitsResume)
{
    TempDir dir;
    Tool tool(dir.Path());
    WriteFile(dir.File("model.toml"), R"(
substrate_sld = 2.07
roughness = 3.0
[[layer]]
thickness = 30.0
sld = 4.0
[q]
min = 0.01
max = 0.2
points = 30
resolution_fwhm_percent = 0.0
[noise]
intensity = 1e6
)");
    ASSERT_EQ(tool.Run({"simulate", dir.File("model.toml").string(), "-o", dir.File("d.dat").string()}).code, 0);
    const int boxes = 8;
    const std::vector<std::string> fit{dir.File("d.dat").string(), "--boxes", std::to_string(boxes),
                                       "--film-length", "41", "--sld-film", "3", "-q", "--out",
                                       dir.File("run").string()};
    auto withIterations = [&](const std::string& n) {
        std::vector<std::string> args = fit;
        args.insert(args.end(), {"-n", n});
        return args;
    };

    // a first checkpoint, so that every kill has one to lose
    ASSERT_EQ(tool.Run(withIterations("1")).code, 0);
    std::mt19937 gen(99);
    std::uniform_int_distribution<int> delay(200, 3500);
    const fs::path pop = dir.File("run/pop.dat");
    int kills = 0, lost = 0;
    double previous = INFINITY;
    for (int k = 0; k < 25; ++k) {
        const pid_t pid = tool.Spawn(withIterations("100000000"));
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay(gen)));
        kill(pid, SIGKILL);
        const ToolRun killed = tool.Wait(pid);
        ASSERT_EQ(killed.code, 128 + SIGKILL) << killed.err;
        ++kills;
        if (!fs::exists(pop)) {
            ++lost;
            continue;
        }
        ASSERT_TRUE(CompleteCheckpoint(ReadFile(pop), boxes)) << "kill " << k << ":\n" << ReadFile(pop);

        // resume for one iteration: its starting figure is the checkpoint's
        const ToolRun resumed = tool.Run(withIterations("1"));
        ASSERT_EQ(resumed.code, 0) << resumed.err;
        std::ifstream in(dir.File("run/results.json"));
        const auto j = nlohmann::json::parse(in);
        ASSERT_TRUE(j["resumed"].get<bool>());
        const double start = j["start"]["figure_of_merit"];
        // the greedy search never gets worse; the saved file keeps six digits
        EXPECT_LE(start, previous * (1 + 1e-4)) << "kill " << k;
        previous = std::min(previous, start);
    }
    EXPECT_EQ(lost, 0);
    std::printf("%d kills survived, %d checkpoints lost\n", kills, lost);
}

}  // namespace
}  // namespace kelvane::test
