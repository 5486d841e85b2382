#pragma once
// Checks a settings record before a fit is built from it. The record comes
// from a host in any language; every value with which the fit would crash,
// do nothing or run on garbage is refused with a message naming the field
// and what it may be.

#include <string>

#include "KelvaneSettings.h"

namespace kelvane {

// What a fit of a record would cost, estimated before anything is
// allocated.
struct FitSize {
    double gridPoints = 0;   // profile grid
    double windowPoints = 0; // fitted data points
    double bytes = 0;        // memory the fit allocates beyond the host's arrays
    double steps = 0;        // slice steps of one iteration and one refresh
};
FitSize EstimateFitSize(const FitSettings& settings);

// Most slice steps (profile points times interfaces, angles or curve points)
// an iteration with its refresh may take: about a minute on one thread at
// the absorbing kernel's 20 ns per step, a few seconds on the kernel team.
constexpr double kMaxStepsPerIteration = 3e9;

// Empty when the fit's estimated size is within the machine's memory and
// kMaxStepsPerIteration, else why not, with both estimates.
std::string CheckSizes(const FitSettings& settings);

// Empty when the record can be fitted, else why not (UTF-8, one sentence).
std::string CheckSettings(const FitSettings* settings);

}  // namespace kelvane
