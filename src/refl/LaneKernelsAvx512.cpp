// Lane kernels for processors with AVX-512F (this file is compiled with
// -mavx512f; contraction stays off). Two registers of eight angles per group.
#include <immintrin.h>
#include <sleef.h>

#include "refl/LaneKernels.h"

#define KELVANE_LANE_NS isa_avx512
#define KELVANE_LANE_NAME "avx512"

namespace kelvane::isa_avx512 {
namespace {

constexpr int kRegisterLanes = 8;
typedef double N __attribute__((vector_size(64)));  // one register
typedef decltype(N{} == N{}) NM;                     // its lane mask

inline N Set1(double x) { return _mm512_set1_pd(x); }
inline N SqrtN(N x) { return _mm512_sqrt_pd(x); }
inline N SqrtSingleN(N x) { return _mm512_cvtps_pd(_mm256_sqrt_ps(_mm512_cvtpd_ps(x))); }

inline void SinCosN(N x, N& sn, N& cs)
{
    const Sleef___m512d_2 r = Sleef_sincosd8_u10avx512f(x);
    sn = r.x;
    cs = r.y;
}

inline N ExpN(N x) { return Sleef_expd8_u10avx512f(x); }
inline N Atan2N(N y, N x) { return Sleef_atan2d8_u10avx512f(y, x); }
inline bool AnyN(NM m) { return _mm512_test_epi64_mask(reinterpret_cast<__m512i>(m), reinterpret_cast<__m512i>(m)) != 0; }

}  // namespace
}  // namespace kelvane::isa_avx512

#include "refl/LaneKernelBody.h"
