// kelvane-fit: fits a reflectivity data file with a free-form SLD profile,
// shows the progress, and writes results.json and a figure of the fit.
//   kelvane-fit DATA [options]
//   kelvane-fit simulate MODEL.toml -o DATA

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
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

#include "DataFile.h"
#include "FitOptions.h"
#include "KelvaneDll.h"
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
constexpr int kExitInterrupted = 130;
const char* const kRunFiles[] = {"pop.dat", "BestSASolution.txt", "rho.dat",     "rf.dat",  "debug.txt",
                                 "rejfile.txt", "results.json",       "profile.dat", "fit.ort", "fit.png",
                                 "fit.svg"};

volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void OnSignal(int) { g_interrupted = 1; }

int Fail(const std::string& message)
{
    std::cerr << "kelvane-fit: " << message << '\n';
    return kExitError;
}

// Lines of pop.dat: a fit of N boxes has N + 3.
int SavedBoxCount(const fs::path& pop)
{
    std::ifstream in(pop);
    int lines = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find_first_not_of(" \t\r") != std::string::npos)
            ++lines;
    return lines - 3;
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
    bool any = false;
    for (const char* name : kRunFiles) {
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

Snapshot Poll(int profileLength, int curveLength)
{
    Snapshot s;
    s.depth.resize(profileLength);
    s.density.resize(profileLength);
    s.q.resize(curveLength);
    s.refl.resize(curveLength);
    Figures& f = s.figures;
    s.iteration = GetData(s.depth.data(), s.density.data(), s.q.data(), s.refl.data(), &f.roughness, &f.chi, &f.fom,
                          &s.stopped);
    SAparams(&f.best, &f.temperature, &s.sign);
    return s;
}

std::string SettingsHelp()
{
    const FitSettings withDq = DefaultSettings(true);
    std::string text = "Keys of a --settings file (TOML), the FitSettings field names, with their\n"
                       "defaults. Lengths in Å, Q in 1/Å, SLDs in 1e-6/Å².\n\n";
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
        value << GetNumber(withDq, f);
        add(f.name, value.str(), f.help);
    }
    add("Iterations", std::to_string(kDefaultIterations), "search iterations of a run; -n and --until override it");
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

}  // namespace

