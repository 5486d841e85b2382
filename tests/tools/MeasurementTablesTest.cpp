// kelvane-fit on the [[measurement]] tables of a settings file: the three
// contrasts of one polymer film fitted together, briefly, and the settings
// refused with the line and key that are wrong.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "RunTool.h"
#include "common/TempDir.h"

namespace kelvane::test {
namespace {

namespace fs = std::filesystem;

// Paths under the measured data folder, in the order of the tables in kThreeContrasts: the fit
// test matches entry k to measurement k. Only the file name survives the copy, so
// "polymer-3contrast/e365r.txt" is "data/e365r.txt" to the settings.
const char* const kContrasts[] = {"e361r.txt", "polymer-3contrast/e365r.txt", "polymer-3contrast/e366r.txt"};

// GoogleTest builds the fixture anew for each test, so the copied data, the settings file and the
// output folders belong to one test and no order among tests matters.
class MeasurementTables : public ::testing::Test {
protected:
    MeasurementTables()
    {
        // the data beside the settings file, the fit run from elsewhere
        fs::create_directories(dir.File("sample/data"));
        // Without copy options copy_file throws when the source is missing or the target exists,
        // which fails the test before its body. Two entries with the same file name in different
        // folders would therefore collide here.
        for (const char* name : kContrasts)
            fs::copy_file(fs::path(KELVANE_TEST_DATA) / "measured" / name,
                          dir.File("sample/data") / fs::path(name).filename());
    }
    // Writes the text to one fixed path and returns it, so a test has a single settings file: call
    // this just before the run that reads it. The file lies in sample/, which is what relative
    // names such as "data/e361r.txt" are resolved against.
    fs::path Settings(const std::string& text)
    {
        const fs::path p = dir.File("sample/contrasts.toml");
        WriteFile(p, text);
        return p;
    }

