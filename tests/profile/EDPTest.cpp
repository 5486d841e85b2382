#include "profile/EDP.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "Settings.h"
#include "common/simd/Isa.h"
#include "profile/ParameterSet.h"

namespace kelvane {
namespace {

using test::MakeSettings;

struct LengthCase {
    double totalLength, leftOffset, filmLength;
    int pointsPerUnit;
    int expectedPoints;
};

TEST(EDPSetup, GridLength)
{
    const LengthCase cases[] = {
        {0.0, 10.0, 100.0, 1, 157},   // 47 + 10 + 100
        {-3.0, 10.0, 100.0, 2, 314},  // a negative total length counts as unset
        {200.9, 10.0, 100.0, 1, 200}, // truncated, whatever the other lengths
        {60.9, 5.0, 500.0, 3, 180},
        {0.0, 20.0, 30.0, 4, 388},
        {0.0, 0.5, 0.4, 1, 47},       // 47.9 truncates
    };
    for (const LengthCase& c : cases) {
        FitSettings s = MakeSettings(5);
        s.TotalLength = c.totalLength;
        s.LeftOffset = c.leftOffset;
        s.FilmLength = c.filmLength;
        s.PointsPerLengthUnit = c.pointsPerUnit;
        CEDP edp;
        ASSERT_TRUE(edp.Setup(s));
        EXPECT_EQ(edp.PointCount(), c.expectedPoints) << c.totalLength << " " << c.leftOffset;
    }
}

TEST(EDPSetup, GridAndInterfaces)
{
    FitSettings s = MakeSettings(50);
    s.PointsPerLengthUnit = 4;
    s.LeftOffset = 20.0;
    s.FilmLength = 30.0;
    CEDP edp;
    ASSERT_TRUE(edp.Setup(s));
    ASSERT_EQ(edp.PointCount(), 388);
    EXPECT_EQ(edp.StepSize(), 0.25);
    for (int i = 0; i < edp.PointCount(); ++i)
        ASSERT_EQ(edp.ZGrid()[i], -20.0f + 0.25f * i) << i;  // all exact in float
    EXPECT_EQ(edp.ZGrid()[387], 76.75f);
    for (int k = 0; k <= 50; ++k)
        EXPECT_EQ(edp.InterfacePositions()[k], static_cast<float>(k * 37.0 / 50)) << k;
    EXPECT_EQ(edp.InterfacePositions()[50], 37.0f);
    EXPECT_NEAR(edp.InterfacePositions()[1], 0.74f, 1e-7);

    // grid step: 1/3 divided in single precision
    s.PointsPerLengthUnit = 3;
    ASSERT_TRUE(edp.Setup(s));
    EXPECT_EQ(edp.StepSize(), static_cast<double>(1.0f / 3.0f));
}

TEST(EDPSetup, ScalesAndAbsorptions)
{
    FitSettings s = MakeSettings(4);
    s.Wavelength = 2.0;
    s.FilmSLD = 4.0;
    s.FilmAbsorption = 1e-7;
    s.SubstrateAbsorption = 3e-7;
    s.SuperphaseAbsorption = 2e-8;
    const double lambdaScale = 4.0 / 6.283185307179586;
    for (int use : {0, 1, 2}) {
        s.UseAbsorption = use;
        CEDP edp;
        ASSERT_TRUE(edp.Setup(s));
        EXPECT_DOUBLE_EQ(edp.LambdaScale(), lambdaScale);
        EXPECT_DOUBLE_EQ(edp.DensityScale(), 4e-6 * lambdaScale);
        // absorptions load only for exactly 1
        const double f = use == 1 ? lambdaScale : 0.0;
        EXPECT_DOUBLE_EQ(edp.BoxAbsorption(), 1e-7 * f) << use;
        EXPECT_DOUBLE_EQ(edp.SubstrateAbsorption(), 3e-7 * f) << use;
        EXPECT_DOUBLE_EQ(edp.SuperphaseAbsorption(), 2e-8 * f) << use;
    }
}

// Settings whose grid cannot exist are reported, and leave a builder that
// builds nothing instead of writing out of bounds.
TEST(EDPSetup, ImpossibleGridIsReported)
{
    struct {
        double totalLength, leftOffset;
        int pointsPerUnit, boxes;
    } const cases[] = {
        {1e9, 0.0, 1000, 5},    // more points than an int can count
        {0.0, -500.0, 1, 5},    // negative length
        {10.0, 0.0, -4, 5},     // negative density of points
        {10.0, 0.0, 1, 0},      // no boxes
    };
    for (const auto& c : cases) {
        FitSettings s = MakeSettings(c.boxes);
        s.TotalLength = c.totalLength;
        s.LeftOffset = c.leftOffset;
        s.PointsPerLengthUnit = c.pointsPerUnit;
        CEDP edp;
        EXPECT_FALSE(edp.Setup(s)) << c.totalLength << " " << c.leftOffset;
        EXPECT_EQ(edp.PointCount(), 0);
        CParameterSet p(MakeSettings(5));
        edp.MakeTranparentEDP(p);
        edp.MakeEDP(p);
    }
}

// Plain double-precision evaluation of the error-function box profile:
// delta(z) = scale * [rho_0 + sum_k (rho_{k+1} - rho_k) (1 + erf((z - x_k) / (sigma sqrt 2))) / 2].
std::vector<double> ReferenceDelta(const FitSettings& s, const std::vector<double>& rho, double sigma, int points)
{
    const int n = s.BoxCount;
    const double scale = 1e-6 * s.FilmSLD * s.Wavelength * s.Wavelength / (2.0 * M_PI);
    std::vector<double> delta(points);
    for (int i = 0; i < points; ++i) {
        const double z = i / static_cast<double>(s.PointsPerLengthUnit) - s.LeftOffset;
        double v = rho[0];
        for (int k = 0; k <= n; ++k) {
            const double x = k * (7.0 + s.FilmLength) / n;
            v += 0.5 * (rho[k + 1] - rho[k]) * (1.0 + std::erf((z - x) / (sigma * std::sqrt(2.0))));
        }
        delta[i] = scale * v;
    }
    return delta;
}

class EDPProfile : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings = MakeSettings(12);
        settings.FilmSLD = 2.0;
        settings.SubstrateSLD = 2.07;
        settings.SuperphaseSLD = 6.36;
        settings.FilmLength = 80.0;
        settings.LeftOffset = 15.0;
        settings.PointsPerLengthUnit = 4;
        params = CParameterSet(settings);
        params.SetDefaultBounds();
        std::mt19937 gen(7);
        std::uniform_real_distribution<float> box(-1.5f, 4.5f);
        for (int i = 0; i < settings.BoxCount; ++i)
            params.SetValue(i, box(gen));
        params.SetRoughness(3.25f);
    }
    std::vector<double> Densities() const
    {
        std::vector<double> rho;
        for (int j = 0; j < params.GetDensityCount(); ++j)
            rho.push_back(params.GetDensity(j));
        return rho;
    }

