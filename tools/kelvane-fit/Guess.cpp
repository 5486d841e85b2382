/*
 * Thin wrappers that hand the tool's data to the Kelvane library and turn a nonzero return code
 * into false plus the library's message, beside one formula computed here.
 */
#include "Guess.h"

#include <cmath>
#include <limits>

namespace kelvane::fit {

bool GuessFromData(const DataSet& data, const std::vector<double>& dq, int probe, KelvaneSetup& setup,
                   std::string& error)
{
    setup = KelvaneSetup{};
    setup.Size = sizeof setup;
    if (KelvaneGuessSetup(data.q.data(), data.r.data(), data.dr.data(), dq.empty() ? nullptr : dq.data(),
                          static_cast<int>(data.q.size()), probe,
                          &setup) == 0)
        return true;
    error = LastError();
    return false;
}

bool FitSizeAllowed(const FitSettings& settings, std::string& error)
{
    if (KelvaneCheckFitSize(&settings) == 0)
        return true;
    error = LastError();
    return false;
}

double CriticalQ(double superphaseSld, double substrateSld)
{
    // SLDs come in units of 1e-6, hence the last factor: 6.36 against 0 gives sqrt(16 * pi *
    // 6.36e-6), about 0.0179.
    const double delta = substrateSld - superphaseSld;
    return delta > 0 ? std::sqrt(16 * 3.14159265358979323846 * delta * 1e-6)
                     : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace kelvane::fit
