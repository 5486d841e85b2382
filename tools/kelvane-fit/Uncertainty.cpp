/*
 * Turns the kept states of a Markov chain into medians, central bands and a verdict on mixing.
 * Summarise drives the rest: it stacks the samples' profiles and curves into bands, derives a
 * thickness tolerance from the median profile, and only then measures each sample's film with it.
 * The resulting scalar series go through one percentile routine for their intervals, and three of
 * them through the split R-hat and effective-size estimates. No state outlives a call.
 */
#include "Uncertainty.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <tuple>

namespace kelvane::fit {

namespace {

double Mean(const double* x, std::size_t n) { return std::accumulate(x, x + n, 0.0) / static_cast<double>(n); }

// The n - 1 divisor needs at least two values; both callers return before this for shorter chains.
double Variance(const double* x, std::size_t n)
{
    const double m = Mean(x, n);
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum += (x[i] - m) * (x[i] - m);
    return sum / static_cast<double>(n - 1);
}

// The bands of `rows` (samples x points) at each point.
Bands BandsOf(const std::vector<std::vector<double>>& rows)
{
    Bands b;
    if (rows.empty())
        return b;
    // The first row sets the width, and the other rows are indexed unchecked, so each must be at
    // least as long.
    const std::size_t points = rows.front().size();
    const bool with68 = static_cast<int>(rows.size()) >= BandSamples(68), with95 = static_cast<int>(rows.size()) >= BandSamples(95);
    std::vector<double> column(rows.size());
    for (std::size_t i = 0; i < points; ++i) {
        for (std::size_t k = 0; k < rows.size(); ++k)
            column[k] = rows[k][i];
        b.median.push_back(Percentile(column, 50));
        if (with68) {
            b.lo68.push_back(Percentile(column, 16));
            b.hi68.push_back(Percentile(column, 84));
        }
        if (with95) {
            b.lo95.push_back(Percentile(column, 2.5));
            b.hi95.push_back(Percentile(column, 97.5));
        }
    }
    return b;
}

Interval IntervalOf(std::string name, const std::vector<double>& values)
{
    Interval v{std::move(name), Percentile(values, 50), std::nullopt, std::nullopt, {}};
    if (static_cast<int>(values.size()) >= BandSamples(68)) {
        v.lo68 = Percentile(values, 16);
        v.hi68 = Percentile(values, 84);
    }
    return v;
}

}  // namespace

// For 68 %, 2 / 0.32 = 6.25 rounds up to 7. The 1e-9 stops a quotient that rounding leaves a hair
// above a whole number from being raised to the next. The share must stay below 100.
int BandSamples(double share) { return static_cast<int>(std::ceil(2.0 / (1.0 - share / 100.0) - 1e-9)); }

double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    // A fractional index into the sorted values: for 10, 20, 30, 40 and p = 50 it is 1.5, so the
    // result is 20 + 0.5 * (30 - 20) = 25.
    const double at = p / 100.0 * static_cast<double>(values.size() - 1);
    const std::size_t below = static_cast<std::size_t>(std::floor(at));
    // At p = 100, or with a single value, there is no next element; the clamp keeps the index in
    // range.
    const std::size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (at - static_cast<double>(below)) * (values[above] - values[below]);
}

double SplitRhat(const std::vector<double>& chain)
{
    // Gelman et al., Bayesian Data Analysis, 3rd ed., 11.4, with the chain's halves as two chains
    const std::size_t n = chain.size() / 2;
    if (n < 2)
        return NAN;
    // With an odd count the middle draw belongs to neither half: 7 draws give n = 3, indices 0 to
    // 2 and 4 to 6.
    const double* halves[] = {chain.data(), chain.data() + chain.size() - n};
    const double within = 0.5 * (Variance(halves[0], n) + Variance(halves[1], n));
    const double a = Mean(halves[0], n), b = Mean(halves[1], n);
    const double between = static_cast<double>(n) * 0.5 * (a - b) * (a - b);  // n times the variance of 2 means
    // Avoids dividing by zero: a constant chain counts as mixed, while halves stuck at two
    // different values give infinity, which Summarise rejects.
    if (within == 0)
        return between == 0 ? 1.0 : INFINITY;
    // For draws 1, 2, 3, 4: within is 0.5, between is 4, pooled is 0.25 + 2 = 2.25, and the result
    // is sqrt(4.5), about 2.12.
    const double pooled = (static_cast<double>(n) - 1) / static_cast<double>(n) * within + between / static_cast<double>(n);
    return std::sqrt(pooled / within);
}

double EffectiveSamples(const std::vector<double>& chain)
{
    // BDA3 11.5: the autocorrelations summed in pairs while a pair's sum stays positive
    const std::size_t n = chain.size();
    if (n < 4)
        return NAN;
    const double m = Mean(chain.data(), n);
    const double variance = Variance(chain.data(), n);
    if (variance == 0)
        return static_cast<double>(n);
    // Reduces to the lag-t autocovariance over the variance. Each call walks the chain, so slowly
    // decaying correlations make the estimate costlier.
    auto rho = [&](std::size_t t) {
        double sum = 0;
        for (std::size_t i = 0; i + t < n; ++i)
            sum += (chain[i] - m) * (chain[i + t] - m);
        return 1.0 - (variance - sum / static_cast<double>(n)) / variance;
    };
    double total = 0;
    // Lags are taken as 1 and 2, 3 and 4, and so on. A pair that is not positive is dropped before
    // it is added, so for finite draws the total is never negative and the result never exceeds n.
    for (std::size_t t = 1; t + 1 < n; t += 2) {
        const double pair = rho(t) + rho(t + 1);
        if (pair <= 0)
            break;
        total += pair;
    }
    return static_cast<double>(n) / (1.0 + 2.0 * total);
}

