// Lane kernels for processors with AVX2 and FMA (this file is compiled with
// -mavx2 -mfma; contraction stays off, so FMA is used only inside SLEEF).
// Two registers of four angles per group.
#include <immintrin.h>
#include <sleef.h>

#include "refl/LaneKernels.h"

#define KELVANE_LANE_NS isa_avx2
#define KELVANE_LANE_NAME "avx2"

namespace kelvane::isa_avx2 {
namespace {

constexpr int kRegisterLanes = 4;
typedef double N __attribute__((vector_size(32)));  // one register
typedef decltype(N{} == N{}) NM;                     // its lane mask

inline N Set1(double x) { return _mm256_set1_pd(x); }
inline N SqrtN(N x) { return _mm256_sqrt_pd(x); }
inline N SqrtSingleN(N x) { return _mm256_cvtps_pd(_mm_sqrt_ps(_mm256_cvtpd_ps(x))); }

inline void SinCosN(N x, N& sn, N& cs)
{
    const Sleef___m256d_2 r = Sleef_sincosd4_u10avx2(x);
    sn = r.x;
    cs = r.y;
}

inline N ExpN(N x) { return Sleef_expd4_u10avx2(x); }
inline N Atan2N(N y, N x) { return Sleef_atan2d4_u10avx2(y, x); }
inline bool AnyN(NM m) { return _mm256_movemask_pd(reinterpret_cast<N>(m)) != 0; }

}  // namespace
}  // namespace kelvane::isa_avx2

#include "refl/LaneKernelBody.h"
