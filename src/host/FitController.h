#pragma once
// One fit: the calculator, the profile builder, the master parameter set,
// the annealer and the arrays handed to the host, with the worker thread
// that runs the search, serves data requests and writes checkpoints.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "KelvaneOptions.h"
#include "KelvaneSettings.h"
#include "host/RunFolderLock.h"
#include "host/SavedState.h"
#include "profile/EDP.h"
#include "profile/ParameterSet.h"
#include "refl/Measurements.h"
#include "refl/ReflCalc.h"
#include "search/Annealer.h"
#include "search/Random15.h"

namespace kelvane {

struct SavedValues;

class CFitController {
public:
    static constexpr int kCheckpointInterval = 5000;

    // Builds the whole fit, resuming from the run folder's saved files, and
    // holds the folder's lock until destroyed. A saved file that cannot be
    // resumed is moved aside and reported (TakeProblem). The record must have
    // passed CheckSettings; the options are this library's full record
    // (ReadOptions). Throws std::runtime_error with a message when the fit
    // cannot be built or another fit holds the folder (and std::bad_alloc);
    // nothing in the folder has changed then.
    // `more`: the measurements beyond the settings' own (checked).
    // `layers`: the known layers (checked; the settings' grid holds them).
    explicit CFitController(const FitSettings& settings, const KelvaneOptions& options = {},
                            const std::vector<Measurements::Source>& more = {},
                            const std::vector<CParameterSet::Layer>& layers = {});
    ~CFitController();
    CFitController(const CFitController&) = delete;
    CFitController& operator=(const CFitController&) = delete;

    // Host side.
    void Start(int iterations);
    // Asks the worker to stop at the next iteration boundary.
    void RequestStop();
    // Stops the worker after its iteration, checkpoint and final refresh.
    void StopAndJoin();
    void SetPriority(int code);
    int GetData(double* depth, double* density, double* q, double* refl, double* roughness, double* chiSquare,
                double* figureOfMerit, int* stopped);
    void ArraySizes(int* profileLength, int* curveLength) const;
    bool WarmedUp() const { return m_warmedUp; }
    void SAparams(double* bestScore, double* temperature, int* sign) const;
    // The background and the smoothness penalty of the state GetData or GetBestData last served.
    void GetFitTerms(double* background, double* penalty) const;
    // The substrate's SLD of that state: the settings' unless fitted (or resumed).
    double ReportedSubstrate() const { return m_reportSubstrate; }
    // The SLD its handed-out densities are relative to: the substrate's, FilmSLD where that is 0.
    double ReportedProfileUnit() const
    {
        const double substrate = m_reportSubstrate;
        return substrate != 0.0 ? substrate : m_filmSld;
    }
    // The best state found so far, computed like GetData's but without
    // writing files; answers the iteration that found it (-1: the start).
    int GetBestData(double* depth, double* density, double* q, double* refl, double* roughness,
                    double* chiSquare, double* figureOfMerit, double* background);
    // 1 when the last checkpoint of the run was written, 0 when it failed
    // (TakeProblem says why), -1 before the run's first; `iteration` gets the
    // run's index of the iteration it followed (-1 before the first).
    int CheckpointStatus(int* iteration) const;
    // The iterations of every fit of the run folder up to the last checkpoint
    // written (the resumed total before the first); false when the resumed
    // state had no saved total, and then it counts this fit's only.
    bool IterationTotal(long long* total) const;
    // The latest problem reported (a saved file set aside, a checkpoint that
    // failed) when there is one newer than `seen`, which is then updated.
    bool TakeProblem(unsigned& seen, std::string& message) const;

    // Worker side, also callable while no worker runs. Writes the current
    // state (the master set with the search's temperature and target); a
    // fitted background goes into a file of its own beside the saved file
    // (BackgroundPath). False when a file could not be written, with which
    // and why in `why`.
    bool SaveParameters(const std::wstring& path, std::string* why = nullptr);
    void LoadParameters(const std::wstring& name);
    // pop.dat -> pop-background.dat: the saved file's name with -background before its extension.
    static std::wstring BackgroundPath(const std::wstring& savedPath);

