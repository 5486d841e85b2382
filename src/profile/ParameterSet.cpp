/*
 * Holds the values a fit can move and keeps them within their limits. The indexed values are the
 * boxes, followed by whichever of absorption factor, norm factor and roughness are fitted; box i
 * is mirrored as density i + 1, between superphase and substrate. SetValue pins an overshooting
 * move on its bound, while the named setters refuse it. Background, substrate, solvent fractions,
 * further measurements and layers live outside the index and are clamped, and a held one ignores
 * its move setter. The view setters bypass all bounds.
 */
#include "profile/ParameterSet.h"

#include <algorithm>
#include <cmath>

namespace kelvane {

namespace {
// Wide enough for the constructor's starting values to pass the setters' bound checks;
// SetDefaultBounds narrows the range afterwards.
constexpr double kConstructionBound = 1000.0;
}

CParameterSet::CParameterSet(const FitSettings& settings)
{
    const int n = settings.BoxCount > 0 ? settings.BoxCount : 0;
    // Must be set before the setters at the end of the constructor, which do nothing on a set not
    // initialised. They also need the parameter count and the bounds, so those are filled first.
    m_initialised = true;
    m_boxCount = n;

    // The optional values take the next free index in this order. With 20 boxes and all three
    // fitted, absorption is 20, norm 21, roughness 22 and the count 23; with only the norm factor
    // it is 20 and the count 21. An absent value keeps index -1.
    int next = n;
    if (settings.UseAbsorption != 0) {
        m_hasAbsorptionFactor = true;
        m_absorptionIndex = next++;
    }
    if (settings.FitNormFactor == 1) {
        m_hasNormFactor = true;
        m_normIndex = next++;
    }
    if (settings.FixedRoughness > 0.0) {
        m_roughnessFixed = true;
        m_fixedRoughness = static_cast<float>(settings.FixedRoughness);
    } else {
        m_roughnessIndex = next++;
    }
    m_paramCount = next;

    m_values.assign(m_paramCount, 0.0);
    m_upperBounds.assign(m_paramCount, kConstructionBound);
    m_lowerBounds.assign(m_paramCount, -kConstructionBound);
    m_densities.assign(static_cast<std::size_t>(n) + 2, 0.0);

    SetNormFactor(1.0f);
    SetAbsorptionFactor(1.0f);
    // Densities are in units of FilmSLD, which must not be 0: a medium of 20 beside a film of 10
    // is stored as 2, and the boxes start at 1, the film's own value.
    SetSuperphaseDensity(static_cast<float>(settings.SuperphaseSLD / settings.FilmSLD));
    SetSubstrateDensity(static_cast<float>(settings.SubstrateSLD / settings.FilmSLD));
    SetRoughness(2.0f);
    for (int i = 0; i < n; ++i)
        SetValue(i, 1.0f);
}

// Only the limits change; values already stored are not moved into them.
void CParameterSet::SetDefaultBounds()
{
    if (!m_initialised)
        return;
    SetBoxBounds(-5.0, 5.0);
    if (m_roughnessIndex >= 0) {
        // Widened from single precision on purpose: 0.1f is slightly above 0.1, so with a plain
        // 0.1 here a roughness of 0.1f would count as strictly inside instead of on the bound.
        m_lowerBounds[m_roughnessIndex] = static_cast<double>(0.1f);
        m_upperBounds[m_roughnessIndex] = 8.0;
    }
    if (m_normIndex >= 0) {
        m_lowerBounds[m_normIndex] = 0.0;
        m_upperBounds[m_normIndex] = 10000.0;
    }
    if (m_absorptionIndex >= 0) {
        m_lowerBounds[m_absorptionIndex] = 0.0;
        m_upperBounds[m_absorptionIndex] = 10000.0;
    }
}

void CParameterSet::SetBoxBounds(double lower, double upper)
{
    for (int i = 0; i < m_boxCount; ++i) {
        m_lowerBounds[i] = lower;
        m_upperBounds[i] = upper;
    }
}

// A -1 can also be a genuine value, since boxes may range from -5 to 5, so a caller has to know
// that the index is valid.
float CParameterSet::GetValue(int i) const
{
    return ValidIndex(i) ? static_cast<float>(m_values[i]) : -1.0f;
}

// With bounds -5 and 5, a move to 6.2 stores 5 and answers 0, while a move to exactly 5 answers -1
// and leaves the old value. The comparison is made in single precision, the type of x.
int CParameterSet::SetValue(int i, float x)
{
    if (!ValidIndex(i))
        return -1;
    const float u = static_cast<float>(m_upperBounds[i]);
    const float l = static_cast<float>(m_lowerBounds[i]);
    float stored;
    if (l < x && x < u)
        stored = x;
    else if (x > u)
        stored = u;  // an overshooting move pins the value on the bound
    else if (x < l)
        stored = l;
    else
        return -1;  // exactly on a bound, or not a number
    m_values[i] = stored;
    if (i < m_boxCount)
        m_densities[i + 1] = stored;
    return 0;
}

float CParameterSet::GetLowerBound(int i) const
{
    return ValidIndex(i) ? static_cast<float>(m_lowerBounds[i]) : -1.0f;
}

float CParameterSet::GetUpperBound(int i) const
{
    return ValidIndex(i) ? static_cast<float>(m_upperBounds[i]) : -1.0f;
}

// Does not update the mirrored densities, so it is only for the indices after the boxes. The
// negated test refuses NaN as well.
int CParameterSet::SetStrictlyInside(int i, float x)
{
    if (!ValidIndex(i))
        return -1;
    const double v = x;
    if (!(m_lowerBounds[i] < v && v < m_upperBounds[i]))
        return -1;
    m_values[i] = v;
    return 0;
}

float CParameterSet::GetRoughness() const
{
    if (!m_initialised)
        return -1.0f;
    return m_roughnessFixed ? m_fixedRoughness : static_cast<float>(m_values[m_roughnessIndex]);
}

int CParameterSet::SetRoughness(float x)
{
    return m_roughnessFixed ? -1 : SetStrictlyInside(m_roughnessIndex, x);
}

// Without a fitted factor the answer is 0, which makes the box absorption in the profile builder
// vanish.
float CParameterSet::GetAbsorptionFactor() const
{
    if (!m_initialised)
        return -1.0f;
    return m_hasAbsorptionFactor ? static_cast<float>(m_values[m_absorptionIndex]) : 0.0f;
}

int CParameterSet::SetAbsorptionFactor(float x)
{
    return m_hasAbsorptionFactor ? SetStrictlyInside(m_absorptionIndex, x) : -1;
}

float CParameterSet::GetNormFactor() const
{
    if (!m_initialised)
        return -1.0f;
    return m_hasNormFactor ? static_cast<float>(m_values[m_normIndex]) : 1.0f;
}

int CParameterSet::SetNormFactor(float x)
{
    return m_hasNormFactor ? SetStrictlyInside(m_normIndex, x) : -1;
}

float CParameterSet::GetDensity(int i) const
{
    if (!m_initialised || i < 0 || i >= GetDensityCount())
        return -1.0f;
    return static_cast<float>(m_densities[i]);
}

int CParameterSet::GetDensityCount() const
{
    return m_initialised ? m_boxCount + 2 : 0;
}

// Compares what the getters answer, so differences lost in single precision do not count. A
// layer's side and absorption are not compared; the answer holds for sets given the same layers.
bool CParameterSet::SameProfile(const CParameterSet& other) const
{
    if (GetDensityCount() != other.GetDensityCount() || GetRoughness() != other.GetRoughness() ||
        GetAbsorptionFactor() != other.GetAbsorptionFactor())
        return false;
    for (int i = 0; i < GetDensityCount(); ++i)
        if (GetDensity(i) != other.GetDensity(i))
            return false;
    if (m_layers.size() != other.m_layers.size())
        return false;
    for (std::size_t j = 0; j < m_layers.size(); ++j)
        if (!std::equal(std::begin(m_layers[j].value), std::end(m_layers[j].value), std::begin(other.m_layers[j].value)))
            return false;
    return true;
}

void CParameterSet::SetSuperphaseDensity(float x)
{
    if (m_initialised)
        m_densities.front() = x;
}

void CParameterSet::SetSubstrateDensity(float x)
{
    if (m_initialised)
        m_densities.back() = x;
}

// A fitted background needs lower <= upper, as std::clamp requires; a held value is stored as
// given.
void CParameterSet::SetUpBackground(bool fitted, double value, double lower, double upper)
{
    m_backgroundFitted = fitted;
    m_backgroundLower = lower;
    m_backgroundUpper = upper;
    m_background = fitted ? std::clamp(value, lower, upper) : value;
}

void CParameterSet::SetBackground(double b)
{
    // std::clamp would pass NaN through, so it is turned away first; the other clamping setters do
    // the same.
    if (m_backgroundFitted && !std::isnan(b))
        m_background = std::clamp(b, m_backgroundLower, m_backgroundUpper);
}

// Leaves the current density alone; it is first brought inside these bounds by MoveSubstrate.
void CParameterSet::SetUpSubstrate(bool fitted, double lower, double upper)
{
    m_substrateFitted = fitted;
    m_substrateLower = lower;
    m_substrateUpper = upper;
}

void CParameterSet::MoveSubstrate(double density)
{
    if (m_substrateFitted && m_initialised && !std::isnan(density))
        m_densities.back() = static_cast<float>(std::clamp(density, m_substrateLower, m_substrateUpper));
}

// Boxes at 1, 1.5 and 1 give 0.25 + 0.25 = 0.5. The steps to the superphase and the substrate do
// not count, and densities stored through SetViewDensity are not seen, since the box values are
// read.
double CParameterSet::NeighbourDifferenceSquares() const
{
    double sum = 0.0;
    for (int i = 1; i < m_boxCount; ++i) {
        const double d = m_values[i] - m_values[i - 1];
        sum += d * d;
    }
    for (std::size_t i = 1; i < m_solvent.size(); ++i) {
        const double d = m_solvent[i] - m_solvent[i - 1];
        sum += d * d;
    }
    return sum;
}

void CParameterSet::SetUpSolvent()
{
    m_solvent.assign(static_cast<std::size_t>(m_boxCount), 0.0);
}

// The index is not checked: SetUpSolvent must have run and i must lie below the box count.
void CParameterSet::SetSolvent(int i, double phi)
{
    if (!std::isnan(phi))
        m_solvent[i] = std::clamp(phi, 0.0, 1.0);
}

// A measurement with scale and background fitted and a layer with only its thickness fitted give
// 3. The set's own background and substrate are not counted.
int CParameterSet::FittedTermCount() const
{
    int fitted = 0;
    for (const Term& t : m_terms)
        fitted += int{t.scaleFitted} + int{t.backgroundFitted} + int{t.substrateFitted};
    for (const Layer& l : m_layers)
        fitted += static_cast<int>(std::count(std::begin(l.fitted), std::end(l.fitted), true));
    return fitted;
}

void CParameterSet::SetLayerValue(int j, int quantity, double x)
{
    Layer& l = m_layers[j];
    if (l.fitted[quantity] && !std::isnan(x))
        l.value[quantity] = std::clamp(x, l.lower[quantity], l.upper[quantity]);
}

void CParameterSet::SetTermScale(int k, double scale)
{
    Term& t = m_terms[k];
    if (t.scaleFitted && !std::isnan(scale))
        t.scale = std::clamp(scale, kScaleLower, kScaleUpper);
}

void CParameterSet::SetTermBackground(int k, double background)
{
    Term& t = m_terms[k];
    if (t.backgroundFitted && !std::isnan(background))
        t.background = std::clamp(background, t.backgroundLower, t.backgroundUpper);
}

void CParameterSet::SetTermSubstrate(int k, double density)
{
    Term& t = m_terms[k];
    if (t.substrateFitted && !std::isnan(density))
        t.substrate = std::clamp(density, t.substrateLower, t.substrateUpper);
}

// TakeSides reads the list back by position, so the two must keep the same order. With 20 solvent
// fractions, 2 further measurements and 1 layer it holds 20 + 6 + 4 = 30 values.
void CParameterSet::Sides(std::vector<double>& out) const
{
    out.assign(m_solvent.begin(), m_solvent.end());
    for (const Term& t : m_terms) {
        out.push_back(t.scale);
        out.push_back(t.background);
        out.push_back(t.substrate);
    }
    for (const Layer& l : m_layers)
        out.insert(out.end(), std::begin(l.value), std::end(l.value));
}

// An empty answer means the list was taken. In the example of 30 values, a list of 10 is accepted
// as one without solvent fractions and any other length is refused.
std::string CParameterSet::TakeSides(const std::vector<double>& sides)
{
    // a state of one shared profile continues under solvent fractions from their start
    const bool withoutSolvent =
        !m_solvent.empty() && sides.size() == 3 * m_terms.size() + Layer::kQuantities * m_layers.size();
    if (static_cast<int>(sides.size()) != SideCount() && !withoutSolvent)
        return "it holds " + std::to_string(sides.size()) + " side values where this fit has " +
               std::to_string(SideCount()) + " (solvent fractions, and scales and backgrounds of the further "
               "measurements, and their backings, and the known layers' values)";
    for (double v : sides)
        if (!std::isfinite(v))
            return "a side value is not a finite number";
    // The values go into a copy made after the checks, so a refused list leaves the set unchanged.
    CParameterSet scratch = *this;
    std::size_t at = 0;
    for (std::size_t i = 0; i < scratch.m_solvent.size() && !withoutSolvent; ++i)
        scratch.SetSolvent(static_cast<int>(i), sides[at++]);
    // The position advances for held values too, though their setters ignore them; otherwise every
    // later value would be read from the wrong place.
    for (int k = 0; k < scratch.TermCount(); ++k) {
        scratch.SetTermScale(k, sides[at++]);
        scratch.SetTermBackground(k, sides[at++]);
        scratch.SetTermSubstrate(k, sides[at++]);
    }
    for (int j = 0; j < scratch.LayerCount(); ++j)
        for (int q = 0; q < Layer::kQuantities; ++q)
            scratch.SetLayerValue(j, q, sides[at++]);
    *this = std::move(scratch);
    return {};
}

// Writes past the bounds and the fitted flags. The guards matter because an absent value has index
// -1; a fixed roughness stays as it is.
void CParameterSet::SetViewTerms(float roughness, float absorptionFactor, float scale, double background)
{
    if (!m_roughnessFixed)
        m_values[m_roughnessIndex] = roughness;
    if (m_hasAbsorptionFactor)
        m_values[m_absorptionIndex] = absorptionFactor;
    if (m_hasNormFactor)
        m_values[m_normIndex] = scale;
    m_background = background;
}

}  // namespace kelvane
