#pragma once
// A starting point read off a measured curve: the media from the critical
// edge, the film thickness from the fringe period, the background from the
// high-Q level. The rules are those of python/kelvane/_guess.py, which
// documents them; the two must agree (a test holds both to the same curves).

#include <string>
#include <vector>

namespace kelvane::fit {

struct Guess {
    double criticalQ = 0;      // NaN when the data start above the critical edge
    double sldDifference = 0;  // backing minus fronting, from the edge (NaN without one)
    std::string fronting, backing;
    double superphaseSld = 0, substrateSld = 0, filmSld = 0;
    double thickness = 0;   // from the fringe period; NaN when none is seen
    double filmLength = 0;  // the FilmLength to fit with: 10 % past the thickness, in 10 A
    double background = 0;
};

Guess GuessFromData(const std::vector<double>& q, const std::vector<double>& r);

// The critical edge that the SLDs of the two media give, or NaN when the
// backing is not denser than the fronting medium (no total reflection).
double CriticalQ(double superphaseSld, double substrateSld);

}  // namespace kelvane::fit
