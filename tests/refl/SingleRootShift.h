#pragma once
// What the single-precision roots of the transparent kernel's real path do to
// a reflectivity, for tolerances; works on any profile of points with members
// re and im (twice delta and beta), so hosts' tests can use it too.
#include <cmath>
#include <complex>
#include <vector>

namespace kelvane::test {

// Above every critical angle the transparent kernel roots each slice's
// kz^2 / k0^2 in single precision: rounding it to float (2^-24 relative) and
// the float root (2^-24) move kz by at most 1.5 2^-24 relative. This is the
// first-order change |dY_0| of the textbook amplitude when every kz_j is
// replaced by k0 times that root, carried through the recursion exactly
// (Fresnel coefficients and phase factors alike). The uniform runs at either
// end share one root and have no step inside them, as in the kernels. Then
// |R' - R| <= 2 sqrt(R) |dY_0| + |dY_0|^2 up to second-order terms.
template <class Point>  // (re, im) of twice (delta, beta)
double SingleRootAmplitudeShift(const Point* profile, int slices, double dz, double k0, double sinTheta)
{
    using C = std::complex<double>;
    const double p0 = profile[0].re;
    const double n0 = 1.0 - p0 / 2.0;
    int lead = 1;
    while (lead < slices && profile[lead].re == p0)
        ++lead;
    int trail = slices - 1;
    while (trail > 1 && profile[trail - 1].re == profile[slices - 1].re)
        --trail;
    std::vector<double> kz(slices), dkz(slices, 0.0);
    kz[0] = k0 * n0 * sinTheta;  // no root in the superphase
    for (int j = 1; j < slices; ++j) {
        const double e = (sinTheta * sinTheta * (n0 * n0) + p0) - profile[j].re;
        kz[j] = k0 * std::sqrt(e);
        dkz[j] = k0 * static_cast<double>(std::sqrt(static_cast<float>(e))) - kz[j];
    }
    C y = 0.0, dy = 0.0;
    for (int j = slices - 2; j >= 0; --j) {
        const bool inRun = j <= lead - 2 || j >= trail;
        const double sum = kz[j] + kz[j + 1];
        const double r = inRun ? 0.0 : (kz[j] - kz[j + 1]) / sum;
        const double dr = inRun ? 0.0 : 2.0 * (kz[j + 1] * dkz[j] - kz[j] * dkz[j + 1]) / (sum * sum);
        C carried = 0.0, dCarried = 0.0;
        if (j + 1 != slices - 1) {
            const C e = std::exp(C(0.0, -2.0 * dz * kz[j + 1]));
            carried = y * e;
            dCarried = dy * e + y * C(0.0, -2.0 * dz * dkz[j + 1]) * e;
        }
        const C num = r + carried, den = 1.0 + r * carried;
        dy = ((dr + dCarried) * den - num * (dr * carried + r * dCarried)) / (den * den);
        y = num / den;
    }
    return std::abs(dy);
}

}  // namespace kelvane::test
