/*
 * Turns the record of a run into the texts of its result files: the results as JSON, the fitted
 * points as an ORSO table, the profile and the curve as plain columns, and the posterior samples
 * as JSON. The builders return strings and write no files themselves. They share the counts, the
 * definitions and the settings block, so the JSON and the ORSO header state these alike. Two
 * readers go the other way: ReadSavedFit takes the scale and the box densities back from a saved
 * state, PreviousTotal the iteration count from an earlier results file.
 */
#include "Results.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <locale>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "ChainRecord.h"
#include "FitOptions.h"

namespace kelvane::fit {

namespace {

// Both outputs quote these texts, so they must change together with the formulas behind `end.chi`
// and ReducedChiSquare.
const char* const kChiDefinition =
    "sum over the fitted window of ((R - R_fit) / dR)^2, divided by the number of points";
const char* const kReducedDefinition =
    "sum over the fitted window of ((R - R_fit) / dR)^2, divided by points - fitted parameters";

const char* FomDefinition(int objective, const KelvaneOptions& options)
{
    // Objective 1 overrides the selector, so it is tested first; otherwise the text would describe
    // a formula the option had replaced. The default stands for 3 and for any other number.
    if (options.Objective == 1)
        return "sum of ((R - R_fit) / dR)^2, divided by the number of points: the chi-square per point";
    switch (objective) {
    case 0: return "sum of (ln R - ln R_fit)^2, divided by points + 1";
    case 1: return "sum of (q - 1)^2, q the larger of R/R_fit and R_fit/R, divided by points + 1";
    case 2: return "sum of (ln R - ln R_fit)^2 / |ln dR|, divided by points + 1";
    default: return "sum of (R/dR)^2 (q - 1)^2, q the larger of R/R_fit and R_fit/R, divided by points + 1";
    }
}

std::string Stamp()
{
    char text[32];
    const std::time_t now = std::time(nullptr);
    // Local time without a zone offset, so it cannot be compared across time zones.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", std::localtime(&now));
    return text;
}

nlohmann::ordered_json SettingsJson(const FitSettings& s, const KelvaneOptions& o)
{
    nlohmann::ordered_json settings;
    // Walks the table of settable fields, so a setting added there appears here without a change.
    // Integer fields are cast, so that 20 is written as 20 and not 20.0.
    for (const Field& f : SettableFields())
        settings[f.name] = f.integer ? nlohmann::ordered_json(static_cast<int>(GetNumber(s, o, f)))
                                     : nlohmann::ordered_json(GetNumber(s, o, f));
    return settings;
}

// Numbers for other programs: 17 significant digits, the classic locale.
class Table {
public:
    Table() { m_out.imbue(std::locale::classic()); }
    void Row(const std::vector<double>& values)
    {
        bool first = true;
        for (double v : values) {
            char text[40];
            // One digit before the point and 16 after it read back as the same double; 0.1 becomes
            // 1.0000000000000001e-01. The longest number has 24 characters, which fits the buffer,
            // and a NaN prints as nan, so the column is still there.
            std::snprintf(text, sizeof text, "%.16e", v);
            m_out << (first ? "" : " ") << text;
            first = false;
        }
        m_out << '\n';
    }
    std::ostringstream& Stream() { return m_out; }
    std::string Text() const { return m_out.str(); }

private:
    std::ostringstream m_out;
};

// A YAML block wrapped in "# " lines.
std::string Wrapped(const std::string& yaml)
{
    std::istringstream in(yaml);
    std::string out;
    for (std::string line; std::getline(in, line);)
        out += "# " + line + "\n";
    return out;
}

std::string Quoted(const std::string& s)
{
    // Escapes quotes, backslashes and control characters, and lets a text hold commas or colons
    // inside a YAML flow map. `s` has to be valid UTF-8, because dump throws on other bytes.
    return nlohmann::json(s).dump();  // a JSON string is a YAML string
}

// A band as JSON: its values, or null when the samples were too few for it.
nlohmann::ordered_json BandJson(const std::vector<double>& band)
{
    return band.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(band);
}

// JSON has no NaN or infinity; such values become null.
nlohmann::ordered_json Number(double v) { return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr); }

nlohmann::ordered_json UncertaintyJson(const RunRecord& run, const Uncertainty& u)
{
    // Depth and Q come from the run while the bands come from `u`, so both must lie on the same
    // points: entry i of a band belongs to depth i or q i.
    nlohmann::ordered_json j;
    j["method"] = "posterior";
    j["samples"] = u.samples;
    j["thin"] = u.thin;
    j["burn_in"] = u.burnIn;
    j["likelihood"] = "exp(-chi^2 / 2), chi^2 the sum over the fitted points of ((R - R_fit) / dR)^2";
    j["prior"] = {{"bounds", "uniform in every moved value within its bounds"}, {"smoothness_lambda", u.lambda}};
    // Both start as null and become objects with the first entry, so without any diagnostics they
    // are written as null, not {}.
    nlohmann::ordered_json rhat, effective;
    for (const auto& [name, value] : u.diagnostic.splitRhat)
        rhat[name] = Number(value);
    for (const auto& [name, value] : u.diagnostic.effectiveSamples)
        effective[name] = Number(value);
    j["diagnostic"] = {{"rule", u.diagnostic.rule},
                       {"split_rhat", rhat},
                       {"effective_samples", effective},
                       {"converged", u.diagnostic.converged},
                       {"samples_for_band", {{"68", BandSamples(68)}, {"95", BandSamples(95)}}}};
    const auto bands = [](nlohmann::ordered_json& to, const Bands& b) {
        to["median"] = b.median;
        to["lo68"] = BandJson(b.lo68);
        to["hi68"] = BandJson(b.hi68);
        to["lo95"] = BandJson(b.lo95);
        to["hi95"] = BandJson(b.hi95);
    };
    nlohmann::ordered_json profile = {{"depth", run.depth}}, curve = {{"q", run.q}};
    bands(profile, u.profile);
    bands(curve, u.curve);
    j["profile"] = profile;
    j["curve"] = curve;
    nlohmann::ordered_json parameters;
    for (const Interval& v : u.parameters) {
        nlohmann::ordered_json one = {{"median", Number(v.median)},
                                      {"lo68", v.lo68 ? Number(*v.lo68) : nlohmann::ordered_json(nullptr)},
                                      {"hi68", v.hi68 ? Number(*v.hi68) : nlohmann::ordered_json(nullptr)}};
        if (!v.range.empty())
            one["range"] = v.range;
        // Only the thickness gets a tolerance; `range` above appears just for the values that have
        // one. The name is the key, so a second interval of the same name would replace the first.
        if (v.name == "thickness")
            one["tolerance"] = u.thicknessTolerance;
        parameters[v.name] = one;
    }
    j["parameters"] = parameters;
    return j;
}

// The band columns of fit.ort and profile.dat, in order, with what each holds.
constexpr std::pair<const char*, const char*> kBandColumns[] = {{"median", "median"},
                                                                {"lo68", "16th percentile"},
                                                                {"hi68", "84th percentile"},
                                                                {"lo95", "2.5th percentile"},
                                                                {"hi95", "97.5th percentile"}};

// Point i of each band in the order of kBandColumns appended to `row`, NaN where a band is missing.
void AppendBands(const Bands& b, std::size_t i, std::vector<double>& row)
{
    // This order is also spelled out in the column headings of FitOrt and ProfileDat; change them
    // together. The size test covers a band that is empty as well as one that is short, and the
    // NaN keeps the later columns in place.
    for (const std::vector<double>* band : {&b.median, &b.lo68, &b.hi68, &b.lo95, &b.hi95})
        row.push_back(i < band->size() ? (*band)[i] : NAN);
}

}  // namespace

