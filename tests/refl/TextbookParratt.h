#pragma once
// A plain textbook Parratt recursion, one angle at a time in
// std::complex<double>, as an independent reference for the kernels.
//
// The profile holds (2 delta, 2 beta) per slice, slice 0 the superphase and
// the last slice the substrate. With the superphase index n0 = 1 - P_0 / 2,
// the normal wave vector in slice j is kz_j = k0 sqrt(n0^2 sin^2 - (P_j - P_0)),
// the principal root, but below the slice's edge (Re of the argument < 0) the
// root with Im kz <= 0, the wave that decays into it, also where the slice is
// transparent (the negative real axis) or has a trace of gain. The ratio Y_j of up- to down-going amplitude just above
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
    for (int j = 1; j < slices; ++j) {
        const C arg = kz0sq - (C(profile[j].re, profile[j].im) - p0);
        const C root = std::sqrt(arg);
        kz[j] = k0 * (arg.real() < 0.0 && root.imag() > 0.0 ? -root : root);
    }
    C y = 0.0;
    for (int j = slices - 2; j >= 0; --j) {
        const C r = (kz[j] - kz[j + 1]) / (kz[j] + kz[j + 1]);
        const C carried = (j + 1 == slices - 1) ? C(0.0) : y * std::exp(C(0.0, -2.0) * kz[j + 1] * dz);
        y = (r + carried) / (1.0 + r * carried);
    }
    return std::norm(y);
}

}  // namespace kelvane::test
