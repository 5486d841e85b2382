#include "profile/EDP.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "common/Threads.h"
#include "common/simd/Isa.h"
#include "profile/ParameterSet.h"
#include "profile/ProfileLanes.h"

namespace kelvane {

namespace {
constexpr double kTwoPi = 6.283185307179586;
std::atomic<const ProfileLanes*> g_profileOverride{nullptr};
}  // namespace

void OverrideProfileLanes(const ProfileLanes* lanes) { g_profileOverride.store(lanes, std::memory_order_release); }

const ProfileLanes& ActiveProfileLanes()
{
    if (const ProfileLanes* o = g_profileOverride.load(std::memory_order_acquire))
        return *o;
#if KELVANE_X86_SIMD
    return ForActiveIsa(isa_sse2::kProfileLanes, isa_avx2::kProfileLanes, isa_avx512::kProfileLanes);
#else
    return isa_generic::kProfileLanes;
#endif
}

double CEDP::GridPoints(const FitSettings& s)
{
    const double length = s.TotalLength > 0.0 ? s.TotalLength : KELVANE_GRID_MARGIN + s.LeftOffset + s.FilmLength;
    return std::trunc(length) * s.PointsPerLengthUnit;
}

bool CEDP::Setup(const FitSettings& s)
{
    m_threadCount = KernelThreadCount();
    m_pointCount = 0;
    m_boxCount = 0;

    m_stepSize = static_cast<double>(1.0f / static_cast<float>(s.PointsPerLengthUnit));
    m_absorbing = static_cast<uint32_t>(s.UseAbsorption);
    m_wavelength = s.Wavelength;
    m_lambdaScale = s.Wavelength * s.Wavelength / kTwoPi;
    m_densityScale = (1e-6 * s.FilmSLD) * m_lambdaScale;

    const double points = GridPoints(s);
    if (!(points >= 0.0) || points > std::numeric_limits<int32_t>::max() || s.BoxCount < 1)
        return false;
    const int pointCount = static_cast<int>(points);

    if (s.UseAbsorption == 1) {
        m_boxAbsorption = s.FilmAbsorption * m_lambdaScale;
        m_substrateAbsorption = s.SubstrateAbsorption * m_lambdaScale;
        m_superphaseAbsorption = s.SuperphaseAbsorption * m_lambdaScale;
    } else {
        m_boxAbsorption = m_substrateAbsorption = m_superphaseAbsorption = 0.0;
    }

    const int n = s.BoxCount;
    const std::size_t interfaceSlots = static_cast<std::size_t>(n) + 2;
    if (!m_profile.Allocate(pointCount) || !m_kernelProfile.Allocate(pointCount) ||
        !m_zGrid.Allocate(pointCount) || !m_interfacePositions.Allocate(interfaceSlots) ||
        !m_realSteps.Allocate(interfaceSlots) || !m_imagSteps.Allocate(interfaceSlots)) {
        m_profile.Release();
        m_kernelProfile.Release();
        m_zGrid.Release();
        m_interfacePositions.Release();
        m_realSteps.Release();
        m_imagSteps.Release();
        return false;
    }
    m_pointCount = pointCount;
    m_boxCount = n;

    for (int i = 0; i < pointCount; ++i)
        m_zGrid[i] = static_cast<float>(i * m_stepSize - s.LeftOffset);
    for (std::size_t k = 0; k < interfaceSlots; ++k)
        m_interfacePositions[k] = static_cast<float>(static_cast<double>(k) * (7.0 + s.FilmLength) / n);
    return true;
}

int CEDP::BuildTeam(int interfaces) const
{
    // an error function of every interface at every point, each some slice-angle steps' work
    return TeamForWork(static_cast<double>(m_pointCount) * interfaces, m_threadCount);
}

float CEDP::ErfScale(const CParameterSet& params) const
{
    float sigma = params.GetRoughness();
    if (static_cast<double>(sigma) < 1e-6)
        sigma = 1e-6f;
    const float r2 = static_cast<float>(std::sqrt(2.0));
    return 1.0f / (sigma * r2);
}

ProfileSums CEDP::Sums(int interfaces, float erfScale, float d0, const float* imagSteps, double imagStart)
{
    return {m_zGrid.data(),
            m_interfacePositions.data(),
            m_realSteps.data(),
            imagSteps,
            interfaces,
            erfScale,
            d0,
            imagStart,
            reinterpret_cast<double*>(m_profile.data()),
            reinterpret_cast<double*>(m_kernelProfile.data())};
}

void CEDP::MakeTranparentEDP(const CParameterSet& params)
{
    if (m_realSteps.size() == 0)
        return;  // set-up failed: nothing to build
    const int interfaces = params.IsInitialised() ? m_boxCount + 1 : 0;
    const float s = ErfScale(params);
    const float d0 = static_cast<float>(params.GetDensity(0) * m_densityScale);
    for (int k = 0; k < interfaces; ++k) {
        const float diff = params.GetDensity(k + 1) - params.GetDensity(k);
        m_realSteps[k] = static_cast<float>((m_densityScale * 0.5) * diff);
    }

    const ProfileSums sums = Sums(interfaces, s, d0, nullptr, 0.0);
    const ProfileLanes& lanes = ActiveProfileLanes();
    const LaneGroups blocks{0, m_pointCount, lanes.lanes};
    const int count = blocks.Count();
    const int team = BuildTeam(interfaces);

#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
    for (int b = 0; b < count; ++b)
        lanes.block(sums, blocks.First(b), blocks.Size(b));
}

void CEDP::MakeEDP(const CParameterSet& params)
{
    if (m_realSteps.size() == 0)
        return;
    const int n = m_boxCount;
    const int interfaces = params.IsInitialised() ? n + 1 : 0;
    const float s = ErfScale(params);
    const float d0 = static_cast<float>(params.GetDensity(0) * m_densityScale);
    const double absorptionFactor = params.GetAbsorptionFactor();
    const double substrateDensity = params.GetDensity(n + 1);
    // Absorption of box j: proportional to its density relative to the substrate's.
    auto boxBeta = [&](int j) {
        return absorptionFactor * static_cast<double>(params.GetDensity(j)) * m_boxAbsorption / substrateDensity;
    };
    // Every point starts at the superphase term the first step is formed against.
    const double betaStart = m_superphaseAbsorption;

    float* realSteps = m_realSteps.data();
    float* imagSteps = m_imagSteps.data();
    const ProfileSums sums = Sums(interfaces, s, d0, imagSteps, betaStart);
    const ProfileLanes& lanes = ActiveProfileLanes();
    const LaneGroups blocks{0, m_pointCount, lanes.lanes};
    const int count = blocks.Count();
    const int team = BuildTeam(interfaces);

#pragma omp parallel num_threads(team) if (team > 1)
    {
#pragma omp for schedule(static)
        for (int k = 0; k < interfaces; ++k) {
            const float diff = params.GetDensity(k + 1) - params.GetDensity(k);
            realSteps[k] = static_cast<float>((m_densityScale * 0.5) * diff);
            if (k == 0)
                imagSteps[k] = static_cast<float>(0.5 * (boxBeta(1) - m_superphaseAbsorption));
            else if (k == n)
                imagSteps[k] = static_cast<float>(0.5 * (m_substrateAbsorption - boxBeta(n)));
            else
                imagSteps[k] = static_cast<float>(0.5 * (boxBeta(k + 1) - boxBeta(k)));
        }
        // the implicit barrier publishes every step before any point is summed
#pragma omp for schedule(static)
        for (int b = 0; b < count; ++b)
            lanes.block(sums, blocks.First(b), blocks.Size(b));
    }
}

}  // namespace kelvane