    FitSettings settings{};
    CParameterSet params;
};

// FilmLength -7 puts every interface at depth 0, the least the settings allow.
TEST_F(EDPProfile, MatchesPlainErfProfile)
{
    for (const auto& [useAbsorption, filmLength] : {std::pair{0, 80.0}, std::pair{1, 80.0}, std::pair{0, -7.0}}) {
        settings.UseAbsorption = useAbsorption;
        settings.FilmLength = filmLength;
        CEDP edp;
        ASSERT_TRUE(edp.Setup(settings));
        if (useAbsorption)
            edp.MakeEDP(params);
        else
            edp.MakeTranparentEDP(params);
        const auto ref = ReferenceDelta(settings, Densities(), params.GetRoughness(), edp.PointCount());
        const double peak = std::abs(*std::max_element(ref.begin(), ref.end(),
                                                       [](double a, double b) { return std::abs(a) < std::abs(b); }));
        // The builder works with float positions, float erf arguments and
        // float steps: relative errors of a few 1e-7 per step, and a shift of
        // the float depth (up to ~4e-6 at z ~ 100) through erf's slope, well
        // below 1e-5 of the largest decrement over a dozen interfaces.
        for (int i = 0; i < edp.PointCount(); ++i) {
            ASSERT_NEAR(edp.Profile()[i].re, ref[i], 1e-5 * peak)
                << i << " absorbing " << useAbsorption << " film " << filmLength;
            ASSERT_EQ(edp.KernelProfile()[i].re, 2.0 * edp.Profile()[i].re);
        }
    }
}

