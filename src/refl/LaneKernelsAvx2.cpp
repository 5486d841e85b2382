// The Parratt lane kernels for AVX2 with FMA (compiled with -mavx2 -mfma).
#include "common/simd/RegistersAvx2.h"
#include "refl/LaneKernels.h"

#define KELVANE_SIMD_NS isa_avx2
#define KELVANE_SIMD_NAME "avx2"
#include "common/simd/Lanes.h"
#include "refl/LaneKernelBody.h"
