#pragma once
// The OpenMP team of the numerical kernels. A build without OpenMP (the
// ThreadSanitizer build, whose runtime cannot see into libgomp) runs the
// same loops in the calling thread.
#include <algorithm>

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

// Slice-angles (profile slices times angles, or their like: the interfaces
// at every point of a build, the blocks a fast trial recomputes) that each
// kernel thread must have for the team to pay, from the bench README's
// team-size table: a team of 8 broke even with one thread near 260 000 when
// its threads sleep between regions, and on whole fits the threads that
// spin wait as long between a trial's regions.
constexpr double kSliceAnglesPerThread = 250000;

// The team for `sliceAngles` of work: one thread for each share at which a
// thread pays, at least 1 and at most `limit`. The results do not depend on
// it, only the time.
inline int TeamForWork(double sliceAngles, int limit)
{
    const double team = sliceAngles / kSliceAnglesPerThread;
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
