#pragma once
// The profile builders' accumulation over a block of neighbouring grid points
// in SIMD lanes, built once per instruction set (ProfileLanesSse2/Avx2/
// Avx512.cpp) and chosen with the kernels' (common/simd/Isa.h). Each lane
// sums its own point's interfaces in order, so the profile does not depend on
// the block width or the thread count; the error function is SLEEF's without
// FMA on every path, so every processor builds the same profile.
//
// Included by the per-instruction-set files: plain data and declarations only.

namespace kelvane {

struct ProfileSums {
    const float* z;           // grid depths
    const float* x;           // interface depths, never decreasing
    // Half the jump of delta (beta) per interface, each the exact difference
    // of two single-precision levels: the full steps of a point telescope
    // exactly in double, and a box's level leaves the points beyond both of
    // its error functions untouched.
    const double* realSteps;
    const double* imagSteps;  // or null: transparent
    int interfaces;
    float erfScale;
    float d0;                 // superphase delta
    double imagStart;         // where every beta sum starts
    double* profile;          // (delta, beta) per point
    double* kernel;           // (2 delta, 2 beta) per point
};

// Sums points first .. first + count - 1 (1 <= count <= lanes).
using ProfileBlockFn = void (*)(const ProfileSums&, int first, int count);

struct ProfileLanes {
    int lanes;  // points per block
    ProfileBlockFn block;
};

namespace isa_sse2 {
extern const ProfileLanes kProfileLanes;
}
namespace isa_avx2 {
extern const ProfileLanes kProfileLanes;
}
namespace isa_avx512 {
extern const ProfileLanes kProfileLanes;
}
namespace isa_generic {
extern const ProfileLanes kProfileLanes;
}

const ProfileLanes& ActiveProfileLanes();
// For tests: builds profiles on `lanes` (null: the instruction set's again).
void OverrideProfileLanes(const ProfileLanes* lanes);

}  // namespace kelvane
