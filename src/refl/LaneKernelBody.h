// The Parratt recursion of one group of angles, in lanes. Included once by
// each per-instruction-set file, after common/simd/Lanes.h.
// The operations and their order per angle are those of the scalar recursion
// (one angle at a time); only the independent angles share instructions.

namespace kelvane::KELVANE_SIMD_NS {
namespace {

struct CV {
    D re, im;
};

inline CV Add(CV a, CV b) { return {a.re + b.re, a.im + b.im}; }
inline CV Sub(CV a, CV b) { return {a.re - b.re, a.im - b.im}; }
inline CV Mul(CV a, CV b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

// (a + ib) / (c + ie) = ((ac + be) + i(bc - ae)) / (c^2 + e^2)
inline CV Div(CV n, CV d)
{
    const D den = d.re * d.re + d.im * d.im;
    return {(n.re * d.re + n.im * d.im) / den, (n.im * d.re - n.re * d.im) / den};
}

// Principal root from real square roots: t = sqrt((|z| + |x|) / 2) is the
// larger part, y / (2t) the other, placed by the sign of x so that neither is
// formed by a cancelling difference. On the negative real axis a
// single-precision root for the kernels, a double one for the block scoring.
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
        D x = z.re, y = z.im;
        D rho = Sqrt(x * x + y * y);
        // Where x^2 + y^2 underflows, the root of z 2^600 over 2^300 (both exact).
        const M tiny = rho < Splat(0x1p-450);
        D unscale = Splat(1.0);
        if (Any(tiny & ~onAxis)) {
            x = Select(tiny, x * Splat(0x1p600), x);
            y = Select(tiny, y * Splat(0x1p600), y);
            unscale = Select(tiny, Splat(0x1p-300), unscale);
            rho = Sqrt(x * x + y * y);
        }
        D t = Sqrt((rho + Abs(x)) * Splat(0.5));
        const D other = y / (t + t) * unscale;
        const M right = z.re >= zero;
        // Left of the imaginary axis the root's imaginary part carries the sign of y.
        const D tSigned = Select(z.im < zero, -t, t) * unscale;
        t = t * unscale;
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

// |X|^2 with the modulus scaled by the larger component.
inline D SquaredModulus(CV x)
{
    const D a = x.re, b = x.im, zero = Splat(0.0), one = Splat(1.0);
    const D ab = a / b, ba = b / a;
    const D byB = Select(b == zero, Abs(a), Sqrt(ab * ab + one) * Abs(b));
    const D byA = Select(a == zero, Abs(b), Abs(a) * Sqrt(ba * ba + one));
    const D m = Select(a < b, byB, byA);
    return m * m;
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

// One interface of the recursion from the substrate up: X <- C (X + r) / (1 + X r).
inline CV Recurse(CV X, CV C, CV r)
{
    const CV num = Mul(C, Add(X, r));
    const CV den = {X.re * r.re - X.im * r.im + Splat(1.0), X.im * r.re + X.re * r.im};
    return Div(num, den);
}

inline CV RecurseReal(CV X, CV C, D r)
{
    const CV num = Mul(C, {X.re + r, X.im});
    const CV den = {X.re * r + Splat(1.0), X.im * r};
    return Div(num, den);
}

// The slices are visited from the substrate up, so each wave vector is
// computed once and its phase factor, Fresnel coefficient and the recursion
// step follow at once, with nothing stored per slice. The uniform runs at both
// ends share the values of slice 1 and slice S-1; the Fresnel coefficient is
// zero inside a run.
void ComplexGroup(const LaneProfile& p, const double* s, const double* s2, int count, double* R)
{
    D vs, vs2;
    LoadAngles(s, s2, count, vs, vs2);
    const double* P = p.P;
    const int S = p.S, L = p.L, T = p.T;
    const CV P0 = Slice(P, 0);
    const CV s2n0 = {vs2 * Splat(p.n0sqRe), vs2 * Splat(p.n0sqIm)};
    const D k0 = Splat(p.k0);
    auto wave = [&](int j) { return DecayingWave<true>(Add(Sub(s2n0, Slice(P, j)), P0), k0); };
    auto fresnel = [](CV a, CV b) { return Div(Sub(a, b), Add(a, b)); };

    const CV zero = {Splat(0.0), Splat(0.0)};
    const CV trail = wave(S - 1);
    const CV cLast = Phase(p.wIm, trail);
    CV X = zero;
    CV below = trail;  // wave vector of slice j + 1
    int j = S - 2;
    for (; j >= T; --j)
        X = Recurse(X, cLast, zero);
    for (; j >= L; --j) {
        const CV kz = wave(j);
        X = Recurse(X, Phase(p.wIm, kz), fresnel(kz, below));
        below = kz;
    }
    if (j >= 1) {
        const CV lead = wave(1);
        const CV c1 = Phase(p.wIm, lead);
        for (; j >= 1; --j) {
            X = Recurse(X, c1, j == L - 1 ? fresnel(lead, below) : zero);
            below = lead;
        }
    }
    const CV kz0 = {Splat(p.d * p.k0) * vs, Splat(p.b * p.k0) * vs};
    X = Recurse(X, {Splat(1.0), Splat(0.0)}, L == 1 ? fresnel(kz0, below) : zero);
    StoreLanes(SquaredModulus(X), count, R);
}

// Above every critical angle: real wave vectors from single-precision roots,
// real Fresnel coefficients, unit-modulus phase factors.
void RealGroup(const LaneProfile& p, const double* s, const double* s2, int count, double* R)
{
    D vs, vs2;
    LoadAngles(s, s2, count, vs, vs2);
    const double* P = p.P;
    const int S = p.S, L = p.L, T = p.T;
    const D k0 = Splat(p.k0), p0 = Splat(P[0]);
    const D s2n0 = vs2 * Splat(p.n0sqRe);
    const D base = s2n0 + p0;
    auto root = [&](D e) { return k0 * SqrtSingle(e); };
    auto phase = [&](D a) {
        D sn, cs;
        SinCos(Splat(p.wIm) * a, sn, cs);
        return CV{cs, sn};
    };
    auto fresnel = [](D a, D b) { return (a - b) / (a + b); };

    const D zero = Splat(0.0);
    const D trail = root((s2n0 - Splat(P[2 * (S - 1)])) + p0);
    const CV cLast = phase(trail);
    CV X = {zero, zero};
    D below = trail;
    int j = S - 2;
    for (; j >= T; --j)
        X = RecurseReal(X, cLast, zero);
    for (; j >= L; --j) {
        const D a = root(base - Splat(P[2 * j]));
        X = RecurseReal(X, phase(a), fresnel(a, below));
        below = a;
    }
    if (j >= 1) {
        const D lead = root((s2n0 - Splat(P[2])) + p0);
        const CV c1 = phase(lead);
        for (; j >= 1; --j) {
            X = RecurseReal(X, c1, j == L - 1 ? fresnel(lead, below) : zero);
            below = lead;
        }
    }
    const D a0 = Splat(p.d * p.k0) * vs;
    X = RecurseReal(X, {Splat(1.0), zero}, L == 1 ? fresnel(a0, below) : zero);
    StoreLanes(SquaredModulus(X), count, R);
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
