#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "KernelFixtures.h"
#include "LayerFiles.h"
#include "SingleRootShift.h"
#include "TextbookParratt.h"
#include "WideLanes.h"
#include "profile/ParameterSet.h"
#include "profile/ProfileLanes.h"
#include "../profile/Settings.h"
#include "common/simd/Isa.h"
#include "refl/LaneKernels.h"

namespace kelvane {
namespace {

using namespace kelvane::test;

constexpr double kLambda = 4.0;

// Above the critical angles the transparent kernel (and, below them, both
// kernels on real profiles) root in single precision: each wave vector moves
// by at most 2^-23 relative, each Fresnel coefficient by about 1e-7 absolute,
// and the amplitude X_0 by at most the coherent sum over the interfaces that
// matter, eta = 1e-6. R = |X_0|^2 then moves by at most 2 sqrt(R) eta + eta^2.
constexpr double kFloatRootEta = 1e-6;
double FloatRootTolerance(double r)
{
    return 2.0 * std::sqrt(r) * kFloatRootEta + kFloatRootEta * kFloatRootEta;
}

class Kernels : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Init(0.0)); }
    bool Init(double qSpreadPercent)
    {
        curve = UnitCurve(LinearQ(0.01, 0.2, 20));
        FitSettings s = CalcSettings(curve, kLambda);
        s.QSpreadPercent = qSpreadPercent;
        return calc.Setup(s);
    }
    std::vector<double> Run(bool transparent, const std::vector<ProfilePoint>& p, double dz, const Angles& a)
    {
        std::vector<double> r(a.s.size(), -7.0);
        const int k = static_cast<int>(a.s.size());
        if (transparent)
            calc.MyTransparentRF(a.s.data(), a.s2.data(), k, r.data(), p.data(), static_cast<int>(p.size()), dz);
        else
            calc.MyRF(a.s.data(), a.s2.data(), k, r.data(), p.data(), static_cast<int>(p.size()), dz);
        return r;
    }

    CurveData curve;
    ReflCalc calc;
};

// A superphase run, random boxes of ten slices, a substrate run.
std::vector<ProfilePoint> RandomProfile(unsigned seed, bool absorbing)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> sld(-1.0, 7.0), beta(1e-9, 4e-8);
    std::vector<ProfilePoint> p(15, {TwoDelta(0.5, kLambda), 0.0});
    for (int box = 0; box < 25; ++box) {
        const ProfilePoint v{TwoDelta(sld(gen), kLambda), absorbing ? 2.0 * beta(gen) : 0.0};
        p.insert(p.end(), 10, v);
    }
    p.insert(p.end(), 30, ProfilePoint{TwoDelta(2.07, kLambda), absorbing ? 2.0 * beta(gen) : 0.0});
    return p;
}

std::vector<ProfilePoint> TwoMedia(double topSld, double bottomSld, double bottomBeta, int lead, int slices)
{
    std::vector<ProfilePoint> p(slices, {TwoDelta(topSld, kLambda), 0.0});
    for (int j = lead; j < slices; ++j)
        p[j] = {TwoDelta(bottomSld, kLambda), 2.0 * bottomBeta};
    return p;
}

// |r|^2 of one sharp interface from air, in Q: kz = sqrt(Q^2/4 - 4 pi (SLD - i SLDi) 1e-6).
double Fresnel(double q, double sld, double sldImag)
{
    using C = std::complex<double>;
    const C k0(q / 2.0, 0.0);
    const C k1 = std::sqrt(k0 * k0 - 4.0 * M_PI * 1e-6 * C(sld, -sldImag));
    return std::norm((k0 - k1) / (k0 + k1));
}