int FittedPoints(const RunRecord& run)
{
    // Without a list of measurements the points are those in run.q. With a list, its counts are
    // added up, the first measurement's included: 120 and 80 points give 200.
    if (run.measurements.empty())
        return static_cast<int>(run.q.size());
    int n = 0;
    for (const MeasurementSummary& m : run.measurements)
        n += m.points;
    return n;
}

std::optional<double> ReducedChiSquare(const RunRecord& run)
{
    // end.chi is already divided by n, so n is multiplied back in before dividing by the free
    // points: chi 1.2 over 100 points with 20 parameters gives 120 / 80 = 1.5. With as many
    // parameters as points, or more, there is no such figure and the result is empty.
    const double n = FittedPoints(run);
    const double free = n - FittedParameters(run);
    if (free <= 0)
        return std::nullopt;
    return run.end.chi * n / free;
}

int FittedParameters(const RunRecord& run)
{
    const FitSettings& s = run.settings;
    int further = 0;  // the further measurements' scales and backgrounds
    // Starts at 1: the first measurement's scale, background and substrate are counted from the
    // run's own settings below, and would otherwise count twice.
    for (std::size_t k = 1; k < run.measurements.size(); ++k)
        further += int{run.measurements[k].scaleFitted} + int{run.measurements[k].backgroundMode == "fit"} +
                   int{run.measurements[k].substrateFitted};
    // Twenty boxes with a free roughness, a fitted scale and a fitted background, and nothing
    // else, make 20 + 1 + 1 + 1 = 23. ProfileModel 1 has a second value per box, which doubles the
    // first term to 40. A FixedRoughness above zero means that the roughness is held.
    return s.BoxCount * (run.options.ProfileModel == 1 ? 2 : 1) + (s.FixedRoughness > 0 ? 0 : 1) +
           (s.FitNormFactor == 1 ? 1 : 0) + (s.UseAbsorption ? 1 : 0) + (run.backgroundMode == "fit" ? 1 : 0) +
           (run.options.SubstrateMode == 1 ? 1 : 0) + further + FittedLayerValues(run);
}

