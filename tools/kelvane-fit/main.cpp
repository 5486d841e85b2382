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
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "DataFile.h"
#include "FitOptions.h"
#include "KelvaneDll.h"
#include "Plot.h"
#include "Simulate.h"
#include "WaitPolicy.h"

namespace fs = std::filesystem;
using namespace kelvane::fit;

namespace {

constexpr int kExitError = 2;
constexpr int kExitInterrupted = 130;
const char* const kRunFiles[] = {"pop.dat", "BestSASolution.txt", "rho.dat", "rf.dat", "debug.txt", "rejfile.txt",
                                 "results.json", "fit.png", "fit.svg"};

volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void OnSignal(int) { g_interrupted = 1; }

int Fail(const std::string& message)
{
    std::cerr << "kelvane-fit: " << message << '\n';
    return kExitError;
}

std::string Duration(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0)
        return "--:--";
    const long s = std::lround(seconds);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%02ld:%02ld", s / 60, s % 60);
    return text;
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
    double roughness = 0, chi = 0, fom = 0, best = 0, temperature = 0;
    int iteration = -1, stopped = 0, sign = 1;
};

Snapshot Poll(int profileLength, int curveLength)
{
    Snapshot s;
    s.depth.resize(profileLength);
    s.density.resize(profileLength);
    s.q.resize(curveLength);
    s.refl.resize(curveLength);
    s.iteration = GetData(s.depth.data(), s.density.data(), s.q.data(), s.refl.data(), &s.roughness, &s.chi, &s.fom,
                          &s.stopped);
    SAparams(&s.best, &s.temperature, &s.sign);
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    kelvane::fit::EnsureWaitPolicy(argv);
    CLI::App app{"kelvane-fit: fit specular reflectivity data with a free-form SLD profile of many thin boxes.\n"
                 "Lengths are in A, Q in 1/A, SLDs in 1e-6/A^2. Settings come from the defaults below, then the\n"
                 "--settings file (TOML, keys named as the FitSettings fields), then the options given here."};
    app.set_help_flag("-h,--help", "Print this help, with every default, and exit");
    // The library's own answer: the one actually loaded, which is what a fit ran with.
    app.set_version_flag("--version", std::string("kelvane-fit ") + KelvaneVersion(),
                         "Print the version of kelvane-fit and of the library it loaded, and exit");

    std::string dataPath, settingsPath, outDir, dqKindText, rule;
    int iterations = -1;
    int boxes = -1;
    double filmLength = NAN, sldSuper = NAN, sldFilm = NAN, sldSub = NAN, wavelength = NAN, resolution = NAN;
    bool fresh = false, quiet = false;
    uint64_t seed = 0;

    app.add_option("data", dataPath, "Data file: columns Q R dR [dQ], '#' comments (ORSO .ort data reads as is)");
    app.add_option("-s,--settings", settingsPath, "TOML settings file; every key optional:\n" + [] {
        std::string list;
        for (const Field& f : SettableFields())
            list += std::string("    ") + f.name + " = " + f.help + "\n";
        return list + "    Iterations = " + std::to_string(kDefaultIterations);
    }());
    app.add_option("-n,--iterations", iterations, "Search iterations to run (default " +
                                                      std::to_string(kDefaultIterations) + ")");
    app.add_option("--boxes", boxes, "BoxCount: number of boxes (default 40)");
    app.add_option("--film-length", filmLength, "FilmLength in A (default 100)");
    app.add_option("--sld-superphase", sldSuper, "SuperphaseSLD (default 0, air)");
    app.add_option("--sld-film", sldFilm, "FilmSLD, the reference density every box starts at (default 2.07)");
    app.add_option("--sld-substrate", sldSub, "SubstrateSLD (default 2.07, silicon)");
    app.add_option("--wavelength", wavelength, "Wavelength in A (default 5)");
    app.add_option("--resolution", resolution,
                   "dQ/Q in percent, FWHM. With a dQ column: QSpreadPercent (default 5, smearing on).\n"
                   "Without one: a dQ of this share of Q for every point (default 0, no smearing)");
    app.add_option("--dq-kind", dqKindText,
                   "What the dQ column holds: sigma (1 standard deviation) or fwhm.\n"
                   "Default: sigma for .ort files, fwhm for any other file")
        ->check(CLI::IsMember({"sigma", "fwhm"}));
    app.add_option("--rule", rule, "Acceptance rule: greedy (default), metropolis or tunnelling")
        ->check(CLI::IsMember({"greedy", "metropolis", "tunnelling"}));
    app.add_option("-o,--out", outDir,
                   "Run folder (default: the data file's name without extension, plus -fit, in the current folder).\n"
                   "Running the same command again on the same folder continues the saved fit");
    app.add_option("--seed", seed,
                   "Seed of the search (1 to 2^64-1): the same seed, settings and --threads repeat a fit exactly.\n"
                   "Default: one from the clock, written to results.json")
        ->check(CLI::Range(uint64_t{1}, std::numeric_limits<uint64_t>::max()));
    app.add_flag("--fresh", fresh, "Start over: move the old run files aside into previous-<time>/ first");
    app.add_flag("-q,--quiet", quiet, "No progress output");

    std::string modelPath, simulateOut;
    CLI::App* simulate = app.add_subcommand(
        "simulate", "Compute a synthetic curve of a layer model with the library's forward model");
    simulate->add_option("model", modelPath, "Model file (TOML): layers, SLDs, roughness, Q range, noise")->required();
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
    if (!ReadDataFile(dataPath, data, error))
        return Fail(error);
    const DqKind dqKind = dqKindText.empty() ? (data.orso ? DqKind::Sigma : DqKind::Fwhm)
                                             : (dqKindText == "sigma" ? DqKind::Sigma : DqKind::Fwhm);

    FitSettings s = DefaultSettings();
    int runIterations = kDefaultIterations;
    if (!data.dq.empty())
        s.QSpreadPercent = 5.0;
    if (!settingsPath.empty() && !ApplySettingsFile(settingsPath, s, runIterations, error))
        return Fail(error);
    if (iterations != -1)
        runIterations = iterations;
    if (boxes != -1)
        s.BoxCount = boxes;
    if (!std::isnan(filmLength))
        s.FilmLength = filmLength;
    if (!std::isnan(sldSuper))
        s.SuperphaseSLD = sldSuper;
    if (!std::isnan(sldFilm))
        s.FilmSLD = sldFilm;
    if (!std::isnan(sldSub))
        s.SubstrateSLD = sldSub;
    if (!std::isnan(wavelength))
        s.Wavelength = wavelength;
    if (!rule.empty())
        s.AcceptRule = rule == "greedy" ? 0 : rule == "metropolis" ? 1 : 2;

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
    if (!CheckRanges(s, runIterations, error))
        return Fail(error);

    const fs::path out = outDir.empty() ? fs::path(fs::path(dataPath).stem().string() + "-fit") : fs::path(outDir);
    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec)
        return Fail(out.string() + ": cannot be made: " + ec.message());
    const fs::path pop = out / "pop.dat";
    if (!fresh && fs::exists(pop) && SavedBoxCount(pop) != s.BoxCount)
        return Fail(pop.string() + " holds a fit of " + std::to_string(SavedBoxCount(pop)) + " boxes, this run has " +
                    std::to_string(s.BoxCount) + "; use --fresh to start over (the old files are moved aside) or "
                                                 "another --out");
    const bool resuming = !fresh && fs::exists(pop);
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
            std::cerr << "continuing the fit saved in " << out.string() << '\n';
        if (!moved.empty())
            std::cerr << "moved the earlier run files to " << moved.string() << '\n';
    }

    const bool tty = isatty(STDERR_FILENO) != 0;
    const auto began = std::chrono::steady_clock::now();
    auto lastLine = began - std::chrono::hours(1);
    Start(runIterations);
    Snapshot now = start;
    while (true) {
        now = Poll(profileLength, curveLength);
        const bool done = now.iteration == runIterations - 1;
        const auto t = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(t - began).count();
        const int doneCount = now.iteration + 1;
        if (!quiet && (tty || t - lastLine >= std::chrono::seconds(5) || done || g_interrupted)) {
            const double rate = elapsed > 0 ? doneCount / elapsed : 0.0;
            char line[256];
            std::snprintf(line, sizeof line,
                          "%s%d/%d (%.0f%%)  %.0f it/s  left %s  chi2 %.4g  FOM %.4g  T %.3g  best %.4g%s",
                          tty ? "\r" : "", doneCount, runIterations, 100.0 * doneCount / runIterations, rate,
                          Duration(rate > 0 ? (runIterations - doneCount) / rate : NAN).c_str(), now.chi, now.fom,
                          now.temperature, now.best, tty ? "\033[K" : "\n");
            std::cerr << line << std::flush;
            lastLine = t;
        }
        if (done || g_interrupted)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    if (!quiet && tty)
        std::cerr << '\n';
    const bool interrupted = g_interrupted && now.iteration != runIterations - 1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const uint64_t seedUsed = FitSeed();
    Cancel();  // stops the worker and writes the checkpoint

    // results in physical units: the profile is handed out relative to the substrate
    FigureData fig;
    fig.q = data.q;
    fig.r = data.r;
    fig.dr = data.dr;
    fig.fitQ = now.q;
    fig.fitR = now.refl;
    fig.title = fs::path(dataPath).filename().string();
    if (s.SubstrateSLD != 0.0) {
        for (int i = 0; i < profileLength; ++i) {
            fig.depth.push_back(now.depth[i] - s.LeftOffset);
            fig.sld.push_back(now.density[i] * s.SubstrateSLD);
        }
    }
    const fs::path png = out / "fit.png", svg = out / "fit.svg", results = out / "results.json";
    std::string plotError;
    const bool havePng = WriteFigure(fig, "pngcairo", png.string(), plotError);
    const bool haveSvg = havePng && WriteFigure(fig, "svgcairo", svg.string(), plotError);

    nlohmann::ordered_json j;
    j["data"] = fs::absolute(dataPath).string();
    j["dq_kind"] = data.dq.empty() ? "none" : (dqKind == DqKind::Sigma ? "sigma" : "fwhm");
    j["run_folder"] = fs::absolute(out).string();
    j["resumed"] = resuming;
    j["interrupted"] = bool(interrupted);
    j["iterations_requested"] = runIterations;
    j["iterations_done"] = now.iteration + 1;
    j["seed"] = seedUsed;
    j["seconds"] = seconds;
    j["start"] = {{"chi_square", start.chi}, {"figure_of_merit", start.fom}};
    j["chi_square"] = now.chi;
    j["figure_of_merit"] = now.fom;
    j["roughness"] = now.roughness;
    j["best_score"] = now.best;
    j["temperature"] = now.temperature;
    nlohmann::ordered_json settings;
    for (const Field& f : SettableFields())
        settings[f.name] = f.integer ? nlohmann::ordered_json(static_cast<int>(GetNumber(s, f)))
                                     : nlohmann::ordered_json(GetNumber(s, f));
    j["settings"] = settings;
    j["files"] = {{"saved_parameters", fs::absolute(pop).string()},
                  {"profile", fs::absolute(out / "rho.dat").string()},
                  {"curve", fs::absolute(out / "rf.dat").string()},
                  {"figure_png", havePng ? fs::absolute(png).string() : ""},
                  {"figure_svg", haveSvg ? fs::absolute(svg).string() : ""}};
    {
        std::ofstream file(results);
        file << j.dump(2) << '\n';
        if (!file)
            return Fail(results.string() + ": cannot be written");
    }

    std::cout << (interrupted ? "stopped" : "done") << " after " << now.iteration + 1 << " iterations in "
              << Duration(seconds) << ": chi2 " << start.chi << " -> " << now.chi << ", figure of merit "
              << start.fom << " -> " << now.fom << ", roughness " << now.roughness << "\n";
    std::cout << "results: " << results.string() << "\n";
    if (havePng)
        std::cout << "figure:  " << png.string() << (haveSvg ? " and " + svg.string() : "") << "\n";
    else
        std::cerr << "kelvane-fit: no figure: " << plotError << '\n';
    if (interrupted)
        std::cout << "the checkpoint is saved; run the same command again to continue\n";
    return interrupted ? kExitInterrupted : 0;
}
