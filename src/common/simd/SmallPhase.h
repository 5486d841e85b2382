#pragma once
// sin and cos of a slice's phase factor, exp(-2i kz dz). Its argument is
// bounded: dz is the grid step (at most 1 Å; a quarter of that by default)
// and kz little above Qmax / 2, so the set-up's grids (kz dz at most 0.3 rad
// at Qmax, PointsPerLengthUnit from Qmax) keep it within 0.6 rad, and a
// general-purpose routine's range reduction is spent on arguments the
// kernels never see. Within kSmallPhase the Taylor polynomials to x^17 and
// x^18 leave a truncation error below 1e-19 relative, so the result is the
// rounding of a few products and sums: within 1 ulp of sin and cos (tested
// against long-double references on a dense table). A group with any lane
// beyond the bound takes the general routine.
//
// Within kShortPhase, where most groups of a fine grid's angles lie, the
// polynomials to x^11 and x^12 leave below 1e-17 relative (a tenth of an ulp).
//
// The same holds for the decay of an absorbing slice's phase factor,
// exp(-2 Im(kz) dz): Im(kz) is at most the root of 4 pi times the largest SLD
// step (about 0.02 1/Å for a step of 30e-6 1/Å^2), so the decay is within
// 0.05 at dz = 1 Å. Within kSmallDecay the Taylor polynomial to x^13 leaves a
// truncation error below 1e-19 relative.

namespace kelvane {

inline constexpr double kSmallPhase = 0.75;
inline constexpr double kShortPhase = 0.25;
inline constexpr double kTinyPhase = 0.1;
inline constexpr double kSmallDecay = 0.25;

// Horner in x^2 on any type with + and * (a double, a group of lanes);
// `splat` makes a constant of that type and `fma(a, b, c)` is a b + c, fused
// where the processor has it (the bounds hold either way: tested both ways).
template <class V, class Splat, class Fma>
inline void SmallSinCos(V x, V& sn, V& cs, Splat splat, Fma fma)
{
    const V x2 = x * x;
    V s = splat(1.0 / 355687428096000.0);  // 1/17!
    s = fma(s, x2, splat(-1.0 / 1307674368000.0));
    s = fma(s, x2, splat(1.0 / 6227020800.0));
    s = fma(s, x2, splat(-1.0 / 39916800.0));
    s = fma(s, x2, splat(1.0 / 362880.0));
    s = fma(s, x2, splat(-1.0 / 5040.0));
    s = fma(s, x2, splat(1.0 / 120.0));
    s = fma(s, x2, splat(-1.0 / 6.0));
    sn = fma(x, x2 * s, x);
    V c = splat(1.0 / 6402373705728000.0);  // 1/18!
    c = fma(c, x2, splat(-1.0 / 20922789888000.0));
    c = fma(c, x2, splat(1.0 / 87178291200.0));
    c = fma(c, x2, splat(-1.0 / 479001600.0));
    c = fma(c, x2, splat(1.0 / 3628800.0));
    c = fma(c, x2, splat(-1.0 / 40320.0));
    c = fma(c, x2, splat(1.0 / 720.0));
    c = fma(c, x2, splat(-1.0 / 24.0));
    c = fma(c, x2, splat(0.5));
    cs = fma(-x2, c, splat(1.0));
}

// The same within kShortPhase.
template <class V, class Splat, class Fma>
inline void ShortSinCos(V x, V& sn, V& cs, Splat splat, Fma fma)
{
    const V x2 = x * x;
    V s = splat(-1.0 / 39916800.0);  // -1/11!
    s = fma(s, x2, splat(1.0 / 362880.0));
    s = fma(s, x2, splat(-1.0 / 5040.0));
    s = fma(s, x2, splat(1.0 / 120.0));
    s = fma(s, x2, splat(-1.0 / 6.0));
    sn = fma(x, x2 * s, x);
    V c = splat(1.0 / 479001600.0);  // 1/12!
    c = fma(c, x2, splat(-1.0 / 3628800.0));
    c = fma(c, x2, splat(1.0 / 40320.0));
    c = fma(c, x2, splat(-1.0 / 720.0));
    c = fma(c, x2, splat(1.0 / 24.0));
    c = fma(c, x2, splat(-0.5));
    cs = fma(x2, c, splat(1.0));
}

// The same within kTinyPhase, where the phases of the default grid lie
// (2 kz dz is 0.075 rad at Q = 0.3 1/Å and dz = 0.25 Å): to x^9 and x^10,
// truncation below 3e-18 relative.
template <class V, class Splat, class Fma>
inline void TinySinCos(V x, V& sn, V& cs, Splat splat, Fma fma)
{
    const V x2 = x * x;
    V s = splat(1.0 / 362880.0);  // 1/9!
    s = fma(s, x2, splat(-1.0 / 5040.0));
    s = fma(s, x2, splat(1.0 / 120.0));
    s = fma(s, x2, splat(-1.0 / 6.0));
    sn = fma(x, x2 * s, x);
    V c = splat(1.0 / 3628800.0);  // 1/10!
    c = fma(c, x2, splat(-1.0 / 40320.0));
    c = fma(c, x2, splat(1.0 / 720.0));
    c = fma(c, x2, splat(-1.0 / 24.0));
    c = fma(c, x2, splat(0.5));
    cs = fma(-x2, c, splat(1.0));
}

// exp(x) for |x| within kSmallDecay: Horner in x.
template <class V, class Splat, class Fma>
inline V SmallExp(V x, Splat splat, Fma fma)
{
    V e = splat(1.0 / 6227020800.0);  // 1/13!
    e = fma(e, x, splat(1.0 / 479001600.0));
    e = fma(e, x, splat(1.0 / 39916800.0));
    e = fma(e, x, splat(1.0 / 3628800.0));
    e = fma(e, x, splat(1.0 / 362880.0));
    e = fma(e, x, splat(1.0 / 40320.0));
    e = fma(e, x, splat(1.0 / 5040.0));
    e = fma(e, x, splat(1.0 / 720.0));
    e = fma(e, x, splat(1.0 / 120.0));
    e = fma(e, x, splat(1.0 / 24.0));
    e = fma(e, x, splat(1.0 / 6.0));
    e = fma(e, x, splat(0.5));
    e = fma(e, x, splat(1.0));
    return fma(x, e, splat(1.0));
}

}  // namespace kelvane
