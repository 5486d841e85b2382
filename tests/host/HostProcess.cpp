// A host in a process of its own, for the tests that need a second
// process or an environment of their own. Modes:
//   threads           Init, Start, then prints how many threads the fit
//                     added to the process ("fit threads N")
//   hold FOLDER       a fit on FOLDER that runs until stdin closes;
//                     prints "running" once it computes
//   init FOLDER       Init on FOLDER, then Cancel
// A refused Init prints "refused: " and LastError and exits with 3.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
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

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    HostFit f;
    if (argc > 2)
        f.InFolder(std::filesystem::path(argv[2]).wstring());
    if (mode != "threads" && mode != "hold" && mode != "init") {
        std::cerr << "usage: kelvane_host_process threads | hold FOLDER | init FOLDER\n";
        return 2;
    }
    const std::size_t hostThreads = kelvane::test::TaskIds().size();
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
