#pragma once
// The stochastic search: one random move of one parameter per iteration,
// scored with the fit objective and decided by a greedy, a Metropolis or a
// stochastic-tunnelling rule, with stepwise or adaptive temperature control.
//
// Everything but the construction, Setup and Initialise runs on the worker
// thread; the best score and the inverse temperature are also read from the
// host's thread, so they are atomic.

#include <atomic>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "KelvaneSettings.h"
#include "profile/ParameterSet.h"
#include "search/Random15.h"

namespace kelvane {

class CEDP;
class Measurements;
class ReflCalc;

class CAnnealer {
public:
    // The rule of a tempering replica, beside the settings' 0 (greedy),
    // 1 (Metropolis) and 2 (tunnelling).
    static constexpr int kFixedTemperatureRule = 3;

    CAnnealer(bool debug, std::wstring runFolder);
    ~CAnnealer();
    CAnnealer(const CAnnealer&) = delete;
    CAnnealer& operator=(const CAnnealer&) = delete;

    // With `openLogs` false the logs wait for OpenLogs, so that a caller can
    // finish its own set-up before any file is touched.
    void Setup(const FitSettings& settings, bool openLogs = true);
    // A host's seed in place of the clock's (0 keeps the clock's).
    void SeedRandom(uint64_t seed);
    // The seed the generator started from: running again with it repeats the search.
    uint64_t Seed() const { return m_seed; }
    void OpenLogs();
    // Before Initialise: the weight of the smoothness term on the summed
    // squared neighbour differences of the box densities (0: none), and the
    // share of background moves in percent (0 while b is not fitted).
    void SetSmoothnessAndBackgroundShare(double weight, int backgroundPercent);
    // Percent of moves that shift a fitted substrate's density, taken from the box moves.
    void SetSubstrateShare(int percent) { m_substratePercent = percent; }
    // Before Initialise: the shares in percent of the moves that shift a run of
    // neighbouring boxes, every box, or add a ramp over a run, all taken from
    // the one-box moves (all 0: one-box moves only, drawn as without them).
    void SetCollectiveShares(int runPercent, int levelPercent, int gradientPercent);
    // Before Initialise: every trial is scored on these measurements (the
    // calculator and builder given to Initialise are measurement 0's);
    // `solventPercent` of the box moves move a solvent fraction instead of a
    // density, and `termPercent` of all moves, taken from the one-box moves,
    // move one fitted scale or background of a further measurement.
    void SetMeasurements(Measurements* measurements, int solventPercent, int termPercent);
    void Initialise(const FitSettings& settings, CParameterSet& master, ReflCalc& calc, CEDP& edp);
    // The smoothness term of a set, as it enters the score.
    double Penalty(const CParameterSet& set) const;

    // A replica of parallel tempering: Metropolis at the inverse temperature
    // given (no cooling), which the tempering sets again between rounds.
    void SetFixedTemperature(double inverseTemp);
    // `master` has been replaced by another chain's state: it becomes the
    // current state, scored anew. True when it is the best this chain has had.
    bool Adopt(const CParameterSet& master);

    // One iteration on the master set; true when the trial was accepted.
    bool Iterate(CParameterSet& master);
    double PerturbAndScore(CParameterSet& trial);
    bool AcceptMetropolis(double current, double trial);
    bool AcceptTunnelling(double current, double trial);
    bool AcceptAtFixedTemperature(double current, double trial);
    double Fstun(double score) const;
    void AdjustTemperature(double mean);

    double BestScore() const { return m_bestScore.load(std::memory_order_relaxed); }
    double InverseTemp() const { return m_inverseTemp.load(std::memory_order_relaxed); }
    double CurrentScore() const { return m_currentScore; }
    double TrialScore() const { return m_trialScore; }
    double TargetFstun() const { return m_targetFstun; }
    double AverageFstun() const { return m_avgFstun; }
    int DecisionCount() const { return m_iteration; }
    bool NewBest() const { return m_newBest; }
    // A resumed run brings its own temperature and target.
    void SetInverseTemp(double beta) { m_inverseTemp.store(beta, std::memory_order_relaxed); }
    void SetTargetFstun(double target) { m_targetFstun = target; }