TEST_F(Kernels, SharpStepIsFresnel)
{
    // critical Q of SLD 2.07 is 0.0102; the grid avoids the edge itself
    const auto q = LinearQ(0.0013, 0.5, 400);
    const Angles a = AnglesOf(q, kLambda);
    const auto profile = TwoMedia(0.0, 2.07, 0.0, 40, 90);
    const auto general = Run(false, profile, 0.5, a);
    const auto transparent = Run(true, profile, 0.5, a);
    // Above the edge every root is double precision. r = (k0 - k1) / (k0 + k1)
    // loses digits where k1 nears k0 (high Q: k0^2 / 4 pi SLD) and where k1
    // nears 0 (the edge: k0^2 / |k0^2 - 4 pi SLD|); the dozen or so roundings
    // of 2^-52 on the way (root, atan2, sine-cosine, divisions) grow by that
    // condition number in r and twice that in R.
    auto doubleTolerance = [](double q, double sld) {
        const double k2 = q * q / 4.0, v = 4.0 * M_PI * 1e-6 * sld;
        const double condition = 1.0 + k2 / v + k2 / std::abs(k2 - v);
        return 32.0 * 2.2e-16 * condition;
    };
    for (std::size_t i = 0; i < q.size(); ++i) {
        const double f = Fresnel(q[i], 2.07, 0.0);
        const double tol = q[i] > 0.0103 ? doubleTolerance(q[i], 2.07) * f : FloatRootTolerance(f);
        EXPECT_NEAR(general[i], f, tol) << q[i];
        EXPECT_NEAR(transparent[i], f, FloatRootTolerance(f)) << q[i];
    }

    // An absorbing substrate: beta of the kernel profile is lambda^2 SLDi 1e-6 / (2 pi).
    const double sldImag = 0.05;
    const double beta = 1e-6 * sldImag * kLambda * kLambda / 6.283185307179586;
    const auto absorbing = Run(false, TwoMedia(0.0, 2.07, beta, 40, 90), 0.5, a);
    for (std::size_t i = 0; i < q.size(); ++i) {
        const double f = Fresnel(q[i], 2.07, sldImag);
        EXPECT_NEAR(absorbing[i], f, doubleTolerance(q[i], 2.07) * f) << q[i];
    }
}

TEST_F(Kernels, MatchTextbookRecursionOnRandomProfiles)
{
    const auto q = LinearQ(0.002, 0.3, 300);
    const Angles a = AnglesOf(q, kLambda);
    for (unsigned seed : {1u, 2u, 3u}) {
        for (bool absorbing : {false, true}) {
            const auto p = RandomProfile(seed, absorbing);
            const auto general = Run(false, p, 0.5, a);
            const auto transparent = absorbing ? std::vector<double>() : Run(true, p, 0.5, a);
            for (std::size_t i = 0; i < q.size(); ++i) {
                const double ref =
                    TextbookReflectivity(p.data(), static_cast<int>(p.size()), 0.5, calc.WaveNumber(), a.s[i]);
                // With beta in every film slice all roots are double precision.
                const double tol = absorbing ? 1e-9 * ref : FloatRootTolerance(ref);
                ASSERT_NEAR(general[i], ref, tol) << "seed " << seed << " absorbing " << absorbing << " q " << q[i];
                if (!absorbing) {
                    ASSERT_NEAR(transparent[i], ref, FloatRootTolerance(ref)) << "seed " << seed << " q " << q[i];
                }
            }
        }
    }
}

TEST_F(Kernels, NoAnglesWriteNothing)
{
    const auto p = RandomProfile(4, false);
    double r = -7.0;
    const double s = 0.01, s2 = 1e-4;
    calc.MyRF(&s, &s2, 0, &r, p.data(), static_cast<int>(p.size()), 0.5);
    calc.MyTransparentRF(&s, &s2, 0, &r, p.data(), static_cast<int>(p.size()), 0.5);
    EXPECT_EQ(r, -7.0);
}

TEST_F(Kernels, FlatProfileReflectsNothing)
{
    const Angles a = AnglesOf(LinearQ(0.001, 0.3, 50), kLambda);
    const std::vector<ProfilePoint> flat(120, {TwoDelta(3.0, kLambda), 0.0});
    for (bool transparent : {false, true})
        for (double r : Run(transparent, flat, 0.5, a))
            EXPECT_EQ(r, 0.0);
}