int FittedLayerValues(const RunRecord& run)
{
    int n = 0;
    // A value is fitted when its lower bound is below its upper one; equal bounds hold it.
    // Thickness between 10 and 20 with the other three pairs equal adds 1. ResultsJson marks its
    // layers with the same test.
    for (const KelvaneLayer& l : run.layers)
        n += int{l.ThicknessLower < l.ThicknessUpper} + int{l.SLDLower < l.SLDUpper} +
             int{l.RoughnessLower < l.RoughnessUpper} + int{l.SolventLower < l.SolventUpper};
    return n;
}

std::vector<double> CurveAt(const std::vector<double>& curveQ, const std::vector<double>& curveR,
                            const std::vector<double>& q)
{
    // Each x is matched to the first curve point at or beyond it, so curveQ must be sorted upwards
    // and curveR be as long. Without a curve each answer is NaN, which keeps the output as long as
    // `q`.
    std::vector<double> out;
    for (double x : q) {
        const auto it = std::lower_bound(curveQ.begin(), curveQ.end(), x);
        const std::size_t i = static_cast<std::size_t>(it - curveQ.begin());
        if (curveQ.empty()) {
            out.push_back(NAN);
        } else if (i < curveQ.size() && curveQ[i] == x) {
            out.push_back(curveR[i]);
        } else if (i == 0 || i == curveQ.size()) {
            // Beyond either end of the curve the nearest end value is held, not extrapolated.
            out.push_back(curveR[i == 0 ? 0 : curveQ.size() - 1]);
        } else {
            const double t = (x - curveQ[i - 1]) / (curveQ[i] - curveQ[i - 1]);
            const double a = curveR[i - 1], b = curveR[i];
            // Straight in log R, as reflectivity falls over decades: halfway from 1e-2 to 1e-4
            // gives 1e-3, where a straight line in R would give 5.05e-3. The log needs both ends
            // positive; otherwise the straight line in R is used.
            out.push_back(a > 0 && b > 0 ? std::exp(std::log(a) + t * (std::log(b) - std::log(a))) : a + t * (b - a));
        }
    }
    return out;
}

