// The block scoring of one group of angles (FastGroup, refl/LaneKernels.h).
// Included by LaneKernelBody.h, whose complex helpers it shares. Everything is
// double precision, the roots on the negative real axis too: the textbook
// recursion in matrix form, so that the products of unchanged blocks can be
// kept, each interface's matrix times the sum of its wave vectors and each
// block's product and walk rescaled (R is a ratio of the product's entries).
// The interface values are those of the textbook (kz_0 = k0 n0 sin,
// kz_j = k0 sqrt(n0^2 sin^2 - (P_j - P_0)) decaying below the slice's edge,
// C_j = exp(-2i kz_j dz)); a slice
// equal to the one below it repeats that slice's wave vector and phase.

namespace {

struct Mat {
    CV a, b, c, d;
};

inline D LoadD(const double* p)
{
    D x;
    __builtin_memcpy(&x.lo, p, sizeof(N));
    __builtin_memcpy(&x.hi, p + kRegisterLanes, sizeof(N));
    return x;
}
inline void StoreD(double* p, D x)
{
    __builtin_memcpy(p, &x.lo, sizeof(N));
    __builtin_memcpy(p + kRegisterLanes, &x.hi, sizeof(N));
}
inline CV LoadCV(const double* p) { return {LoadD(p), LoadD(p + kLanes)}; }
inline void StoreCV(double* p, CV x)
{
    StoreD(p, x.re);
    StoreD(p + kLanes, x.im);
}

constexpr int kMatDoubles = 8 * kLanes;
constexpr int kColDoubles = 4 * kLanes;

inline Mat LoadMat(const double* base, int m)
{
    const double* p = base + static_cast<long>(m) * kMatDoubles;
    return {LoadCV(p), LoadCV(p + 2 * kLanes), LoadCV(p + 4 * kLanes), LoadCV(p + 6 * kLanes)};
}
inline void StoreMat(double* base, int m, const Mat& x)
{
    double* p = base + static_cast<long>(m) * kMatDoubles;
    StoreCV(p, x.a);
    StoreCV(p + 2 * kLanes, x.b);
    StoreCV(p + 4 * kLanes, x.c);
    StoreCV(p + 6 * kLanes, x.d);
}
inline Col LoadCol(const double* base, int m)
{
    const double* p = base + static_cast<long>(m) * kColDoubles;
    return {LoadCV(p), LoadCV(p + 2 * kLanes)};
}
inline void StoreCol(double* base, int m, const Col& x)
{
    double* p = base + static_cast<long>(m) * kColDoubles;
    StoreCV(p, x.u);
    StoreCV(p + 2 * kLanes, x.v);
}

inline Mat Product(const Mat& x, const Mat& y)
{
    return {Add(Mul(x.a, y.a), Mul(x.b, y.c)), Add(Mul(x.a, y.b), Mul(x.b, y.d)), Add(Mul(x.c, y.a), Mul(x.d, y.c)),
            Add(Mul(x.c, y.b), Mul(x.d, y.d))};
}
inline Col Apply(const Mat& x, const Col& y) { return {Add(Mul(x.a, y.u), Mul(x.b, y.v)), Add(Mul(x.c, y.u), Mul(x.d, y.v))}; }

// Walks the interfaces from the substrate side up, one slice at a time. A
// real walk (kReal) keeps only the real parts of the wave vectors: for a
// transparent profile above every slice's edge their imaginary parts are
// zero, and the complex walk's operations on them give the real walk's bits.
template <bool kReal>
class InterfaceWalk {
public:
    using Wave = std::conditional_t<kReal, D, CV>;