// Below every critical angle all wave vectors inside are imaginary and a
// lossless stack reflects everything.
TEST_F(Kernels, BelowEveryCriticalAngleReflectsAll)
{
    std::vector<ProfilePoint> p(20, {0.0, 0.0});
    for (double sld : {5.0, 8.0, 6.5, 9.0})
        p.insert(p.end(), 25, ProfilePoint{TwoDelta(sld, kLambda), 0.0});
    p.insert(p.end(), 20, ProfilePoint{TwoDelta(6.0, kLambda), 0.0});
    const Angles a = AnglesOf(LinearQ(0.001, 0.0150, 30), kLambda);  // critical Q of SLD 5 is 0.0159
    for (bool transparent : {false, true})
        for (double r : Run(transparent, p, 1.0, a))
            EXPECT_NEAR(r, 1.0, 1e-9);
}

TEST_F(Kernels, SameBitsForAnyThreadCount)
{
    const Angles a = AnglesOf(LinearQ(0.002, 0.3, 333), kLambda);
    for (bool absorbing : {false, true}) {
        const auto p = RandomProfile(9, absorbing);
        for (bool transparent : {false, true}) {
            calc.SetThreadCount(1);
            const auto one = Run(transparent, p, 0.5, a);
            calc.SetThreadCount(8);
            const auto eight = Run(transparent, p, 0.5, a);
            EXPECT_EQ(std::memcmp(one.data(), eight.data(), one.size() * sizeof(double)), 0)
                << "absorbing " << absorbing << " transparent kernel " << transparent;
        }
    }
}

// With a relative resolution the angles may come in any order, so only the
// last angle above every critical angle starts the real path: on ascending
// angles the results agree with the other rule to single precision.
TEST_F(Kernels, SplitRuleUnderResolution)
{
    const auto q = LinearQ(0.002, 0.25, 200);
    const Angles a = AnglesOf(q, kLambda);
    const auto p = RandomProfile(5, false);
    const auto firstRule = Run(true, p, 0.5, a);
    ASSERT_TRUE(Init(5.0));
    const auto lastRule = Run(true, p, 0.5, a);
    const auto general = Run(false, p, 0.5, a);
    for (std::size_t i = 0; i < q.size(); ++i) {
        EXPECT_NEAR(lastRule[i], firstRule[i], 2.0 * FloatRootTolerance(firstRule[i])) << q[i];
        if (i + 1 < q.size()) {
            EXPECT_EQ(lastRule[i], general[i]) << "complex path before the last angle, q " << q[i];
        }
    }
}

// Resolution samples of data that end at the highest critical edge: of the
// last point's samples those above the point qualify and those below do not,
// so its last sample, below the edge, comes after the last qualifying one.
TEST_F(Kernels, SmearedSamplesBelowTheEdgeAfterTheLastQualifying)
{
    const auto p = RandomProfile(5, false);
    double maxRe = p[0].re;
    for (const ProfilePoint& v : p)
        maxRe = std::max(maxRe, v.re);
    // the edge: s^2 n0^2 = max P - P_0, with n0 = 1 - P_0 / 2
    const double n0 = 1.0 - p[0].re / 2.0;
    const double edgeQ = kFourPi / kLambda * std::sqrt((maxRe - p[0].re) / (n0 * n0));
    CurveData d = UnitCurve(LinearQ(0.004, edgeQ, 20));
    for (double q : d.q)
        d.dq.push_back(0.05 * q);
    FitSettings settings = CalcSettings(d, kLambda);
    settings.QSpreadPercent = 5.0;
    ReflCalc smeared;
    ASSERT_TRUE(smeared.Setup(settings));
    const int K = ReflCalc::kSamplesPerPoint * smeared.DataCount();
    const double* s = smeared.SampleSin();
    const double* s2 = smeared.SampleSin2();
    auto qualifies = [&](int k) { return (s2[k] * (n0 * n0) + p[0].re) - maxRe >= 0.0; };
    int lastQualifying = -1;
    for (int k = 0; k < K; ++k)
        if (qualifies(k))
            lastQualifying = k;
    ASSERT_EQ(lastQualifying, K - 2) << "the last point's sample at +0.2 dQ";
    ASSERT_FALSE(qualifies(K - 1));

    std::vector<double> transparent(K), general(K);
    smeared.MyTransparentRF(s, s2, K, transparent.data(), p.data(), static_cast<int>(p.size()), 0.5);
    smeared.MyRF(s, s2, K, general.data(), p.data(), static_cast<int>(p.size()), 0.5);
    for (int k = 0; k < K; ++k) {
        const double ref = TextbookReflectivity(p.data(), static_cast<int>(p.size()), 0.5, smeared.WaveNumber(), s[k]);
        ASSERT_NEAR(transparent[k], ref, FloatRootTolerance(ref)) << "sample " << k;
        if (k != lastQualifying) {
            ASSERT_EQ(transparent[k], general[k]) << "the general path, sample " << k;
        }
    }
}

