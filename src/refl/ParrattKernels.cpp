// Parratt recursion over the sliced profile, one angle per loop iteration,
// parallel over the angles. The arithmetic follows a fixed order per angle
// (which roots are single precision, how each complex product and quotient
// is formed), so results do not depend on the thread count.

#include <cmath>
#include <limits>

#include "common/Threads.h"

#include "refl/ReflCalc.h"

namespace kelvane {

namespace {

struct Cx {
    double re, im;
};

inline Cx Add(Cx a, Cx b) { return {a.re + b.re, a.im + b.im}; }
inline Cx Sub(Cx a, Cx b) { return {a.re - b.re, a.im - b.im}; }
inline Cx Mul(Cx a, Cx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

// (a + ib) / (c + ie) = ((ac + be) + i(bc - ae)) / (c^2 + e^2)
inline Cx Div(Cx n, Cx d)
{
    const double den = d.re * d.re + d.im * d.im;
    return {(n.re * d.re + n.im * d.im) / den, (n.im * d.re - n.re * d.im) / den};
}

// Principal root through half the argument. A negative real axis takes a
// single-precision root, as the transparent path does for its real roots.
inline Cx CSqrt(Cx z)
{
    if (z.im == 0.0) {
        if (z.re >= 0.0)
            return {std::sqrt(z.re), 0.0};
        return {0.0, static_cast<double>(std::sqrt(static_cast<float>(std::fabs(z.re))))};
    }
    const double rho = std::sqrt(z.re * z.re + z.im * z.im);
    const double phi = std::atan2(z.im, z.re + rho);
    const double root = std::sqrt(rho);
    double sn, cs;
    sincos(phi, &sn, &cs);
    return {root * cs, root * sn};
}

// |X|^2 with the modulus scaled by the larger component.
inline double SquaredModulus(Cx x)
{
    const double a = x.re, b = x.im;
    double m;
    if (a < b) {
        m = b == 0.0 ? std::fabs(a) : std::sqrt((a / b) * (a / b) + 1.0) * std::fabs(b);
    } else {
        m = a == 0.0 ? std::fabs(b) : std::fabs(a) * std::sqrt((b / a) * (b / a) + 1.0);
    }
    return m * m;
}

// exp(w kz) with w = i wIm: e^(-wIm Im kz) (cos(wIm Re kz) + i sin(wIm Re kz)).
inline Cx Phase(double wIm, Cx kz)
{
    const double mag = std::exp(-(wIm * kz.im));
    double sn, cs;
    sincos(wIm * kz.re, &sn, &cs);
    return {mag * cs, mag * sn};
}

struct Prep {
    const Cx* P;  // doubled profile, S slices
    int S;
    int L;        // slices 0..L-1: real part equal to slice 0
    int T;        // slices T..S-1: real part equal to slice S-1
    double d, b;  // superphase index n0 = d + ib
    Cx n0sq;
    double wIm;   // phase multiplier w = i wIm
    double k0;
};

Prep MakePrep(const ProfilePoint* profile, int S, double dz, double k0)
{
    Prep p{};
    p.P = reinterpret_cast<const Cx*>(profile);
    p.S = S;
    p.k0 = k0;
    const Cx P0 = p.P[0];
    p.d = 1.0 - (2.0 * P0.re) / 4.0;
    p.b = 0.0 - (P0.im * 2.0) / 4.0;
    p.n0sq = {p.d * p.d - p.b * p.b, (2.0 * p.b) * p.d};
    p.wIm = -2.0 * dz;
    int L = 1;
    while (L < p.S && p.P[L].re == P0.re)
        ++L;
    p.L = L;
    int T = p.S - 1;
    const double last = p.P[p.S - 1].re;
    while (T > 1 && p.P[T - 1].re == last)
        --T;
    p.T = T;
    return p;
}

// Wave vector of slice j >= 1: k0 csqrt((s2 n0^2 - P_j) + P_0).
inline Cx WaveVector(const Prep& p, double s2, int j)
{
    const Cx e = Add(Sub({s2 * p.n0sq.re, s2 * p.n0sq.im}, p.P[j]), p.P[0]);
    const Cx root = CSqrt(e);
    return {p.k0 * root.re, p.k0 * root.im};
}

double ComplexAngle(const Prep& p, double s, double s2, Cx* kz, Cx* C, Cx* r, Cx* X)
{
    const int S = p.S, L = p.L, T = p.T;
    kz[0] = {(p.d * p.k0) * s, (p.b * p.k0) * s};
    const Cx lead = WaveVector(p, s2, 1);
    for (int j = 1; j < L; ++j)
        kz[j] = lead;
    const Cx trail = WaveVector(p, s2, S - 1);
    for (int j = T; j < S; ++j)
        kz[j] = trail;
    for (int j = L; j < T; ++j)
        kz[j] = WaveVector(p, s2, j);

    C[0] = {1.0, 0.0};
    if (L > 1) {
        const Cx c1 = Phase(p.wIm, kz[1]);
        for (int j = 1; j < L; ++j)
            C[j] = c1;
    }
    const Cx cLast = Phase(p.wIm, kz[S - 1]);
    for (int j = T; j < S - 1; ++j)
        C[j] = cLast;
    for (int j = L; j < T; ++j)
        C[j] = Phase(p.wIm, kz[j]);

    for (int j = 0; j < S - 1; ++j) {
        if (j <= L - 2 || j >= T)
            r[j] = {0.0, 0.0};
        else
            r[j] = Div(Sub(kz[j], kz[j + 1]), Add(kz[j], kz[j + 1]));
    }

    X[S - 1] = {0.0, 0.0};
    for (int j = S - 2; j >= 0; --j) {
        const Cx x = X[j + 1];
        const Cx num = Mul(C[j], Add(x, r[j]));
        const Cx den = {x.re * r[j].re - x.im * r[j].im + 1.0, x.im * r[j].re + x.re * r[j].im};
        X[j] = Div(num, den);
    }
    return SquaredModulus(X[0]);
}

// Above every critical angle all wave vectors are real: single-precision
// roots, real Fresnel coefficients, unit-modulus phase factors.
double RealAngle(const Prep& p, double s, double s2, double* a, Cx* C, double* r, Cx* X)
{
    const int S = p.S, L = p.L, T = p.T;
    const double n0r = p.n0sq.re;
    const double p0 = p.P[0].re;
    auto root = [&](double e) { return p.k0 * static_cast<double>(std::sqrt(static_cast<float>(e))); };
    a[0] = (p.d * p.k0) * s;
    const double lead = root((s2 * n0r - p.P[1].re) + p0);
    for (int j = 1; j < L; ++j)
        a[j] = lead;
    const double trail = root((s2 * n0r - p.P[S - 1].re) + p0);
    for (int j = T; j < S; ++j)
        a[j] = trail;
    const double base = s2 * n0r + p0;
    for (int j = L; j < T; ++j)
        a[j] = root(base - p.P[j].re);

    C[0] = {1.0, 0.0};
    if (L > 1) {
        const Cx c1 = Phase(p.wIm, {a[1], 0.0});
        for (int j = 1; j < L; ++j)
            C[j] = c1;
    }
    const Cx cLast = Phase(p.wIm, {a[S - 1], 0.0});
    for (int j = T; j < S - 1; ++j)
        C[j] = cLast;
    for (int j = L; j < T; ++j)
        C[j] = Phase(p.wIm, {a[j], 0.0});

    for (int j = 0; j < S - 1; ++j)
        r[j] = (j <= L - 2 || j >= T) ? 0.0 : (a[j] - a[j + 1]) / (a[j] + a[j + 1]);

    X[S - 1] = {0.0, 0.0};
    for (int j = S - 2; j >= 0; --j) {
        const Cx x = X[j + 1];
        const Cx num = Mul(C[j], {x.re + r[j], x.im});
        const Cx den = {x.re * r[j] + 1.0, x.im * r[j]};
        X[j] = Div(num, den);
    }
    return SquaredModulus(X[0]);
}

}  // namespace

bool ReflCalc::PrepareKernel(int K, double* R, int S)
{
    if (K <= 0)
        return false;
    // A profile needs a superphase and a substrate slice.
    if (S < 2 || !EnsureThreadBuffers(S)) {
        for (int k = 0; k < K; ++k)
            R[k] = std::numeric_limits<double>::quiet_NaN();
        return false;
    }
    return true;
}

void ReflCalc::MyRF(const double* s, const double* s2, int K, double* R, const ProfilePoint* profile, int S,
                    double dz)
{
    if (!PrepareKernel(K, R, S))
        return;
    const Prep p = MakePrep(profile, S, dz, m_waveNumber);
    Cx* kzAll = reinterpret_cast<Cx*>(m_kzBuffer.data());
    Cx* phaseAll = reinterpret_cast<Cx*>(m_phaseBuffer.data());
    Cx* fresnelAll = reinterpret_cast<Cx*>(m_fresnelBuffer.data());
    Cx* ratioAll = reinterpret_cast<Cx*>(m_ratioBuffer.data());

#pragma omp parallel num_threads(m_threadCount)
    {
        const std::size_t slot = static_cast<std::size_t>(TeamThreadNumber()) * S;
        Cx* kz = kzAll + slot;
        Cx* C = phaseAll + slot;
        Cx* r = fresnelAll + slot;
        Cx* X = ratioAll + slot;
        X[S - 1] = {0.0, 0.0};
        C[S - 1] = {1.0, 0.0};
        C[0] = {1.0, 0.0};
#pragma omp for schedule(runtime)
        for (int k = 0; k < K; ++k)
            R[k] = ComplexAngle(p, s[k], s2[k], kz, C, r, X);
    }
}

void ReflCalc::MyTransparentRF(const double* s, const double* s2, int K, double* R, const ProfilePoint* profile,
                               int S, double dz)
{
    if (!PrepareKernel(K, R, S))
        return;
    const Prep p = MakePrep(profile, S, dz, m_waveNumber);

    // An angle is above every critical angle when (s2 Re n0^2 + Re P_0) - Re P_j
    // >= 0 for all slices; that difference is >= 0 exactly when the first term
    // is >= Re P_j, so the largest real part decides.
    double maxRe = p.P[0].re;
    for (int j = 1; j < S; ++j)
        maxRe = std::fmax(maxRe, p.P[j].re);
    const double p0 = p.P[0].re;
    auto above = [&](int k) { return (s2[k] * p.n0sq.re + p0) - maxRe >= 0.0; };
    int split = K;
    if (m_qSpreadFraction == 0.0f) {
        for (int k = 0; k < K; ++k)
            if (above(k)) {
                split = k;
                break;
            }
    } else {
        for (int k = K - 1; k >= 0; --k)
            if (above(k)) {
                split = k;
                break;
            }
    }

    Cx* kzAll = reinterpret_cast<Cx*>(m_kzBuffer.data());
    double* kzRealAll = m_kzRealBuffer.data();
    Cx* phaseAll = reinterpret_cast<Cx*>(m_phaseBuffer.data());
    Cx* fresnelAll = reinterpret_cast<Cx*>(m_fresnelBuffer.data());
    double* fresnelRealAll = m_fresnelRealBuffer.data();
    Cx* ratioAll = reinterpret_cast<Cx*>(m_ratioBuffer.data());

#pragma omp parallel num_threads(m_threadCount)
    {
        const std::size_t slot = static_cast<std::size_t>(TeamThreadNumber()) * S;
        Cx* C = phaseAll + slot;
        Cx* X = ratioAll + slot;
        X[S - 1] = {0.0, 0.0};
        C[S - 1] = {1.0, 0.0};
        C[0] = {1.0, 0.0};
#pragma omp for schedule(guided, 1) nowait
        for (int k = 0; k < split; ++k)
            R[k] = ComplexAngle(p, s[k], s2[k], kzAll + slot, C, fresnelAll + slot, X);
#pragma omp for schedule(guided, 1)
        for (int k = split; k < K; ++k)
            R[k] = RealAngle(p, s[k], s2[k], kzRealAll + slot, C, fresnelRealAll + slot, X);
    }
}

}  // namespace kelvane
