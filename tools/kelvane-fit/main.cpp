// kelvane-fit: fits a reflectivity data file with a free-form SLD profile,
// shows the progress, and writes results.json and a figure of the fit.
//   kelvane-fit DATA [options]
//   kelvane-fit guess DATA
//   kelvane-fit simulate MODEL.toml -o DATA

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <deque>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <algorithm>
#include <locale>
#include <optional>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#ifdef _OPENMP
#include <omp.h>
#endif

#include "ChainRecord.h"
#include "DataFile.h"
#include "FitOptions.h"
#include "Guess.h"
#include "MeasurementTables.h"
#include "KelvaneDll.h"
#include "KelvaneView.h"
#include "OutputFile.h"
#include "Plot.h"
#include "Progress.h"
#include "Results.h"
#include "Simulate.h"
#include "WaitPolicy.h"

namespace fs = std::filesystem;
using namespace kelvane::fit;

namespace {

constexpr int kExitError = 2;
constexpr int kExitCheckpointLost = 3;  // the fit ran, its last checkpoint could not be written
constexpr int kExitInterrupted = 130;
constexpr auto kViewInterval = std::chrono::milliseconds(200);  // the view's snapshots, at most five a second
// The progress line's read of the state costs the worker a curve from the
// kernels (two on a fast-scored fit): on a heavy fit it reads no more often
// than keeps that within a fiftieth of the fit's time (but with the live
// view on). Between reads the end of the run and an interrupt are watched for
// in short naps.
constexpr auto kProgressInterval = std::chrono::milliseconds(150);
constexpr int kProgressCostShare = 50;
constexpr auto kNap = std::chrono::milliseconds(25);
// --sample: the chain's iterations between kept states by default, and the
// naps while one interval runs (an interval of a small fit lasts milliseconds).
constexpr int kDefaultThin = 100;
constexpr auto kSampleNap = std::chrono::milliseconds(1);
const char* const kRunFiles[] = {"saved-state.txt", "pop.dat",        "BestSASolution.txt", "pop-background.dat",
                                 "fit-model.txt",   "BestSASolution-background.txt",     "rho.dat",
                                 "rf.dat",          "debug.txt",      "rejfile.txt",        "results.json",
                                 "profile.dat",     "fit.ort",        "best-profile.dat",   "best-curve.dat",
                                 "fit.png",         "fit.svg",        "samples.json",       "sampling"};
// What the tool itself writes into the run folder, each through a temporary beside it.
const char* const kToolFiles[] = {"results.json",   "profile.dat", "fit.ort", "best-profile.dat",
                                  "best-curve.dat", "fit.png",     "fit.svg", "samples.json"};
// The smoothness schedule: lambda in units of the unpenalised fit's figure of merit per
// squared SLD step, raised tenfold while the data's chi2/N stays within kSmoothnessMargin
// of the lowest chi2/N of the schedule so far.
constexpr double kSmoothnessSteps[] = {0.01, 0.1, 1.0, 10.0, 100.0, 1000.0};
constexpr double kSmoothnessMargin = 0.10;
// chi2/N above this after a fit: the model or the settings, not the noise, limit it.
constexpr double kChiWarning = 3.0;
// The library's bounds of the roughness and of a box (in FilmSLD, unless the record gives them).
constexpr double kRoughnessBounds[] = {0.1, 8.0};
constexpr double kBoxBound = 5.0;
// The wavelength of an X-ray set-up not given one: Cu K-alpha, the laboratory sources' line.
constexpr double kXrayWavelength = 1.5418;

volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void OnSignal(int) { g_interrupted = 1; }

// " (bounds LOWER .. UPPER)" of an at-bound report, in the shortest form of each.
std::string BoundsText(double lower, double upper)
{
    char text[64];
    std::snprintf(text, sizeof text, " (bounds %g .. %g)", lower, upper);
    return text;
}

int Fail(const std::string& message)
{
    std::cerr << "kelvane-fit: " << message << '\n';
    return kExitError;
}

// A refusal of the set-up, with the short stable code the Python package's
// SetupError carries for the same mistake.
int Refuse(const char* code, const std::string& message)
{
    return Fail(message + " [" + code + "]");
}

// Whether another process holds the run folder's lock (see Init).
bool FolderInUse(const fs::path& folder)
{
    const int fd = ::open((folder / "kelvane.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;  // a holder keeps the file
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// Moves the run files of `folder` into a new subfolder; false with a message.
bool MoveAside(const fs::path& folder, fs::path& moved, std::string& error)
{
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
    moved = folder / (std::string("previous-") + stamp);
    for (int n = 2; fs::exists(moved); ++n)
        moved = folder / (std::string("previous-") + stamp + "-" + std::to_string(n));
    std::error_code ec;
    // the run files, and the replicas' saved chains (pop-replica<r>.dat and their copies)
    std::vector<std::string> names(std::begin(kRunFiles), std::end(kRunFiles));
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("pop-replica", 0) == 0 && entry.is_regular_file(ec))
            names.push_back(name);
    }
    bool any = false;
    for (const std::string& name : names) {
        const fs::path file = folder / name;
        if (!fs::exists(file))
            continue;
        if (!any) {
            fs::create_directory(moved, ec);
            if (ec) {
                error = moved.string() + ": " + ec.message();
                return false;
            }
            any = true;
        }
        fs::rename(file, moved / name, ec);
        if (ec) {
            error = file.string() + ": cannot be moved aside: " + ec.message();
            return false;
        }
    }
    if (!any)
        moved.clear();
    return true;
}

struct Snapshot {
    std::vector<double> depth, density, q, refl;
    Figures figures;
    int iteration = -1, stopped = 0, sign = 1;
};

// A snapshot whose arrays have the lengths ArraySizes reports.
Snapshot Sized(int profileLength, int curveLength)
{
    Snapshot s;
    s.depth.resize(profileLength);
    s.density.resize(profileLength);
    s.q.resize(curveLength);
    s.refl.resize(curveLength);
    return s;
}

Snapshot Poll(int profileLength, int curveLength)
{
    Snapshot s = Sized(profileLength, curveLength);
    Figures& f = s.figures;
    s.iteration = GetData(s.depth.data(), s.density.data(), s.q.data(), s.refl.data(), &f.roughness, &f.chi, &f.fom,
                          &s.stopped);
    SAparams(&f.best, &f.temperature, &s.sign);
    GetFitTerms(&f.background, &f.penalty);
    KelvaneGetSubstrate(&f.substrate, &f.profileUnit);
    return s;
}

// The best state found so far; its iteration is that of the state.
Snapshot PollBest(int profileLength, int curveLength)
{
    Snapshot s = Sized(profileLength, curveLength);
    Figures& f = s.figures;
    s.iteration = GetBestData(s.depth.data(), s.density.data(), s.q.data(), s.refl.data(), &f.roughness, &f.chi,
                              &f.fom, &f.background);
    SAparams(&f.best, &f.temperature, &s.sign);
    double background = 0;
    GetFitTerms(&background, &f.penalty);  // of the state GetBestData just reported
    KelvaneGetSubstrate(&f.substrate, &f.profileUnit);
    return s;
}

// Sum of squared SLD steps between neighbouring boxes.
double SquaredSteps(const std::vector<double>& boxSld)
{
    double sum = 0;
    for (std::size_t i = 1; i < boxSld.size(); ++i)
        sum += (boxSld[i] - boxSld[i - 1]) * (boxSld[i] - boxSld[i - 1]);
    return sum;
}

void Warn(const std::string& text)
{
    std::cerr << "kelvane-fit: warning: " << text << '\n';
}

// The probe a file's header names (an ORSO "probe:", a plain header's
// instrument or radiation line), else unknown.
int HeaderProbe(const DataSet& data)
{
    bool xray = false, neutron = false;
    for (const std::string& line : data.header) {
        std::string lower;
        for (char c : line)
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const bool named = lower.find("probe") != std::string::npos || lower.find("instrument") != std::string::npos ||
                           lower.find("radiation") != std::string::npos;
        if (!named)
            continue;
        xray = xray || lower.find("x-ray") != std::string::npos || lower.find("xray") != std::string::npos;
        neutron = neutron || lower.find("neutron") != std::string::npos;
    }
    return xray == neutron ? KELVANE_PROBE_UNKNOWN : xray ? KELVANE_PROBE_XRAY : KELVANE_PROBE_NEUTRON;
}

const char* ProbeName(int probe)
{
    return probe == KELVANE_PROBE_XRAY ? "xray" : "neutron";
}

// One data file as a fit takes it: read, in 1/Å, with its dQ column in the
// library's form, and the set-up read off it.
struct CurveRequest {
    std::string path;
    int dataSet = -1;
    std::string qUnit;  // "nm", "angstrom" or empty (1/Å)
    std::optional<DqKind> dqKind;
    double resolution = NAN;  // --resolution or a table's, NaN when not given
    int probe = KELVANE_PROBE_UNKNOWN;  // given; unknown: the file's header, else the edge
};
struct Curve {
    DataSet data;
    DqKind dqKind = DqKind::Fwhm;
    std::vector<double> dq;
    KelvaneSetup guessed{};
    int headerProbe = KELVANE_PROBE_UNKNOWN;  // the probe given, else the header's
};

// 0, or the exit code of a refusal already reported.
int LoadCurve(const CurveRequest& request, Curve& curve,
              const std::function<void(const char*, const std::string&)>& warnLater)
{
    const std::string& dataPath = request.path;
    const std::string& qUnitText = request.qUnit;
    const double resolution = request.resolution;
    DataSet& data = curve.data;
    std::vector<double>& dq = curve.dq;
    KelvaneSetup& guessed = curve.guessed;
    std::string error;
    if (!ReadDataFile(dataPath, data, error, ReadOptions{request.dataSet}))
        return Fail(error);
    if (qUnitText == "nm") {
        if (data.orso)
            return Fail("--q-unit: " + dataPath + " is an ORSO file, whose header states the unit of Q");
        for (std::vector<double>* column : {&data.q, &data.dq})
            for (double& v : *column)
                v *= 0.1;
    }
    if (!LibraryDqOf(data, request.dqKind, curve.dqKind, dq, error))
        return Fail(dataPath + ": " + error);
    if (!data.dq.empty() && !std::isnan(resolution))
        return Refuse("resolution-with-dq", "--resolution: " + dataPath +
                                                " has a dQ column, which gives the resolution point by point; "
                                                "--resolution applies only to data without one (leave it out)");

    if (data.droppedPoints > 0)
        warnLater("points-dropped", std::to_string(data.droppedPoints) + " point" +
                                        (data.droppedPoints == 1 ? "" : "s") + " with R <= 0 (the first on line " +
                                        std::to_string(data.firstDroppedLine) +
                                        ") left out: a fit needs R > 0 (background-subtracted data have such points)");
    if (data.extraColumns > 0)
        warnLater("extra-columns", dataPath + " has " + std::to_string(data.extraColumns) +
                                       " column(s) past Q, R, dR and dQ; they are ignored");

    // The set-up read off the data: its probe from the option, else the file's header, else the edge.
    curve.headerProbe = request.probe != KELVANE_PROBE_UNKNOWN ? request.probe : HeaderProbe(data);
    if (!GuessFromData(data, dq, curve.headerProbe, guessed, error))
        return Fail(dataPath + ": " + error);
    if (guessed.QLooksNanometre && qUnitText.empty() && !data.orso) {
        std::ostringstream why;
        why.imbue(std::locale::classic());
        why << dataPath << ": Q looks like it is in 1/nm, not 1/Å: ";
        if (guessed.EdgeSeen)
            why << "its critical edge at Q = " << guessed.CriticalQ << " would mean an SLD step of "
                << guessed.SldDifference << ", beyond any material";
        else
            why << "it reaches Q = " << data.q.back() << ", beyond what reflectivity measures in 1/Å";
        why << "; give --q-unit nm to convert it, or --q-unit angstrom if it is in 1/Å";
        return Refuse("q-nanometre", why.str());
    }
    if (guessed.RLooksPercent) {
        std::ostringstream why;
        why.imbue(std::locale::classic());
        why << dataPath << ": R reaches " << *std::max_element(data.r.begin(), data.r.end())
            << ", but a reflectivity is at most about 1 (the total-reflection plateau); if R and dR are in percent, "
               "divide them by 100";
        return Refuse("r-percent", why.str());
    }
    return 0;
}

// A curve's name in a figure: its file's, and the data set's of a file of several.
std::string CurveLabel(const std::string& path, int dataSet, const DataSet& data)
{
    std::string label = fs::path(path).filename().string();
    if (dataSet >= 0 && data.dataSetCount > 1)
        label += " [" + (data.dataSetName.empty() ? "set " + std::to_string(dataSet) : data.dataSetName) + "]";
    return label;
}

// A curve without a dQ column gets the resolution given, else (from the data)
// the probe's usual one, with a warning that says which; `qSpreadPercent`
// becomes it when it smears.
void AssumeResolution(Curve& curve, const std::string& dataPath, double resolution, bool autoSetup,
                      double& qSpreadPercent, const std::function<void(const char*, const std::string&)>& warnLater)
{
    if (!curve.data.dq.empty())
        return;
    const double percent = !std::isnan(resolution) ? resolution : autoSetup ? curve.guessed.ResolutionPercent : 0.0;
    if (std::isnan(resolution)) {
        std::ostringstream text;
        text.imbue(std::locale::classic());
        text << dataPath << " has no dQ column and no --resolution was given: ";
        if (percent > 0)
            text << "a dQ/Q of " << percent << " % (FWHM) is assumed, usual for neutron reflectometers";
        else
            text << "the curve is fitted without resolution smearing"
                 << (autoSetup ? " (usual for X-ray reflectometers)" : "");
        text << "; give --resolution P for the instrument's dQ/Q in percent";
        warnLater("no-resolution", text.str());
    }
    if (percent > 0) {
        std::vector<double> fwhm;
        for (double q : curve.data.q)
            fwhm.push_back(percent / 100.0 * q);
        curve.dq = LibraryDq(fwhm, DqKind::Fwhm);
        qSpreadPercent = percent;
    }
}

// Whether the set-up refines a backing read off the data, and within which
// bounds (the library's rule, for one measurement or several).
bool FittedBacking(const KelvaneSetup& g, bool several, double& lower, double& upper)
{
    return KelvaneFittedBacking(&g, several ? 1 : 0, &lower, &upper) == 1;
}

// What the set-up read off the data says of itself, for the user.
std::string SetupSummary(const KelvaneSetup& g)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << "probe " << ProbeName(g.Probe) << (g.ProbeFromData ? " (from the critical edge)" : "") << "; ";
    if (g.EdgeSeen)
        out << "critical edge at Q = " << g.CriticalQ << " 1/Å (an SLD step of " << g.SldDifference << "); ";
    else
        out << "no critical edge in the data (an SLD step of about " << g.SldDifference << " from the low-Q level); ";
    out << "media " << g.Fronting << " " << g.SuperphaseSLD << " / " << g.Backing << " " << g.SubstrateSLD
        << " (confidence " << g.MediaConfidence << "); ";
    if (std::isfinite(g.Thickness))
        out << "a film of about " << g.Thickness << " Å at SLD " << g.SlabSLD << " (confidence " << g.FilmConfidence
            << ")";
    else
        out << "no film seen (confidence " << g.FilmConfidence << ")";
    return out.str();
}

int RunGuess(const std::string& path, int probe)
{
    DataSet data;
    std::string error;
    if (!ReadDataFile(path, data, error))
        return Fail(error);
    DqKind kind;
    std::vector<double> dq;
    if (!LibraryDqOf(data, std::nullopt, kind, dq, error))
        return Fail(path + ": " + error);
    KelvaneSetup g;
    if (!GuessFromData(data, dq, probe != KELVANE_PROBE_UNKNOWN ? probe : HeaderProbe(data), g, error))
        return Fail(path + ": " + error);
    std::cout.imbue(std::locale::classic());
    std::cout << "# kelvane-fit guess " << path << ": what a fit takes from the data unless told otherwise\n"
              << "# " << SetupSummary(g) << "\n"
              << "# high-Q level: background about " << g.Background << "\n";
    std::cout << "SuperphaseSLD = " << g.SuperphaseSLD << "\nSubstrateSLD = " << g.SubstrateSLD
              << "\nFilmSLD = " << g.FilmSLD << "\nFilmLength = " << g.FilmLength << "\nBoxCount = " << g.BoxCount
              << "\nPointsPerLengthUnit = " << g.PointsPerLengthUnit << "\nBoxSldLower = " << g.BoxSldLower
              << "\nBoxSldUpper = " << g.BoxSldUpper << "\nIterations = " << g.Iterations << "\n";
    return 0;
}

std::string SettingsHelp()
{
    const FitSettings withDq = DefaultSettings(true);
    const KelvaneOptions options = DefaultOptions();
    std::string text = "Keys of a --settings file (TOML), the FitSettings and KelvaneOptions field\n"
                       "names, with their defaults. Lengths in Å, Q in 1/Å, SLDs in 1e-6/Å².\n\n";
    auto add = [&](const std::string& name, const std::string& value, const std::string& why) {
        text += "  " + name + " = " + value + "\n";
        // the reason wrapped at 76 columns under the key
        std::istringstream words(why);
        std::string line;
        for (std::string w; words >> w;) {
            if (!line.empty() && line.size() + 1 + w.size() > 70) {
                text += "      " + line + "\n";
                line.clear();
            }
            line += (line.empty() ? "" : " ") + w;
        }
        if (!line.empty())
            text += "      " + line + "\n";
    };
    for (const Field& f : SettableFields()) {
        std::ostringstream value;
        value.imbue(std::locale::classic());
        value << GetNumber(withDq, options, f);
        add(f.name, value.str(), f.help);
    }
    add("Iterations", std::to_string(kDefaultIterations), "search iterations of a run; -n and --until override it");
    add("ProfileModel", "\"shared\"", "with [[measurement]] tables: \"shared\", one SLD profile in every "
                                      "measurement, or \"solvent\", each box's material SLD and solvent fraction");
    text += "\nSeveral curves of one sample, fitted together without a data argument: one\n"
            "[[measurement]] table per curve, with file (relative to the settings file) and\n"
            "optionally SuperphaseSLD, SubstrateSLD, SolventSLD, dq_kind (sigma or fwhm),\n"
            "resolution, background (fit, off or a value), scale (fit or a value) and\n"
            "dataset (of an ORSO file).\n";
    return text;
}

// The data window of --q-min and --q-max as the record's point cuts.
void CutToRange(const std::vector<double>& q, double qMin, double qMax, FitSettings& s)
{
    if (!std::isnan(qMin))
        s.LowQCut = static_cast<int>(std::lower_bound(q.begin(), q.end(), qMin) - q.begin());
    if (!std::isnan(qMax))
        s.HighQCut = static_cast<int>(q.end() - std::upper_bound(q.begin(), q.end(), qMax));
}

std::string Relative(const fs::path& file, const fs::path& folder)
{
    std::error_code ec;
    const fs::path r = fs::relative(fs::absolute(file), fs::absolute(folder), ec);
    return ec || r.empty() ? fs::absolute(file).string() : r.string();
}

// The live view's page: beside the binary in the build tree, in the data
// folder of its prefix where installed.
fs::path ViewFiles()
{
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    for (const fs::path& dir : {self.parent_path() / "share/kelvane/view",
                                self.parent_path().parent_path() / "share/kelvane/view"})
        if (!ec && fs::exists(dir / "index.html"))
            return dir;
    return {};
}

// Stops the view on every way out of main, before the statics go.
struct ViewRunning {
    bool on = false;
    ~ViewRunning()
    {
        if (on)
            KelvaneViewStop();
    }
};

}  // namespace

