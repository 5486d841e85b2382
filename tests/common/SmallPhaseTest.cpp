// The kernels' sine and cosine of bounded phases, and exponential of bounded
// decays, against long-double references on a dense table and at the bound:
// within 1 ulp of double.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "common/simd/SmallPhase.h"

namespace {

// The error of `value` in ulps of the double nearest `reference`.
double Ulps(double value, long double reference)
{
    const double nearest = static_cast<double>(reference);
    const double ulp = std::nextafter(std::fabs(nearest), std::numeric_limits<double>::infinity()) - std::fabs(nearest);
    return static_cast<double>(std::fabs(static_cast<long double>(value) - reference) / ulp);
}

TEST(SmallPhase, WithinOneUlpOverTheWholeRange)
{
    const double bound = kelvane::kSmallPhase;
    double worstSin = 0, worstCos = 0, atSin = 0, atCos = 0;
    auto check = [&](double x) {
        double sn = 0, cs = 0;
        kelvane::SmallSinCos(x, sn, cs, [](double c) { return c; });
        const double es = x == 0 ? std::fabs(sn) : Ulps(sn, std::sin(static_cast<long double>(x)));
        const double ec = Ulps(cs, std::cos(static_cast<long double>(x)));
        if (es > worstSin) {
            worstSin = es;
            atSin = x;
        }
        if (ec > worstCos) {
            worstCos = ec;
            atCos = x;
        }
    };
    constexpr int kPoints = 1 << 21;
    for (int i = 0; i <= kPoints; ++i)
        check(-bound + 2 * bound * i / kPoints);
    // the ends, the neighbours of 0 and the smallest phases
    for (double x : {bound, -bound, std::nextafter(bound, 0.0), 1e-300, -1e-300, 1e-8, 0.0})
        check(x);
    EXPECT_LE(worstSin, 1.0) << "at " << atSin;
    EXPECT_LE(worstCos, 1.0) << "at " << atCos;
}

TEST(SmallPhase, DecayWithinOneUlpOverTheWholeRange)
{
    const double bound = kelvane::kSmallDecay;
    double worst = 0, at = 0;
    auto check = [&](double x) {
        const double e = Ulps(kelvane::SmallExp(x, [](double c) { return c; }), std::exp(static_cast<long double>(x)));
        if (e > worst) {
            worst = e;
            at = x;
        }
    };
    constexpr int kPoints = 1 << 21;
    for (int i = 0; i <= kPoints; ++i)
        check(-bound + 2 * bound * i / kPoints);
    for (double x : {bound, -bound, std::nextafter(bound, 0.0), std::nextafter(-bound, 0.0), 1e-300, -1e-300, 1e-17,
                     -1e-17, 0.0})
        check(x);
    EXPECT_LE(worst, 1.0) << "at " << at;
}

}  // namespace
