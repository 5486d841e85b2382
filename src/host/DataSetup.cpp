#include "host/DataSetup.h"

#include "KelvaneSettings.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale>
#include <sstream>
#include <vector>

namespace kelvane {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;

// A sample geometry: the medium the beam comes through and the backing. A
// liquid backing's SLD is what its mixture makes it (H2O/D2O, buffers), so
// the data choose it within its range; a solid's is its table value.
struct Pair {
    const char* fronting;
    double frontingSld;
    const char* backing;
    double backingSld;
    double liquidLow = 0, liquidHigh = 0;  // a liquid's range; both 0 for a solid
    bool pureEnds = false;                  // the range's ends are pure liquids too (H2O and D2O)
};

// The geometries met in practice, the most common first: the beam through
// the solid onto a liquid, a film on a solid measured from air, a free
// liquid surface. SLDs in 1e-6/Å², computed with the periodictable package
// (X-rays at Cu K-alpha, 1.5418 Å) for the densities: air 0.0012, H2O
// 0.997, D2O 1.107, Si 2.329, quartz 2.648, fused silica 2.2, soda-lime
// glass 2.5, sapphire 3.98, GaAs 5.32, Au 19.32 g/cm³. Neutron water runs
// from H2O (-0.56) to D2O (6.36); X-ray water from 9.0 to 11.5 (salts,
// buffers and what the subphase holds).
constexpr Pair kNeutronPairs[] = {
    {"silicon", 2.07, "water", 6.36, -0.56, 6.36, true}, {"air", 0.0, "silicon", 2.07},
    {"air", 0.0, "water", 6.36, -0.56, 6.36, true},      {"quartz", 4.18, "water", 6.36, -0.56, 6.36, true},
    {"sapphire", 5.72, "water", 6.36, -0.56, 6.36, true}, {"air", 0.0, "quartz", 4.18},
    {"air", 0.0, "glass", 3.95},                   {"air", 0.0, "sapphire", 5.72},
};
constexpr Pair kXrayPairs[] = {
    {"air", 0.0, "water", 9.44, 9.0, 11.5}, {"air", 0.0, "silicon", 20.06}, {"air", 0.0, "fused silica", 18.87},
    {"air", 0.0, "glass", 21.44},          {"air", 0.0, "quartz", 22.71},  {"air", 0.0, "sapphire", 33.51},
    {"air", 0.0, "GaAs", 38.55},           {"air", 0.0, "gold", 124.82},
};
// Iterations times points times grid slices: about 3 minutes of fitting on
// two cores of a current machine.
constexpr double kWorkBudget = 1.2e10;
// A pure liquid is taken when it fits within this of the best mixture.
constexpr double kPureLiquidMargin = 0.1;
// A less common geometry is chosen only when its slab fits this much better.
constexpr double kCommonnessMargin = 0.3;
// Two slabs give the film's thickness when they fit this much better than one.
constexpr double kSecondSlabGain = 0.5;
// A liquid backing nearer 0 than this is held: the profile is handed out relative to it.
constexpr double kLeastFittedBacking = 0.1;
// The window beneath a free liquid surface, in Å.
constexpr double kLiquidSurfaceLength = 200.0;
// No common neutron pair differs by more than D2O from air; an edge beyond
// this is an X-ray one.
constexpr double kXrayEdgeStep = 7.5;
// Denser than any element's X-ray SLD (osmium about 150): Q must be in 1/nm.
constexpr double kNanometreEdgeStep = 160.0;
constexpr double kNanometreQ = 2.5;  // 1/Å; reflectivity is rarely measured so far
// Noise lifts a normalised plateau to 1.2 at most; R past this is in percent or counts.
constexpr double kPercentR = 2.0;
// The boxes' range: neutron SLDs of films lie between H2O's and those of the
// densest common films (nickel 9.4 aside); X-ray SLDs are never negative and
// reach about 140 for the heaviest metals.
constexpr double kNeutronRange[] = {-0.6, 8.0};
constexpr double kXrayRange[] = {0.0, 140.0};

// Where a sharp Fresnel edge has fallen to half: r = (k0 - k1) / (k0 + k1)
// with |r|^2 = 1/2 gives k1 / k0 = (1 - sqrt(1/2)) / (1 + sqrt(1/2)), so
// Q / Qc = 1 / sqrt(1 - (k1 / k0)^2).
const double kHalfEdge = 1.0 / std::sqrt(1.0 - std::pow((1.0 - std::sqrt(0.5)) / (1.0 + std::sqrt(0.5)), 2));

// The SLD step whose critical edge lies at q: Qc^2 = 16 pi (step).
double StepOfEdge(double q)
{
    return q * q / (16 * kPi) * 1e6;
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return kNaN;
    const std::size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + mid, v.end());
    if (v.size() % 2 == 1)
        return v[mid];
    const double upper = v[mid];
    return 0.5 * (upper + *std::max_element(v.begin(), v.begin() + mid));
}