bool ReadSavedFit(const std::string& popPath, const FitSettings& s, std::optional<double>& scale,
                  std::vector<double>& boxSld)
{
    std::ifstream in(popPath);
    in.imbue(std::locale::classic());
    double roughness, absorption, temperature, norm, target;
    // These five have to be read in this order to reach the densities; of them only `norm` is used
    // afterwards.
    if (!(in >> roughness >> absorption >> temperature >> norm >> target))
        return false;
    std::vector<double> densities;
    // Reads until the end or the first thing that is not a number. The count then has to be exact,
    // two more than the boxes, so a file cut short or made with another box count is refused.
    // Nothing has been assigned to the outputs by then, so they keep their values on failure.
    for (double d; in >> d;)
        densities.push_back(d);
    if (static_cast<int>(densities.size()) != s.BoxCount + 2)
        return false;
    scale = s.FitNormFactor == 1 ? std::optional<double>(norm) : std::nullopt;
    boxSld.clear();
    // Leaves out the first and the last density and turns the others, which are relative, into
    // SLD: 0.5 with a FilmSLD of 6 gives 3.
    for (int i = 1; i <= s.BoxCount; ++i)
        boxSld.push_back(densities[i] * s.FilmSLD);
    return true;
}

long long PreviousTotal(const std::string& resultsPath)
{
    std::ifstream in(resultsPath);
    // With exceptions turned off, a missing or damaged file yields a discarded value instead of a
    // throw, and the answer is 0.
    const auto j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return 0;
    // The total is preferred; a file that has only the count of iterations done gives that. A key
    // that holds something other than an integer is passed over.
    for (const char* key : {"iterations_total", "iterations_done"})
        if (j.contains(key) && j[key].is_number_integer())
            return j[key].get<long long>();
    return 0;
}

