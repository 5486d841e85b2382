/*
 * Builds the sampled depth profile in two passes. Setup fixes the grid, the box interfaces and the
 * unit scales once and must run before a build. A build forms half the jump at each box interface
 * and has the active lane routine sum those steps block by block, then adds the known layers on
 * the calling thread. Ends has to come before the steps, because a box interface hidden under a
 * layer gets a zero step and the layer pass supplies the jumps there instead. Builds overwrite
 * shared step and profile buffers, so one object can run only one build at a time.
 */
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

// Null brings back the choice by instruction set. The pointer is kept, not the table, so the table
// must outlive its use; the release store pairs with the acquire load in ActiveProfileLanes, so a
// thread that sees the pointer also sees the table's contents.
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

// The length is cut to whole units before it is multiplied: 120.7 at 10 points per unit gives 1200
// points, not 1207. The answer stays a double so that an oversized request can be compared with
// the int range before it is converted.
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
    // FilmSLD is taken in millionths, and densities are relative to it, so a density times this
    // scale is delta. The absorptions below are scaled without the 1e-6.
    m_densityScale = (1e-6 * s.FilmSLD) * m_lambdaScale;

    const double points = GridPoints(s);
    // Written as a negated comparison so that a NaN count is refused too; the int conversion below
    // relies on this range.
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
    // All buffers or none: after a failure each one is released and both counts are still 0, and
    // the builders recognise this state by the empty step array.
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
    // The boxes share the film length plus 7 evenly. With FilmLength 28 and 7 boxes each is 5
    // wide, so interface 0 lies at 0, interface 1 at 5 and interface 7 at 35.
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
    // The floor keeps the scale finite for a roughness of 0 and also catches the -1 that a set not
    // initialised answers. A roughness of 2 gives 1 / (2 * 1.41421), about 0.35355.
    if (static_cast<double>(sigma) < 1e-6)
        sigma = 1e-6f;
    const float r2 = static_cast<float>(std::sqrt(2.0));
    return 1.0f / (sigma * r2);
}

// The values are matched to the fields of ProfileSums by position, so the order here must follow
// its declaration. The profiles are handed over as plain doubles, re and im in turn, and the
// addresses hold only until Setup allocates again.
ProfileSums CEDP::Sums(int interfaces, float erfScale, float d0, const double* imagSteps, double imagStart)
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
    // A set not initialised has no densities to form steps from, so it gets no interfaces and the
    // layer pass is skipped.
    const int interfaces = params.IsInitialised() ? m_boxCount + 1 : 0;
    const float s = ErfScale(params);
    const float d0 = static_cast<float>(2.0 * HalfLevel(params, 0));
    const BoxEnds ends = Ends(params);
    for (int k = 0; k < interfaces; ++k)
        m_realSteps[k] = RealStep(params, k, ends);

    const ProfileSums sums = Sums(interfaces, s, d0, nullptr, 0.0);
    const ProfileLanes& lanes = ActiveProfileLanes();
    const LaneGroups blocks{0, m_pointCount, lanes.lanes};
    const int count = blocks.Count();
    const int team = BuildTeam(interfaces);

#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
    for (int b = 0; b < count; ++b)
        lanes.block(sums, blocks.First(b), blocks.Size(b));
    if (interfaces > 0)
        AddLayers(params, ends);
}

void CEDP::MakeEDP(const CParameterSet& params)
{
    if (m_realSteps.size() == 0)
        return;
    const int n = m_boxCount;
    const int interfaces = params.IsInitialised() ? n + 1 : 0;
    const float s = ErfScale(params);
    const float d0 = static_cast<float>(2.0 * HalfLevel(params, 0));
    // Every point starts at the superphase level the first step is formed against.
    const double betaStart = 2.0 * HalfBetaLevel(params, 0);
    const BoxEnds ends = Ends(params);

    double* realSteps = m_realSteps.data();
    double* imagSteps = m_imagSteps.data();
    // This passes on the addresses of the step arrays, so it can be formed before the loop below
    // fills them.
    const ProfileSums sums = Sums(interfaces, s, d0, imagSteps, betaStart);
    const ProfileLanes& lanes = ActiveProfileLanes();
    const LaneGroups blocks{0, m_pointCount, lanes.lanes};
    const int count = blocks.Count();
    const int team = BuildTeam(interfaces);

#pragma omp parallel num_threads(team) if (team > 1)
    {
#pragma omp for schedule(static)
        // Each step depends only on the constant set, the ends and its own k, so the threads can
        // share out the interfaces in any way.
        for (int k = 0; k < interfaces; ++k) {
            realSteps[k] = RealStep(params, k, ends);
            imagSteps[k] = ends.Covered(k) ? 0.0 : HalfBetaLevel(params, k + 1) - HalfBetaLevel(params, k);
        }
        // the implicit barrier publishes every step before any point is summed
#pragma omp for schedule(static)
        for (int b = 0; b < count; ++b)
            lanes.block(sums, blocks.First(b), blocks.Size(b));
    }
    if (interfaces > 0)
        AddLayers(params, ends);
}

