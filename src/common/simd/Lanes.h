// Lanes of a group: two registers of doubles (D, masks M) and one of as many
// floats (NF), with the arithmetic of their lanes. Included, once per
// instruction set, after a Registers*.h header, with KELVANE_SIMD_NS naming
// its namespace.

#include "common/simd/SmallPhase.h"

namespace kelvane::KELVANE_SIMD_NS {
namespace {

// Two registers per group, so that two independent dependency chains are in
// flight at once.
constexpr int kLanes = 2 * kRegisterLanes;

struct D {
    N lo, hi;
};
struct M {
    NM lo, hi;
};

inline D operator+(D x, D y) { return {x.lo + y.lo, x.hi + y.hi}; }
inline D operator-(D x, D y) { return {x.lo - y.lo, x.hi - y.hi}; }
inline D operator*(D x, D y) { return {x.lo * y.lo, x.hi * y.hi}; }
inline D operator/(D x, D y) { return {x.lo / y.lo, x.hi / y.hi}; }
inline D operator-(D x) { return {-x.lo, -x.hi}; }
inline M operator==(D x, D y) { return {x.lo == y.lo, x.hi == y.hi}; }
inline M operator!=(D x, D y) { return {x.lo != y.lo, x.hi != y.hi}; }
inline M operator>=(D x, D y) { return {x.lo >= y.lo, x.hi >= y.hi}; }
inline M operator<(D x, D y) { return {x.lo < y.lo, x.hi < y.hi}; }
inline M operator>(D x, D y) { return {x.lo > y.lo, x.hi > y.hi}; }
inline M operator&(M a, M b) { return {a.lo & b.lo, a.hi & b.hi}; }
inline M operator|(M a, M b) { return {a.lo | b.lo, a.hi | b.hi}; }
inline M operator~(M m) { return {~m.lo, ~m.hi}; }

inline D Splat(double x)
{
    const N v = Set1(x);
    return {v, v};
}
inline D Select(M m, D a, D b) { return {m.lo ? a.lo : b.lo, m.hi ? a.hi : b.hi}; }
inline D Abs(D x)
{
    const NM magnitude = NM{} + 0x7fffffffffffffffLL;
    return {reinterpret_cast<N>(reinterpret_cast<NM>(x.lo) & magnitude),
            reinterpret_cast<N>(reinterpret_cast<NM>(x.hi) & magnitude)};
}
inline bool Any(M m) { return AnyN(m.lo | m.hi); }
// a b + c and c - a b: fused where the processor has it
inline D Fma(D a, D b, D c) { return {FmaN(a.lo, b.lo, c.lo), FmaN(a.hi, b.hi, c.hi)}; }
inline D Fnma(D a, D b, D c) { return {FnmaN(a.lo, b.lo, c.lo), FnmaN(a.hi, b.hi, c.hi)}; }
inline D Sqrt(D x) { return {SqrtN(x.lo), SqrtN(x.hi)}; }
inline D SqrtSingle(D x) { return {SqrtSingleN(x.lo), SqrtSingleN(x.hi)}; }
inline D Exp(D x) { return {ExpN(x.lo), ExpN(x.hi)}; }
// Phases that the caller knows to lie within kTinyPhase: no test.
inline void TinyPhaseSinCos(D x, D& sn, D& cs) { TinySinCos(x, sn, cs, Splat, Fma); }

// Each lane's phase by the polynomial of the narrowest range that holds it
// (kTinyPhase, kShortPhase, kSmallPhase) or the general routine: a group
// computes each form that one of its lanes needs, so that a lane's value does
// not depend on its neighbours.
// Out of line: the callers' loops keep only the common case's code.
[[gnu::noinline]] inline void MixedSinCos(D x, D size, D& sn, D& cs)
{
    const M tiny = ~(size > Splat(kTinyPhase));
    const M shortRange = ~(size > Splat(kShortPhase)), small = ~(size > Splat(kSmallPhase));
    auto blend = [&](M lanes, D s, D c) {
        sn = Select(lanes, s, sn);
        cs = Select(lanes, c, cs);
    };
    // the widest form that a lane needs for all, then each narrower one where its lanes are
    D s, c;
    const bool general = Any(~small), wide = Any(~shortRange);
    if (general) {
        SinCosN(x.lo, sn.lo, cs.lo);
        SinCosN(x.hi, sn.hi, cs.hi);
    } else if (wide) {
        SmallSinCos(x, sn, cs, Splat, Fma);
    } else {
        ShortSinCos(x, sn, cs, Splat, Fma);
    }
    if (general && Any(small & ~shortRange)) {
        SmallSinCos(x, s, c, Splat, Fma);
        blend(small & ~shortRange, s, c);
    }
    if (wide && Any(shortRange & ~tiny)) {
        ShortSinCos(x, s, c, Splat, Fma);
        blend(shortRange & ~tiny, s, c);
    }
    if (Any(tiny)) {
        TinySinCos(x, s, c, Splat, Fma);
        blend(tiny, s, c);
    }
}
inline void SinCos(D x, D& sn, D& cs)
{
    const D size = Abs(x);
    if (!Any(size > Splat(kTinyPhase)))
        TinyPhaseSinCos(x, sn, cs);
    else
        MixedSinCos(x, size, sn, cs);
}

// Decays within kSmallDecay by the short polynomial where it pays
// (kPolynomialDecay: measured in bench/README.md), others by the general
// routine, lane by lane as the phases are.
inline D ExpOfDecay(D x)
{
    if constexpr (kPolynomialDecay) {
        const M small = ~(Abs(x) > Splat(kSmallDecay));
        if (!Any(~small))
            return SmallExp(x, Splat, Fma);
        const D general = Exp(x);
        return Any(small) ? Select(small, SmallExp(x, Splat, Fma), general) : general;
    }
    return Exp(x);
}
// Decays that the caller knows to lie within kSmallDecay: no test.
inline D ExpOfSmallDecay(D x)
{
    if constexpr (kPolynomialDecay)
        return SmallExp(x, Splat, Fma);
    else
        return Exp(x);
}

inline D Widen(NF x) { return {WidenLo(x), WidenHi(x)}; }

// Plain subscripts: GCC 12 under -fsanitize=undefined writes a subscript of
// a conditional vector lvalue into a temporary.
inline double Lane(D x, int i) { return i < kRegisterLanes ? x.lo[i] : x.hi[i - kRegisterLanes]; }
inline void SetLane(D& x, int i, double v)
{
    if (i < kRegisterLanes)
        x.lo[i] = v;
    else
        x.hi[i - kRegisterLanes] = v;
}

}  // namespace
}  // namespace kelvane::KELVANE_SIMD_NS