    // Chains of parallel tempering in this fit (1: one chain), and the figures of
    // chain r as of the last exchange: its current score, its temperature (0 for
    // a greedy chain) and the share of its exchanges with the next hotter chain
    // that were accepted (-1 for the hottest, or before any). False for an r
    // out of range.
    int ReplicaCount() const { return 1 + static_cast<int>(m_replicas.size()); }
    bool ReplicaFigures(int r, double* score, double* temperature, double* exchangeRate) const;
    // Measurements of the fit (1 without further ones).
    int MeasurementCount() const { return m_measurements ? m_measurements->Count() : 1; }
    void MeasurementSizes(int k, int* profileLength, int* curveLength) const;
    // Measurement k's part of the state GetData (`best` false) or GetBestData
    // serves: its profile with absolute SLDs, its curve, chi-square, scale and
    // background; and every box's material SLD and solvent fraction (0
    // without the solvent model). False for a k out of range.
    bool GetMeasurementData(int k, bool best, double* depth, double* sld, double* q, double* refl,
                            double* chiSquare, double* scale, double* background, double* substrateSld);
    int GetBoxes(bool best, double* materialSld, double* solventFraction);
    // The grid's first depth above the top of the first box.
    double GridStart() const { return m_gridStart; }
    // The served state's known layers, their densities in absolute SLD.
    int GetLayers(bool best, std::vector<CParameterSet::Layer>& out);
    // pop-replica<r>.dat: where the checkpoints keep chain r >= 1.
    std::wstring ReplicaPath(int r) const;

