#include "WaitPolicy.h"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

namespace kelvane::fit {

namespace {
// The library's kernel team: the processor count, at most 8.
constexpr int kMaxKernelThreads = 8;
}  // namespace

bool ShouldWaitPassively(int kernelThreads, int processors, double load)
{
    const double idle = processors - load;
    return idle < kernelThreads;
}

void EnsureWaitPolicy(char** argv)
{
    if (std::getenv("OMP_WAIT_POLICY"))
        return;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const int processors = online > 0 ? static_cast<int>(online) : 1;
    double load = 0.0;
    if (getloadavg(&load, 1) != 1)
        return;
    if (!ShouldWaitPassively(std::min(processors, kMaxKernelThreads), processors, load))
        return;
    if (setenv("OMP_WAIT_POLICY", "PASSIVE", 1) != 0)
        return;
    execv("/proc/self/exe", argv);
    // Not started again: the fit runs with the runtime's default policy.
}

}  // namespace kelvane::fit
