// Hundreds of rounds of the whole life cycle through the exports, with
// random counts and timings: Cancel right after Start, Init while a worker
// runs, Start after a finished run. No round may hang, and the checkpoint
// must always parse. (Leaks are caught when this runs under LeakSanitizer.)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KelvaneDll.h"
#include "common/Checkpoint.h"
#include "host/HostFixture.h"

namespace {

using kelvane::test::CompleteCheckpoint;
using kelvane::test::HostFit;
using kelvane::test::ReadFile;
using Clock = std::chrono::steady_clock;


// Aborts the whole test binary when a round runs past its bound, so a
// deadlock fails fast instead of hanging CI.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds bound) : m_bound(bound), m_thread([this] { Watch(); }) {}
    ~Watchdog()
    {
        m_done = true;
        m_thread.join();
    }
    void RoundStarts(int round)
    {
        m_round = round;
        m_since = Clock::now().time_since_epoch().count();
    }

private:
    void Watch()
    {
        while (!m_done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const auto since = Clock::time_point(Clock::duration(m_since.load()));
            if (Clock::now() - since > m_bound) {
                std::fprintf(stderr, "round %d did not end within %lld s\n", m_round.load(),
                             static_cast<long long>(m_bound.count()));
                std::abort();
            }
        }
    }
    std::chrono::seconds m_bound;
    std::atomic<bool> m_done{false};
    std::atomic<int> m_round{0};
    std::atomic<Clock::rep> m_since{Clock::now().time_since_epoch().count()};
    std::thread m_thread;
};

TEST(LifecycleStress, RandomRounds)
{
    const char* env = std::getenv("KELVANE_STRESS_ROUNDS");
    const int rounds = env ? std::atoi(env) : 200;
    HostFit f(16);
    f.s.BoxCount = 5;
    std::mt19937 gen(20261222u);
    auto pick = [&gen](int low, int high) { return std::uniform_int_distribution<int>(low, high)(gen); };
    int profileLength = 0, curveLength = 0;
    std::vector<double> a(4096), b(4096), c(4096), d(4096);
    double x, y, z;
    int stopped, sign;
    auto poll = [&] {
        const int i = GetData(a.data(), b.data(), c.data(), d.data(), &x, &y, &z, &stopped);
        SAparams(&x, &y, &sign);
        return i;
    };

    Watchdog watchdog(std::chrono::seconds(120));  // far past any round, even on a loaded machine
    int finishedRuns = 0;
    for (int round = 0; round < rounds; ++round) {
        watchdog.RoundStarts(round);
        f.s.DebugLogs = pick(0, 1);
        ASSERT_NE(Init(&f.s), nullptr) << "round " << round << ": " << LastError();
        ArraySizes(&profileLength, &curveLength);
        ASSERT_LE(profileLength, 4096);
        ASSERT_LE(curveLength, 4096);
        if (pick(0, 1))
            GenPriority(pick(0, 3));
        switch (pick(0, 4)) {
        case 0:  // stop at once
            Start(pick(1, 300));
            break;
        case 1:  // poll while it runs
            Start(pick(1, 5000));
            for (int k = pick(0, 3); k > 0; --k)
                poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 20)));
            break;
        case 2: {  // run to the end, then start again
            const int n = pick(1, 40);
            Start(n);
            while (poll() != n - 1) {
            }
            ++finishedRuns;
            Start(pick(1, 40));
            poll();
            break;
        }
        case 3:  // replace a running fit
            Start(100000);
            poll();
            ASSERT_NE(Init(&f.s), nullptr) << "round " << round;
            break;
        default:  // never started
            EXPECT_EQ(poll(), -1);
            break;
        }
        Cancel();
        EXPECT_EQ(WarmedUp(), 0);
        const auto pop = f.dir.File("pop.dat");
        if (std::filesystem::exists(pop)) {
            ASSERT_TRUE(CompleteCheckpoint(ReadFile(pop), f.s.BoxCount)) << "round " << round << ":\n" << ReadFile(pop);
        }
    }
    for (const auto& entry : std::filesystem::directory_iterator(f.dir.Path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    if (rounds >= 50) {
        EXPECT_GT(finishedRuns, 0) << "the mix reaches every kind of round";
    }
    std::printf("%d rounds, %d runs to their end\n", rounds, finishedRuns);
}

}  // namespace