TEST_F(Kernels, TooShortProfileGivesNaN)
{
    const std::vector<ProfilePoint> one(1, {0.0, 0.0});
    const Angles a = AnglesOf({0.05, 0.1}, kLambda);
    for (bool transparent : {false, true})
        for (double r : Run(transparent, one, 0.5, a))
            EXPECT_TRUE(std::isnan(r));
}

// The instruction sets the processor runs, the portable one first.
std::vector<SimdIsa> SupportedIsas()
{
    std::vector<SimdIsa> isas;
    for (SimdIsa isa : {SimdIsa::Portable, SimdIsa::Avx2, SimdIsa::Avx512})
        if (SimdIsaSupported(isa))
            isas.push_back(isa);
    return isas;
}

class LaneKernelPaths : public Kernels {
protected:
    void TearDown() override { SelectSimdIsa(BestSimdIsa()); }
    std::vector<double> RunOn(SimdIsa isa, bool transparent, const std::vector<ProfilePoint>& p, const Angles& a,
                              double dz = 0.5)
    {
        EXPECT_TRUE(SelectSimdIsa(isa));
        return Run(transparent, p, dz, a);
    }
};

// The wider paths differ from the portable one only in how SLEEF evaluates
// exp, sin-cos and atan2 (with or without FMA, each within 1 ulp). A slice's
// phase factor and root then move by a few ulp, and R by at most the sum of
// those over the slices that matter, about S * 4 ulp * sqrt(R) relative to
// the amplitude: 1e-12 relative covers 300 slices with a margin of ten.
TEST_F(LaneKernelPaths, EveryInstructionSetAgreesWithPortable)
{
    const Angles a = AnglesOf(LinearQ(0.001, 0.3, 333), kLambda);  // not a whole number of groups
    for (bool absorbing : {false, true}) {
        const auto p = RandomProfile(21, absorbing);
        for (bool transparent : {false, true}) {
            const auto portable = RunOn(SimdIsa::Portable, transparent, p, a);
            for (SimdIsa isa : SupportedIsas()) {
                const auto r = RunOn(isa, transparent, p, a);
                for (std::size_t i = 0; i < r.size(); ++i)
                    ASSERT_NEAR(r[i], portable[i], 1e-12 * portable[i] + 1e-300)
                        << ActiveLaneKernels().name << " absorbing " << absorbing << " transparent kernel "
                        << transparent << " angle " << i;
            }
        }
    }
}

// A lane computes its own angle only: an angle evaluated alone (the spare
// lanes repeating it) or at any place in a group gives the same bits.
TEST_F(LaneKernelPaths, LanesDoNotInfluenceEachOther)
{
    const auto q = LinearQ(0.001, 0.3, 41);
    const Angles a = AnglesOf(q, kLambda);
    // Slices of 4 Å put a group's phases across every range of the phase
    // polynomials and the general routine (up to about 1.2 rad).
    for (double dz : {0.5, 4.0})
        for (SimdIsa isa : SupportedIsas()) {
            for (bool absorbing : {false, true}) {
                const auto p = RandomProfile(22, absorbing);
                for (bool transparent : {false, true}) {
                    const auto together = RunOn(isa, transparent, p, a, dz);
                    for (std::size_t i = 0; i < q.size(); ++i) {
                        // from angle i on, so that angle i sits in lane 0 of a group
                        const Angles tail{{a.s.begin() + i, a.s.end()}, {a.s2.begin() + i, a.s2.end()}};
                        const auto shifted = Run(transparent, p, dz, tail);
                        const Angles one{{a.s[i]}, {a.s2[i]}};
                        const auto alone = Run(transparent, p, dz, one);
                        ASSERT_EQ(shifted[0], together[i]) << ActiveLaneKernels().name << " dz " << dz << " angle " << i;
                        ASSERT_EQ(alone[0], together[i]) << ActiveLaneKernels().name << " dz " << dz << " angle " << i;
                    }
                }
            }
        }
}

