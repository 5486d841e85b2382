// kelvane-fit end to end: the binary on small data made with its own
// simulate command.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DataFile.h"
#include "FilmModel.h"
#include "RunTool.h"
#include "common/FileSizeLimit.h"
#include "common/TempDir.h"
#include "host/Tasks.h"
#include "refl/LayerFiles.h"

namespace kelvane::test {
namespace {

// The relative agreement of the search's block-product scores with the
// kernels' figures on a transparent film (tests/refl/FastScoringTest.cpp):
// kelvane-fit scores that way unless --exact-scoring.
constexpr double kFastScoringAgreement = 2e-4;

namespace fs = std::filesystem;

const char* const kOrso = "# # ORSO reflectivity data file | 1.0 standard | YAML encoding\n"
                         "# columns:\n# - {name: Qz, unit: 1/angstrom}\n# - {name: R}\n# - {name: sR, error_of: R}\n"
                         "# - {name: sQz, unit: 1/angstrom, error_of: Qz, value_is: sigma}\n"
                         "0.01 1.0 0.1 0.0005\n0.02 0.5 0.05 0.001\n";

const std::string kSettings = R"(
BoxCount = 12
FilmLength = 53.0
FilmSLD = 3.0
FitNormFactor = 0
)";

nlohmann::json Json(const fs::path& p)
{
    std::ifstream in(p);
    return nlohmann::json::parse(in, nullptr, false);
}

// One simulated data set shared by the tests of this file.
class KelvaneFit : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        shared = new TempDir;
        WriteFile(shared->File("model.toml"), kFilmModel);
        WriteFile(shared->File("settings.toml"), kSettings);
        Tool tool(shared->Path());
        const ToolRun r = tool.Run({"simulate", shared->File("model.toml").string(), "-o", Data()});
        ASSERT_EQ(r.code, 0) << r.err;
    }
    static void TearDownTestSuite()
    {
        delete shared;
        shared = nullptr;
    }
    static std::string Data() { return shared->File("film.dat").string(); }

    // One case of a table shared with the Python package's tests: its data
    // written to a file of its own, fitted for 20 iterations into `out` with
    // `options` and then the case's own arguments.
    ToolRun RunCase(const nlohmann::json& c, int i, std::vector<std::string> options, const fs::path& out)
    {
        const fs::path data = dir.File("case" + std::to_string(i) + ".dat");
        WriteFile(data, c["data"].get<std::string>());
        std::vector<std::string> args{data.string(), "-n", "20", "--out", out.string()};
        args.insert(args.end(), options.begin(), options.end());
        for (const auto& a : c["cli"])
            args.push_back(a);
        return tool.Run(args);
    }
    static nlohmann::json TableCases(const std::string& table)
    {
        std::ifstream in(SharedData(table));
        return nlohmann::json::parse(in)["cases"];
    }
    static std::string Settings() { return shared->File("settings.toml").string(); }

    TempDir dir;
    Tool tool{dir.Path()};
    static TempDir* shared;
};
TempDir* KelvaneFit::shared = nullptr;

