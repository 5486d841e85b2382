/*
 * Exercises CParameterSet, which keeps fit parameters in one indexed list (boxes first, then the
 * optional ones) and a parallel density list with a medium at each end. Each test builds a
 * FitSettings with MakeSettings, adjusts switches and constructs a set from it; the empty-set test
 * default-constructs one instead. Indexed access through SetValue and the dedicated setters are
 * tested separately because they treat bounds differently. Setters answer 0 on success and -1 on
 * refusal, and failed reads give -1. SetDefaultBounds has to be called before the narrower limits
 * apply, so its place in each test matters.
 */
#include "profile/ParameterSet.h"

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "Settings.h"

namespace kelvane {
namespace {

using test::MakeSettings;

// One combination of switches with the layout it should give. A fixedRoughness above zero keeps
// roughness out of the parameter list; zero or a negative value makes it a fitted parameter.
struct LayoutCase {
    int useAbsorption;
    int fitNorm;
    double fixedRoughness;
    int absorptionIndex;  // offsets from N, -1 when absent
    int normIndex;
    int roughnessIndex;
    int optionalCount;
};

class ParameterLayout : public ::testing::TestWithParam<LayoutCase> {};

// Optional parameters follow the boxes in the order absorption, norm, roughness.
TEST_P(ParameterLayout, IndicesAndInitialValues)
{
    const LayoutCase c = GetParam();
    const int n = 7;
    FitSettings s = MakeSettings(n);
    s.UseAbsorption = c.useAbsorption;
    s.FitNormFactor = c.fitNorm;
    s.FixedRoughness = c.fixedRoughness;
    CParameterSet p(s);

    // Keeps -1 as the absent marker instead of adding it to n: with n = 7, offset 2 becomes index
    // 9, but -1 stays -1 rather than turning into 6, the last box.
    auto expected = [n](int offset) { return offset < 0 ? -1 : n + offset; };
    EXPECT_EQ(p.ParamCount(), n + c.optionalCount);
    EXPECT_EQ(p.AbsorptionIndex(), expected(c.absorptionIndex));
    EXPECT_EQ(p.NormIndex(), expected(c.normIndex));
    EXPECT_EQ(p.RoughnessIndex(), expected(c.roughnessIndex));

    // Absent optionals still have readable values: absorption gives 0, norm gives 1 and roughness
    // gives the fixed setting. Fitted ones start at 1, 1 and 2, so norm reads the same either way.
    EXPECT_EQ(p.GetAbsorptionFactor(), c.absorptionIndex < 0 ? 0.0f : 1.0f);
    EXPECT_EQ(p.GetNormFactor(), 1.0f);
    EXPECT_EQ(p.GetRoughness(), c.roughnessIndex < 0 ? static_cast<float>(c.fixedRoughness) : 2.0f);
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(p.GetValue(i), 1.0f) << i;
    if (c.roughnessIndex >= 0) {
        EXPECT_EQ(p.GetValue(n + c.roughnessIndex), 2.0f);
    }
    // Construction bounds are ±1000 until the default bounds are applied.
    for (int i = 0; i < p.ParamCount(); ++i) {
        EXPECT_EQ(p.GetLowerBound(i), -1000.0f);
        EXPECT_EQ(p.GetUpperBound(i), 1000.0f);
    }
    // One past the last parameter is out of range and yields the failure value.
    EXPECT_EQ(p.GetValue(p.ParamCount()), -1.0f);
}

// GoogleTest finds this through argument-dependent lookup, so it must stay in the same namespace
// as LayoutCase.
void PrintTo(const LayoutCase& c, std::ostream* os)
{
    *os << "absorption " << c.useAbsorption << ", norm " << c.fitNorm << ", fixed roughness " << c.fixedRoughness;
}

INSTANTIATE_TEST_SUITE_P(AllCombinations, ParameterLayout,
                         ::testing::Values(LayoutCase{0, 0, 3.5, -1, -1, -1, 0},
                                           LayoutCase{1, 0, 3.5, 0, -1, -1, 1},
                                           LayoutCase{0, 1, 3.5, -1, 0, -1, 1},
                                           LayoutCase{0, 0, 0.0, -1, -1, 0, 1},
                                           LayoutCase{1, 1, 3.5, 0, 1, -1, 2},
                                           LayoutCase{1, 0, 0.0, 0, -1, 1, 2},
                                           LayoutCase{0, 1, -2.0, -1, 0, 1, 2},
                                           LayoutCase{1, 1, 0.0, 0, 1, 2, 3},
                                           // switches: absorption counts when nonzero, norm only at 1
                                           LayoutCase{5, 2, 0.0, 0, -1, 1, 2}),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                             // Test names must be unique and free of characters such as '.' or
                             // '-', so roughness is reduced to a word for its sign. {0, 1, -2.0}
                             // becomes abs0_norm1_negative. A new row with the same switches and
                             // the same sign would collide with an existing name.
                             const LayoutCase& c = info.param;
                             return "abs" + std::to_string(c.useAbsorption) + "_norm" + std::to_string(c.fitNorm) +
                                    (c.fixedRoughness > 0 ? "_fixed" : c.fixedRoughness < 0 ? "_negative" : "_fitted");
                         });

TEST(ParameterSet, DensitiesHoldMediaInFloatPrecision)
{
    FitSettings s = MakeSettings(3);
    s.SuperphaseSLD = 1.0;
    s.SubstrateSLD = 2.07;
    s.FilmSLD = 3.0;
    CParameterSet p(s);
    // Three boxes plus one medium at each end: slot 0 is the superphase, 1 to 3 are the boxes and
    // 4 is the substrate.
    ASSERT_EQ(p.GetDensityCount(), 5);
    // Media are stored relative to FilmSLD. The division is done in double and then narrowed, so
    // the expected value is built the same way for an exact comparison.
    EXPECT_EQ(p.GetDensity(0), static_cast<float>(1.0 / 3.0));
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(p.GetDensity(i), 1.0f);
    EXPECT_EQ(p.GetDensity(4), static_cast<float>(2.07 / 3.0));
    EXPECT_EQ(p.GetDensity(5), -1.0f);
    EXPECT_EQ(p.GetDensity(-1), -1.0f);

    p.SetSuperphaseDensity(0.25f);
    p.SetSubstrateDensity(-3.0f);  // no bounds on the media
    EXPECT_EQ(p.GetDensity(0), 0.25f);
    EXPECT_EQ(p.GetDensity(4), -3.0f);
}

TEST(ParameterSet, FixedRoughnessIsAFloat)
{
    FitSettings s = MakeSettings(2);
    s.FixedRoughness = 0.1;
    CParameterSet p(s);
    EXPECT_EQ(p.GetRoughness(), 0.1f);
    // Refused because a fixed roughness is not a parameter, even though 0.5 would be a plausible
    // value.
    EXPECT_EQ(p.SetRoughness(0.5f), -1);
    EXPECT_EQ(p.GetRoughness(), 0.1f);
}

// One SetValue call: the answer is 0 even when the value was clamped, and stored is what must be
// read back afterwards.
struct SetCase {
    const char* what;
    int index;  // relative to N when `relative`, else absolute box index
    bool relative;
    float value;
    int answer;
    float stored;
};

// After the default bounds: box moves clamp onto the bound, a value exactly on
// a bound or NaN is refused and changes nothing.
TEST(ParameterSet, SetValueClampsAgainstDefaultBounds)
{
    const int n = 4;
    FitSettings s = MakeSettings(n);
    s.UseAbsorption = 1;
    s.FitNormFactor = 1;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const SetCase cases[] = {
        {"inside", 0, false, 2.5f, 0, 2.5f},
        {"above upper", 0, false, 7.0f, 0, 5.0f},
        {"below lower", 1, false, -9.0f, 0, -5.0f},
        {"on upper", 2, false, 5.0f, -1, 1.0f},
        {"on lower", 2, false, -5.0f, -1, 1.0f},
        {"nan", 3, false, nan, -1, 1.0f},
        {"absorption clamps like a box", 0, true, 20000.0f, 0, 10000.0f},
        {"roughness below floor", 2, true, 0.0f, 0, 0.1f},
        {"norm on lower", 1, true, 0.0f, -1, 1.0f},
    };
    for (const SetCase& c : cases) {
        // A fresh set per row means a refused value must leave the initial 1.0 in place. Without
        // SetDefaultBounds the limits would still be ±1000, and 7.0 would be stored unclamped.
        CParameterSet p(s);
        p.SetDefaultBounds();
        const int i = c.relative ? n + c.index : c.index;
        EXPECT_EQ(p.SetValue(i, c.value), c.answer) << c.what;
        EXPECT_EQ(p.GetValue(i), c.stored) << c.what;
        // Box i sits at density i + 1 because slot 0 belongs to the superphase.
        if (i < n) {
            EXPECT_EQ(p.GetDensity(i + 1), c.stored) << c.what << ": densities mirror the box";
        }
    }
    CParameterSet p(s);
    p.SetDefaultBounds();
    // Index 4 is absorption here. If SetValue mirrored it like a box, it would land in density 5,
    // the substrate.
    EXPECT_EQ(p.SetValue(n, 3.0f), 0);
    for (int i = 0; i < p.GetDensityCount(); ++i)
        EXPECT_NE(p.GetDensity(i), 3.0f) << "an absorption value never reaches the densities";
    EXPECT_EQ(p.SetValue(p.ParamCount(), 1.0f), -1);
    EXPECT_EQ(p.SetValue(-1, 1.0f), -1);
}

TEST(ParameterSet, DefaultBounds)
{
    const int n = 3;
    FitSettings s = MakeSettings(n);
    s.UseAbsorption = 1;
    s.FitNormFactor = 1;
    CParameterSet p(s);
    // Has to come before SetDefaultBounds; afterwards the same call would clamp to 5.
    p.SetValue(0, 7.0f);  // outside the later bounds: it stays
    p.SetDefaultBounds();
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(p.GetLowerBound(i), -5.0f);
        EXPECT_EQ(p.GetUpperBound(i), 5.0f);
    }
    EXPECT_EQ(p.GetValue(0), 7.0f);
    EXPECT_EQ(p.GetLowerBound(p.RoughnessIndex()), 0.1f);
    // The bound is the float nearest 0.1, which is slightly above 0.1 once widened to double.
    EXPECT_EQ(static_cast<double>(p.GetLowerBound(p.RoughnessIndex())), 0.10000000149011612);
    EXPECT_EQ(p.GetUpperBound(p.RoughnessIndex()), 8.0f);
    for (int i : {p.NormIndex(), p.AbsorptionIndex()}) {
        EXPECT_EQ(p.GetLowerBound(i), 0.0f);
        EXPECT_EQ(p.GetUpperBound(i), 10000.0f);
    }
    EXPECT_EQ(p.GetLowerBound(p.ParamCount()), -1.0f);
}