// The root of every path against std::sqrt and against the half-angle form
// sqrt(|z|) (cos phi + i sin phi), phi = atan2(y, x + |z|), of the kernels
// before. Each part is a few roundings from the exact root (|z|, the two
// roots, the quotient: within 8 ulp of |root|); the axis keeps its own rules (exact root of x >= 0, a
// single-precision root of x < 0).
TEST_F(LaneKernelPaths, AlgebraicRootIsThePrincipalRoot)
{
    using C = std::complex<double>;
    const double e = 1e-5;  // the scale of E_j: sin^2 theta against 2 delta
    const std::vector<C> args = {
        {e, 1e-9},     {-e, 1e-9},   {e, -1e-9},  {-e, -1e-9},  // near the real axis, both sides
        {0.0, e},      {0.0, -e},    {0.0, 1e-300},             // purely imaginary
        {e, 0.0},      {-e, 0.0},    {0.0, 0.0},  {-0.0, 0.0},  // purely real
        {3e-5, 4e-5},  {-3e-5, 4e-5}, {-3e-5, -4e-5}, {1e-20, 1e-3}, {-1e-3, 1e-20},
        {1.0, 1e-30},  {-1.0, 1e-30}, {2.5e-4, -7e-10}, {-1e-12, 3e-8},
    };
    for (SimdIsa isa : SupportedIsas()) {
        ASSERT_TRUE(SelectSimdIsa(isa));
        const LaneKernels& k = ActiveLaneKernels();
        for (const C& z : args) {
            const double x = z.real(), y = z.imag();
            double re = 0.0, im = 0.0;
            k.root(&x, &y, 1, &re, &im);
            const C got(re, im);
            if (z.imag() == 0.0) {
                const C axis = z.real() >= 0.0 ? C(std::sqrt(z.real()), 0.0)
                                               : C(0.0, std::sqrt(static_cast<float>(-z.real())));
                EXPECT_EQ(got, axis) << k.name << " " << z;
                continue;
            }
            const C exact = std::sqrt(z);
            const double rho = std::abs(z), phi = std::atan2(z.imag(), z.real() + rho);
            const C halfAngle = std::sqrt(rho) * C(std::cos(phi), std::sin(phi));
            const double tol = 8.0 * 2.2e-16 * std::abs(exact);
            EXPECT_NEAR(got.real(), exact.real(), tol) << k.name << " " << z;
            EXPECT_NEAR(got.imag(), exact.imag(), tol) << k.name << " " << z;
            // The half-angle form forms x + |z|, which cancels left of the
            // imaginary axis near the real one: its phase carries the error
            // 2^-52 |z| / (x + |z|), far more than the algebraic root's.
            const double halfAngleTol = tol * (2.0 + rho / (z.real() + rho));
            EXPECT_NEAR(got.real(), halfAngle.real(), halfAngleTol) << k.name << " " << z;
            EXPECT_NEAR(got.imag(), halfAngle.imag(), halfAngleTol) << k.name << " " << z;
        }
    }
}