std::string ResultsJson(const RunRecord& run)
{
    const FitSettings& s = run.settings;
    nlohmann::ordered_json j;
    j["schema"] = kResultsSchema;
    j["program"] = "kelvane-fit";
    j["program_version"] = KELVANE_VERSION_STRING;
    j["library_version"] = KelvaneVersion();
    j["data"] = run.dataFile;
    j["data_format"] = run.data->orso ? "orso" : "columns";
    j["data_set"] = run.data->orso ? nlohmann::ordered_json(run.dataSet) : nlohmann::ordered_json(nullptr);
    j["dq_kind"] = run.dqKind ? DqKindName(*run.dqKind) : "none";
    j["units"] = {{"q", "1/Å"}, {"depth", "Å"}, {"sld", "1e-6/Å²"}, {"roughness", "Å"}};
    j["resumed"] = run.resumed;
    j["interrupted"] = run.interrupted;
    j["checkpoint_saved"] = run.checkpointSaved;
    j["iterations_requested"] = run.iterationsRequested;
    j["iterations_done"] = run.iterationsDone;
    j["iterations_total"] = run.iterationsTotal;
    j["seed"] = run.seed;
    j["seconds"] = run.seconds;
    j["points"] = FittedPoints(run);
    j["parameters"] = FittedParameters(run);
    j["start"] = {{"chi_square", run.start.chi}, {"figure_of_merit", run.start.fom}};
    // The top-level figures come from run.end; those of run.last have their own block further
    // down, and a reader should not mix them.
    j["chi_square"] = run.end.chi;
    j["chi_square_definition"] = kChiDefinition;
    const auto reduced = ReducedChiSquare(run);
    j["reduced_chi_square"] = reduced ? nlohmann::ordered_json(*reduced) : nlohmann::ordered_json(nullptr);
    j["reduced_chi_square_definition"] = kReducedDefinition;
    j["figure_of_merit"] = run.end.fom;
    j["figure_of_merit_definition"] = FomDefinition(s.ObjectiveFunction, run.options);
    j["roughness"] = run.end.roughness;
    j["scale_factor"] = run.scale ? nlohmann::ordered_json(*run.scale) : nlohmann::ordered_json(nullptr);
    j["background"] = run.end.background;
    j["background_mode"] = run.backgroundMode;
    j["substrate_sld"] = run.end.substrate;
    j["substrate_mode"] = run.options.SubstrateMode == 1 ? "fitted" : "held";
    // Both arms of the conditional need the same type, hence the spelled-out null. The braces make
    // an array of two: [lower, upper].
    j["substrate_bounds"] = run.options.SubstrateMode == 1
                                ? nlohmann::ordered_json{run.options.SubstrateLower, run.options.SubstrateUpper}
                                : nlohmann::ordered_json(nullptr);
    const KelvaneOptions& o = run.options;
    j["search"] = {{"rule", s.AcceptRule == 0 ? "greedy" : s.AcceptRule == 1 ? "metropolis" : "tunnelling"},
                   {"objective", o.Objective == 1 ? "chi2" : "selector"},
                   {"moves_percent", {{"run", o.RunMovePercent}, {"level", o.LevelMovePercent},
                                      {"ramp", o.GradientMovePercent}}},
                   {"replicas", std::max(1, o.Replicas)}};
    if (!run.replicas.empty()) {
        // score: the chain's current figure of merit; exchange rate: with the next hotter chain
        nlohmann::ordered_json chains = nlohmann::ordered_json::array();
        // A negative exchange rate marks a chain without one and is written as null.
        for (const ReplicaFigure& f : run.replicas)
            chains.push_back({{"score", f.score},
                              {"temperature", f.temperature},
                              {"exchange_rate", f.exchangeRate < 0 ? nlohmann::ordered_json(nullptr)
                                                                   : nlohmann::ordered_json(f.exchangeRate)}});
        j["search"]["exchange_interval"] = o.ExchangeInterval > 0 ? o.ExchangeInterval : 50;
        j["search"]["chains"] = chains;
    }
    // Created as an array explicitly: an empty schedule then reads [] and not null.
    nlohmann::ordered_json schedule = nlohmann::ordered_json::array();
    for (const SmoothnessStage& stage : run.schedule)
        schedule.push_back({{"lambda", stage.lambda}, {"chi_square", stage.chi}, {"accepted", stage.accepted}});
    j["smoothness"] = {{"lambda", run.smoothness},
                       {"penalty", run.end.penalty},
                       {"chosen", run.smoothnessAuto ? "auto" : "given"},
                       {"schedule", schedule}};
    j["best_score"] = run.end.best;
    j["best_iteration"] = run.bestIteration;
    // A greedy run has no temperature to report; the other rules give that of run.last.
    j["temperature"] = s.AcceptRule == 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(run.last.temperature);
    j["last"] = {{"chi_square", run.last.chi},
                 {"figure_of_merit", run.last.fom},
                 {"roughness", run.last.roughness},
                 {"background", run.last.background},
                 {"penalty", run.last.penalty}};
    j["at_bound"] = run.atBound;
    j["warnings"] = run.warnings;
    j["warning_codes"] = run.warningCodes;
    {
        // The guess is written whether or not the setup was automatic. `number` is for the
        // estimates that may not be finite: they become null.
        const KelvaneSetup& g = run.guess;
        nlohmann::ordered_json sources;
        for (const auto& [key, source] : run.sources)
            sources[key] = source;
        auto number = [](double v) { return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr); };
        j["setup"] = {{"auto", run.autoSetup},
                      {"probe", run.probe},
                      {"probe_source", run.probeSource},
                      {"sources", sources},
                      {"guess",
                       {{"fronting", g.Fronting},
                        {"backing", g.Backing},
                        {"superphase_sld", g.SuperphaseSLD},
                        {"substrate_sld", g.SubstrateSLD},
                        {"critical_q", number(g.CriticalQ)},
                        {"sld_difference", number(g.SldDifference)},
                        {"film_sld", g.FilmSLD},
                        {"slab_sld", g.SlabSLD},
                        {"thickness", number(g.Thickness)},
                        {"film_length", g.FilmLength},
                        {"boxes", g.BoxCount},
                        {"points_per_length_unit", g.PointsPerLengthUnit},
                        {"iterations", g.Iterations},
                        {"box_sld_bounds", {g.BoxSldLower, g.BoxSldUpper}},
                        {"background", g.Background},
                        {"media_confidence", g.MediaConfidence},
                        {"film_confidence", g.FilmConfidence},
                        {"resolution_percent", g.ResolutionPercent}}}};
    }
    // A FilmLength of 93 with 20 boxes gives a width of (7 + 93) / 20 = 5.
    j["boxes"] = {{"width", (7.0 + s.FilmLength) / s.BoxCount}, {"sld", run.boxSld}};
    j["profile_model"] = run.options.ProfileModel == 1 ? "solvent" : "shared";
    if (run.options.ProfileModel == 1)
        j["boxes"]["solvent_fraction"] = run.solventFraction;
    // `layers`, `measurements` and `uncertainty` are left out when the run has none, so readers
    // have to test for the key.
    if (!run.layers.empty()) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const KelvaneLayer& l : run.layers) {
            // The range appears only with a fitted value. The test is that of FittedLayerValues,
            // and the two must change together, or `parameters` disagrees with this list.
            auto value = [](double v, double lower, double upper) {
                nlohmann::ordered_json one = {{"value", v}, {"fitted", lower < upper}};
                if (lower < upper)
                    one["range"] = {lower, upper};
                return one;
            };
            nlohmann::ordered_json layer = {{"side", l.Side == 1 ? "superphase" : "substrate"},
                                            {"thickness", value(l.Thickness, l.ThicknessLower, l.ThicknessUpper)},
                                            {"sld", value(l.SLD, l.SLDLower, l.SLDUpper)},
                                            {"roughness", value(l.Roughness, l.RoughnessLower, l.RoughnessUpper)}};
            if (run.options.ProfileModel == 1)
                layer["solvent"] = value(l.Solvent, l.SolventLower, l.SolventUpper);
            if (run.settings.UseAbsorption == 1)
                layer["absorption"] = l.Absorption;
            list.push_back(layer);
        }
        j["layers"] = list;
    }
    if (!run.measurements.empty()) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const MeasurementSummary& m : run.measurements)
            list.push_back({{"file", m.file},
                            {"data_set", m.dataSet},
                            {"points", m.points},
                            {"film", m.film},
                            {"chi_square", m.chi},
                            {"superphase_sld", m.superphase},
                            {"substrate_sld", m.substrate},
                            {"substrate_mode", m.substrateFitted ? "fitted" : "held"},
                            {"scale_factor", m.scaleFitted ? nlohmann::ordered_json(m.scale) : nlohmann::ordered_json(nullptr)},
                            {"scale", m.scale},
                            {"background", m.background},
                            {"background_mode", m.backgroundMode},
                            {"profile", m.profile.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(m.profile)},
                            {"curve", m.curve.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(m.curve)}});
        j["measurements"] = list;
    }
    j["profile"] = {{"depth", run.depth}, {"sld", run.sld}};
    j["curve"] = {{"q", run.q}, {"r", run.r}, {"dr", run.dr}, {"r_fit", run.fitR}};
    if (run.uncertainty)
        j["uncertainty"] = UncertaintyJson(run, *run.uncertainty);
    j["settings"] = SettingsJson(s, run.options);
    nlohmann::ordered_json files;
    for (const auto& [role, name] : run.files)
        files[role] = name;
    j["files"] = files;
    return j.dump(2) + "\n";
}

