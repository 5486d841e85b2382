// Arbitrary bytes as pop.dat, BestSASolution.txt and saved-state.txt (split
// at the first two NULs) in a run folder, then a fit built on it: never a
// crash, and the master set is either the settings' model or the one a
// complete file describes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzFit.h"
#include "host/FitController.h"
#include "host/SettingsCheck.h"

using namespace kelvane;

namespace {

// Densities a file would give, read as a standard stream reads numbers:
// none unless it holds exactly 5 + N + 2 numbers and then only whitespace,
// and every value is one the model takes (SmallFit fits the roughness but
// no normalisation factor).
bool Described(const std::string& text, int boxes, std::vector<float>& densities)
{
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    std::vector<double> numbers;
    for (double v; numbers.size() < static_cast<std::size_t>(boxes + 7) && in >> v;)
        numbers.push_back(v);
    if (numbers.size() != static_cast<std::size_t>(boxes + 7))
        return false;
    in >> std::ws;
    if (in.peek() != std::char_traits<char>::eof())
        return false;
    auto finiteFloat = [](double v) { return std::isfinite(static_cast<float>(v)); };
    const double roughness = static_cast<float>(numbers[0]);
    if (!finiteFloat(numbers[0]) || !(numbers[0] > 0.0) || !(roughness < 1000.0) || !finiteFloat(numbers[1]) ||
        !std::isfinite(numbers[2]) || !finiteFloat(numbers[3]) || !std::isfinite(numbers[4]))
        return false;
    densities.clear();
    for (int i = 0; i < boxes + 2; ++i) {
        if (!finiteFloat(numbers[5 + i]))
            return false;
        const float x = static_cast<float>(numbers[5 + i]);
        // a box on or past the construction bounds is refused, as read and as a float
        if (i > 0 && i <= boxes && (!(numbers[5 + i] > -1000.0 && numbers[5 + i] < 1000.0) || x == 1000.0f ||
                                    x == -1000.0f))
            return false;
        densities.push_back(x);
    }
    return true;
}

bool Same(const CParameterSet& p, const std::vector<float>& d)
{
    for (int i = 0; i < p.GetDensityCount(); ++i) {
        const float a = p.GetDensity(i), b = d[i];
        if (!(a == b || (std::isnan(a) && std::isnan(b))))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string pop = input.substr(0, split);
    const std::size_t split2 = split == std::string::npos ? split : input.find('\0', split + 1);
    const std::string best = split == std::string::npos ? std::string()
                             : split2 == std::string::npos ? input.substr(split + 1)
                                                           : input.substr(split + 1, split2 - split - 1);
    const std::string folder = fuzz::Folder();
    // A file refused by the last input was moved aside: start each input clean.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        std::filesystem::remove_all(entry.path(), ec);
    std::ofstream(folder + "/pop.dat", std::ios::binary | std::ios::trunc) << pop;
    if (split != std::string::npos)
        std::ofstream(folder + "/BestSASolution.txt", std::ios::binary | std::ios::trunc) << best;
    if (split2 != std::string::npos)
        std::ofstream(folder + "/saved-state.txt", std::ios::binary | std::ios::trunc) << input.substr(split2 + 1);

    fuzz::SmallFit fit;
    if (!CheckSettings(&fit.s).empty())
        std::abort();
    const CParameterSet model(fit.s);
    std::vector<float> defaults;
    for (int i = 0; i < model.GetDensityCount(); ++i)
        defaults.push_back(model.GetDensity(i));

    try {
        CFitController controller(fit.s);
        const CParameterSet& master = controller.Params();
        std::vector<float> fromPop, fromBest;
        const bool popComplete = Described(pop, fit.s.BoxCount, fromPop);
        const bool bestComplete = popComplete && split != std::string::npos && Described(best, fit.s.BoxCount, fromBest);
        const bool ok = Same(master, defaults) || (popComplete && Same(master, fromPop)) ||
                        (bestComplete && Same(master, fromBest));
        if (!ok)
            std::abort();  // a file changed the model without being complete
        // a refused pop.dat is kept aside as it was, where no checkpoint reaches it
        if (!popComplete) {
            bool kept = false;
            for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
                if (entry.path().filename().string().rfind("pop.dat.rejected-", 0) == 0) {
                    std::ifstream in(entry.path(), std::ios::binary);
                    kept = std::string(std::istreambuf_iterator<char>(in), {}) == pop;
                }
            if (!kept || std::filesystem::exists(folder + "/pop.dat"))
                std::abort();
        }
        controller.Annealer().Iterate(controller.Params());
    } catch (const std::runtime_error&) {
        // a resumed model may score a non-finite start: refused with a message
    }
    return 0;
}
