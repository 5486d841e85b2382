// The kernels' sine and cosine of bounded phases, and exponential of bounded
// decays, against long-double references on a dense table and at the bound:
// within 1 ulp of double.
#include <cmath>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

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

// The largest error seen and where.
struct Worst {
    double ulps = 0, at = 0;
    void Note(double e, double x)
    {
        if (e > ulps) {
            ulps = e;
            at = x;
        }
    }
};

// `check` at 2^21 + 1 points evenly over [-bound, bound].
template <class Check>
void Table(double bound, Check check)
{
    constexpr int kPoints = 1 << 21;
    for (int i = 0; i <= kPoints; ++i)
        check(-bound + 2 * bound * i / kPoints);
}

// a b + c as the paths without fused multiply-add form it, and fused
double Unfused(double a, double b, double c) { return a * b + c; }
double Fused(double a, double b, double c) { return std::fma(a, b, c); }
double Same(double k) { return k; }

// The fused forms run only where the processor has them; elsewhere the
// library's fma is a slow emulation.
std::vector<double (*)(double, double, double)> Forms()
{
    std::vector<double (*)(double, double, double)> forms = {Unfused};
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("fma"))
#endif
        forms.push_back(Fused);
    return forms;
}

TEST(SmallPhase, WithinOneUlpOverTheWholeRange)
{
    for (auto fma : Forms()) {
        const std::pair<double, std::function<void(double, double&, double&)>> ranges[] = {
            {kelvane::kSmallPhase, [fma](double x, double& s, double& c) { kelvane::SmallSinCos(x, s, c, Same, fma); }},
            {kelvane::kShortPhase, [fma](double x, double& s, double& c) { kelvane::ShortSinCos(x, s, c, Same, fma); }},
            {kelvane::kTinyPhase, [fma](double x, double& s, double& c) { kelvane::TinySinCos(x, s, c, Same, fma); }},
        };
        for (const auto& [bound, sinCos] : ranges) {
            Worst sine, cosine;
            auto check = [&](double x) {
                double sn = 0, cs = 0;
                sinCos(x, sn, cs);
                sine.Note(x == 0 ? std::fabs(sn) : Ulps(sn, std::sin(static_cast<long double>(x))), x);
                cosine.Note(Ulps(cs, std::cos(static_cast<long double>(x))), x);
            };
            Table(bound, check);
            // the ends, the neighbours of 0 and the smallest phases
            for (double x : {bound, -bound, std::nextafter(bound, 0.0), 1e-300, -1e-300, 1e-8, 0.0})
                check(x);
            const char* form = fma == Fused ? "fused" : "unfused";
            EXPECT_LE(sine.ulps, 1.0) << form << ", range " << bound << ", at " << sine.at;
            EXPECT_LE(cosine.ulps, 1.0) << form << ", range " << bound << ", at " << cosine.at;
        }
    }
}

TEST(SmallPhase, DecayWithinOneUlpOverTheWholeRange)
{
    const double bound = kelvane::kSmallDecay;
    for (auto fma : Forms()) {
        Worst decay;
        auto check = [&](double x) {
            decay.Note(Ulps(kelvane::SmallExp(x, Same, fma), std::exp(static_cast<long double>(x))), x);
        };
        Table(bound, check);
        for (double x : {bound, -bound, std::nextafter(bound, 0.0), std::nextafter(-bound, 0.0), 1e-300, -1e-300,
                         1e-17, -1e-17, 0.0})
            check(x);
        EXPECT_LE(decay.ulps, 1.0) << (fma == Fused ? "fused" : "unfused") << ", at " << decay.at;
    }
}

}  // namespace
