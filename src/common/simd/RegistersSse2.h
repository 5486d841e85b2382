#pragma once
// Registers of SSE2, which every x86-64 processor has: the portable path.
// Included only by the per-instruction-set files; everything here has
// internal linkage, so no code built for this processor leaks into the rest.
#include <emmintrin.h>
#include <sleef.h>

namespace kelvane::isa_sse2 {
namespace {

constexpr int kRegisterLanes = 2;
// SLEEF's vector exponential is as quick as the short polynomial here
constexpr bool kPolynomialDecay = false;
typedef double N __attribute__((vector_size(16)));  // one register of doubles
typedef decltype(N{} == N{}) NM;  // its lane mask
typedef float NF __attribute__((vector_size(16)));  // a group: as many floats as two N hold doubles

inline N Set1(double x) { return _mm_set1_pd(x); }
inline NF Set1F(float x) { return _mm_set1_ps(x); }
// No fused form: a b + c and c - a b with the product rounded first
inline N FmaN(N a, N b, N c) { return a * b + c; }
inline N FnmaN(N a, N b, N c) { return c - a * b; }
inline N SqrtN(N x) { return _mm_sqrt_pd(x); }
inline N SqrtSingleN(N x) { return _mm_cvtps_pd(_mm_sqrt_ps(_mm_cvtpd_ps(x))); }
inline N WidenLo(NF x) { return _mm_cvtps_pd(x); }
inline N WidenHi(NF x) { return _mm_cvtps_pd(_mm_movehl_ps(x, x)); }
inline bool AnyN(NM m) { return _mm_movemask_pd(reinterpret_cast<N>(m)) != 0; }

inline void SinCosN(N x, N& sn, N& cs)
{
    const Sleef___m128d_2 r = Sleef_sincosd2_u10sse2(x);
    sn = r.x;
    cs = r.y;
}

inline N ExpN(N x) { return Sleef_expd2_u10sse2(x); }
// The error function without FMA, so that every processor builds the same profile.
inline NF ErfF(NF x) { return Sleef_erff4_u10sse2(x); }

}  // namespace
}  // namespace kelvane::isa_sse2
