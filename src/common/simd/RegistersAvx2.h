#pragma once
// Registers of AVX2 with FMA; the files that include this are compiled with -mavx2
// -mfma, and contraction stays off: FMA only where the code asks for it (Fma).
// Included only by the per-instruction-set files; everything here has
// internal linkage, so no code built for this processor leaks into the rest.
#include <immintrin.h>
#include <sleef.h>

namespace kelvane::isa_avx2 {
namespace {

constexpr int kRegisterLanes = 4;
// the short polynomial with fused multiply-adds, inlined, is quicker than SLEEF's call
constexpr bool kPolynomialDecay = true;
typedef double N __attribute__((vector_size(32)));  // one register of doubles
typedef decltype(N{} == N{}) NM;  // its lane mask
typedef float NF __attribute__((vector_size(32)));  // a group: as many floats as two N hold doubles

inline N Set1(double x) { return _mm256_set1_pd(x); }
inline NF Set1F(float x) { return _mm256_set1_ps(x); }
// a b + c and c - a b, each rounded once
inline N FmaN(N a, N b, N c) { return _mm256_fmadd_pd(a, b, c); }
inline N FnmaN(N a, N b, N c) { return _mm256_fnmadd_pd(a, b, c); }
inline N SqrtN(N x) { return _mm256_sqrt_pd(x); }
inline N SqrtSingleN(N x) { return _mm256_cvtps_pd(_mm_sqrt_ps(_mm256_cvtpd_ps(x))); }
inline N WidenLo(NF x) { return _mm256_cvtps_pd(_mm256_castps256_ps128(x)); }
inline N WidenHi(NF x) { return _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)); }
inline bool AnyN(NM m) { return _mm256_movemask_pd(reinterpret_cast<N>(m)) != 0; }

inline void SinCosN(N x, N& sn, N& cs)
{
    const Sleef___m256d_2 r = Sleef_sincosd4_u10avx2(x);
    sn = r.x;
    cs = r.y;
}

inline N ExpN(N x) { return Sleef_expd4_u10avx2(x); }
// The error function without FMA, so that every processor builds the same profile.
inline NF ErfF(NF x) { return Sleef_erff8_u10avx(x); }

}  // namespace
}  // namespace kelvane::isa_avx2