// The dedicated setters never clamp: strictly inside, in double, or refused.
TEST(ParameterSet, DedicatedSettersNeedStrictlyInside)
{
    FitSettings s = MakeSettings(2);
    s.UseAbsorption = 1;
    s.FitNormFactor = 1;
    CParameterSet p(s);
    p.SetDefaultBounds();
    // Member pointers let one loop drive three setter and getter pairs. The 0.1f roughness row
    // depends on the float bound: against a double 0.1, the widened 0.1f would count as strictly
    // inside and be accepted.
    struct {
        int (CParameterSet::*set)(float);
        float (CParameterSet::*get)() const;
        float value;
        int answer;
    } const cases[] = {
        {&CParameterSet::SetRoughness, &CParameterSet::GetRoughness, 8.0f, -1},
        {&CParameterSet::SetRoughness, &CParameterSet::GetRoughness, 0.1f, -1},
        {&CParameterSet::SetRoughness, &CParameterSet::GetRoughness, 9.0f, -1},
        {&CParameterSet::SetRoughness, &CParameterSet::GetRoughness, 0.2f, 0},
        {&CParameterSet::SetNormFactor, &CParameterSet::GetNormFactor, 0.0f, -1},
        {&CParameterSet::SetNormFactor, &CParameterSet::GetNormFactor, 1e4f, -1},
        {&CParameterSet::SetNormFactor, &CParameterSet::GetNormFactor, 0.75f, 0},
        {&CParameterSet::SetAbsorptionFactor, &CParameterSet::GetAbsorptionFactor, -0.5f, -1},
        {&CParameterSet::SetAbsorptionFactor, &CParameterSet::GetAbsorptionFactor, 2.5f, 0},
    };
    for (const auto& c : cases) {
        // The set is shared by all rows, so earlier accepted values persist; a refusal is compared
        // with the value just before the call, not with the initial one.
        const float before = (p.*c.get)();
        EXPECT_EQ((p.*c.set)(c.value), c.answer) << c.value;
        EXPECT_EQ((p.*c.get)(), c.answer == 0 ? c.value : before) << c.value;
    }
}

