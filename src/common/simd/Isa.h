#pragma once
// The instruction set of the SIMD paths (the Parratt kernels and the profile
// builder), chosen once from what the processor offers. The library is one
// binary for every x86-64 processor: only the per-instruction-set files are
// compiled for wider registers, and nothing else calls into them unchosen.

namespace kelvane {

// Portable: SSE2 on x86, the generic lanes elsewhere (or when the build
// forces them).
enum class SimdIsa { Portable, Avx2, Avx512 };

bool SimdIsaSupported(SimdIsa isa);
SimdIsa BestSimdIsa();
// The best supported one unless SelectSimdIsa chose another.
SimdIsa ActiveSimdIsa();
// For tests and benchmarks: false (and no change) when the processor lacks it.
bool SelectSimdIsa(SimdIsa isa);

// Items begin..end-1 cut into groups of `width` (one SIMD group each), the
// last one possibly short.
struct LaneGroups {
    int begin, end, width;
    int Count() const { return end > begin ? (end - begin + width - 1) / width : 0; }
    int First(int g) const { return begin + g * width; }
    int Size(int g) const { return end - First(g) < width ? end - First(g) : width; }
};

// Of the values built for each instruction set, the active set's.
template <class T>
const T& ForActiveIsa(const T& portable, const T& avx2, const T& avx512)
{
    switch (ActiveSimdIsa()) {
    case SimdIsa::Avx512:
        return avx512;
    case SimdIsa::Avx2:
        return avx2;
    default:
        return portable;
    }
}

}  // namespace kelvane
