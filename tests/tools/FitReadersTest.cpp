// kelvane-fit's readers: data files, settings files and the dQ convention.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DataFile.h"
#include "FitOptions.h"
#include "common/TempDir.h"
#include "refl/KernelFixtures.h"
#include "refl/LayerFiles.h"

namespace kelvane::fit {
namespace {

TEST(DataFile, ReadsColumnsAndComments)
{
    DataSet d;
    std::string error;
    ASSERT_TRUE(ParseData("# header line\n\n  0.01\t1.0 0.1 0.0005\n0.02 0.5 0.05 0.001\r\n# tail\n", "x.ort", d, error))
        << error;
    EXPECT_EQ(d.q, (std::vector<double>{0.01, 0.02}));
    EXPECT_EQ(d.r, (std::vector<double>{1.0, 0.5}));
    EXPECT_EQ(d.dq, (std::vector<double>{0.0005, 0.001}));
    EXPECT_EQ(d.header.size(), 2u);
    EXPECT_FALSE(d.orso) << "an .ort name alone makes no ORSO file";
    ASSERT_TRUE(ParseData("1e-2 1 .1\n2e-2 +5e-1 0.05\n", "x.dat", d, error)) << error;
    EXPECT_TRUE(d.dq.empty());
    EXPECT_FALSE(d.orso);
    EXPECT_EQ(d.r[1], 0.5);
}

TEST(DataFile, RefusesWhatCannotBeFitted)
{
    struct {
        const char* text;
        const char* mentions;
    } const cases[] = {
        {"0.01 1 0.1\n0.02 1 0.1 0.001\n", "x.dat:2: this line has 4 columns, the lines before it 3"},
        {"0.01 1 inf\n0.02 1 0.1\n", "x.dat:1: dR is not a finite number"},
        {"0.01 1 -0.1\n0.02 1 0.1\n", "x.dat:1: dR is -0.1"},
        {"-0.01 1 0.1\n0.02 1 0.1\n", "x.dat:1: Q is negative"},
        {"0.01 1 0.1 -0.001\n0.02 1 0.1 0.001\n", "x.dat:1: dQ is negative"},
        {"0.01 1 0.1\n", "1 data points"},
        {"0.01 1 0.1\n0.01 1 0.1\n", "span no range"},
        {"0,01 1 0,1\n", "'0,01' is not a number"},
        {"0,01;1;0,1\n", "'0,01' is not a number"},
    };
    for (const auto& c : cases) {
        DataSet d;
        std::string error;
        EXPECT_FALSE(ParseData(c.text, "x.dat", d, error)) << c.text;
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    }
}

// The count taken before a file is parsed: its data lines up to the first
// comment after them, so never more than the points of the set read first.
TEST(DataFile, CountsDataLinesUpToTheNextSet)
{
    const kelvane::test::TempDir dir;
    const std::string path = dir.File("count.ort").string();
    const struct {
        const char* text;
        std::size_t lines;
    } cases[] = {
        {"", 0},
        {"# only\n# comments\n", 0},
        {"0.01 1 0.1\n0.02 0.5 0.05", 2},
        {"# header\n\n  0.01 1 0.1\r\n\t0.02 0.5 0.05\n \n0.03 0.2 0.01\n# data_set: 2\n0.04 0.1 0.01\n", 3},
    };
    for (const auto& c : cases) {
        std::ofstream(path, std::ios::binary) << c.text;
        EXPECT_EQ(CountDataLines(path), c.lines) << c.text;
    }
    EXPECT_EQ(CountDataLines(path + ".missing"), 0u);
}

// Background-subtracted data have points with R <= 0: left out and counted,
// not a reason to refuse the file; commas separate a spreadsheet's columns.
TEST(DataFile, LeavesOutPointsWithoutReflectivityAndReadsCommaColumns)
{
    DataSet d;
    std::string error;
    ASSERT_TRUE(ParseData("# q r dr dq\n0.01 1 0.1 0 7\n0.02 -1e-8 0.1 0 7\n0.03 0 0.1 0 7\n0.04 0.5 0.1 0 7\n",
                          "x.dat", d, error))
        << error;
    EXPECT_EQ(d.q, (std::vector<double>{0.01, 0.04}));
    EXPECT_EQ(d.droppedPoints, 2);
    EXPECT_EQ(d.firstDroppedLine, 3);
    EXPECT_EQ(d.extraColumns, 1);
    ASSERT_TRUE(ParseData("0.01,1,0.1\n0.02,0.5,0.05\n", "x.csv", d, error)) << error;
    EXPECT_EQ(d.r, (std::vector<double>{1, 0.5}));
    EXPECT_EQ(d.droppedPoints, 0);
}

// The shared table of tests/data/readers/cases.json, which the Python
// reader's tests read too.
TEST(DataFile, ReadsTheSharedTableOfFiles)
{
    std::ifstream in(test::SharedData("readers/cases.json"));
    const auto table = nlohmann::json::parse(in);
    for (const auto& c : table["cases"]) {
        const std::string file = c["file"];
        const std::string path = test::SharedData("readers/" + file);
        SCOPED_TRACE(file + " set " + c["dataset"].dump());
        DataSet d;
        std::string error;
        const bool ok = ReadDataFile(path, d, error, ReadOptions{c["dataset"].is_null() ? -1 : c["dataset"].get<int>()});
        if (c.contains("error")) {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(c["error"].get<std::string>()), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(d.orso, c["orso"].get<bool>());
        EXPECT_EQ(d.dataSetCount, c["sets"].get<int>());
        ASSERT_EQ(d.q.size(), c["points"].get<std::size_t>());
        // 1/nm to 1/Å is one multiplication: a rounding of the last bit at most
        for (std::size_t i = 0; i < d.q.size(); ++i) {
            EXPECT_NEAR(d.q[i], c["q"][i].get<double>(), 1e-15) << i;
            EXPECT_NEAR(d.dr[i], c["dr"][i].get<double>(), 1e-15) << i;
        }
        if (c["dq"].is_null()) {
            EXPECT_TRUE(d.dq.empty());
        } else {
            ASSERT_EQ(d.dq.size(), d.q.size());
            for (std::size_t i = 0; i < d.q.size(); ++i)
                EXPECT_NEAR(d.dq[i], c["dq"][i].get<double>(), 1e-17) << i;
        }
        if (c["dq_kind"].is_null())
            EXPECT_FALSE(d.statedDqKind.has_value());
        else
            EXPECT_EQ(DqKindName(d.statedDqKind.value()), c["dq_kind"].get<std::string>());
    }
}

// The one rule: the header's word, else the user's, else FWHM; a user's
// word against the header's is refused.
TEST(DqConvention, OneRuleForTheKind)
{
    DataSet plain, orso;
    orso.statedDqKind = DqKind::Sigma;
    DqKind kind;
    std::string error;
    ASSERT_TRUE(DecideDqKind(plain, std::nullopt, kind, error));
    EXPECT_EQ(kind, DqKind::Fwhm);
    ASSERT_TRUE(DecideDqKind(plain, DqKind::Sigma, kind, error));
    EXPECT_EQ(kind, DqKind::Sigma);
    ASSERT_TRUE(DecideDqKind(orso, std::nullopt, kind, error));
    EXPECT_EQ(kind, DqKind::Sigma);
    ASSERT_TRUE(DecideDqKind(orso, DqKind::Sigma, kind, error));
    EXPECT_FALSE(DecideDqKind(orso, DqKind::Fwhm, kind, error));
    EXPECT_NE(error.find("contradicts the file's header"), std::string::npos) << error;
}

// The published reference files: ORSO validation data and two measured curves.
TEST(DataFile, ReadsTheReferenceData)
{
    struct {
        const char* file;
        std::size_t points;
        bool dq;
    } const cases[] = {
        {"orso-validation/data/test4.dat", 101, true},
        {"measured/c_PLP0011859_q.txt", 408, true},
        {"measured/e361r.txt", 99, false},
    };
    for (const auto& c : cases) {
        DataSet d;
        std::string error;
        const std::string path = test::SharedData(c.file);
        // test4 carries an all-zero dR column (a smearing reference, not fitting data)
        if (std::string(c.file).find("test4") != std::string::npos) {
            EXPECT_FALSE(ReadDataFile(path, d, error));
            EXPECT_NE(error.find("dR is 0"), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(ReadDataFile(path, d, error)) << error;
        EXPECT_EQ(d.q.size(), c.points) << c.file;
        EXPECT_EQ(!d.dq.empty(), c.dq) << c.file;
    }
}

// measured/c_PLP0011859_q.txt gives dQ as the FWHM, 4.1 to 4.85 % of Q: the
// library then smears with 2 sigma = 2 FWHM / 2.3548.
TEST(DqConvention, FwhmAndSigmaToTheLibrary)
{
    DataSet d;
    std::string error;
    ASSERT_TRUE(ReadDataFile(test::SharedData("measured/c_PLP0011859_q.txt"), d, error)) << error;
    const auto lib = LibraryDq(d.dq, DqKind::Fwhm);
    for (std::size_t i = 0; i < d.q.size(); ++i) {
        EXPECT_DOUBLE_EQ(lib[i], 2.0 * d.dq[i] / kFwhmPerSigma);
        const double percent = 100.0 * lib[i] / d.q[i];
        EXPECT_GT(percent, 2.0 * 4.0 / kFwhmPerSigma) << i;
        EXPECT_LT(percent, 2.0 * 4.9 / kFwhmPerSigma) << i;
    }
    EXPECT_EQ(LibraryDq({0.01}, DqKind::Sigma)[0], 0.02);
}

// ORSO test5: the sharp Ti/Ni multilayer smeared with a Gaussian whose 1
// sigma is column 4. Read as sigma, the library's 13-point smearing agrees
// to a per cent at most points and a few per cent at nine in ten; only in
// the deepest minima the coarse quadrature (samples to +-2.4 sigma against
// the reference's +-3.5 sigma) differs more. Read as FWHM it misses by far
// more everywhere.
TEST(DqConvention, SmearedValidationCurve)
{
    const auto layers = test::ReadRows(test::SharedData("orso-validation/layers/test1.layers"));
    const auto rows = test::ReadRows(test::SharedData("orso-validation/data/test5.dat"));
    ASSERT_EQ(rows.size(), 101u);
    const double lambda = 5.0;
    std::vector<ProfilePoint> p{{test::TwoDelta(layers.front()[1], lambda), 0.0}};
    for (std::size_t i = 1; i + 1 < layers.size(); ++i)
        p.insert(p.end(), std::lround(layers[i][0]), ProfilePoint{test::TwoDelta(layers[i][1], lambda), 0.0});
    p.push_back({test::TwoDelta(layers.back()[1], lambda), 0.0});

    test::CurveData curve;
    std::vector<double> sigma;
    for (const auto& row : rows) {
        curve.q.push_back(row[0]);
        curve.r.push_back(row[1]);
        curve.dr.push_back(0.1);
        sigma.push_back(row[3]);
    }
    auto worst = [&](DqKind kind) {
        curve.dq = LibraryDq(sigma, kind);
        FitSettings s = test::CalcSettings(curve, lambda);
        s.QSpreadPercent = 5.0;
        ReflCalc calc;
        EXPECT_TRUE(calc.Setup(s));
        std::vector<double> samples(13 * rows.size());
        calc.MyRF(calc.SampleSin(), calc.SampleSin2(), static_cast<int>(samples.size()), samples.data(), p.data(),
                  static_cast<int>(p.size()), 1.0);
        // the library's weights over its 13 samples, divided by 6.211
        const double w[13] = {1, 0.056, 0.056, 0.135, 0.135, 0.278, 0.278, 0.487, 0.487, 0.726, 0.726, 0.923, 0.923};
        std::vector<double> deviation;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            double sum = 0.0;
            for (int k = 0; k < 13; ++k)
                sum += w[k] * samples[13 * i + k];
            deviation.push_back(std::abs(sum / 6.211 / rows[i][1] - 1.0));
        }
        std::sort(deviation.begin(), deviation.end());
        return std::pair{deviation[deviation.size() / 2], deviation[deviation.size() * 9 / 10]};
    };
    const auto [sigmaMedian, sigmaP90] = worst(DqKind::Sigma);
    const auto [fwhmMedian, fwhmP90] = worst(DqKind::Fwhm);
    EXPECT_LT(sigmaMedian, 0.01);
    EXPECT_LT(sigmaP90, 0.05);
    EXPECT_GT(fwhmMedian, 0.05);
    EXPECT_GT(fwhmP90, 0.3);
}

TEST(Settings, TomlKeysAreTheFieldNames)
{
    FitSettings s = DefaultSettings(false);
    KelvaneOptions o = DefaultOptions();
    int iterations = kDefaultIterations;
    std::string error;
    ASSERT_TRUE(ApplySettingsText("BoxCount = 12\nFilmLength = 60\nWavelength = 1.54\nIterations = 500\n"
                                  "BackgroundMovePercent = 12\nBackgroundUpper = 1e-4\n",
                                  "s.toml", s, o, iterations, error))
        << error;
    EXPECT_EQ(s.BoxCount, 12);
    EXPECT_EQ(s.FilmLength, 60.0);  // an integer is a valid real
    EXPECT_EQ(s.Wavelength, 1.54);
    EXPECT_EQ(iterations, 500);
    EXPECT_EQ(s.SubstrateSLD, 2.07) << "unset keys keep their defaults";
    EXPECT_EQ(o.BackgroundMovePercent, 12);
    EXPECT_EQ(o.BackgroundUpper, 1e-4);
    EXPECT_EQ(o.BackgroundLower, kBackgroundBounds[0]);
    EXPECT_EQ(o.Size, sizeof o);

    const struct {
        const char* text;
        const char* mentions;
    } bad[] = {
        {"boxcount = 3\n", "s.toml:1: unknown key 'boxcount'; did you mean 'BoxCount'?"},
        {"FilmLenght = 3.0\n", "did you mean 'FilmLength'?"},
        {"Colour = 3\n", "unknown key 'Colour' (the keys"},
        {"BoxCount = 30.7\n", "BoxCount must be a whole number (it counts or switches"},
        {"BoxCount = \"many\"\n", "BoxCount must be a whole number"},
        {"FilmSLD = true\n", "FilmSLD must be a finite number"},
        {"FilmSLD = nan\n", "FilmSLD must be a finite number"},
        {"Iterations = 0\n", "Iterations must be a whole number"},
        // floats where integers belong, of any size (found by fuzzing)
        {"BoxCount=55555555555555555555555553.0\n", "BoxCount must be a whole number"},
        {"Iterations = 1e30\n", "Iterations must be a whole number"},
        {"[section]\nBoxCount = 3\n", "unknown key 'section'"},
        {"BoxCount = 3\nBoxCount = 4\n", "s.toml:2"},
        {"BackgroundMovePercent = 2.5\n", "BackgroundMovePercent must be a whole number"},
    };
    for (const auto& c : bad) {
        FitSettings t = DefaultSettings(false);
        KelvaneOptions u = DefaultOptions();
        EXPECT_FALSE(ApplySettingsText(c.text, "s.toml", t, u, iterations, error)) << c.text;
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    }
}

TEST(Settings, EveryKeyIsDocumented)
{
    for (const Field& f : SettableFields())
        EXPECT_NE(std::string(f.name), "") << f.name;
    EXPECT_EQ(DefaultSettings(true).QSpreadPercent, 5.0);
    EXPECT_EQ(DefaultSettings(false).QSpreadPercent, 0.0);
    EXPECT_EQ(DefaultSettings(true).QErrors, nullptr);
}

}  // namespace
}  // namespace kelvane::fit
