#include "host/FitController.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <filesystem>
#include <cmath>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "common/Paths.h"
#include "common/TextFiles.h"
#include "common/Threads.h"
#include "host/ModelRecord.h"
#include "host/Options.h"
#include "host/Priority.h"
#include "search/Tempering.h"

namespace kelvane {

namespace {
constexpr auto kPollPeriod = std::chrono::milliseconds(100);
// The best state is asked for last, just before a host stops the fit: a short
// wait keeps the state it reports close to the checkpoint that follows.
constexpr auto kBestPollPeriod = std::chrono::milliseconds(2);
}

CFitController::CFitController(const FitSettings& s, const KelvaneOptions& options,
                               const std::vector<Measurements::Source>& more,
                               const std::vector<CParameterSet::Layer>& layers)
    : m_moreSources(more), m_layers(layers)
{
    m_runFolder = s.Directory;
    m_gridStart = s.LeftOffset;
    m_popPath = RunFilePath(m_runFolder, L"pop.dat");
    m_rfPath = RunFilePath(m_runFolder, L"rf.dat");
    m_rhoPath = RunFilePath(m_runFolder, L"rho.dat");
    m_bestPath = RunFilePath(m_runFolder, L"BestSASolution.txt");
    // Before any file of the folder is read: another fit may be writing it.
    std::string holder;
    const RunFolderLock::Result lock = m_lock.Acquire(m_runFolder, holder);
    if (lock == RunFolderLock::Result::InUse)
        throw std::runtime_error("the run folder " + WideToUtf8(m_runFolder).value_or("") +
                                 " is in use by another fit" + (holder.empty() ? "" : " (process " + holder + ")") +
                                 "; only one fit at a time may write to a run folder");
    if (lock == RunFolderLock::Result::Link)
        throw std::runtime_error("kelvane.lock in the run folder " + WideToUtf8(m_runFolder).value_or("") +
                                 " is a symbolic link, which a fit never follows (it could point at any file); "
                                 "remove it, and check who made it");
    if (options.KeepModel != 0) {
        m_modelPath = RunFilePath(m_runFolder, kModelFileName);
        m_modelText = ModelText(s, options, more, layers);
        // only a saved fit is held to its model; its file is read later, once
        std::string saved;
        std::error_code ec;
        const auto pop = WideToUtf8(m_popPath);
        if (pop && std::filesystem::exists(*pop, ec) && ReadTextFile(m_modelPath, saved))
            if (const std::string differs = ModelDifference(saved, m_modelText); !differs.empty())
                throw std::runtime_error("the run folder holds a fit of another model (" + differs +
                                         "); start it over in another folder, or move its files aside");
    }
    m_annealerHandle = std::make_unique<CAnnealerHandle>();
    SetUpAnnealer(s, *m_annealerHandle);
    Annealer().SeedRandom(options.Seed);
    m_options = options;
    SetUpModel(s, options.FastScoring != 0);
}

CFitController::~CFitController()
{
    StopAndJoin();
    m_params.reset();
    m_annealerHandle.reset();
}

void CFitController::SetUpAnnealer(const FitSettings& s, CAnnealerHandle& handle)
{
    handle.Create(s.DebugLogs != 0, m_runFolder);
    // The logs are opened once the whole fit stands, so a fit that cannot
    // be built leaves every file as it was.
    handle.Get()->Setup(s, false);
}

void CFitController::SetUpModel(const FitSettings& s, bool fastScoring)
{
    if (!m_reflCalc.Setup(s))
        throw std::runtime_error(m_reflCalc.SetupError());
    m_reflCalc.UseChiSquareObjective(m_options.Objective == 1);
    // Tempering gives every chain a thread of its own, replica 0's included.
    if (m_options.Replicas >= 2)
        m_reflCalc.SetThreadCount(1);
    if (!m_edp.Setup(s))
        throw std::runtime_error("the profile grid cannot be allocated");
    // a small fit runs faster on fewer threads than the machine has
    m_reflCalc.SetThreadCount(TeamForWork(static_cast<double>(m_edp.PointCount()) * m_reflCalc.ObjectiveAngleCount(),
                                          m_reflCalc.ThreadCount()));
    m_edp.SetThreadCount(m_reflCalc.ThreadCount());
    // Without the memory for the kept products the kernels score, as without the option.
    m_fastScoring = fastScoring && m_reflCalc.EnableFastScoring(m_edp);
    m_params = std::make_unique<CParameterSet>(s);
    const bool fitBackground = m_options.BackgroundMode == 1;
    m_params->SetUpBackground(fitBackground, StartBackground(m_options), BackgroundLower(m_options),
                              BackgroundUpper(m_options));
    const bool fitSubstrate = m_options.SubstrateMode == 1;
    m_filmSld = s.FilmSLD;
    if (fitSubstrate) {
        const double a = m_options.SubstrateLower / s.FilmSLD, b = m_options.SubstrateUpper / s.FilmSLD;
        m_params->SetUpSubstrate(true, std::min(a, b), std::max(a, b));
    }
    SetUpMeasurements(s);
    m_profileLength = m_edp.PointCount();
    m_curveLength = m_reflCalc.OutputCount();
    for (Output* o : {&m_current, &m_best}) {
        o->depth.assign(m_profileLength, 0.0);
        o->density.assign(m_profileLength, 0.0);
        o->q.assign(m_curveLength, 0.0);
        o->refl.assign(m_curveLength, 0.0);
        o->sld.assign(m_profileLength, 0.0);
        o->boxSld.assign(m_params->BoxCount(), 0.0);
        o->solvent.assign(m_params->BoxCount(), 0.0);
        o->measurements.resize(MeasurementCount() - 1);
        for (int k = 1; k < MeasurementCount(); ++k) {
            int profile = 0, curve = 0;
            MeasurementSizes(k, &profile, &curve);
            MeasurementOutput& m = o->measurements[k - 1];
            m.depth.assign(profile, 0.0);
            m.sld.assign(profile, 0.0);
            m.q.assign(curve, 0.0);
            m.refl.assign(curve, 0.0);
        }
    }
    m_warmedUp = true;

    const bool resumed = LoadParameters(m_popPath, false);
    // A saved file brings its own substrate density, which the settings
    // check has not seen; the absorbing model divides by it.
    const float substrate = m_params->GetDensity(m_params->GetDensityCount() - 1);
    if (s.UseAbsorption == 1 && !(substrate > 0.0f)) {
        std::ostringstream why;
        why.imbue(std::locale::classic());
        why << "the saved parameter file of the run folder gives the substrate a density of " << substrate
            << "; with UseAbsorption 1 the absorption of every box is scaled by the substrate's density, which must "
               "then be greater than 0";
        throw std::runtime_error(why.str());
    }
    m_params->SetDefaultBounds();
    if (m_options.BoxSldLower != 0 || m_options.BoxSldUpper != 0) {
        // the set holds densities in FilmSLD; a negative FilmSLD turns the bounds round
        const double a = m_options.BoxSldLower / s.FilmSLD, b = m_options.BoxSldUpper / s.FilmSLD;
        m_params->SetBoxBounds(std::min(a, b), std::max(a, b));
    }
    // The penalty is on SLD differences; the set holds densities relative to FilmSLD.
    const int backgroundShare = !fitBackground                      ? 0
                                : m_options.BackgroundMovePercent != 0 ? m_options.BackgroundMovePercent
                                                                       : kDefaultBackgroundMovePercent;
    const double smoothness = m_options.Smoothness * s.FilmSLD * s.FilmSLD;
    Annealer().SetSmoothnessAndBackgroundShare(smoothness, backgroundShare);
    Annealer().SetCollectiveShares(m_options.RunMovePercent, m_options.LevelMovePercent, m_options.GradientMovePercent);
    m_substrateShare = !fitSubstrate                            ? 0
                       : m_options.SubstrateMovePercent != 0 ? m_options.SubstrateMovePercent
                                                              : kDefaultSubstrateMovePercent;
    Annealer().SetSubstrateShare(m_substrateShare);
    Annealer().SetMeasurements(m_measurements.get(), m_solventShare, m_termShare);
    m_annealerHandle->Initialise(s, *m_params, m_reflCalc, m_edp);
    // exp(-chi^2 / 2) with the chi-square per point as the score: an inverse temperature of N / 2
    if (m_options.Sample == 1)
        Annealer().SetFixedTemperature(0.5 * TotalPoints());

    const double start = Annealer().BestScore();
    if (start == -1.0)
        throw std::runtime_error(
            "the starting profile has a negative density while ImposePositivity is set, so no trial could be scored "
            "against it");
    if (!std::isfinite(start))
        throw std::runtime_error("the starting model scores " + std::to_string(start) +
                                 "; check that the data and the SLDs give a finite figure of merit");
    // Until a trial is accepted the host sees the starting model's figures.
    if (m_fastScoring) {
        m_reflCalc.Prepare(m_measurements ? m_measurements->View(*m_params, 0) : *m_params, m_edp);
        m_reflCalc.KernelFigures(m_edp);
    }
    m_reportChiSquare = m_reflCalc.m_chiSquare;
    m_reportFigureOfMerit = m_reflCalc.m_figureOfMerit;
    m_reportBackground = m_params->GetBackground();
    m_reportSubstrate = SubstrateSld(*m_params);
    m_reportPenalty = Annealer().Penalty(*m_params);
    KeepBest(-1);  // the starting model is the best so far
    SetUpReplicas(s, resumed, smoothness, backgroundShare);
    // The fit stands: now the folder may change.
    SetAsideUnreadableFiles();
    if (const std::string warning = FolderAccessWarning(m_runFolder); !warning.empty())
        Report(warning, true);
    if (!m_unpaired.empty())
        Report(m_unpaired + " matches none of the states that saved-state.txt pairs with its values (a checkpoint "
                            "of this folder did not write it): it is resumed with the settings' background" +
                   (m_totalKnown ? "" : ", and the folder's iteration total counts from it"),
               true);
    if (!m_modelPath.empty())
        ReplaceFileAtomically(m_modelPath, m_modelText);  // without it the next start cannot check
    if (m_lock.Held())
        RemoveInterruptedSaves();  // no other fit writes here
    Annealer().OpenLogs();
}

void CFitController::SetUpMeasurements(const FitSettings& s)
{
    for (const CParameterSet::Layer& l : m_layers)
        m_params->AddLayer(l);
    for (const Measurements::Source& m : m_moreSources)
        m_params->AddTerm(m.term);
    // a fitted backing or layer value counts too: without a share of moves it would never move
    const int fittedTerms = m_params->FittedTermCount();
    m_termShare = fittedTerms == 0                      ? 0
                  : m_options.MeasurementMovePercent != 0 ? m_options.MeasurementMovePercent
                                                          : std::min(40, 5 * fittedTerms);
    const bool solvent = m_options.ProfileModel == 1;
    if (!solvent && m_moreSources.empty())
        return;
    if (solvent)
        m_params->SetUpSolvent();
    m_firstSource.settings = s;
    m_firstSource.solventGiven = m_options.SolventGiven == 1;
    m_firstSource.solventSld = m_options.SolventSLD;
    m_measurements = std::make_unique<Measurements>(m_firstSource, m_moreSources, solvent, m_options.Objective == 1,
                                                    m_options.Replicas >= 2 ? 1 : KernelThreadCount(), m_fastScoring);
    m_solventShare = !solvent ? 0 : m_options.SolventMovePercent != 0 ? m_options.SolventMovePercent : 50;
}

void CFitController::KeepBest(int iteration)
{
    m_bestParams = *m_params;  // same sizes every time: no allocation
    m_bestInverseTemp = Annealer().InverseTemp();
    m_bestTargetFstun = Annealer().TargetFstun();
    m_bestChiSquare = m_reflCalc.m_chiSquare;
    m_bestFigureOfMerit = m_reflCalc.m_figureOfMerit;
    m_bestIteration = iteration;
}

void CFitController::Start(int iterations)
{
    // One worker at a time; a run at its last iteration only has its
    // checkpoint and final refresh left, so a new run waits for those
    // instead of being dropped.
    if (WorkerRunning() && !m_loopDone.load(std::memory_order_acquire))
        return;
    if (m_thread.joinable())
        m_thread.join();  // continue from the finished run's state
    m_stop = false;
    m_loopDone = false;
    m_bestIteration = -1;
    m_checkpoint = kNoCheckpoint;
    m_iterationCount = iterations;
    m_workerRunning.store(true, std::memory_order_release);
    m_thread = std::thread(WorkerMain, this);
}

void CFitController::RequestStop()
{
    m_stop = true;
}

void CFitController::StopAndJoin()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void CFitController::SetPriority(int code)
{
    m_priority = code;
    // The worker takes the code to its kernel team at its next iteration.
    m_priorityGeneration.fetch_add(1);
    if (WorkerRunning())
        ApplyPriority(m_workerTid.load(), code);
}

void CFitController::SyncPriority(unsigned& applied, bool& teamDone)
{
    const unsigned generation = m_priorityGeneration.load();
    if (teamDone && generation == applied)
        return;
    // Read after the generation: a code stored with a later generation is
    // taken at the next iteration.
    ApplyPriorityToTeam(m_replicas.empty() ? m_reflCalc.ThreadCount() : ReplicaCount(), m_priority.load());
    applied = generation;
    teamDone = true;
}

void CFitController::WorkerMain(CFitController* c)
{
    c->m_workerTid = CurrentThreadId();
    ApplyPriority(c->m_workerTid.load(), c->m_priority.load());
    c->RunIterations();
    c->m_loopDone.store(true, std::memory_order_release);
    c->RefreshResults(c->m_lastIteration.load());
    c->m_workerTid = 0;
    c->m_workerRunning.store(false, std::memory_order_release);
}

void CFitController::TookIteration(bool accepted, int iteration)
{
    // Only an accepted trial's figures describe the master set.
    if (!accepted)
        return;
    m_reportChiSquare = m_reflCalc.m_chiSquare;
    m_reportFigureOfMerit = m_reflCalc.m_figureOfMerit;
    if (Annealer().NewBest())
        KeepBest(iteration);
}

void CFitController::RunIterations()
{
    const int iterations = m_iterationCount.load();  // Start changes it only between runs
    // One chain runs a round of one iteration; replicas run theirs to the next exchange.
    // Exchanges keep to the fit's own count, so that runs shorter than the interval (a
    // sampler's kept states) still exchange, and a resumed fit keeps their pace.
    const int interval = m_replicas.empty() ? 1 : m_exchangeInterval;
    unsigned priorityApplied = 0;
    bool teamPriority = false;  // the team gets the code before its first region
    bool saved = true;  // the last finished iteration has had its checkpoint
    for (int i = 0; i < iterations;) {
        if (m_stop.load()) {
            // A stop that came after the previous round's checkpoint test
            // still ends with that round saved.
            if (!saved)
                Checkpoint(i - 1);
            break;
        }
        SyncPriority(priorityApplied, teamPriority);
        // a round ends at the next exchange, checkpoint or the end of the run
        const int sinceExchange = static_cast<int>(m_iterationTotal % interval);
        const int n = std::min({interval - sinceExchange, kCheckpointInterval - i % kCheckpointInterval, iterations - i});
        RunRound(i, n);
        i += n;
        m_iterationTotal += n;
        if (!m_replicas.empty() && m_iterationTotal % interval == 0)
            ExchangeNeighbours(i - 1);
        // Marked before the refresh can answer a request with the last index,
        // so a host that has seen that index can start the next run.
        const bool last = i == iterations;
        if (last)
            m_loopDone.store(true, std::memory_order_release);
        RefreshResults(i - 1);
        saved = i % kCheckpointInterval == 0 || m_stop.load() || last;
        if (saved)
            Checkpoint(i - 1);
    }
    if (!m_replicas.empty())
        PublishReplicaFigures();
}

void CFitController::RunRound(int first, int count)
{
    if (m_replicas.empty()) {
        for (int k = 0; k < count; ++k)
            TookIteration(Annealer().Iterate(*m_params), first + k);
        return;
    }
    const int chains = ReplicaCount();
#pragma omp parallel for schedule(static, 1) num_threads(chains)
    for (int r = 0; r < chains; ++r) {
        CAnnealer& annealer = ChainAnnealer(r);
        CParameterSet& set = ChainParams(r);
        for (int k = 0; k < count; ++k) {
            const bool accepted = annealer.Iterate(set);
            if (r == 0)
                TookIteration(accepted, first + k);
        }
    }
}

std::wstring CFitController::ReplicaPath(int r) const
{
    return RunFilePath(m_runFolder, (L"pop-replica" + std::to_wstring(r) + L".dat").c_str());
}

void CFitController::SetUpReplicas(const FitSettings& s, bool resumed, double smoothness, int backgroundShare)
{
    const int chains = m_options.Replicas;
    if (chains < 2)
        return;
    m_greedyBase = s.AcceptRule == 0 && m_options.Sample != 1;  // a sampling chain is never greedy
    m_exchangeInterval = m_options.ExchangeInterval > 0 ? m_options.ExchangeInterval : kDefaultExchangeInterval;
    m_exchangeRandom.Seed(Annealer().Seed() ^ 0xD1B54A32D192ED03ull);
    m_swapSet = *m_params;
    for (int r = 1; r < chains; ++r) {
        auto replica = std::make_unique<Replica>();
        if (!replica->calc.Setup(s))
            throw std::runtime_error(replica->calc.SetupError());
        replica->calc.UseChiSquareObjective(m_options.Objective == 1);
        replica->calc.SetThreadCount(1);
        if (!replica->edp.Setup(s))
            throw std::runtime_error("the profile grid cannot be allocated");
        replica->edp.SetThreadCount(1);
        replica->edp.SetBoxAbsorption(m_edp.BoxAbsorption());
        // without the memory for its products a replica scores with the kernels
        if (m_fastScoring)
            replica->calc.EnableFastScoring(replica->edp);
        if (m_measurements) {
            replica->measurements = std::make_unique<Measurements>(m_firstSource, m_moreSources,
                                                                   m_measurements->Solvent(), m_options.Objective == 1,
                                                                   1, m_fastScoring);
        }
        replica->params = *m_params;  // the master's bounds, background and media
        // A sampling chain's replicas start from its state, where they take part in
        // exchanges at once; a search's from films of their own, to explore.
        const bool fromChain = m_options.Sample == 1;
        if (resumed) {
            if (!LoadReplica(r, *replica) && !fromChain)
                DrawReplicaStart(replica->params);
        } else {
            // a replica of the fit whose pop.dat went aside goes with it; any
            // other is of no fit that can still be resumed
            if (m_savedFitRejected) {
                KeepAsideIfPresent(ReplicaPath(r));
                KeepAsideIfPresent(BackgroundPath(ReplicaPath(r)));
            }
            if (!fromChain)
                DrawReplicaStart(replica->params);
        }
        replica->annealer = std::make_unique<CAnnealer>(false, m_runFolder);
        replica->annealer->Setup(s, false);
        const uint64_t seed = Annealer().Seed() + 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(r);
        replica->annealer->SeedRandom(seed != 0 ? seed : 1);
        replica->annealer->SetSmoothnessAndBackgroundShare(smoothness, backgroundShare);
        replica->annealer->SetCollectiveShares(m_options.RunMovePercent, m_options.LevelMovePercent,
                                               m_options.GradientMovePercent);
        replica->annealer->SetSubstrateShare(m_substrateShare);
        replica->annealer->SetMeasurements(replica->measurements.get(), m_solventShare, m_termShare);
        replica->annealer->Initialise(s, replica->params, replica->calc, replica->edp);
        const double start = replica->annealer->BestScore();
        if (start == -1.0 || !std::isfinite(start)) {
            // a drawn start the model refuses (a negative film under imposed positivity)
            replica->params = *m_params;
            replica->annealer->Initialise(s, replica->params, replica->calc, replica->edp);
        }
        replica->annealer->SetFixedTemperature(1.0);
        m_replicas.push_back(std::move(replica));
    }
    m_pairTried.assign(chains - 1, 0);
    m_pairAccepted.assign(chains - 1, 0);
    {
        const std::lock_guard<std::mutex> hold(m_replicaMutex);
        m_replicaReports.assign(chains, ReplicaReport{});
    }
    SetLadder();
    PublishReplicaFigures();
}

void CFitController::DrawReplicaStart(CParameterSet& set)
{
    // a flat film at a level drawn over the boxes' bounds, tilted by up to a
    // quarter of their span from the first box to the last
    const int n = set.BoxCount();
    if (n < 1)
        return;
    const double lower = set.GetLowerBound(0), upper = set.GetUpperBound(0);
    const double unit = 1.0 / (Random15::kMax + 1.0);
    const double level = lower + m_exchangeRandom.Next() * unit * (upper - lower);
    const double tilt = (m_exchangeRandom.Next() * unit * 2.0 - 1.0) * 0.25 * (upper - lower);
    for (int i = 0; i < n; ++i) {
        const double along = n > 1 ? 2.0 * i / (n - 1) - 1.0 : 0.0;
        set.SetValue(i, static_cast<float>(level + 0.5 * tilt * along));
    }
}

void CFitController::ExchangeNeighbours(int iteration)
{
    const int chains = ReplicaCount();
    const double unit = 1.0 / (Random15::kMax + 1.0);
    // even pairs on even rounds, odd on odd: each chain takes part in at most one exchange
    for (int r = static_cast<int>(m_exchangeRound % 2); r + 1 < chains; r += 2) {
        CAnnealer& colder = ChainAnnealer(r);
        CAnnealer& hotter = ChainAnnealer(r + 1);
        const double betaColder =
            r == 0 && m_greedyBase ? std::numeric_limits<double>::infinity() : colder.InverseTemp();
        const double u = m_exchangeRandom.Next() * unit;
        ++m_pairTried[r];
        if (!AcceptExchange(betaColder, colder.CurrentScore(), hotter.InverseTemp(), hotter.CurrentScore(), u))
            continue;
        ++m_pairAccepted[r];
        // through a kept set of the same sizes: no allocation
        m_swapSet = ChainParams(r);
        ChainParams(r) = ChainParams(r + 1);
        ChainParams(r + 1) = m_swapSet;
        const bool best = colder.Adopt(ChainParams(r));
        hotter.Adopt(ChainParams(r + 1));
        if (r == 0) {
            m_reportChiSquare = m_reflCalc.m_chiSquare;
            m_reportFigureOfMerit = m_reflCalc.m_figureOfMerit;
            if (best)
                KeepBest(iteration);
        }
    }
    ++m_exchangeRound;
    SetLadder();
    PublishReplicaFigures();
}

void CFitController::SetLadder()
{
    for (int r = 1; r < ReplicaCount(); ++r)
        ChainAnnealer(r).SetInverseTemp(
            m_options.Sample == 1
                ? SamplingInverseTemperature(r, Annealer().InverseTemp(), m_params->BoxCount() + 1)
                : LadderInverseTemperature(r, Annealer().BestScore(), TotalPoints()));
}

void CFitController::PublishReplicaFigures()
{
    const std::lock_guard<std::mutex> hold(m_replicaMutex);
    for (int r = 0; r < ReplicaCount(); ++r) {
        ReplicaReport& report = m_replicaReports[r];
        CAnnealer& a = ChainAnnealer(r);
        report.score = a.CurrentScore();
        report.temperature = r == 0 && m_greedyBase ? 0.0 : 1.0 / a.InverseTemp();
        report.rate = r + 1 < ReplicaCount() && m_pairTried[r] > 0
                          ? static_cast<double>(m_pairAccepted[r]) / static_cast<double>(m_pairTried[r])
                          : -1.0;
    }
}

bool CFitController::ReplicaFigures(int r, double* score, double* temperature, double* exchangeRate) const
{
    if (r < 0 || r >= ReplicaCount())
        return false;
    double a = Annealer().BestScore(), t = 1.0 / Annealer().InverseTemp(), rate = -1.0;
    {
        const std::lock_guard<std::mutex> hold(m_replicaMutex);
        if (!m_replicaReports.empty()) {
            a = m_replicaReports[r].score;
            t = m_replicaReports[r].temperature;
            rate = m_replicaReports[r].rate;
        }
    }
    if (score)
        *score = a;
    if (temperature)
        *temperature = t;
    if (exchangeRate)
        *exchangeRate = rate;
    return true;
}

void CFitController::Report(const std::string& problem, bool append)
{
    const std::lock_guard<std::mutex> hold(m_problemMutex);
    m_problem = append && !m_problem.empty() ? m_problem + "; " + problem : problem;
    ++m_problemSerial;
}

bool CFitController::TakeProblem(unsigned& seen, std::string& message) const
{
    const std::lock_guard<std::mutex> hold(m_problemMutex);
    if (m_problemSerial == seen)
        return false;
    message = m_problem;
    seen = m_problemSerial;
    return true;
}

int CFitController::CheckpointStatus(int* iteration) const
{
    const int64_t checkpoint = m_checkpoint.load();
    if (iteration)
        *iteration = static_cast<int>((checkpoint >> 2) - 1);
    return static_cast<int>(checkpoint & 3) - 1;
}

void CFitController::ComputeOutput(const CParameterSet& set, Output& out, double chiSquare, double figureOfMerit,
                                   bool writeFiles, int iteration)
{
    if (!m_fastScoring) {
        out.chiSquare = chiSquare;
        out.figureOfMerit = figureOfMerit;
    }
    out.roughness = set.GetRoughness();
    out.background = set.GetBackground();
    out.served = iteration;
    m_reportBackground = out.background;
    m_reportSubstrate = SubstrateSld(set);
    m_reportPenalty = Annealer().Penalty(set);
    // The curve of this set, with its own normalisation factor and background.
    const CParameterSet& view = m_measurements ? m_measurements->View(set, 0) : set;
    m_reflCalc.Prepare(view, m_edp);
    // The search's figures come from the block products; the host's are the kernels'.
    if (m_fastScoring) {
        m_reflCalc.KernelFigures(m_edp);
        out.chiSquare = m_reflCalc.m_chiSquare;
        out.figureOfMerit = m_reflCalc.m_figureOfMerit;
    }
    if (writeFiles) {
        m_edp.WriteProfile(m_rhoPath, ProfileUnit(view));
        m_reflCalc.WriteReflectivity(m_edp, m_rfPath);
    } else {
        m_reflCalc.ComputeOutputCurve(m_edp);
    }
    const ProfilePoint* profile = m_edp.Profile();
    const double unit = ProfileUnit(view);
    const double absolute = m_filmSld / m_edp.DensityScale();
    for (int p = 0; p < m_profileLength; ++p) {
        out.depth[p] = p * m_edp.StepSize();
        out.density[p] = profile[p].re / unit;
        out.sld[p] = profile[p].re * absolute;
    }
    out.scale = set.GetNormFactor();
    out.substrate = SubstrateSld(set);
    for (int i = 0; i < set.BoxCount(); ++i) {
        out.boxSld[i] = static_cast<double>(set.GetDensity(i + 1)) * m_filmSld;
        out.solvent[i] = set.HasSolvent() ? set.GetSolvent(i) : 0.0;
    }
    out.layers.resize(set.LayerCount());  // sized at the first output: the same count after
    for (int j = 0; j < set.LayerCount(); ++j) {
        CParameterSet::Layer& l = out.layers[j] = set.GetLayer(j);
        const int d = CParameterSet::Layer::kDensity;
        l.value[d] *= m_filmSld;
        const double a = l.lower[d] * m_filmSld, b = l.upper[d] * m_filmSld;
        l.lower[d] = std::min(a, b);
        l.upper[d] = std::max(a, b);
    }
    const double* q = m_reflCalc.OutputQ();
    const double* r = m_reflCalc.OutputRefl();
    for (int k = 0; k < m_curveLength; ++k) {
        out.q[k] = q[k];
        out.refl[k] = r[k];
    }
    if (m_measurements)
        ComputeMeasurementOutput(set, out);
}

void CFitController::ComputeMeasurementOutput(const CParameterSet& set, Output& out)
{
    for (int k = 1; k < m_measurements->Count(); ++k) {
        MeasurementOutput& m = out.measurements[k - 1];
        ReflCalc& calc = m_measurements->Calc(k);
        CEDP& edp = m_measurements->Edp(k);
        calc.Prepare(m_measurements->View(set, k), edp);
        calc.KernelFigures(edp);
        calc.ComputeOutputCurve(edp);
        std::copy(calc.OutputQ(), calc.OutputQ() + m.q.size(), m.q.begin());
        std::copy(calc.OutputRefl(), calc.OutputRefl() + m.refl.size(), m.refl.begin());
        m.chiSquare = calc.m_chiSquare;
        m.scale = set.GetTerm(k - 1).scale;
        m.background = set.GetTerm(k - 1).background;
        m.substrate = set.GetTerm(k - 1).substrate * m_filmSld;
        const ProfilePoint* profile = edp.Profile();
        const double absolute = m_filmSld / edp.DensityScale();
        for (std::size_t p = 0; p < m.sld.size(); ++p) {
            m.depth[p] = static_cast<double>(p) * edp.StepSize();
            m.sld[p] = profile[p].re * absolute;
        }
    }
}

void CFitController::RefreshResults(int iteration)
{
    const int kind = m_dataRequest.load(std::memory_order_acquire);
    if (kind == 0) {
        m_lastIteration = iteration;
        return;
    }
    if (kind == 2) {
        // A snapshot: the worker may find a better state while the host reads this one.
        ComputeOutput(m_bestParams, m_best, m_bestChiSquare, m_bestFigureOfMerit, false, iteration);
        m_best.iteration = m_bestIteration;
    } else {
        // The figures of the accepted trial that made the master, taken now:
        // later acceptances overwrite the worker's copies while the host reads.
        ComputeOutput(*m_params, m_current, m_reportChiSquare, m_reportFigureOfMerit, true, iteration);
    }
    m_lastIteration = iteration;
    m_dataRequest.store(0, std::memory_order_release);
}

int CFitController::ServeRequest(int kind)
{
    if (WorkerRunning()) {
        m_dataRequest.store(kind, std::memory_order_release);
        while (m_dataRequest.load(std::memory_order_acquire) != 0 && WorkerRunning())
            std::this_thread::sleep_for(kind == 2 ? kBestPollPeriod : kPollPeriod);
    }
    if (!WorkerRunning()) {
        // No worker will serve the request (none started, or the run has
        // ended): serve it here, so the output is the current state.
        if (m_thread.joinable())
            m_thread.join();
        m_dataRequest.store(kind, std::memory_order_relaxed);
        RefreshResults(m_lastIteration.load());
    }
    // Not m_lastIteration: iterations that no request saw advance it after
    // the serving, and the index must be that of the state handed out.
    return kind == 2 ? m_best.served : m_current.served;
}

namespace {
void CopyOut(double* to, const std::vector<double>& from)
{
    if (to != nullptr && !from.empty())
        std::copy(from.begin(), from.end(), to);
}

void CopyOut(double* to, double from)
{
    if (to != nullptr)
        *to = from;
}
}  // namespace

void CFitController::HandOut(const Output& out, double* depth, double* density, double* q, double* refl,
                             double* roughness, double* chiSquare, double* figureOfMerit)
{
    CopyOut(depth, out.depth);
    CopyOut(density, out.density);
    CopyOut(q, out.q);
    CopyOut(refl, out.refl);
    CopyOut(roughness, out.roughness);
    CopyOut(chiSquare, out.chiSquare);
    CopyOut(figureOfMerit, out.figureOfMerit);
}

int CFitController::GetData(double* depth, double* density, double* q, double* refl, double* roughness,
                            double* chiSquare, double* figureOfMerit, int* stopped)
{
    const int index = ServeRequest(1);
    HandOut(m_current, depth, density, q, refl, roughness, chiSquare, figureOfMerit);
    if (stopped)
        *stopped = m_stop.load() ? 1 : 0;
    return index;
}

int CFitController::GetBestData(double* depth, double* density, double* q, double* refl, double* roughness,
                                double* chiSquare, double* figureOfMerit, double* background)
{
    ServeRequest(2);
    HandOut(m_best, depth, density, q, refl, roughness, chiSquare, figureOfMerit);
    CopyOut(background, m_best.background);
    return m_best.iteration;
}

void CFitController::MeasurementSizes(int k, int* profileLength, int* curveLength) const
{
    const bool own = k == 0 || !m_measurements;
    if (profileLength)
        *profileLength = own ? m_profileLength : m_measurements->Edp(k).PointCount();
    if (curveLength)
        *curveLength = own ? m_curveLength : m_measurements->Calc(k).OutputCount();
}

bool CFitController::GetMeasurementData(int k, bool best, double* depth, double* sld, double* q, double* refl,
                                        double* chiSquare, double* scale, double* background,
                                        double* substrateSld)
{
    if (k < 0 || k >= MeasurementCount())
        return false;
    ServeRequest(best ? 2 : 1);
    const Output& out = best ? m_best : m_current;
    auto handOut = [&](const std::vector<double>& d, const std::vector<double>& p, const std::vector<double>& x,
                       const std::vector<double>& y, double chi, double a, double b, double backing) {
        CopyOut(depth, d);
        CopyOut(sld, p);
        CopyOut(q, x);
        CopyOut(refl, y);
        CopyOut(chiSquare, chi);
        CopyOut(scale, a);
        CopyOut(background, b);
        CopyOut(substrateSld, backing);
    };
    if (k == 0) {
        handOut(out.depth, out.sld, out.q, out.refl, out.chiSquare, out.scale, out.background, out.substrate);
    } else {
        const MeasurementOutput& m = out.measurements[k - 1];
        handOut(m.depth, m.sld, m.q, m.refl, m.chiSquare, m.scale, m.background, m.substrate);
    }
    return true;
}

int CFitController::GetLayers(bool best, std::vector<CParameterSet::Layer>& out)
{
    ServeRequest(best ? 2 : 1);
    out = (best ? m_best : m_current).layers;
    return static_cast<int>(out.size());
}

int CFitController::GetBoxes(bool best, double* materialSld, double* solventFraction)
{
    ServeRequest(best ? 2 : 1);
    const Output& out = best ? m_best : m_current;
    CopyOut(materialSld, out.boxSld);
    CopyOut(solventFraction, out.solvent);
    return static_cast<int>(out.boxSld.size());
}

void CFitController::GetFitTerms(double* background, double* penalty) const
{
    if (background)
        *background = m_reportBackground;
    if (penalty)
        *penalty = m_reportPenalty;
}

double CFitController::ProfileUnit(const CParameterSet& set) const
{
    // The deepest point is the substrate's value; a substrate of SLD 0 gives
    // no unit, so the profile is then in FilmSLD (density 1).
    if (set.GetDensity(set.GetDensityCount() - 1) == 0.0f)
        return m_edp.DensityScale();
    return m_edp.Profile()[m_profileLength - 1].re;
}

double CFitController::SubstrateSld(const CParameterSet& set) const
{
    return static_cast<double>(set.GetDensity(set.GetDensityCount() - 1)) * m_filmSld;
}

void CFitController::ArraySizes(int* profileLength, int* curveLength) const
{
    if (profileLength)
        *profileLength = m_profileLength;
    if (curveLength)
        *curveLength = m_curveLength;
}

void CFitController::SAparams(double* bestScore, double* temperature, int* sign) const
{
    const double t = 1.0 / Annealer().InverseTemp();
    if (bestScore)
        *bestScore = Annealer().BestScore();
    if (temperature)
        *temperature = t;
    if (sign)
        *sign = t < 1e-20 ? -1 : 1;
}

}  // namespace kelvane