// Finds which boxes still show between the known layers. With box interfaces at 0, 10, 20, 30 and
// 40, a top layer 12 thick gives top = 12 and first = 2, and a bottom layer 10 thick gives bottom
// = 30 and last = 3. Only interface 2 then keeps its step. An interface exactly at a layer's end
// counts as covered, since the layer pass puts its own step there.
CEDP::BoxEnds CEDP::Ends(const CParameterSet& params) const
{
    using L = CParameterSet::Layer;
    const int n = m_boxCount;
    BoxEnds e;
    e.top = m_interfacePositions[0];
    e.bottom = m_interfacePositions[n];
    for (int j = 0; j < params.LayerCount(); ++j) {
        const L& l = params.GetLayer(j);
        (l.superphaseSide ? e.layersAbove : e.layersBelow) = true;
        (l.superphaseSide ? e.top : e.bottom) += (l.superphaseSide ? 1.0 : -1.0) * l.value[L::kThickness];
    }
    // the box the top layer ends in, the box the bottom layer starts in
    e.first = 1;
    while (e.first < n && m_interfacePositions[e.first] <= e.top)
        ++e.first;
    e.last = n;
    while (e.last > 1 && m_interfacePositions[e.last - 1] >= e.bottom)
        --e.last;
    return e;
}

double CEDP::HalfLevel(const CParameterSet& params, int j) const
{
    return static_cast<float>((m_densityScale * 0.5) * params.GetDensity(j));
}

double CEDP::HalfBetaLevel(const CParameterSet& params, int j) const
{
    const double beta = j == 0 ? m_superphaseAbsorption
                        : j == m_boxCount + 1 ? m_substrateAbsorption
                                              : BoxBeta(params, j);
    return static_cast<float>(0.5 * beta);
}

double CEDP::RealStep(const CParameterSet& params, int k, const BoxEnds& ends) const
{
    return ends.Covered(k) ? 0.0 : HalfLevel(params, k + 1) - HalfLevel(params, k);
}

// With a factor of 1, a box density of 0.5 and a substrate density of 2, the box gets a quarter of
// the box absorption. Moving the substrate's density therefore rescales the absorption of every
// box. The divisor must not be 0 in an absorbing build.
double CEDP::BoxBeta(const CParameterSet& params, int j) const
{
    return params.GetAbsorptionFactor() * static_cast<double>(params.GetDensity(j)) * m_boxAbsorption /
           params.GetDensity(m_boxCount + 1);
}

double CEDP::LayerBeta(const CParameterSet::Layer& l) const
{
    return l.absorption * m_lambdaScale;
}

void CEDP::AddLayers(const CParameterSet& params, const BoxEnds& ends)
{
    using L = CParameterSet::Layer;
    const int layers = params.LayerCount();
    if (layers == 0)
        return;
    const bool absorbing = m_absorbing != 0;
    // Adds one smoothed step at depth x. The share runs from 0 far above x through 1 at x to 2 far
    // below, so half the step times the share ends as the whole step. Beyond 6 in scaled distance
    // the error function is taken as -1 or 1, which saves the call. The kernel value is formed
    // again from the updated point, so it has to follow each addition.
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
    // Rounded to single precision as GetDensity does, so a layer as dense as its neighbour gives a
    // step of exactly 0.
    auto density = [](const L& l) { return static_cast<double>(static_cast<float>(l.value[L::kDensity])); };
    // each layer's interface towards its medium has the layer's roughness,
    // the one towards the boxes the boxes'
    const double boxRoughness = params.GetRoughness();
    // superphase side, from the window's top down
    double z = m_interfacePositions[0];
    double re = params.GetDensity(0), im = m_superphaseAbsorption;
    for (int j = 0; j < layers; ++j) {
        const L& l = params.GetLayer(j);
        if (!l.superphaseSide)
            continue;
        add(z, m_densityScale * (density(l) - re), LayerBeta(l) - im, l.value[L::kRoughness]);
        z += l.value[L::kThickness];
        re = density(l);
        im = LayerBeta(l);
    }
    // Closes the chain: the steps above lead from the superphase through the layers, and this one
    // leads on to the first box that shows, replacing the covered box steps.
    if (ends.layersAbove)
        add(ends.top, m_densityScale * (params.GetDensity(ends.first) - re), BoxBeta(params, ends.first) - im,
            boxRoughness);
    if (!ends.layersBelow)
        return;
    // substrate side, from where the boxes end down to the window's end
    z = ends.bottom;
    re = params.GetDensity(ends.last);
    im = BoxBeta(params, ends.last);
    // A layer's roughness belongs to its lower interface on this side, so each step uses the
    // roughness of the layer above it. The first step takes the boxes' value and the last one,
    // into the substrate, that of the deepest layer.
    double roughness = boxRoughness;
    for (int j = 0; j < layers; ++j) {
        const L& l = params.GetLayer(j);
        if (l.superphaseSide)
            continue;
        add(z, m_densityScale * (density(l) - re), LayerBeta(l) - im, roughness);
        z += l.value[L::kThickness];
        re = density(l);
        im = LayerBeta(l);
        roughness = l.value[L::kRoughness];
    }
    add(z, m_densityScale * (params.GetDensity(m_boxCount + 1) - re), m_substrateAbsorption - im, roughness);
}

}  // namespace kelvane