// Angles crowded at, just below and just above the critical edges of the
// film and of the substrate, where E_j passes through zero: the general
// kernel on absorbing and transparent profiles against the textbook.
TEST_F(LaneKernelPaths, AlgebraicRootAtTheCriticalEdges)
{
    auto edgeQ = [](double sld) { return std::sqrt(16.0 * M_PI * 1e-6 * sld); };
    std::vector<double> q;
    for (double sld : {2.07, 6.0, 6.36})
        for (double f : {0.5, 0.9, 0.99, 0.999999, 1.0, 1.000001, 1.01, 1.1, 2.0})
            q.push_back(edgeQ(sld) * f);
    std::sort(q.begin(), q.end());
    const Angles a = AnglesOf(q, kLambda);
    for (SimdIsa isa : SupportedIsas()) {
        for (bool absorbing : {false, true}) {
            auto p = RandomProfile(5, absorbing);
            p.back() = p[p.size() - 2] = ProfilePoint{TwoDelta(6.36, kLambda), absorbing ? 2e-8 : 0.0};
            const auto r = RunOn(isa, false, p, a);
            for (std::size_t i = 0; i < q.size(); ++i) {
                const double ref =
                    TextbookReflectivity(p.data(), static_cast<int>(p.size()), 0.5, calc.WaveNumber(), a.s[i]);
                const double tol = absorbing ? 1e-9 * ref : FloatRootTolerance(ref);
                EXPECT_NEAR(r[i], ref, tol) << ActiveLaneKernels().name << " absorbing " << absorbing << " q " << q[i];
            }
        }
    }
}

// The AVX-512 path's 16-lane groups (two registers of eight), built from the
// generic registers, held to the portable path as every path is (1e-12
// relative, see above): 333 angles leave a short last group, and an angle
// alone or shifted within its group gives the same bits. The profile lanes
// at that width must build the portable path's profile to the bit.
TEST_F(LaneKernelPaths, SixteenLaneGroupsAgreeWithPortable)
{
    struct Restore {
        ~Restore()
        {
            OverrideLaneKernels(nullptr);
            OverrideProfileLanes(nullptr);
        }
    } restore;
    ASSERT_EQ(isa_generic16::kKernels.lanes, 16);
    const Angles a = AnglesOf(LinearQ(0.001, 0.3, 333), kLambda);
    for (bool absorbing : {false, true}) {
        const auto p = RandomProfile(23, absorbing);
        for (bool transparent : {false, true}) {
            const auto portable = RunOn(SimdIsa::Portable, transparent, p, a);
            OverrideLaneKernels(&isa_generic16::kKernels);
            const auto wide = Run(transparent, p, 0.5, a);
            for (std::size_t i = 0; i < wide.size(); ++i) {
                ASSERT_NEAR(wide[i], portable[i], 1e-12 * portable[i] + 1e-300)
                    << "absorbing " << absorbing << " transparent kernel " << transparent << " angle " << i;
                if (i % 7 != 0)
                    continue;
                const Angles tail{{a.s.begin() + i, a.s.end()}, {a.s2.begin() + i, a.s2.end()}};
                const Angles one{{a.s[i]}, {a.s2[i]}};
                ASSERT_EQ(Run(transparent, p, 0.5, tail)[0], wide[i]) << "angle " << i;
                ASSERT_EQ(Run(transparent, p, 0.5, one)[0], wide[i]) << "angle " << i;
            }
            OverrideLaneKernels(nullptr);
        }
    }

    for (int absorbing : {0, 1}) {
        FitSettings s = test::MakeSettings(17);
        s.UseAbsorption = absorbing;
        s.FilmAbsorption = 1e-7;
        s.SubstrateAbsorption = 2e-8;
        s.FixedRoughness = 2.5;
        CParameterSet set(s);
        std::mt19937 gen(4);
        std::uniform_real_distribution<float> density(-0.5f, 2.0f);
        for (int i = 0; i < 17; ++i)
            set.SetValue(i, density(gen));
        CEDP portable, wide;
        ASSERT_TRUE(portable.Setup(s));
        ASSERT_TRUE(wide.Setup(s));
        ASSERT_TRUE(SelectSimdIsa(SimdIsa::Portable));
        portable.Build(set);
        OverrideProfileLanes(&isa_generic16::kProfileLanes);
        wide.Build(set);
        OverrideProfileLanes(nullptr);
        ASSERT_EQ(portable.PointCount() % 16 != 0, true) << "a short last block";
        for (int i = 0; i < portable.PointCount(); ++i) {
            ASSERT_EQ(wide.KernelProfile()[i].re, portable.KernelProfile()[i].re) << absorbing << " point " << i;
            ASSERT_EQ(wide.KernelProfile()[i].im, portable.KernelProfile()[i].im) << absorbing << " point " << i;
        }
    }
}

