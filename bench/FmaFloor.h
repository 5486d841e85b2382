#pragma once
// The arithmetic floor of a kernel on one instruction-set path: the time of
// its counted operations per slice-angle, each taken as one fused multiply-add
// of the path's widest register at the core's full throughput, measured here
// with independent chains (SSE2 has no fused form: a multiply and an add).
// The sine-cosine and the exponential are not counted, so the floor is below
// what any kernel with them can reach.

#include <algorithm>
#include <chrono>
#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KELVANE_FMA_FLOOR 1
#else
#define KELVANE_FMA_FLOOR 0
#endif

#include "common/simd/Isa.h"

namespace kelvane::bench {

// Whether this build measures the floor (x86 only).
inline constexpr bool kFloorMeasured = KELVANE_FMA_FLOOR;

#if KELVANE_FMA_FLOOR
namespace fma_floor {

// Enough chains for the latency of the adders on the cores this runs on.
constexpr int kChains = 16;

// Each path's loop is written out: a function of another target cannot be
// inlined into it. Every chain is x = x a + b, the sum of the first lanes kept.
__attribute__((target("avx512f"))) inline double Avx512(long long rounds)
{
    const __m512d a = _mm512_set1_pd(0.999999), b = _mm512_set1_pd(1e-7);
    __m512d x[kChains];
    for (int c = 0; c < kChains; ++c)
        x[c] = _mm512_set1_pd(1.0 + c);
    for (long long r = 0; r < rounds; ++r)
        for (int c = 0; c < kChains; ++c)
            x[c] = _mm512_fmadd_pd(x[c], a, b);
    double sum = 0;
    for (int c = 0; c < kChains; ++c)
        sum += _mm512_cvtsd_f64(x[c]);
    return sum;
}

__attribute__((target("avx2,fma"))) inline double Avx2(long long rounds)
{
    const __m256d a = _mm256_set1_pd(0.999999), b = _mm256_set1_pd(1e-7);
    __m256d x[kChains];
    for (int c = 0; c < kChains; ++c)
        x[c] = _mm256_set1_pd(1.0 + c);
    for (long long r = 0; r < rounds; ++r)
        for (int c = 0; c < kChains; ++c)
            x[c] = _mm256_fmadd_pd(x[c], a, b);
    double sum = 0;
    for (int c = 0; c < kChains; ++c)
        sum += _mm256_cvtsd_f64(x[c]);
    return sum;
}

inline double Sse2(long long rounds)
{
    const __m128d a = _mm_set1_pd(0.999999), b = _mm_set1_pd(1e-7);
    __m128d x[kChains];
    for (int c = 0; c < kChains; ++c)
        x[c] = _mm_set1_pd(1.0 + c);
    for (long long r = 0; r < rounds; ++r)
        for (int c = 0; c < kChains; ++c)
            x[c] = _mm_add_pd(_mm_mul_pd(x[c], a), b);
    double sum = 0;
    for (int c = 0; c < kChains; ++c)
        sum += _mm_cvtsd_f64(x[c]);
    return sum;
}

}  // namespace fma_floor

#endif

// Seconds for `operations` double operations of the path `isa` on `threads`
// threads, each thread taking its share: the best of three. NaN off x86.
inline double FloorSeconds([[maybe_unused]] SimdIsa isa, [[maybe_unused]] double operations,
                           [[maybe_unused]] int threads)
{
#if !KELVANE_FMA_FLOOR
    return NAN;
#else
    const int lanes = isa == SimdIsa::Avx512 ? 8 : isa == SimdIsa::Avx2 ? 4 : 2;
    const long long rounds =
        std::max<long long>(1, static_cast<long long>(operations / (lanes * fma_floor::kChains * threads)));
    double best = 1e30, sink = 0;
    for (int rep = 0; rep < 3; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
#pragma omp parallel num_threads(threads) reduction(+ : sink)
        sink += isa == SimdIsa::Avx512 ? fma_floor::Avx512(rounds)
                : isa == SimdIsa::Avx2 ? fma_floor::Avx2(rounds)
                                       : fma_floor::Sse2(rounds);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    volatile double keep = sink;
    (void)keep;
    return best;
#endif
}

}  // namespace kelvane::bench