// The first point, from low Q, where R falls below half the plateau's level
// (the median R up to the largest R of the first quarter), after at least
// two points on it. A sharp Fresnel edge falls to half at 1.015 Qc, so Qc
// is the geometric mean of that Q and the one before, over 1.015.
double CriticalEdge(const std::vector<double>& q, const std::vector<double>& r)
{
    const std::size_t n = r.size();
    const std::size_t span = std::min(n, std::max<std::size_t>(3, n / 4));
    const std::size_t top = std::max_element(r.begin(), r.begin() + span) - r.begin();
    const double level = Median(std::vector<double>(r.begin(), r.begin() + top + 1));
    for (std::size_t i = 2; i < n; ++i)
        if (r[i] < 0.5 * level)
            return i - 1 >= top && level > 0.5 ? std::sqrt(q[i] * q[i - 1]) / kHalfEdge : kNaN;
    return kNaN;
}

// One uniform layer of a guessed film.
struct Layer {
    double sld, d;
};

// |r|^2 of fronting | layers (from the top) | backing, every interface with
// the Névot-Croce roughness sigma; no layers: the bare interface.
double StackReflectivity(double q, double front, const Layer* layers, int n, double back, double sigma)
{
    using C = std::complex<double>;
    const double k0sq = q * q / 4;
    auto kz = [&](double sld) { return std::sqrt(C(k0sq - 4 * kPi * (sld - front) * 1e-6)); };
    C below = kz(back), x = 0.0;
    for (int j = n; j >= 0; --j) {  // interface j lies above layer j (layer n + 1: the backing)
        const C above = j == 0 ? C(q / 2) : kz(layers[j - 1].sld);
        const C r = (above - below) / (above + below) * std::exp(-2.0 * above * below * sigma * sigma);
        const C phase = j == n ? C(0.0) : std::exp(C(0, 2) * below * layers[j].d);
        x = (r + x * phase) / (1.0 + r * x * phase);
        below = above;
    }
    return std::norm(x);
}

struct Curve {
    std::vector<double> q, logR, weight;  // weight: 1 / (relative error)^2, the error at least 2 %
    std::vector<double> sigmaQ;           // the resolution's standard deviation at each point
    double background = 0;
};

// Gauss-Hermite nodes and weights of a standard normal, five points.
constexpr double kNodes[] = {-2.8569700138728056, -1.3556261799742659, 0.0, 1.3556261799742659, 2.8569700138728056};
constexpr double kWeights[] = {0.011257411327720691, 0.22207592200561266, 0.5333333333333333, 0.22207592200561266,
                               0.011257411327720691};

struct SlabFit {
    double misfit = std::numeric_limits<double>::infinity();
    double d = 0, sld = 0, sigma = 0;
    double backing = 0;  // the backing's SLD it was fitted with
};