// beta(z) = b_0 + sum_k (b_{k+1} - b_k) (1 + erf((z - x_k) / (sigma sqrt 2))) / 2, where
// b_0 and b_{N+1} are the superphase and substrate absorptions and box j has
// A rho_j / rho_s of the film's, each absorption times lambda^2 / (2 pi).
std::vector<double> ReferenceBeta(const FitSettings& s, const std::vector<double>& rho, double factor, double sigma,
                                  int points)
{
    const int n = s.BoxCount;
    const double lambdaScale = s.Wavelength * s.Wavelength / (2.0 * M_PI);
    std::vector<double> b(n + 2);
    b[0] = s.SuperphaseAbsorption * lambdaScale;
    for (int j = 1; j <= n; ++j)
        b[j] = factor * rho[j] / rho[n + 1] * s.FilmAbsorption * lambdaScale;
    b[n + 1] = s.SubstrateAbsorption * lambdaScale;
    std::vector<double> beta(points);
    for (int i = 0; i < points; ++i) {
        const double z = i / static_cast<double>(s.PointsPerLengthUnit) - s.LeftOffset;
        double v = b[0];
        for (int k = 0; k <= n; ++k) {
            const double x = k * (7.0 + s.FilmLength) / n;
            v += 0.5 * (b[k + 1] - b[k]) * (1.0 + std::erf((z - x) / (sigma * std::sqrt(2.0))));
        }
        beta[i] = v;
    }
    return beta;
}

// The absorbing builder's imaginary part at every point, most of them inside
// an interface's erf region (roughness 3.25, boxes 7.25 long).
TEST_F(EDPProfile, AbsorbingBuilderMatchesPlainErfBeta)
{
    settings.UseAbsorption = 1;
    settings.FilmAbsorption = 2e-7;
    settings.SubstrateAbsorption = 3e-7;
    settings.SuperphaseAbsorption = 5e-8;
    params = CParameterSet(settings);
    params.SetDefaultBounds();
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> box(0.2f, 4.5f);
    for (int i = 0; i < settings.BoxCount; ++i)
        params.SetValue(i, box(gen));
    params.SetRoughness(3.25f);
    ASSERT_EQ(params.SetAbsorptionFactor(1.75f), 0);
    CEDP edp;
    ASSERT_TRUE(edp.Setup(settings));
    edp.MakeEDP(params);
    const auto ref = ReferenceBeta(settings, Densities(), params.GetAbsorptionFactor(), params.GetRoughness(),
                                   edp.PointCount());
    double peak = 0.0;
    for (double v : ref)
        peak = std::max(peak, std::abs(v));
    // As for the real part: float steps, positions and erf arguments keep
    // every point within a few 1e-7 of the steps it sums, far below 1e-5.
    for (int i = 0; i < edp.PointCount(); ++i) {
        ASSERT_NEAR(edp.Profile()[i].im, ref[i], 1e-5 * peak) << i;
        ASSERT_EQ(edp.KernelProfile()[i].im, 2.0 * edp.Profile()[i].im);
    }
}

