#pragma once
// A plain textbook Parratt recursion, one angle at a time in
// std::complex<double>, as an independent reference for the kernels.
//
// The profile holds (2 delta, 2 beta) per slice, slice 0 the superphase and
// the last slice the substrate. With the superphase index n0 = 1 - P_0 / 2,
// the normal wave vector in slice j is kz_j = k0 sqrt(n0^2 sin^2 - (P_j - P_0)),
// the principal root. The ratio Y_j of up- to down-going amplitude just above
// interface j (between slices j and j+1) follows from the one below it,
// carried across slice j+1 by exp(-2i kz d):
//   Y_j = (r_j + Y_{j+1} e_{j+1}) / (1 + r_j Y_{j+1} e_{j+1}),  Y_{S-1} = 0.
#include <complex>
#include <vector>

#include "profile/EDP.h"

namespace kelvane::test {

inline double TextbookReflectivity(const ProfilePoint* profile, int slices, double dz, double k0, double sinTheta)
{
    using C = std::complex<double>;
    const C p0(profile[0].re, profile[0].im);
    const C n0 = 1.0 - p0 / 2.0;
    const C kz0sq = n0 * n0 * (sinTheta * sinTheta);
    std::vector<C> kz(slices);
    kz[0] = k0 * n0 * sinTheta;
    for (int j = 1; j < slices; ++j)
        kz[j] = k0 * std::sqrt(kz0sq - (C(profile[j].re, profile[j].im) - p0));
    C y = 0.0;
    for (int j = slices - 2; j >= 0; --j) {
        const C r = (kz[j] - kz[j + 1]) / (kz[j] + kz[j + 1]);
        const C carried = (j + 1 == slices - 1) ? C(0.0) : y * std::exp(C(0.0, -2.0) * kz[j + 1] * dz);
        y = (r + carried) / (1.0 + r * carried);
    }
    return std::norm(y);
}

// Above every critical angle the transparent kernel roots each slice's
// kz^2 / k0^2 in single precision: rounding it to float (2^-24 relative) and
// the float root (2^-24) move kz by at most 1.5 2^-24 relative. This is the
// first-order change |dY_0| of the textbook amplitude when every kz_j is
// replaced by k0 times that root, carried through the recursion exactly
// (Fresnel coefficients and phase factors alike). The uniform runs at either
// end share one root and have no step inside them, as in the kernels. Then
// |R' - R| <= 2 sqrt(R) |dY_0| + |dY_0|^2 up to second-order terms.
inline double SingleRootAmplitudeShift(const ProfilePoint* profile, int slices, double dz, double k0,
                                       double sinTheta)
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
