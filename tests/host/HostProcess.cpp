// A host in a process of its own, for the tests that need a second
// process or an environment of their own. Modes:
//   threads           Init, Start, then prints how many threads the fit
//                     added to the process ("fit threads N")
//   hold FOLDER       a fit on FOLDER that runs until stdin closes;
//                     prints "running" once it computes
//   init FOLDER       Init on FOLDER, then Cancel
//   checkpoints FOLDER CHUNKS [COPIES]
//                     a seeded fit with a fitted background and two replicas,
//                     CHUNKS runs of one checkpoint interval each; with COPIES,
//                     the saved files of each checkpoint c are copied to COPIES/c
// A refused Init prints "refused: " and LastError and exits with 3.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "KelvaneDll.h"
#include "host/HostFixture.h"
#include "host/Tasks.h"

namespace {

using kelvane::test::HostFit;

int WaitForIteration(int index)
{
    int pl = 0, cl = 0;
    ArraySizes(&pl, &cl);
    std::vector<double> a(pl), b(pl), c(cl), d(cl);
    double r, chi, fom;
    int stopped, last = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (last < index && std::chrono::steady_clock::now() < deadline)
        last = GetData(a.data(), b.data(), c.data(), d.data(), &r, &chi, &fom, &stopped);
    return last;
}

int RunCheckpoints(HostFit& f, int chunks, const std::string& copies)
{
    constexpr int kInterval = 5000;  // the library's checkpoint interval
    KelvaneOptions o{};
    o.Size = sizeof o;
    o.Seed = 7;
    o.BackgroundMode = 1;
    o.Replicas = 3;
    f.s.BoxCount = 6;
    if (InitEx(&f.s, &o) == nullptr) {
        std::cout << "refused: " << LastError() << std::endl;
        return 3;
    }
    for (int c = 0; c < chunks; ++c) {
        Start(kInterval);
        int at = -1, status = -1;
        while ((status = CheckpointStatus(&at)) == -1 || at != kInterval - 1)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (status != 1) {
            std::cout << "checkpoint failed: " << LastError() << std::endl;
            return 4;
        }
        if (copies.empty())
            continue;
        const std::filesystem::path to = std::filesystem::path(copies) / std::to_string(c);
        std::filesystem::create_directories(to);
        for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(f.folder)))
            if (e.is_regular_file() && e.path().filename() != "kelvane.lock")
                std::filesystem::copy_file(e.path(), to / e.path().filename());
    }
    Cancel();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    HostFit f;
    if (argc > 2) {
        // the fixture's own folder goes unused, and a killed process would leave it behind
        std::error_code ignored;
        std::filesystem::remove(f.dir.Path(), ignored);
        f.InFolder(std::filesystem::path(argv[2]).wstring());
    }
    if (mode != "threads" && mode != "hold" && mode != "init" && !(mode == "checkpoints" && argc >= 4)) {
        std::cerr << "usage: kelvane_host_process threads | hold FOLDER | init FOLDER | "
                     "checkpoints FOLDER CHUNKS [COPIES]\n";
        return 2;
    }
    const std::size_t hostThreads = kelvane::test::TaskIds().size();
    if (mode == "checkpoints")
        return RunCheckpoints(f, std::stoi(argv[3]), argc > 4 ? argv[4] : "");
    if (Init(&f.s) == nullptr) {
        std::cout << "refused: " << LastError() << std::endl;
        return 3;
    }
    if (mode == "threads") {
        // Threads that Init's own scoring used belong to this (the host's) thread.
        const std::size_t afterInit = kelvane::test::TaskIds().size();
        Start(1000000000);
        WaitForIteration(2);
        const std::size_t running = kelvane::test::TaskIds().size();
        std::cout << "init threads " << afterInit - hostThreads << "\nfit threads " << running - afterInit
                  << std::endl;
    } else if (mode == "hold") {
        Start(1000000000);
        WaitForIteration(0);
        std::cout << "running" << std::endl;
        for (std::string line; std::getline(std::cin, line);) {
        }
    }
    Cancel();
    std::cout << "done" << std::endl;
    return 0;
}