TEST_F(EDPProfile, SharpStepGivesHalfTheStepOnTheInterface)
{
    settings.BoxCount = 10;
    settings.FilmLength = 33.0;  // interfaces every 4.0: on grid points
    params = CParameterSet(settings);
    for (int i = 0; i < 10; ++i)
        params.SetValue(i, 0.3f * i - 1.0f);
    ASSERT_EQ(params.SetRoughness(0.0f), 0);
    CEDP edp;
    ASSERT_TRUE(edp.Setup(settings));
    edp.MakeTranparentEDP(params);
    const ProfilePoint* p = edp.Profile();
    for (int k = 0; k <= 10; ++k) {
        const int i = static_cast<int>(settings.LeftOffset * 4) + 16 * k;  // z = 4k
        ASSERT_EQ(edp.ZGrid()[i], edp.InterfacePositions()[k]);
        // half the jump: the difference of the boxes' half densities, each in single precision
        auto level = [&](int j) { return double(float(edp.DensityScale() * 0.5 * params.GetDensity(j))); };
        const double half = level(k + 1) - level(k);
        EXPECT_EQ(p[i].re, p[i - 1].re + float(half)) << k;  // erf(0) = 0
        EXPECT_EQ(p[i + 1].re, p[i - 1].re + 2.0 * half) << k;
    }
    EXPECT_EQ(p[0].re, static_cast<float>(params.GetDensity(0) * edp.DensityScale()));
}

TEST_F(EDPProfile, FlatProfileEqualsSuperphase)
{
    settings.SubstrateSLD = settings.SuperphaseSLD = settings.FilmSLD * 1.25;
    params = CParameterSet(settings);
    for (int i = 0; i < settings.BoxCount; ++i)
        params.SetValue(i, 1.25f);
    CEDP edp;
    ASSERT_TRUE(edp.Setup(settings));
    edp.MakeTranparentEDP(params);
    const double d0 = static_cast<float>(1.25f * edp.DensityScale());
    for (int i = 0; i < edp.PointCount(); ++i)
        ASSERT_EQ(edp.Profile()[i].re, d0) << i;
}

TEST_F(EDPProfile, DeepSubstrateReachesItsDecrement)
{
    CEDP edp;
    ASSERT_TRUE(edp.Setup(settings));
    edp.MakeTranparentEDP(params);
    const double substrate = edp.DensityScale() * params.GetDensity(settings.BoxCount + 1);
    // up to the float rounding of the thirteen steps
    EXPECT_NEAR(edp.Profile()[edp.PointCount() - 1].re, substrate, 1e-6 * std::abs(substrate) * 13);
}

TEST_F(EDPProfile, TransparentBuilderHasNoImaginaryPart)
{
    settings.UseAbsorption = 1;
    settings.FilmAbsorption = settings.SubstrateAbsorption = settings.SuperphaseAbsorption = 1e-6;
    CEDP edp;
    ASSERT_TRUE(edp.Setup(settings));
    edp.MakeEDP(params);  // leaves nonzero beta behind
    edp.MakeTranparentEDP(params);
    for (int i = 0; i < edp.PointCount(); ++i)
        ASSERT_EQ(edp.KernelProfile()[i].im, 0.0) << i;
}

// beta reaches b_j = A rho_j boxAbs / rho_s inside box j, the superphase term
// above interface 0 and the substrate term below interface N.
TEST_F(EDPProfile, AbsorbingBuilderBetaPerMedium)
{
    settings.UseAbsorption = 1;
    settings.FilmAbsorption = 2e-7;
    settings.SubstrateAbsorption = 3e-7;
    settings.SuperphaseAbsorption = 5e-8;
    settings.BoxCount = 4;
    settings.FilmLength = 113.0;  // boxes 30 long
    settings.TotalLength = 200.0;
    params = CParameterSet(settings);
    params.SetDefaultBounds();
    const float box[] = {0.5f, 2.0f, -1.0f, 3.0f};
    for (int j = 0; j < 4; ++j)
        params.SetValue(j, box[j]);
    params.SetRoughness(1.5f);
    params.SetAbsorptionFactor(1.75f);
    CEDP edp;
    ASSERT_TRUE(edp.Setup(settings));
    edp.MakeEDP(params);

    const double rhoS = params.GetDensity(5);
    auto betaAt = [&](double z) {
        const int i = static_cast<int>(std::lround((z + settings.LeftOffset) * 4));
        EXPECT_EQ(edp.KernelProfile()[i].im, 2.0 * edp.Profile()[i].im);
        return edp.Profile()[i].im;
    };
    auto near = [](double got, double want) { EXPECT_NEAR(got, want, 1e-6 * std::abs(want) + 1e-20) << want; };
    near(betaAt(-15.0), edp.SuperphaseAbsorption());
    for (int j = 1; j <= 4; ++j)
        near(betaAt(30.0 * j - 15.0), 1.75 * box[j - 1] * edp.BoxAbsorption() / rhoS);
    near(betaAt(170.0), edp.SubstrateAbsorption());
}