// `make test-portable` runs the suite on an emulated processor without AVX
// and names the path that must have been chosen there.
TEST(SimdChoice, IsTheExpectedPath)
{
    const char* expected = std::getenv("KELVANE_EXPECT_SIMD");
    if (!expected)
        GTEST_SKIP() << "no expected path given";
    EXPECT_STREQ(ActiveLaneKernels().name, expected);
}

// Validation curves computed by established programs, with the profile sliced
// so that every interface falls between two slices.
struct ValidationCase {
    const char* name;
    double dz;
    double tolerance;  // relative, against the published curve
};

void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class ValidationCurves : public Kernels, public ::testing::WithParamInterface<ValidationCase> {};

TEST_P(ValidationCurves, MatchPublishedReflectivity)
{
    const ValidationCase c = GetParam();
    const auto layers = ReadRows(SharedData(std::string("orso-validation/layers/") + c.name + ".layers"));
    const auto data = ReadRows(SharedData(std::string("orso-validation/data/") + c.name + ".dat"));
    ASSERT_GT(layers.size(), 2u) << "missing reference data";
    ASSERT_GT(data.size(), 100u);

    std::vector<ProfilePoint> p{{TwoDelta(layers.front()[1], kLambda), 0.0}};
    for (std::size_t i = 1; i + 1 < layers.size(); ++i) {
        ASSERT_EQ(layers[i][3], 0.0) << "zero-roughness cases only";
        const long slices = std::lround(layers[i][0] / c.dz);
        ASSERT_NEAR(slices * c.dz, layers[i][0], 1e-9) << "layer " << i << " is not a whole number of slices";
        p.insert(p.end(), slices, ProfilePoint{TwoDelta(layers[i][1], kLambda), 0.0});
    }
    p.push_back({TwoDelta(layers.back()[1], kLambda), 0.0});

    std::vector<double> q;
    for (const auto& row : data)
        q.push_back(row[0]);
    const Angles a = AnglesOf(q, kLambda);
    const auto general = Run(false, p, c.dz, a);
    const auto transparent = Run(true, p, c.dz, a);
    double maxRe = p[0].re;
    for (const ProfilePoint& v : p)
        maxRe = std::max(maxRe, v.re);
    const double n0 = 1.0 - p[0].re / 2.0;
    double worst = 0.0;
    for (std::size_t i = 0; i < q.size(); ++i) {
        const double expected = data[i][1];
        worst = std::max(worst, std::abs(general[i] / expected - 1.0));
        // below the critical edges the general kernel roots in single precision too
        ASSERT_NEAR(general[i], expected, c.tolerance * expected + FloatRootTolerance(expected)) << q[i];
        // The transparent kernel differs from the general one only above every
        // critical angle, by its single-precision roots: the amplitude moves by
        // the first-order shift those roots cause (10 % for the second order)
        // plus the double-precision noise of the recursion.
        if ((a.s2[i] * (n0 * n0) + p[0].re) - maxRe < 0.0) {
            ASSERT_EQ(transparent[i], general[i]) << "the same general path, q " << q[i];
            continue;
        }
        const double g = general[i];
        const double shift = 1.1 * SingleRootAmplitudeShift(p.data(), static_cast<int>(p.size()), c.dz,
                                                             calc.WaveNumber(), a.s[i]) +
                             1e-12 * std::sqrt(g);
        ASSERT_NEAR(transparent[i], g, 2.0 * std::sqrt(g) * shift + shift * shift) << q[i];
    }
    EXPECT_LT(worst, c.tolerance) << "general kernel, relative";
}

INSTANTIATE_TEST_SUITE_P(
    Orso, ValidationCurves,
    ::testing::Values(
        // Ti/Ni multilayer with sharp interfaces; an independent check of the
        // published file found deviations up to 6.4e-5 in its deep minima.
        ValidationCase{"test1", 1.0, 1e-4},
        // one erf interface cut into 0.025 slices against the analytic
        // Nevot-Croce curve: 5e-5 is what that slicing reaches at Q = 1.
        ValidationCase{"test3", 0.025, 6e-5}),
    [](const ::testing::TestParamInfo<ValidationCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvane
