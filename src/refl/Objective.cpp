/*
 * Turns a profile into a reflectivity curve at the data points and scores that curve against the
 * data. The curve comes from the kept block products when they can supply it and from the full
 * kernels otherwise; with smearing active, the samples of each point are first combined into one
 * value. The raw curve is set aside before scoring, because scoring scales the working curve in
 * place. An accepted curve can then be scored again without computing reflectivity.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "refl/FastScoring.h"
#include "refl/ReflCalc.h"

namespace kelvane {

namespace {
// Weights of samples 0..12: exp(-2 a^2) to three decimals for the offsets
// of the samples in units of dQ, a Gaussian of standard deviation dQ / 2.
// Single-precision constants; the sum is divided by 6.211, not their total 6.21.
constexpr float kSampleWeight[ReflCalc::kSamplesPerPoint] = {1.0f,   0.056f, 0.056f, 0.135f, 0.135f,
                                                             0.278f, 0.278f, 0.487f, 0.487f, 0.726f,
                                                             0.726f, 0.923f, 0.923f};
constexpr float kWeightDivisor = 6.211f;
}  // namespace

void ReflCalc::CombineSamples()
{
    for (int i = 0; i < m_dataCount; ++i) {
        // The samples of a point lie side by side: with 13 per point, point 2 owns entries 26 to
        // 38.
        const double* r = &m_sampleRefl[static_cast<std::size_t>(kSamplesPerPoint) * i];
        float t = static_cast<float>(r[0]);
        // The running sum is rounded to single precision after every sample, so the order of the
        // additions is part of the result. Sample 0 has weight 1 and starts the sum.
        for (int k = 1; k < kSamplesPerPoint; ++k)
            t = static_cast<float>(static_cast<double>(t) + r[k] * static_cast<double>(kSampleWeight[k]));
        t = t / kWeightDivisor;
        m_calcRefl[i] = t;
    }
}

void ReflCalc::NormaliseAndScale(double* refl, int count, double first) const
{
    if (count <= 0)
        return;
    if (m_normalizeToFirstPoint == 1) {
        const double f = static_cast<float>(1.0 / first);
        for (int i = 0; i < count; ++i)
            refl[i] *= f;
    }
    if (m_fitNormFactor == 1) {
        const double scale = m_normFactor;
        for (int i = 0; i < count; ++i)
            refl[i] *= scale;
    }
    if (m_background != 0.0) {
        const double b = m_background;
        for (int i = 0; i < count; ++i)
            refl[i] += b;
    }
}

void ReflCalc::WindowReflectivity(const CEDP& edp)
{
    const int n = m_dataCount;
    if (SmearingActive()) {
        Kernel(m_sampleSin.data(), m_sampleSin2.data(), kSamplesPerPoint * n, m_sampleRefl.data(), edp);
        CombineSamples();
    } else {
        Kernel(m_dataSin.data(), m_dataSin2.data(), n, m_calcRefl.data(), edp);
    }
}

double ReflCalc::Objective(const CEDP& edp)
{
    m_lastWasRescore = false;
    if (m_imposePositivity) {
        const ProfilePoint* profile = edp.Profile();
        for (int i = 0; i < edp.PointCount(); ++i)
            if (profile[i].re < 0.0) {
                // The refusal is recorded so that keeping this trial marks the kept state as
                // refused too, and a later rescore also returns -1.
                m_last = Kept::Refused;
                return -1.0;
            }
    }
    // When the products cannot score the profile, the kernels below fill the same buffers from the
    // start.
    m_lastWasFast = m_fast != nullptr && FastWindowReflectivity(edp);
    if (!m_lastWasFast)
        WindowReflectivity(edp);
    // This copy must come before ScoreWindow, which applies normalisation, scale and background to
    // m_calcRefl. The stored curve stays raw and can be rescored under other values of these.
    std::copy_n(m_calcRefl.data(), m_dataCount, m_lastCurve.data());
    m_last = Kept::Curve;
    return ScoreWindow();
}

double ReflCalc::RescoreKeptCurve()
{
    m_lastWasRescore = true;
    if (m_kept != Kept::Curve)
        return -1.0;
    // Scoring works on a copy, so the kept curve stays raw however often it is rescored.
    std::copy_n(m_keptCurve.data(), m_dataCount, m_calcRefl.data());
    return ScoreWindow();
}

void ReflCalc::KeepLastCurve()
{
    // A rescore scored the kept curve itself.
    if (m_lastWasRescore)
        return;
    // Swapping avoids a copy, but a second call without a new Objective in between would bring the
    // older curve back. After a refusal the swapped-in curve is stale, and m_kept is what stops it
    // from being used.
    std::swap(m_lastCurve, m_keptCurve);
    m_kept = m_last;
    // Only a profile the products scored can extend them; a refused or
    // kernel-scored one has no trial behind it.
    if (m_lastWasFast && m_last == Kept::Curve)
        m_fast->Commit();
}

bool ReflCalc::FastWindowReflectivity(const CEDP& edp)
{
    // The products are laid out for a fixed number of slices, so a profile of another length goes
    // to the kernels.
    if (edp.PointCount() != m_fast->Slices())
        return false;
    const bool smeared = SmearingActive();
    if (!m_fast->Trial(edp.KernelProfile(), edp.StepSize(), smeared ? m_sampleRefl.data() : m_calcRefl.data()))
        return false;
    if (smeared)
        CombineSamples();
    return true;
}

// Scores reflectivities computed elsewhere: one per sample angle when smearing is active, else one
// per data point. R is copied, so scaling leaves the caller's values alone, and the last and kept
// curves are not touched.
double ReflCalc::ScoreReflectivity(const double* R)
{
    if (SmearingActive()) {
        std::copy_n(R, ObjectiveAngleCount(), m_sampleRefl.data());
        CombineSamples();
    } else {
        std::copy_n(R, m_dataCount, m_calcRefl.data());
    }
    return ScoreWindow();
}

// Refreshes the figures through the kernels even when fast scoring is on, without changing which
// curve is last or kept.
void ReflCalc::KernelFigures(const CEDP& edp)
{
    WindowReflectivity(edp);
    ScoreWindow();
}

double ReflCalc::ScoreWindow()
{
    const int n = m_dataCount;
    NormaliseAndScale(m_calcRefl.data(), n, m_calcRefl[0]);

    const double* y = m_dataRefl.data();
    const double* e = m_dataReflErr.data();
    const double* c = m_calcRefl.data();
    // Data over calculation, folded so that a factor two off counts the same either way.
    auto ratio = [](double yi, double ci) {
        // With y = 1 and c = 2, rho = 0.5 is folded to 2, the same as for y = 2 and c = 1; both
        // give 1 - 2 = -1 and add 1 to an unweighted sum.
        const double rho = yi / ci;
        return rho < 1.0 ? 1.0 / rho : rho;
    };
    // Chi-square is computed whichever objective is chosen, since m_chiSquare is read beside the
    // figure of merit.
    double chi = 0.0;
    for (int i = 0; i < n; ++i) {
        const double d = y[i] - c[i];
        chi += d * d / (e[i] * e[i]);
    }
    m_chiSquare = chi / n;
    if (m_chiSquareObjective) {
        m_figureOfMerit = m_chiSquare;
        return m_figureOfMerit;
    }

    double sum = 0.0;
    bool known = true;
    switch (m_objectiveFunction) {
    case 0:
        for (int i = 0; i < n; ++i) {
            const double d = std::log(y[i]) - std::log(c[i]);
            sum += d * d;
        }
        break;
    case 1:
        for (int i = 0; i < n; ++i) {
            const double d = 1.0 - ratio(y[i], c[i]);
            sum += d * d;
        }
        break;
    case 2:
        for (int i = 0; i < n; ++i) {
            const double d = std::log(y[i]) - std::log(c[i]);
            // The squared log difference is divided by the size of the error's logarithm: an error
            // of 0.01 divides it by about 4.6.
            sum += d * d / std::fabs(std::log(e[i]));
        }
        break;
    case 3:
        for (int i = 0; i < n; ++i) {
            const double w = y[i] / e[i];
            const double d = 1.0 - ratio(y[i], c[i]);
            sum += w * w * (d * d);
        }
        break;
    default:
        known = false;
    }
    // These sums are divided by n + 1, unlike chi-square, which is divided by n. An unknown
    // objective number yields 0.
    m_figureOfMerit = known ? sum / (n + 1) : 0.0;

    return m_figureOfMerit;
}

}  // namespace kelvane