TEST_F(EDPProfile, OneBoxUsesFirstAndLastAbsorptionRows)
{
    settings.UseAbsorption = 1;
    settings.FilmAbsorption = 2e-7;
    settings.SubstrateAbsorption = 3e-7;
    settings.SuperphaseAbsorption = 0.0;
    settings.BoxCount = 1;
    settings.FilmLength = 33.0;
    params = CParameterSet(settings);
    params.SetValue(0, 2.0f);
    params.SetRoughness(0.5f);
    CEDP edp;
    ASSERT_TRUE(edp.Setup(settings));
    EXPECT_EQ(edp.InterfacePositions()[0], 0.0f);
    EXPECT_EQ(edp.InterfacePositions()[1], 40.0f);
    edp.MakeEDP(params);
    const double b1 = 2.0 * edp.BoxAbsorption() / params.GetDensity(2);
    EXPECT_NEAR(edp.Profile()[(15 + 20) * 4].im, b1, 1e-6 * b1);
    EXPECT_NEAR(edp.Profile()[edp.PointCount() - 1].im, edp.SubstrateAbsorption(), 1e-6 * edp.SubstrateAbsorption());
}

// Every point is summed by one thread in a fixed order, so the thread count
// cannot change a bit.
// A box move changes the profile only within reach of its two interfaces:
// every point where both error functions are +-1 keeps its bits, which lets
// a trial recompute only the slices near the box.
TEST_F(EDPProfile, ABoxMoveLeavesThePointsOutOfItsReachUnchanged)
{
    settings.BoxCount = 40;
    settings.FilmLength = 300.0;
    settings.UseAbsorption = 1;
    settings.FilmAbsorption = 2e-7;
    settings.SubstrateAbsorption = 1e-7;
    params = CParameterSet(settings);
    params.SetDefaultBounds();
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> box(-1.5f, 4.5f), shift(-0.3f, 0.3f);
    for (int i = 0; i < settings.BoxCount; ++i)
        params.SetValue(i, box(gen));
    const float sigma = 2.5f;
    params.SetRoughness(sigma);
    CEDP edp;
    ASSERT_TRUE(edp.Setup(settings));
    const float* z = edp.ZGrid();
    const float* x = edp.InterfacePositions();
    // where the error function is +-1 in single precision, with room for rounding
    const double reach = 4.5 * sigma * std::sqrt(2.0);
    std::uniform_int_distribution<int> pick(0, settings.BoxCount - 1);
    int compared = 0;
    for (bool absorbing : {false, true}) {
        for (int move = 0; move < 200; ++move) {
            auto build = [&] { absorbing ? edp.MakeEDP(params) : edp.MakeTranparentEDP(params); };
            build();
            const std::vector<ProfilePoint> before(edp.Profile(), edp.Profile() + edp.PointCount());
            const int b = pick(gen);  // box b + 1, between interfaces b and b + 1
            params.SetValue(b, params.GetValue(b) + shift(gen));
            build();
            for (int i = 0; i < edp.PointCount(); ++i) {
                if (z[i] > x[b] - reach && z[i] < x[b + 1] + reach)
                    continue;
                ++compared;
                ASSERT_EQ(std::memcmp(&before[i], edp.Profile() + i, sizeof(ProfilePoint)), 0)
                    << "box " << b + 1 << ", point " << i << ", absorbing " << absorbing;
            }
        }
    }
    EXPECT_GT(compared, 200 * edp.PointCount());  // most of the grid, on every move
}

