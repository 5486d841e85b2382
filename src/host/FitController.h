#pragma once
// One fit: the calculator, the profile builder, the master parameter set,
// the annealer and the arrays handed to the host, with the worker thread
// that runs the search, serves data requests and writes checkpoints.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "KelvaneOptions.h"
#include "KelvaneSettings.h"
#include "profile/EDP.h"
#include "profile/ParameterSet.h"
#include "refl/ReflCalc.h"
#include "search/Annealer.h"

namespace kelvane {

class CFitController {
public:
    static constexpr int kCheckpointInterval = 5000;

    // Builds the whole fit, resuming from the run folder's saved files. The
    // record must have passed CheckSettings; the options are this library's
    // full record (ReadOptions). Throws std::runtime_error with a message
    // when the fit cannot be built (and std::bad_alloc).
    explicit CFitController(const FitSettings& settings, const KelvaneOptions& options = {});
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

    // Worker side, also callable while no worker runs. Writes the current
    // state (the master set with the search's temperature and target).
    void SaveParameters(const std::wstring& path);
    void LoadParameters(const std::wstring& name);

    const std::wstring& PopPath() const { return m_popPath; }
    CAnnealer& Annealer() const { return *m_annealerHandle->Get(); }
    CParameterSet& Params() { return *m_params; }

private:
    void SetUpAnnealer(const FitSettings& settings, CAnnealerHandle& handle);
    void SetUpModel(const FitSettings& settings, bool fastScoring);
    void LoadParameters(const std::wstring& path, bool bestFile);
    void SaveState(const std::wstring& path, const CParameterSet& params, double inverseTemp, double target);
    // Keeps the current state as the best found so far.
    void KeepBest();
    static void WorkerMain(CFitController* controller);
    void RunIterations();
    void RefreshResults(int iteration);
    bool WorkerRunning() const { return m_workerRunning.load(std::memory_order_acquire); }

    std::unique_ptr<CAnnealerHandle> m_annealerHandle;
    bool m_warmedUp = false;
    std::vector<double> m_profileDepth;
    std::vector<double> m_curveQ;
    std::vector<double> m_profileDensity;
    std::vector<double> m_curveRefl;
    std::thread m_thread;
    std::atomic<int> m_dataRequest{0};
    std::atomic<bool> m_stop{false};
    std::wstring m_runFolder;
    std::wstring m_popPath;
    std::wstring m_rfPath;
    std::wstring m_rhoPath;
    std::wstring m_bestPath;
    std::atomic<double> m_reportRoughness{0.0};
    std::atomic<double> m_reportChiSquare{0.0};
    std::atomic<double> m_reportFigureOfMerit{0.0};
    std::atomic<int> m_iterationCount{0};
    std::atomic<int> m_lastIteration{-1};
    std::atomic<int> m_priority{2};
    int m_profileLength = 0;
    int m_curveLength = 0;
    int m_saveBestSolution = 1;
    bool m_fastScoring = false;
    ReflCalc m_reflCalc;
    CEDP m_edp;
    std::unique_ptr<CParameterSet> m_params;
    // The best state found so far, which the best-solution file holds: the
    // set and the temperature and target of the moment it was found.
    CParameterSet m_bestParams;
    double m_bestInverseTemp = 0.0;
    double m_bestTargetFstun = 0.0;

    std::atomic<bool> m_workerRunning{false};
    std::atomic<bool> m_loopDone{false};  // the worker is at or past its last iteration
    std::atomic<pid_t> m_workerTid{0};
};

}  // namespace kelvane