TEST(ParameterSet, AbsentOptionalsRefuseTheirSetters)
{
    FitSettings s = MakeSettings(2);
    s.FixedRoughness = 3.5;
    CParameterSet p(s);
    EXPECT_EQ(p.ParamCount(), 2);
    EXPECT_EQ(p.GetRoughness(), 3.5f);
    // 3.0 lies well within the construction bounds, so this refusal comes from the parameter being
    // absent, not from its value.
    EXPECT_EQ(p.SetRoughness(3.0f), -1);
    EXPECT_EQ(p.SetNormFactor(2.0f), -1);
    EXPECT_EQ(p.SetAbsorptionFactor(2.0f), -1);
    EXPECT_EQ(p.GetAbsorptionFactor(), 0.0f);
    EXPECT_EQ(p.GetNormFactor(), 1.0f);
}

TEST(ParameterSet, EmptySetAnswersFailureEverywhere)
{
    // A default-constructed set differs from one whose optionals are merely absent: here even norm
    // and absorption read -1 instead of 1 and 0.
    CParameterSet p;
    EXPECT_FALSE(p.IsInitialised());
    EXPECT_EQ(p.GetValue(0), -1.0f);
    EXPECT_EQ(p.SetValue(0, 1.0f), -1);
    EXPECT_EQ(p.GetLowerBound(0), -1.0f);
    EXPECT_EQ(p.GetUpperBound(0), -1.0f);
    EXPECT_EQ(p.GetRoughness(), -1.0f);
    EXPECT_EQ(p.SetRoughness(1.0f), -1);
    EXPECT_EQ(p.GetAbsorptionFactor(), -1.0f);
    EXPECT_EQ(p.SetAbsorptionFactor(1.0f), -1);
    EXPECT_EQ(p.GetNormFactor(), -1.0f);
    EXPECT_EQ(p.SetNormFactor(1.0f), -1);
    EXPECT_EQ(p.GetDensity(0), -1.0f);
    EXPECT_EQ(p.GetDensityCount(), 0);
    // These calls must tolerate the empty set and must not create density entries, which the count
    // below confirms.
    p.SetSuperphaseDensity(1.0f);
    p.SetSubstrateDensity(1.0f);
    p.SetDefaultBounds();
    EXPECT_EQ(p.GetDensityCount(), 0);
}

