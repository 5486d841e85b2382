// The Parratt lane kernels of processors without an x86 path: two registers
// of two doubles, the width of a 128-bit vector unit.
#define KELVANE_SIMD_NS isa_generic
#define KELVANE_SIMD_NAME "generic"
#define KELVANE_GENERIC_LANES 2
#include "common/simd/RegistersGeneric.h"
#include "refl/LaneKernels.h"

#include "common/simd/Lanes.h"
#include "refl/LaneKernelBody.h"
