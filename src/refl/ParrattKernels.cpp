// Parratt recursion over the sliced profile, parallel over groups of
// neighbouring angles that run in SIMD lanes (LaneKernelBody.h). The groups
// are fixed by the angle index alone, and each lane follows a fixed order of
// operations for its angle, so results do not depend on the thread count.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "common/simd/Isa.h"
#include "refl/LaneKernels.h"
#include "refl/ReflCalc.h"

namespace kelvane {

LaneProfile MakeLaneProfile(const double* values, int S, double dz, double k0)
{
    const auto* profile = reinterpret_cast<const ProfilePoint*>(values);
    LaneProfile p{};
    p.P = values;
    p.S = S;
    p.k0 = k0;
    const ProfilePoint P0 = profile[0];
    p.d = 1.0 - (2.0 * P0.re) / 4.0;
    p.b = 0.0 - (P0.im * 2.0) / 4.0;
    p.n0sqRe = p.d * p.d - p.b * p.b;
    p.n0sqIm = (2.0 * p.b) * p.d;
    p.wIm = -2.0 * dz;
    int L = 1;
    while (L < S && profile[L].re == P0.re)
        ++L;
    p.L = L;
    int T = S - 1;
    const double last = profile[S - 1].re;
    while (T > 1 && profile[T - 1].re == last)
        --T;
    p.T = T;
    p.maxRe = P0.re;
    p.minRe = P0.re;
    p.maxAbsIm = 0.0;
    p.transparent = true;
    for (int j = 0; j < S; ++j) {
        p.maxRe = std::fmax(p.maxRe, profile[j].re);
        p.minRe = std::fmin(p.minRe, profile[j].re);
        p.maxAbsIm = std::fmax(p.maxAbsIm, std::fabs(profile[j].im));
        p.transparent = p.transparent && profile[j].im == 0.0;
    }
    return p;
}

namespace {

inline void RunGroup(LaneGroupFn fn, const LaneProfile& p, const double* s, const double* s2,
                     const LaneGroups& groups, int g, double* R)
{
    const int first = groups.First(g);
    fn(p, s + first, s2 + first, groups.Size(g), R + first);
}

}  // namespace

namespace {
std::atomic<const LaneKernels*> g_laneOverride{nullptr};
}

void OverrideLaneKernels(const LaneKernels* lanes) { g_laneOverride.store(lanes, std::memory_order_release); }

const LaneKernels& ActiveLaneKernels()
{
    if (const LaneKernels* o = g_laneOverride.load(std::memory_order_acquire))
        return *o;
#if KELVANE_X86_SIMD
    return ForActiveIsa(isa_sse2::kKernels, isa_avx2::kKernels, isa_avx512::kKernels);
#else
    return isa_generic::kKernels;
#endif
}

bool ReflCalc::PrepareKernel(int K, double* R, int S)
{
    if (K <= 0)
        return false;
    // A profile needs a superphase and a substrate slice.
    if (S < 2) {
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
    const LaneProfile p = MakeLaneProfile(reinterpret_cast<const double*>(profile), S, dz, m_waveNumber);
    const LaneKernels& lanes = ActiveLaneKernels();
    const LaneGroups groups{0, K, lanes.lanes};
    const int count = groups.Count();

#pragma omp parallel for schedule(runtime) num_threads(m_threadCount) if (m_threadCount > 1)
    for (int g = 0; g < count; ++g)
        RunGroup(lanes.complexPath, p, s, s2, groups, g, R);
}

void ReflCalc::MyTransparentRF(const double* s, const double* s2, int K, double* R, const ProfilePoint* profile,
                               int S, double dz)
{
    if (!PrepareKernel(K, R, S))
        return;
    const LaneProfile p = MakeLaneProfile(reinterpret_cast<const double*>(profile), S, dz, m_waveNumber);

    // An angle is above every critical angle when (s2 Re n0^2 + Re P_0) - Re P_j
    // >= 0 for all slices; that difference is >= 0 exactly when the first term
    // is >= Re P_j, so the largest real part decides.
    const double maxRe = p.maxRe;
    const double p0 = profile[0].re;
    auto above = [&](int k) { return (s2[k] * p.n0sqRe + p0) - maxRe >= 0.0; };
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

    // Ascending angles all qualify from the split on. Resolution samples come
    // in no order, and every angle after the last qualifying one fails the
    // test, some of them below a critical angle, where a real root would be
    // taken of a negative number: they take the general path.
    const int realEnd = m_qSpreadFraction == 0.0f ? K : std::min(split + 1, K);

    const LaneKernels& lanes = ActiveLaneKernels();
    const LaneGroups complexGroups{0, split, lanes.lanes}, realGroups{split, realEnd, lanes.lanes},
        tailGroups{realEnd, K, lanes.lanes};
    const int complexCount = complexGroups.Count(), realCount = realGroups.Count(), tailCount = tailGroups.Count();

#pragma omp parallel num_threads(m_threadCount) if (m_threadCount > 1)
    {
#pragma omp for schedule(guided, 1) nowait
        for (int g = 0; g < complexCount; ++g)
            RunGroup(lanes.complexPath, p, s, s2, complexGroups, g, R);
#pragma omp for schedule(guided, 1) nowait
        for (int g = 0; g < realCount; ++g)
            RunGroup(lanes.realPath, p, s, s2, realGroups, g, R);
#pragma omp for schedule(guided, 1)
        for (int g = 0; g < tailCount; ++g)
            RunGroup(lanes.complexPath, p, s, s2, tailGroups, g, R);
    }
}

}  // namespace kelvane
