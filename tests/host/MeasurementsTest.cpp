// Several measurements of one sample in one fit, through the exports: the
// solvent-fraction model on two contrasts of a simulated hydrated film, each
// measurement's curve against a textbook recursion of its own profile, the
// saved side values on resume, and the records refused.
#include <cmath>
#include <complex>
#include <filesystem>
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
// profile with interfaces of roughness 3 Å, sampled every 0.25 Å. With an
// oxide, `oxide` Å of SLD 3.47 lie between the silicon and the film.
std::vector<double> FilmProfile(double water, double dz, double oxide = 0.0)
{
    const double film = 0.6 * 1.5 + 0.4 * water;
    auto step = [](double z, double at) { return 0.5 * (1.0 + std::erf((z - at) / (3.0 * std::sqrt(2.0)))); };
    std::vector<double> sld;
    for (double z = -30.0 - oxide; z <= 110.0; z += dz) {
        const double top = oxide > 0 ? 2.07 + (3.47 - 2.07) * step(z, -oxide) : 2.07;
        sld.push_back(top + (film - (oxide > 0 ? 3.47 : 2.07)) * step(z, 0.0) + (water - film) * step(z, 50.0));
    }
    return sld;
}

// The bare substrate of FilmProfile: `oxide` Å of SLD 3.47 on the silicon,
// then the water.
std::vector<double> BareProfile(double water, double dz, double oxide)
{
    auto step = [](double z, double at) { return 0.5 * (1.0 + std::erf((z - at) / (3.0 * std::sqrt(2.0)))); };
    std::vector<double> sld;
    for (double z = -30.0 - oxide; z <= 110.0; z += dz)
        sld.push_back(2.07 + (3.47 - 2.07) * step(z, -oxide) + (water - 3.47) * step(z, 0.0));
    return sld;
}

