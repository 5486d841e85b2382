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
