#pragma once
// The set-up read off a measured curve, by the library's rules
// (KelvaneGuessSetup), for the tool's data sets.

#include <string>
#include <vector>

#include "DataFile.h"
#include "KelvaneDll.h"

namespace kelvane::fit {

// False with the library's message when the curve cannot be read. `dq`:
// the library's (two standard deviations), empty without.
bool GuessFromData(const DataSet& data, const std::vector<double>& dq, int probe, KelvaneSetup& setup,
                   std::string& error);

// False with the library's estimate when a fit of the record's sizes is
// beyond the machine or too slow (KelvaneCheckFitSize); the arrays need not
// be set.
bool FitSizeAllowed(const FitSettings& settings, std::string& error);

// The critical edge that the SLDs of the two media give, or NaN when the
// backing is not denser than the fronting medium (no total reflection).
double CriticalQ(double superphaseSld, double substrateSld);

}  // namespace kelvane::fit
