/*
 * Runs a Monte Carlo search over parameter sets, one trial per call of Iterate. A trial copies the
 * master set, changes one randomly chosen quantity or group of boxes, scores the result through
 * the reflectivity calculator or the measurements, and goes to the acceptance rule in force. The
 * rules share the best score, and three of them use the inverse temperature as well. Setup and
 * then Initialise must run before the first Iterate. The curve and set last kept always belong
 * together, which lets scale and background moves be scored without a new profile.
 */
#include "search/Annealer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <locale>

#include "common/Paths.h"
#include "profile/EDP.h"
#include "refl/Measurements.h"
#include "refl/ReflCalc.h"

namespace kelvane {

namespace {

// Maps a draw to a fraction: 16384 becomes 0.5. The next constant maps the same draw to 50
// percent.
constexpr double kDrawScale = 1.0 / 32768.0;
constexpr double kDrawPercent = 0.0030517578125;  // 100 / 32768
// Roughness moves are wider than the step scale by this factor: at a scale of 0.06, a roughness of
// 3 is redrawn between 2.7 and 3.3.
constexpr double kRoughnessStep = 1.6666666666666667;

// A count that reaches a multiple of an interval; an interval below 1 never
// comes due, where a division by it would be undefined.
bool Due(int32_t count, int32_t interval)
{
    // Zero is a multiple too, so the callers advance their counter before asking.
    return interval >= 1 && count % interval == 0;
}

void OpenLog(std::wofstream& log, const std::wstring& folder, const wchar_t* name)
{
    // A log that is already open is kept, so a repeated Setup does not truncate it.
    if (log.is_open())
        return;
    // The classic locale keeps the decimal point and leaves out digit grouping, whatever the
    // global locale is.
    log.imbue(std::locale::classic());
    if (const auto path = WideToUtf8(RunFilePath(folder, name)))
        log.open(*path, std::ios::out | std::ios::trunc);
}

}  // namespace

CAnnealer::CAnnealer(bool debug, std::wstring runFolder) : m_runFolder(std::move(runFolder)), m_debug(debug) {}

CAnnealer::~CAnnealer()
{
    if (m_debug) {
        m_debugLog.close();
        m_rejectLog.close();
    }
}

void CAnnealer::Line(std::wofstream& log)
{
    log << L'\n';
    // Flushed line by line, so the log is current up to the last decision if the run stops
    // abruptly.
    log.flush();
}

void CAnnealer::OpenLogs()
{
    if (m_debug) {
        OpenLog(m_debugLog, m_runFolder, L"debug.txt");
        OpenLog(m_rejectLog, m_runFolder, L"rejfile.txt");
    }
}

void CAnnealer::Setup(const FitSettings& s, bool openLogs)
{
    // The start temperature doubles as the target that AdjustTemperature compares the mean
    // transformed score with.
    m_targetFstun = s.StartTemperature;
    m_cycleLength = s.CycleLength;
    // -1 marks an inverse temperature that has not been set, so one set beforehand survives Setup.
    // Otherwise adaptive runs start at 10 and the rest at the reciprocal, such as 2 for a
    // temperature of 0.5.
    if (InverseTemp() == -1.0)
        SetInverseTemp(s.AdaptiveTemp != 0 ? 10.0 : 1.0 / s.StartTemperature);
    m_gamma = s.Gamma;
    m_tempFactor = s.TempFactor;
    m_targetDecay = s.TargetDecay;
    m_iteration = 0;
    m_tempCheckInterval = s.TempCheckInterval;
    m_fstunForm = s.FstunForm;
    m_adaptive = s.AdaptiveTemp != 0;
    m_targetDecayInterval = s.TargetDecayInterval;
    if (openLogs)
        OpenLogs();
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // Setup reseeds from the clock, so a caller that wants a repeatable run must call SeedRandom
    // after it.
    SeedRandom(Random15::SeedFromClock(now.count()));
}

void CAnnealer::SeedRandom(uint64_t seed)
{
    // Zero means no seed was given and leaves the generator as it is.
    if (seed == 0)
        return;
    m_seed = seed;
    m_random.Seed(seed);
}

void CAnnealer::Initialise(const FitSettings& s, CParameterSet& master, ReflCalc& calc, CEDP& edp)
{
    m_trialSet = master;
    m_stepScale = s.StepScale;
    // Only the addresses are kept, so the calculator and the profile builder must outlive the
    // search.
    m_reflCalc = &calc;
    m_edp = &edp;
    m_roughPercent = s.RoughnessMovePercent;
    m_normPercent = s.NormMovePercent;
    m_absorptionPercent = s.AbsorptionMovePercent;
    m_acceptRule = s.AcceptRule;
    m_currentScore = Score(master);
    KeepScored(master);
    SetBest(m_currentScore);
}

void CAnnealer::SetSmoothnessAndBackgroundShare(double weight, int backgroundPercent)
{
    m_smoothnessWeight = weight;
    m_backgroundPercent = backgroundPercent;
}

void CAnnealer::SetCollectiveShares(int runPercent, int levelPercent, int gradientPercent)
{
    m_runPercent = runPercent;
    m_levelPercent = levelPercent;
    m_gradientPercent = gradientPercent;
}

void CAnnealer::SetMeasurements(Measurements* measurements, int solventPercent, int termPercent)
{
    m_measurements = measurements;
    // Without measurements that carry a solvent model the share is forced to 0, and box moves then
    // change the box value alone.
    m_solventPercent = measurements != nullptr && measurements->Solvent() ? solventPercent : 0;
    m_termPercent = termPercent;
}

double CAnnealer::Penalty(const CParameterSet& set) const
{
    return m_smoothnessWeight != 0.0 ? m_smoothnessWeight * set.NeighbourDifferenceSquares() : 0.0;
}

double CAnnealer::Score(const CParameterSet& set)
{
    // Each set is scored with its own factor and background, so a rejected
    // move does not leak into later trials.
    if (m_measurements != nullptr)
        return WithPenalty(m_measurements->Score(set, *m_reflCalc, *m_edp), set);
    // Prepare builds this set's profile in m_edp, which Objective then reads, so the order is
    // fixed.
    m_reflCalc->Prepare(set, *m_edp);
    return WithPenalty(m_reflCalc->Objective(*m_edp), set);
}

double CAnnealer::WithPenalty(double score, const CParameterSet& set) const
{
    // -1 marks a refused profile and must pass through untouched: a penalty of 0.2 would turn it
    // into -0.8, which Iterate would take for an excellent score.
    if (score == -1.0 || m_smoothnessWeight == 0.0)
        return score;
    return score + Penalty(set);
}

double CAnnealer::ScoreScaleOrBackgroundMove(const CParameterSet& set)
{
    // The profile and its unscaled curve are the master's: only the factor
    // and the background applied to the kept curve change.
    // several measurements: each curve's own terms moved, so every one is scored again
    if (m_measurements == nullptr && m_reflCalc->HasKeptCurve() && set.SameProfile(m_keptSet)) {
        // Set directly because Prepare would rebuild the profile. The builder may therefore still
        // hold the profile of an earlier rejected trial after this path.
        m_reflCalc->m_normFactor = set.GetNormFactor();
        m_reflCalc->m_background = set.GetBackground();
        return WithPenalty(m_reflCalc->RescoreKeptCurve(), set);
    }
    return Score(set);
}

void CAnnealer::KeepScored(const CParameterSet& set)
{
    // Keeps whatever curve was scored last, so this must follow the scoring of the same set with
    // no other scoring between; otherwise m_keptSet and the curve would disagree.
    m_reflCalc->KeepLastCurve();
    if (m_measurements != nullptr)
        m_measurements->KeepLastCurves();
    m_keptSet = set;
}

bool CAnnealer::Iterate(CParameterSet& master)
{
    m_newBest = false;
    // Moves are made on a copy, so a rejected trial leaves the master, the current score and the
    // kept curve alone.
    m_trialSet = master;
    m_trialScore = PerturbAndScore(m_trialSet);
    // A refused profile leaves before any acceptance rule, so it neither advances the iteration
    // count nor changes the temperature.
    if (m_trialScore == -1.0)
        return false;
    bool accepted;
    if (m_acceptRule == 0) {
        // Strictly downhill: a trial with an equal score is rejected.
        accepted = m_currentScore > m_trialScore;
        if (accepted)
            SetBest(m_trialScore);
    } else if (m_acceptRule == 1) {
        accepted = AcceptMetropolis(m_currentScore, m_trialScore);
    } else if (m_acceptRule == kFixedTemperatureRule) {
        accepted = AcceptAtFixedTemperature(m_currentScore, m_trialScore);
    } else {
        accepted = AcceptTunnelling(m_currentScore, m_trialScore);
    }
    if (accepted) {
        KeepScored(m_trialSet);
        master = m_trialSet;
        m_currentScore = m_trialScore;
        // An accepted trial that merely ties the best score raises the flag as well.
        if (m_trialScore == BestScore())
            m_newBest = true;
    }
    return accepted;
}

double CAnnealer::PerturbAndScore(CParameterSet& set)
{
    // With 10 boxes a draw of 16384 picks box 5. The box is drawn before the kind of move is
    // known, so moves that ignore it still use up this draw.
    const int box = static_cast<int>(Draw() * kDrawScale * set.BoxCount());
    // Gives 1 to 100, so a share of 0 is never chosen.
    const int percent = static_cast<int>(Draw() * kDrawScale * 100 + 1);
    // summed in 64 bits: the shares are the host's integers, any of them large
    const int64_t R = m_roughPercent, A = m_absorptionPercent, Q = m_normPercent, B = m_backgroundPercent;
    const int64_t S = m_substratePercent;
    const int64_t C = int64_t{m_runPercent} + m_levelPercent + m_gradientPercent;
    const int64_t T = m_termPercent;
    const double s = m_stepScale;
    // A new value uniform in [low, high), rounded to float for the setter.
    auto pick = [this](double low, double high) {
        const double u = Draw() * kDrawScale;
        return static_cast<float>(low + u * (high - low));
    };

    // the solvent model draws once more, for what a box move moves
    auto solventMove = [&] { return m_solventPercent > 0 && Draw() * kDrawScale * 100 < m_solventPercent; };
    // The shares are stacked from 1 upwards in the order R, A, Q, B, S, C, T, and box moves take
    // the rest. With 10, 5, 5, 5, 5, 10, 0, the values 1-10 move the roughness, 11-15 the
    // absorption, 16-20 the scale, 21-25 the background, 26-30 the substrate, 31-40 a group of
    // boxes and 41-100 one box. The tests run from the top down, so each relies on the ones before
    // it having failed.
    if (percent > R + A + Q + B + S + C + T) {
        if (solventMove()) {
            const double v = set.GetSolvent(box);
            set.SetSolvent(box, pick(v - s, v + s));
        } else {
            const double v = set.GetValue(box);
            set.SetValue(box, pick(v - s, v + s));
        }
    } else if (percent > R + A + Q + B + S + C) {
        TermMove(set);
    } else if (percent > R + A + Q + B + S) {
        const bool solvent = solventMove();
        // Removing the lower shares leaves 1 to C, the range CollectiveMove expects.
        CollectiveMove(set, box, percent - (R + A + Q + B + S), solvent);
    } else if (percent > R + A + Q + B) {
        // The substrate is the last density. With bounds 2 apart and a step of 0.1 it moves by up
        // to 0.1 either way.
        const double v = set.GetDensity(set.GetDensityCount() - 1);
        const double half = 0.5 * s * (set.SubstrateUpperBound() - set.SubstrateLowerBound());
        set.MoveSubstrate(pick(v - half, v + half));
    } else if (percent > R + A + Q) {
        // Backgrounds span decades: log10 b moves by up to s, in double precision.
        const double v = std::log10(set.GetBackground());
        const double u = Draw() * kDrawScale;
        set.SetBackground(std::pow(10.0, v - s + u * (2.0 * s)));
        return ScoreScaleOrBackgroundMove(set);
    } else if (percent <= R) {
        const double v = set.GetRoughness();
        const double g = kRoughnessStep * s;
        set.SetRoughness(pick(v * (1.0 - g), v * (1.0 + g)));
    } else if (percent > R + A) {
        const double v = set.GetNormFactor();
        set.SetNormFactor(pick(v * (1.0 - s), v * (1.0 + s)));
        // Returns early, as the background move does, because the profile is unchanged and the
        // kept curve can be rescored.
        return ScoreScaleOrBackgroundMove(set);
    } else {
        const double v = set.GetAbsorptionFactor();
        set.SetAbsorptionFactor(pick(v * (1.0 - s), v * (1.0 + s)));
    }
    return Score(set);
}

void CAnnealer::TermMove(CParameterSet& set)
{
    const int fitted = set.FittedTermCount();
    if (fitted == 0)
        return;
    // Counts down over the fitted quantities only: an index of 2 passes two of them and moves the
    // third. The walk below must meet as many as FittedTermCount reports; if it met fewer, the set
    // could come out unchanged.
    int pickIndex = static_cast<int>(Draw() * kDrawScale * fitted);
    // A signed fraction in [-1, 1), shared by whichever quantity is picked.
    const double u = Draw() * kDrawScale * 2.0 - 1.0;
    for (int k = 0; k < set.TermCount(); ++k) {
        const CParameterSet::Term& t = set.GetTerm(k);
        if (t.scaleFitted && pickIndex-- == 0) {
            set.SetTermScale(k, t.scale * (1.0 + u * m_stepScale));
            return;
        }
        if (t.backgroundFitted && pickIndex-- == 0) {
            // as measurement 0's: log10 b moves by up to the step
            set.SetTermBackground(k, std::pow(10.0, std::log10(t.background) + u * m_stepScale));
            return;
        }
        if (t.substrateFitted && pickIndex-- == 0) {
            // as measurement 0's: by up to half a step of the bounds' width
            set.SetTermSubstrate(k, t.substrate + u * 0.5 * m_stepScale * (t.substrateUpper - t.substrateLower));
            return;
        }
    }
    // Layers follow all the terms in the walk, so the index left over from the loop above carries
    // on here.
    for (int j = 0; j < set.LayerCount(); ++j) {
        const CParameterSet::Layer& l = set.GetLayer(j);
        for (int q = 0; q < CParameterSet::Layer::kQuantities; ++q)
            if (l.fitted[q] && pickIndex-- == 0) {
                set.SetLayerValue(j, q, l.value[q] + u * 0.5 * m_stepScale * (l.upper[q] - l.lower[q]));
                return;
            }
    }
}

void CAnnealer::CollectiveMove(CParameterSet& set, int first, int64_t kind, bool solvent)
{
    // kind 1 .. C places the move among the three shares in their order
    const int n = set.BoxCount();
    // One shift is drawn for the whole group, so its boxes move together.
    const double step = (Draw() * kDrawScale * 2.0 - 1.0) * m_stepScale;
    int lo = 0, hi = n - 1;
    // Runs and ramps draw a second end; a level move keeps the full range. With shares 5, 3 and 2,
    // kinds 1-5 are runs, 6-8 levels and 9-10 ramps.
    if (kind <= m_runPercent || kind > int64_t{m_runPercent} + m_levelPercent) {
        const int other = static_cast<int>(Draw() * kDrawScale * n);
        lo = std::min(first, other);
        hi = std::max(first, other);
    }
    const bool ramp = kind > int64_t{m_runPercent} + m_levelPercent;
    if (ramp && hi == lo) {
        // a ramp needs two boxes
        if (hi + 1 < n)
            ++hi;
        else if (lo > 0)
            --lo;
    }
    for (int i = lo; i <= hi; ++i) {
        // A ramp goes from -step at the low end to +step at the high end: over five boxes the
        // factors are -1, -0.5, 0, 0.5 and 1, so the shifts sum to zero. With a single box in all,
        // hi equals lo and the plain shift avoids a division by zero.
        const double shift = ramp && hi > lo ? step * (2.0 * (i - lo) / (hi - lo) - 1.0) : step;
        if (solvent)
            set.SetSolvent(i, set.GetSolvent(i) + shift);
        else
            set.SetValue(i, static_cast<float>(set.GetValue(i) + shift));
    }
}

void CAnnealer::CoolIfDue()
{
    ++m_iteration;
    // The temperature is the reciprocal, so this multiplies it by m_tempFactor: at 0.95 an inverse
    // temperature of 10 becomes about 10.53.
    if (Due(m_iteration, m_cycleLength) && InverseTemp() > 1e-30)
        SetInverseTemp(InverseTemp() / m_tempFactor);
}

bool CAnnealer::AcceptMetropolis(double c, double t)
{
    const double m = t < c ? t : c;
    // A new best is taken without a draw and without counting an iteration, so the cooling
    // schedule advances only on the other scored trials.
    if (BestScore() > m) {
        SetBest(m);
        return true;
    }
    CoolIfDue();
    const int r = Draw();
    // With an inverse temperature of 2 and a trial worse by 0.5, exp(-1) accepts about 37 percent.
    // A trial no worse than the current one gives at least 100 and passes any draw below 32768.
    return 100.0 * std::exp(-InverseTemp() * (t - c)) > 100.0 * r / 32768.0;
}

void CAnnealer::SetFixedTemperature(double inverseTemp)
{
    // Initialise overwrites the rule from the settings, so this has to be called after it.
    m_acceptRule = kFixedTemperatureRule;
    SetInverseTemp(inverseTemp);
}

bool CAnnealer::AcceptAtFixedTemperature(double c, double t)
{
    if (t < BestScore())
        SetBest(t);
    // Returns before the draw, so only uphill trials use up a random number. This rule leaves the
    // temperature and the iteration count alone.
    if (t <= c)
        return true;
    return std::exp(-InverseTemp() * (t - c)) > Draw() * kDrawScale;
}

bool CAnnealer::Adopt(const CParameterSet& master)
{
    m_currentScore = Score(master);
    // The adopted set becomes the reference for later scale and background moves, even when it
    // does not beat the best.
    KeepScored(master);
    if (!(m_currentScore < BestScore()))
        return false;
    SetBest(m_currentScore);
    return true;
}

double CAnnealer::Fstun(double score) const
{
    // The excess over the best score is transformed, so values change meaning whenever the best
    // does. All three forms give -1 at the best itself, which is why callers add 1. For g x = 1
    // they give about -0.37, 0.18 and -0.12.
    const double x = score - BestScore();
    const double g = m_gamma;
    switch (m_fstunForm) {
    case 0:
        return -std::exp(-g * x);
    case 1:
        return std::sinh(g * x) - 1.0;
    default:
        // The logarithm is asinh(g x) written out; it grows slowly, so large excesses are
        // compressed.
        return std::log(g * x + std::sqrt(g * (g * x) * x + 1.0)) - 1.0;
    }
}

void CAnnealer::WriteDecisionRecords(const wchar_t* label, double c, double t, double ft, double fc, double deltaE,
                                     double beta)
{
    std::wofstream& log = m_debugLog;
    log << L"Iteration - " << m_iteration;
    Line(log);
    log << BestScore() << L"  " << c << L"  " << t;
    Line(log);
    log << label << 1.0 + ft << L"   fstun(bestval) = " << 1.0 + fc;
    Line(log);
    log << L"deltaE = " << deltaE;
    Line(log);
    log << L"ProbCalcE = " << 100.0 * std::exp(-beta * deltaE);
    Line(log);
    log << L"Temp = " << 1.0 / beta;
    Line(log);
}

bool CAnnealer::AcceptTunnelling(double c, double t)
{
    // Both scores are transformed against the same best, before SetBest can move the reference.
    const double ft = Fstun(t);
    const double fc = Fstun(c);
    const double deltaE = ft - fc;
    const double m = t < c ? t : c;
    if (BestScore() > m) {
        SetBest(m);
        if (m_debug) {
            m_rejectLog << L"New minimimum found - " << m;
            Line(m_rejectLog);
            m_debugLog << L"New minimimum found - " << m;
            Line(m_debugLog);
        }
        return true;
    }

    // The records show the inverse temperature from before this decision, while the probability
    // below uses the one left after any update.
    const double betaBefore = InverseTemp();
    if (m_adaptive) {
        if (m_debug)
            WriteDecisionRecords(L"fstun(curval) = ", c, t, ft, fc, deltaE, betaBefore);
        UpdateWindowAndCheck(1.0 + ft);
    } else {
        if (m_debug)
            WriteDecisionRecords(L"1.0+fstun(curval) = ", c, t, ft, fc, deltaE, betaBefore);
        CoolIfDue();
    }
    const double p = 100.0 * std::exp(-InverseTemp() * deltaE);
    if (m_debug && p < 100.0)
        ++m_poorTried;
    // Drawn even when p is 100 or more, so each decision that gets this far uses exactly one
    // number.
    const int r = Draw();
    // Written as a negation so that a NaN probability rejects the trial.
    if (!(p > r * kDrawPercent)) {
        if (m_debug)
            m_debugLog << L"Rejected\n\n";
        return false;
    }
    if (m_debug) {
        m_debugLog << L"Accepted\n\n";
        if (p < 100.0)
            ++m_poorAccepted;
    }
    return true;
}

void CAnnealer::UpdateWindowAndCheck(double w)
{
    // A window length below 1 would never fill; one value is the least it holds.
    const std::size_t length = m_cycleLength >= 1 ? static_cast<std::size_t>(m_cycleLength) : 1;
    // The newest value goes in front and the oldest leaves from the back.
    if (m_history.size() >= length)
        m_history.pop_back();
    m_history.push_front(w);
    const bool full = m_history.size() == length;
    if (full) {
        double sum = 0.0;
        for (double v : m_history)
            sum += v;
        m_avgFstun = sum / static_cast<double>(m_history.size());
    }
    ++m_iteration;
    // The temperature waits for a full window. With a length of 100 and a check interval of 30, a
    // fresh search makes its first check at iteration 120, since the window is still short at 90.
    if (!full || !Due(m_iteration, m_tempCheckInterval))
        return;

    if (m_debug) {
        // The counts cover the trials since the last check and restart at zero below; 3 accepted
        // out of 12 logs 25.
        if (m_poorTried > 0) {
            const double percent = 100.0 * m_poorAccepted / m_poorTried;
            m_debugLog << L"PoorSolAccPerc - " << percent;
            Line(m_debugLog);
            Line(m_debugLog);
            m_rejectLog << percent << L"   " << m_poorTried;
            Line(m_rejectLog);
        } else {
            m_rejectLog << L"All solutions accepted";
            Line(m_rejectLog);
        }
        m_poorAccepted = 0;
        m_poorTried = 0;
    }
    AdjustTemperature(m_avgFstun);
    // Reached only when a temperature check is due, so both intervals must divide the count: 30
    // and 50 first meet at 150. The adjustment above still used the old target.
    if (Due(m_iteration, m_targetDecayInterval)) {
        m_targetFstun *= m_targetDecay;
        m_rejectLog << L"decreasing average fstun = " << m_targetFstun;
        Line(m_rejectLog);
    }
}

void CAnnealer::AdjustTemperature(double mean)
{
    // A mean equal to the target takes the second branch. Each branch has its own limit, 1e200 or
    // 1e-200, past which it leaves the inverse temperature as it is.
    if (mean > m_targetFstun) {
        if (InverseTemp() < 1e200)
            SetInverseTemp(InverseTemp() * (0.5 / m_tempFactor));
        if (m_debug) {
            m_debugLog << L"Reducing Temp - " << InverseTemp();
            Line(m_debugLog);
        }
    } else {
        if (InverseTemp() > 1e-200)
            SetInverseTemp(InverseTemp() * m_tempFactor);
        if (m_debug) {
            m_debugLog << L"Increasing Temp - " << InverseTemp();
            Line(m_debugLog);
        }
    }
}

}  // namespace kelvane
