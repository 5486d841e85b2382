// Arbitrary field values in a settings record over the whole range of every
// field (pointers kept valid, the data arrays as long as DataCount says):
// either the record is refused with a message, or the fit builds and its
// first iterations and a refresh run. Never a crash, a hang or a bad access.
// Fits that the check lets through but that are too large for a fuzzing
// run are checked only, not built.
#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzFit.h"
#include "host/FitController.h"
#include "host/SettingsCheck.h"

using namespace kelvane;

namespace {

constexpr int kInputValues = 24;  // per array, from the input

// `count` doubles, the first (up to 24) from the input and the rest 0, in
// memory that costs nothing until it is touched: DataCount may be any
// positive count.
class DataArray {
public:
    DataArray(std::size_t count, const std::vector<double>& first) : m_bytes(std::max<std::size_t>(count, 1) * 8)
    {
        void* p = ::mmap(nullptr, m_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            std::abort();
        m_values = static_cast<double*>(p);
        for (std::size_t i = 0; i < count && i < first.size(); ++i)
            m_values[i] = first[i];
    }
    ~DataArray() { ::munmap(m_values, m_bytes); }
    DataArray(const DataArray&) = delete;
    DataArray& operator=(const DataArray&) = delete;
    double* get() const { return m_values; }

private:
    std::size_t m_bytes;
    double* m_values;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr std::size_t kHead = offsetof(FitSettings, DataCount);
    fuzz::SmallFit fit;
    FitSettings s = fit.s;
    // every field from DataCount on comes from the input
    std::size_t used = std::min(size, sizeof(FitSettings) - kHead);
    std::memcpy(reinterpret_cast<char*>(&s) + kHead, data, used);
    data += used;
    size -= used;
    // then the first values of the data arrays, which are as long as the
    // record says
    std::vector<double> first[4];
    for (std::vector<double>& v : first)
        for (int i = 0; i < kInputValues && size >= sizeof(double); ++i) {
            double x;
            std::memcpy(&x, data, sizeof x);
            v.push_back(x);
            data += sizeof(double);
            size -= sizeof(double);
        }
    const uint8_t flags = size > 0 ? data[0] : 0;
    const std::size_t count = s.DataCount > 0 ? static_cast<std::size_t>(s.DataCount) : 0;
    DataArray q(count, first[0]), r(count, first[1]), dr(count, first[2]), dq(count, first[3]);
    s.QValues = q.get();
    s.ReflValues = r.get();
    s.ReflErrors = dr.get();
    s.QErrors = (flags & 1) ? dq.get() : nullptr;
    if (flags & 2)
        s.Directory = nullptr;
    s.DebugLogs = 0;

    const std::string problem = CheckSettings(&s);
    if (!problem.empty())
        return 0;
    // What the check accepts must be within its own bounds.
    const FitSize estimate = EstimateFitSize(s);
    if (!(estimate.steps <= kMaxStepsPerIteration))
        std::abort();
    if (estimate.bytes > 256.0 * 1048576 || estimate.steps > 2e7)
        return 0;  // a valid fit, but too large to build in a fuzzing run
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
