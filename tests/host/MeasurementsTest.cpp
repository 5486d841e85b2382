// Several measurements of one sample in one fit, through the exports: the
// solvent-fraction model on two contrasts of a simulated hydrated film, each
// measurement's curve against a textbook recursion of its own profile, the
// saved side values on resume, and the records refused.
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KelvaneDll.h"
#include "common/TempDir.h"
#include "host/HostFixture.h"

namespace {

using kelvane::test::ExpectInitEx;
using kelvane::test::HostFit;
using kelvane::test::Outputs;
using kelvane::test::ReadFile;

constexpr double kPi = 3.141592653589793;
// Seconds a fit here may take: 1 to 3 on this machine, ten times that under
// the sanitizers on two cores.
constexpr int kLongFit = 600;

// Textbook reflectivity of an SLD profile sampled every dz (slice 0 the
// fronting, the last the backing), for a neutron wavelength that does not
// enter: kz_j = sqrt(kz0^2 - 4 pi (rho_j - rho_0)).
double SlabReflectivity(const std::vector<double>& sld, double dz, double q)
{
    using C = std::complex<double>;
    const std::size_t n = sld.size();
    std::vector<C> kz(n);
    for (std::size_t j = 0; j < n; ++j)
        kz[j] = std::sqrt(C(q * q / 4.0 - 4.0 * kPi * 1e-6 * (sld[j] - sld[0]), 0.0));
    C y = 0.0;
    for (std::size_t j = n - 1; j-- > 0;) {
        const C r = (kz[j] - kz[j + 1]) / (kz[j] + kz[j + 1]);
        const C carried = j + 1 == n - 1 ? C(0.0) : y * std::exp(C(0.0, -2.0) * kz[j + 1] * dz);
        y = (r + carried) / (1.0 + r * carried);
    }
    return std::norm(y);
}

// A hydrated film of 50 Å (material SLD 1.5, solvent fraction 0.4) on the
// silicon the beam comes through, against a water of SLD `water`: its SLD
// profile with interfaces of roughness 3 Å, sampled every 0.25 Å.
std::vector<double> FilmProfile(double water, double dz)
{
    const double film = 0.6 * 1.5 + 0.4 * water;
    std::vector<double> sld;
    for (double z = -30.0; z <= 110.0; z += dz) {
        const double a = 0.5 * (1.0 + std::erf(z / (3.0 * std::sqrt(2.0))));
        const double b = 0.5 * (1.0 + std::erf((z - 50.0) / (3.0 * std::sqrt(2.0))));
        sld.push_back(2.07 + (film - 2.07) * a + (water - film) * b);
    }
    return sld;
}

struct Contrast {
    double water;
    std::vector<double> q, r, dr;
    explicit Contrast(double w) : water(w)
    {
        const std::vector<double> profile = FilmProfile(water, 0.25);
        for (int i = 0; i < 70; ++i) {
            q.push_back(0.012 + 0.2 * i / 69.0);
            r.push_back(SlabReflectivity(profile, 0.25, q.back()));
            dr.push_back(0.03 * r.back());
        }
    }
};

KelvaneMeasurement Record(const Contrast& c)
{
    KelvaneMeasurement m{};
    m.Size = sizeof m;
    m.DataCount = static_cast<int>(c.q.size());
    m.QValues = c.q.data();
    m.ReflValues = c.r.data();
    m.ReflErrors = c.dr.data();
    m.SuperphaseSLD = 2.07;
    m.SubstrateSLD = c.water;
    return m;
}

class SeveralMeasurements : public ::testing::Test {
protected:
    SeveralMeasurements() : d2o(6.36), h2o(-0.56)
    {
        fit.q = d2o.q;
        fit.r = d2o.r;
        fit.dr = d2o.dr;
        fit.Point();
        FitSettings& s = fit.s;
        KelvaneDefaultSettings(&s);
        s.SuperphaseSLD = 2.07;
        s.SubstrateSLD = 6.36;
        s.FilmSLD = 2.0;
        // six boxes of 10 Å: the film is five of them, whichever way the fit
        // shifts it (a shift of the whole profile leaves every curve as it is)
        s.BoxCount = 6;
        s.LeftOffset = 15.0;
        s.FilmLength = 53.0;
        // tunnelling: greedy descent stalls on this pair of curves (chi2/N 2.8
        // and 0.9 after 30000 iterations); of five seeds, four reach it here
        s.AcceptRule = 2;
        s.PointsPerLengthUnit = 2;
        s.FitNormFactor = 0;
        s.NormMovePercent = 0;
        o.Size = sizeof o;
        o.Seed = 5;
        o.Objective = 1;
        o.ProfileModel = 1;
        o.BoxSldLower = -1.0;
        o.BoxSldUpper = 7.0;
        o.LevelMovePercent = 10;
        o.RunMovePercent = 10;
    }
    void TearDown() override { Cancel(); }

