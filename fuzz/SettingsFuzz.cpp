// Arbitrary field values in a settings record (pointers kept valid): either
// the record is refused with a message, or the fit builds and its first
// iterations and a refresh run. Never a crash, a hang or a bad access.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzFit.h"
#include "host/FitController.h"
#include "host/SettingsCheck.h"

using namespace kelvane;

namespace {

// Keeps a value's sign and fraction but bounds it, so that one input cannot
// ask for gigabytes or hours.
double Bounded(double v, double limit)
{
    return std::isfinite(v) && std::abs(v) > limit ? std::fmod(v, limit) : v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr std::size_t kHead = offsetof(FitSettings, DataCount);
    constexpr int kPoints = 24;
    fuzz::SmallFit fit;
    FitSettings s = fit.s;
    // every field from DataCount on comes from the input
    std::size_t used = std::min(size, sizeof(FitSettings) - kHead);
    std::memcpy(reinterpret_cast<char*>(&s) + kHead, data, used);
    data += used;
    size -= used;
    // then the data arrays themselves
    std::vector<double> q(kPoints), r(kPoints), dr(kPoints), dq(kPoints);
    for (std::vector<double>* v : {&q, &r, &dr, &dq})
        for (int i = 0; i < kPoints && size >= sizeof(double); ++i) {
            std::memcpy(&(*v)[i], data, sizeof(double));
            data += sizeof(double);
            size -= sizeof(double);
        }
    const uint8_t flags = size > 0 ? data[0] : 0;
    s.QValues = q.data();
    s.ReflValues = r.data();
    s.ReflErrors = dr.data();
    s.QErrors = (flags & 1) ? dq.data() : nullptr;
    if (flags & 2)
        s.Directory = nullptr;
    s.DataCount = s.DataCount % (kPoints + 1);
    s.BoxCount = s.BoxCount % 500;
    s.PointsPerLengthUnit = s.PointsPerLengthUnit % 9;
    s.TotalLength = Bounded(s.TotalLength, 300);
    s.FilmLength = Bounded(s.FilmLength, 300);
    s.LeftOffset = Bounded(s.LeftOffset, 100);
    s.CycleLength = s.CycleLength % 1000;
    s.DebugLogs = 0;

    const std::string problem = CheckSettings(&s);
    if (!problem.empty())
        return 0;
    try {
        CFitController controller(s);
        for (int i = 0; i < 4; ++i)
            controller.Annealer().Iterate(controller.Params());
        int profile = 0, curve = 0;
        controller.ArraySizes(&profile, &curve);
        std::vector<double> a(profile), b(profile), c(curve), d(curve);
        controller.GetData(a.data(), b.data(), c.data(), d.data(), nullptr, nullptr, nullptr, nullptr);
    } catch (const std::runtime_error& e) {
        if (std::strlen(e.what()) == 0)
            std::abort();  // a refusal must say why
    }
    return 0;
}
