// The posterior's summaries against the Python package's numpy figures of the
// same inputs (kelvane._posterior, numpy.percentile) and a profile of known
// thickness.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "ChainRecord.h"
#include "Uncertainty.h"

namespace kelvane::fit {
namespace {

TEST(Uncertainty, PercentilesInterpolateAsNumpy)
{
    const std::vector<double> v{3, 1, 4, 1, 5, 9, 2, 6};
    const std::pair<double, double> cases[] = {{2.5, 1.0}, {16, 1.12}, {50, 3.5}, {84, 5.88}, {97.5, 8.475}};
    for (const auto& [p, expected] : cases)
        EXPECT_NEAR(Percentile(v, p), expected, 1e-12) << p;
    EXPECT_EQ(BandSamples(68), 7);
    EXPECT_EQ(BandSamples(95), 40);
}

// Three chains of 60 draws: a mixing one, one that drifts, one that has seen
// under a half of one slow swing.
TEST(Uncertainty, SplitRhatAndEffectiveSamplesOfKnownChains)
{
    std::vector<double> mixing, drifting, slow;
    for (int i = 0; i < 60; ++i) {
        mixing.push_back(std::sin(0.7 * i) + 0.3 * std::cos(2.3 * i));
        drifting.push_back(0.02 * i + std::sin(1.3 * i));
        slow.push_back(std::cos(0.05 * i));
    }
    struct Case {
        const std::vector<double>* chain;
        double rhat, effective;
    } const cases[] = {{&mixing, 0.9837290829292259, 23.63337124014523},
                       {&drifting, 1.1592065479938978, 60.0},
                       {&slow, 2.986120298777179, 2.773108699932747}};
    for (const Case& c : cases) {
        EXPECT_NEAR(SplitRhat(*c.chain), c.rhat, 1e-12);
        EXPECT_NEAR(EffectiveSamples(*c.chain), c.effective, 1e-9);
    }
    EXPECT_TRUE(std::isnan(SplitRhat({1, 2, 3})));
    EXPECT_EQ(SplitRhat(std::vector<double>(10, 2.0)), 1.0);
}

TEST(Uncertainty, ThicknessAndIntervalsOfSamples)
{
    // 0 above, a 30 Å film of 4 from depth 10, a backing of 2: the edges at 9.5 and 39.5
    std::vector<double> depth;
    for (int i = 0; i < 60; ++i)
        depth.push_back(i);
    auto film = [&](double level, int shift) {
        std::vector<double> sld;
        for (double d : depth)
            sld.push_back(d < 10 + shift ? 0.0 : d < 40 ? level : 2.0);
        return sld;
    };
    EXPECT_DOUBLE_EQ(FilmThickness(depth, film(4.0, 0), 0.4), 30.0);
    EXPECT_EQ(FilmThickness(depth, std::vector<double>(60, 1.0), 0.1), 0.0) << "no film stands out";

    std::vector<Sample> samples;
    for (int k = 0; k < 40; ++k)
        samples.push_back({1.0 + 0.01 * k, 3.0, 1e-7, std::nullopt, film(4.0 + 0.01 * k, k % 2), {1e-3},
                           {{"layer1_thickness", 10.0 + 0.1 * k}}});
    const Uncertainty u = Summarise(depth, samples, {15.0, 35.0});
    ASSERT_EQ(u.profile.lo95.size(), depth.size()) << "40 samples are enough for a 95 % band";
    EXPECT_NEAR(u.profile.median[20], 4.195, 1e-12);
    EXPECT_NEAR(u.profile.lo68[20], 4.0624, 1e-12);
    EXPECT_EQ(u.profile.lo68[10], 0.0);
    EXPECT_NEAR(u.profile.hi68[10], 4.2552, 1e-12) << "half the samples begin their film a step lower";
    for (const Interval& v : u.parameters)
        if (v.name == "thickness") {
            EXPECT_EQ(v.median, 29.5);
            EXPECT_EQ(*v.lo68, 29.0);
            EXPECT_EQ(*v.hi68, 30.0);
        } else if (v.name == "mean_sld") {
            EXPECT_NEAR(v.median, 4.195, 1e-12);
        } else if (v.name == "layer1_thickness") {
            // 10.0 .. 13.9 in steps of 0.1: the 16th percentile at 6.24 steps
            EXPECT_NEAR(v.median, 11.95, 1e-12);
            EXPECT_NEAR(*v.lo68, 10.624, 1e-12);
        } else {
            EXPECT_NE(v.name, "scale") << "no sample has a scale";
        }
    EXPECT_EQ(u.parameters.back().name, "layer1_thickness") << "the known layer's value has its interval";
    const Uncertainty few = Summarise(depth, std::vector<Sample>(samples.begin(), samples.begin() + 6), {15, 35});
    EXPECT_TRUE(few.profile.lo68.empty()) << "6 samples are too few for a 68 % band";
    EXPECT_FALSE(few.parameters.front().lo68);
}

// A chain's record: a kept state reads back as written, its named values in
// their order, and the segments' seeds are the Python package's (its
// segment_seed(5, 3) and segment_seed(2**64 - 1, 1)).
TEST(Uncertainty, ChainRecordsReadBackAndSeedSegmentsAsThePackage)
{
    Sample s{0.97, 3.5, 2e-7, 1.02, {0.0, 1.5, 2.07}, {1e-2, 1e-4}, {{"layer1_thickness", 12.5}, {"measurement2_scale", 0.9}}};
    const Sample back = SampleFromJson(nlohmann::ordered_json::parse(SampleJson(s).dump()));
    EXPECT_EQ(back.chi, s.chi);
    EXPECT_EQ(back.scale, s.scale);
    EXPECT_EQ(back.sld, s.sld);
    EXPECT_EQ(back.fitR, s.fitR);
    EXPECT_EQ(back.values, s.values);
    s.scale.reset();
    EXPECT_FALSE(SampleFromJson(nlohmann::ordered_json::parse(SampleJson(s).dump())).scale);

    EXPECT_EQ(SegmentSeed(5, 0), 5u);
    EXPECT_EQ(SegmentSeed(5, 3), 4292726422858613063ull);
    EXPECT_EQ(SegmentSeed(~0ull, 1), 16490336266968443936ull);
    EXPECT_EQ(SegmentStates(100), 50);
    EXPECT_EQ(SegmentStates(20000), 1);
}

TEST(Uncertainty, OnlyTheKnownLayersFittedValuesAreNamed)
{
    KelvaneLayer held{}, fitted{};
    held.Thickness = 12;
    fitted.Thickness = 30;
    fitted.ThicknessLower = 20;
    fitted.ThicknessUpper = 40;
    fitted.Solvent = 0.25;
    fitted.SolventLower = 0;
    fitted.SolventUpper = 1;
    fitted.RoughnessLower = fitted.RoughnessUpper = 3;  // an empty range is held
    const auto values = FittedLayerValues({held, fitted});
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], (std::pair<std::string, double>{"layer2_thickness", 30}));
    EXPECT_EQ(values[1], (std::pair<std::string, double>{"layer2_solvent", 0.25}));
}

}  // namespace
}  // namespace kelvane::fit