    const std::wstring& PopPath() const { return m_popPath; }
    CAnnealer& Annealer() const { return *m_annealerHandle->Get(); }
    CParameterSet& Params() { return *m_params; }

private:
    void SetUpAnnealer(const FitSettings& settings, CAnnealerHandle& handle);
    void SetUpModel(const FitSettings& settings, bool fastScoring);
    // The solvent fractions and further measurements of the fit, before a saved state is read.
    void SetUpMeasurements(const FitSettings& settings);
    // Points of every measurement, for the tempering ladder.
    int TotalPoints() const
    {
        return m_measurements ? m_measurements->PointCount(m_reflCalc) : m_reflCalc.DataCount();
    }
    // True when the file was taken.
    bool LoadParameters(const std::wstring& path, bool bestFile);
    // saved-state.txt, when the folder has one; false when it is damaged,
    // and then the saved fit goes aside whole.
    bool ReadSavedState();
    // A saved state with its background into `set`, taken whole or not at all;
    // a file that cannot be resumed goes aside with its background (`damaged`).
    // False without a file, or with a damaged one.
    bool ReadState(const std::wstring& path, CParameterSet& set, SavedValues& saved, bool& damaged);
    // A state in the saved file's format.
    std::string StateText(const CParameterSet& params, double inverseTemp, double target) const;
    // Keeps the current state, just scored, as the best found so far.
    void KeepBest(int iteration);
    // Moves the saved files that could not be resumed aside, so that no
    // checkpoint overwrites them, and reports it.
    void SetAsideUnreadableFiles();
    void RemoveInterruptedSaves();
    void Checkpoint(int iteration);
    // `append`: after the problem reported before, which stays.
    void Report(const std::string& problem, bool append = false);
    static void WorkerMain(CFitController* controller);
    void RunIterations();
    // The chains of parallel tempering above replica 0, each with its own
    // calculator, profile, set and annealer, all on one thread of its own.
    struct Replica {
        ReflCalc calc;
        CEDP edp;
        CParameterSet params;
        std::unique_ptr<Measurements> measurements;
        std::unique_ptr<CAnnealer> annealer;
    };
    void SetUpReplicas(const FitSettings& settings, bool resumed, double smoothness, int backgroundShare);
    // Puts `file` with the files to set aside, when it exists.
    void KeepAsideIfPresent(const std::wstring& file, const std::string& why = {});
    // A replica's saved state, taken when the file can be resumed (a file that
    // cannot goes aside like pop.dat); false leaves the set as it is.
    bool LoadReplica(int r, Replica& replica);
    void DrawReplicaStart(CParameterSet& set);
    CAnnealer& ChainAnnealer(int r) { return r == 0 ? Annealer() : *m_replicas[r - 1]->annealer; }
    CParameterSet& ChainParams(int r) { return r == 0 ? *m_params : m_replicas[r - 1]->params; }
    // `count` iterations of every chain from the run's iteration `first`: replica
    // 0 (the single chain) here, the others each on a thread of its own.
    void RunRound(int first, int count);
    // Replica 0's accepted trial: its figures become the host's, and a new best is kept.
    void TookIteration(bool accepted, int iteration);
    void ExchangeNeighbours(int iteration);
    void SetLadder();
    void PublishReplicaFigures();
    void RefreshResults(int iteration);
    // Everything a request hands out is taken together when it is served:
    // the worker goes on iterating (and updating its own figures) while the
    // host copies it.
    struct MeasurementOutput {
        std::vector<double> depth, sld, q, refl;
        double chiSquare = 0, scale = 1, background = 0, substrate = 0;
    };
    struct Output {
        std::vector<double> depth, density, q, refl;
        std::vector<double> sld;  // the density in absolute SLD
        std::vector<double> boxSld, solvent;  // each box's material SLD and solvent fraction
        std::vector<CParameterSet::Layer> layers;  // densities in absolute SLD
        double scale = 1, substrate = 0;
        std::vector<MeasurementOutput> measurements;  // 1 .. count - 1 at 0 .. count - 2
        double roughness = 0, chiSquare = 0, figureOfMerit = 0, background = 0;
        int iteration = -1;  // the best state's: the iteration that found it
        int served = -1;     // the iteration after which the request was served
    };
    // Serves `set` into `out` after `iteration`: its profile and curve, files only
    // when asked, and its figures (the given search figures, or the kernels'
    // under fast scoring). GetFitTerms then answers for it: the search's score
    // of a state less its data figure would mix the block products' figure
    // with the kernels'.
    void ComputeOutput(const CParameterSet& set, Output& out, double chiSquare, double figureOfMerit,
                       bool writeFiles, int iteration);
    // Copies a served Output into a host's arrays and numbers (each may be null).
    static void HandOut(const Output& out, double* depth, double* density, double* q, double* refl,
                        double* roughness, double* chiSquare, double* figureOfMerit);
    bool SaveBackground(const std::wstring& savedPath, const CParameterSet& set, std::string* why);
    // Takes the saved background beside `savedPath` into `set` (none saved keeps
    // the set's); why not when the file is there but damaged or out of bounds.
    std::string LoadBackground(const std::wstring& savedPath, CParameterSet& set);
    static constexpr std::uintmax_t kLargestBackgroundFile = 256;
    // Asks the worker (or serves here) for request `kind`; answers the
    // iteration the served state belongs to, not how far the worker has got
    // since.
    int ServeRequest(int kind);
    // Applies the latest priority code to the worker and its kernel team
    // when it changed since `applied` (or the team has not had it yet).
    void SyncPriority(unsigned& applied, bool& teamDone);
    bool WorkerRunning() const { return m_workerRunning.load(std::memory_order_acquire); }

    RunFolderLock m_lock;  // first in, last out: held while anything else exists
    std::unique_ptr<CAnnealerHandle> m_annealerHandle;
    bool m_warmedUp = false;
    Output m_current;
    Output m_best;
    std::thread m_thread;
    std::atomic<int> m_dataRequest{0};
    std::atomic<bool> m_stop{false};
    std::wstring m_runFolder;
    std::wstring m_popPath;
    std::wstring m_modelPath;  // empty unless KeepModel
    std::string m_modelText;
    std::wstring m_rfPath;
    std::wstring m_rhoPath;
    std::wstring m_bestPath;
    std::atomic<double> m_reportChiSquare{0.0};
    std::atomic<double> m_reportFigureOfMerit{0.0};
    std::atomic<double> m_reportBackground{0.0};
    std::atomic<double> m_reportPenalty{0.0};
    std::atomic<double> m_reportSubstrate{0.0};
    double m_filmSld = 1.0;
    int m_substrateShare = 0;
    double SubstrateSld(const CParameterSet& set) const;
    // What the built profile of `set` is divided by for the host: its deepest
    // point, or FilmSLD's value where the substrate's SLD is 0.
    double ProfileUnit(const CParameterSet& set) const;

