#include "profile/EDP.h"

#include <algorithm>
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
    const BoxEnds ends = Ends(params);
    for (int k = 0; k < interfaces; ++k)
        m_realSteps[k] = static_cast<float>((m_densityScale * 0.5) * BoxStep(params, k, ends));

    const ProfileSums sums = Sums(interfaces, s, d0, nullptr, 0.0);
    const ProfileLanes& lanes = ActiveProfileLanes();
    const LaneGroups blocks{0, m_pointCount, lanes.lanes};
    const int count = blocks.Count();
    const int team = BuildTeam(interfaces);

#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
    for (int b = 0; b < count; ++b)
        lanes.block(sums, blocks.First(b), blocks.Size(b));
    if (interfaces > 0)
        AddLayers(params);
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
    const BoxEnds ends = Ends(params);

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
            realSteps[k] = static_cast<float>((m_densityScale * 0.5) * BoxStep(params, k, ends));
            if (k == 0)
                imagSteps[k] = static_cast<float>(0.5 * (boxBeta(1) - ends.aboveBeta));
            else if (k == n)
                imagSteps[k] = static_cast<float>(0.5 * (ends.belowBeta - boxBeta(n)));
            else
                imagSteps[k] = static_cast<float>(0.5 * (boxBeta(k + 1) - boxBeta(k)));
        }
        // the implicit barrier publishes every step before any point is summed
#pragma omp for schedule(static)
        for (int b = 0; b < count; ++b)
            lanes.block(sums, blocks.First(b), blocks.Size(b));
    }
    if (interfaces > 0)
        AddLayers(params);
}

CEDP::BoxEnds CEDP::Ends(const CParameterSet& params) const
{
    // the deepest layer of the superphase side, the first of the substrate side
    const CParameterSet::Layer *above = nullptr, *below = nullptr;
    for (int j = 0; j < params.LayerCount(); ++j) {
        const CParameterSet::Layer& l = params.GetLayer(j);
        if (l.superphaseSide)
            above = &l;
        else if (below == nullptr)
            below = &l;
    }
    const int d = CParameterSet::Layer::kDensity;
    return {above ? static_cast<float>(above->value[d]) : params.GetDensity(0),
            below ? static_cast<float>(below->value[d]) : params.GetDensity(m_boxCount + 1),
            above ? LayerBeta(*above) : m_superphaseAbsorption, below ? LayerBeta(*below) : m_substrateAbsorption};
}

float CEDP::BoxStep(const CParameterSet& params, int k, const BoxEnds& ends) const
{
    const float above = k == 0 ? ends.above : params.GetDensity(k);
    const float below = k == m_boxCount ? ends.below : params.GetDensity(k + 1);
    return below - above;
}

double CEDP::LayerBeta(const CParameterSet::Layer& l) const
{
    return l.absorption * m_lambdaScale;
}

void CEDP::AddLayers(const CParameterSet& params)
{
    using L = CParameterSet::Layer;
    const int layers = params.LayerCount();
    if (layers == 0)
        return;
    const int n = m_boxCount;
    const bool absorbing = m_absorbing != 0;
    // one interface per layer, the one towards its medium, with the layer's roughness
    auto add = [&](double x, double stepRe, double stepIm, double roughness) {
        const double scale = 1.0 / (std::max(roughness, 1e-6) * std::sqrt(2.0));
        for (int i = 0; i < m_pointCount; ++i) {
            const double a = (static_cast<double>(m_zGrid[i]) - x) * scale;
            if (a <= -6.0)
                continue;
            const double share = a > 6.0 ? 2.0 : 1.0 + std::erf(a);
            ProfilePoint& p = m_profile[i];
            ProfilePoint& kp = m_kernelProfile[i];
            p.re += 0.5 * stepRe * share;
            kp.re = 2.0 * p.re;
            if (absorbing) {
                p.im += 0.5 * stepIm * share;
                kp.im = 2.0 * p.im;
            }
        }
    };
    // superphase side, from the medium down: each layer's top interface
    double top = 0.0;
    for (int j = 0; j < layers; ++j)
        if (params.GetLayer(j).superphaseSide)
            top -= params.GetLayer(j).value[L::kThickness];
    double aboveRe = params.GetDensity(0), aboveIm = m_superphaseAbsorption;
    for (int j = 0; j < layers; ++j) {
        const L& l = params.GetLayer(j);
        if (!l.superphaseSide)
            continue;
        const double d = static_cast<float>(l.value[L::kDensity]);
        add(top, m_densityScale * (d - aboveRe), LayerBeta(l) - aboveIm, l.value[L::kRoughness]);
        top += l.value[L::kThickness];
        aboveRe = d;
        aboveIm = LayerBeta(l);
    }
    // substrate side, from the last box down: each layer's bottom interface,
    // against the next layer or, for the last, the substrate
    double bottom = m_interfacePositions[n];
    const L* previous = nullptr;
    auto close = [&](double belowRe, double belowIm) {
        const double d = static_cast<float>(previous->value[L::kDensity]);
        add(bottom, m_densityScale * (belowRe - d), belowIm - LayerBeta(*previous), previous->value[L::kRoughness]);
    };
    for (int j = 0; j < layers; ++j) {
        const L& l = params.GetLayer(j);
        if (l.superphaseSide)
            continue;
        if (previous != nullptr)
            close(static_cast<float>(l.value[L::kDensity]), LayerBeta(l));
        bottom += l.value[L::kThickness];
        previous = &l;
    }
    if (previous != nullptr)
        close(params.GetDensity(n + 1), m_substrateAbsorption);
}

}  // namespace kelvane
