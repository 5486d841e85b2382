#include "Guess.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

namespace kelvane::fit {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;

struct Medium {
    const char* name;
    double sld;
};
// What a beam commonly comes through, and what backs a film.
constexpr Medium kFronting[] = {{"air", 0.0}, {"silicon", 2.07}, {"quartz", 4.18}, {"sapphire", 5.75}};
constexpr Medium kBacking[] = {{"silicon", 2.07}, {"D2O", 6.36}, {"H2O", -0.56}, {"quartz", 4.18},
                               {"sapphire", 5.75}, {"air", 0.0}};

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

double CriticalEdge(const std::vector<double>& q, const std::vector<double>& r)
{
    const std::size_t n = r.size();
    const std::size_t span = std::min(n, std::max<std::size_t>(3, n / 4));
    const std::size_t top = std::max_element(r.begin(), r.begin() + span) - r.begin();
    const double level = Median(std::vector<double>(r.begin(), r.begin() + top + 1));
    for (std::size_t i = 2; i < n; ++i)
        if (r[i] < 0.5 * level)
            return i - 1 >= top && level > 0.5 ? std::sqrt(q[i] * q[i - 1]) : kNaN;
    return kNaN;
}

double FringeThickness(const std::vector<double>& q, const std::vector<double>& r, double qc)
{
    const double start = std::isfinite(qc) ? 1.3 * qc : q.front();
    std::vector<double> x, y;
    for (std::size_t i = 0; i < q.size(); ++i)
        if (q[i] > start && r[i] > 0) {
            x.push_back(q[i]);
            y.push_back(std::log(r[i] * std::pow(q[i], 4)));
        }
    const std::size_t m = x.size();
    if (m < 8)
        return kNaN;
    // the straight-line trend of ln(R Q^4), least squares
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < m; ++i) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    const double slope = (m * sxy - sx * sy) / (m * sxx - sx * sx);
    const double offset = (sy - slope * sx) / m;
    for (std::size_t i = 0; i < m; ++i)
        y[i] -= offset + slope * x[i];
    double best = kNaN, bestPower = -1;
    for (double d = 20.0; d < 2000.0; d += 1.0) {
        std::complex<double> sum = 0;
        for (std::size_t i = 0; i < m; ++i)
            sum += y[i] * std::polar(1.0, d * x[i]);
        if (std::norm(sum) > bestPower) {
            bestPower = std::norm(sum);
            best = d;
        }
    }
    return best;
}

}  // namespace

double CriticalQ(double superphaseSld, double substrateSld)
{
    const double delta = substrateSld - superphaseSld;
    return delta > 0 ? std::sqrt(16 * kPi * delta * 1e-6) : kNaN;
}

Guess GuessFromData(const std::vector<double>& q, const std::vector<double>& r)
{
    Guess g;
    g.criticalQ = q.size() >= 3 ? CriticalEdge(q, r) : kNaN;
    g.sldDifference = std::isfinite(g.criticalQ) ? g.criticalQ * g.criticalQ / (16 * kPi) * 1e6 : kNaN;
    g.fronting = "air";
    g.backing = "silicon";
    g.superphaseSld = 0.0;
    g.substrateSld = 2.07;
    if (std::isfinite(g.sldDifference)) {
        double nearest = std::numeric_limits<double>::infinity();
        for (const Medium& f : kFronting)
            for (const Medium& b : kBacking)
                if (b.sld > f.sld && std::fabs(b.sld - f.sld - g.sldDifference) < nearest) {
                    nearest = std::fabs(b.sld - f.sld - g.sldDifference);
                    g.fronting = f.name;
                    g.backing = b.name;
                    g.superphaseSld = f.sld;
                    g.substrateSld = b.sld;
                }
    }
    g.filmSld = g.superphaseSld != 0 ? g.superphaseSld : g.substrateSld;
    g.thickness = q.empty() ? kNaN : FringeThickness(q, r, g.criticalQ);
    g.filmLength = std::isfinite(g.thickness) ? 10.0 * std::ceil(1.1 * g.thickness / 10.0) : 100.0;
    const std::size_t tail = std::min(r.size(), std::max<std::size_t>(5, r.size() / 10));
    g.background = Median(std::vector<double>(r.end() - tail, r.end()));
    return g;
}

}  // namespace kelvane::fit
