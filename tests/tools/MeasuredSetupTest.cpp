// Measured curves fitted as a newcomer fits them, with nothing but the data
// file and a seed: the set-up read off the data must bring each fit near its
// published model (tests/data/measured/setup-cases.json).
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "RunTool.h"
#include "common/TempDir.h"
#include "refl/LayerFiles.h"

namespace kelvane::test {
namespace {

namespace fs = std::filesystem;

// The film's extent in a fitted profile: from the first depth whose SLD
// leaves the superphase's to the last that differs from the substrate's, by
// a tenth of the profile's contrast.
double FilmThickness(const nlohmann::json& results)
{
    const auto depth = results["profile"]["depth"].get<std::vector<double>>();
    const auto sld = results["profile"]["sld"].get<std::vector<double>>();
    const double top = results["settings"]["SuperphaseSLD"], bottom = results["substrate_sld"];
    const auto [low, high] = std::minmax_element(sld.begin(), sld.end());
    const double tolerance = 0.1 * std::max(*high - *low, std::fabs(bottom - top));
    double first = NAN, last = NAN;
    for (std::size_t i = 0; i < depth.size(); ++i) {
        if (std::isnan(first) && std::fabs(sld[i] - top) > tolerance)
            first = depth[i];
        if (std::fabs(sld[i] - bottom) > tolerance)
            last = depth[i];
    }
    return last - first;
}

// Where the fit sits against the data at high Q, from fit.ort: the mean of
// (R - R_fit) / dR over the highest-Q tenth of the points, and how much a
// weighted least-squares refit of the scale and background alone, on the
// fit's own profile, would lower chi-square (a fraction). An unbiased fit sits
// within a fraction of an error bar of the data there and has nothing left to
// gain. (The median of R_fit / R is no measure on noisy points: where dR is
// near R, and the points with R <= 0 are left out, it is far from 1 for the
// true curve too.)
struct Bias {
    double meanResidual = NAN, refitGain = NAN;
};

Bias FitBias(const fs::path& ort, double background)
{
    std::ifstream in(ort);
    std::vector<std::array<double, 4>> rows;  // Q, R, dR, R_fit
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::vector<double> v;
        for (std::string x; fields >> x;)  // strtod: a curve without resolution has nan in sQz
            v.push_back(std::strtod(x.c_str(), nullptr));
        if (v.size() >= 4)
            rows.push_back({v[0], v[1], v[2], v.back()});
    }
    Bias b;
    if (rows.size() < 10)
        return b;
    std::sort(rows.begin(), rows.end());
    double residuals = 0;
    const std::size_t first = rows.size() - rows.size() / 10;
    for (std::size_t i = first; i < rows.size(); ++i)
        residuals += (rows[i][1] - rows[i][3]) / rows[i][2];
    b.meanResidual = residuals / static_cast<double>(rows.size() - first);
    // R = a (R_fit - b0) + c by weighted least squares: the 2 x 2 normal equations
    double sxx = 0, sx1 = 0, s11 = 0, sxy = 0, s1y = 0, chi = 0;
    for (const auto& [q, r, dr, fit] : rows) {
        const double w = 1 / (dr * dr), x = fit - background;
        sxx += w * x * x, sx1 += w * x, s11 += w, sxy += w * x * r, s1y += w * r;
        chi += w * (r - fit) * (r - fit);
    }
    const double det = sxx * s11 - sx1 * sx1;
    const double a = (sxy * s11 - sx1 * s1y) / det, c = (sxx * s1y - sx1 * sxy) / det;
    double refit = 0;
    for (const auto& [q, r, dr, fit] : rows)
        refit += (r - a * (fit - background) - c) * (r - a * (fit - background) - c) / (dr * dr);
    b.refitGain = 1 - refit / chi;
    return b;
}

class MeasuredSetup : public testing::TestWithParam<nlohmann::json> {};

TEST_P(MeasuredSetup, ReachesThePublishedModel)
{
    const nlohmann::json c = GetParam();
    TempDir dir;
    Tool tool(dir.Path());
    const std::string data = SharedData("measured/" + c["file"].get<std::string>());
    const fs::path out = dir.File("fit");
    const ToolRun r = tool.Run({data, "--seed", "1", "-q", "--threads", std::to_string(c["threads"].get<int>()),
                                "--out", out.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    std::ifstream in(out / "results.json");
    const auto j = nlohmann::json::parse(in);
    EXPECT_LE(j["chi_square"].get<double>(), 1.5 * c["chi2_published"].get<double>()) << j["warnings"];
    EXPECT_NEAR(j["settings"]["SuperphaseSLD"].get<double>(), c["superphase"].get<double>(), 0.15);
    // the backing as fitted (a liquid's is refined from the set-up's start)
    EXPECT_NEAR(j["substrate_sld"].get<double>(), c["substrate"].get<double>(), 0.15);
    if (j["substrate_mode"] == "fitted") {
        EXPECT_GE(j["substrate_sld"].get<double>(), j["substrate_bounds"][0].get<double>());
        EXPECT_LE(j["substrate_sld"].get<double>(), j["substrate_bounds"][1].get<double>());
    }
    if (!c["thickness"].is_null()) {
        EXPECT_NEAR(FilmThickness(j), c["thickness"].get<double>(), 0.1 * c["thickness"].get<double>());
    }
    // the boxes' range is physical: nothing below the lightest material the probe allows
    const double lightest = std::min({j["setup"]["probe"] == "xray" ? 0.0 : -0.6,
                                      j["settings"]["SuperphaseSLD"].get<double>(),
                                      j["settings"]["SubstrateSLD"].get<double>()});
    EXPECT_GE(j["settings"]["BoxSldLower"].get<double>(), lightest);
    const Bias bias = FitBias(out / "fit.ort", j["background"].get<double>());
    EXPECT_LT(std::fabs(bias.meanResidual), 0.5) << "the fit leaves the data at high Q";
    EXPECT_LT(bias.refitGain, 0.02) << "the scale and background have not converged on the fit's profile";
}

// One curve of a co-refinement: its file under measured/, the chi2/N it is
// held to within 1.2 times, and whether the film is on it.
struct Contrast {
    std::string file;
    double reference;
    bool film = true;
};

// A solvent-model fit of the measured `curves` from a settings file's tables
// (with the top-level keys `top` and the tables `layers`), with `seed`: its
// results.json, each measurement's chi2/N checked, every solvent fraction in [0, 1].
nlohmann::json CoRefine(const std::vector<Contrast>& curves, const char* seed, const std::string& layers = "",
                        const std::string& top = "")
{
    TempDir dir;
    Tool tool(dir.Path());
    std::string settings = "ProfileModel = \"solvent\"\n" + top;
    for (const Contrast& c : curves)
        settings += "[[measurement]]\nfile = \"" + SharedData("measured/" + c.file) + "\"\n" +
                    (c.film ? "" : "film = false\n");
    WriteFile(dir.File("contrasts.toml"), settings + layers);
    const fs::path out = dir.File("fit");
    const ToolRun r =
        tool.Run({"--settings", dir.File("contrasts.toml").string(), "--seed", seed, "-q", "--out", out.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    std::ifstream in(out / "results.json");
    const auto j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || j["measurements"].size() != curves.size()) {
        ADD_FAILURE() << "no results.json with " << curves.size() << " measurements";
        return {};
    }
    EXPECT_EQ(j["profile_model"], "solvent");
    for (std::size_t k = 0; k < curves.size(); ++k) {
        EXPECT_LE(j["measurements"][k]["chi_square"].get<double>(), 1.2 * curves[k].reference) << curves[k].file;
        EXPECT_EQ(j["measurements"][k]["film"], curves[k].film) << curves[k].file;
    }
    for (double phi : j["boxes"]["solvent_fraction"]) {
        EXPECT_GE(phi, 0.0);
        EXPECT_LE(phi, 1.0);
    }
    return j;
}

// The polymer film's three contrasts with the oxide as a fitted slab and the
// boxes' material within what a polymer can be (0 .. 2.3: no negative SLD,
// nothing of the oxide's), each within 1.2 times the chi2/N of its own
// single-curve fit (the README's measured table: 1.05, 1.18 and 1.10), and the
// film of the source's slab model (212.7 Å of polymer on 10.2 Å of oxide,
// 222.9 Å) within 10 %.
TEST(CoRefinement, ThreeContrastsOfThePolymerFilm)
{
    const nlohmann::json j = CoRefine(
        {{"e361r.txt", 1.05}, {"polymer-3contrast/e365r.txt", 1.18}, {"polymer-3contrast/e366r.txt", 1.10}}, "1",
        "[[layer]]\nside = \"superphase\"\nthickness = [3, 25]\nsld = [2.5, 4.5]\nroughness = [1, 6]\n",
        "BoxSldLower = 0\nBoxSldUpper = 2.3\n");
    if (!j.empty()) {
        EXPECT_NEAR(FilmThickness(j), 222.9, 22.3);
        for (double material : j["boxes"]["sld"])
            EXPECT_GE(material, 0.0);
        ASSERT_EQ(j["layers"].size(), 1u);
        EXPECT_TRUE(j["layers"][0]["sld"]["fitted"].get<bool>());
    }
}

// The tethered bilayer's two contrasts (a shared profile first, the fractions
// fitted on from it), each within 1.2 times the shipped slab fit's chi2/N
// (4.19 in D2O, 1.05 in H2O).
TEST(CoRefinement, TwoContrastsOfTheTetheredBilayer)
{
    CoRefine({{"tblm-2contrast/data_os046_4column.dat", 4.19}, {"tblm-2contrast/data_os047_4column.dat", 1.05}},
             "3");
}

// The POPC bilayer in D2O and H2O with its bare substrate in both: one oxide
// slab (its thickness and solvent fitted, as the source's model has them)
// under all four, the boxes only under the bilayer. Each within 1.2 times the
// chi2/N of the source's model (2.65, 2.97; bare 5.39, 2.21), the oxide of
// physical size (the source: 11.0 Å, 5 % solvent).
TEST(CoRefinement, TheBilayerAndItsBareSubstrateShareTheOxide)
{
    const std::string folder = "popc-bilayer-2contrast/";
    const nlohmann::json j = CoRefine({{folder + "Si_D2O_HEPES_20mM_POPC_1h.dat", 2.65},
                                       {folder + "Si_H2O_HEPES_20mM_POPC_1h.dat", 2.97},
                                       {folder + "Si_D2O_HEPES_20mM.dat", 5.39, false},
                                       {folder + "Si_H2O_HEPES_20mM.dat", 2.21, false}},
                                      "1",
                                      "[[layer]]\nside = \"superphase\"\nthickness = [5, 20]\nsld = 3.47\n"
                                      "roughness = 3\nsolvent = [0, 0.4]\n");
    if (!j.empty()) {
        ASSERT_EQ(j["layers"].size(), 1u);
        EXPECT_NEAR(j["layers"][0]["thickness"]["value"].get<double>(), 11.0, 5.0);
        EXPECT_LE(j["layers"][0]["solvent"]["value"].get<double>(), 0.2);
    }
}

// Fits that start from four film levels end at one film: the collective moves
// shift whole runs of boxes, which one-box moves, each roughening the profile,
// cannot. Film means within 0.1 of each other, chi2/N within 5 % of the lowest.
class StartIndependence : public testing::TestWithParam<const char*> {};

TEST_P(StartIndependence, FilmDoesNotFollowTheStart)
{
    TempDir dir;
    const std::vector<std::string> starts = {"1.5", "2.07", "2.4", "3.0"};
    std::vector<Tool> tools;
    std::vector<pid_t> pids;
    for (const std::string& start : starts) {
        fs::create_directories(dir.File("logs-" + start));
        tools.emplace_back(dir.File("logs-" + start));
        pids.push_back(tools.back().Spawn({SharedData(std::string("measured/") + GetParam()), "--seed", "1", "-q",
                                           "--threads", "1", "--sld-film", start, "--out",
                                           dir.File("fit-" + start).string()}));
    }
    std::vector<double> films, chis;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const ToolRun r = tools[i].Wait(pids[i]);
        ASSERT_EQ(r.code, 0) << r.err;
        std::ifstream in(dir.File("fit-" + starts[i]) / "results.json");
        const auto j = nlohmann::json::parse(in);
        const auto sld = j["boxes"]["sld"].get<std::vector<double>>();
        films.push_back(std::accumulate(sld.begin(), sld.end(), 0.0) / sld.size());
        chis.push_back(j["chi_square"].get<double>());
    }
    const auto [low, high] = std::minmax_element(films.begin(), films.end());
    EXPECT_LE(*high - *low, 0.1) << "film means " << testing::PrintToString(films);
    const double best = *std::min_element(chis.begin(), chis.end());
    for (double chi : chis)
        EXPECT_LE(chi, 1.05 * best) << "chi2/N " << testing::PrintToString(chis);
}

INSTANTIATE_TEST_SUITE_P(Curves, StartIndependence, testing::Values("c_PLP0011859_q.txt", "e361r.txt"),
                         [](const testing::TestParamInfo<const char*>& info) {
    const std::string file = info.param;
    return file.substr(0, file.find('.'));
});

std::vector<nlohmann::json> Cases()
{
    std::ifstream in(SharedData("measured/setup-cases.json"));
    return nlohmann::json::parse(in)["cases"].get<std::vector<nlohmann::json>>();
}

INSTANTIATE_TEST_SUITE_P(Curves, MeasuredSetup, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<nlohmann::json>& info) {
    std::string name = info.param["file"].get<std::string>();
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
});

}  // namespace
}  // namespace kelvane::test
