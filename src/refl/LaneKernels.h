#pragma once
// The Parratt recursion of a group of neighbouring angles in SIMD lanes, built
// once per instruction set (LaneKernelsSse2/Avx2/Avx512.cpp) and chosen at run
// time from what the processor offers (common/simd/Isa.h). Every lane runs
// the scalar arithmetic of its own angle, so a lane's result does not depend
// on its neighbours, on the group width or on the thread count.
//
// This header is included by the per-instruction-set files: it declares only
// plain data and functions, nothing inline that the linker could share
// between files compiled for different processors.

namespace kelvane {

// What a kernel call shares between its angles.
struct LaneProfile {
    const double* P;  // doubled profile, (re, im) per slice, S slices
    int S;
    int L;            // slices 0..L-1: real part equal to slice 0
    int T;            // slices T..S-1: real part equal to slice S-1
    double d, b;      // superphase index n0 = d + ib
    double n0sqRe, n0sqIm;
    double wIm;       // phase multiplier w = i wIm
    double k0;
};

// Reflectivity of `count` angles (1 <= count <= lanes) from s, s2 into R.
using LaneGroupFn = void (*)(const LaneProfile&, const double* s, const double* s2, int count, double* R);

// The kernels' principal complex root of `count` arguments (1 <= count <= lanes),
// so that tests can hold it to a reference.
using LaneRootFn = void (*)(const double* re, const double* im, int count, double* rootRe, double* rootIm);

struct LaneKernels {
    const char* name;
    int lanes;                // angles per group
    LaneGroupFn complexPath;  // complex wave vectors
    LaneGroupFn realPath;     // the transparent kernel above every critical angle
    LaneRootFn root;
};

namespace isa_sse2 {
extern const LaneKernels kKernels;
}
namespace isa_avx2 {
extern const LaneKernels kKernels;
}
namespace isa_avx512 {
extern const LaneKernels kKernels;
}
namespace isa_generic {
extern const LaneKernels kKernels;
}

// The set of the active instruction set (common/simd/Isa.h), or the one a
// test put in its place.
const LaneKernels& ActiveLaneKernels();
// For tests: runs the kernels on `lanes` (null: the instruction set's again).
void OverrideLaneKernels(const LaneKernels* lanes);

}  // namespace kelvane