TEST_F(EDPProfile, SameBitsForAnyThreadCount)
{
    settings.UseAbsorption = 1;
    settings.FilmAbsorption = 2e-7;
    settings.SubstrateAbsorption = 1e-7;
    CEDP one, eight;
    ASSERT_TRUE(one.Setup(settings));
    ASSERT_TRUE(eight.Setup(settings));
    one.SetThreadCount(1);
    eight.SetThreadCount(8);
    for (bool absorbing : {false, true}) {
        if (absorbing) {
            one.MakeEDP(params);
            eight.MakeEDP(params);
        } else {
            one.MakeTranparentEDP(params);
            eight.MakeTranparentEDP(params);
        }
        const std::size_t bytes = sizeof(ProfilePoint) * one.PointCount();
        EXPECT_EQ(std::memcmp(one.Profile(), eight.Profile(), bytes), 0) << absorbing;
        EXPECT_EQ(std::memcmp(one.KernelProfile(), eight.KernelProfile(), bytes), 0) << absorbing;
    }
}

// The error function is SLEEF's without FMA on every path, so the profile is
// the same to the bit whatever the processor; the grid of 572 points ends in
// a part-filled block for every lane width.
TEST_F(EDPProfile, SameBitsOnEveryInstructionSet)
{
    settings.FilmLength = 81.0;
    settings.UseAbsorption = 1;
    settings.FilmAbsorption = 2e-7;
    settings.SubstrateAbsorption = 1e-7;
    CEDP edp;
    ASSERT_TRUE(edp.Setup(settings));
    ASSERT_EQ(edp.PointCount(), 572);
    auto build = [&](SimdIsa isa, bool absorbing) {
        EXPECT_TRUE(SelectSimdIsa(isa));
        if (absorbing)
            edp.MakeEDP(params);
        else
            edp.MakeTranparentEDP(params);
        std::vector<double> out;
        for (int i = 0; i < edp.PointCount(); ++i)
            out.insert(out.end(), {edp.Profile()[i].re, absorbing ? edp.Profile()[i].im : 0.0,
                                   edp.KernelProfile()[i].re, edp.KernelProfile()[i].im});
        return out;
    };
    for (bool absorbing : {false, true}) {
        const auto portable = build(SimdIsa::Portable, absorbing);
        for (SimdIsa isa : {SimdIsa::Avx2, SimdIsa::Avx512}) {
            if (!SimdIsaSupported(isa))
                continue;
            const auto wide = build(isa, absorbing);
            EXPECT_EQ(std::memcmp(wide.data(), portable.data(), wide.size() * sizeof(double)), 0)
                << "instruction set " << static_cast<int>(isa) << " absorbing " << absorbing;
        }
    }
    SelectSimdIsa(BestSimdIsa());
}

TEST_F(EDPProfile, UninitialisedSetGivesADefinedProfile)
{
    CEDP edp;
    ASSERT_TRUE(edp.Setup(settings));
    const CParameterSet empty;
    edp.MakeEDP(empty);
    const double d0 = static_cast<float>(-1.0 * edp.DensityScale());
    for (int i = 0; i < edp.PointCount(); ++i)
        ASSERT_EQ(edp.Profile()[i].re, d0);
}

TEST(EDPBuffers, AlignedOnSixtyFourBytes)
{
    CEDP edp;
    ASSERT_TRUE(edp.Setup(MakeSettings(3)));
    for (const void* p : {static_cast<const void*>(edp.Profile()), static_cast<const void*>(edp.KernelProfile()),
                          static_cast<const void*>(edp.ZGrid()), static_cast<const void*>(edp.InterfacePositions())})
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
}