    HostFit fit;
    Contrast d2o, h2o;
    KelvaneOptions o{};
};

TEST_F(SeveralMeasurements, TwoContrastsOfAHydratedFilmGiveItsSolventFraction)
{
    constexpr int kIterations = 30000;
    const KelvaneMeasurement more = Record(h2o);
    ASSERT_NE(KelvaneInitMeasurements(&fit.s, &o, &more, 1), nullptr) << LastError();
    int profile0 = 0, curve0 = 0, profile1 = 0, curve1 = 0;
    ASSERT_EQ(KelvaneMeasurementSizes(0, &profile0, &curve0), 2);
    ASSERT_EQ(KelvaneMeasurementSizes(1, &profile1, &curve1), 2);
    EXPECT_EQ(KelvaneMeasurementSizes(2, &profile1, &curve1), 0);
    Start(kIterations);
    Outputs out;
    ASSERT_EQ(out.WaitForEnd(kIterations, kLongFit), kIterations - 1);

    std::vector<double> material(fit.s.BoxCount), phi(fit.s.BoxCount);
    ASSERT_EQ(KelvaneGetBoxes(1, material.data(), phi.data()), fit.s.BoxCount);
    for (int k = 0; k < 2; ++k) {
        int pl = 0, cl = 0;
        KelvaneMeasurementSizes(k, &pl, &cl);
        std::vector<double> depth(pl), sld(pl), q(cl), refl(cl);
        double chi = -1, scale = -1, background = -1, backing = 0;
        ASSERT_EQ(KelvaneGetMeasurementData(k, 1, depth.data(), sld.data(), q.data(), refl.data(), &chi, &scale,
                                            &background, &backing),
                  0);
        EXPECT_NEAR(backing, k == 0 ? 6.36 : -0.56, 1e-6);  // held, through single precision
        // 3 % errors without noise: a fit that follows both curves has chi2/N well below 1
        EXPECT_LT(chi, 1.0) << "measurement " << k;
        EXPECT_EQ(scale, 1.0);
        EXPECT_EQ(background, 0.0);
        // the curve handed out is the textbook curve of the profile handed out
        const double dz = depth[1] - depth[0];
        for (std::size_t i = 0; i < q.size(); i += 37)
            EXPECT_NEAR(refl[i], SlabReflectivity(sld, dz, q[i]), 2e-3 * refl[i] + 1e-9)
                << "measurement " << k << " at Q " << q[i];
        // the backing of each is its own water
        EXPECT_NEAR(sld.back(), k == 0 ? 6.36 : -0.56, 1e-5);
    }
    // boxes 1 .. 4 hold 40 % solvent in a material of 1.5: within 0.08 and 0.35
    // over the seeds tried, where the two curves' fringes fix the mixed SLDs
    // to a few hundredths
    double meanPhi = 0, meanMaterial = 0;
    for (int i = 0; i < fit.s.BoxCount; ++i) {
        EXPECT_GE(phi[i], 0.0);
        EXPECT_LE(phi[i], 1.0);
        if (i >= 1 && i <= 4) {
            meanPhi += phi[i] / 4;
            meanMaterial += material[i] / 4;
        }
    }
    EXPECT_NEAR(meanPhi, 0.4, 0.08);
    EXPECT_NEAR(meanMaterial, 1.5, 0.35);
}

TEST_F(SeveralMeasurements, TheSideValuesAreSavedAndResumed)
{
    KelvaneMeasurement more = Record(h2o);
    more.FitNormFactor = 1;
    more.BackgroundMode = 1;
    more.SubstrateMode = 1;
    more.SubstrateLower = -0.9;
    more.SubstrateUpper = -0.2;
    o.KeepModel = 1;
    ASSERT_NE(KelvaneInitMeasurements(&fit.s, &o, &more, 1), nullptr) << LastError();
    Start(3000);
    Outputs out;
    ASSERT_EQ(out.WaitForEnd(3000, kLongFit), 2999);
    std::vector<double> phi(fit.s.BoxCount), phiAgain(fit.s.BoxCount);
    KelvaneGetBoxes(0, nullptr, phi.data());
    double scale = 0, background = 0, backing = 0, scaleAgain = 0, backgroundAgain = 0, backingAgain = 0;
    KelvaneGetMeasurementData(1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, &scale, &background, &backing);
    EXPECT_NE(scale, 1.0);  // moved
    EXPECT_NE(backing, -0.56);
    Cancel();
    const std::string state = ReadFile(fit.dir.Path() / "saved-state.txt");
    // 6 fractions, the second measurement's scale, background and backing
    EXPECT_NE(state.find("sides 9 "), std::string::npos) << state;

    ASSERT_NE(KelvaneInitMeasurements(&fit.s, &o, &more, 1), nullptr) << LastError();
    KelvaneGetBoxes(0, nullptr, phiAgain.data());
    KelvaneGetMeasurementData(1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, &scaleAgain, &backgroundAgain,
                              &backingAgain);
    EXPECT_EQ(phiAgain, phi);
    EXPECT_EQ(backingAgain, backing);
    EXPECT_EQ(scaleAgain, scale);
    EXPECT_EQ(backgroundAgain, background);
}

// A further measurement whose only fitted term is its backing gets moves of
// its own: the share of those moves counts fitted backings too.
TEST_F(SeveralMeasurements, ABackingFittedAloneMoves)
{
    KelvaneMeasurement more = Record(h2o);
    more.SubstrateMode = 1;
    more.SubstrateLower = -0.9;
    more.SubstrateUpper = -0.2;
    ASSERT_NE(KelvaneInitMeasurements(&fit.s, &o, &more, 1), nullptr) << LastError();
    Start(1000);
    Outputs out;
    ASSERT_EQ(out.WaitForEnd(1000, kLongFit), 999);
    double backing = 0;
    KelvaneGetMeasurementData(1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &backing);
    EXPECT_GT(std::fabs(backing + 0.56), 1e-4) << "the backing never moved";
}

// A fit of one shared profile goes on under solvent fractions from all 0: the
// solvent model holds that profile, so a saved state of it is resumed (the
// kelvane-fit staging); the converse would drop the fractions and is refused.
TEST_F(SeveralMeasurements, ASharedProfileContinuesWithSolventFractions)
{
    const KelvaneMeasurement more = Record(h2o);
    o.KeepModel = 1;
    o.ProfileModel = 0;
    ASSERT_NE(KelvaneInitMeasurements(&fit.s, &o, &more, 1), nullptr) << LastError();
    Start(2000);
    Outputs out;
    ASSERT_EQ(out.WaitForEnd(2000, kLongFit), 1999);
    std::vector<double> shared(fit.s.BoxCount), material(fit.s.BoxCount), phi(fit.s.BoxCount, -1.0);
    KelvaneGetBoxes(1, shared.data(), nullptr);  // the best state, which a resume takes
    Cancel();

    o.ProfileModel = 1;
    ASSERT_NE(KelvaneInitMeasurements(&fit.s, &o, &more, 1), nullptr) << LastError();
    KelvaneGetBoxes(0, material.data(), phi.data());
    for (int i = 0; i < fit.s.BoxCount; ++i)  // through the saved file's six digits
        EXPECT_NEAR(material[i], shared[i], 1e-5 * std::fabs(shared[i])) << "box " << i;
    EXPECT_EQ(phi, std::vector<double>(fit.s.BoxCount, 0.0));
    Start(500);
    ASSERT_EQ(out.WaitForEnd(500, kLongFit), 499);
    Cancel();

    o.ProfileModel = 0;
    EXPECT_EQ(KelvaneInitMeasurements(&fit.s, &o, &more, 1), nullptr);
    EXPECT_NE(std::string(LastError()).find("ProfileModel: 1 in the saved fit, 0 now"), std::string::npos)
        << LastError();
}

TEST_F(SeveralMeasurements, BadRecordsAreRefusedNamingTheMeasurement)
{
    struct Case {
        const char* what;
        void (*spoil)(KelvaneMeasurement&);
        const char* refusal;
    };
    const Case cases[] = {
        {"short record", [](KelvaneMeasurement& m) { m.Size = 16; }, "measurement 1 (KelvaneMeasurement 0"},
        {"no points", [](KelvaneMeasurement& m) { m.DataCount = 0; }, "measurement 1"},
        {"null data", [](KelvaneMeasurement& m) { m.ReflValues = nullptr; }, "measurement 1"},
        {"background kind", [](KelvaneMeasurement& m) { m.BackgroundMode = 3; }, "BackgroundMode is 3"},
        {"solvent not given", [](KelvaneMeasurement& m) { m.SolventSLD = 1.0; }, "SolventSLD is 1"},
        {"scale", [](KelvaneMeasurement& m) { m.Scale = -1.0; }, "Scale is -1"},
        {"backing outside its bounds",
         [](KelvaneMeasurement& m) {
             m.SubstrateMode = 1;
             m.SubstrateLower = 0.5;
             m.SubstrateUpper = 1.0;
         },
         "a fitted backing needs finite bounds"},
    };
    for (const Case& c : cases) {
        KelvaneMeasurement more = Record(h2o);
        c.spoil(more);
        EXPECT_EQ(KelvaneInitMeasurements(&fit.s, &o, &more, 1), nullptr) << c.what;
        EXPECT_NE(std::string(LastError()).find(c.refusal), std::string::npos) << c.what << ": " << LastError();
    }
    EXPECT_EQ(KelvaneInitMeasurements(&fit.s, &o, nullptr, 2), nullptr);
    EXPECT_NE(std::string(LastError()).find("null array"), std::string::npos) << LastError();
    o.ProfileModel = 2;
    ExpectInitEx(fit.s, &o, "ProfileModel is 2", "profile model");
}

}  // namespace
