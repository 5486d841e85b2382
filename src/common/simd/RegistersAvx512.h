#pragma once
// Registers of AVX-512F; the files that include this are compiled with -mavx512f, and
// contraction stays off.
// Included only by the per-instruction-set files; everything here has
// internal linkage, so no code built for this processor leaks into the rest.
#include <immintrin.h>
#include <sleef.h>

namespace kelvane::isa_avx512 {
namespace {

constexpr int kRegisterLanes = 8;
// the short polynomial with fused multiply-adds, inlined, is quicker than SLEEF's call
constexpr bool kPolynomialDecay = true;
typedef double N __attribute__((vector_size(64)));  // one register of doubles
typedef decltype(N{} == N{}) NM;  // its lane mask
typedef float NF __attribute__((vector_size(64)));  // a group: as many floats as two N hold doubles

inline N Set1(double x) { return _mm512_set1_pd(x); }
inline NF Set1F(float x) { return _mm512_set1_ps(x); }
// a b + c and c - a b, each rounded once
inline N FmaN(N a, N b, N c) { return _mm512_fmadd_pd(a, b, c); }
inline N FnmaN(N a, N b, N c) { return _mm512_fnmadd_pd(a, b, c); }
inline N SqrtN(N x) { return _mm512_sqrt_pd(x); }
inline N SqrtSingleN(N x) { return _mm512_cvtps_pd(_mm256_sqrt_ps(_mm512_cvtpd_ps(x))); }
inline N WidenLo(NF x) { return _mm512_cvtps_pd(_mm512_castps512_ps256(x)); }
inline N WidenHi(NF x)
{
    return _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1)));
}
inline bool AnyN(NM m)
{
    return _mm512_test_epi64_mask(reinterpret_cast<__m512i>(m), reinterpret_cast<__m512i>(m)) != 0;
}

inline void SinCosN(N x, N& sn, N& cs)
{
    const Sleef___m512d_2 r = Sleef_sincosd8_u10avx512f(x);
    sn = r.x;
    cs = r.y;
}

inline N ExpN(N x) { return Sleef_expd8_u10avx512f(x); }
// The error function without FMA, so that every processor builds the same profile.
inline NF ErfF(NF x) { return Sleef_erff16_u10avx512fnofma(x); }

}  // namespace
}  // namespace kelvane::isa_avx512
