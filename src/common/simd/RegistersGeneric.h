#pragma once
// Registers of any width for processors without an x86 path: the compiler's
// vector extensions over KELVANE_GENERIC_LANES doubles, with SLEEF's scalar
// routines (the same algorithms as its vector ones) lane by lane. Define
// KELVANE_SIMD_NS and KELVANE_GENERIC_LANES before including; everything
// here has internal linkage, so two widths can live in one program.
#include <cmath>

#include <sleef.h>

#ifndef KELVANE_GENERIC_LANES
#error "KELVANE_GENERIC_LANES must name the doubles per register"
#endif

namespace kelvane::KELVANE_SIMD_NS {
namespace {

constexpr int kRegisterLanes = KELVANE_GENERIC_LANES;
// the general exponential is a call a lane: the short polynomial, vectorised, is quicker
constexpr bool kPolynomialDecay = true;
typedef double N __attribute__((vector_size(8 * kRegisterLanes)));  // one register of doubles
typedef decltype(N{} == N{}) NM;                                      // its lane mask
typedef float NF __attribute__((vector_size(8 * kRegisterLanes)));   // as many floats as two N hold doubles

inline N Set1(double x) { return N{} + x; }
inline NF Set1F(float x) { return NF{} + x; }

template <class F>
inline N EachLane(N x, F f)
{
    N out;
    for (int i = 0; i < kRegisterLanes; ++i)
        out[i] = f(x[i]);
    return out;
}

// Unfused (contraction is off), as on the portable path
inline N FmaN(N a, N b, N c) { return a * b + c; }
inline N FnmaN(N a, N b, N c) { return c - a * b; }
inline N SqrtN(N x) { return EachLane(x, [](double v) { return std::sqrt(v); }); }
inline N SqrtSingleN(N x)
{
    return EachLane(x, [](double v) { return static_cast<double>(std::sqrt(static_cast<float>(v))); });
}
inline N WidenLo(NF x)
{
    N out;
    for (int i = 0; i < kRegisterLanes; ++i)
        out[i] = x[i];
    return out;
}
inline N WidenHi(NF x)
{
    N out;
    for (int i = 0; i < kRegisterLanes; ++i)
        out[i] = x[kRegisterLanes + i];
    return out;
}
inline bool AnyN(NM m)
{
    for (int i = 0; i < kRegisterLanes; ++i)
        if (m[i])
            return true;
    return false;
}

inline void SinCosN(N x, N& sn, N& cs)
{
    for (int i = 0; i < kRegisterLanes; ++i) {
        const Sleef_double2 r = Sleef_sincos_u10(x[i]);
        sn[i] = r.x;
        cs[i] = r.y;
    }
}

inline N ExpN(N x) { return EachLane(x, [](double v) { return Sleef_exp_u10(v); }); }
inline NF ErfF(NF x)
{
    NF out;
    for (int i = 0; i < 2 * kRegisterLanes; ++i)
        out[i] = Sleef_erff_u10(x[i]);
    return out;
}

}  // namespace
}  // namespace kelvane::KELVANE_SIMD_NS