TEST(ParameterSet, CopyAssignmentCopiesEverything)
{
    FitSettings s = MakeSettings(3);
    s.UseAbsorption = 1;
    s.FitNormFactor = 1;
    CParameterSet master(s);
    master.SetDefaultBounds();
    // Moves a box, the roughness and a medium away from their initial values, so a copy that
    // merely rebuilt defaults would fail the comparisons.
    master.SetValue(1, 0.5f);
    master.SetRoughness(4.0f);
    master.SetSubstrateDensity(0.75f);

    // The target starts empty, so assignment must also bring over the sizes and indices, not only
    // the values.
    CParameterSet work;
    work = master;
    ASSERT_TRUE(work.IsInitialised());
    EXPECT_EQ(work.ParamCount(), master.ParamCount());
    EXPECT_EQ(work.RoughnessIndex(), master.RoughnessIndex());
    for (int i = 0; i < master.ParamCount(); ++i) {
        EXPECT_EQ(work.GetValue(i), master.GetValue(i));
        EXPECT_EQ(work.GetLowerBound(i), master.GetLowerBound(i));
        EXPECT_EQ(work.GetUpperBound(i), master.GetUpperBound(i));
    }
    for (int i = 0; i < master.GetDensityCount(); ++i)
        EXPECT_EQ(work.GetDensity(i), master.GetDensity(i));

    // The copy is independent, and assigning back carries the change.
    work.SetValue(0, 3.0f);
    EXPECT_EQ(master.GetValue(0), 1.0f);
    master = work;
    EXPECT_EQ(master.GetValue(0), 3.0f);
    // Density 1 mirrors box 0, so the changed box must arrive in both lists.
    EXPECT_EQ(master.GetDensity(1), 3.0f);
    // Self-assignment through an alias must keep the contents; releasing the target's storage
    // before copying would lose them.
    const CParameterSet& self = master;
    master = self;
    EXPECT_EQ(master.GetValue(0), 3.0f);
}

}  // namespace
}  // namespace kelvane
