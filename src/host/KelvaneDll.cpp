// The exported C interface of libKelvaneDll.so. The library holds at most
// one fit; every export but Init does nothing (or answers its no-fit value)
// without one. No exception crosses into the host: each export turns one
// into its failure answer and a LastError message.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <locale>
#include <new>
#include <sstream>
#include <cstring>
#include <string>
#include <thread>

#include "KelvaneDll.h"
#include "host/DataSetup.h"
#include "host/FitController.h"
#include "host/Options.h"
#include "host/SettingsCheck.h"

#ifdef KELVANE_FAULT_INJECTION
#include <stdexcept>
#include "host/FaultInjection.h"
#endif

namespace kelvane {

// Each export runs its body inside Guarded and reaches the one fit through this pointer. The four
// Init forms funnel into KelvaneInitModel, which ends a fit still held, checks the records and
// then builds a new controller; Cancel or the next Init destroys it through EndFit, which first
// copies the checkpoint figures that stay readable afterwards. The setup helpers, such as
// KelvaneGuessSetup and KelvaneSizeFit, need no fit. Messages gather in one string that LastError
// hands out. These globals have no lock, so host calls must not overlap; the worker's problems
// arrive through TakeProblem instead.
CFitController* g_controller = nullptr;

#ifdef KELVANE_FAULT_INJECTION
// Name of the export whose next call is to throw; Guarded compares it with its own name argument.
std::string g_faultIn;
#endif

namespace {

std::string g_lastError;
// TakeProblem advances this serial, so one problem enters g_lastError once and does not later
// cover a newer message. It goes back to 0 at Init because a new controller counts its problems
// from 0 again.
unsigned g_problemSeen = 0;  // the fit's last problem already in g_lastError
// The last checkpoint of a fit that Cancel ended, until the next Init.
int g_endedCheckpoint = -1;
int g_endedCheckpointIteration = -1;
// Three-valued: -1 while no fit has ended since the last Init, 0 when the ended fit's total counts
// that fit only, 1 when it covers the whole run folder.
int g_endedTotalKnown = -1;
long long g_endedTotal = 0;
// EndFit sleeps this long even when no worker runs, so Cancel, and Init over a live fit, take at
// least half a second.
constexpr auto kCancelDelay = std::chrono::milliseconds(500);

// "<name> failed: <why>", built where a lack of memory cannot escape.
void SetFailure(const char* name, const char* why) noexcept
{
    // The function is noexcept, so a bad_alloc from joining these strings would end the host
    // process if it were not caught here.
    try {
        // For example, "Start" with "out of memory" gives "Start failed: out of memory"; a null
        // reason, used for exceptions of unknown type, gives just "Start failed".
        g_lastError = std::string(name) + " failed" + (why ? std::string(": ") + why : std::string());
    } catch (...) {
        g_lastError.clear();  // no memory even for the message
    }
}

// Takes the fit's latest problem into LastError.
void PullProblem()
{
    std::string problem;
    if (g_controller != nullptr && g_controller->TakeProblem(g_problemSeen, problem))
        g_lastError = std::move(problem);
}

// Stops a fit's worker as Cancel does and destroys the fit.
void EndFit()
{
    // The stop flag goes up before the wait, so the worker can use the delay to reach its next
    // iteration boundary and the join has less left to wait for.
    g_controller->RequestStop();
    std::this_thread::sleep_for(kCancelDelay);
    g_controller->StopAndJoin();
    // The figures are read between the join and the delete: after the join the final checkpoint is
    // included, and after the delete there is nothing left to ask.
    PullProblem();
    g_endedCheckpoint = g_controller->CheckpointStatus(&g_endedCheckpointIteration);
    g_endedTotalKnown = g_controller->IterationTotal(&g_endedTotal) ? 1 : 0;
    // Destroying the controller also releases its lock on the run folder, which a following fit in
    // the same folder has to take.
    delete g_controller;
    g_controller = nullptr;
}

// Runs an export's body; an exception becomes `failure` and a message.
template <typename Result, typename Body>
Result Guarded(const char* name, Result failure, Body body) noexcept
{
    try {
#ifdef KELVANE_FAULT_INJECTION
        if (g_faultIn == name) {
            // Cleared before the throw, so the fault fires once and the next call of the same
            // export runs normally.
            g_faultIn.clear();
            throw std::runtime_error("an injected fault");
        }
#endif
        return body();
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so its handler must stand first or the general
        // one would take it.
        SetFailure(name, "out of memory");
    } catch (const std::exception& e) {
        SetFailure(name, e.what());
    } catch (...) {
        SetFailure(name, nullptr);
    }
    return failure;
}

// For exports that return nothing: the body is wrapped to answer a dummy 0 and passed to the form
// above. The host then learns of a failure only through LastError.
template <typename Body>
void Guarded(const char* name, Body body) noexcept
{
    Guarded(name, 0, [&] {
        body();
        return 0;
    });
}

}  // namespace
}  // namespace kelvane