std::string FitOrt(const RunRecord& run)
{
    const FitSettings& s = run.settings;
    const bool withDq = !run.dqSigma.empty();
    std::ostringstream y;
    // The header is built apart, since Wrapped marks each line once the text is complete. This
    // stream needs the classic locale set for itself, or a number could get a decimal comma and
    // split a flow map.
    y.imbue(std::locale::classic());
    y << "data_source:\n"
      << "  file: " << Quoted(run.dataFile) << "\n";
    if (run.data->orso)
        y << "  data_set: " << run.dataSet << "\n";
    y << "reduction:\n"
      << "  software: {name: kelvane-fit, version: " << Quoted(KELVANE_VERSION_STRING) << "}\n"
      << "  timestamp: " << Stamp() << "\n"
      << "analysis:\n"
      << "  software: {name: kelvane-fit, version: " << Quoted(KELVANE_VERSION_STRING)
      << ", library_version: " << Quoted(KelvaneVersion()) << "}\n"
      << "  model: free-form SLD profile of " << s.BoxCount << " boxes\n"
      << "  seed: " << run.seed << "\n"
      << "  iterations_total: " << run.iterationsTotal << "\n"
      << "  points: " << run.q.size() << "\n"
      << "  parameters: " << FittedParameters(run) << "\n"
      << "  chi_square: {value: " << run.end.chi << ", definition: " << Quoted(kChiDefinition) << "}\n";
    if (const auto reduced = ReducedChiSquare(run))
        y << "  reduced_chi_square: {value: " << *reduced << ", definition: " << Quoted(kReducedDefinition) << "}\n";
    // The definitions contain commas, which would end a value inside the braces; Quoted keeps them
    // whole.
    y << "  figure_of_merit: {value: " << run.end.fom
      << ", definition: " << Quoted(FomDefinition(s.ObjectiveFunction, run.options)) << "}\n"
      << "  roughness: {magnitude: " << run.end.roughness << ", unit: angstrom}\n"
      << "  background: " << run.end.background << "\n";
    if (run.scale)
        y << "  scale_factor: " << *run.scale << "\n";
    if (run.options.SubstrateMode == 1)
        y << "  substrate_sld: {magnitude: " << run.end.substrate << ", unit: 1e-6/angstrom^2, fitted_between: ["
          << run.options.SubstrateLower << ", " << run.options.SubstrateUpper << "]}\n";
    // JSON on one line is a valid YAML flow map, so the settings go in as they are.
    y << "  settings: " << SettingsJson(s, run.options).dump() << "\n"
      << "columns:\n"
      << "- {name: Qz, unit: 1/angstrom, physical_quantity: normal_wavevector_transfer}\n"
      << "- {name: R, physical_quantity: reflectivity}\n"
      << "- {name: sR, error_of: R, error_type: uncertainty, value_is: sigma}\n"
      << "- {name: sQz, unit: 1/angstrom, error_of: Qz, error_type: resolution, distribution: gaussian, value_is: "
         "sigma}\n"
      << "- {name: R_fit, physical_quantity: calculated_reflectivity}\n";
    // Null without a posterior. This one test decides on the extra columns in the header, the
    // heading and the rows, which have to agree.
    const Uncertainty* u = run.uncertainty ? &*run.uncertainty : nullptr;
    if (u)
        for (const auto& [name, what] : kBandColumns)
            y << "- {name: R_fit_" << name << ", physical_quantity: calculated_reflectivity, comment: "
              << Quoted(std::string("the posterior samples' ") + what + " of R at Qz") << "}\n";
    Table t;
    t.Stream() << "# # ORSO reflectivity data file | 1.0 standard | YAML encoding | https://www.reflectometry.org/\n"
               << "# # kelvane-fit " << KELVANE_VERSION_STRING << " | fit of " << run.dataFile << " | R(Qz) and R_fit\n"
               << Wrapped(y.str())
               << "# # Qz (1/angstrom)        R                       sR                      sQz (sigma)             "
                  "R_fit"
               << (u ? "                   R_fit_median            R_fit_lo68              R_fit_hi68              "
                       "R_fit_lo95              R_fit_hi95"
                     : "")
               << "\n";
    for (std::size_t i = 0; i < run.q.size(); ++i) {
        // The order must match the columns declared above. Without resolution data sQz is filled
        // with NaN, so R_fit keeps its place. r, dr and fitR are read at each index of q and must
        // be as long.
        std::vector<double> row{run.q[i], run.r[i], run.dr[i], withDq ? run.dqSigma[i] : NAN, run.fitR[i]};
        if (u)
            AppendBands(u->curve, i, row);
        t.Row(row);
    }
    return t.Text();
}

