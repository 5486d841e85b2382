// The portable Parratt lane kernels (SSE2).
#include "common/simd/RegistersSse2.h"
#include "refl/LaneKernels.h"

#define KELVANE_SIMD_NS isa_sse2
#define KELVANE_SIMD_NAME "sse2"
#include "common/simd/Lanes.h"
#include "refl/LaneKernelBody.h"
