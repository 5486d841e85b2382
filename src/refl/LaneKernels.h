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
    double maxRe;      // largest real part of a slice
    double minRe;      // smallest
    double maxAbsIm;   // largest size of an imaginary part
    bool transparent;  // no slice has an imaginary part
};

// Reflectivity of `count` angles (1 <= count <= lanes) from s, s2 into R.
using LaneGroupFn = void (*)(const LaneProfile&, const double* s, const double* s2, int count, double* R);

// The kernels' principal complex root of `count` arguments (1 <= count <= lanes),
// so that tests can hold it to a reference.
using LaneRootFn = void (*)(const double* re, const double* im, int count, double* rootRe, double* rootIm);

// The kept products of the block scoring (refl/FastScoring.h) of one group
// of angles. Interface j (between slices j and j + 1) acts on the ratio of
// up- to down-going amplitude as the matrix M_j = [[C_j, C_j r_j], [r_j, 1]];
// block b is the product of interfaces b B .. b B + B - 1 (the last block may
// be shorter), prefix b the product of blocks 0 .. b - 1, suffix b the second
// column of the product of blocks b .. nb - 1. Each matrix or column is stored
// component by component (re, im of a, b, c, d), a lane per angle.
struct FastGroup {
    const double* s;
    const double* s2;
    int count;         // angles of the group, 1 <= count <= lanes
    double* blocks;    // nb matrices of 8 x lanes doubles
    double* prefix;    // nb + 1 matrices
    double* suffix;    // nb + 1 columns of 4 x lanes doubles
    int blockCount;    // nb
    int blockSize;     // B interfaces
};

// Recomputes blocks b1 .. b2 from the profile, then the prefixes and
// suffixes that depend on them.
using FastRebuildFn = void (*)(const LaneProfile&, const FastGroup&, int b1, int b2);
// Reflectivity of the profile, whose blocks outside b1 .. b2 are the kept
// ones, into R (count values): the changed interfaces carried up from
// suffix b2 + 1, then prefix b1. b1 > b2: the kept product alone.
using FastTrialFn = void (*)(const LaneProfile&, const FastGroup&, int b1, int b2, double* R);

struct LaneKernels {
    const char* name;
    int lanes;                // angles per group
    LaneGroupFn complexPath;  // complex wave vectors
    LaneGroupFn realPath;     // the transparent kernel above every critical angle
    LaneRootFn root;
    FastRebuildFn fastRebuild;
    FastTrialFn fastTrial;
};

// The kernels' shared values of a profile of S slices dz apart at wave number k0.
LaneProfile MakeLaneProfile(const double* profile, int S, double dz, double k0);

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