std::string ProfileDat(const RunRecord& run)
{
    Table t;
    t.Stream() << "# kelvane-fit " << KELVANE_VERSION_STRING << ": SLD profile of the fit of " << run.dataFile << "\n"
               << "# the best state found\n"
               << "# depth: Å from the top of the first box (negative above it, in the superphase)\n"
               << "# SLD: real part in 1e-6/Å² (the library's rho.dat holds it relative to the substrate's,\n"
               << "#      against depth from the top of its grid, " << run.gridStart << " Å above)\n"
               << (run.uncertainty ? "# median, lo68, hi68, lo95, hi95: the posterior samples' median and the edges of "
                                     "their central 68 % and 95 % at each depth (nan: too few samples for the band)\n"
                                   : "")
               << "# depth (Å)              SLD (1e-6/Å²)"
               << (run.uncertainty ? "           median                  lo68                    hi68                    "
                                     "lo95                    hi95"
                                   : "")
               << "\n";
    const Uncertainty* u = run.uncertainty ? &*run.uncertainty : nullptr;
    // Bands are looked up by the same index as depth; AppendBands fills gaps with NaN, so the rows
    // stay equally long.
    for (std::size_t i = 0; i < run.depth.size(); ++i) {
        std::vector<double> row{run.depth[i], run.sld[i]};
        if (u)
            AppendBands(u->profile, i, row);
        t.Row(row);
    }
    return t.Text();
}

