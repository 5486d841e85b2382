#pragma once
// The OpenMP team of the numerical kernels. A build without OpenMP (the
// ThreadSanitizer build, whose runtime cannot see into libgomp) runs the
// same loops in the calling thread.
#include <algorithm>
#include <cstdlib>
#include <strings.h>

#ifdef _OPENMP
#include <omp.h>
#else
#include <thread>
#endif

namespace kelvane {

inline int ProcessorCount()
{
#ifdef _OPENMP
    return omp_get_num_procs();
#else
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
#endif
}

// Team size of the numerical kernels: the processor count, at most 8, and
// at most the runtime's own limits when the user or the host has set them
// (OMP_NUM_THREADS or omp_set_num_threads in the calling thread,
// OMP_THREAD_LIMIT). Unset, neither limits the team.
inline int KernelThreadCount()
{
#ifdef _OPENMP
    const int limit = std::min({ProcessorCount(), omp_get_max_threads(), omp_get_thread_limit()});
#else
    const int limit = ProcessorCount();
#endif
    return std::clamp(limit, 1, 8);
}

// Slice-angles of one trial (profile slices times the angles a trial computes)
// that each kernel thread must have for the team to pay, from the bench
// README's team-size table: woken from a futex, as OMP_WAIT_POLICY=PASSIVE has
// it, a team of 8 took 2.2 times one thread's time at 80 000 and broke even
// near 260 000; spinning, it took a fifth of it at 80 000.
constexpr double kSliceAnglesPerSpinningThread = 10000;
constexpr double kSliceAnglesPerSleepingThread = 250000;

inline bool PassiveWaitPolicy()
{
    const char* policy = std::getenv("OMP_WAIT_POLICY");
    return policy != nullptr && strcasecmp(policy, "passive") == 0;
}

// The kernel team for trials of `sliceAngles`: one thread for each share of
// the work at which a thread pays, at least 1 and at most `limit`. The
// results do not depend on it, only the time.
inline int TeamForWork(double sliceAngles, int limit)
{
    const double share = PassiveWaitPolicy() ? kSliceAnglesPerSleepingThread : kSliceAnglesPerSpinningThread;
    const double team = sliceAngles / share;
    return team >= limit ? std::max(limit, 1) : std::max(1, static_cast<int>(team));
}

// The number of this thread in its team (0 outside a team).
inline int TeamThreadNumber()
{
#ifdef _OPENMP
    return omp_get_thread_num();
#else
    return 0;
#endif
}

// Later parallel regions of this thread use `threads` threads.
inline void SetDefaultTeamSize(int threads)
{
#ifdef _OPENMP
    omp_set_num_threads(threads);
#else
    (void)threads;
#endif
}

}  // namespace kelvane
