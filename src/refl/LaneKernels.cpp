/*
 * Picks one table of lane kernels to match the processor and hands it out by reference. The choice
 * is made on the first request, from the widest supported instruction set down, and kept in one
 * atomic pointer; an explicit selection replaces that pointer after the same support check.
 */
#include "refl/LaneKernels.h"

#include <atomic>

namespace kelvane {

namespace {

const LaneKernels& KernelsOf(KernelIsa isa)
{
    switch (isa) {
    case KernelIsa::Avx512:
        return isa_avx512::kKernels;
    case KernelIsa::Avx2:
        return isa_avx2::kKernels;
    default:
        return isa_sse2::kKernels;
    }
}

std::atomic<const LaneKernels*> g_active{nullptr};

}  // namespace

bool KernelIsaSupported(KernelIsa isa)
{
    // libgcc's checks include the operating system's support for the wide
    // registers (XCR0), not only the processor's.
    switch (isa) {
    case KernelIsa::Avx512:
        return __builtin_cpu_supports("avx512f");
    case KernelIsa::Avx2:
        // Both features must be present, since the AVX2 kernels are compiled with FMA as well.
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    default:
        return true;
    }
}

KernelIsa BestKernelIsa()
{
    if (KernelIsaSupported(KernelIsa::Avx512))
        return KernelIsa::Avx512;
    if (KernelIsaSupported(KernelIsa::Avx2))
        return KernelIsa::Avx2;
    return KernelIsa::Portable;
}

const LaneKernels& ActiveLaneKernels()
{
    const LaneKernels* k = g_active.load(std::memory_order_acquire);
    // Null means nothing is chosen yet. Threads that meet it together each work out and store the
    // same pointer, so no lock is needed.
    if (!k) {
        k = &KernelsOf(BestKernelIsa());
        g_active.store(k, std::memory_order_release);
    }
    return *k;
}

bool SelectKernelIsa(KernelIsa isa)
{
    if (!KernelIsaSupported(isa))
        return false;
    g_active.store(&KernelsOf(isa), std::memory_order_release);
    return true;
}

}  // namespace kelvane
