// Measured curves fitted as a newcomer fits them, with nothing but the data
// file and a seed: the set-up read off the data must bring each fit near its
// published model (tests/data/measured/setup-cases.json).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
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
    const double top = results["settings"]["SuperphaseSLD"], bottom = results["settings"]["SubstrateSLD"];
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
    EXPECT_NEAR(j["settings"]["SubstrateSLD"].get<double>(), c["substrate"].get<double>(), 0.15);
    if (!c["thickness"].is_null())
        EXPECT_NEAR(FilmThickness(j), c["thickness"].get<double>(), 0.1 * c["thickness"].get<double>());
}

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