// Mean squared log residual in errors, the scale fitted within 0.7 .. 1.3.
double Misfit(const Curve& c, double front, const Layer* layers, int n, double back, double sigma)
{
    static thread_local std::vector<double> model;
    model.resize(c.q.size());
    double sum = 0, sumW = 0;
    for (std::size_t i = 0; i < c.q.size(); ++i) {
        model[i] = 0;
        for (int k = 0; k < 5; ++k)
            model[i] += kWeights[k] * StackReflectivity(std::fabs(c.q[i] + kNodes[k] * c.sigmaQ[i]), front, layers, n,
                                                        back, sigma);
        sum += c.weight[i] * (c.logR[i] - std::log(model[i] + c.background));
        sumW += c.weight[i];
    }
    const double scale = std::exp(std::clamp(sum / sumW, std::log(0.7), std::log(1.3)));
    double misfit = 0;
    for (std::size_t i = 0; i < c.q.size(); ++i) {
        const double e = c.logR[i] - std::log(scale * model[i] + c.background);
        misfit += c.weight[i] * e * e;
    }
    return misfit / c.q.size();
}

// Thicknesses whose fringes ln(R Q^4) shows most strongly: the largest
// amplitudes of its Fourier series, each point used only where the data
// sample that period with four points or more.
std::vector<double> FringeThicknesses(const Curve& c, double qStart)
{
    std::vector<double> x, y, width;
    for (std::size_t i = 0; i < c.q.size(); ++i)
        if (c.q[i] > qStart) {
            x.push_back(c.q[i]);
            y.push_back(c.logR[i] + 4 * std::log(c.q[i]));
        }
    const std::size_t m = x.size();
    if (m < 8)
        return {};
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < m; ++i) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    const double slope = (m * sxy - sx * sy) / (m * sxx - sx * sx);
    const double offset = (sy - slope * sx) / m;
    for (std::size_t i = 0; i < m; ++i) {
        y[i] -= offset + slope * x[i];
        width.push_back(0.5 * (x[std::min(i + 1, m - 1)] - x[i == 0 ? 0 : i - 1]));
    }
    std::vector<std::pair<double, double>> spectrum;  // (d, amplitude)
    for (double d = 20.0; d <= 3000.0; d *= 1.0025) {  // finer than a peak of the longest span
        std::complex<double> sum = 0;
        double span = 0;
        for (std::size_t i = 0; i < m; ++i)
            if (width[i] * d < kPi / 2) {
                sum += width[i] * y[i] * std::polar(1.0, d * x[i]);
                span += width[i];
            }
        spectrum.emplace_back(d, span * d >= 2 * 2 * kPi ? std::abs(sum) / span : 0.0);  // two periods at least
    }
    std::vector<std::pair<double, double>> peaks;
    for (std::size_t i = 1; i + 1 < spectrum.size(); ++i)
        if (spectrum[i].second > 0 && spectrum[i].second >= spectrum[i - 1].second &&
            spectrum[i].second >= spectrum[i + 1].second)
            peaks.emplace_back(spectrum[i].second, spectrum[i].first);
    std::sort(peaks.rbegin(), peaks.rend());
    std::vector<double> out;  // the six strongest, each 10 % away from the stronger ones
    for (const auto& [amplitude, d] : peaks)
        if (out.size() < 6 && std::none_of(out.begin(), out.end(), [d = d](double o) { return std::fabs(d - o) < 0.1 * o; }))
            out.push_back(d);
    return out;
}

// The thicknesses a slab is tried at: fixed ones from 5 to 2560 Å and,
// within 3 %, those the fringes suggest.
std::vector<double> TrialThicknesses(const std::vector<double>& fringes)
{
    std::vector<double> out = {5, 10, 15, 20, 30, 40, 60, 80, 120, 160, 240, 320, 480, 640, 960, 1280, 1920, 2560};
    for (double f : fringes)
        for (double k : {0.97, 1.0, 1.03})
            out.push_back(f * k);
    return out;
}

constexpr int kSldLevels = 16;  // of the coarse grids, over the boxes' range