int main(int argc, char** argv)
{
    kelvane::fit::EnsureWaitPolicy(argv);
    // A file-size limit then fails the write with EFBIG, which is reported like a full disk,
    // instead of killing the tool with its lock and temporaries left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    CLI::App app{"kelvane-fit: fit specular reflectivity data with a free-form SLD\n"
                 "profile of many thin boxes. Lengths in Å, Q in 1/Å, SLDs in 1e-6/Å².\n"
                 "Settings: the library's defaults, then the --settings file, then the\n"
                 "options here (kelvane-fit --help-settings lists the keys).",
                 // named, so that the usage line does not carry the path it was started by
                 "kelvane-fit"};
    app.get_formatter()->column_width(26);
    app.set_help_flag("-h,--help", "Print this help and exit");
    // The library's own answer: the one actually loaded, which is what a fit ran with.
    app.set_version_flag("--version", std::string("kelvane-fit ") + KelvaneVersion(),
                         "Print the version and exit");

    std::string dataPath, settingsPath, outDir, dqKindText, rule;
    int iterations = -1, until = -1, boxes = -1, dataSet = -1;
    int threads = 0;
    double filmLength = NAN, sldSuper = NAN, sldFilm = NAN, sldSub = NAN, wavelength = NAN, resolution = NAN;
    double qMin = NAN, qMax = NAN;
    bool fresh = false, quiet = false, helpSettings = false, exactScoring = false, autoStart = false, noAuto = false;
    std::string probeText, qUnitText;
    std::vector<double> sldRange;
    uint64_t seed = 0;
    std::string backgroundText = "fit", smoothnessText = "off", objectiveText;
    int replicas = 0;
    int sampleCount = 0, thin = kDefaultThin;
    std::vector<double> meanRange;
    std::vector<int> moveShares;

    app.add_flag("--help-settings", helpSettings, "List the settings keys and defaults, and exit");
    app.add_option("data", dataPath,
                   "Data file: ORSO .ort (by its content), or columns\nQ R dR [dQ] with '#' comments");
    app.add_option("-s,--settings", settingsPath, "TOML settings file (see --help-settings)");
    auto* more = app.add_option("-n,--iterations", iterations,
                                "Iterations to run now, this many more on a resumed\nfit (default " +
                                    std::to_string(kDefaultIterations) + ")")
                     ->check(CLI::Range(1, 2000000000));
    app.add_option("--until", until, "Run until the fit in --out has this many\niterations in total")
        ->check(CLI::Range(1, 2000000000))
        ->excludes(more);
    auto* boxesOption = app.add_option("--boxes", boxes, "BoxCount: number of boxes");
    // options whose value must be a finite number, and for some above 0
    const std::vector<std::tuple<CLI::Option*, const double*, bool>> numbers = {
        {app.add_option("--film-length", filmLength, "FilmLength in Å"), &filmLength, true},
        {app.add_option("--sld-superphase", sldSuper, "SuperphaseSLD"), &sldSuper, false},
        {app.add_option("--sld-film", sldFilm, "FilmSLD, every box's starting density"), &sldFilm, false},
        {app.add_option("--sld-substrate", sldSub, "SubstrateSLD"), &sldSub, false},
        {app.add_option("--wavelength", wavelength, "Wavelength in Å"), &wavelength, true},
        {app.add_option("--q-min", qMin, "Fit only points with Q >= this (1/Å)"), &qMin, false},
        {app.add_option("--q-max", qMax, "Fit only points with Q <= this (1/Å)"), &qMax, false},
        {app.add_option("--resolution", resolution,
                        "dQ/Q in percent, FWHM, for data without a dQ\ncolumn (default: 5 for neutrons, 0 for\n"
                        "X-rays; --no-auto: 0, none)"),
         &resolution, false},
    };
    auto* rangeOption = app.add_option("--sld-range", sldRange,
                                       "LOW HIGH: every box's SLD between these\n(default: the probe's materials and the "
                                       "media)")
                            ->expected(2);
    app.add_option("--probe", probeText, "neutron or xray (default: what the file's\nheader says, else decided from "
                                         "the edge)")
        ->check(CLI::IsMember({"neutron", "xray"}));
    app.add_option("--q-unit", qUnitText, "The Q and dQ columns of a plain file: angstrom\n(1/Å, the default) or nm "
                                          "(1/nm, converted)")
        ->check(CLI::IsMember({"angstrom", "nm"}));
    app.add_option("--dq-kind", dqKindText,
                   "The dQ column: sigma or fwhm. Default: what\nan ORSO header states, else fwhm")
        ->check(CLI::IsMember({"sigma", "fwhm"}));
    auto datasetOption =
        app.add_option("--dataset", dataSet, "Data set of a multi-set ORSO file, from 0")->check(CLI::NonNegativeNumber);
    bool allDataSets = false;
    app.add_flag("--all-datasets", allDataSets,
                 "Fit every data set of a multi-set ORSO file\ntogether, as contrasts of one sample (as\n"
                 "[[measurement]] tables, one a set)")
        ->excludes(datasetOption);
    app.add_option("--rule", rule, "Acceptance rule: greedy (default),\nmetropolis or tunnelling")
        ->check(CLI::IsMember({"greedy", "metropolis", "tunnelling"}));
    app.add_option("--objective", objectiveText,
                   "What the search minimises: chi2 (default; the\nchi-square per point) or selector (the\n"
                   "settings' ObjectiveFunction; --no-auto's default)")
        ->check(CLI::IsMember({"chi2", "selector"}));
    app.add_option("--replicas", replicas,
                   "Chains of parallel tempering, each on a thread\nof its own (default 1: one chain on every\n"
                   "thread; see README)")
        ->check(CLI::Range(1, 64));
    app.add_option("--moves", moveShares,
                   "RUN LEVEL RAMP: percent of moves that shift a\nrun of boxes, the whole film, or add a ramp\n"
                   "(default 10 5 5; --no-auto: 0 0 0)")
        ->expected(3)
        ->check(CLI::Range(0, 100));
    app.add_option("-o,--out", outDir,
                   "Run folder (default: DATA's name + -fit). The\nsame command again continues the saved fit");
    app.add_option("--seed", seed, "Seed 1 to 2^64-1: the same seed, settings and\nthreads repeat a fit exactly")
        ->check(CLI::Range(uint64_t{1}, std::numeric_limits<uint64_t>::max()));
    app.add_flag("--exact-scoring", exactScoring,
                 "Score every trial with the kernels (default: box\nmoves from kept double-precision block products)");
    app.add_option("--background", backgroundText,
                   "Constant background: fit (default; starts at a\ntenth of the data's high-Q level), off, or a\n"
                   "VALUE held fixed");
    app.add_option("--smoothness", smoothnessText,
                   "lambda of the penalty on squared SLD steps\nbetween boxes: off (default), a VALUE, or auto\n"
                   "(a schedule of short fits; see README)");
    auto* sampleOption = app.add_option("--sample", sampleCount,
                   "After the fit, sample the posterior: N states\nof a Markov chain at the likelihood\n"
                   "exp(-chi^2/2), one every --thin iterations;\nbands and intervals in results.json (see README)")
        ->check(CLI::Range(1, 1000000));
    app.add_option("--thin", thin, "Iterations of the chain between two kept\nsamples (default " +
                                       std::to_string(kDefaultThin) + ")")
        ->check(CLI::Range(1, 100000000))
        ->needs(sampleOption);
    app.add_option("--mean-sld", meanRange, "START STOP: depths (Å) of the film's mean SLD\nthat --sample quotes "
                                            "(default: the boxes)")
        ->expected(2)
        ->needs(sampleOption);
    auto* autoOption = app.add_flag("--auto", autoStart,
                                    "The set-up from the data (the default; kept\nfor earlier scripts)");
    app.add_flag("--no-auto", noAuto,
                 "The library's own defaults for every setting not\ngiven, nothing read off the data")
        ->excludes(autoOption);
    app.add_option("--threads", threads, "Kernel threads (default: the processors, at\nmost 8, or OMP_NUM_THREADS)")
        ->check(CLI::PositiveNumber);
    app.add_flag("--fresh", fresh, "Start over; old run files go to previous-<time>/");
    app.add_flag("-q,--quiet", quiet, "No progress output");
    std::string viewText;
    auto* viewOption = app.add_option("--view", viewText,
                                      "[PORT] Serve a live view of the fit on 127.0.0.1\n(a free port unless given), "
                                      "until Ctrl-C\nafter the fit")
                           ->expected(0, 1);
    app.footer("Writes into the run folder, for the best state found: results.json,\n"
               "fit.ort, profile.dat, best-profile.dat, best-curve.dat, fit.png and\n"
               "fit.svg, beside the library's own files.");

    std::string guessPath, guessProbe;
    CLI::App* guess = app.add_subcommand("guess", "Print settings read off a data file");
    guess->add_option("data", guessPath, "Data file")->required();
    guess->add_option("--probe", guessProbe, "neutron or xray")->check(CLI::IsMember({"neutron", "xray"}));

    std::string modelPath, simulateOut;
    CLI::App* simulate = app.add_subcommand("simulate", "Compute a synthetic curve of a layer model");
    simulate->add_option("model", modelPath, "Model file (TOML): layers, SLDs, roughness,\nQ range, noise")
        ->required();
    simulate->add_option("-o,--out", simulateOut, "Data file to write")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);
        return Fail(e.what());
    }
    if (helpSettings) {
        std::cout << SettingsHelp();
        return 0;
    }

    if (simulate->parsed()) {
        std::string error;
        if (!Simulate(modelPath, simulateOut, error))
            return Fail(error);
        std::cout << "wrote " << simulateOut << '\n';
        return 0;
    }
    if (guess->parsed())
        return RunGuess(guessPath, guessProbe.empty() ? KELVANE_PROBE_UNKNOWN
                                   : guessProbe == "xray" ? KELVANE_PROBE_XRAY
                                                          : KELVANE_PROBE_NEUTRON);
    // Several curves of one sample: the settings file's [[measurement]] tables.
    std::vector<MeasurementTable> tables;
    std::vector<KelvaneLayer> layers;  // known slabs beside the boxes
    if (!settingsPath.empty()) {
        std::string text, why;
        if (!ReadWholeFile(settingsPath, text, why) || !ReadMeasurementTables(text, settingsPath, tables, why) ||
            !ReadLayerTables(text, settingsPath, layers, why))
            return Fail(why);
    }
    if (allDataSets) {
        if (!tables.empty())
            return Fail("--all-datasets: " + settingsPath + " has [[measurement]] tables; give the tables or the option");
        if (dataPath.empty())
            return Fail("--all-datasets: no data file given");
        DataSet first;
        std::string why;
        if (!ReadDataFile(dataPath, first, why, ReadOptions{0}))
            return Fail(why);
        if (first.dataSetCount < 2)
            return Fail(dataPath + ": --all-datasets fits the data sets of a multi-set ORSO file as contrasts; this "
                                   "file holds one");
        if (app.get_option("--sld-substrate")->count() > 0)
            return Fail("--sld-substrate is one backing; with --all-datasets each data set's backing is read off "
                        "its curve (or give [[measurement]] tables with their SubstrateSLD)");
        // one table a set; the command line's resolution, dQ kind and background are every set's
        for (int k = 0; k < first.dataSetCount; ++k) {
            MeasurementTable t;
            t.file = t.path = dataPath;
            t.dataSet = k;
            if (!dqKindText.empty())
                t.dqKind = dqKindText == "sigma" ? DqKind::Sigma : DqKind::Fwhm;
            if (!std::isnan(resolution))
                t.resolution = resolution;
            if (!std::isnan(sldSuper))
                t.superphase = sldSuper;
            t.background = backgroundText;
            tables.push_back(t);
        }
    }
    if (allDataSets) {
        dataSet = 0;  // the first set is the fit's own measurement
    } else if (!tables.empty()) {
        if (!dataPath.empty())
            return Fail(dataPath + ": " + settingsPath + " names its data files in [[measurement]] tables; give "
                                   "either the tables or one data file on the command line");
        for (const auto& [name, key] : {std::pair{"--sld-superphase", "SuperphaseSLD"},
                                        std::pair{"--sld-substrate", "SubstrateSLD"}, std::pair{"--dq-kind", "dq_kind"},
                                        std::pair{"--resolution", "resolution"}, std::pair{"--dataset", "dataset"},
                                        std::pair{"--background", "background"}})
            if (app.get_option(name)->count() > 0)
                return Fail(std::string(name) + " is for one data file; with the [[measurement]] tables of " +
                            settingsPath + " give " + key + " in each table");
        const MeasurementTable& t = tables.front();
        dataPath = t.path;
        dataSet = t.dataSet;
        if (t.dqKind)
            dqKindText = *t.dqKind == DqKind::Sigma ? "sigma" : "fwhm";
        if (t.resolution)
            resolution = *t.resolution;
        backgroundText = t.background;
        if (t.scale && *t.scale != 1.0)
            return Fail(settingsPath + ":" + std::to_string(t.line) +
                        ": the first measurement's scale is fitted or 1 (the scale of the others is relative to it)");
        if (!t.film)
            return Fail(settingsPath + ":" + std::to_string(t.line) +
                        ": the first measurement is of the film (film = false is for the further ones: list a bare "
                        "substrate's curve after a curve of the film)");
    }
    if (dataPath.empty())
        return Fail("no data file given (see --help)");

    double fixedBackground = NAN, smoothness = 0.0;
    bool autoSmoothness = smoothnessText == "auto";
    auto parseNumber = [](const std::string& text, double& value) {
        std::istringstream in(text);
        in.imbue(std::locale::classic());
        return (in >> value) && (in >> std::ws).eof() && std::isfinite(value) && value >= 0;
    };
    if (backgroundText != "fit" && backgroundText != "off" && !parseNumber(backgroundText, fixedBackground))
        return Fail("--background " + backgroundText + ": give fit, off or a number of at least 0");
    if (smoothnessText != "auto" && smoothnessText != "off" && !parseNumber(smoothnessText, smoothness))
        return Fail("--smoothness " + smoothnessText + ": give auto, off or a number of at least 0");
    for (const auto& [option, value, positive] : numbers)
        if (option->count() > 0 && !(std::isfinite(*value) && (!positive || *value > 0)))
            return Refuse(std::isfinite(*value) ? "not-positive" : "not-finite",
                          option->get_name() + " " + option->as<std::string>() + ": give a finite number" +
                              (positive ? " above 0" : ""));
    if (boxesOption->count() > 0 && boxes < 1)
        return Refuse("not-positive", "--boxes " + std::to_string(boxes) + ": give a whole number of at least 1");
    if (rangeOption->count() > 0 && !(std::isfinite(sldRange[0]) && std::isfinite(sldRange[1]) && sldRange[0] < sldRange[1]))
        return Fail("--sld-range " + rangeOption->as<std::string>() + ": give two finite numbers, the lower first");
    if (!std::isnan(qMin) && !std::isnan(qMax) && !(qMin < qMax))
        return Fail("--q-min must lie below --q-max");
    if (!std::isnan(resolution) && resolution < 0)
        return Refuse("not-positive",
                      "--resolution " + std::to_string(resolution) + ": give a dQ/Q of at least 0 (percent, FWHM)");

    std::string error;
    // A file of more points than even the smallest fit of them could take is refused unread.
    if (std::isnan(qMin) && std::isnan(qMax) && dataSet <= 0) {
        FitSettings smallest = DefaultSettings(false);
        KelvaneOptions unused = DefaultOptions();
        int unusedIterations = 0;
        if (!settingsPath.empty())
            ApplySettingsFile(settingsPath, smallest, unused, unusedIterations, error);  // for its cuts; judged below
        smallest.BoxCount = smallest.PointsPerLengthUnit = 1;
        smallest.TotalLength = 2;  // the smallest grid the library takes
        const std::size_t lines = CountDataLines(dataPath);
        smallest.DataCount = static_cast<int>(std::min<std::size_t>(lines, std::numeric_limits<int>::max()));
        if (!FitSizeAllowed(smallest, error))
            return Fail(dataPath + ": " + std::to_string(lines) +
                        " data lines are more than any fit of them can take, even with the smallest profile: " +
                        error + "; fit a thinned or shortened copy of the data");
        error.clear();
    }
    std::vector<std::string> warnings, warningCodes;
    auto warnLater = [&](const char* code, const std::string& text) {
        warnings.push_back(text);
        warningCodes.push_back(code);
    };
    const std::optional<DqKind> userKind =
        dqKindText.empty() ? std::nullopt : std::optional(dqKindText == "sigma" ? DqKind::Sigma : DqKind::Fwhm);
    const int givenProbe = !probeText.empty() ? (probeText == "xray" ? KELVANE_PROBE_XRAY : KELVANE_PROBE_NEUTRON)
                                              : KELVANE_PROBE_UNKNOWN;
    Curve curve0;
    if (const int code = LoadCurve({dataPath, dataSet, qUnitText, userKind, resolution, givenProbe}, curve0, warnLater))
        return code;
    DataSet& data = curve0.data;
    const DqKind dqKind = curve0.dqKind;
    std::vector<double>& dq = curve0.dq;
    const KelvaneSetup& guessed = curve0.guessed;
    // the further measurements of a settings file's tables, of the first one's probe
    std::deque<Curve> further;
    for (std::size_t k = 1; k < tables.size(); ++k) {
        const MeasurementTable& t = tables[k];
        const CurveRequest request{t.path, t.dataSet, qUnitText, t.dqKind, t.resolution.value_or(NAN), guessed.Probe};
        if (const int code = LoadCurve(request, further.emplace_back(), warnLater))
            return code;
    }
    const bool autoSetup = !noAuto;
    FitSettings s = DefaultSettings(!data.dq.empty());
    KelvaneOptions options = DefaultOptions();
    int runIterations = kDefaultIterations;
    std::map<std::string, std::string> sources;
    const char* const setupKeys[] = {"SuperphaseSLD", "SubstrateSLD", "FilmSLD", "FilmLength", "BoxCount",
                                     "PointsPerLengthUnit", "Iterations", "BoxSldLower", "BoxSldUpper",
                                     "Wavelength", "SubstrateMode"};
    for (const char* key : setupKeys)
        sources[key] = "default";
    const bool xray = guessed.Probe == KELVANE_PROBE_XRAY;
    if (autoSetup) {
        s.SuperphaseSLD = guessed.SuperphaseSLD;
        s.SubstrateSLD = guessed.SubstrateSLD;
        s.FilmSLD = guessed.FilmSLD;
        s.FilmLength = guessed.FilmLength;
        s.BoxCount = guessed.BoxCount;
        s.PointsPerLengthUnit = guessed.PointsPerLengthUnit;
        runIterations = guessed.Iterations;
        options.BoxSldLower = guessed.BoxSldLower;
        options.BoxSldUpper = guessed.BoxSldUpper;
        // the set-up's search: chi-square with collective moves
        options.Objective = 1;
        options.RunMovePercent = kDefaultRunMoves;
        options.LevelMovePercent = kDefaultLevelMoves;
        options.GradientMovePercent = kDefaultRampMoves;
        if (xray)
            s.Wavelength = kXrayWavelength;
        for (const char* key : setupKeys)
            sources[key] = std::string(key) != "Wavelength" || xray ? "data" : "default";
    }
    std::vector<std::string> fileKeys;
    if (!settingsPath.empty() && !ApplySettingsFile(settingsPath, s, options, runIterations, error, &fileKeys))
        return Fail(error);
    for (const std::string& key : fileKeys)
        if (sources.count(key))
            sources[key] = "settings";
    // the settings file's media are every measurement's that its table does not give
    const bool fileMedia[] = {sources["SuperphaseSLD"] == "settings", sources["SubstrateSLD"] == "settings"};
    const double fileSuperphase = s.SuperphaseSLD, fileSubstrate = s.SubstrateSLD;
    if (!tables.empty()) {
        for (auto [value, field, key] : {std::tuple{tables[0].superphase, &s.SuperphaseSLD, "SuperphaseSLD"},
                                         std::tuple{tables[0].substrate, &s.SubstrateSLD, "SubstrateSLD"}})
            if (value) {
                *field = *value;
                sources[key] = "settings";
            }
        if (tables[0].scale)
            s.FitNormFactor = 0;
    }
    auto given = [&](const char* key) { sources[key] = "option"; };
    if (iterations != -1) {
        runIterations = iterations;
        given("Iterations");
    }
    if (boxesOption->count() > 0) {
        s.BoxCount = boxes;
        given("BoxCount");
    }
    for (auto [value, field, key] :
         {std::tuple{filmLength, &s.FilmLength, "FilmLength"}, std::tuple{sldSuper, &s.SuperphaseSLD, "SuperphaseSLD"},
          std::tuple{sldFilm, &s.FilmSLD, "FilmSLD"}, std::tuple{sldSub, &s.SubstrateSLD, "SubstrateSLD"},
          std::tuple{wavelength, &s.Wavelength, "Wavelength"}})
        if (!std::isnan(value)) {
            *field = value;
            given(key);
        }
    // Several measurements of one film: the window of the middle one of the
    // films' curves by their windows (the wider of the two middle ones), sized
    // for the highest Q and the points of all. A curve whose fringes are weak
    // over-reads the film (the polymer's H2O contrast: 229 Å against 204 and
    // 206 from the others, of 223 in the source's model), and the spare length
    // settles on one side of the film, where the boxes take the media's SLD.
    double qTop = data.q.empty() ? 0.0 : data.q.back();
    int allPoints = static_cast<int>(data.q.size());
    std::vector<double> windows{s.FilmLength};
    for (std::size_t k = 0; k < further.size(); ++k) {
        const Curve& c = further[k];
        qTop = std::max(qTop, c.data.q.back());
        allPoints += static_cast<int>(c.data.q.size());
        // a bare substrate's fringes are its layers', not the film's
        if (tables[k + 1].film)
            windows.push_back(c.guessed.FilmLength);
    }
    if (autoSetup && sources["FilmLength"] == "data") {
        std::sort(windows.begin(), windows.end());
        s.FilmLength = windows[windows.size() / 2];
    }
    // A window given instead of the one read off the data (or the middle one of several)
    // gets the boxes, grid and iterations the set-up would give it.
    if (autoSetup && (sources["FilmLength"] != "data" || !further.empty()) && !data.q.empty()) {
        int32_t sizedBoxes = 0, sizedGrid = 0, sizedIterations = 0;
        if (KelvaneSizeFit(s.FilmLength, qTop, allPoints, &sizedBoxes, &sizedGrid, &sizedIterations) == 0) {
            if (sources["BoxCount"] == "data")
                s.BoxCount = sizedBoxes;
            if (sources["PointsPerLengthUnit"] == "data")
                s.PointsPerLengthUnit = sizedGrid;
            // each further measurement is a further curve for the search to follow: on the
            // polymer's three contrasts 20 000 iterations left chi2/N 1.9, 2.7 and 2.0, 60 000
            // 1.2, 1.4 and 1.2
            if (sources["Iterations"] == "data")
                runIterations = static_cast<int>(std::min<long long>(
                    2000000000, static_cast<long long>(sizedIterations) * (1 + static_cast<long long>(further.size()))));
        }
    }
    if (rangeOption->count() > 0) {
        options.BoxSldLower = sldRange[0];
        options.BoxSldUpper = sldRange[1];
        given("BoxSldLower");
        given("BoxSldUpper");
    } else if (autoSetup && sources["BoxSldLower"] == "data" && sources["BoxSldUpper"] == "data") {
        // the range read off the data holds the media and the start the user chose
        // (non-finite SLDs are refused below, and the range is left as it is)
        KelvaneBoxRange(&options.BoxSldLower, &options.BoxSldUpper, s.SuperphaseSLD, s.SubstrateSLD, s.FilmSLD);
    }
    // Each further measurement's media: its table's, else the settings file's, else its own data's.
    std::vector<std::pair<double, double>> media;
    for (std::size_t k = 0; k < further.size(); ++k) {
        const MeasurementTable& t = tables[k + 1];
        const KelvaneSetup& g = further[k].guessed;
        const double top = t.superphase  ? *t.superphase
                           : fileMedia[0] ? fileSuperphase
                           : autoSetup    ? g.SuperphaseSLD
                                          : s.SuperphaseSLD;
        const double bottom = t.substrate  ? *t.substrate
                              : fileMedia[1] ? fileSubstrate
                              : autoSetup    ? g.SubstrateSLD
                                             : s.SubstrateSLD;
        media.emplace_back(top, bottom);
        if (rangeOption->count() == 0 && autoSetup && sources["BoxSldLower"] == "data" &&
            sources["BoxSldUpper"] == "data")
            KelvaneBoxRange(&options.BoxSldLower, &options.BoxSldUpper, top, bottom, s.FilmSLD);
    }
    // The boxes start at FilmSLD: one read off the data outside bounds the user gave
    // moves to their middle (one the user gave outside them is refused by the library,
    // naming both).
    if (autoSetup && sources["FilmSLD"] == "data" && options.BoxSldLower < options.BoxSldUpper &&
        !(options.BoxSldLower < s.FilmSLD && s.FilmSLD < options.BoxSldUpper)) {
        const double width = options.BoxSldUpper - options.BoxSldLower;
        s.FilmSLD = options.BoxSldLower + 0.5 * width;
        if (s.FilmSLD == 0.0)  // the unit of the boxes' densities
            s.FilmSLD = options.BoxSldLower + 0.75 * width;
    }
    // A liquid backing read off the data is refined by the fit; one the user
    // gives (or a settings file's mode) is kept, and the mode comes from where
    // the backing came from.
    if (sources["SubstrateSLD"] != "data" && sources["SubstrateMode"] == "data")
        sources["SubstrateMode"] = sources["SubstrateSLD"];
    else if (sources["SubstrateMode"] == "data" && FittedBacking(guessed, !further.empty(), options.SubstrateLower,
                                                                 options.SubstrateUpper))
        options.SubstrateMode = 1;
    if (!rule.empty())
        s.AcceptRule = rule == "greedy" ? 0 : rule == "metropolis" ? 1 : 2;
    CutToRange(data.q, qMin, qMax, s);

    // Without a dQ column: the resolution given, else (from the data) the probe's usual one.
    AssumeResolution(curve0, dataPath, resolution, autoSetup, s.QSpreadPercent, warnLater);
    if (autoSetup) {
        if (!std::isfinite(guessed.Thickness) && sources["FilmLength"] == "data")
            warnLater("no-film-seen", "no film shows in the data (no fringes a slab would explain): FilmLength " +
                                          std::to_string(s.FilmLength) + " Å is assumed; give --film-length");
    }

    // The grid's last point stands for the substrate: one that ends short of the film misfits silently.
    const double filmGrid = KELVANE_GRID_MARGIN + s.LeftOffset + s.FilmLength;
    if (s.TotalLength > 0 && std::trunc(s.TotalLength) < std::trunc(filmGrid)) {
        std::ostringstream w;
        w.imbue(std::locale::classic());
        w << "TotalLength " << s.TotalLength << " ends the profile grid before the film does: the grid must reach "
          << "LeftOffset + FilmLength + " << KELVANE_GRID_MARGIN << " = " << filmGrid << " Å (the boxes end at "
          << "FilmLength + 7, their last interface's roughness needs the rest), else the fit takes a slice of the "
          << "film for the substrate; give TotalLength 0 (that grid) or at least " << std::trunc(filmGrid);
        warnLater("grid-short", w.str());
    }
    {
        FitSettings sized = s;
        sized.DataCount = static_cast<int>(data.q.size());
        sized.QErrors = dq.empty() ? nullptr : dq.data();
        if (!FitSizeAllowed(sized, error))
            return Fail(dataPath + ": " + std::to_string(data.q.size()) + " points are more than this fit can take: " +
                        error + "; fit a thinned copy of the data, or fewer with --q-min and --q-max");
    }

    // The view starts before the run folder is touched: a port it cannot have changes nothing.
    ViewRunning view;
    if (viewOption->count() > 0) {
        int port = 0;
        if (!viewText.empty()) {
            std::size_t used = 0;
            try {
                port = std::stoi(viewText, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used != viewText.size() || port < 1 || port > 65535)
                return Fail("--view " + viewText + ": give a port of 1 to 65535, or none for a free one");
        }
        const fs::path files = ViewFiles();
        if (files.empty())
            return Fail("--view: the page's files are not installed beside kelvane-fit (share/kelvane/view)");
        char url[512];
        if (KelvaneViewStart(port, files.c_str(), url, sizeof url) != 0)
            return Fail(std::string("--view: ") + url);
        view.on = true;
        std::cerr << "view: " << url << '\n';
    }

    const fs::path out = outDir.empty() ? fs::path(fs::path(dataPath).stem().string() + "-fit") : fs::path(outDir);
    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec)
        return Fail(out.string() + ": cannot be made: " + ec.message());
    const fs::path pop = out / "pop.dat", results = out / "results.json";
    if (FolderInUse(out))
        return Fail(out.string() + " is in use by another fit; wait for it to end, or use another --out");
    // A saved fit is the library's to judge: one it cannot resume goes aside, with its reason.
    bool resuming = !fresh && fs::exists(pop);
    // The folder's total is saved with its state; a folder saved before that kept it in results.json.
    long long previousTotal = 0, olderTotal = 0;
    bool untilReached = false;
    fs::path moved;
    if (fresh && !MoveAside(out, moved, error))
        return Fail(error);

    const std::wstring folder = fs::absolute(out).wstring();
    s.Directory = folder.c_str();
    s.QValues = data.q.data();
    s.ReflValues = data.r.data();
    s.ReflErrors = data.dr.data();
    s.QErrors = dq.empty() ? nullptr : dq.data();
    s.DataCount = static_cast<int>(data.q.size());
    // Before the fit: do the media agree with the critical edge the data show?
    const double givenQc = CriticalQ(s.SuperphaseSLD, s.SubstrateSLD);
    const bool mediaChosen = sources["SuperphaseSLD"] != "data" || sources["SubstrateSLD"] != "data";
    if (mediaChosen && guessed.EdgeSeen && !(std::fabs(givenQc - guessed.CriticalQ) <= 0.25 * guessed.CriticalQ)) {
        std::ostringstream w;
        w.imbue(std::locale::classic());
        w << "the data's total reflection ends at Q = " << guessed.CriticalQ << " 1/Å (an SLD step of "
          << guessed.SldDifference << " from the medium the beam comes through to the backing), but SuperphaseSLD "
          << s.SuperphaseSLD << " and SubstrateSLD " << s.SubstrateSLD << " give ";
        if (std::isfinite(givenQc))
            w << "Q = " << givenQc;
        else
            w << "no total reflection";
        w << "; check the media (the data suggest " << guessed.Fronting << " " << guessed.SuperphaseSLD << " / "
          << guessed.Backing << " " << guessed.SubstrateSLD << ", which a fit takes when no medium is given)";
        warnLater("media-edge", w.str());  // shown once the library has taken the settings
    }
    const std::size_t warnedBefore = warnings.size();