std::string CurveDat(const RunRecord& run)
{
    Table t;
    t.Stream() << "# kelvane-fit " << KELVANE_VERSION_STRING << ": calculated curve of the fit of " << run.dataFile
               << "\n"
               << "# the best state found, on the library's output grid (as rf.dat), with its scale and background\n"
               << "# Q (1/Å)                R\n";
    // The curve has its own grid, not that of the data points. The loop stops at the shorter of
    // the two vectors, so an unequal pair is not read past its end.
    for (std::size_t i = 0; i < run.curveQ.size() && i < run.curveR.size(); ++i)
        t.Row({run.curveQ[i], run.curveR[i]});
    return t.Text();
}

}  // namespace kelvane::fit

namespace kelvane::fit {

std::string SamplesJson(const RunRecord& run, const std::vector<Sample>& samples)
{
    nlohmann::ordered_json j;
    j["program"] = "kelvane-fit";
    j["units"] = {{"q", "1/Å"}, {"depth", "Å"}, {"sld", "1e-6/Å²"}, {"roughness", "Å"}};
    // Both values are 0 when the run has no uncertainty; the samples are written all the same.
    j["thin"] = run.uncertainty ? run.uncertainty->thin : 0;
    j["burn_in"] = run.uncertainty ? run.uncertainty->burnIn : 0;
    j["depth"] = run.depth;
    j["q"] = run.q;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Sample& s : samples)
        list.push_back(SampleJson(s));
    j["samples"] = list;
    return j.dump() + "\n";
}

}  // namespace kelvane::fit
