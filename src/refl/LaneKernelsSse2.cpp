// The portable lane kernels: SSE2, which every x86-64 processor has.
// Two registers of two angles per group.
#include <emmintrin.h>
#include <sleef.h>

#include "refl/LaneKernels.h"

#define KELVANE_LANE_NS isa_sse2
#define KELVANE_LANE_NAME "sse2"

namespace kelvane::isa_sse2 {
namespace {

constexpr int kRegisterLanes = 2;
typedef double N __attribute__((vector_size(16)));  // one register
typedef decltype(N{} == N{}) NM;                     // its lane mask

inline N Set1(double x) { return _mm_set1_pd(x); }
inline N SqrtN(N x) { return _mm_sqrt_pd(x); }
inline N SqrtSingleN(N x)
{
    const __m128 f = _mm_cvtpd_ps(x);
    return _mm_cvtps_pd(_mm_sqrt_ps(f));
}

inline void SinCosN(N x, N& sn, N& cs)
{
    const Sleef___m128d_2 r = Sleef_sincosd2_u10sse2(x);
    sn = r.x;
    cs = r.y;
}

inline N ExpN(N x) { return Sleef_expd2_u10sse2(x); }
inline N Atan2N(N y, N x) { return Sleef_atan2d2_u10sse2(y, x); }
inline bool AnyN(NM m) { return _mm_movemask_pd(reinterpret_cast<N>(m)) != 0; }

}  // namespace
}  // namespace kelvane::isa_sse2

#include "refl/LaneKernelBody.h"
