#pragma once
// Parallel tempering's two rules: when neighbouring chains exchange their
// states, and the temperature ladder of the replicas above replica 0.

namespace kelvane {

// The exchange of a colder chain's state (inverse temperature `betaColder`,
// score `colder`) with a hotter one's: always when the hotter scores lower
// and the colder is greedy (infinite beta), else with probability
// min(1, exp((betaColder - betaHotter) (colder - hotter))); `u` uniform in [0, 1).
bool AcceptExchange(double betaColder, double colder, double betaHotter, double hotter, double u);

// Replica r >= 1 runs at temperature 2^r F / N: F the best score of the fit,
// N the fitted points. With the chi-square per point as the score, 2 / N is
// the temperature of the data's own likelihood exp(-chi^2 / 2), scaled by the
// reduced chi-square F the fit has reached, and each replica above it doubles it.
double LadderInverseTemperature(int replica, double bestScore, int points);

// Under posterior sampling replica r >= 1 runs at rho^r times the chain's own
// temperature (inverse `chainInverse`), rho = 1 + 2 / sqrt(k) for k parameters:
// neighbours' likelihoods then differ by about k (rho - 1)^2 / (2 rho) < 2, so that
// exchanges are taken often, and the hottest of R replicas reaches rho^(R - 1).
double SamplingInverseTemperature(int replica, double chainInverse, int parameters);

}  // namespace kelvane