    InterfaceWalk(const LaneProfile& p, const FastGroup& g) : m_p(p)
    {
        LoadAngles(g.s, g.s2, g.count, m_s, m_s2);
        m_s2n0 = {m_s2 * Splat(p.n0sqRe), m_s2 * Splat(p.n0sqIm)};
        m_p0 = Slice(p.P, 0);
        if constexpr (kReal)
            m_tinyPhases = TinyRealPhases(p, g.s2, g.count);
    }
    // Places the walk just above slice `below`.
    void Start(int below)
    {
        m_below = below;
        m_kzBelow = WaveOf(below);
        m_haveCBelow = false;
    }
    int Below() const { return m_below; }
    // Interface j = Below() - 1 as C_j and the sum and difference of the
    // wave vectors on its two sides (the Fresnel coefficient r_j is their
    // ratio: its matrix [[C, C r], [r, 1]] times the sum needs no division,
    // and R, a ratio, does not see the factor); `same` when slice j repeats
    // the one below (r_j = 0). The walk moves up to slice j.
    bool Step(CV& c, Wave& plus, Wave& minus)
    {
        const int j = m_below - 1;
        const double* P = m_p.P;
        const bool same = j >= 1 && P[2 * j] == P[2 * m_below] && P[2 * j + 1] == P[2 * m_below + 1];
        Wave kz;
        if (j == 0)
            kz = Superphase();
        else if (same)
            kz = m_kzBelow;
        else
            kz = WaveOf(j);
        if (j == 0)
            c = {Splat(1.0), Splat(0.0)};
        else if (same && m_haveCBelow)
            c = m_cBelow;
        else
            c = PhaseOf(kz);
        if (!same) {
            plus = kz + m_kzBelow;
            minus = kz - m_kzBelow;
        }
        m_kzBelow = kz;
        m_cBelow = c;
        m_haveCBelow = j >= 1;
        m_below = j;
        return same;
    }
    // One step of a column: the walk's interface applied to it.
    static Col Apply(const Col& v, CV c, Wave plus, Wave minus)
    {
        if constexpr (kReal)
            return StepReal(v, c, plus, minus);
        else
            return kelvane::KELVANE_SIMD_NS::Step(v, c, plus, minus);
    }

private:
    Wave WaveOf(int j) const
    {
        if constexpr (kReal)
            return Splat(m_p.k0) * Sqrt((m_s2n0.re - Splat(m_p.P[2 * j])) + m_p0.re);
        else
            return DecayingWave<false>(Add(Sub(m_s2n0, Slice(m_p.P, j)), m_p0), Splat(m_p.k0));
    }
    Wave Superphase() const
    {
        if constexpr (kReal)
            return Splat(m_p.d * m_p.k0) * m_s;
        else
            return {Splat(m_p.d * m_p.k0) * m_s, Splat(m_p.b * m_p.k0) * m_s};
    }
    CV PhaseOf(Wave kz) const
    {
        if constexpr (kReal) {
            D sn, cs;
            if (m_tinyPhases)
                TinyPhaseSinCos(Splat(m_p.wIm) * kz, sn, cs);
            else
                SinCos(Splat(m_p.wIm) * kz, sn, cs);
            return {cs, sn};
        } else {
            return Phase(m_p.wIm, kz);
        }
    }