#ifdef _OPENMP
    // The library takes the runtime's limit of the thread that calls Init.
    if (threads > 0)
        omp_set_num_threads(threads);
#endif
    options.Seed = seed;
    options.FastScoring = exactScoring ? 0 : 1;
    if (!objectiveText.empty())
        options.Objective = objectiveText == "chi2" ? 1 : 0;
    if (sampleCount > 0) {
        // the posterior is that of the chi-square, and the fit that burns the chain in must be
        // of the same model (the run folder keeps its objective)
        if (objectiveText == "selector")
            return Fail("--sample samples the likelihood of the chi-square: it needs --objective chi2, not selector");
        options.Objective = 1;
    }
    if (!moveShares.empty()) {
        if (moveShares[0] + moveShares[1] + moveShares[2] > 100)
            return Fail("--moves: the three shares add up to more than 100 percent");
        options.RunMovePercent = moveShares[0];
        options.LevelMovePercent = moveShares[1];
        options.GradientMovePercent = moveShares[2];
    }
    if (replicas > 0)
        options.Replicas = replicas > 1 ? replicas : 0;
    if (backgroundText == "fit") {
        options.BackgroundMode = 1;
        // A tenth of the high-Q level: on a curve still falling there (or one without a
        // background) the level overestimates b, and moves up cost the search less than
        // a profile bent to follow a background set too high.
        options.Background = 0.1 * guessed.Background;
        // bounds out of order are the library's to refuse, with its message
        if (options.BackgroundLower < options.BackgroundUpper)
            options.Background = std::clamp(options.Background, options.BackgroundLower, options.BackgroundUpper);
    } else if (backgroundText != "off") {
        options.BackgroundMode = 2;
        options.Background = fixedBackground;
    }
    // A saved fit continues only under the model it was made with: another one would
    // start from a state that means something else.
    options.KeepModel = 1;

    // The further measurements as the library takes them, each with its own
    // resolution, cuts, scale and background; their arrays stay in `further`.
    std::vector<KelvaneMeasurement> records;
    for (std::size_t k = 0; k < further.size(); ++k) {
        Curve& c = further[k];
        const MeasurementTable& t = tables[k + 1];
        KelvaneMeasurement m{};
        m.Size = sizeof m;
        m.QSpreadPercent = c.data.dq.empty() ? 0.0 : DefaultSettings(true).QSpreadPercent;
        AssumeResolution(c, t.path, t.resolution.value_or(NAN), autoSetup, m.QSpreadPercent, warnLater);
        FitSettings cuts{};
        CutToRange(c.data.q, qMin, qMax, cuts);
        m.LowQCut = cuts.LowQCut;
        m.HighQCut = cuts.HighQCut;
        m.QValues = c.data.q.data();
        m.ReflValues = c.data.r.data();
        m.ReflErrors = c.data.dr.data();
        m.QErrors = c.dq.empty() ? nullptr : c.dq.data();
        m.DataCount = static_cast<int>(c.data.q.size());
        m.SuperphaseSLD = media[k].first;
        m.SubstrateSLD = media[k].second;
        m.SuperphaseAbsorption = s.SuperphaseAbsorption;
        m.SubstrateAbsorption = s.SubstrateAbsorption;
        m.FitNormFactor = t.scale ? 0 : s.FitNormFactor;
        m.Scale = t.scale.value_or(0.0);
        if (t.background == "fit") {
            m.BackgroundMode = 1;
            m.BackgroundLower = options.BackgroundLower;
            m.BackgroundUpper = options.BackgroundUpper;
            m.Background = 0.1 * c.guessed.Background;  // as the first measurement's
            if (m.BackgroundLower < m.BackgroundUpper)
                m.Background = std::clamp(m.Background, m.BackgroundLower, m.BackgroundUpper);
        } else if (t.background != "off") {
            m.BackgroundMode = 2;
            m.Background = std::stod(t.background);
        }
        if (t.solvent) {
            m.SolventGiven = 1;
            m.SolventSLD = *t.solvent;
        }
        m.FilmAbsent = t.film ? 0 : 1;
        // a liquid backing read off its data is refined, as the first measurement's
        if (autoSetup && !t.substrate && !fileMedia[1] && sources["SubstrateMode"] != "settings" &&
            FittedBacking(c.guessed, true, m.SubstrateLower, m.SubstrateUpper))
            m.SubstrateMode = 1;
        records.push_back(m);
    }
    if (!tables.empty() && tables[0].solvent) {
        options.SolventGiven = 1;
        options.SolventSLD = *tables[0].solvent;
    }

    double gridStart = s.LeftOffset;  // more with superphase-side layers
    std::vector<KelvaneLayer> fittedLayers = layers;
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    int profileLength = 0, curveLength = 0;
    // With several measurements: each one's part of the best state, and the boxes.
    struct MeasuredCurve {
        std::vector<double> depth, sld, q, refl;
        double chi = 0, scale = 1, background = 0, substrate = 0;
    };
    std::vector<MeasuredCurve> measured;
    std::vector<double> materialSld, solventFraction;
    Snapshot start, now, best;
    std::vector<ReplicaFigure> replicaFigures;  // of the last stage, with replicas
    bool interrupted = false;
    uint64_t seedUsed = 0;
    int totalDone = 0;
    bool checkpointSaved = true;  // every stage's last checkpoint was written
    const auto began = std::chrono::steady_clock::now();
    // The view's snapshot: the fitted points, both curves at their Q, both profiles.
    std::optional<double> viewScale;
    fs::file_time_type scaleRead{};
    const std::string viewTitle = fs::path(dataPath).filename().string();
    auto feedView = [&](const Snapshot& current, const Snapshot& bestNow, int count,
                        std::chrono::steady_clock::time_point stageBegan, bool finished) {
        const std::size_t first = static_cast<std::size_t>(s.LowQCut), last = data.q.size() - s.HighQCut;
        const std::vector<double> q(data.q.begin() + first, data.q.begin() + last);
        const std::vector<double> fitNow = CurveAt(current.q, current.refl, q);
        const std::vector<double> fitBest = CurveAt(bestNow.q, bestNow.refl, q);
        std::vector<double> depth, sldNow, sldBest;
        for (int i = 0; i < profileLength; ++i) {
            depth.push_back(current.depth[i] - gridStart);
            sldNow.push_back(current.density[i] * current.figures.profileUnit);
            sldBest.push_back(bestNow.density[i] * bestNow.figures.profileUnit);
        }
        // the scale is only in the saved best state: read again when a checkpoint rewrote it
        std::error_code noTime;
        const fs::path bestFile = out / "BestSASolution.txt";
        if (const auto written = fs::last_write_time(bestFile, noTime); !noTime && written != scaleRead) {
            scaleRead = written;
            std::vector<double> unusedBoxes;
            ReadSavedFit(bestFile.string(), s, viewScale, unusedBoxes);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stageBegan).count();
        const int done = current.iteration + 1;
        KelvaneViewSnapshot v{};
        v.iteration = done;
        v.iterations = count;
        v.finished = finished;
        v.rate = seconds > 0 ? done / seconds : 0.0;
        v.secondsLeft = v.rate > 0 ? (count - done) / v.rate : NAN;
        v.chi = bestNow.figures.chi;
        v.chiNow = current.figures.chi;
        v.background = options.BackgroundMode != 0 ? bestNow.figures.background : NAN;
        v.scale = viewScale ? *viewScale : NAN;
        v.roughness = bestNow.figures.roughness;
        v.points = static_cast<int>(q.size());
        v.q = q.data();
        v.r = data.r.data() + first;
        v.dr = data.dr.data() + first;
        v.fitNow = fitNow.data();
        v.fitBest = fitBest.data();
        v.profilePoints = profileLength;
        v.depth = depth.data();
        v.sldNow = sldNow.data();
        v.sldBest = sldBest.data();
        v.title = viewTitle.c_str();
        KelvaneViewUpdate(&v);
    };
    bool solventStage = false;  // the stage that continues a shared profile with solvent fractions
    // One fit of `count` iterations at smoothness `lambda`, continuing from the folder's saved state.
    auto runStage = [&](double lambda, int count, bool first) -> std::string {
        options.Smoothness = lambda;
        if (KelvaneInitModel(&s, &options, records.data(), static_cast<int>(records.size()), layers.data(),
                             static_cast<int>(layers.size())) == nullptr)
            return LastError();
        gridStart = KelvaneGridStart();
        options.Seed = seedUsed = FitSeed();  // later stages repeat with the run's seed
        ArraySizes(&profileLength, &curveLength);
        if (first) {
            // the folder is this run's now: a temporary in it is a killed run's
            RemoveLeftoverTemps(out, kToolFiles);
            if (!quiet && autoSetup)
                std::cerr << "set-up from the data: " << SetupSummary(guessed) << "\n";
            for (std::size_t i = 0; i < warnedBefore; ++i)
                Warn(warnings[i]);
            start = Poll(profileLength, curveLength);
            // The library sets aside a saved file it cannot resume, and says why.
            const std::string note = LastError();
            const bool startsFresh = resuming && !fs::exists(pop);
            resuming = resuming && !startsFresh;
            const bool totalSaved = IterationTotal(&previousTotal) == 1;
            if (resuming && !totalSaved)
                olderTotal = PreviousTotal(results.string());
            previousTotal += olderTotal;
            if (until != -1) {
                if (previousTotal >= until) {
                    std::cout << "the fit in " << out.string() << " has " << previousTotal << " iterations, --until "
                              << until << " is reached\n";
                    untilReached = true;
                    Cancel();
                    return {};
                }
                count = runIterations = static_cast<int>(until - previousTotal);
            }
            if (startsFresh)
                std::cerr << "starting fresh: " << note << '\n';
            else if (!note.empty())
                Warn(note);
            if (!quiet) {
                if (resuming)
                    std::cerr << "continuing the fit saved in " << out.string() << " (" << previousTotal
                              << " iterations so far)\n";
                if (!moved.empty())
                    std::cerr << "moved the earlier run files to " << moved.string() << '\n';
                if (data.dataSetCount > 1 && dataSet < 0)
                    std::cerr << dataPath << " holds " << data.dataSetCount
                              << " data sets; fitting set 0 (choose another with --dataset)\n";
            }
        } else if (!quiet && options.ProfileModel == 1 && solventStage) {
            std::cerr << "solvent fractions: fitted on from the shared profile\n";
        } else if (!quiet) {
            std::cerr << "smoothness schedule: lambda " << lambda << '\n';
        }
        int failedCheckpoint = -1;  // the last failed checkpoint of this stage already warned of
        auto warnOfCheckpoint = [&](ProgressLine* progress) {
            int at = -1;
            if (CheckpointStatus(&at) != 0 || at == failedCheckpoint)
                return;
            failedCheckpoint = at;
            if (progress)
                progress->Finish();
            Warn(LastError());
        };
        const auto stageBegan = std::chrono::steady_clock::now();
        auto lastFed = stageBegan - std::chrono::seconds(1);
        {
            ProgressLine progress(quiet || count == 0);  // a chain that goes on runs no fit
            Start(count);
            while (true) {
                const auto read = std::chrono::steady_clock::now();
                now = Poll(profileLength, curveLength);
                // a live view keeps its pace: its user asked for the snapshots
                const auto wait = view.on ? std::chrono::steady_clock::duration(kProgressInterval)
                                          : std::max<std::chrono::steady_clock::duration>(
                                                kProgressInterval,
                                                kProgressCostShare * (std::chrono::steady_clock::now() - read));
                warnOfCheckpoint(&progress);
                if (view.on && std::chrono::steady_clock::now() - lastFed >= kViewInterval) {
                    lastFed = std::chrono::steady_clock::now();
                    feedView(now, PollBest(profileLength, curveLength), count, stageBegan, false);
                }
                const bool done = now.iteration == count - 1;
                progress.Update({now.iteration + 1, count, now.figures.chi, now.figures.fom, now.figures.best,
                                 now.figures.temperature, s.AcceptRule == 0},
                                done || g_interrupted);
                if (done || g_interrupted)
                    break;
                const auto next = std::chrono::steady_clock::now() + wait;
                int checkpointed = -1;
                while (std::chrono::steady_clock::now() < next && !g_interrupted &&
                       !(CheckpointStatus(&checkpointed) >= 0 && checkpointed == count - 1))
                    std::this_thread::sleep_for(kNap);
            }
        }
        interrupted = g_interrupted && now.iteration != count - 1;
        if (interrupted) {
            // the worker runs on until it sees the stop: what is read must be what it saved
            KelvaneStop();
            now = Poll(profileLength, curveLength);
        }
        totalDone += now.iteration + 1;
        best = PollBest(profileLength, curveLength);
        measured.assign(records.empty() ? 0 : records.size() + 1, MeasuredCurve{});
        for (std::size_t k = 0; k < measured.size(); ++k) {
            MeasuredCurve& m = measured[k];
            int pl = 0, cl = 0;
            KelvaneMeasurementSizes(static_cast<int>(k), &pl, &cl);
            m.depth.resize(pl);
            m.sld.resize(pl);
            m.q.resize(cl);
            m.refl.resize(cl);
            KelvaneGetMeasurementData(static_cast<int>(k), 1, m.depth.data(), m.sld.data(), m.q.data(), m.refl.data(),
                                      &m.chi, &m.scale, &m.background, &m.substrate);
        }
        materialSld.assign(s.BoxCount, 0.0);
        solventFraction.assign(s.BoxCount, 0.0);
        KelvaneGetBoxes(1, materialSld.data(), solventFraction.data());
        KelvaneGetLayers(1, fittedLayers.data(), static_cast<int>(fittedLayers.size()));
        if (view.on)
            feedView(now, best, count, stageBegan, true);
        replicaFigures.clear();
        for (int r = 0, count = 1; r < count; ++r) {
            ReplicaFigure f;
            count = GetReplicaFigures(r, &f.score, &f.temperature, &f.exchangeRate);
            if (count > 1)
                replicaFigures.push_back(f);
        }
        Cancel();  // stops the worker and writes the checkpoint
        warnOfCheckpoint(nullptr);
        checkpointSaved = checkpointSaved && CheckpointStatus(nullptr) != 0;
        return {};
    };

    // An interrupted --sample chain of this folder goes on from its record, with no more of the
    // fit; a run without --sample moves the fit on, and the chain's record no longer holds.
    std::optional<ChainRecord> chain;
    if (sampleCount > 0 && resuming && until == -1) {
        std::string unreadable;
        chain = ReadChainRecord(out, unreadable);
        if (!unreadable.empty())
            warnLater("chain-record", unreadable + "; the chain starts anew after the fit");
        if (chain && chain->thin != thin) {
            warnLater("chain-record", "the chain recorded in " + out.string() + " keeps a state every " +
                                          std::to_string(chain->thin) + " iterations, not " + std::to_string(thin) +
                                          "; a new chain starts after the fit");
            chain.reset();
        }
        if (chain) {
            runIterations = 0;
            autoSmoothness = false;
            smoothness = chain->lambda;
        }
    }
    // Fractions fitted from a flat start settle on whichever contrast they fit
    // first (the tethered bilayer: chi2/N 1.26 and 3.86): a new solvent fit of
    // several curves first fits one shared profile, all fractions 0 (0.72 and
    // 0.93 at half the run), and the fractions go on from it (0.69 and 0.87).
    std::string why;
    if (options.ProfileModel == 1 && !records.empty() && !resuming && until == -1 && runIterations >= 2) {
        options.ProfileModel = 0;
        const int half = runIterations / 2;
        why = runStage(smoothness, half, true);
        options.ProfileModel = 1;
        solventStage = true;
        if (why.empty() && !untilReached && !interrupted)
            why = runStage(smoothness, runIterations - half, false);
        solventStage = false;
    } else {
        why = runStage(smoothness, runIterations, true);
    }
    if (untilReached)
        return 0;
    if (why.empty() && sampleCount == 0)
        RemoveChainRecord(out);
    if (!why.empty()) {
        if (!moved.empty()) {  // nothing was started: put the old run back, over nothing newer
            std::vector<fs::path> aside;
            for (const auto& entry : fs::directory_iterator(moved, ec))
                aside.push_back(entry.path());
            for (const fs::path& file : aside)
                if (const fs::path back = out / file.filename(); !fs::exists(back))
                    fs::rename(file, back, ec);
            fs::remove(moved, ec);  // only when it is empty again
        }
        // the library names the setting in parentheses; the tool knows the way out
        if (const auto at = why.find("of another model ("); at != std::string::npos)
            return Refuse("another-model", out.string() + " holds a fit " +
                                               why.substr(at, why.find(')', at) + 1 - at) +
                                               "; use --fresh to start over (the old files are moved aside) or "
                                               "another --out");
        return Fail("the fit could not be built: " + why);
    }

    // The best state's saved file (BestSASolution.txt), else pop.dat.
    std::optional<double> scale;
    std::vector<double> boxSld;
    auto readBest = [&] {
        if (!ReadSavedFit((out / "BestSASolution.txt").string(), s, scale, boxSld))
            ReadSavedFit(pop.string(), s, scale, boxSld);
    };
    readBest();
    std::vector<SmoothnessStage> schedule;
    if (autoSmoothness && !interrupted) {
        double chiLowest = best.figures.chi;
        const double steps = SquaredSteps(boxSld);
        const double unit = steps > 0 ? best.figures.fom / steps : 0.0;
        const int stageIterations = std::max(2000, runIterations / 5);
        schedule.push_back({0.0, chiLowest, true});
        for (double step : kSmoothnessSteps) {
            if (unit <= 0 || interrupted)
                break;
            const double lambda = step * unit;
            if (const std::string why = runStage(lambda, stageIterations, false); !why.empty())
                return Fail("the smoothness schedule could not go on: " + why);
            const bool within = best.figures.chi <= (1.0 + kSmoothnessMargin) * chiLowest;
            schedule.push_back({lambda, best.figures.chi, within});
            if (!within)
                break;
            smoothness = lambda;
            chiLowest = std::min(chiLowest, best.figures.chi);
        }
        // the chosen lambda fitted again, from wherever the schedule ended
        if (!interrupted && !schedule.back().accepted) {
            if (const std::string why = runStage(smoothness, stageIterations, false); !why.empty())
                return Fail("the smoothness schedule could not go on: " + why);
        }
        if (!quiet)
            std::cerr << "smoothness: lambda " << smoothness << " chosen\n";
        readBest();
    }

    // The posterior: a chain from the fit's last state, one state kept every `thin` iterations,
    // in segments that each start from an Init with a seed of their own and end in a record.
    std::vector<Sample> samples;
    long long burnIn = 0;
    const std::size_t windowFirst = static_cast<std::size_t>(s.LowQCut), windowLast = data.q.size() - s.HighQCut;
    const std::vector<double> windowQ(data.q.begin() + windowFirst, data.q.begin() + windowLast);
    ChainRecord record;
    if (sampleCount > 0 && !interrupted) {
        std::string error;
        // a record's states must be of this fit's grid and window
        if (chain && std::any_of(chain->samples.begin(), chain->samples.end(), [&](const Sample& one) {
                return one.sld.size() != static_cast<std::size_t>(profileLength) || one.fitR.size() != windowQ.size();
            })) {
            warnLater("chain-record", "the chain recorded in " + out.string() +
                                          " holds states of another profile grid or data window; a new chain starts");
            chain.reset();
        } else if (chain && !RestoreChainState(out, error)) {
            warnLater("chain-record", error + "; a new chain starts from the saved state");
            chain.reset();
        }
        if (chain) {
            record = *chain;
            record.samples.resize(std::min<std::size_t>(record.samples.size(), sampleCount));
        } else {
            IterationTotal(&burnIn);  // of the fit, before the chain's Init
            record = {thin, seedUsed, smoothness, burnIn + olderTotal, {}};
            RemoveChainRecord(out);
        }
        burnIn = record.burnIn;
        samples = record.samples;
        options.Smoothness = record.lambda;
        options.Sample = 1;  // with --replicas, tempered
    }
    auto initSegment = [&](int segment) {
        options.Seed = SegmentSeed(record.seed, segment);
        return KelvaneInitModel(&s, &options, records.data(), static_cast<int>(records.size()), layers.data(),
                                static_cast<int>(layers.size())) != nullptr;
    };
    const int segmentStates = SegmentStates(thin);
    if (sampleCount > 0 && !interrupted && static_cast<int>(samples.size()) < sampleCount &&
        !initSegment(static_cast<int>(samples.size()) / segmentStates)) {
        // the fit stands: its results are written without the posterior
        warnLater("not-sampled", std::string("the posterior could not be sampled: ") + LastError());
        options.Sample = 0;
        sampleCount = 0;
        samples.clear();
    }
    if (sampleCount > 0 && !interrupted) {
        ArraySizes(&profileLength, &curveLength);
        if (!quiet) {
            if (chain)
                std::cerr << "continuing the chain recorded in " << out.string() << " (" << samples.size() << " of "
                          << sampleCount << " samples)\n";
            std::cerr << "sampling the posterior: " << sampleCount << " samples, one every " << thin
                      << " iterations\n";
        }
        ProgressLine progress(quiet);
        bool segmentOpen = static_cast<int>(samples.size()) < sampleCount;
        while (static_cast<int>(samples.size()) < sampleCount && !g_interrupted) {
            if (!segmentOpen) {
                if (!initSegment(static_cast<int>(samples.size()) / segmentStates)) {
                    warnLater("not-sampled", std::string("the chain could not go on: ") + LastError());
                    break;
                }
                segmentOpen = true;
            }
            Start(thin);
            int at = -1;
            // the interval's end: its last checkpoint, written after the state that ends it is served
            while (!g_interrupted && !(CheckpointStatus(&at) >= 0 && at == thin - 1))
                std::this_thread::sleep_for(kSampleNap);
            if (g_interrupted)
                break;
            now = Poll(profileLength, curveLength);
            Sample one{now.figures.chi, now.figures.roughness, now.figures.background, std::nullopt, {}, {}, {}};
            if (s.FitNormFactor == 1) {
                std::vector<double> unusedBoxes;
                ReadSavedFit(pop.string(), s, one.scale, unusedBoxes);
            }
            for (int i = 0; i < profileLength; ++i)
                one.sld.push_back(now.density[i] * now.figures.profileUnit);
            one.fitR = CurveAt(now.q, now.refl, windowQ);
            if (!layers.empty()) {
                std::vector<KelvaneLayer> state = layers;
                KelvaneGetLayers(0, state.data(), static_cast<int>(state.size()));
                one.values = FittedLayerValues(state);
            }
            for (std::size_t k = 0; k < records.size(); ++k) {
                const KelvaneMeasurement& m = records[k];
                double chi = 0, scale = 1, background = 0, substrate = 0;
                KelvaneGetMeasurementData(static_cast<int>(k + 1), 0, nullptr, nullptr, nullptr, nullptr, &chi, &scale,
                                          &background, &substrate);
                const std::string name = "measurement" + std::to_string(k + 2) + "_";
                if (m.FitNormFactor == 1)
                    one.values.emplace_back(name + "scale", scale);
                if (m.BackgroundMode == 1)
                    one.values.emplace_back(name + "background", background);
                if (m.SubstrateMode == 1)
                    one.values.emplace_back(name + "substrate_sld", substrate);
            }
            samples.push_back(std::move(one));
            totalDone += thin;
            const int taken = static_cast<int>(samples.size());
            progress.Update({taken, sampleCount, now.figures.chi, now.figures.fom, now.figures.best,
                             now.figures.temperature, false},
                            taken == sampleCount);
            if (taken % segmentStates == 0 || taken == sampleCount) {
                // the segment's end: its last checkpoint written, then recorded with its states
                Cancel();
                segmentOpen = false;
                record.samples = samples;
                std::string error;
                if (!SaveChainRecord(out, record, error))
                    warnLater("not-recorded", "the chain's record could not be written (" + error +
                                                  "): an interrupted chain would start anew");
            }
        }
        if (g_interrupted && static_cast<int>(samples.size()) < sampleCount) {
            interrupted = true;
            KelvaneStop();
        }
        Cancel();
        checkpointSaved = checkpointSaved && CheckpointStatus(nullptr) != 0;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    // The result is the best state found; the last one is kept beside it.
    RunRecord run;
    run.dataFile = Relative(dataPath, out);
    run.data = &data;
    run.dataSet = dataSet < 0 ? 0 : dataSet;
    if (!data.dq.empty())
        run.dqKind = dqKind;
    run.settings = s;
    run.options = options;
    run.replicas = replicaFigures;
    run.iterationsRequested = runIterations;
    run.iterationsDone = totalDone;
    long long savedTotal = 0;
    IterationTotal(&savedTotal);  // of the last checkpoint written
    run.iterationsTotal = olderTotal + savedTotal;
    run.resumed = resuming;
    run.interrupted = interrupted;
    run.checkpointSaved = checkpointSaved;
    run.seed = seedUsed;
    run.seconds = seconds;
    run.start = start.figures;
    run.end = best.figures;
    run.last = now.figures;
    run.bestIteration = best.iteration;
    run.backgroundMode = backgroundText == "fit" || backgroundText == "off" ? backgroundText : "fixed";
    run.smoothness = smoothness;
    run.smoothnessAuto = autoSmoothness;
    run.schedule = schedule;
    const std::size_t first = windowFirst, last = windowLast;
    run.q = windowQ;
    run.r.assign(data.r.begin() + first, data.r.begin() + last);
    run.dr.assign(data.dr.begin() + first, data.dr.begin() + last);
    for (std::size_t i = first; i < last && !dq.empty(); ++i)
        run.dqSigma.push_back(dq[i] / 2.0);  // the library takes 2 sigma
    run.curveQ = best.q;
    run.curveR = best.refl;
    run.fitR = CurveAt(run.curveQ, run.curveR, run.q);
    // the library hands out the profile relative to the substrate's SLD (a fitted
    // one's, of that state; FilmSLD where it is 0), from the top of its grid
    for (int i = 0; i < profileLength; ++i) {
        run.depth.push_back(best.depth[i] - gridStart);
        run.sld.push_back(best.density[i] * best.figures.profileUnit);
    }
    run.scale = scale;
    run.boxSld = boxSld;
    run.layers = fittedLayers;
    run.gridStart = gridStart;
    if (!samples.empty()) {
        std::vector<double> depths;
        for (int i = 0; i < profileLength; ++i)
            depths.push_back(now.depth[i] - gridStart);
        const std::pair<double, double> range =
            meanRange.size() == 2 ? std::pair{meanRange[0], meanRange[1]} : std::pair{0.0, s.FilmLength};
        Uncertainty u = Summarise(depths, samples, range);
        u.thin = thin;
        u.burnIn = burnIn;
        u.lambda = smoothness;
        u.diagnostic.rule = "one chain after a burn-in of " + std::to_string(burnIn) +
                            " iterations of the fit, kept every " + std::to_string(thin) +
                            " iterations; split R-hat of its halves below 1.05 for every quantity followed";
        run.uncertainty = u;
    }

    // Parameters at a bound and a scale far from 1, in the best state.
    const Figures& b = run.end;
    if (s.FixedRoughness <= 0 && (b.roughness <= kRoughnessBounds[0] * 1.001 || b.roughness >= kRoughnessBounds[1] * 0.999))
        run.atBound.push_back("roughness " + std::to_string(b.roughness) + " Å" +
                              BoundsText(kRoughnessBounds[0], kRoughnessBounds[1]));
    if (options.BackgroundMode == 1 &&
        (b.background <= options.BackgroundLower * 1.01 || b.background >= options.BackgroundUpper * 0.99))
        run.atBound.push_back("background " + std::to_string(b.background) +
                              BoundsText(options.BackgroundLower, options.BackgroundUpper));
    // the boxes' bounds in force: the record's, else the library's in FilmSLD
    const bool boxBoundsGiven = options.BoxSldLower != 0 || options.BoxSldUpper != 0;
    const double boxLower = boxBoundsGiven ? options.BoxSldLower : -kBoxBound * std::fabs(s.FilmSLD);
    const double boxUpper = boxBoundsGiven ? options.BoxSldUpper : kBoxBound * std::fabs(s.FilmSLD);
    const double boxMargin = 0.001 * (boxUpper - boxLower) / 2;
    for (std::size_t i = 0; i < boxSld.size(); ++i)
        if (boxSld[i] <= boxLower + boxMargin || boxSld[i] >= boxUpper - boxMargin)
            run.atBound.push_back("box " + std::to_string(i + 1) + " at " + std::to_string(boxSld[i]) +
                                  BoundsText(boxLower, boxUpper));
    if (scale && (*scale < 0.5 || *scale > 2.0))
        warnLater("scale-far", "the fitted scale is " + std::to_string(*scale) +
                           ", far from 1: the media or the normalisation of the data are likely wrong");
    for (const std::string& a : run.atBound)
        warnLater("at-bound", "a parameter ends at its bound: " + a);
    if (b.chi > kChiWarning)
        warnLater("chi-high", "chi2/N is " + std::to_string(b.chi) +
                           ", far above 1: check the media (kelvane-fit guess), FilmLength (the film must fit in "
                           "it), the resolution (--resolution, --dq-kind), the background and the iteration count");

    // every output is written whole or not at all, results.json last, naming what was written
    auto write = [&](const std::string& role, const char* name, const std::string& content) {
        std::string why;
        if (WriteFileAtomically(out / name, content, why))
            run.files[role] = name;
        else
            warnLater("not-written", why);
    };
    run.files = {{"saved_parameters", "pop.dat"}, {"library_profile", "rho.dat"}, {"library_curve", "rf.dat"}};
    if (run.uncertainty) {
        write("samples", "samples.json", SamplesJson(run, samples));
        const Uncertainty& u = *run.uncertainty;
        if (u.samples < BandSamples(95))
            warnLater("few-samples", std::to_string(u.samples) + " samples are too few for a " +
                                         (u.samples < BandSamples(68) ? "68 % or a " : "") + "95 % band: it needs " +
                                         std::to_string(BandSamples(95)) + " (" + std::to_string(BandSamples(68)) +
                                         " for a 68 % band); no such band is given");
        if (!u.diagnostic.converged) {
            std::string high;
            for (const auto& [name, rhat] : u.diagnostic.splitRhat)
                if (!(rhat < kRhatLimit))
                    high += (high.empty() ? "" : ", ") + name + " " + (std::isfinite(rhat) ? std::to_string(rhat) : "undefined");
            warnLater("not-converged", "the chain has not converged (split R-hat " + high +
                                           ", against 1.05): sample more (--sample, --thin) before quoting its bands");
        }
    }
    write("profile", "profile.dat", ProfileDat(run));
    write("curve", "fit.ort", FitOrt(run));
    write("best_profile", "best-profile.dat", ProfileDat(run));
    write("best_curve", "best-curve.dat", CurveDat(run));
    FigureData fig{run.q, run.r, run.dr, run.fitR, run.curveQ, run.curveR, run.depth, run.sld,
                   CurveLabel(dataPath, tables.empty() ? -1 : tables.front().dataSet, data), {}};
    if (run.uncertainty) {
        const Uncertainty& u = *run.uncertainty;
        fig.sldLo68 = u.profile.lo68;
        fig.sldHi68 = u.profile.hi68;
        fig.sldLo95 = u.profile.lo95;
        fig.sldHi95 = u.profile.hi95;
        fig.rLo68 = u.curve.lo68;
        fig.rHi68 = u.curve.hi68;
        fig.rLo95 = u.curve.lo95;
        fig.rHi95 = u.curve.hi95;
    }
    // Several measurements: each one's curve and profile beside the first's.
    double chiSum = 0;
    for (std::size_t k = 0; k < measured.size(); ++k) {
        const MeasuredCurve& m = measured[k];
        RunRecord one = run;
        one.measurements.clear();
        const Curve& c = k == 0 ? curve0 : further[k - 1];
        const MeasurementTable& t = tables[k];
        one.dataFile = Relative(t.path, out);
        one.data = &c.data;
        one.dataSet = t.dataSet < 0 ? 0 : t.dataSet;
        one.dqKind = c.data.dq.empty() ? std::nullopt : std::optional(c.dqKind);
        if (k > 0) {
            const KelvaneMeasurement& r = records[k - 1];
            one.settings.SuperphaseSLD = r.SuperphaseSLD;
            one.settings.SubstrateSLD = r.SubstrateSLD;
            one.settings.LowQCut = r.LowQCut;
            one.settings.HighQCut = r.HighQCut;
            one.settings.QSpreadPercent = r.QSpreadPercent;
            one.settings.FitNormFactor = r.FitNormFactor;
            one.backgroundMode = r.BackgroundMode == 1 ? "fit" : r.BackgroundMode == 2 ? "fixed" : "off";
            one.options.SubstrateMode = r.SubstrateMode;
            one.options.SubstrateLower = r.SubstrateLower;
            one.options.SubstrateUpper = r.SubstrateUpper;
        }
        const std::size_t from = static_cast<std::size_t>(one.settings.LowQCut);
        const std::size_t to = c.data.q.size() - static_cast<std::size_t>(one.settings.HighQCut);
        one.q.assign(c.data.q.begin() + from, c.data.q.begin() + to);
        one.r.assign(c.data.r.begin() + from, c.data.r.begin() + to);
        one.dr.assign(c.data.dr.begin() + from, c.data.dr.begin() + to);
        one.dqSigma.clear();
        for (std::size_t i = from; i < to && !c.dq.empty(); ++i)
            one.dqSigma.push_back(c.dq[i] / 2.0);
        one.curveQ = m.q;
        one.curveR = m.refl;
        one.fitR = CurveAt(one.curveQ, one.curveR, one.q);
        one.depth.clear();
        for (double d : m.depth)
            one.depth.push_back(d - gridStart);
        one.sld = m.sld;
        one.scale = one.settings.FitNormFactor == 1 ? std::optional(m.scale) : std::nullopt;
        one.end.chi = m.chi;
        one.end.background = m.background;
        one.end.substrate = m.substrate;
        one.settings.SubstrateSLD = m.substrate;
        const std::string stem = "measurement-" + std::to_string(k + 1);
        const std::string profileName = stem + "-profile.dat", curveName = stem + "-fit.ort";
        write(stem + "_profile", profileName.c_str(), ProfileDat(one));
        write(stem + "_curve", curveName.c_str(), FitOrt(one));
        MeasurementSummary summary{t.file,
                                   static_cast<int>(one.q.size()),
                                   m.chi,
                                   one.settings.SuperphaseSLD,
                                   one.settings.SubstrateSLD,
                                   m.scale,
                                   m.background,
                                   one.settings.FitNormFactor == 1,
                                   one.options.SubstrateMode == 1,
                                   one.backgroundMode,
                                   run.files.count(stem + "_profile") ? profileName : "",
                                   run.files.count(stem + "_curve") ? curveName : "",
                                   t.film,
                                   one.dataSet};
        run.measurements.push_back(summary);
        chiSum += m.chi * static_cast<double>(one.q.size());
        if (k > 0)
            fig.more.push_back({one.q, one.r, one.dr, one.fitR, one.curveQ, one.curveR, one.depth, one.sld,
                                CurveLabel(t.path, t.dataSet, c.data), {}});
    }
    if (!measured.empty()) {
        // the fit's own figure is over every point of every measurement
        run.end.chi = chiSum / FittedPoints(run);
        run.boxSld = materialSld;
        run.solventFraction = solventFraction;
    }
    for (const auto& [role, name, format] : {std::tuple{"figure_png", "fit.png", "png"},
                                             std::tuple{"figure_svg", "fit.svg", "svg"}}) {
        std::string why;
        if (WriteFigure(fig, format, (out / name).string(), why))
            run.files[role] = name;
        else
            warnLater("no-figure", "no figure: " + why);
    }
    run.warnings = warnings;
    run.warningCodes = warningCodes;
    run.autoSetup = autoSetup;
    run.guess = guessed;
    run.probe = ProbeName(guessed.Probe);
    run.probeSource = !probeText.empty() ? "option" : curve0.headerProbe != KELVANE_PROBE_UNKNOWN ? "file" : "data";
    run.sources = sources;
    std::string resultsError;
    const bool haveResults = WriteFileAtomically(results, ResultsJson(run), resultsError);

    std::cout << (interrupted ? "stopped" : "done") << " after " << run.iterationsDone << " iterations ("
              << run.iterationsTotal << " in total) in " << Duration(seconds) << "; the best state found:\n";
    if (run.measurements.empty())
        std::cout << "chi2/N (per point over the " << run.q.size() << " fitted points) " << start.figures.chi << " -> "
                  << b.chi;
    else
        std::cout << "chi2/N (per point over the " << FittedPoints(run) << " points of " << run.measurements.size()
                  << " measurements) " << b.chi;
    if (const std::optional<double> reduced = ReducedChiSquare(run))
        std::cout << " (" << *reduced << " per degree of freedom)";
    std::cout << ", figure of merit " << start.figures.fom << " -> " << b.fom << "\n";
    for (const MeasurementSummary& m : run.measurements)
        std::cout << "  " << m.file << (allDataSets ? " [set " + std::to_string(m.dataSet) + "]" : "") << ": chi2/N "
                  << m.chi << " over " << m.points << " points, scale " << m.scale << ", background " << m.background
                  << "\n";
    std::cout << "roughness " << b.roughness << " Å";
    if (run.scale)
        std::cout << ", scale factor " << *run.scale;
    if (options.BackgroundMode != 0)
        std::cout << ", background " << b.background;
    if (smoothness != 0)
        std::cout << ", smoothness lambda " << smoothness << " (penalty " << b.penalty << ")";
    std::cout << "\n";
    for (std::size_t i = warnedBefore; i < warnings.size(); ++i)
        Warn(warnings[i]);
    if (view.on && !interrupted) {
        // the end of the fit is worth a look too; SIGINT or SIGTERM closes it
        std::cerr << "view: the fit has ended; the view stays open until Ctrl-C" << std::endl;
        while (!g_interrupted)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!checkpointSaved) {
        if (!haveResults)
            std::cerr << "kelvane-fit: " << resultsError << '\n';
        std::cerr << "kelvane-fit: the last checkpoint could not be written; " << pop.string()
                  << " keeps the last one that could\n";
        return kExitCheckpointLost;
    }
    if (!haveResults)
        return Fail(resultsError);
    std::cout << "results: " << results.string() << "\n";
    if (interrupted)
        std::cout << "the checkpoint is saved; run the same command again to continue\n";
    return interrupted ? kExitInterrupted : 0;
}
