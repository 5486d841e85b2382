/*
 * Pure arithmetic with no state or random draws: the caller supplies the uniform number and feeds
 * the ladders' inverse temperatures into the exchange rule.
 */
#include "search/Tempering.h"

#include <algorithm>
#include <cmath>

namespace kelvane {

bool AcceptExchange(double betaColder, double colder, double betaHotter, double hotter, double u)
{
    // With equal scores an infinite beta would give infinity times zero, a NaN, so this case is
    // decided before the product; a tie is refused.
    if (std::isinf(betaColder))
        return hotter < colder;
    const double exponent = (betaColder - betaHotter) * (colder - hotter);
    return exponent >= 0.0 || u < std::exp(exponent);
}

double LadderInverseTemperature(int replica, double bestScore, int points)
{
    // a perfect score would make every replica greedy; the floor keeps them warm
    const double f = std::max(bestScore, 1e-12);
    // Replica 1 with a score of 2 and 100 points gets 100 / (2 * 2) = 25.
    return std::max(points, 1) / (std::ldexp(1.0, replica) * f);
}

double SamplingInverseTemperature(int replica, double chainInverse, int parameters)
{
    const double rho = 1.0 + 2.0 / std::sqrt(static_cast<double>(std::max(parameters, 1)));
    return chainInverse / std::pow(rho, replica);
}

}  // namespace kelvane
