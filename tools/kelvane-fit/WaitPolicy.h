#pragma once
// The OpenMP runtime reads its wait policy once, when it is loaded, which for
// kelvane-fit is before main. A spinning team on a machine without idle
// cores for it slows every thread down, so the tool starts itself again with
// a passive policy when the machine is busy and the user has not chosen one.

namespace kelvane::fit {

// Passive waiting pays when fewer cores are idle (by the one-minute load
// average) than the kernel team has threads.
bool ShouldWaitPassively(int kernelThreads, int processors, double load);

// With OMP_WAIT_POLICY unset and ShouldWaitPassively true for this machine,
// sets it to PASSIVE and executes the program again with the same arguments;
// returns only when no new start is needed or the new start failed.
void EnsureWaitPolicy(char** argv);

}  // namespace kelvane::fit
