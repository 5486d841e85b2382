#pragma once
// What a sampled posterior says of the fit: the median profile and curve with
// their 68 % and 95 % bands, every fitted number's median and 68 % interval,
// and how well the chain has mixed. The rules are those of the Python
// package's ensembles and samples, so that the tool's and the package's
// figures mean the same.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KelvaneMeasurement.h"

namespace kelvane::fit {

// One kept state of the chain.
struct Sample {
    double chi = 0, roughness = 0, background = 0;
    std::optional<double> scale;  // when the scale is fitted
    std::vector<double> sld;      // at each depth of the profile grid
    std::vector<double> fitR;     // at each point of the window
    // further fitted numbers by name: the known layers' (FittedLayerValues) and
    // the further measurements' scales, backgrounds and backings
    std::vector<std::pair<std::string, double>> values;
};

// The central bands at each point; a band is empty when the samples are too
// few for it (fewer than BandSamples(share)).
struct Bands {
    std::vector<double> median, lo68, hi68, lo95, hi95;
};

struct Interval {
    std::string name;
    double median = 0;
    std::optional<double> lo68, hi68;
    std::vector<double> range;  // the depths a mean is over, when it is one
};

struct Diagnostic {
    std::string rule;
    std::vector<std::pair<std::string, double>> splitRhat, effectiveSamples;
    bool converged = false;
};

struct Uncertainty {
    int samples = 0, thin = 0;
    long long burnIn = 0;  // the fit's iterations before the chain
    double lambda = 0;     // the smoothness prior's
    Bands profile, curve;
    std::vector<Interval> parameters;
    double thicknessTolerance = 0;
    Diagnostic diagnostic;
};

// A chain has converged when every split R-hat it is judged by is below this.
constexpr double kRhatLimit = 1.05;

// The fewest samples for a central band of `share` %: 2 / (1 - share), so that at
// least one is expected beyond each of its edges (7 for 68 %, 40 for 95 %).
int BandSamples(double share);

// The `p`-th percentile of `values` by linear interpolation between order statistics.
double Percentile(std::vector<double> values, double p);

// Split R-hat of one chain cut in halves (nan for fewer than 4 draws).
double SplitRhat(const std::vector<double>& chain);
// Effective sample size of one chain by Geyer's initial positive sequence.
double EffectiveSamples(const std::vector<double>& chain);

// Total film thickness of a profile: between the first depth where it leaves the
// superphase's SLD and the last where it differs from the substrate's by more than
// `tolerance`, each edge halfway between grid points; 0 when no film stands out.
double FilmThickness(const std::vector<double>& depth, const std::vector<double>& sld, double tolerance);

// Each fitted value of the known layers (a range given for it), named
// layer<k>_thickness, _sld, _roughness or _solvent, k from 1 in their order.
std::vector<std::pair<std::string, double>> FittedLayerValues(const std::vector<KelvaneLayer>& layers);

// Everything above of the chain's samples; `meanRange` is the depths of the mean SLD.
Uncertainty Summarise(const std::vector<double>& depth, const std::vector<Sample>& samples,
                      std::pair<double, double> meanRange);

}  // namespace kelvane::fit