// The best uniform slab between the two media: a coarse grid of
// thicknesses, SLDs within the range and two roughnesses, then a finer one
// around its best.
SlabFit FitSlab(const Curve& c, double front, double back, const std::vector<double>& thicknesses, double lower,
                double upper)
{
    const double step = (upper - lower) / kSldLevels;
    SlabFit best;
    auto tryAt = [&](double d, double sld) {
        for (double sigma : {3.0, 8.0}) {
            const Layer slab{sld, d};
            const double e = Misfit(c, front, &slab, 1, back, sigma);
            if (e < best.misfit)
                best = {e, d, sld, sigma, back};
        }
    };
    for (double d : thicknesses)
        for (int j = 0; j < kSldLevels; ++j)
            tryAt(d, lower + step * (j + 0.5));
    const SlabFit coarse = best;
    for (int k = -6; k <= 6; ++k)
        for (int j = -3; j <= 3; ++j)
            tryAt(coarse.d * (1 + 0.015 * k), std::clamp(coarse.sld + step * j / 4.0, lower, upper));
    return best;
}

struct StackFit {
    double misfit = std::numeric_limits<double>::infinity();
    Layer layers[2] = {};
    double sigma = 0, backing = 0;
    double Thickness() const { return layers[0].d + layers[1].d; }
};

// Two uniform slabs, for a film of two contrasts (a metal under a lipid
// layer, an oxide under a polymer) of which one slab follows the stronger
// only: a second slab beside the best single one, above or below it, on the
// coarse grid; then each slab refined in turn, and the backing within the
// width of the liquid's candidates (the edge alone places it to a few
// tenths; a fit of the fringes, finer).
StackFit FitTwoSlabs(const Curve& c, double front, const SlabFit& one, const std::vector<double>& thicknesses,
                     double lower, double upper, double backLow, double backHigh)
{
    const double step = (upper - lower) / kSldLevels;
    StackFit best;
    auto tryStack = [&](Layer a, Layer b, double sigma, double back) {
        const Layer layers[2] = {a, b};
        const double e = Misfit(c, front, layers, 2, back, sigma);
        if (e < best.misfit)
            best = {e, {a, b}, sigma, back};
    };
    const Layer first{one.sld, one.d};
    for (double d : thicknesses)
        for (int j = 0; j < kSldLevels; ++j) {
            const Layer second{lower + step * (j + 0.5), d};
            tryStack(second, first, one.sigma, one.backing);
            tryStack(first, second, one.sigma, one.backing);
        }
    for (int round = 0; round < 2; ++round) {
        for (int which = 0; which < 2; ++which) {
            const StackFit start = best;
            for (int k = -6; k <= 6; ++k)
                for (int j = -3; j <= 3; ++j)
                    for (double sigma : {3.0, 8.0}) {
                        Layer l[2] = {start.layers[0], start.layers[1]};
                        l[which] = {std::clamp(l[which].sld + step * j / 4.0, lower, upper), l[which].d * (1 + 0.015 * k)};
                        tryStack(l[0], l[1], sigma, start.backing);
                    }
        }
        const StackFit start = best;
        for (int k = -10; k <= 10; ++k) {
            const double back = start.backing + (backHigh - backLow) / 40 * k;
            if (back >= backLow && back <= backHigh)
                tryStack(start.layers[0], start.layers[1], start.sigma, back);
        }
    }
    return best;
}

void CopyName(char (&to)[24], const char* from)
{
    std::strncpy(to, from, sizeof to - 1);
    to[sizeof to - 1] = '\0';
}

}  // namespace