// Known layers in the window beside the boxes: the built profile against the
// textbook sum of error-function steps of the media from the top (a layer
// hides the boxes it lies over), each interface with its own roughness (the
// boxes' own for the two that meet them), with and without absorption.
TEST(EDPLayers, ProfileIsTheSumOfEveryInterfacesStep)
{
    using L = CParameterSet::Layer;
    for (const int absorbing : {0, 1}) {
        FitSettings s = MakeSettings(6);
        s.UseAbsorption = absorbing;
        s.SubstrateAbsorption = 2e-7;
        s.SuperphaseAbsorption = 1e-8;
        s.FilmAbsorption = 1e-7;
        s.LeftOffset = 40.0;
        s.FilmLength = 60.0;  // boxes of 11.2 Å: the layers hide the first and the last
        s.TotalLength = 140.0;
        CEDP edp;
        ASSERT_TRUE(edp.Setup(s));
        CParameterSet set(s);
        set.SetDefaultBounds();
        set.SetRoughness(3.0f);
        for (int i = 0; i < 6; ++i)
            set.SetValue(i, 0.2f + 0.1f * i);
        // a capping layer above, an oxide and a second layer below; values in FilmSLD
        auto layer = [](bool top, double t, double d, double sigma, double absorption) {
            L l;
            l.superphaseSide = top;
            l.value[L::kThickness] = t;
            l.value[L::kDensity] = d;
            l.value[L::kRoughness] = sigma;
            l.absorption = absorption;
            return l;
        };
        const L cap = layer(true, 12.0, 0.6, 2.0, 5e-8);
        const L oxide = layer(false, 9.0, 1.0, 4.0, 3e-7);
        const L under = layer(false, 5.0, 0.8, 1.5, 0.0);
        for (const L& l : {cap, oxide, under})
            set.AddLayer(l);
        edp.Build(set);

        // media from the top: superphase, cap, the boxes the layers leave, oxide, under, substrate
        const double lambdaScale = s.Wavelength * s.Wavelength / 6.283185307179586;
        const double unit = 1e-6 * s.FilmSLD * lambdaScale;
        const double film = 7.0 + s.FilmLength, top = 12.0, bottom = film - 14.0;
        struct Medium {
            double density, beta;
        };
        const double substrate = s.SubstrateSLD / s.FilmSLD;
        auto boxBeta = [&](int i) { return absorbing ? set.GetValue(i) * s.FilmAbsorption * lambdaScale / substrate : 0.0; };
        std::vector<Medium> media{{0.0, absorbing ? s.SuperphaseAbsorption * lambdaScale : 0.0},
                                  {0.6, absorbing ? 5e-8 * lambdaScale : 0.0}};
        std::vector<double> at{0.0}, sigma{2.0};
        for (int i = 0; i < 6; ++i) {
            const double begins = film * i / 6, ends = film * (i + 1) / 6;
            if (ends <= top || begins >= bottom)
                continue;  // under a layer
            media.push_back({set.GetValue(i), boxBeta(i)});
            at.push_back(std::max(begins, top));
            sigma.push_back(3.0);
        }
        ASSERT_EQ(media.size(), 2u + 4u) << "the test's layers leave boxes 2 .. 5";
        media.push_back({1.0, absorbing ? 3e-7 * lambdaScale : 0.0});
        at.push_back(bottom);
        sigma.push_back(3.0);
        media.push_back({0.8, 0.0});
        at.push_back(bottom + 9.0);
        sigma.push_back(4.0);
        media.push_back({substrate, absorbing ? s.SubstrateAbsorption * lambdaScale : 0.0});
        at.push_back(film);
        sigma.push_back(1.5);
        for (int p = 0; p < edp.PointCount(); ++p) {
            const double z = edp.ZGrid()[p];
            double re = media[0].density * unit, im = media[0].beta;
            for (std::size_t k = 0; k < at.size(); ++k) {
                const double share = 0.5 * (1.0 + std::erf((z - at[k]) / (sigma[k] * std::sqrt(2.0))));
                re += (media[k + 1].density - media[k].density) * unit * share;
                im += (media[k + 1].beta - media[k].beta) * share;
            }
            // the boxes' steps are summed in single precision
            ASSERT_NEAR(edp.Profile()[p].re, re, 2e-6 * unit) << z << " absorbing " << absorbing;
            ASSERT_NEAR(edp.KernelProfile()[p].re, 2.0 * edp.Profile()[p].re, 1e-18);
            if (absorbing) {
                ASSERT_NEAR(edp.Profile()[p].im, im, 1e-6 * s.SubstrateAbsorption * lambdaScale) << z;
            }
        }
    }
}

}  // namespace
}  // namespace kelvane
