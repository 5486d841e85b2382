#include "common/simd/Isa.h"

#include <atomic>

namespace kelvane {

namespace {
constexpr int kUnset = -1;
std::atomic<int> g_active{kUnset};
}  // namespace

bool SimdIsaSupported(SimdIsa isa)
{
#if KELVANE_X86_SIMD
    // libgcc's checks include the operating system's support for the wide
    // registers (XCR0), not only the processor's.
    switch (isa) {
    case SimdIsa::Avx512:
        return __builtin_cpu_supports("avx512f");
    case SimdIsa::Avx2:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    default:
        return true;
    }
#else
    // The generic lanes are the only path.
    return isa == SimdIsa::Portable;
#endif
}

SimdIsa BestSimdIsa()
{
    if (SimdIsaSupported(SimdIsa::Avx512))
        return SimdIsa::Avx512;
    if (SimdIsaSupported(SimdIsa::Avx2))
        return SimdIsa::Avx2;
    return SimdIsa::Portable;
}

SimdIsa ActiveSimdIsa()
{
    int isa = g_active.load(std::memory_order_acquire);
    if (isa == kUnset) {
        isa = static_cast<int>(BestSimdIsa());
        g_active.store(isa, std::memory_order_release);
    }
    return static_cast<SimdIsa>(isa);
}

bool SelectSimdIsa(SimdIsa isa)
{
    if (!SimdIsaSupported(isa))
        return false;
    g_active.store(static_cast<int>(isa), std::memory_order_release);
    return true;
}

}  // namespace kelvane