    // Must stay declared before tool, whose initialiser calls dir.Path(): members are built in
    // declaration order. Both exist by the time the constructor's body copies the data.
    TempDir dir;
    Tool tool{dir.Path()};
};

// ProfileModel has to precede the first table, since TOML gives a key after a table header to that
// table. The first table sets nothing but its file, the second fixes a background, the third holds
// backing and scale; the fit test checks each of these choices in the results.
const std::string kThreeContrasts = R"(ProfileModel = "solvent"
[[measurement]]
file = "data/e361r.txt"
[[measurement]]
file = "data/e365r.txt"
background = 1.6e-5
[[measurement]]
file = "data/e366r.txt"
SubstrateSLD = -0.56
scale = 1.0
)";

TEST_F(MeasurementTables, ThreeContrastsAreFittedTogether)
{
    const fs::path out = dir.File("run");
    const ToolRun r = tool.Run({"--settings", Settings(kThreeContrasts).string(), "-n", "800", "--seed", "4", "--out",
                                out.string(), "-q"});
    // An assertion, not an expectation: after a failed run the parse below would throw on an
    // absent or partial results.json, and the tool's own message would be less plain to see.
    ASSERT_EQ(r.code, 0) << r.err;
    std::ifstream in(out / "results.json");
    const nlohmann::json j = nlohmann::json::parse(in);
    EXPECT_EQ(j["profile_model"], "solvent");
    // The size is asserted before any element is read, because indexing a const json value outside
    // its array, or by a key it lacks, is undefined in nlohmann::json.
    ASSERT_EQ(j["measurements"].size(), 3u);
    // Sum of chi2/N times N over the curves. The total must be the mean weighted by points, not
    // the plain mean: 1.0 over 100 points and 2.0 over 50 give 200 / 150 = 1.33, not 1.5.
    double chiPoints = 0;
    int points = 0;
    for (int k = 0; k < 3; ++k) {
        const nlohmann::json& m = j["measurements"][k];
        // Output names count measurements from 1, the results array from 0: k = 0 is
        // measurement-1.
        const std::string stem = "measurement-" + std::to_string(k + 1);
        EXPECT_EQ(m["file"], "data/" + fs::path(kContrasts[k]).filename().string());  // as given
        EXPECT_EQ(m["profile"], stem + "-profile.dat");
        EXPECT_EQ(m["curve"], stem + "-fit.ort");
        EXPECT_TRUE(fs::exists(out / (stem + "-profile.dat")));
        EXPECT_NE(ReadFile(out / (stem + "-fit.ort")).find("# # ORSO reflectivity data file"), std::string::npos);
        EXPECT_GT(m["chi_square"].get<double>(), 0.0);
        chiPoints += m["chi_square"].get<double>() * m["points"].get<int>();
        points += m["points"].get<int>();
    }
    EXPECT_EQ(j["points"], points);
    // The tolerance is relative, one part in 1e9: it leaves room for the rounding of the sums
    // only, so the chi-squares in the file need nearly full double precision.
    EXPECT_NEAR(j["chi_square"].get<double>(), chiPoints / points, 1e-9 * chiPoints / points);
    // what each table held is what the fit held
    EXPECT_EQ(j["measurements"][1]["background_mode"], "fixed");
    EXPECT_EQ(j["measurements"][1]["background"], 1.6e-5);
    EXPECT_EQ(j["measurements"][2]["substrate_mode"], "held");
    EXPECT_NEAR(j["measurements"][2]["substrate_sld"].get<double>(), -0.56, 1e-6);
    // A held scale has no fitted factor, so scale_factor is null and the value from the table
    // stands under "scale".
    EXPECT_TRUE(j["measurements"][2]["scale_factor"].is_null());
    EXPECT_EQ(j["measurements"][2]["scale"], 1.0);
    // D2O's backing is read off its edge and refined
    EXPECT_EQ(j["measurements"][0]["substrate_mode"], "fitted");
    for (double phi : j["boxes"]["solvent_fraction"]) {
        EXPECT_GE(phi, 0.0);
        EXPECT_LE(phi, 1.0);
    }
    EXPECT_TRUE(fs::exists(out / "fit.png"));

    // the same command continues the saved fit
    const ToolRun again = tool.Run({"--settings", Settings(kThreeContrasts).string(), "-n", "200", "--seed", "4",
                                    "--out", out.string(), "-q"});
    ASSERT_EQ(again.code, 0) << again.err;
    std::ifstream in2(out / "results.json");
    // 800 iterations from the first run and 200 from this one. A fit begun afresh in the same
    // folder would report 200, so -n counts the iterations to add, not the total to reach.
    EXPECT_EQ(nlohmann::json::parse(in2)["iterations_total"], 1000);
}

// The posterior of two contrasts: the likelihood of both, the first curve's
// bands, and the second's fitted scale and background spread as every
// fitted number (its backing is held, so it has none).
TEST_F(MeasurementTables, TwoContrastsAreSampledTogether)
{
    const fs::path out = dir.File("run");
    const std::string settings = "[[measurement]]\nfile = \"data/e361r.txt\"\n[[measurement]]\n"
                                 "file = \"data/e366r.txt\"\nSubstrateSLD = -0.56\n";
    // The 8 after --sample is the number of samples that samples.json must hold below; change the
    // two together, along with the index 7 of the last sample.
    const ToolRun r = tool.Run({"--settings", Settings(settings).string(), "-n", "300", "--seed", "3", "--sample", "8",
                                "--thin", "5", "--out", out.string(), "-q"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::ifstream in(out / "results.json");
    const nlohmann::json j = nlohmann::json::parse(in);
    const nlohmann::json& p = j["uncertainty"]["parameters"];
    for (const char* name : {"measurement2_scale", "measurement2_background"}) {
        // Guards the lookups below, as p is a const reference into j. The prefix counts tables
        // from 1, so measurement2 is e366r.txt.
        ASSERT_TRUE(p.contains(name)) << name << p;
        // The comparisons admit equality, since quantiles of as few as 8 samples may coincide.
        EXPECT_LE(p[name]["lo68"].get<double>(), p[name]["median"].get<double>()) << name;
        EXPECT_LE(p[name]["median"].get<double>(), p[name]["hi68"].get<double>()) << name;
    }
    EXPECT_FALSE(p.contains("measurement2_substrate_sld"));
    // Compares the whole depth arrays, so the bands must lie on the very grid of the fitted
    // profile.
    EXPECT_EQ(j["uncertainty"]["profile"]["depth"], j["profile"]["depth"]);
    std::ifstream kept(out / "samples.json");
    // A copy, not a reference: the parsed document is a temporary that is gone at the end of this
    // statement.
    const nlohmann::json samples = nlohmann::json::parse(kept)["samples"];
    ASSERT_EQ(samples.size(), 8u);
    EXPECT_NE(samples[0]["measurement2_scale"], samples[7]["measurement2_scale"]) << "the chain moves it";
}

// A known oxide on the silicon beside one curve's boxes: fitted within its
// ranges, in results.json, and the profile reaches up through it.
TEST_F(MeasurementTables, AKnownLayerIsFittedAndReported)
{
    const fs::path out = dir.File("run");
    // A range makes a layer's value fitted and a plain number holds it: here thickness and SLD are
    // fitted and roughness stays at 3. With no [[measurement]] table in the settings, the data
    // file can be named on the command line.
    const std::string settings = "[[layer]]\nside = \"superphase\"\nthickness = [4, 20]\nsld = [2.5, 4.5]\n"
                                 "roughness = 3\n";
    const ToolRun r = tool.Run({dir.File("sample/data/e361r.txt").string(), "--settings", Settings(settings).string(),
                                "-n", "600", "--seed", "2", "--out", out.string(), "-q"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::ifstream in(out / "results.json");
    const nlohmann::json j = nlohmann::json::parse(in);
    ASSERT_EQ(j["layers"].size(), 1u);
    const nlohmann::json& l = j["layers"][0];
    EXPECT_EQ(l["side"], "superphase");
    EXPECT_TRUE(l["thickness"]["fitted"].get<bool>());
    EXPECT_EQ(l["thickness"]["range"], nlohmann::json::array({4.0, 20.0}));
    EXPECT_GE(l["sld"]["value"].get<double>(), 2.5);
    EXPECT_LE(l["sld"]["value"].get<double>(), 4.5);
    EXPECT_FALSE(l["roughness"]["fitted"].get<bool>());
    EXPECT_EQ(l["roughness"]["value"], 3.0);
    // thickness, SLD and the boxes' values among the fitted parameters
    EXPECT_GE(j["parameters"].get<int>(), j["boxes"]["sld"].size() + 2);
    // the slab lies in the window; the grid reaches four of its roughness above it
    const std::string profile = ReadFile(out / "profile.dat");
    // Starts at the first line that begins with a minus sign, which skips the header; the
    // extraction then passes over the newline and reads that row's depth. If no line begins so,
    // find returns npos and substr throws, failing the test.
    std::istringstream rows(profile.substr(profile.find("\n-")));
    double first = 0;
    rows >> first;
    // Four times the held roughness of 3 is 12, so the first depth must be -12 or less. The limit
    // follows the roughness in the settings above.
    EXPECT_LE(first, -12.0);
}

// An ORSO file of two data sets, the polymer film against D2O and H2O:
// --all-datasets fits them as two measurements, each set's media read off
// its own curve.
TEST_F(MeasurementTables, EveryDataSetOfAnOrsoFileIsAContrast)
{
    std::string text = "# # ORSO reflectivity data file | 1.0 standard | YAML encoding | "
                       "https://www.reflectometry.org/\n"
                       "# data_source:\n#   experiment: {title: contrasts, probe: neutron}\n"
                       "#   sample: {name: polymer film}\n"
                       "# data_set: D2O\n# columns:\n"
                       "# - {name: Qz, unit: 1/angstrom, physical_quantity: normal_wavevector_transfer}\n"
                       "# - {name: R, physical_quantity: reflectivity}\n"
                       "# - {name: sR, error_of: R, error_type: uncertainty, value_is: sigma}\n";
    for (const char* name : {"e361r.txt", "e366r.txt"}) {
        // The first set's name is already in the header. The second adds only its data_set line
        // and so relies on the columns declared there.
        if (std::string(name) != "e361r.txt")
            text += "# data_set: H2O\n";
        std::istringstream rows(ReadFile(dir.File("sample/data") / name));
        for (std::string line; std::getline(rows, line);) {
            std::istringstream cells(line);
            std::string q, r, dr;
            // The cells stay strings, so the numbers are copied digit for digit. A line with fewer
            // than three cells, such as a blank one, is dropped.
            if (cells >> q >> r >> dr)  // the first three columns: e366r's dQ is not e361r's kind of file
                text += q + " " + r + " " + dr + "\n";
        }
    }
    const fs::path both = dir.File("sample/two-waters.ort"), out = dir.File("run");
    WriteFile(both, text);
    // Run without -q, unlike the other fits here, because the summary line for a set is looked for
    // in its output.
    const ToolRun r = tool.Run({both.string(), "--all-datasets", "-n", "300", "--seed", "1", "--out", out.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("two-waters.ort [set 1]: chi2/N"), std::string::npos) << r.out;
    std::ifstream in(out / "results.json");
    const nlohmann::json j = nlohmann::json::parse(in);
    ASSERT_EQ(j["measurements"].size(), 2u);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(j["measurements"][k]["data_set"], k);
        // The row counts of the two source files. As they differ, swapped sets would show, and so
        // would merged ones, with 168 points.
        EXPECT_EQ(j["measurements"][k]["points"], k == 0 ? 99 : 69);
    }
    EXPECT_GT(j["measurements"][0]["substrate_sld"].get<double>(), 5.5);  // D2O, off its edge
    EXPECT_LT(j["measurements"][1]["substrate_sld"].get<double>(), 0.0);  // H2O, off its curve

    // Each row gives a label for failure messages, the arguments, and a piece of the expected
    // error text. The arguments are evaluated as the array is built, so the settings file is
    // written before the loop starts.
    const struct {
        const char* what;
        std::vector<std::string> args;
        const char* message;
    } refused[] = {
        {"one set", {dir.File("sample/data/e361r.txt").string(), "--all-datasets"}, "this file holds one"},
        {"one set chosen too", {both.string(), "--all-datasets", "--dataset", "1"}, "excludes"},
        {"one backing for all", {both.string(), "--all-datasets", "--sld-substrate", "6.3"}, "each data set's backing"},
        {"tables too", {"--settings", Settings(kThreeContrasts).string(), "--all-datasets"}, "the tables or the option"},
    };
    for (const auto& c : refused) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-n", "10", "--out", dir.File("refused").string()});
        const ToolRun bad = tool.Run(args);
        EXPECT_EQ(bad.code, 2) << c.what << ": " << bad.err;
        EXPECT_NE(bad.err.find(c.message), std::string::npos) << c.what << ": " << bad.err;
        // No pop.dat may be left by a refused run. The rows share this folder, so a file left by
        // one row makes the later rows fail as well; look at the first failure.
        EXPECT_FALSE(fs::exists(dir.File("refused/pop.dat"))) << c.what;
    }
}

TEST_F(MeasurementTables, WrongTablesAreRefusedWithTheirLine)
{
    struct Case {
        const char* what;
        std::string settings;
        std::vector<std::string> extra;
        const char* message;
    };
    // The smallest table that is accepted, so that what a row adds to it is the only thing to
    // refuse.
    const std::string one = "[[measurement]]\nfile = \"data/e361r.txt\"\n";
    const Case cases[] = {
        {"unknown key", one + "SubstrateSDL = 6.3\n", {}, "contrasts.toml:1: [[measurement]] 1: unknown key "
                                                          "'SubstrateSDL'; did you mean 'SubstrateSLD'?"},
        {"no file", "[[measurement]]\nSubstrateSLD = 6.3\n", {}, "[[measurement]] 1: it has no file"},
        {"missing file", "[[measurement]]\nfile = \"data/none.txt\"\n", {}, "none.txt"},
        {"bad background", one + "background = \"auto\"\n", {}, "background must be \"fit\", \"off\" or a number"},
        {"film not a truth value", one + "film = 0\n", {}, "film must be true"},
        {"no film first", one + "film = false\n" + one, {}, "contrasts.toml:1: the first measurement is of the film"},
        {"bad model", "ProfileModel = \"mixed\"\n" + one, {}, "ProfileModel must be \"shared\""},
        {"layer without sld", one + "[[layer]]\nside = \"substrate\"\nthickness = 10.0\n", {},
         "[[layer]] 1: it needs side, thickness and sld"},
        {"layer range", one + "[[layer]]\nside = \"substrate\"\nthickness = [20, 5]\nsld = 3.47\n", {},
         "thickness must be a number or a range [low, high] with low < high"},
        {"layer side", one + "[[layer]]\nside = \"top\"\nthickness = 10\nsld = 3.47\n", {},
         "side must be \"substrate\" or \"superphase\""},
        {"layer key", one + "[[layer]]\nside = \"substrate\"\nthickness = 10\nsld = 3.47\nrougness = 3\n", {},
         "did you mean 'roughness'?"},
        {"layer start outside", one + "[[layer]]\nside = \"substrate\"\nthickness = 10\nsld = 3.47\nsolvent = [0.2, 1.5]\n",
         {}, "layer 0 (KelvaneLayer 0 of the array): SolventLower and SolventUpper"},
        {"media beside tables", one, {"--sld-substrate", "6.3"}, "--sld-substrate is for one data file"},
        {"data beside tables", one, {"data/e361r.txt"}, "give either the tables or one data file"},
    };
    for (const Case& c : cases) {
        // Settings rewrites the same file for every case, so the cases must run one after another,
        // each run finished before the next text is written.
        std::vector<std::string> args{"--settings", Settings(c.settings).string(), "-n", "10", "--out",
                                      dir.File("refused").string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ToolRun r = tool.Run(args);
        EXPECT_EQ(r.code, 2) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        EXPECT_FALSE(fs::exists(dir.File("refused/pop.dat"))) << c.what;
    }
}

}  // namespace
}  // namespace kelvane::test