double FilmThickness(const std::vector<double>& depth, const std::vector<double>& sld, double tolerance)
{
    const std::size_t n = sld.size();
    // n stands for "not found" in both searches.
    std::size_t top = n, back = n;
    for (std::size_t i = 0; i < n && top == n; ++i)
        if (std::fabs(sld[i] - sld.front()) > tolerance)
            top = i;
    for (std::size_t i = n; i-- > 0 && back == n;)
        if (std::fabs(sld[i] - sld.back()) > tolerance)
            back = i;
    // Besides the case of no edge, this guards the reads of top - 1 and back + 1 below.
    if (top == n || back == n || top == 0 || back == n - 1)
        return 0.0;
    // Depths 0, 10, 20, 30, 40 with SLDs 0, 0, 4, 2, 2 and tolerance 0.4 give top = back = 2,
    // hence 25 - 15 = 10. For a bare sharp step between the media both edges fall on the same
    // midpoint, giving 0.
    return 0.5 * (depth[back] + depth[back + 1]) - 0.5 * (depth[top - 1] + depth[top]);
}

std::vector<std::pair<std::string, double>> FittedLayerValues(const std::vector<KelvaneLayer>& layers)
{
    std::vector<std::pair<std::string, double>> out;
    for (std::size_t k = 0; k < layers.size(); ++k) {
        const KelvaneLayer& l = layers[k];
        const std::string name = "layer" + std::to_string(k + 1) + "_";
        // Equal bounds mean the quantity is held and is left out. The fixed order matters:
        // Summarise matches values across samples by position.
        for (const auto& [quantity, value, lower, upper] :
             {std::tuple{"thickness", l.Thickness, l.ThicknessLower, l.ThicknessUpper},
              std::tuple{"sld", l.SLD, l.SLDLower, l.SLDUpper},
              std::tuple{"roughness", l.Roughness, l.RoughnessLower, l.RoughnessUpper},
              std::tuple{"solvent", l.Solvent, l.SolventLower, l.SolventUpper}})
            if (lower < upper)
                out.emplace_back(name + quantity, value);
    }
    return out;
}

Uncertainty Summarise(const std::vector<double>& depth, const std::vector<Sample>& samples,
                      std::pair<double, double> meanRange)
{
    Uncertainty u;
    u.samples = static_cast<int>(samples.size());
    std::vector<std::vector<double>> profiles, curves;
    for (const Sample& s : samples) {
        profiles.push_back(s.sld);
        curves.push_back(s.fitR);
    }
    u.profile = BandsOf(profiles);
    u.curve = BandsOf(curves);
    // With no samples the diagnostic keeps its default, not converged.
    if (samples.empty())
        return u;

    // Dereferences the extremes, so the profiles must have at least one point.
    const auto [lowest, highest] = std::minmax_element(u.profile.median.begin(), u.profile.median.end());
    // One tolerance, a tenth of the median profile's span, serves all samples, so their
    // thicknesses are measured alike.
    u.thicknessTolerance = 0.1 * (*highest - *lowest);
    const double from = std::min(meanRange.first, meanRange.second), to = std::max(meanRange.first, meanRange.second);
    std::vector<double> chi, roughness, background, scale, thickness, meanSld;
    for (const Sample& s : samples) {
        chi.push_back(s.chi);
        roughness.push_back(s.roughness);
        background.push_back(s.background);
        if (s.scale)
            scale.push_back(*s.scale);
        thickness.push_back(FilmThickness(depth, s.sld, u.thicknessTolerance));
        double sum = 0;
        int count = 0;
        for (std::size_t i = 0; i < depth.size(); ++i)
            if (depth[i] >= from && depth[i] <= to) {
                sum += s.sld[i];
                ++count;
            }
        // The count depends only on the grid and the range, so a range holding no grid point gives
        // NaN for every sample, and a NaN median.
        meanSld.push_back(count ? sum / count : NAN);
    }
    u.parameters.push_back(IntervalOf("roughness", roughness));
    // A scale present in only some samples is not reported.
    if (scale.size() == samples.size())
        u.parameters.push_back(IntervalOf("scale", scale));
    u.parameters.push_back(IntervalOf("background", background));
    u.parameters.push_back(IntervalOf("thickness", thickness));
    u.parameters.push_back(IntervalOf("mean_sld", meanSld));
    // Must directly follow the mean_sld entry, which it reaches as the last element.
    u.parameters.back().range = {from, to};
    const std::size_t named = samples.front().values.size();
    // Names come from the first sample and values by index, so if the counts differ none of these
    // numbers is reported.
    const bool sameValues = std::all_of(samples.begin(), samples.end(), [&](const Sample& s) {
        return s.values.size() == named;
    });
    for (std::size_t k = 0; sameValues && k < named; ++k) {
        std::vector<double> values;
        for (const Sample& s : samples)
            values.push_back(s.values[k].second);
        u.parameters.push_back(IntervalOf(samples.front().values[k].first, values));
    }

    for (const auto& [name, chain] : {std::pair{"chi_square", &chi}, std::pair{"roughness", &roughness},
                                      std::pair{"thickness", &thickness}}) {
        u.diagnostic.splitRhat.emplace_back(name, SplitRhat(*chain));
        u.diagnostic.effectiveSamples.emplace_back(name, EffectiveSamples(*chain));
    }
    // A single undefined, infinite or too large R-hat is enough to fail; the effective sizes are
    // reported but not judged.
    u.diagnostic.converged = std::all_of(u.diagnostic.splitRhat.begin(), u.diagnostic.splitRhat.end(),
                                         [](const auto& r) { return std::isfinite(r.second) && r.second < kRhatLimit; });
    return u;
}

}  // namespace kelvane::fit
