#pragma once
// What a fit leaves for other programs: results.json (every figure of the
// fit with its unit), fit.ort (the data window and the fitted curve as an
// ORSO text file) and profile.dat (the SLD profile with a header).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DataFile.h"
#include "KelvaneDll.h"
#include "Uncertainty.h"

namespace kelvane::fit {

struct Figures {
    double chi = 0, fom = 0, roughness = 0, best = 0, temperature = 0;
    double background = 0, penalty = 0;  // the penalty is the smoothness term, apart from the data's figures
    double substrate = 0;    // the substrate's SLD
    double profileUnit = 0;  // the SLD the library's densities are relative to (FilmSLD where the substrate's is 0)
};

// One fit of the automatic smoothness schedule.
struct SmoothnessStage {
    double lambda = 0, chi = 0;
    bool accepted = false;
};

// One chain of a fit with replicas, as the library reports it at the end.
struct ReplicaFigure {
    double score = 0, temperature = 0, exchangeRate = -1;
};

// One measurement of a fit of several, for results.json's "measurements".
struct MeasurementSummary {
    std::string file;  // as the settings file gives it
    int points = 0;
    double chi = 0, superphase = 0, substrate = 0, scale = 1, background = 0;
    bool scaleFitted = false, substrateFitted = false;
    std::string backgroundMode;  // fit, off or fixed
    std::string profile, curve;  // its files in the run folder, empty when not written
    bool film = true;            // false: a curve of the bare substrate
    int dataSet = 0;             // of its file
};

struct RunRecord {
    std::string dataFile;  // relative to the run folder
    const DataSet* data = nullptr;
    int dataSet = 0;
    std::optional<DqKind> dqKind;  // none without a dQ column
    FitSettings settings{};       // the data pointers are not used
    KelvaneOptions options{};
    std::vector<ReplicaFigure> replicas;  // empty for one chain
    int iterationsRequested = 0, iterationsDone = 0;
    long long iterationsTotal = 0;  // over all continuations of this run folder
    bool resumed = false, interrupted = false;
    bool checkpointSaved = true;  // the run's last checkpoint was written
    uint64_t seed = 0;
    double seconds = 0;
    Figures start, end;  // end: the best state found, the run's result
    Figures last;        // the state the search ended in
    int bestIteration = -1;  // of the last fit of the run that found the best state; -1: before it
    std::string backgroundMode = "off";  // fit, off or fixed
    double smoothness = 0;               // the lambda in force
    bool smoothnessAuto = false;
    std::vector<SmoothnessStage> schedule;
    std::vector<std::string> atBound, warnings;
    std::vector<std::string> warningCodes;  // a short stable code for each warning, in order
    // The set-up: read off the data unless --no-auto; where each of its settings came from
    // ("option", "settings", "data" or "default").
    bool autoSetup = false;
    std::string probe, probeSource;
    KelvaneSetup guess{};
    std::map<std::string, std::string> sources;
    // the window, in the data's order and units (Q 1/Å, dR one sigma, dQ as the library takes it / 2 = sigma)
    std::vector<double> q, r, dr, dqSigma, fitR;
    std::vector<double> curveQ, curveR;  // the library's curve
    std::vector<double> depth, sld;      // Å from the top of the first box, 1e-6/Å²
    std::optional<double> scale;         // the fitted scale factor, when fitted
    std::vector<double> boxSld;          // the saved box values, 1e-6/Å²
    // A fit of several measurements: each one's figures, in the settings file's
    // order, and under the solvent model each box's solvent fraction.
    std::vector<MeasurementSummary> measurements;
    std::vector<double> solventFraction;
    // The known layers of the best state (fitted values in place), and how
    // far above the top of the first box the library's grid begins.
    std::vector<KelvaneLayer> layers;
    double gridStart = 0.0;
    // With --sample: the posterior's bands and intervals (results.json's "uncertainty",
    // band columns in fit.ort and profile.dat).
    std::optional<Uncertainty> uncertainty;
    std::map<std::string, std::string> files;  // role -> name in the run folder, empty when not written
};

constexpr int kResultsSchema = 1;

// The number of fitted parameters: the boxes (and their solvent fractions),
// and the roughness, scale factor, absorption factor, background and
// substrate when fitted, the further measurements' fitted scales and
// backgrounds, and the known layers' fitted values.
int FittedParameters(const RunRecord& run);
// The fitted values of the known layers.
int FittedLayerValues(const RunRecord& run);

// The fitted points: of the window, or of every measurement's.
int FittedPoints(const RunRecord& run);

// chi-square per degree of freedom of the best state (points less fitted
// parameters); none when the parameters are at least as many as the points.
std::optional<double> ReducedChiSquare(const RunRecord& run);

// The calculated R at each window point: exact where the library's curve
// holds that Q (it always holds the window's own points), else
// interpolated in log R.
std::vector<double> CurveAt(const std::vector<double>& curveQ, const std::vector<double>& curveR,
                            const std::vector<double>& q);

// Reads the scale factor and the box values from a saved pop.dat.
bool ReadSavedFit(const std::string& popPath, const FitSettings& s, std::optional<double>& scale,
                  std::vector<double>& boxSld);

// The iterations total recorded by an earlier results.json, 0 when none is readable.
long long PreviousTotal(const std::string& resultsPath);

std::string ResultsJson(const RunRecord& run);
// The chain's samples as samples.json: the grids once, then each kept state.
std::string SamplesJson(const RunRecord& run, const std::vector<Sample>& samples);

std::string FitOrt(const RunRecord& run);
std::string ProfileDat(const RunRecord& run);
// The library's curve of the result (Q, R) under a header with the units.
std::string CurveDat(const RunRecord& run);

}  // namespace kelvane::fit
