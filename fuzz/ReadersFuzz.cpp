// kelvane-fit's data (plain and ORSO) and settings readers on arbitrary text: never a crash,
// and what they accept holds what the fit needs.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "DataFile.h"
#include "FitOptions.h"

using namespace kelvane::fit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built from pointer and size, since the input has no terminator and may hold zero bytes.
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const int set : {-1, 1}) {
        DataSet d;
        std::string error;
        if (ParseData(text, "f.ort", d, error, ReadOptions{set})) {
            // dq may be absent, but otherwise must match q in length. The last Q must exceed the
            // first, so 0.1, 0.1 aborts while 0.1, 0.1, 0.2 passes.
            if (d.q.size() < 2 || d.r.size() != d.q.size() || d.dr.size() != d.q.size() ||
                !(d.dq.empty() || d.dq.size() == d.q.size()) || !(d.q.back() > d.q.front()))
                std::abort();
            // The comparisons are negated so that a NaN in r or dr fails too; equal neighbouring Q
            // values are allowed.
            for (std::size_t i = 0; i < d.q.size(); ++i)
                if (!(d.r[i] > 0) || !(d.dr[i] > 0) || (i > 0 && d.q[i] < d.q[i - 1]) || !std::isfinite(d.q[i]))
                    std::abort();
        } else if (error.empty()) {
            std::abort();
        }
    }
    FitSettings s = DefaultSettings(false);
    KelvaneOptions o = DefaultOptions();
    int iterations = kDefaultIterations;
    std::string error;
    // A refusal must carry a message; accepted settings are not checked further.
    if (!ApplySettingsText(text, "f.toml", s, o, iterations, error) && error.empty())
        std::abort();
    return 0;
}