struct Contrast {
    double water;
    std::vector<double> q, r, dr;
    explicit Contrast(double w, double oxide = 0.0) : Contrast(w, FilmProfile(w, 0.25, oxide)) {}
    Contrast(double w, const std::vector<double>& profile) : water(w)
    {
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
        {"film neither there nor absent", [](KelvaneMeasurement& m) { m.FilmAbsent = 2; }, "FilmAbsent is 2"},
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

// Known layers beside the boxes, through the exports.
KelvaneLayer Oxide()
{
    KelvaneLayer l{};
    l.Size = sizeof l;
    l.Side = 1;  // on the silicon the beam comes through
    l.Thickness = 10.0;
    l.ThicknessLower = 4.0;
    l.ThicknessUpper = 20.0;
    l.SLD = 3.0;
    l.SLDLower = 2.5;
    l.SLDUpper = 4.5;
    l.Roughness = 3.0;  // held
    return l;
}

// Two contrasts of the hydrated film on a 12 Å oxide: the fitted slab takes
// the top of the window and the oxide, the boxes the film. One curve cannot tell a box of 3.47 from the
// slab; two contrasts can, where the boxes' material stays below the oxide's
// SLD: a box mixed with H2O cannot reach it.
TEST_F(SeveralMeasurements, AFittedOxideSlabIsFound)
{
    constexpr int kIterations = 15000;
    o.BoxSldUpper = 2.3;
    // the window holds the oxide and the film, 62 Å
    fit.s.FilmLength = 55.0;
    // of seeds 1, 2, 3 and 5, all find the slab within these bounds, and 1 and
    // 3 also both curves within their errors in this many iterations
    o.Seed = 1;
    const Contrast d2oOxide(6.36, 12.0), h2oOxide(-0.56, 12.0);
    fit.q = d2oOxide.q;
    fit.r = d2oOxide.r;
    fit.dr = d2oOxide.dr;
    fit.Point();
    const KelvaneMeasurement more = Record(h2oOxide);
    const KelvaneLayer oxide = Oxide();
    // as kelvane-fit stages a new solvent fit: one shared profile first, the fractions on from it
    o.KeepModel = 1;
    for (const int model : {0, 1}) {
        o.ProfileModel = model;
        ASSERT_NE(KelvaneInitModel(&fit.s, &o, &more, 1, &oxide, 1), nullptr) << LastError();
        Start(kIterations);
        Outputs out;
        ASSERT_EQ(out.WaitForEnd(kIterations, kLongFit), kIterations - 1);
        if (model == 0)
            Cancel();
    }
    KelvaneLayer found{};
    found.Size = sizeof found;
    ASSERT_EQ(KelvaneGetLayers(1, &found, 1), 1);
    EXPECT_NEAR(found.SLD, 3.47, 0.3);
    EXPECT_NEAR(found.Thickness, 12.0, 3.0);
    EXPECT_EQ(found.Roughness, 3.0);
    for (int k = 0; k < 2; ++k) {
        double chi = -1;
        KelvaneGetMeasurementData(k, 1, nullptr, nullptr, nullptr, nullptr, &chi, nullptr, nullptr, nullptr);
        EXPECT_LT(chi, 1.0) << "measurement " << k;
    }
}

// The layers' values are saved with the other side values and resumed; the
// grid holds the layer; another layer model is not resumed.
TEST_F(SeveralMeasurements, LayersAreSavedResumedAndHandedOut)
{
    o.KeepModel = 1;
    o.ProfileModel = 0;
    KelvaneLayer oxide = Oxide();
    int plainProfile = 0, curve = 0;
    ASSERT_NE(InitEx(&fit.s, &o), nullptr) << LastError();
    ArraySizes(&plainProfile, &curve);
    EXPECT_EQ(KelvaneGridStart(), fit.s.LeftOffset);
    Cancel();
    std::filesystem::remove_all(fit.dir.Path());
    std::filesystem::create_directories(fit.dir.Path());

    ASSERT_NE(KelvaneInitModel(&fit.s, &o, nullptr, 0, &oxide, 1), nullptr) << LastError();
    // the layer lies in the window; above it, four of its roughness, 12 Å
    EXPECT_EQ(KelvaneGridStart(), fit.s.LeftOffset + 12.0);
    int profile = 0;
    ArraySizes(&profile, &curve);
    EXPECT_EQ(profile, plainProfile + 12 * fit.s.PointsPerLengthUnit);
    Start(3000);
    Outputs out;
    ASSERT_EQ(out.WaitForEnd(3000, kLongFit), 2999);
    KelvaneLayer now{}, again{};
    now.Size = again.Size = sizeof now;
    ASSERT_EQ(KelvaneGetLayers(0, &now, 1), 1);
    EXPECT_NE(now.Thickness, oxide.Thickness) << "moved";
    EXPECT_GE(now.SLD, 2.5);
    EXPECT_LE(now.SLD, 4.5);
    EXPECT_EQ(now.Side, 1);
    EXPECT_EQ(now.SLDLower, 2.5);
    EXPECT_EQ(now.RoughnessUpper, 0.0) << "held";
    Cancel();
    const std::string state = ReadFile(fit.dir.Path() / "saved-state.txt");
    EXPECT_NE(state.find("sides 4 "), std::string::npos) << state;

    ASSERT_NE(KelvaneInitModel(&fit.s, &o, nullptr, 0, &oxide, 1), nullptr) << LastError();
    ASSERT_EQ(KelvaneGetLayers(0, &again, 1), 1);
    EXPECT_EQ(again.Thickness, now.Thickness);
    EXPECT_EQ(again.SLD, now.SLD);
    Cancel();

    oxide.SLDUpper = 5.0;
    EXPECT_EQ(KelvaneInitModel(&fit.s, &o, nullptr, 0, &oxide, 1), nullptr);
    EXPECT_NE(std::string(LastError()).find("Layer0.DensityUpper"), std::string::npos) << LastError();
}

TEST_F(SeveralMeasurements, BadLayersAreRefusedNamingTheLayer)
{
    struct Case {
        const char* what;
        void (*spoil)(KelvaneLayer&);
        const char* refusal;
    };
    const Case cases[] = {
        {"short record", [](KelvaneLayer& l) { l.Size = 16; }, "layer 0 (KelvaneLayer 0"},
        {"side", [](KelvaneLayer& l) { l.Side = 2; }, "Side is 2"},
        {"start outside its range", [](KelvaneLayer& l) { l.SLD = 5.0; }, "a fitted SLD needs lower < upper"},
        {"one bound", [](KelvaneLayer& l) { l.RoughnessLower = 1.0; }, "RoughnessLower and RoughnessUpper"},
        {"negative thickness",
         [](KelvaneLayer& l) {
             l.Thickness = -1.0;
             l.ThicknessLower = l.ThicknessUpper = 0.0;
         },
         "Thickness is -1"},
        {"solvent above 1", [](KelvaneLayer& l) { l.Solvent = 1.5; }, "Solvent is 1.5"},
        {"not finite", [](KelvaneLayer& l) { l.Absorption = NAN; }, "Absorption"},
        {"thicker than the window", [](KelvaneLayer& l) { l.ThicknessUpper = 60.0; },
         "the known layers at their thickest span 60 of the window FilmLength 53"},
    };
    for (const Case& c : cases) {
        KelvaneLayer l = Oxide();
        c.spoil(l);
        EXPECT_EQ(KelvaneInitModel(&fit.s, &o, nullptr, 0, &l, 1), nullptr) << c.what;
        EXPECT_NE(std::string(LastError()).find(c.refusal), std::string::npos) << c.what << ": " << LastError();
    }
    std::vector<KelvaneLayer> many(17, Oxide());
    EXPECT_EQ(KelvaneInitModel(&fit.s, &o, nullptr, 0, many.data(), 17), nullptr);
    EXPECT_NE(std::string(LastError()).find("0 .. 16 known layers"), std::string::npos) << LastError();
}

}  // namespace

// A curve of the bare substrate beside the film's: under either profile model
// its profile is the known layer between its media, whatever the boxes hold,
// and its curve that profile's.
TEST_F(SeveralMeasurements, AMeasurementWithoutTheFilmSeesOnlyTheLayers)
{
    constexpr double kOxide = 12.0;
    const Contrast film(6.36, kOxide), bare(-0.56, BareProfile(-0.56, 0.25, kOxide));
    fit.q = film.q;
    fit.r = film.r;
    fit.dr = film.dr;
    fit.Point();
    fit.s.FixedRoughness = 3.0;
    fit.s.FilmLength = 62.0;  // the oxide and the film
    KelvaneMeasurement more = Record(bare);
    more.FilmAbsent = 1;
    KelvaneLayer oxide = Oxide();
    oxide.Thickness = kOxide;
    oxide.SLD = 3.47;
    oxide.ThicknessLower = oxide.ThicknessUpper = oxide.SLDLower = oxide.SLDUpper = 0.0;
    for (const int model : {0, 1}) {
        o.ProfileModel = model;
        ASSERT_NE(KelvaneInitModel(&fit.s, &o, &more, 1, &oxide, 1), nullptr) << LastError();
        Start(1000);
        Outputs out;
        ASSERT_EQ(out.WaitForEnd(1000, kLongFit), 999);
        std::vector<std::vector<double>> sld(2);
        for (int k = 0; k < 2; ++k) {
            int pl = 0, cl = 0;
            KelvaneMeasurementSizes(k, &pl, &cl);
            std::vector<double> depth(pl), q(cl), refl(cl);
            sld[k].resize(pl);
            double chi = -1;
            ASSERT_EQ(KelvaneGetMeasurementData(k, 1, depth.data(), sld[k].data(), q.data(), refl.data(), &chi,
                                                nullptr, nullptr, nullptr),
                      0);
            if (k == 0)
                continue;
            const double top = KelvaneGridStart(), dz = depth[1] - depth[0];
            for (int i = 0; i < pl; ++i) {
                const double z = depth[i] - top;  // from the window's top, where the oxide lies
                auto step = [&](double at) { return 0.5 * (1.0 + std::erf((z - at) / (3.0 * std::sqrt(2.0)))); };
                const double expected = 2.07 + (3.47 - 2.07) * step(0.0) + (-0.56 - 3.47) * step(kOxide);
                ASSERT_NEAR(sld[1][i], expected, 1e-5) << "model " << model << " at depth " << z;
            }
            for (std::size_t i = 0; i < q.size(); i += 23)
                EXPECT_NEAR(refl[i], SlabReflectivity(sld[1], dz, q[i]), 2e-3 * refl[i] + 1e-9) << "at Q " << q[i];
            // the held truth, sampled at 0.5 Å against the data's 0.25 Å
            EXPECT_LT(chi, 0.05) << "model " << model;
        }
        EXPECT_NE(sld[0], sld[1]) << "the film's measurement sees the boxes";
        Cancel();
        std::filesystem::remove_all(fit.dir.Path());
        std::filesystem::create_directories(fit.dir.Path());
    }
}