std::string GuessSetup(const double* q, const double* r, const double* dr, const double* dq, int count, int probe,
                       KelvaneSetup& out)
{
    const uint32_t size = out.Size;
    out = KelvaneSetup{};
    out.Size = size;
    if (q == nullptr || r == nullptr || dr == nullptr)
        return "the Q, R and dR arrays must not be null";
    if (count < 3)
        return "a curve of " + std::to_string(count) + " points; the set-up needs at least 3";
    if (probe < KELVANE_PROBE_UNKNOWN || probe > KELVANE_PROBE_XRAY)
        return "the probe is " + std::to_string(probe) + "; give -1 (decide), 0 (neutrons) or 1 (X-rays)";
    for (int i = 0; i < count; ++i)
        if (!(std::isfinite(q[i]) && q[i] > 0 && std::isfinite(r[i]) && r[i] > 0 && std::isfinite(dr[i]) &&
              dr[i] > 0) ||
            (i > 0 && q[i] < q[i - 1])) {
            std::ostringstream why;
            why.imbue(std::locale::classic());
            why << "point " << i << " (Q " << q[i] << ", R " << r[i] << ", dR " << dr[i]
                << ") cannot be read: Q, R and dR must be finite and above 0, Q ascending";
            return why.str();
        }
    const std::vector<double> qs(q, q + count), rs(r, r + count);

    out.CriticalQ = CriticalEdge(qs, rs);
    out.EdgeSeen = std::isfinite(out.CriticalQ) ? 1 : 0;
    const double edgeStep = out.EdgeSeen ? StepOfEdge(out.CriticalQ) : kNaN;
    const double noEdgeStep = StepOfEdge(qs.front());  // the largest step whose edge the data do not show
    out.QLooksNanometre = (out.EdgeSeen && edgeStep > kNanometreEdgeStep) || qs.back() > kNanometreQ ? 1 : 0;
    out.RLooksPercent = *std::max_element(rs.begin(), rs.end()) > kPercentR ? 1 : 0;
    out.ProbeFromData = probe == KELVANE_PROBE_UNKNOWN ? 1 : 0;
    out.Probe = probe != KELVANE_PROBE_UNKNOWN ? probe
                : out.EdgeSeen && edgeStep > kXrayEdgeStep ? KELVANE_PROBE_XRAY
                                                           : KELVANE_PROBE_NEUTRON;
    const bool xray = out.Probe == KELVANE_PROBE_XRAY;
    out.ResolutionPercent = xray ? 0.0 : 5.0;

    const std::size_t tail = std::min<std::size_t>(count, std::max(5, count / 10));
    out.Background = Median(std::vector<double>(rs.end() - tail, rs.end()));

    // Every point weighs by its relative error (at least 2 %: no few points
    // decide); long curves are thinned to about 150 points for speed.
    Curve c;
    const int stride = std::max(1, (count + 149) / 150);
    for (int i = 0; i < count; i += stride) {
        c.q.push_back(q[i]);
        c.logR.push_back(std::log(r[i]));
        const double rel = std::max(dr[i] / r[i], 0.02);
        c.weight.push_back(1.0 / (rel * rel));
        // the library's dQ is two standard deviations; without one, the resolution assumed
        c.sigmaQ.push_back(dq != nullptr ? std::max(0.0, dq[i]) / 2 : out.ResolutionPercent / 100 * q[i] / 2.3548200450309493);
    }
    c.background = 0.5 * out.Background;

    const Pair* table = xray ? kXrayPairs : kNeutronPairs;
    const std::size_t pairs = xray ? std::size(kXrayPairs) : std::size(kNeutronPairs);
    // The SLD step: from the edge; without one, that of the bare interface
    // whose reflectivity best follows the lowest-Q points (its sign tells a
    // backing lighter than the fronting medium from one whose edge lies below
    // the data).
    if (out.EdgeSeen) {
        out.SldDifference = edgeStep;
    } else {
        Curve low;
        for (std::size_t i = 0; i < c.q.size() && (c.q[i] < std::max(2.5 * c.q[0], 0.03) || low.q.size() < 5); ++i) {
            low.q.push_back(c.q[i]);
            low.logR.push_back(c.logR[i]);
            low.weight.push_back(c.weight[i]);
            low.sigmaQ.push_back(c.sigmaQ[i]);
        }
        low.background = c.background;
        double bestStep = 0, bestMisfit = std::numeric_limits<double>::infinity();
        for (double step = -10.0; step <= 10.0; step += 0.02) {
            if (step >= noEdgeStep)
                continue;  // its edge would show in the data
            const double e = Misfit(low, 0.0, nullptr, 0, step, 3.0);
            if (e < bestMisfit) {
                bestMisfit = e;
                bestStep = step;
            }
        }
        out.SldDifference = bestStep;
    }
    // Candidates: the pairs whose step can give the data's edge (a thick
    // dense film shows its own, so a lighter backing too) or, without one,
    // whose edge lies below the data; a liquid backing at the SLDs its range
    // allows there. A slab fitted between each pair's media decides.
    const double qStart = out.EdgeSeen ? 1.3 * out.CriticalQ : qs.front();
    const std::vector<double> thicknesses = TrialThicknesses(FringeThicknesses(c, qStart));
    const double* range = xray ? kXrayRange : kNeutronRange;
    const double tolerance = std::max(0.35, 0.12 * std::fabs(out.SldDifference));
    struct Tried {
        const Pair* pair;
        SlabFit fit;
        double backLow, backHigh;  // the backings tried
    };
    std::vector<Tried> tried;
    for (std::size_t i = 0; i < pairs; ++i) {
        const Pair& p = table[i];
        std::vector<double> backings;
        if (p.liquidLow != p.liquidHigh) {
            const double low = p.liquidLow, high = out.EdgeSeen ? p.liquidHigh : std::min(p.liquidHigh, p.frontingSld + noEdgeStep);
            // An X-ray edge is the liquid's own (what floats on it is far thinner
            // than the edge resolves); a slab, dense where a monolayer's heads
            // are, would take a denser liquid.
            const bool edgeIsLiquid = xray && out.EdgeSeen;
            for (int k = edgeIsLiquid ? 3 : 0; k <= (edgeIsLiquid ? 3 : 6); ++k) {
                const double b = out.EdgeSeen ? p.frontingSld + out.SldDifference * (0.91 + 0.03 * k)
                                              : low + (high - low) * k / 6.0;
                if (b >= low && b <= p.liquidHigh && (out.EdgeSeen || b <= high))
                    backings.push_back(b);
            }
            // the pure liquids (the table's value, and the range's ends: H2O and D2O)
            std::vector<double> pures = {p.backingSld};
            if (p.pureEnds)
                pures.insert(pures.end(), {p.liquidLow, p.liquidHigh});
            for (double pure : pures)
                if (!backings.empty() && pure >= std::min(backings.front(), backings.back()) - 0.2 &&
                    pure <= std::max(backings.front(), backings.back()) + 0.2 && pure <= p.liquidHigh &&
                    (out.EdgeSeen || pure <= high))
                    backings.push_back(pure);
        } else {
            const double step = p.backingSld - p.frontingSld;
            const bool fits = out.EdgeSeen ? step > 0 && step <= out.SldDifference + tolerance : step <= noEdgeStep;
            if (fits)
                backings.push_back(p.backingSld);
        }
        SlabFit best, pure;
        for (double b : backings) {
            const double lo = std::min({range[0], p.frontingSld, b});
            const double hi = std::max({range[1], p.frontingSld, b});
            SlabFit f = FitSlab(c, p.frontingSld, b, thicknesses, lo, hi);
            f.backing = b;
            if (f.misfit < best.misfit)
                best = f;
            if ((b == p.backingSld || (p.pureEnds && (b == p.liquidLow || b == p.liquidHigh))) && f.misfit < pure.misfit)
                pure = f;
        }
        if (pure.misfit <= (1 + kPureLiquidMargin) * best.misfit)
            best = pure;  // a pure liquid rather than a mixture the edge only nearly tells apart
        if (std::isfinite(best.misfit))
            tried.push_back({&p, best, *std::min_element(backings.begin(), backings.end()),
                             *std::max_element(backings.begin(), backings.end())});
    }
    if (tried.empty())  // no pair of the table can give these data: the most common one
        tried.push_back({&table[0], FitSlab(c, table[0].frontingSld, table[0].backingSld, thicknesses, range[0], range[1]),
                         table[0].backingSld, table[0].backingSld});
    double lowest = std::numeric_limits<double>::infinity();
    for (const Tried& t : tried)
        lowest = std::min(lowest, t.fit.misfit);
    const Tried* pick = &tried.front();
    for (const Tried& t : tried)
        if (t.fit.misfit <= (1 + kCommonnessMargin) * lowest) {
            pick = &t;  // the most common geometry that fits about as well as any
            break;
        }
    double next = std::numeric_limits<double>::infinity();
    for (const Tried& t : tried)
        if (&t != pick)
            next = std::min(next, t.fit.misfit);
    const Pair* chosen = pick->pair;
    const SlabFit slab = pick->fit;
    const double lower = std::min({range[0], chosen->frontingSld, slab.backing});
    const double upper = std::max({range[1], chosen->frontingSld, slab.backing});
    const StackFit two =
        FitTwoSlabs(c, chosen->frontingSld, slab, thicknesses, lower, upper, pick->backLow, pick->backHigh);
    const bool twoSlabs = two.misfit < kSecondSlabGain * slab.misfit;
    const double backing = twoSlabs ? two.backing : slab.backing;
    const double misfit = twoSlabs ? two.misfit : slab.misfit;
    CopyName(out.Fronting, chosen->fronting);
    const bool liquid = chosen->liquidLow != chosen->liquidHigh;
    CopyName(out.Backing, !liquid || xray   ? chosen->backing
                          : backing > 6.0   ? "D2O"
                          : backing < -0.3  ? "H2O"
                                            : "H2O/D2O mixture");
    out.SuperphaseSLD = chosen->frontingSld;
    out.SubstrateSLD = std::round(backing * 1000) / 1000;
    // A neutron liquid seen at its edge is refined by the fit, over the
    // candidates' span and a little past the value (a table's SLD is good to
    // a few per cent), clear of 0: the edge, coarsely sampled and smeared,
    // places it to a few tenths, and fringes' contrast turns on hundredths.
    // Without an edge the backing's level trades with the film's and the
    // scale; an X-ray liquid's edge is its own SLD (in seeds of the
    // monolayer, a fitted one traded against the film's density and ended
    // three times worse in one of four); a solid's is its table's.
    out.SubstrateLower = out.SubstrateUpper = out.SubstrateSLD;
    if (liquid && !xray && out.EdgeSeen && std::fabs(out.SubstrateSLD) >= kLeastFittedBacking) {
        const double v = out.SubstrateSLD, margin = 0.02 * std::fabs(v) + 0.05;
        out.SubstrateLower = std::min(pick->backLow, v) - margin;
        out.SubstrateUpper = std::max(pick->backHigh, v) + margin;
        if (v > 0)
            out.SubstrateLower = std::max(out.SubstrateLower, 0.1 * v);
        else
            out.SubstrateUpper = std::min(out.SubstrateUpper, 0.1 * v);
    }
    out.MediaConfidence = std::isfinite(next) ? std::clamp(1.0 - slab.misfit / next, 0.0, 1.0) : 1.0;
    const double bare = Misfit(c, chosen->frontingSld, nullptr, 0, backing, slab.sigma);
    out.FilmConfidence = std::clamp(1.0 - misfit / bare, 0.0, 1.0);
    out.SlabSLD = slab.sld;
    const bool film = out.FilmConfidence >= 0.05;
    const double thickness = twoSlabs ? two.Thickness() : slab.d;
    out.Thickness = film ? thickness : kNaN;
    out.FilmLength = film ? std::max(50.0, 10.0 * std::ceil(1.1 * thickness / 10.0)) : 100.0;
    // At a free liquid surface a slab sees the monolayer only; what lies
    // beneath it (adsorbed proteins, polymers, ions) shows in the fit alone,
    // and a longer window costs boxes at the liquid's level, not the fit.
    const bool liquidSurface = liquid && chosen->frontingSld == 0;
    if (liquidSurface)
        out.FilmLength = std::max(out.FilmLength, kLiquidSurfaceLength);

    // The boxes start at the slab's level when it stands clear of 0 (their
    // moves are in its unit), else at the denser-looking medium, as before.
    const double scale = std::max(std::fabs(out.SuperphaseSLD), std::fabs(out.SubstrateSLD));
    // Beneath a monolayer, the liquid: there the boxes start at its level, and
    // the search builds the film at the top instead of filling the window
    // with a light layer that puts the surface at its bottom.
    out.FilmSLD = liquidSurface && std::fabs(out.SubstrateSLD) >= 0.3 * scale ? out.SubstrateSLD
                  : film && std::fabs(slab.sld) >= 0.3 * scale              ? slab.sld
                  : out.SuperphaseSLD != 0                                  ? out.SuperphaseSLD
                                                                            : out.SubstrateSLD;
    out.BoxSldLower = lower;
    out.BoxSldUpper = upper;
    if (!(out.FilmSLD > lower && out.FilmSLD < upper))
        out.FilmSLD = 0.5 * (lower + upper);

    SizeToFilm(out.FilmLength, qs.back(), count, out);
    return {};
}