int main(int argc, char** argv)
{
    kelvane::fit::EnsureWaitPolicy(argv);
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
    double filmLength = NAN, sldSuper = NAN, sldFilm = NAN, sldSub = NAN, wavelength = NAN, resolution = NAN;
    double qMin = NAN, qMax = NAN;
    bool fresh = false, quiet = false, helpSettings = false, exactScoring = false;
    uint64_t seed = 0;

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
    app.add_option("--boxes", boxes, "BoxCount: number of boxes");
    app.add_option("--film-length", filmLength, "FilmLength in Å");
    app.add_option("--sld-superphase", sldSuper, "SuperphaseSLD");
    app.add_option("--sld-film", sldFilm, "FilmSLD, every box's starting density");
    app.add_option("--sld-substrate", sldSub, "SubstrateSLD");
    app.add_option("--wavelength", wavelength, "Wavelength in Å");
    app.add_option("--q-min", qMin, "Fit only points with Q >= this (1/Å)");
    app.add_option("--q-max", qMax, "Fit only points with Q <= this (1/Å)");
    app.add_option("--resolution", resolution,
                   "dQ/Q in percent, FWHM. With a dQ column:\nQSpreadPercent. Without: a dQ of this share\n"
                   "of Q for every point (default 0, none)");
    app.add_option("--dq-kind", dqKindText,
                   "The dQ column: sigma or fwhm. Default: what\nan ORSO header states, else fwhm")
        ->check(CLI::IsMember({"sigma", "fwhm"}));
    app.add_option("--dataset", dataSet, "Data set of a multi-set ORSO file, from 0")->check(CLI::NonNegativeNumber);
    app.add_option("--rule", rule, "Acceptance rule: greedy (default),\nmetropolis or tunnelling")
        ->check(CLI::IsMember({"greedy", "metropolis", "tunnelling"}));
    app.add_option("-o,--out", outDir,
                   "Run folder (default: DATA's name + -fit). The\nsame command again continues the saved fit");
    app.add_option("--seed", seed, "Seed 1 to 2^64-1: the same seed, settings and\nthreads repeat a fit exactly")
        ->check(CLI::Range(uint64_t{1}, std::numeric_limits<uint64_t>::max()));
    app.add_flag("--exact-scoring", exactScoring,
                 "Score every trial with the kernels (default: box\nmoves from kept double-precision block products)");
    app.add_flag("--fresh", fresh, "Start over; old run files go to previous-<time>/");
    app.add_flag("-q,--quiet", quiet, "No progress output");
    app.footer("Writes into the run folder: results.json, fit.ort, profile.dat,\n"
               "fit.png and fit.svg beside the library's own files.");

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
    if (dataPath.empty())
        return Fail("no data file given (see --help)");

    DataSet data;
    std::string error;
    if (!ReadDataFile(dataPath, data, error, ReadOptions{dataSet}))
        return Fail(error);
    DqKind dqKind = DqKind::Fwhm;
    const std::optional<DqKind> userKind =
        dqKindText.empty() ? std::nullopt : std::optional(dqKindText == "sigma" ? DqKind::Sigma : DqKind::Fwhm);
    if (!data.dq.empty() && !DecideDqKind(data, userKind, dqKind, error))
        return Fail(dataPath + ": " + error);

    FitSettings s = DefaultSettings(!data.dq.empty());
    int runIterations = kDefaultIterations;
    if (!settingsPath.empty() && !ApplySettingsFile(settingsPath, s, runIterations, error))
        return Fail(error);
    if (iterations != -1)
        runIterations = iterations;
    if (boxes != -1)
        s.BoxCount = boxes;
    for (auto [value, field] : {std::pair{filmLength, &s.FilmLength}, std::pair{sldSuper, &s.SuperphaseSLD},
                                std::pair{sldFilm, &s.FilmSLD}, std::pair{sldSub, &s.SubstrateSLD},
                                std::pair{wavelength, &s.Wavelength}})
        if (!std::isnan(value))
            *field = value;
    if (!rule.empty())
        s.AcceptRule = rule == "greedy" ? 0 : rule == "metropolis" ? 1 : 2;
    CutToRange(data.q, qMin, qMax, s);

    std::vector<double> dq;
    if (!data.dq.empty()) {
        dq = LibraryDq(data.dq, dqKind);
        if (!std::isnan(resolution))
            s.QSpreadPercent = resolution;
    } else if (!std::isnan(resolution) && resolution > 0) {
        std::vector<double> fwhm;
        for (double q : data.q)
            fwhm.push_back(resolution / 100.0 * q);
        dq = LibraryDq(fwhm, DqKind::Fwhm);
        s.QSpreadPercent = resolution;
    }

    const fs::path out = outDir.empty() ? fs::path(fs::path(dataPath).stem().string() + "-fit") : fs::path(outDir);
    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec)
        return Fail(out.string() + ": cannot be made: " + ec.message());
    const fs::path pop = out / "pop.dat", results = out / "results.json";
    // a box count below 1 is the library's to refuse, with its reason
    if (!fresh && s.BoxCount >= 1 && fs::exists(pop) && SavedBoxCount(pop) != s.BoxCount)
        return Fail(pop.string() + " holds a fit of " + std::to_string(SavedBoxCount(pop)) + " boxes, this run has " +
                    std::to_string(s.BoxCount) + "; use --fresh to start over (the old files are moved aside) or "
                                                 "another --out");
    const bool resuming = !fresh && fs::exists(pop);
    const long long previousTotal = resuming ? PreviousTotal(results.string()) : 0;
    if (until != -1) {
        if (previousTotal >= until) {
            std::cout << "the fit in " << out.string() << " has " << previousTotal << " iterations, --until "
                      << until << " is reached\n";
            return 0;
        }
        runIterations = static_cast<int>(until - previousTotal);
    }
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
    KelvaneOptions options{};
    options.Size = sizeof options;
    options.Seed = seed;
    options.FastScoring = exactScoring ? 0 : 1;
    if (InitEx(&s, &options) == nullptr) {
        const std::string why = LastError();
        if (!moved.empty()) {  // nothing was started: put the old run back
            for (const char* name : kRunFiles)
                if (fs::exists(moved / name))
                    fs::rename(moved / name, out / name, ec);
            fs::remove(moved, ec);
        }
        return Fail("the fit could not be built: " + why);
    }

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    int profileLength = 0, curveLength = 0;
    ArraySizes(&profileLength, &curveLength);
    const Snapshot start = Poll(profileLength, curveLength);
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

    const auto began = std::chrono::steady_clock::now();
    Snapshot now = start;
    {
        ProgressLine progress(quiet);
        Start(runIterations);
        while (true) {
            now = Poll(profileLength, curveLength);
            const bool done = now.iteration == runIterations - 1;
            progress.Update({now.iteration + 1, runIterations, now.figures.chi, now.figures.fom, now.figures.best,
                             now.figures.temperature, s.AcceptRule == 0},
                            done || g_interrupted);
            if (done || g_interrupted)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    }
    const bool interrupted = g_interrupted && now.iteration != runIterations - 1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const uint64_t seedUsed = FitSeed();
    Cancel();  // stops the worker and writes the checkpoint

    RunRecord run;
    run.dataFile = Relative(dataPath, out);
    run.data = &data;
    run.dataSet = dataSet < 0 ? 0 : dataSet;
    if (!data.dq.empty())
        run.dqKind = dqKind;
    run.settings = s;
    run.iterationsRequested = runIterations;
    run.iterationsDone = now.iteration + 1;
    run.iterationsTotal = previousTotal + run.iterationsDone;
    run.resumed = resuming;
    run.interrupted = interrupted;
    run.seed = seedUsed;
    run.seconds = seconds;
    run.start = start.figures;
    run.end = now.figures;
    const std::size_t first = static_cast<std::size_t>(s.LowQCut), last = data.q.size() - s.HighQCut;
    run.q.assign(data.q.begin() + first, data.q.begin() + last);
    run.r.assign(data.r.begin() + first, data.r.begin() + last);
    run.dr.assign(data.dr.begin() + first, data.dr.begin() + last);
    for (std::size_t i = first; i < last && !dq.empty(); ++i)
        run.dqSigma.push_back(dq[i] / 2.0);  // the library takes 2 sigma
    run.curveQ = now.q;
    run.curveR = now.refl;
    run.fitR = CurveAt(run.curveQ, run.curveR, run.q);
    // the library hands out the profile relative to the substrate's SLD, from the top of its grid
    for (int i = 0; i < profileLength; ++i) {
        run.depth.push_back(now.depth[i] - s.LeftOffset);
        run.sld.push_back(now.density[i] * s.SubstrateSLD);
    }
    ReadSavedFit(pop.string(), s, run.scale, run.boxSld);

    // every output is written whole or not at all, results.json last, naming what was written
    std::vector<std::string> warnings;
    auto write = [&](const std::string& role, const char* name, const std::string& content) {
        std::string why;
        if (WriteFileAtomically(out / name, content, why))
            run.files[role] = name;
        else
            warnings.push_back(why);
    };
    run.files = {{"saved_parameters", "pop.dat"}, {"library_profile", "rho.dat"}, {"library_curve", "rf.dat"}};
    write("profile", "profile.dat", ProfileDat(run));
    write("curve", "fit.ort", FitOrt(run));
    FigureData fig{run.q, run.r, run.dr, run.fitR, run.curveQ, run.curveR, run.depth, run.sld,
                   fs::path(dataPath).filename().string()};
    for (const auto& [role, name, format] : {std::tuple{"figure_png", "fit.png", "png"},
                                             std::tuple{"figure_svg", "fit.svg", "svg"}}) {
        std::string why;
        if (WriteFigure(fig, format, (out / name).string(), why))
            run.files[role] = name;
        else
            warnings.push_back("no figure: " + why);
    }
    std::string resultsError;
    const bool haveResults = WriteFileAtomically(results, ResultsJson(run), resultsError);

    std::cout << (interrupted ? "stopped" : "done") << " after " << run.iterationsDone << " iterations ("
              << run.iterationsTotal << " in total) in " << Duration(seconds) << "\n";
    std::cout << "chi2/N (per point over the " << run.q.size() << " fitted points) " << start.figures.chi << " -> "
              << now.figures.chi << ", figure of merit " << start.figures.fom << " -> " << now.figures.fom << "\n";
    std::cout << "roughness " << now.figures.roughness << " Å";
    if (run.scale)
        std::cout << ", scale factor " << *run.scale;
    std::cout << "\n";
    for (const std::string& w : warnings)
        std::cerr << "kelvane-fit: " << w << '\n';
    if (!haveResults)
        return Fail(resultsError);
    std::cout << "results: " << results.string() << "\n";
    if (interrupted)
        std::cout << "the checkpoint is saved; run the same command again to continue\n";
    return interrupted ? kExitInterrupted : 0;
}
