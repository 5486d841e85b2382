// The Parratt recursion of one group of angles, in lanes. Included once by
// each per-instruction-set file, after common/simd/Lanes.h.
// Every lane runs the same operations in the same order for its own angle;
// only the independent angles share instructions.

#include <cmath>
#include <type_traits>

namespace kelvane::KELVANE_SIMD_NS {
namespace {

struct CV {
    D re, im;
};

inline CV Add(CV a, CV b) { return {a.re + b.re, a.im + b.im}; }
inline CV Sub(CV a, CV b) { return {a.re - b.re, a.im - b.im}; }
inline CV operator+(CV a, CV b) { return Add(a, b); }
inline CV operator-(CV a, CV b) { return Sub(a, b); }
inline CV Mul(CV a, CV b) { return {Fnma(a.im, b.im, a.re * b.re), Fma(a.re, b.im, a.im * b.re)}; }
// a b + c d
inline CV MulAdd(CV a, CV b, CV c, CV d)
{
    return {Fnma(c.im, d.im, Fma(c.re, d.re, Fnma(a.im, b.im, a.re * b.re))),
            Fma(c.im, d.re, Fma(c.re, d.im, Fma(a.im, b.re, a.re * b.im)))};
}

// t = sqrt((|z| + |x|) / 2) and y / (2t) for z = x + iy off the real axis:
// t the larger part of the principal root, y / (2t) the other, so that
// neither is formed by a cancelling difference.
inline void OffAxisParts(D x, D y, D& t, D& other)
{
    D rho = Sqrt(x * x + y * y);
    // Where x^2 + y^2 underflows, the root of z 2^600 over 2^300 (both exact).
    const M tiny = rho < Splat(0x1p-450);
    const bool anyTiny = Any(tiny);
    D unscale = Splat(1.0);
    if (anyTiny) {
        x = Select(tiny, x * Splat(0x1p600), x);
        y = Select(tiny, y * Splat(0x1p600), y);
        unscale = Select(tiny, Splat(0x1p-300), unscale);
        rho = Sqrt(x * x + y * y);
    }
    t = Sqrt((rho + Abs(x)) * Splat(0.5));
    other = y / (t + t);
    if (anyTiny) {
        other = other * unscale;
        t = t * unscale;
    }
}

// Principal root from real square roots, placed by the sign of x. On the
// negative real axis a single-precision root for the kernels, a double one
// for the block scoring.
template <bool kSingleOnAxis>
inline CV CSqrtOf(CV z)
{
    const D zero = Splat(0.0);
    const M onAxis = z.im == zero;
    CV out{zero, zero};
    if (Any(onAxis)) {
        const M nonNegative = z.re >= zero;
        if constexpr (kSingleOnAxis) {
            out.re = Select(nonNegative, Sqrt(Select(nonNegative, z.re, zero)), zero);
            out.im = Select(nonNegative, zero, SqrtSingle(Abs(z.re)));
        } else {
            const D root = Sqrt(Abs(z.re));  // one root serves either side of the axis
            out.re = Select(nonNegative, root, zero);
            out.im = Select(nonNegative, zero, root);
        }
    }
    if (Any(~onAxis)) {
        D t, other;
        OffAxisParts(z.re, z.im, t, other);
        const M right = z.re >= zero;
        // Left of the imaginary axis the root's imaginary part carries the sign of y.
        const D tSigned = Select(z.im < zero, -t, t);
        out.re = Select(onAxis, out.re, Select(right, t, Abs(other)));
        out.im = Select(onAxis, out.im, Select(right, other, tSigned));
    }
    return out;
}
inline CV CSqrt(CV z) { return CSqrtOf<true>(z); }

// Below a slice's edge (the argument left of the imaginary axis) the wave
// that decays into it (Im kz <= 0). The principal root is that one where
// the slice absorbs, but not on the negative real axis (a transparent
// slice) nor where the float steps of the absorbing profile leave a
// residue of gain below the film. A semi-infinite substrate needs the
// decaying wave; for a slice of finite thickness the choice does not
// change R. Above the edge the principal root keeps the wave going down.
template <bool kSingleOnAxis>
inline CV DecayingWave(CV arg, D k0)
{
    if (!Any(arg.im == Splat(0.0))) {
        // Off the axis the decaying root is (t, y / 2t) right of the
        // imaginary axis and (-y / 2t, -t) left of it, for either sign of y.
        D t, other;
        OffAxisParts(arg.re, arg.im, t, other);
        const M right = arg.re >= Splat(0.0);
        return {k0 * Select(right, t, -other), k0 * Select(right, other, -t)};
    }
    const CV root = CSqrtOf<kSingleOnAxis>(arg);
    const M growing = (arg.re < Splat(0.0)) & (root.im > Splat(0.0));
    return {k0 * Select(growing, -root.re, root.re), k0 * Select(growing, -root.im, root.im)};
}

// exp(w kz) with w = i wIm.
inline CV Phase(double wIm, CV kz)
{
    const D damping = -(Splat(wIm) * kz.im);
    D sn, cs;
    SinCos(Splat(wIm) * kz.re, sn, cs);
    // exp(0) is 1: a transparent slice needs no exponential.
    if (!Any(damping != Splat(0.0)))
        return {cs, sn};
    const D mag = ExpOfDecay(damping);
    return {mag * cs, mag * sn};
}
// The same for a group whose phases are known to lie within kTinyPhase and
// decays within kSmallDecay, the narrowest ranges, which every lane would
// take alone: no tests.
inline CV TinyPhase(double wIm, CV kz)
{
    D sn, cs;
    TinyPhaseSinCos(Splat(wIm) * kz.re, sn, cs);
    const D mag = ExpOfSmallDecay(-(Splat(wIm) * kz.im));
    return {mag * cs, mag * sn};
}

// Whether no real wave vector of these angles' slices gives a phase beyond
// kTinyPhase: kz_j is at most k0 sqrt(s2 Re n0^2 + P_0 - min Re P_j), taken a
// millionth over for the roundings. Every lane would then take the tiny
// polynomial alone, so the range test can leave the loop.
inline bool TinyRealPhases(const LaneProfile& p, const double* s2, int count)
{
    double largest = 0.0;
    for (int i = 0; i < count; ++i)
        largest = std::fmax(largest, (s2[i] * p.n0sqRe + p.P[0]) - p.minRe);
    return std::fabs(p.wIm) * p.k0 * std::sqrt(largest) * (1.0 + 1e-6) <= kTinyPhase;
}

inline void LoadAngles(const double* s, const double* s2, int count, D& vs, D& vs2)
{
    // Spare lanes repeat the last angle; their results are dropped.
    for (int i = 0; i < kLanes; ++i) {
        const int k = i < count ? i : count - 1;
        SetLane(vs, i, s[k]);
        SetLane(vs2, i, s2[k]);
    }
}

inline void StoreLanes(D r, int count, double* R)
{
    for (int i = 0; i < count; ++i)
        R[i] = Lane(r, i);
}

inline CV Slice(const double* P, int j) { return {Splat(P[2 * j]), Splat(P[2 * j + 1])}; }

// The amplitude X = u / v of the recursion from the substrate up, in
// projective form: an interface's step X <- C (X + r) / (1 + X r) with
// r = (a - b) / (a + b), taken times a + b, needs no division, and a common
// factor of u and v leaves X unchanged.
struct Col {
    CV u, v;
};

// Divided by the sum of its parts' sizes: the common factor that keeps the
// unnormalised u and v within range. Each interface scales them by up to
// |2 kz| (10^-3 and less near the edge, in units of k0 or 1/Å), so a walk is
// rescaled every kRescaleEvery interfaces, far from underflow.
constexpr int kRescaleEvery = 16;
inline D Size(CV x) { return Abs(x.re) + Abs(x.im); }
inline CV Scale(CV x, D f) { return {x.re * f, x.im * f}; }
inline Col Rescaled(const Col& x)
{
    const D f = Splat(1.0) / (Size(x.u) + Size(x.v));
    return {Scale(x.u, f), Scale(x.v, f)};
}

// One interface with phase factor c below the slice above it, plus and minus
// the sum and difference of the wave vectors above and below.
inline Col Step(const Col& x, CV c, CV plus, CV minus)
{
    return {Mul(c, MulAdd(plus, x.u, minus, x.v)), MulAdd(minus, x.u, plus, x.v)};
}
inline Col StepReal(const Col& x, CV c, D plus, D minus)
{
    // Step's operations less those with a zero imaginary part: the same bits
    const CV w = {Fma(minus, x.v.re, plus * x.u.re), Fma(minus, x.v.im, plus * x.u.im)};
    return {Mul(c, w), {Fma(plus, x.v.re, minus * x.u.re), Fma(plus, x.v.im, minus * x.u.im)}};
}
// Inside a uniform run (r = 0) only the phase.
inline Col Propagate(const Col& x, CV c) { return {Mul(c, x.u), x.v}; }

constexpr int kBatch = 8;

inline D Reflectivity(const Col& x)
{
    const Col y = Rescaled(x);
    return (y.u.re * y.u.re + y.u.im * y.u.im) / (y.v.re * y.v.re + y.v.im * y.v.im);
}

// The slices are visited from the substrate up, eight at a time, so each wave
// vector is computed once and its phase factor, Fresnel coefficient and the
// recursion step follow, with nothing stored beyond the eight. The uniform
// runs at both ends share the values of slice 1 and slice S-1; the Fresnel
// coefficient is zero inside a run, so the substrate run leaves X = 0 as it
// finds it.
void ComplexGroup(const LaneProfile& p, const double* s, const double* s2, int count, double* R)
{
    D vs, vs2;
    LoadAngles(s, s2, count, vs, vs2);
    const double* P = p.P;
    const int S = p.S, L = p.L, T = p.T;
    const CV P0 = Slice(P, 0);
    const CV s2n0 = {vs2 * Splat(p.n0sqRe), vs2 * Splat(p.n0sqIm)};
    const CV base = Add(s2n0, P0);
    const D k0 = Splat(p.k0);
    auto wave = [&](int j) { return DecayingWave<true>(Sub(base, Slice(P, j)), k0); };
    // No slice's |kz| exceeds k0 |base - P_j|^(1/2), nor so either part of the
    // phase's exponent wIm kz: where that bound (a millionth over it for the
    // roundings) lies in the narrowest ranges of both, the range tests leave
    // the loop.
    double largest = 0.0;
    for (int i = 0; i < count; ++i) {
        const double re = std::fmax(std::fabs(Lane(base.re, i) - p.minRe), std::fabs(Lane(base.re, i) - p.maxRe));
        const double im = std::fabs(Lane(base.im, i)) + p.maxAbsIm;
        largest = std::fmax(largest, std::sqrt(re * re + im * im));
    }
    const double bound = std::fabs(p.wIm) * p.k0 * std::sqrt(largest) * (1.0 + 1e-6);
    const bool tinyPhases = bound <= kTinyPhase && bound <= kSmallDecay;
    auto phase = [&](CV kz) { return tinyPhases ? TinyPhase(p.wIm, kz) : Phase(p.wIm, kz); };

    const CV zero = {Splat(0.0), Splat(0.0)}, one = {Splat(1.0), Splat(0.0)};
    Col x = {zero, one};
    CV below = wave(S - 1);  // wave vector of slice j + 1
    int j = S - 2 < T - 1 ? S - 2 : T - 1;
    while (j >= L) {
        // The slices' values a batch at a time, independent of each other, so
        // that their long chains of roots and polynomials overlap; then the
        // recursion, a chain of short steps.
        const int n = j - L + 1 < kBatch ? j - L + 1 : kBatch;
        CV kz[kBatch], c[kBatch];
        for (int i = 0; i < n; ++i) {
            kz[i] = wave(j - i);
            c[i] = phase(kz[i]);
        }
        for (int i = 0; i < n; ++i, --j) {
            x = Step(x, c[i], Add(kz[i], below), Sub(kz[i], below));
            below = kz[i];
            if (j % kRescaleEvery == 0)
                x = Rescaled(x);
        }
    }
    if (j >= 1) {
        const CV lead = wave(1);
        const CV c1 = phase(lead);
        if (j == L - 1) {
            x = Step(x, c1, Add(lead, below), Sub(lead, below));
            --j;
        }
        for (; j >= 1; --j)
            x = Propagate(x, c1);
        below = lead;
    }
    const CV kz0 = {Splat(p.d * p.k0) * vs, Splat(p.b * p.k0) * vs};
    if (L == 1)
        x = Step(x, one, Add(kz0, below), Sub(kz0, below));
    StoreLanes(Reflectivity(x), count, R);
}

// Above every critical angle: real wave vectors from single-precision roots,
// real Fresnel coefficients, unit-modulus phase factors.
void RealGroup(const LaneProfile& p, const double* s, const double* s2, int count, double* R)
{
    D vs, vs2;
    LoadAngles(s, s2, count, vs, vs2);
    const double* P = p.P;
    const int S = p.S, L = p.L, T = p.T;
    const D p0 = Splat(P[0]);
    const D s2n0 = vs2 * Splat(p.n0sqRe);
    const D base = s2n0 + p0;
    // Wave vectors over k0 (SqrtSingle of the argument): the Fresnel
    // coefficients are ratios, and the phases take k0 with the slice's thickness.
    const double phaseScale = p.wIm * p.k0;
    const bool tinyPhases = TinyRealPhases(p, s2, count);
    auto phase = [&](D a) {
        D sn, cs;
        if (tinyPhases)
            TinyPhaseSinCos(Splat(phaseScale) * a, sn, cs);
        else
            SinCos(Splat(phaseScale) * a, sn, cs);
        return CV{cs, sn};
    };

    const D zero = Splat(0.0);
    const CV one = {Splat(1.0), zero};
    Col x = {{zero, zero}, one};
    D below = SqrtSingle((s2n0 - Splat(P[2 * (S - 1)])) + p0);
    int j = S - 2 < T - 1 ? S - 2 : T - 1;
    while (j >= L) {
        const int n = j - L + 1 < kBatch ? j - L + 1 : kBatch;
        D a[kBatch];
        CV c[kBatch];
        for (int i = 0; i < n; ++i) {
            a[i] = SqrtSingle(base - Splat(P[2 * (j - i)]));
            c[i] = phase(a[i]);
        }
        for (int i = 0; i < n; ++i, --j) {
            x = StepReal(x, c[i], a[i] + below, a[i] - below);
            below = a[i];
            if (j % kRescaleEvery == 0)
                x = Rescaled(x);
        }
    }
    if (j >= 1) {
        const D lead = SqrtSingle((s2n0 - Splat(P[2])) + p0);
        const CV c1 = phase(lead);
        if (j == L - 1) {
            x = StepReal(x, c1, lead + below, lead - below);
            --j;
        }
        for (; j >= 1; --j)
            x = Propagate(x, c1);
        below = lead;
    }
    const D a0 = Splat(p.d) * vs;
    if (L == 1)
        x = StepReal(x, one, a0 + below, a0 - below);
    StoreLanes(Reflectivity(x), count, R);
}

void Root(const double* re, const double* im, int count, double* rootRe, double* rootIm)
{
    D x, y;
    LoadAngles(re, im, count, x, y);
    const CV r = CSqrt({x, y});
    StoreLanes(r.re, count, rootRe);
    StoreLanes(r.im, count, rootIm);
}

}  // namespace

#include "refl/FastScoringBody.h"

const LaneKernels kKernels = {KELVANE_SIMD_NAME, kLanes, &ComplexGroup, &RealGroup, &Root, &FastRebuild, &FastTrial};

}  // namespace kelvane::KELVANE_SIMD_NS