TEST_F(KelvaneFit, SeedRepeatsARun)
{
    std::string pops[3];
    const char* seeds[3] = {"123456789", "123456789", "2"};
    for (int i = 0; i < 3; ++i) {
        const fs::path out = dir.File("run" + std::to_string(i));
        const ToolRun r = tool.Run({Data(), "--settings", Settings(), "-n", "500", "--seed", seeds[i], "--out",
                                    out.string(), "-q"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(Json(out / "results.json")["seed"], std::stoull(seeds[i]));
        pops[i] = ReadFile(out / "pop.dat");
    }
    EXPECT_EQ(pops[0], pops[1]);
    EXPECT_NE(pops[0], pops[2]);
    EXPECT_EQ(tool.Run({Data(), "--seed", "0", "--out", dir.File("zero").string()}).code, 2) << "0 is no seed";
}

// The library's defaults (air above, silicon below, --no-auto) on a curve
// measured through silicon against D2O: warned before the fit from the
// critical edge, and after it from chi2/N; by default the tool takes the
// media the curve shows.
TEST_F(KelvaneFit, WrongMediaAreWarnedAndTheDefaultTakesTheCurves)
{
    const std::string measured = std::string(KELVANE_TEST_DATA) + "/measured/e361r.txt";
    const fs::path plain = dir.File("plain"), guessed = dir.File("auto");
    const ToolRun r = tool.Run({measured, "--no-auto", "-n", "300", "--seed", "4", "--out", plain.string(), "-q"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::size_t before = r.err.find("total reflection ends");
    const std::size_t after = r.err.find("chi2/N is");
    EXPECT_NE(before, std::string::npos) << r.err;
    EXPECT_NE(after, std::string::npos) << r.err;
    EXPECT_LT(before, after);
    const auto j = Json(plain / "results.json");
    EXPECT_FALSE(j["warnings"].empty());
    EXPECT_EQ(j["background_mode"], "fit");
    EXPECT_GT(j["background"].get<double>(), 0.0);
    // The search scores with the block products, the figures reported are the
    // kernels': the two agree to the fast scoring's tolerance (tests/refl/FastScoringTest.cpp).
    EXPECT_GE(j["last"]["figure_of_merit"].get<double>() + j["last"]["penalty"].get<double>(),
              j["best_score"].get<double>() * (1 - kFastScoringAgreement));
    EXPECT_TRUE(fs::exists(plain / "pop-background.dat"));
    EXPECT_TRUE(fs::exists(plain / "best-curve.dat"));

    const ToolRun a = tool.Run({measured, "-n", "300", "--seed", "4", "--out", guessed.string(), "-q"});
    ASSERT_EQ(a.code, 0) << a.err;
    EXPECT_EQ(a.err.find("total reflection ends"), std::string::npos) << a.err;
    const auto g = Json(guessed / "results.json");
    EXPECT_NEAR(g["settings"]["SubstrateSLD"].get<double>(), 6.36, 0.1) << "D2O, as the edge says";
    EXPECT_EQ(g["settings"]["SuperphaseSLD"], 2.07);
    EXPECT_EQ(g["setup"]["sources"]["SubstrateSLD"], "data");
    EXPECT_EQ(g["setup"]["probe"], "neutron");
    EXPECT_LT(g["chi_square"].get<double>(), j["chi_square"].get<double>());

    // a window given instead of the guessed one gets the boxes and iterations the set-up
    // would give it (boxes of pi / (2 Qmax), 30 to 80; 500 iterations a box from 20000)
    const fs::path window = dir.File("window");
    const ToolRun w = tool.Run({measured, "-n", "1", "--film-length", "400", "--out", window.string(), "-q"});
    ASSERT_EQ(w.code, 0) << w.err;
    const auto wj = Json(window / "results.json");
    double qMax = 0;  // the data's last Q
    std::istringstream rows(ReadFile(measured));
    for (std::string row; std::getline(rows, row);)
        if (!row.empty() && row[0] != '#')
            qMax = std::strtod(row.c_str(), nullptr);
    const int boxes = static_cast<int>(std::clamp(std::round(400 * 2 * qMax / 3.14159265358979), 30.0, 80.0));
    EXPECT_EQ(wj["settings"]["BoxCount"], boxes);
    EXPECT_GT(boxes, g["settings"]["BoxCount"].get<int>());
    EXPECT_EQ(wj["setup"]["sources"]["BoxCount"], "data");

    for (const char* bad : {"--background=maybe", "--background=-1", "--smoothness=lots"})
        EXPECT_EQ(tool.Run({measured, bad, "--out", dir.File("bad").string()}).code, 2) << bad;
}

// The background's bounds come from the settings file; a band far above the data's
// background holds b at its lower end, which the tool reports with those bounds.
TEST_F(KelvaneFit, BackgroundBoundsFromTheSettingsFile)
{
    const fs::path settings = dir.File("band.toml");
    WriteFile(settings, kSettings + "BackgroundLower = 1e-3\nBackgroundUpper = 2e-3\nBackgroundMovePercent = 30\n");
    const ToolRun r = tool.Run({Data(), "--settings", settings.string(), "-n", "300", "--out", dir.File("run").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto j = Json(dir.File("run") / "results.json");
    EXPECT_EQ(j["settings"]["BackgroundLower"], 1e-3);
    EXPECT_EQ(j["settings"]["BackgroundMovePercent"], 30);
    EXPECT_NEAR(j["background"].get<double>(), 1e-3, 1e-5);
    ASSERT_FALSE(j["at_bound"].empty());
    EXPECT_NE(j["at_bound"][0].get<std::string>().find("(bounds 0.001 .. 0.002)"), std::string::npos) << j["at_bound"];
}

// Boxes held in a narrow range (--sld-range) end at its bounds, which the tool
// reports as those in force, not the library's default ones.
TEST_F(KelvaneFit, BoxesAtTheRangeGivenAreReportedWithIt)
{
    const ToolRun r = tool.Run({Data(), "--settings", Settings(), "--sld-range", "2.9", "3.1", "-n", "300", "--seed",
                                "5", "-q", "--out", dir.File("run").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto j = Json(dir.File("run") / "results.json");
    EXPECT_EQ(j["settings"]["BoxSldLower"], 2.9);
    EXPECT_EQ(j["setup"]["sources"]["BoxSldUpper"], "option");
    const auto atBound = j["at_bound"].get<std::vector<std::string>>();
    EXPECT_TRUE(std::any_of(atBound.begin(), atBound.end(), [](const std::string& a) {
        return a.rfind("box ", 0) == 0 && a.find("(bounds 2.9 .. 3.1)") != std::string::npos;
    })) << j["at_bound"];
}

// Boxes start at the film's SLD read off the data; bounds given that leave
// it out move the start to their middle, not into a refusal.
TEST_F(KelvaneFit, TheStartMovesIntoTheRangeGiven)
{
    const ToolRun r =
        tool.Run({Data(), "--sld-range", "7", "8", "-n", "50", "--seed", "5", "-q", "--out", dir.File("run").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto j = Json(dir.File("run") / "results.json");
    EXPECT_EQ(j["settings"]["FilmSLD"], 7.5);
    EXPECT_EQ(j["setup"]["sources"]["FilmSLD"], "data");
}

TEST_F(KelvaneFit, FitsAndWritesResults)
{
    const fs::path out = dir.File("run");
    const ToolRun r = tool.Run({Data(), "--settings", Settings(), "-n", "2000", "--out", out.string(), "--q-min",
                                "0.012"});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* name : {"pop.dat", "rho.dat", "rf.dat", "results.json", "fit.ort", "profile.dat", "fit.png",
                             "fit.svg"})
        EXPECT_TRUE(fs::exists(out / name)) << name;
    const auto j = Json(out / "results.json");
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(j["schema"], 1);
    EXPECT_LT(j["chi_square"].get<double>(), j["start"]["chi_square"].get<double>() / 5);
    EXPECT_EQ(j["iterations_done"], 2000);
    EXPECT_EQ(j["iterations_total"], 2000);
    EXPECT_TRUE(j["checkpoint_saved"].get<bool>());
    EXPECT_EQ(j["dq_kind"], "fwhm");
    EXPECT_EQ(j["settings"]["BoxCount"], 12);
    const std::string data = j["data"];
    EXPECT_NE(data[0], '/') << "relative to the run folder";
    EXPECT_EQ(fs::weakly_canonical(out / data), fs::weakly_canonical(Data()));
    EXPECT_EQ(j["files"]["figure_png"], "fit.png");
    EXPECT_EQ(j["program_version"], j["library_version"]);
    const int points = j["points"];
    EXPECT_EQ(points, 40 - j["settings"]["LowQCut"].get<int>());
    EXPECT_GT(j["settings"]["LowQCut"].get<int>(), 0) << "--q-min cuts points";
    EXPECT_EQ(j["parameters"], 12 + 2) << "boxes, roughness and the background; the scale factor is not fitted";
    EXPECT_NEAR(j["reduced_chi_square"].get<double>(), j["chi_square"].get<double>() * points / (points - 14), 1e-12);
    // the background is fitted by default; the result is the best state, the last one is beside it
    EXPECT_EQ(j["background_mode"], "fit");
    EXPECT_GT(j["background"].get<double>(), 0.0);
    EXPECT_EQ(j["smoothness"]["lambda"], 0.0);
    EXPECT_EQ(j["smoothness"]["penalty"], 0.0);
    EXPECT_EQ(j["smoothness"]["chosen"], "given");
    EXPECT_TRUE(j["smoothness"]["schedule"].empty());
    // the search's score (block products) and the kernels' figure of merit
    EXPECT_NEAR(j["best_score"].get<double>(), j["figure_of_merit"].get<double>(),
                kFastScoringAgreement * j["figure_of_merit"].get<double>())
        << "no penalty";
    EXPECT_GE(j["best_iteration"].get<int>(), -1);
    EXPECT_LT(j["best_iteration"].get<int>(), 2000);
    EXPECT_GE(j["last"]["figure_of_merit"].get<double>(), j["figure_of_merit"].get<double>());
    for (const char* key : {"chi_square", "roughness", "background", "penalty"})
        EXPECT_TRUE(j["last"][key].is_number()) << key;
    EXPECT_TRUE(j["at_bound"].is_array());
    EXPECT_TRUE(j["warnings"].is_array());
    EXPECT_EQ(j["files"]["best_profile"], "best-profile.dat");
    EXPECT_EQ(j["files"]["best_curve"], "best-curve.dat");
    EXPECT_TRUE(j["temperature"].is_null()) << "the greedy rule has none";
    EXPECT_TRUE(j["scale_factor"].is_null());
    EXPECT_EQ(j["boxes"]["sld"].size(), 12u);
    EXPECT_EQ(j["curve"]["r_fit"].size(), static_cast<std::size_t>(points));
    EXPECT_EQ(j["profile"]["depth"].size(), j["profile"]["sld"].size());
    EXPECT_EQ(j["profile"]["depth"][0], -20.0) << "depth from the top of the first box";
    EXPECT_NE(r.out.find("chi2/N (per point over the " + std::to_string(points) + " fitted points)"),
              std::string::npos)
        << r.out;
    std::ostringstream reduced;
    reduced << " (" << j["reduced_chi_square"].get<double>() << " per degree of freedom)";
    EXPECT_NE(r.out.find(reduced.str()), std::string::npos) << r.out;

    // fit.ort reads back with the tool's own reader: the window, the sigma dQ it states
    fit::DataSet back;
    std::string error;
    ASSERT_TRUE(fit::ReadDataFile((out / "fit.ort").string(), back, error)) << error;
    EXPECT_TRUE(back.orso);
    ASSERT_EQ(back.q.size(), static_cast<std::size_t>(points));
    EXPECT_EQ(back.statedDqKind, fit::DqKind::Sigma);
    for (int i = 0; i < points; ++i) {
        EXPECT_EQ(back.q[i], j["curve"]["q"][i].get<double>()) << "17 digits give the double back";
        EXPECT_NEAR(back.dq[i] * fit::kFwhmPerSigma / back.q[i], 0.05, 1e-6) << "the FWHM of the file was 5 %";
    }
    // profile.dat: the profile of results.json under a header with the units
    std::istringstream profile(ReadFile(out / "profile.dat"));
    std::string line;
    std::getline(profile, line);
    EXPECT_EQ(line.rfind("# kelvane-fit", 0), 0u);
    std::size_t rows = 0;
    bool statesUnits = false;
    while (std::getline(profile, line)) {
        if (line[0] == '#') {
            statesUnits = statesUnits || line.find("1e-6/Å²") != std::string::npos;
            continue;
        }
        std::istringstream row(line);
        double depth, sld;
        ASSERT_TRUE(row >> depth >> sld) << line;
        EXPECT_EQ(depth, j["profile"]["depth"][rows].get<double>());
        EXPECT_EQ(sld, j["profile"]["sld"][rows].get<double>());
        ++rows;
    }
    EXPECT_TRUE(statesUnits);
    EXPECT_EQ(rows, j["profile"]["depth"].size());
    EXPECT_EQ(ReadFile(out / "best-profile.dat"), ReadFile(out / "profile.dat")) << "both the best state";
    const std::string bestCurve = ReadFile(out / "best-curve.dat");
    EXPECT_EQ(bestCurve.rfind("# kelvane-fit", 0), 0u);
    EXPECT_NE(bestCurve.find("Q (1/Å)"), std::string::npos);

    // a PNG of the figure's size: signature, then IHDR width and height
    const std::string png = ReadFile(out / "fit.png");
    ASSERT_GT(png.size(), 10000u);
    EXPECT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
    auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
    };
    EXPECT_EQ(be32(16), 1400u);
    EXPECT_EQ(be32(20), 700u);
    const std::string svg = ReadFile(out / "fit.svg");
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find("<text"), std::string::npos) << "text stays text";

    // --until counts from the total saved with the state, also when a run was
    // killed before it wrote results.json: 2000 done, 500 more
    fs::remove(out / "results.json");
    const ToolRun more = tool.Run({Data(), "--settings", Settings(), "--until", "2500", "--out", out.string(),
                                   "--q-min", "0.012", "-q"});
    ASSERT_EQ(more.code, 0) << more.err;
    EXPECT_EQ(Json(out / "results.json")["iterations_done"], 500);
    EXPECT_EQ(Json(out / "results.json")["iterations_total"], 2500);
}

// A figure that cannot be written is a warning: the summary, results.json
// and the other outputs are still there.
// The numbers on every data line of a text file.
std::vector<std::vector<double>> DataRows(const fs::path& file)
{
    std::vector<std::vector<double>> rows;
    std::istringstream lines(ReadFile(file));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream in(line);
        rows.emplace_back();
        for (std::string word; in >> word;)
            rows.back().push_back(std::stod(word));
    }
    return rows;
}

// --sample: the chain after the fit, its bands in results.json, profile.dat and
// fit.ort, its states in samples.json; the same seed repeats them exactly.
TEST_F(KelvaneFit, SamplesThePosteriorAfterTheFit)
{
    std::string states[2];
    for (int i = 0; i < 2; ++i) {
        const fs::path out = dir.File("sampled" + std::to_string(i));
        const ToolRun r = tool.Run({Data(), "--settings", Settings(), "-n", "600", "--seed", "5", "--sample", "40",
                                    "--thin", "10", "--mean-sld", "10", "40", "--out", out.string(), "-q"});
        ASSERT_EQ(r.code, 0) << r.err;
        states[i] = Json(out / "samples.json")["samples"].dump();
        if (i == 1)
            continue;
        const auto j = Json(out / "results.json");
        const auto& u = j["uncertainty"];
        EXPECT_EQ(u["method"], "posterior");
        EXPECT_EQ(u["samples"], 40);
        EXPECT_EQ(u["burn_in"], 600);
        EXPECT_EQ(j["iterations_total"], 600 + 40 * 10);
        EXPECT_EQ(j["files"]["samples"], "samples.json");
        const auto& p = u["profile"];
        ASSERT_EQ(p["depth"], j["profile"]["depth"]);
        for (std::size_t k = 0; k < p["depth"].size(); ++k) {
            EXPECT_LE(p["lo95"][k].get<double>(), p["lo68"][k].get<double>());
            EXPECT_LE(p["lo68"][k].get<double>(), p["median"][k].get<double>());
            EXPECT_LE(p["median"][k].get<double>(), p["hi68"][k].get<double>());
            EXPECT_LE(p["hi68"][k].get<double>(), p["hi95"][k].get<double>());
        }
        EXPECT_EQ(u["curve"]["q"], j["curve"]["q"]);
        for (const char* name : {"roughness", "background", "thickness", "mean_sld"}) {
            const auto& v = u["parameters"][name];
            EXPECT_LE(v["lo68"].get<double>(), v["median"].get<double>()) << name;
            EXPECT_LE(v["median"].get<double>(), v["hi68"].get<double>()) << name;
        }
        EXPECT_EQ(u["parameters"]["mean_sld"]["range"], nlohmann::json::array({10.0, 40.0}));
        EXPECT_TRUE(u["diagnostic"]["split_rhat"].contains("chi_square"));
        // the chain at the likelihood sits near the fit: chi2/N within a few times the 1/N of a parameter each
        const double best = j["chi_square"], points = j["points"];
        const auto kept = Json(out / "samples.json");
        for (const auto& one : kept["samples"])
            EXPECT_LT(one["chi_square"].get<double>(), best + 10 * 14 / points);
        const auto profile = DataRows(out / "profile.dat");
        ASSERT_EQ(profile.size(), p["depth"].size());
        EXPECT_EQ(profile[0].size(), 7u) << "depth, SLD, median and the bands";
        EXPECT_DOUBLE_EQ(profile[5][3], p["lo68"][5].get<double>());
        const auto curve = DataRows(out / "fit.ort");
        ASSERT_EQ(curve.size(), j["curve"]["q"].size());
        EXPECT_EQ(curve[0].size(), 10u) << "the data, R_fit, and the curve's median and bands";
    }
    EXPECT_EQ(states[0], states[1]);

    // Ctrl-C in the chain's second segment (one of 50 states at --thin 100): the same command
    // continues the chain from its record to the same samples, and runs no more of the fit
    const fs::path stopped = dir.File("stopped"), whole = dir.File("whole");
    auto chainCommand = [&](const fs::path& out) {
        return std::vector<std::string>{Data(), "--settings", Settings(), "-n", "300", "--seed", "5", "--sample", "100",
                                        "--thin", "100", "--out", out.string(), "-q"};
    };
    ASSERT_EQ(tool.Run(chainCommand(whole)).code, 0);
    const pid_t pid = tool.Spawn(chainCommand(stopped));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(stopped / "sampling" / "record.json") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(pid, SIGINT);
    const ToolRun interrupted = tool.Wait(pid);
    ASSERT_EQ(interrupted.code, 130) << interrupted.err;
    EXPECT_TRUE(Json(stopped / "results.json")["interrupted"].get<bool>());
    std::vector<std::string> loud = chainCommand(stopped);
    loud.pop_back();
    const ToolRun continued = tool.Run(loud);
    ASSERT_EQ(continued.code, 0) << continued.err;
    EXPECT_NE(continued.err.find("continuing the chain recorded in"), std::string::npos) << continued.err;
    EXPECT_EQ(Json(stopped / "samples.json")["samples"], Json(whole / "samples.json")["samples"]);
    EXPECT_EQ(Json(stopped / "results.json")["iterations_total"], 300 + 100 * 100);

    // too few samples for a band: said, and the bands are null
    const fs::path out = dir.File("few");
    const ToolRun r = tool.Run({Data(), "--settings", Settings(), "-n", "200", "--sample", "5", "--thin", "5",
                                "--out", out.string(), "-q"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto j = Json(out / "results.json");
    EXPECT_TRUE(j["uncertainty"]["profile"]["lo68"].is_null());
    EXPECT_TRUE(j["uncertainty"]["parameters"]["thickness"]["hi68"].is_null());
    const auto codes = j["warning_codes"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(codes.begin(), codes.end(), "few-samples"), codes.end()) << j["warnings"];
    EXPECT_EQ(DataRows(out / "profile.dat")[0].size(), 7u);
    EXPECT_TRUE(std::isnan(DataRows(out / "profile.dat")[0][3]));

    // a known layer's fitted values are spread as every fitted number; held ones are not
    const fs::path layered = dir.File("layered.toml"), withLayer = dir.File("with-layer");
    WriteFile(layered, kSettings + "[[layer]]\nside = \"substrate\"\nthickness = [5, 20]\nsld = 3.47\n");
    const ToolRun l = tool.Run({Data(), "--settings", layered.string(), "-n", "200", "--sample", "8", "--thin", "5",
                                "--out", withLayer.string(), "-q"});
    ASSERT_EQ(l.code, 0) << l.err;
    const auto layeredRun = Json(withLayer / "results.json");
    const auto& spread = layeredRun["uncertainty"]["parameters"];
    ASSERT_TRUE(spread.contains("layer1_thickness")) << spread;
    EXPECT_FALSE(spread.contains("layer1_sld"));
    std::vector<double> thicknesses;
    const auto layeredSamples = Json(withLayer / "samples.json");
    for (const auto& one : layeredSamples["samples"])
        thicknesses.push_back(one["layer1_thickness"].get<double>());
    ASSERT_EQ(thicknesses.size(), 8u);
    EXPECT_GE(*std::min_element(thicknesses.begin(), thicknesses.end()), 5.0);
    EXPECT_LE(*std::max_element(thicknesses.begin(), thicknesses.end()), 20.0);
    EXPECT_LE(spread["layer1_thickness"]["lo68"].get<double>(), spread["layer1_thickness"]["median"].get<double>());

    const ToolRun selector = tool.Run({Data(), "--objective", "selector", "--sample", "40", "--out",
                                       dir.File("selector").string()});
    EXPECT_EQ(selector.code, 2);
    EXPECT_NE(selector.err.find("--sample samples the likelihood of the chi-square"), std::string::npos) << selector.err;
    EXPECT_FALSE(fs::exists(dir.File("selector") / "results.json"));
}

TEST_F(KelvaneFit, AFigureThatCannotBeWrittenIsAWarning)
{
    const fs::path out = dir.File("run");
    fs::create_directories(out / "fit.png");  // in the way of the figure's rename
    const ToolRun r = tool.Run({Data(), "--settings", Settings(), "-n", "50", "--out", out.string(), "-q"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("no figure"), std::string::npos) << r.err;
    const auto j = Json(out / "results.json");
    ASSERT_FALSE(j.is_discarded());
    EXPECT_FALSE(j["files"].contains("figure_png"));
    EXPECT_EQ(j["files"]["figure_svg"], "fit.svg");
    for (const auto& e : fs::directory_iterator(out))
        EXPECT_NE(e.path().filename().string()[0], '.') << "no temporary file left: " << e.path();
}

// Ctrl-C stops the fit with a checkpoint; the same command continues it.
TEST_F(KelvaneFit, InterruptedRunResumes)
{
    const fs::path out = dir.File("run");
    const std::vector<std::string> command{Data(), "--settings", Settings(), "-n", "1000000", "--out", out.string()};
    const pid_t pid = tool.Spawn(command);
    ASSERT_GT(pid, 0);
    // stop once the first checkpoint shows progress
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(out / "pop.dat") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(pid, SIGINT);
    const ToolRun stopped = tool.Wait(pid);
    ASSERT_EQ(stopped.code, 130) << stopped.err;
    EXPECT_NE(stopped.out.find("run the same command again"), std::string::npos);
    const auto first = Json(out / "results.json");
    EXPECT_TRUE(first["interrupted"].get<bool>());
    const double reached = first["figure_of_merit"];
    ASSERT_LT(reached, first["start"]["figure_of_merit"].get<double>());

    std::vector<std::string> again = command;
    again[4] = "1";
    const ToolRun resumed = tool.Run(again);
    ASSERT_EQ(resumed.code, 0) << resumed.err;
    EXPECT_NE(resumed.err.find("continuing the fit"), std::string::npos);
    const auto second = Json(out / "results.json");
    EXPECT_TRUE(second["resumed"].get<bool>());
    // the saved file keeps six digits, so the resumed figure is close, not equal
    EXPECT_NEAR(second["start"]["figure_of_merit"].get<double>(), reached, 1e-3 * reached);

    // --fresh starts over and keeps the old files, a replica's saved chain among them
    WriteFile(out / "pop-replica1.dat", ReadFile(out / "pop.dat"));
    const ToolRun fresh = tool.Run({Data(), "--settings", Settings(), "-n", "1", "--out", out.string(), "--fresh"});
    ASSERT_EQ(fresh.code, 0) << fresh.err;
    const auto third = Json(out / "results.json");
    EXPECT_FALSE(third["resumed"].get<bool>());
    EXPECT_EQ(third["start"]["figure_of_merit"].get<double>(), first["start"]["figure_of_merit"].get<double>())
        << "the flat start again";
    int kept = 0;
    for (const auto& e : fs::directory_iterator(out))
        if (e.is_directory() && e.path().filename().string().rfind("previous-", 0) == 0)
            kept += fs::exists(e.path() / "pop.dat") && fs::exists(e.path() / "pop-replica1.dat");
    EXPECT_EQ(kept, 1);
    EXPECT_FALSE(fs::exists(out / "pop-replica1.dat"));
}

// --threads limits the kernel team as OMP_NUM_THREADS does: besides the
// main thread and the worker, each uses at most 2 kernel threads.
TEST_F(KelvaneFit, ThreadsOptionBoundsTheTeam)
{
    const fs::path out = dir.File("run");
    const pid_t pid =
        tool.Spawn({Data(), "--settings", Settings(), "-n", "1000000", "--threads", "2", "-q", "--out", out.string()});
    ASSERT_GT(pid, 0);
    // the first checkpoint comes after 5000 iterations: the team exists
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(out / "pop.dat") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t threads = TaskIds(pid).size();
    kill(pid, SIGINT);
    const ToolRun r = tool.Wait(pid);
    EXPECT_EQ(r.code, 130) << r.err;
    EXPECT_GE(threads, 2u);
    EXPECT_LE(threads, 1u + 2u + 1u + 2u);
}

// A saved fit that the library cannot read is reported as such, kept
// aside, and the run starts fresh, whatever the file holds.
TEST_F(KelvaneFit, UnreadableSavedFitStartsFresh)
{
    const struct {
        const char* what;
        std::string pop;
        const char* reason;
    } cases[] = {
        {"empty", "", "is damaged: the file is empty"},
        {"binary", std::string("\x7f" "ELF\x02\x01\x01\0\0", 9), "is damaged: line 1 is not a number"},
        {"truncated", "2.5 0 0.1", "is damaged: the file holds 3 numbers"},
        {"a nan density", "2 0 0.1 1 0.05\n0\n1\n1\nnan\n1\n1\n1\n1\n1\n1\n1\n1\n1\n0.69\n",
         "is damaged: line 5 is not a number"},
        // refused by its size at once, not read as a fit of millions of boxes
        {"huge", "2 0 0.1 1 0.05\n" + std::string(8 << 20, '1') + "\n", "holds 8388624 bytes, more than"},
    };
    for (const auto& c : cases) {
        const fs::path out = dir.File(std::string("run-") + c.what);
        fs::create_directories(out);
        WriteFile(out / "pop.dat", c.pop);
        const ToolRun r = tool.Run({Data(), "--settings", Settings(), "-n", "5", "--out", out.string()});
        EXPECT_EQ(r.code, 0) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(std::string("starting fresh: the saved fit could not be resumed (pop.dat ") + c.reason),
                  std::string::npos)
            << c.what << ": " << r.err;
        EXPECT_EQ(r.err.find("continuing"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.find("holds a fit of"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_FALSE(Json(out / "results.json")["resumed"].get<bool>()) << c.what;
        int kept = 0;
        for (const auto& e : fs::directory_iterator(out))
            if (e.path().filename().string().rfind("pop.dat.rejected-", 0) == 0)
                kept += ReadFile(e.path()) == c.pop;
        EXPECT_EQ(kept, 1) << c.what;
    }
}

// A checkpoint that cannot be written (a full disk: here a file-size limit
// below the checkpoint's size) is reported at once and ends the run with a
// code of its own; the old checkpoint stays as it was.
TEST_F(KelvaneFit, CheckpointThatCannotBeWritten)
{
    const fs::path out = dir.File("run");
    const std::vector<std::string> command{Data(), "--settings", Settings(), "--boxes", "3000", "--out", out.string()};
    std::vector<std::string> once = command;
    once.insert(once.end(), {"-n", "3"});
    ASSERT_EQ(tool.Run(once).code, 0);
    const std::string old = ReadFile(out / "pop.dat");
    ASSERT_GT(old.size(), 6000u);

    // started from a shell, whose SIGXFSZ would kill the tool unless it ignores it, or with it ignored
    for (const bool ignored : {false, true}) {
        ToolRun r;
        {
            const FileSizeLimit limit(4096, ignored);  // the old checkpoint is larger
            std::vector<std::string> again = command;
            again.insert(again.end(), {"-n", "20"});
            r = tool.Run(again);
        }
        EXPECT_EQ(r.code, 3) << r.err;
        EXPECT_NE(r.err.find("warning: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(fs::absolute(out / "pop.dat").string() + " could not be written"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the last checkpoint could not be written"), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(out / "pop.dat"), old);
    }
}

struct BadInput {
    const char* what;
    std::string data;      // data file text, or empty for the shared data
    std::string settings;  // settings file text, or empty for none
    std::vector<std::string> extra;
    const char* mentions;
};

// A neutron curve through silicon against D2O with Q written in 1/nm: its
// edge at 0.126 would mean an SLD step of about 430.
const std::string kNanometres = "0.08 1 0.01\n0.1 0.99 0.01\n0.12 0.98 0.01\n0.13 0.3 0.01\n0.15 0.1 0.01\n"
                                "0.2 0.01 0.001\n0.3 0.001 0.0001\n0.5 1e-4 1e-5\n1.0 1e-5 1e-6\n2.0 1e-6 1e-7\n";

TEST_F(KelvaneFit, BadInputEndsWithACodeAndChangesNothing)
{
    // a good earlier run whose files must survive every failed start
    const fs::path out = dir.File("run");
    ASSERT_EQ(tool.Run({Data(), "--settings", Settings(), "-n", "20", "--out", out.string()}).code, 0);
    std::map<std::string, std::string> before;
    for (const auto& e : fs::directory_iterator(out))
        before[e.path().filename().string()] = ReadFile(e.path());

    const BadInput cases[] = {
        {"bad row", "0.01 1 0.1\n0.02 x 0.1\n", "", {}, ":2: 'x' is not a number"},
        {"one column", "0.01\n0.02\n", "", {}, ":1: a point needs the columns Q, R and dR"},
        {"NaN", "0.01 1 0.1\n0.02 nan 0.1\n", "", {}, ":2: R is not a finite number"},
        {"empty file", "", "", {}, "0 data points"},
        {"comments only", "# nothing\n", "", {}, "0 data points"},
        {"dR of 0", "0.01 1 0.1\n0.02 0.1 0\n0.03 0.5 0.1\n", "", {}, ":2: dR is 0"},
        {"decreasing Q", "0.02 1 0.1\n0.01 0.5 0.1\n", "", {}, ":2: Q decreases"},
        {"unknown key", "", "Boxcount = 3\n", {}, "settings.toml:6: unknown key 'Boxcount'; did you mean 'BoxCount'?"},
        {"wrong type", "", "LeftOffset = \"far\"\n", {}, "LeftOffset must be a finite number"},
        {"negative box count", "", "", {"--boxes", "-3"}, "--boxes -3: give a whole number of at least 1"},
        {"negative offset", "", "LeftOffset = -5.0\n", {"--fresh"}, "LeftOffset is -5"},
        {"film length of 0", "", "", {"--film-length", "0"}, "--film-length 0: give a finite number above 0"},
        {"negative film length", "", "", {"--film-length", "-5"}, "--film-length -5: give a finite number above 0"},
        {"film length nan", "", "", {"--film-length", "nan"}, "--film-length nan: give a finite number above 0"},
        {"film SLD nan", "", "", {"--sld-film", "nan"}, "--sld-film nan: give a finite number"},
        {"resolution nan", "", "", {"--resolution", "nan"}, "--resolution nan: give a finite number"},
        {"negative resolution", "0.01 1 0.1\n0.02 0.5 0.1\n", "", {"--resolution", "-1"}, "dQ/Q of at least 0"},
        {"resolution beside a dQ column", "", "", {"--resolution", "5"}, "has a dQ column"},
        {"window out of order", "", "", {"--q-min", "0.1", "--q-max", "0.05"}, "--q-min must lie below --q-max"},
        {"box range out of order", "", "", {"--sld-range", "5", "1"}, "the lower first"},
        {"Q in 1/nm", kNanometres, "", {}, "Q looks like it is in 1/nm"},
        {"R in percent", "0.01 100 1\n0.02 20 0.5\n0.03 2 0.1\n0.05 0.5 0.05\n", "", {}, "divide them by 100"},
        {"another model", "", "", {"--sld-film", "4"}, "holds a fit of another model (FilmSLD: 3 in the saved fit, 4 now); use --fresh"},
        {"unknown rule number", "", "AcceptRule = 7\n", {}, "AcceptRule is 7"},
        {"fraction for a count", "", "PointsPerLengthUnit = 1.5\n", {}, "PointsPerLengthUnit must be a whole number"},
        {"dQ kind against the header", kOrso, "", {"--dq-kind", "fwhm"}, "contradicts the file's header"},
        {"no such data set", kOrso, "", {"--dataset", "3"}, "has 1 data set (number 0)"},
        {"broken TOML", "", "LeftOffset = \n", {}, "settings.toml:6"},
        {"refused by the library", "", "TotalLength = 1.5\n", {"--fresh"}, "the fit could not be built: the profile grid"},
        {"other box count", "", "", {"--boxes", "13"}, "BoxCount: 12 in the saved fit, 13 now"},
        {"missing file", "MISSING", "", {}, "cannot be opened"},
        {"unknown option", "", "", {"--bogus"}, "bogus"},
    };
    for (const BadInput& c : cases) {
        std::string data = Data();
        if (c.data == "MISSING") {
            data = dir.File("missing.dat").string();
        } else if (!c.data.empty() || std::string(c.what).find("empty") != std::string::npos) {
            data = dir.File("bad.dat").string();
            WriteFile(data, c.data);
        }
        std::vector<std::string> args{data, "--out", out.string(), "-n", "5"};
        if (!c.settings.empty()) {
            WriteFile(dir.File("settings.toml"), kSettings + c.settings);
            args.insert(args.end(), {"--settings", dir.File("settings.toml").string()});
        } else {
            args.insert(args.end(), {"--settings", Settings()});
        }
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ToolRun r = tool.Run(args);
        EXPECT_EQ(r.code, 2) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.mentions), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": one line";
        std::map<std::string, std::string> after;
        for (const auto& e : fs::directory_iterator(out))
            after[e.path().filename().string()] = ReadFile(e.path());
        EXPECT_EQ(after, before) << c.what;
    }
}

// The set-up's warnings, from the table the Python package's tests read too:
// each is given, with its code, in results.json and on stderr, and the fit
// still runs.
TEST_F(KelvaneFit, SetupWarningsCarryTheirCodes)
{
    int i = 0;
    for (const auto& c : TableCases("readers/setup-warnings.json")) {
        const std::string code = c["code"];
        SCOPED_TRACE(code);
        const fs::path out = dir.File("run" + std::to_string(i));
        const ToolRun r = RunCase(c, i++, {"--seed", "3", "-q"}, out);
        ASSERT_EQ(r.code, 0) << r.err;
        const auto j = Json(out / "results.json");
        const auto codes = j["warning_codes"].get<std::vector<std::string>>();
        ASSERT_EQ(codes.size(), j["warnings"].size());
        const auto at = std::find(codes.begin(), codes.end(), code);
        ASSERT_NE(at, codes.end()) << j["warnings"];
        EXPECT_NE(r.err.find(j["warnings"][at - codes.begin()].get<std::string>()), std::string::npos) << r.err;
    }
}

// Mistakes caught before the fit, from the table the Python package's tests
// read too: refused with exit code 2 and the code in brackets, nothing made.
TEST_F(KelvaneFit, SetupRefusalsCarryTheirCodes)
{
    int i = 0;
    for (const auto& c : TableCases("readers/setup-refusals.json")) {
        const std::string code = c["code"];
        const fs::path out = dir.File("out" + std::to_string(i));
        const ToolRun r = RunCase(c, i++, {}, out);
        EXPECT_EQ(r.code, 2) << code << ": " << r.err;
        EXPECT_NE(r.err.find("[" + code + "]\n"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out / "pop.dat")) << code;
    }
}

// Faults found by killing and feeding the tool, each through the command line
// as it was found: a row plants what it needs, runs a short fit and checks.
TEST_F(KelvaneFit, FaultsFoundThroughTheCommandLine)
{
    struct Fault {
        const char* what;
        std::string settings;  // added to the shared settings
        std::vector<std::string> extra;
        std::function<void(const fs::path& out)> plant;
        std::function<void(const ToolRun& r, const fs::path& out)> check;
    };
    auto warned = [](const fs::path& out) {
        return Json(out / "results.json")["warning_codes"].get<std::vector<std::string>>();
    };
    auto gridShort = [&](bool expected) {
        return [=](const ToolRun& r, const fs::path& out) {
            ASSERT_EQ(r.code, 0) << r.err;
            const auto codes = warned(out);
            EXPECT_EQ(std::count(codes.begin(), codes.end(), "grid-short"), expected ? 1 : 0) << r.err;
            EXPECT_EQ(r.err.find("give TotalLength 0 (that grid) or at least 120") != std::string::npos, expected)
                << r.err;
        };
    };
    // a killed run's temporaries, and what only looks like them
    const std::vector<std::string> leftovers{".results.json.AbC123", ".fit.png.x1Y2z3", ".best-curve.dat.000000"};
    const std::vector<std::string> kept{".results.json.AbC12", ".results.json.AbC1234", ".results.json.AbC-23",
                                        "results.json.AbC123", ".other.dat.AbC123", ".results.json.AbC123.x"};
    const fs::path target = dir.File("target.txt");

    const Fault faults[] = {
        {"leftover temporaries of a killed run", "", {},
         [&](const fs::path& out) {
             fs::create_directories(out);
             for (const auto& name : leftovers)
                 WriteFile(out / name, "partial");
             for (const auto& name : kept)
                 WriteFile(out / name, "someone else's");
             WriteFile(target, "the link's target");
             fs::create_symlink(target, out / ".fit.ort.Lnk123");
             fs::create_directory(out / ".fit.svg.Dir123");
         },
         [&](const ToolRun& r, const fs::path& out) {
             ASSERT_EQ(r.code, 0) << r.err;
             for (const auto& name : leftovers)
                 EXPECT_FALSE(fs::exists(out / name)) << name;
             for (const auto& name : kept)
                 EXPECT_EQ(ReadFile(out / name), "someone else's") << name;
             EXPECT_TRUE(fs::is_symlink(out / ".fit.ort.Lnk123"));
             EXPECT_EQ(ReadFile(target), "the link's target");
             EXPECT_TRUE(fs::is_directory(out / ".fit.svg.Dir123"));
         }},
        // a grid of 20188 slices smeared at 13 samples a point: about 1e10 slice steps an iteration
        {"data too large for the fit", "PointsPerLengthUnit = 4\n", {"--film-length", "5000", "--resolution", "5"},
         [&](const fs::path&) {
             std::ostringstream data;
             data.imbue(std::locale::classic());
             for (int i = 0; i < 20000; ++i) {
                 const double q = 0.01 + 0.2 * i / 20000.0, r = std::pow(0.01 / q, 4);
                 data << q << ' ' << r << ' ' << 0.05 * r << '\n';
             }
             WriteFile(dir.File("large.dat"), data.str());
         },
         [&](const ToolRun& r, const fs::path& out) {
             EXPECT_EQ(r.code, 2) << r.err;
             EXPECT_NE(r.err.find("large.dat: 20000 points are more than this fit can take: "), std::string::npos)
                 << r.err;
             EXPECT_NE(r.err.find("GiB of memory"), std::string::npos) << r.err;
             EXPECT_NE(r.err.find("slice steps per iteration"), std::string::npos) << r.err;
             EXPECT_FALSE(fs::exists(out)) << "nothing made for a fit that cannot run";
         }},
        // LeftOffset 20 and FilmLength 53: the grid must reach 20 + 53 + 47
        {"a grid that ends inside the film", "TotalLength = 5\n", {}, nullptr, gridShort(true)},
        {"a grid just short of the film's", "TotalLength = 119.9\n", {}, nullptr, gridShort(true)},
        {"a grid as long as the film's", "TotalLength = 120\n", {}, nullptr, gridShort(false)},
    };
    int i = 0;
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.what);
        const fs::path out = dir.File("fault" + std::to_string(i++));
        if (f.plant)
            f.plant(out);
        const std::string data = fs::exists(dir.File("large.dat")) ? dir.File("large.dat").string() : Data();
        WriteFile(dir.File("settings.toml"), kSettings + f.settings);
        std::vector<std::string> args{data, "--settings", dir.File("settings.toml").string(), "-n", "20", "-q",
                                      "--seed", "3", "--out", out.string()};
        args.insert(args.end(), f.extra.begin(), f.extra.end());
        f.check(tool.Run(args), out);
        fs::remove(dir.File("large.dat"));
    }
}

// The bash completion, made from the help at build time, offers every option
// the help lists, and completes in bash as a user types.
TEST_F(KelvaneFit, CompletionKnowsEveryOptionAndCompletes)
{
    const std::string completions = KELVANE_COMPLETIONS;
    const std::string help = tool.Run({"--help"}).out, completion = ReadFile(completions + "/kelvane-fit");
    const std::regex option("--[a-z][a-z-]+");
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it)
        EXPECT_NE(completion.find(it->str()), std::string::npos) << it->str();
    struct Case {
        const char* program;
        const char* words;  // the command line so far, the last word being completed
        const char* offered;
    } cases[] = {
        {"kelvane-fit", "kelvane-fit --pro", "--probe"},
        {"kelvane-fit", "kelvane-fit data.dat --probe ''", "neutron xray"},
        {"kelvane-fit", "kelvane-fit data.dat --background ''", "fit off"},
        {"kelvane-fit", "kelvane-fit gu", "guess"},
        {"kelvane-fit", "kelvane-fit data.dat --boxes ''", ""},
        {"kelvane-ensemble", "kelvane-ensemble --dq", "--dq-kind"},
        {"kelvane-ensemble", "kelvane-ensemble data.dat --rule t", "tunnelling"},
    };
    for (const Case& c : cases) {
        const std::string file = completions + "/" + c.program;
        if (!fs::exists(file)) {
            ADD_FAILURE() << file << " was not made (the interpreter of the build lacks numpy)";
            continue;
        }
        // in an empty folder, so that no file name is offered beside the words
        fs::create_directories(dir.File("empty"));
        WriteFile(dir.File("complete.sh"), "cd '" + dir.File("empty").string() + "'\nsource '" + file +
                                               "'\nCOMP_WORDS=(" + c.words +
                                               ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_" +
                                               std::regex_replace(c.program, std::regex("-"), "_") +
                                               "\necho \"${COMPREPLY[*]}\"\n");
        const std::string command = "bash '" + dir.File("complete.sh").string() + "' > '" +
                                    dir.File("offered.txt").string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << c.words;
        EXPECT_EQ(ReadFile(dir.File("offered.txt")), std::string(c.offered) + "\n") << c.words;
    }
}

TEST_F(KelvaneFit, HelpFitsIn80ColumnsAndNamesEveryKey)
{
    for (const char* flag : {"--help", "--help-settings"}) {
        const ToolRun r = tool.Run({flag});
        EXPECT_EQ(r.code, 0);
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            // columns, not bytes: Å and ² are two bytes each in UTF-8
            const auto columns = std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; });
            EXPECT_LE(columns, 80) << flag << ": " << line;
        }
    }
    const std::string help = tool.Run({"--help"}).out;
    for (const char* text : {"--dq-kind", "--help-settings", "--until", "--q-min", "--dataset", "simulate"})
        EXPECT_NE(help.find(text), std::string::npos) << text;
    const std::string keys = tool.Run({"--help-settings"}).out;
    for (const char* text : {"BoxCount = 40", "QSpreadPercent = 5", "HighQCut = 0", "Iterations = 20000"})
        EXPECT_NE(keys.find(text), std::string::npos) << text;
}

// An easy case: one film on silicon, clean data. A free-form profile is not
// unique in its detail, but what the data fix is recovered: the film's mean
// SLD to 5 % and its thickness (where the SLD crosses half-way to the
// substrate's) to 3 A.
TEST_F(KelvaneFit, SimulateThenFitRecoversTheFilm)
{
    WriteFile(dir.File("easy.toml"), R"(
substrate_sld = 2.07
roughness = 2.0
[[layer]]
thickness = 42.0
sld = 5.0
[q]
min = 0.01
max = 0.25
points = 60
resolution_fwhm_percent = 0.0
[noise]
intensity = 0
)");
    ASSERT_EQ(tool.Run({"simulate", dir.File("easy.toml").string(), "-o", dir.File("easy.dat").string()}).code, 0);
    WriteFile(dir.File("easy-settings.toml"), "BoxCount = 14\nFilmLength = 56.0\nFilmSLD = 3.0\nFitNormFactor = 0\n");
    const fs::path out = dir.File("easy-run");
    // the library's own defaults beside the file (air above silicon)
    const ToolRun r = tool.Run({dir.File("easy.dat").string(), "--settings", dir.File("easy-settings.toml").string(),
                                "--no-auto", "-n", "6000", "--seed", "20261222", "--out", out.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    // rho.dat: depth from the grid top (LeftOffset 20 above the film), SLD relative to the substrate's
    std::istringstream rho(ReadFile(out / "rho.dat"));
    double sum = 0.0, edge = 0.0;
    int count = 0;
    for (double z, rel; rho >> z >> rel;) {
        const double depth = z - 20.0, sld = rel * 2.07;
        if (depth >= 5.0 && depth <= 37.0) {
            sum += sld;
            ++count;
        }
        if (depth > 20.0 && edge == 0.0 && sld < (5.0 + 2.07) / 2)
            edge = depth;
    }
    ASSERT_GT(count, 0);
    EXPECT_NEAR(sum / count, 5.0, 0.25) << "mean SLD over the film";
    EXPECT_NEAR(edge, 42.0, 3.0) << "film thickness";
}

// A stack of two contrasts under a liquid (a metal layer under a lipid layer,
// beam through silicon): one slab follows only the layer of the strongest
// contrast to the liquid; the set-up's window must hold both.
TEST_F(KelvaneFit, GuessTakesTheWholeOfATwoLayerStack)
{
    TempDir dir;
    Tool tool(dir.Path());
    WriteFile(dir.File("stack.toml"), R"(superphase_sld = 2.07
substrate_sld = 6.0
roughness = 4.0
box = 1.0
wavelength = 5.0
[[layer]]
thickness = 150.0
sld = 4.45
[[layer]]
thickness = 40.0
sld = -0.4
[q]
min = 0.008
max = 0.25
points = 120
resolution_fwhm_percent = 3.0
[noise]
intensity = 1e7
flux_exponent = 1.0
seed = 5
)");
    ASSERT_EQ(tool.Run({"simulate", dir.File("stack.toml").string(), "-o", dir.File("stack.dat").string()}).code, 0);
    const ToolRun r = tool.Run({"guess", dir.File("stack.dat").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("a film of about ([0-9.]+) Å"))) << r.out;
    EXPECT_NEAR(std::stod(m[1]), 190.0, 0.1 * 190.0) << "the thickness of both layers";
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\nSubstrateSLD = ([-0-9.]+)"))) << r.out;
    EXPECT_NEAR(std::stod(m[1]), 6.0, 0.15);
}

}  // namespace
}  // namespace kelvane::test