    std::atomic<int> m_iterationCount{0};
    std::atomic<int> m_lastIteration{-1};
    std::atomic<int> m_priority{2};
    std::atomic<unsigned> m_priorityGeneration{0};  // counts GenPriority calls
    int m_profileLength = 0;
    int m_curveLength = 0;
    int m_saveBestSolution = 1;
    bool m_fastScoring = false;
    KelvaneOptions m_options{};
    ReflCalc m_reflCalc;
    CEDP m_edp;
    std::unique_ptr<CParameterSet> m_params;
    // The best state found so far, which the best-solution file holds and
    // GetBestData serves: the set (with its background), the temperature and
    // target of the moment it was found, its data figures and the iteration
    // of this run that found it (-1: before it).
    CParameterSet m_bestParams;
    double m_bestInverseTemp = 0.0;
    double m_bestTargetFstun = 0.0;
    double m_bestChiSquare = 0.0;
    double m_bestFigureOfMerit = 0.0;
    int m_bestIteration = -1;

    struct UnreadableFile {
        std::wstring path;
        std::string problem;  // empty: not read, kept with the saved fit it belongs to
    };
    std::vector<UnreadableFile> m_unreadable;
    bool m_savedFitRejected = false;  // pop.dat or saved-state.txt went aside
    std::unique_ptr<SavedState> m_savedState;  // as resumed
    // Each state file's entry as it stands on disk: a checkpoint lists it
    // beside the new one, for a kill before the file is replaced.
    std::vector<SavedEntry> m_onDisk;
    std::string m_unpaired;  // resumed files that saved-state.txt does not pair
    bool m_totalKnown = true;
    int64_t m_iterationTotal = 0;  // the worker's: through its last finished iteration
    std::atomic<long long> m_savedTotal{0};

    // The last checkpoint's state and iteration in one value, read whole:
    // state + 1 in the low 2 bits, iteration + 1 above them.
    static constexpr int64_t kNoCheckpoint = 0;
    std::atomic<int64_t> m_checkpoint{kNoCheckpoint};
    mutable std::mutex m_problemMutex;  // the worker reports, the host reads
    std::string m_problem;
    unsigned m_problemSerial = 0;

    Measurements::Source m_firstSource;
    std::vector<Measurements::Source> m_moreSources;
    std::vector<CParameterSet::Layer> m_layers;
    double m_gridStart = 0.0;
    std::unique_ptr<Measurements> m_measurements;  // null: one measurement, one SLD profile
    int m_solventShare = 0;
    int m_termShare = 0;
    // The further measurements' parts of Output, for `set`.
    void ComputeMeasurementOutput(const CParameterSet& set, Output& out);

    std::vector<std::unique_ptr<Replica>> m_replicas;
    Random15 m_exchangeRandom;  // exchanges and the replicas' starts
    CParameterSet m_swapSet;
    bool m_greedyBase = false;  // replica 0 runs the greedy rule
    int m_exchangeInterval = 0;
    int64_t m_exchangeRound = 0;
    std::vector<int64_t> m_pairTried, m_pairAccepted;  // pair r: chains r and r + 1
    struct ReplicaReport {
        double score = 0, temperature = 0, rate = -1;
    };
    mutable std::mutex m_replicaMutex;  // the worker publishes, the host reads
    std::vector<ReplicaReport> m_replicaReports;

    std::atomic<bool> m_workerRunning{false};
    std::atomic<bool> m_loopDone{false};  // the worker is at or past its last iteration
    std::atomic<pid_t> m_workerTid{0};
};

}  // namespace kelvane