    const LaneProfile& m_p;
    D m_s, m_s2;
    CV m_s2n0, m_p0;
    Wave m_kzBelow;
    CV m_cBelow;
    bool m_haveCBelow = false;
    bool m_tinyPhases = false;
    int m_below = 0;
};

// Whether the group's angles are above every slice's edge of a transparent
// profile with a margin that the rounding of (s2 Re n0^2 - Re P_j) + Re P_0
// cannot cross, so that every root of the walk is real.
inline bool RealWalk(const LaneProfile& p, const FastGroup& g)
{
    if (!p.transparent)
        return false;
    const double p0 = p.P[0];
    for (int k = 0; k < g.count; ++k) {
        const double s2n0 = g.s2[k] * p.n0sqRe;
        const double margin = 4 * 0x1p-53 * (std::fabs(s2n0) + std::fabs(p.maxRe) + std::fabs(p0));
        if (!((s2n0 + p0) - p.maxRe > margin))
            return false;
    }
    return true;
}

// Rescaled as a walk is (kRescaleEvery).
inline Mat Rescaled(const Mat& m)
{
    const D f = Splat(1.0) / (Size(m.a) + Size(m.b) + Size(m.c) + Size(m.d));
    return {Scale(m.a, f), Scale(m.b, f), Scale(m.c, f), Scale(m.d, f)};
}

// Last interface of block b, plus one: the slice the walk of the block starts below.
inline int BlockEnd(const LaneProfile& p, const FastGroup& g, int b)
{
    const int end = (b + 1) * g.blockSize;
    return end < p.S - 1 ? end : p.S - 1;
}

template <bool kReal>
void RebuildBlocks(const LaneProfile& p, const FastGroup& g, int b1, int b2)
{
    const CV zero = {Splat(0.0), Splat(0.0)}, one = {Splat(1.0), Splat(0.0)};
    InterfaceWalk<kReal> walk(p, g);
    walk.Start(BlockEnd(p, g, b2));
    for (int b = b2; b >= b1; --b) {
        Mat m = {one, zero, zero, one};
        const int first = b * g.blockSize;
        while (walk.Below() > first) {
            CV c;
            typename InterfaceWalk<kReal>::Wave plus, minus;
            // M_j m with M_j = [[c p, c q], [q, p]], p and q the sum and difference
            if (walk.Step(c, plus, minus)) {
                m = {Mul(c, m.a), Mul(c, m.b), m.c, m.d};
            } else {
                const Col left = walk.Apply({m.a, m.c}, c, plus, minus);
                const Col right = walk.Apply({m.b, m.d}, c, plus, minus);
                m = {left.u, right.u, left.v, right.v};
            }
            if (walk.Below() % kRescaleEvery == 0)
                m = Rescaled(m);
        }
        StoreMat(g.blocks, b, Rescaled(m));
    }
}

void FastRebuild(const LaneProfile& p, const FastGroup& g, int b1, int b2)
{
    const CV zero = {Splat(0.0), Splat(0.0)}, one = {Splat(1.0), Splat(0.0)};
    const int nb = g.blockCount;
    if (RealWalk(p, g))
        RebuildBlocks<true>(p, g, b1, b2);
    else
        RebuildBlocks<false>(p, g, b1, b2);
    if (b1 == 0)
        StoreMat(g.prefix, 0, {one, zero, zero, one});
    for (int b = b1; b < nb; ++b)
        StoreMat(g.prefix, b + 1, Product(LoadMat(g.prefix, b), LoadMat(g.blocks, b)));
    if (b2 == nb - 1)
        StoreCol(g.suffix, nb, {zero, one});
    for (int b = b2; b >= 0; --b)
        StoreCol(g.suffix, b, Apply(LoadMat(g.blocks, b), LoadCol(g.suffix, b + 1)));
}

// The column of the kept suffix b2 + 1 carried up to the start of block b1.
template <bool kReal>
Col WalkUp(const LaneProfile& p, const FastGroup& g, int b1, int b2)
{
    Col v = b2 + 1 == g.blockCount ? Col{{Splat(0.0), Splat(0.0)}, {Splat(1.0), Splat(0.0)}}
                                   : LoadCol(g.suffix, b2 + 1);
    InterfaceWalk<kReal> walk(p, g);
    walk.Start(BlockEnd(p, g, b2));
    const int first = b1 * g.blockSize;
    while (walk.Below() > first) {
        CV c;
        typename InterfaceWalk<kReal>::Wave plus, minus;
        v = walk.Step(c, plus, minus) ? Propagate(v, c) : walk.Apply(v, c, plus, minus);
        if (walk.Below() % kRescaleEvery == 0)
            v = Rescaled(v);
    }
    return v;
}

void FastTrial(const LaneProfile& p, const FastGroup& g, int b1, int b2, double* R)
{
    Col top;
    if (b1 > b2) {
        const Mat all = LoadMat(g.prefix, g.blockCount);
        top = {all.b, all.d};
    } else {
        // Until the first rebuild only the ends of the products are known.
        const Col v = RealWalk(p, g) ? WalkUp<true>(p, g, b1, b2) : WalkUp<false>(p, g, b1, b2);
        top = b1 == 0 ? v : Apply(LoadMat(g.prefix, b1), v);
    }
    // X_0 = u / v
    const D num = top.u.re * top.u.re + top.u.im * top.u.im;
    const D den = top.v.re * top.v.re + top.v.im * top.v.im;
    StoreLanes(num / den, g.count, R);
}

}  // namespace
