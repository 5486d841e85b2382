#pragma once
// A fit's set-up read off a measured curve (KelvaneGuessSetup): the probe,
// the media, a film's thickness and level, the boxes' range, the grid and
// the iteration budget. One home for these rules: kelvane-fit and the
// Python package take them from the library.

#include <string>

#include "KelvaneSetup.h"

namespace kelvane {

// Fills `out` (all of it) from the curve; `dq` (the library's, two standard
// deviations) may be null; `probe` is a KELVANE_PROBE_* value. Empty when
// the curve could be read, else why not.
std::string GuessSetup(const double* q, const double* r, const double* dr, const double* dq, int count, int probe,
                       KelvaneSetup& out);

// The box count, grid and iterations of `out` for a film window of
// `filmLength` and data of `count` points up to `qMax` (> 0): the rules
// GuessSetup sizes its own window by.
void SizeToFilm(double filmLength, double qMax, int count, KelvaneSetup& out);

// Widens the boxes' range [lower, upper] to hold the media (on a bound
// allowed) and the start (strictly inside), a tenth of its span past each.
void HoldInBoxRange(double& lower, double& upper, double superphaseSld, double substrateSld, double filmSld);
// KelvaneFittedBacking's rule: true with the bounds within which a fit refines the set-up's backing.
bool FittedBacking(const KelvaneSetup& setup, bool several, double& lower, double& upper);

}  // namespace kelvane
