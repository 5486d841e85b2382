/*
 * Turns the fit settings into the arrays the reflectivity kernels read. Setup copies the scalar
 * settings, then QSpread cuts the data window, places the resolution samples and lays out the fine
 * output grid, each stored as sin(theta) and its square. Setup has to succeed before a curve is
 * scored, and Prepare then loads one parameter set's profile, scale and background for each
 * scoring. Fast scoring is optional and is built from the window that Setup left.
 */
#include "refl/ReflCalc.h"

#include "profile/ParameterSet.h"

#include <cmath>
#include <vector>

#include "common/Threads.h"
#include "refl/FastScoring.h"

namespace kelvane {

namespace {
constexpr double kFourPi = 12.566370614359172;
constexpr double kTwoPi = 6.283185307179586;

// Offsets of resolution samples 1..12 in units of dQ, alternating above and
// below the point; sample 0 is the point itself.
constexpr double kSampleOffset[ReflCalc::kSamplesPerPoint] = {0.0,  1.2, -1.2, 1.0, -1.0, 0.8, -0.8,
                                                              0.6, -0.6, 0.4, -0.4, 0.2, -0.2};
constexpr char kQSpreadMessage[] = "Error in QSpread please contact the author - the program will now crash :(";
}  // namespace

// Both are defined here, where FastScoring is a complete type; the header only forward-declares
// it, and the unique_ptr member needs the full type to delete it.
ReflCalc::ReflCalc() = default;
ReflCalc::~ReflCalc() = default;

bool ReflCalc::Setup(const FitSettings& s)
{
    m_setupError.clear();
    // The fast scorer was built for the angles and wave number of the previous window, so
    // EnableFastScoring must be called again after each Setup.
    m_fast.reset();
    m_wavelength = s.Wavelength;
    m_waveNumber = kTwoPi / s.Wavelength;
    m_qSpreadFraction = static_cast<float>(s.QSpreadPercent / 100.0);
    m_normFactor = 1.0f;
    m_objectiveFunction = s.ObjectiveFunction;
    m_normalizeToFirstPoint = s.NormalizeToFirstPoint;
    m_fitNormFactor = s.FitNormFactor;
    m_imposePositivity = s.ImposePositivity != 0;
    m_threadCount = KernelThreadCount();
    SetDefaultTeamSize(m_threadCount);
    return QSpread(s);
}

void ReflCalc::Prepare(const CParameterSet& set, CEDP& edp)
{
    // The curve is later scaled from these members and not from the set, so they must be refreshed
    // whenever another set is scored.
    m_normFactor = set.GetNormFactor();
    m_background = set.GetBackground();
    edp.Build(set);
}

void ReflCalc::SetThreadCount(int threads)
{
    m_threadCount = threads < 1 ? 1 : threads;
    if (m_fast)
        m_fast->SetThreadCount(m_threadCount);
}

bool ReflCalc::EnableFastScoring(const CEDP& edp)
{
    // Built in a local first, so a failed setup leaves m_fast as it was.
    auto fast = std::make_unique<FastScoring>();
    if (!fast->Setup(edp.PointCount(), ObjectiveSin(), ObjectiveSin2(), ObjectiveAngleCount(), m_waveNumber))
        return false;
    fast->SetThreadCount(m_threadCount);
    m_fast = std::move(fast);
    return true;
}

bool ReflCalc::QSpread(const FitSettings& s)
{
    // The cuts count points dropped at each end: 200 points with LowQCut 10 and HighQCut 5 leave
    // 185, host indices 10 to 194.
    const long window = static_cast<long>(s.DataCount) - s.HighQCut - s.LowQCut;
    if (s.LowQCut < 0 || s.HighQCut < 0 || window < 1) {
        m_setupError = "the data window holds no point";
        return false;
    }
    const int n = static_cast<int>(window);
    m_dataCount = n;
    const std::size_t samples = static_cast<std::size_t>(kSamplesPerPoint) * n;
    const bool haveQErr = s.QErrors != nullptr;
    if (!m_dataQ.Allocate(n) || !m_dataRefl.Allocate(n) || (haveQErr && !m_dataQErr.Allocate(n)) ||
        !m_dataReflErr.Allocate(n) || !m_dataSin.Allocate(n) || !m_dataSin2.Allocate(n) ||
        !m_sampleSin.Allocate(samples) || !m_sampleSin2.Allocate(samples) || !m_calcRefl.Allocate(n) ||
        !m_lastCurve.Allocate(n) || !m_keptCurve.Allocate(n) ||
        !m_sampleRefl.Allocate(samples)) {
        m_setupError = "out of memory for the data window";
        return false;
    }
    // SmearingActive tests the size of this array, so Q errors from an earlier Setup must not
    // linger.
    if (!haveQErr)
        m_dataQErr.Release();

    const double lambda = m_wavelength;
    for (int i = 0; i < n; ++i) {
        const int h = s.LowQCut + i;
        m_dataQ[i] = s.QValues[h];
        m_dataRefl[i] = s.ReflValues[h];
        m_dataReflErr[i] = s.ReflErrors[h];
        if (haveQErr)
            m_dataQErr[i] = s.QErrors[h];
        // With a wavelength of 1.54 and Q = 0.1 this gives 0.154 / 12.566 = 0.01225.
        m_dataSin[i] = (m_dataQ[i] * lambda) / kFourPi;
    }

    // Resolution samples. With per-point dQ they sit at Q +- a dQ; without,
    // at (1 +- a f) sin(theta) for the relative resolution f (not used for
    // smearing then, but kept defined).
    const double u = lambda / kFourPi;
    const double f = m_qSpreadFraction;
    int badPoint = -1;
    for (int i = 0; i < n; ++i) {
        // The samples of one point lie side by side, so those of point 2 start at index 26.
        double* out = &m_sampleSin[static_cast<std::size_t>(kSamplesPerPoint) * i];
        out[0] = m_dataSin[i];
        if (haveQErr) {
            // Q and dQ are rounded to float here while sample 0 keeps the double value. For Q =
            // 0.1 and dQ = 0.002, sample 1 sits at Q = 0.1024.
            const double q = static_cast<float>(m_dataQ[i]);
            const double dq = static_cast<float>(m_dataQErr[i]);
            for (int k = 1; k < kSamplesPerPoint; ++k)
                out[k] = (q + kSampleOffset[k] * dq) * u;
        } else {
            for (int k = 1; k < kSamplesPerPoint; ++k)
                out[k] = (1.0 + kSampleOffset[k] * f) * m_dataSin[i];
        }
        if (out[1] < 0.0 && badPoint < 0)
            badPoint = i;
    }
    if (badPoint >= 0) {
        m_setupError = std::string(kQSpreadMessage) + " (window point " + std::to_string(badPoint) + ")";
        return false;
    }

    // Fine output grid from the first to 10 % past the last host point, in
    // 150ths of the range, merged with the window's own Q values. Sized from
    // the data; data without an increasing range gives an empty grid.
    const double qmin = s.QValues[0];
    const double qmax = s.QValues[s.DataCount - 1];
    // This is qmax + 0.1 (qmax - qmin): for 0.01 to 0.31 the step is 0.002 and the grid ends near
    // 0.34, 165 steps on.
    const double qend = qmax * 1.1 - 0.1 * qmin;
    const double step = (qmax - qmin) / 150;
    std::vector<double> grid;
    // A single point or equal ends give step 0, and a NaN fails the comparison, so both skip the
    // merge.
    if (std::isfinite(qend) && std::isfinite(qmin) && step > 0.0 && !(qend < qmin)) {
        grid.reserve(170 + static_cast<std::size_t>(n));
        // Repeated addition drifts by far less than one step over ~166 steps,
        // so this bound is never met by data with an increasing range.
        const std::size_t limit = 2 * (170 + static_cast<std::size_t>(n));
        double q = qmin;
        int j = 0;
        while (grid.size() < limit) {
            // A window point that falls exactly on a grid value is stored once and uses up both.
            if (j < n && m_dataQ[j] == q) {
                grid.push_back(q);
                ++j;
            } else if (j < n && m_dataQ[j] < q) {
                grid.push_back(m_dataQ[j]);
                ++j;
                // Cancels the addition below, so the grid value just passed over is tried again:
                // with q at 0.014 and a data point at 0.013, 0.013 is stored and q returns to
                // 0.014.
                q -= step;
            } else {
                grid.push_back(q);
            }
            q += step;
            if (q > qend)
                break;
        }
    }
    const std::size_t fine = grid.size();
    if (!m_fineQ.Allocate(fine) || !m_fineSin.Allocate(fine) || !m_fineRefl.Allocate(fine) ||
        !m_fineSin2.Allocate(fine)) {
        m_setupError = "out of memory for the output grid";
        return false;
    }
    for (std::size_t i = 0; i < fine; ++i) {
        m_fineQ[i] = grid[i];
        m_fineSin[i] = (grid[i] * lambda) / kFourPi;
        m_fineSin2[i] = m_fineSin[i] * m_fineSin[i];
    }
    m_fineCount = static_cast<int32_t>(fine);

    for (int i = 0; i < n; ++i)
        m_dataSin2[i] = m_dataSin[i] * m_dataSin[i];
    for (std::size_t k = 0; k < samples; ++k)
        m_sampleSin2[k] = m_sampleSin[k] * m_sampleSin[k];
    return true;
}

}  // namespace kelvane