    // Replaces the generator, so that tests can script every draw.
    void SetDrawSource(std::function<int()> source) { m_drawSource = std::move(source); }

private:
    friend class AnnealerProbe;  // test access to the counters

    int Draw() { return m_drawSource ? m_drawSource() : m_random.Next(); }
    void SetBest(double best) { m_bestScore.store(best, std::memory_order_relaxed); }
    // Builds the profile of a set and scores it with that set's own
    // normalisation factor.
    double Score(const CParameterSet& set);
    double WithPenalty(double score, const CParameterSet& set) const;
    // A trial that moved only the scale or the background.
    double ScoreScaleOrBackgroundMove(const CParameterSet& set);
    // The set just scored becomes the one whose curve the calculator keeps.
    void KeepScored(const CParameterSet& set);
    // A collective move of the boxes; `first` is the box drawn for the move.
    // `solvent`: of the solvent fractions instead of the densities.
    void CollectiveMove(CParameterSet& set, int first, int64_t kind, bool solvent);
    // One fitted scale or background of a further measurement.
    void TermMove(CParameterSet& set);
    // One counted decision of the adaptive rule: window, count, check.
    void UpdateWindowAndCheck(double trialTransform);
    void WriteDecisionRecords(const wchar_t* label, double current, double trial, double ft, double fc,
                              double deltaE, double beta);
    void CoolIfDue();
    static void Line(std::wofstream& log);  // line end with a flush

    CParameterSet m_trialSet;
    CParameterSet m_keptSet;  // the set of the calculator's kept curve
    ReflCalc* m_reflCalc = nullptr;
    int32_t m_iteration = 0;
    int32_t m_cycleLength = 1;
    std::atomic<double> m_inverseTemp{-1.0};
    std::wstring m_runFolder;
    int32_t m_poorAccepted = 0;
    int32_t m_poorTried = 0;
    double m_avgFstun = 0.0;
    double m_gamma = 0.0;
    double m_tempFactor = 0.0;
    bool m_adaptive = false;
    bool m_debug = false;
    int32_t m_targetDecayInterval = 1;
    double m_targetDecay = 1.0;
    bool m_newBest = false;
    int32_t m_fstunForm = 0;
    int32_t m_tempCheckInterval = 1;
    double m_stepScale = 0.0;
    std::wofstream m_debugLog;
    std::wofstream m_rejectLog;
    std::deque<double> m_history;
    int32_t m_roughPercent = 0;
    int32_t m_absorptionPercent = 0;
    int32_t m_normPercent = 0;
    int32_t m_acceptRule = 0;
    double m_currentScore = 0.0;
    double m_trialScore = 0.0;
    CEDP* m_edp = nullptr;
    double m_targetFstun = 0.0;
    std::atomic<double> m_bestScore{0.0};

    double m_smoothnessWeight = 0.0;
    int32_t m_backgroundPercent = 0;
    int32_t m_substratePercent = 0;
    int32_t m_runPercent = 0;
    int32_t m_levelPercent = 0;
    int32_t m_gradientPercent = 0;
    Measurements* m_measurements = nullptr;
    int32_t m_solventPercent = 0;
    int32_t m_termPercent = 0;

    Random15 m_random;
    uint64_t m_seed = 0;
    std::function<int()> m_drawSource;
};

// The controller's owner of the annealer.
class CAnnealerHandle {
public:
    void Create(bool debugLogs, const std::wstring& runFolder)
    {
        m_annealer = std::make_unique<CAnnealer>(debugLogs, runFolder);
    }
    void Setup(const FitSettings& settings) { m_annealer->Setup(settings); }
    void Initialise(const FitSettings& settings, CParameterSet& master, ReflCalc& calc, CEDP& edp)
    {
        m_annealer->Initialise(settings, master, calc, edp);
    }
    CAnnealer* Get() const { return m_annealer.get(); }

private:
    std::unique_ptr<CAnnealer> m_annealer;
};

}  // namespace kelvane