using kelvane::g_controller;
using kelvane::Guarded;

extern "C" {

KELVANE_API void* Init(const FitSettings* settings)
{
    return InitEx(settings, nullptr);
}

KELVANE_API void* InitEx(const FitSettings* settings, const KelvaneOptions* options)
{
    return KelvaneInitMeasurements(settings, options, nullptr, 0);
}

KELVANE_API void* KelvaneInitMeasurements(const FitSettings* settings, const KelvaneOptions* options,
                                          const KelvaneMeasurement* more, int count)
{
    return KelvaneInitModel(settings, options, more, count, nullptr, 0);
}

KELVANE_API void* KelvaneInitModel(const FitSettings* settings, const KelvaneOptions* options,
                                   const KelvaneMeasurement* more, int count, const KelvaneLayer* layers,
                                   int layerCount)
{
    // All four Init forms share this body, so an exception that reaches Guarded is reported as
    // "Init failed" whichever form the host called.
    return Guarded("Init", static_cast<void*>(nullptr), [&]() -> void* {
        // The old fit ends before the new record is even checked, so an Init that is refused
        // leaves the library without a fit. It must also come before the resets below, because
        // EndFit fills the same g_ended values and may put a message into g_lastError.
        if (g_controller != nullptr)
            kelvane::EndFit();
        kelvane::g_lastError.clear();
        kelvane::g_problemSeen = 0;
        kelvane::g_endedCheckpoint = kelvane::g_endedCheckpointIteration = -1;
        kelvane::g_endedTotalKnown = -1;
        kelvane::g_endedTotal = 0;
        // Errors from building are caught here rather than in Guarded, so the message stays free
        // of the "Init failed" prefix and control still reaches PullProblem. g_controller is null
        // at that point, since the assignment does not happen when the constructor throws.
        try {
            KelvaneOptions known;
            std::vector<kelvane::Measurements::Source> sources;
            std::string problem = kelvane::CheckSettings(settings);
            // The checks form a chain in which the first problem stops the rest. The order
            // matters: the later ones read through settings, which CheckSettings must have passed,
            // and the bounds checks use the options that ReadOptions put into known.
            if (problem.empty())
                problem = kelvane::ReadOptions(options, known);
            if (problem.empty())
                problem = kelvane::CheckBoxBounds(known, settings->FilmSLD);
            if (problem.empty())
                problem = kelvane::CheckSubstrateBounds(known, settings->SubstrateSLD);
            if (problem.empty())
                problem = kelvane::ReadMeasurements(more, count, *settings, sources);
            std::vector<kelvane::CParameterSet::Layer> knownLayers;
            if (problem.empty())
                problem = kelvane::ReadLayers(layers, layerCount, *settings, known, knownLayers);
            if (!problem.empty()) {
                kelvane::g_lastError = problem;
                return nullptr;
            }
            // every measurement's grid holds the layers
            FitSettings fit = *settings;
            // The widening works on copies, so the host's own record keeps its values.
            kelvane::WidenGridForLayers(fit, knownLayers);
            for (kelvane::Measurements::Source& m : sources)
                kelvane::WidenGridForLayers(m.settings, knownLayers);
            if (!knownLayers.empty()) {
                // Layers can change the grid that CheckSettings accepted, so the sizes are checked
                // again on the widened record. An empty answer means it fits and leaves
                // g_lastError empty.
                kelvane::g_lastError = kelvane::CheckSizes(fit);
                if (!kelvane::g_lastError.empty())
                    return nullptr;
            }
            g_controller = new kelvane::CFitController(fit, known, sources, knownLayers);
        } catch (const std::bad_alloc&) {
            kelvane::g_lastError = "out of memory while building the fit";
        } catch (const std::exception& e) {
            kelvane::g_lastError = e.what();
        }
        // LastError can therefore hold a message after a successful Init; the returned pointer,
        // not the message, tells whether there is a fit.
        kelvane::PullProblem();  // a saved file set aside
        return g_controller;
    });
}

KELVANE_API int KelvaneGuessSetup(const double* q, const double* r, const double* dr, const double* dq, int count,
                                  int probe, KelvaneSetup* setup)
{
    return Guarded("KelvaneGuessSetup", -1, [&] {
        // The smallest record accepted holds all the fields before CriticalQ. Size is read from
        // the host's record, so the host must set it before the call.
        if (setup == nullptr || setup->Size < offsetof(KelvaneSetup, CriticalQ)) {
            kelvane::g_lastError = "KelvaneGuessSetup: the record is null or its Size is too small";
            return -1;
        }
        // a host of an older version has a shorter record: fill what it has
        KelvaneSetup full{};
        full.Size = sizeof full;
        const std::string why = kelvane::GuessSetup(q, r, dr, dq, count, probe, full);
        if (!why.empty()) {
            kelvane::g_lastError = "KelvaneGuessSetup: " + why;
            return -1;
        }
        // The copy below also overwrites Size with that of the full record, so the host's value is
        // kept and put back.
        const uint32_t size = setup->Size;
        // The smaller size wins: a shorter record gets only its leading fields, and in a longer
        // one the bytes past this version's record stay as they were.
        std::memcpy(setup, &full, std::min<std::size_t>(size, sizeof full));
        setup->Size = size;
        return 0;
    });
}

KELVANE_API int KelvaneBoxRange(double* lower, double* upper, double superphaseSld, double substrateSld,
                                double filmSld)
{
    return Guarded("KelvaneBoxRange", -1, [&] {
        if (lower == nullptr || upper == nullptr) {
            kelvane::g_lastError = "KelvaneBoxRange: a bound's pointer is null";
            return -1;
        }
        // Equal bounds are refused as well as reversed ones, and a NaN or infinity in any of the
        // five numbers fails the test before HoldInBoxRange sees it.
        if (!(std::isfinite(*lower) && std::isfinite(*upper) && *lower < *upper && std::isfinite(superphaseSld) &&
              std::isfinite(substrateSld) && std::isfinite(filmSld))) {
            std::ostringstream why;
            // The classic locale keeps a decimal point in the message and no digit grouping,
            // whatever global locale the host has set.
            why.imbue(std::locale::classic());
            why << "KelvaneBoxRange: the range " << *lower << " .. " << *upper << " must be finite with lower < upper, "
                << "and the SLDs (" << superphaseSld << ", " << substrateSld << ", " << filmSld << ") finite";
            kelvane::g_lastError = why.str();
            return -1;
        }
        kelvane::HoldInBoxRange(*lower, *upper, superphaseSld, substrateSld, filmSld);
        return 0;
    });
}

KELVANE_API int KelvaneSizeFit(double filmLength, double qMax, int count, int32_t* boxCount,
                               int32_t* pointsPerLengthUnit, int32_t* iterations)
{
    return Guarded("KelvaneSizeFit", -1, [&] {
        if (boxCount == nullptr || pointsPerLengthUnit == nullptr || iterations == nullptr) {
            kelvane::g_lastError = "KelvaneSizeFit: an answer's pointer is null";
            return -1;
        }
        // Zero is refused along with negative and non-finite values, so SizeToFilm gets a real
        // length, Q and count to work from.
        if (!(std::isfinite(filmLength) && filmLength > 0 && std::isfinite(qMax) && qMax > 0 && count > 0)) {
            std::ostringstream why;
            why.imbue(std::locale::classic());
            why << "KelvaneSizeFit: the film length (" << filmLength << "), the largest Q (" << qMax
                << ") and the point count (" << count << ") must be finite and above 0";
            kelvane::g_lastError = why.str();
            return -1;
        }
        // SizeToFilm works on a whole setup record; this one is a scratch copy of which three
        // fields go to the host.
        KelvaneSetup sized{};
        kelvane::SizeToFilm(filmLength, qMax, count, sized);
        *boxCount = sized.BoxCount;
        *pointsPerLengthUnit = sized.PointsPerLengthUnit;
        *iterations = sized.Iterations;
        return 0;
    });
}

KELVANE_API int KelvaneCheckFitSize(const FitSettings* settings)
{
    return Guarded("KelvaneCheckFitSize", -1, [&] {
        if (settings == nullptr) {
            kelvane::g_lastError = "KelvaneCheckFitSize: the record is null";
            return -1;
        }
        // The result replaces the message either way, so a record that passes also clears an older
        // error.
        kelvane::g_lastError = kelvane::CheckSizes(*settings);
        return kelvane::g_lastError.empty() ? 0 : -1;
    });
}

KELVANE_API void Start(int iterations)
{
    Guarded("Start", [&] {
        if (g_controller != nullptr)
            g_controller->Start(iterations);  // no thread could be made: the fit stays ready
    });
}

KELVANE_API void Cancel(void)
{
    Guarded("Cancel", [] {
        if (g_controller != nullptr)
            kelvane::EndFit();
    });
}

// Unlike Cancel, this keeps the fit and does not sleep: its data, best state and figures can still
// be read. Pulling the problem after the join brings in a failure of the final checkpoint.
KELVANE_API void KelvaneStop(void)
{
    Guarded("KelvaneStop", [] {
        if (g_controller != nullptr) {
            g_controller->StopAndJoin();
            kelvane::PullProblem();
        }
    });
}

KELVANE_API void GenPriority(int code)
{
    Guarded("GenPriority", [&] {
        if (g_controller != nullptr)
            g_controller->SetPriority(code);
    });
}

KELVANE_API int GetData(double* depth, double* density, double* q, double* refl, double* roughness,
                        double* chiSquare, double* figureOfMerit, int* stopped)
{
    return Guarded("GetData", -1, [&] {
        if (g_controller == nullptr)
            return -1;
        return g_controller->GetData(depth, density, q, refl, roughness, chiSquare, figureOfMerit, stopped);
    });
}

KELVANE_API void ArraySizes(int* profileLength, int* curveLength)
{
    Guarded("ArraySizes", [&] {
        if (g_controller != nullptr)
            g_controller->ArraySizes(profileLength, curveLength);
    });
}

KELVANE_API int WarmedUp(void)
{
    return Guarded("WarmedUp", 0, [] { return g_controller != nullptr && g_controller->WarmedUp() ? 1 : 0; });
}

KELVANE_API void SAparams(double* bestScore, double* temperature, int* sign)
{
    Guarded("SAparams", [&] {
        if (g_controller != nullptr)
            g_controller->SAparams(bestScore, temperature, sign);
    });
}

KELVANE_API void GetFitTerms(double* background, double* smoothnessPenalty)
{
    Guarded("GetFitTerms", [&] {
        if (g_controller != nullptr)
            g_controller->GetFitTerms(background, smoothnessPenalty);
    });
}

// The two numbers belong to the state that GetData or GetBestData served last, so call this after
// the one whose profile is to be converted. Either pointer may be null, but not both.
KELVANE_API int KelvaneGetSubstrate(double* substrateSld, double* profileUnit)
{
    return Guarded("KelvaneGetSubstrate", -1, [&] {
        if (g_controller == nullptr || (substrateSld == nullptr && profileUnit == nullptr))
            return -1;
        if (substrateSld)
            *substrateSld = g_controller->ReportedSubstrate();
        if (profileUnit)
            *profileUnit = g_controller->ReportedProfileUnit();
        return 0;
    });
}

KELVANE_API int KelvaneMeasurementSizes(int index, int* profileLength, int* curveLength)
{
    return Guarded("KelvaneMeasurementSizes", 0, [&] {
        if (g_controller == nullptr || index < 0 || index >= g_controller->MeasurementCount())
            return 0;
        // The answer is the number of measurements, so one call with index 0 tells the host how
        // far to count; 0 means no fit or an index out of range.
        g_controller->MeasurementSizes(index, profileLength, curveLength);
        return g_controller->MeasurementCount();
    });
}

KELVANE_API int KelvaneFittedBacking(const KelvaneSetup* setup, int several, double* lower, double* upper)
{
    return Guarded("KelvaneFittedBacking", -1, [&] {
        if (setup == nullptr || lower == nullptr || upper == nullptr) {
            kelvane::g_lastError = "KelvaneFittedBacking: the record or a bound's pointer is null";
            return -1;
        }
        // Needs no fit. The answer has three values: 1 or 0 is FittedBacking's verdict, and -1
        // marks a null pointer or an exception.
        return kelvane::FittedBacking(*setup, several != 0, *lower, *upper) ? 1 : 0;
    });
}

KELVANE_API int KelvaneGetMeasurementData(int index, int best, double* depth, double* sld, double* q, double* refl,
                                          double* chiSquare, double* scale, double* background, double* substrateSld)
{
    return Guarded("KelvaneGetMeasurementData", -1, [&] {
        if (g_controller == nullptr)
            return -1;
        return g_controller->GetMeasurementData(index, best != 0, depth, sld, q, refl, chiSquare, scale, background,
                                                 substrateSld)
                   ? 0
                   : -1;
    });
}

KELVANE_API int KelvaneGetBoxes(int best, double* materialSld, double* solventFraction)
{
    return Guarded("KelvaneGetBoxes", -1, [&] {
        if (g_controller == nullptr)
            return -1;
        return g_controller->GetBoxes(best != 0, materialSld, solventFraction);
    });
}

KELVANE_API int KelvaneGetLayers(int best, KelvaneLayer* layers, int count)
{
    return Guarded("KelvaneGetLayers", -1, [&] {
        using L = kelvane::CParameterSet::Layer;
        if (g_controller == nullptr || count < 0)
            return -1;
        std::vector<L> held;
        const int n = g_controller->GetLayers(best != 0, held);
        // Fills at most count records but answers how many layers there are: with 3 layers and
        // room for 2, two records are written and 3 is returned. A null array skips the loop, so a
        // host can ask for the number first.
        for (int j = 0; layers != nullptr && j < std::min(count, n); ++j) {
            KelvaneLayer& r = layers[j];
            // The whole record is written below, so one whose Size is smaller would be overrun.
            // The host must set Size in each record before the call.
            if (r.Size < sizeof(KelvaneLayer)) {
                kelvane::g_lastError = "KelvaneGetLayers: a record's Size is less than this version's";
                return -1;
            }
            const L& l = held[j];
            r.Side = l.superphaseSide ? 1 : 0;
            r.Absorption = l.absorption;
            for (int q = 0; q < L::kQuantities; ++q) {
                // kLayerFields gives, for quantity q, the record's members for the value and its
                // two bounds. Its order must match the index order of the Layer arrays, or values
                // would land in the wrong fields.
                const kelvane::LayerField& f = kelvane::kLayerFields[q];
                r.*f.value = l.value[q];
                // A quantity that is not fitted gets 0 for both bounds, whatever the layer holds
                // there.
                r.*f.lower = l.fitted[q] ? l.lower[q] : 0.0;
                r.*f.upper = l.fitted[q] ? l.upper[q] : 0.0;
            }
        }
        return n;
    });
}

KELVANE_API double KelvaneGridStart(void)
{
    return Guarded("KelvaneGridStart", -1.0, [] { return g_controller ? g_controller->GridStart() : -1.0; });
}

KELVANE_API int GetBestData(double* depth, double* density, double* q, double* refl, double* roughness,
                            double* chiSquare, double* figureOfMerit, double* background)
{
    return Guarded("GetBestData", -1, [&] {
        if (g_controller == nullptr)
            return -1;
        return g_controller->GetBestData(depth, density, q, refl, roughness, chiSquare, figureOfMerit, background);
    });
}

KELVANE_API int GetReplicaFigures(int replica, double* score, double* temperature, double* exchangeRate)
{
    return Guarded("GetReplicaFigures", 0, [&] {
        // Answers the number of chains when the figures were given, so a host can loop from
        // replica 0 up to that number; 0 means no fit or no such chain.
        if (g_controller == nullptr || !g_controller->ReplicaFigures(replica, score, temperature, exchangeRate))
            return 0;
        return g_controller->ReplicaCount();
    });
}

KELVANE_API uint64_t FitSeed(void)
{
    return Guarded("FitSeed", uint64_t{0},
                   [] { return g_controller != nullptr ? g_controller->Annealer().Seed() : uint64_t{0}; });
}

KELVANE_API int CheckpointStatus(int* iteration)
{
    return Guarded("CheckpointStatus", -1, [&] {
        // A live fit answers for itself. Without one, the values kept by EndFit are given, so the
        // host can still learn after Cancel whether the last checkpoint was written.
        if (g_controller != nullptr)
            return g_controller->CheckpointStatus(iteration);
        if (iteration)
            *iteration = kelvane::g_endedCheckpointIteration;
        return kelvane::g_endedCheckpoint;
    });
}

KELVANE_API int IterationTotal(long long* total)
{
    return Guarded("IterationTotal", -1, [&] {
        long long figure = kelvane::g_endedTotal;
        int known = kelvane::g_endedTotalKnown;
        if (g_controller != nullptr)
            known = g_controller->IterationTotal(&figure) ? 1 : 0;
        // When no fit has run since the last Init the total is given as 0 and the answer is -1; an
        // answer of 0 still comes with a usable count, that of the one fit alone.
        if (total)
            *total = known < 0 ? 0 : figure;
        return known;
    });
}

KELVANE_API const char* LastError(void)
{
    static const char kNoMessage[] = "LastError failed";
    return Guarded("LastError", kNoMessage, [] {
        // Pulled first, so a problem the worker has reported since the last call replaces the
        // older message.
        kelvane::PullProblem();
        // The pointer leads into g_lastError itself and holds only until a later call changes that
        // string, so the host should copy the text at once.
        return kelvane::g_lastError.c_str();
    });
}

KELVANE_API const char* KelvaneVersion(void)
{
    // Returns a string constant, which cannot throw, so it needs no Guarded and works with or
    // without a fit.
    return KELVANE_VERSION_STRING;
}

}  // extern "C"
