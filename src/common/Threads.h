#pragma once
#include <algorithm>

#include <omp.h>

namespace kelvane {

// Team size of the numerical kernels: the processor count, at most 8.
inline int KernelThreadCount()
{
    return std::clamp(omp_get_num_procs(), 1, 8);
}

}  // namespace kelvane