bool FittedBacking(const KelvaneSetup& g, bool several, double& lower, double& upper)
{
    if (g.SubstrateLower < g.SubstrateUpper) {
        lower = g.SubstrateLower;
        upper = g.SubstrateUpper;
        return true;
    }
    // Without an edge a liquid's level trades with the film's and the scale;
    // other contrasts of the sample pin the film, so only then is it refined.
    const std::string backing(g.Backing, strnlen(g.Backing, sizeof g.Backing));
    const bool liquid = backing.find("H2O") != std::string::npos || backing.find("D2O") != std::string::npos;
    const double v = g.SubstrateSLD;
    if (!several || !liquid || g.Probe == KELVANE_PROBE_XRAY || std::fabs(v) < kLeastFittedBacking)
        return false;
    constexpr double kSpan = 0.25;
    lower = v > 0 ? std::max(v - kSpan, 0.1 * v) : v - kSpan;
    upper = v > 0 ? v + kSpan : std::min(v + kSpan, 0.1 * v);
    return true;
}

void HoldInBoxRange(double& lower, double& upper, double superphaseSld, double substrateSld, double filmSld)
{
    const double span = upper - lower, low = lower, high = upper;
    for (double v : {superphaseSld, substrateSld, filmSld}) {
        const bool start = v == filmSld;
        if (v < low || (start && v == low))
            lower = std::min(lower, v - 0.1 * span);
        if (v > high || (start && v == high))
            upper = std::max(upper, v + 0.1 * span);
    }
}

void SizeToFilm(double filmLength, double qMax, int count, KelvaneSetup& out)
{
    // Boxes of about pi / (2 Qmax), a quarter of the smallest length the
    // data resolve; grid slices with kz dz <= 0.3 rad at the largest Q (the
    // interfaces' roughness, some Å, is then still sliced finely enough).
    const double width = kPi / (2 * qMax);
    out.BoxCount = static_cast<int>(std::clamp(std::round(filmLength / width), 30.0, 80.0));
    out.PointsPerLengthUnit = static_cast<int>(std::clamp(std::ceil(qMax / 2 / 0.3), 1.0, 4.0));
    // 500 iterations a box, within a work budget (points times grid slices
    // per iteration) that keeps a thick film's fit to minutes on two cores
    const double slices = (filmLength + KELVANE_GRID_MARGIN) * out.PointsPerLengthUnit;
    const double budget = kWorkBudget / (static_cast<double>(count) * slices);
    out.Iterations =
        static_cast<int>(std::clamp(std::min(std::max(500.0 * out.BoxCount, 20000.0), budget), 10000.0, 80000.0));
}

}  // namespace kelvane
