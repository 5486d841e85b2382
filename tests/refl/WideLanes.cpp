// Two registers of eight doubles from the generic registers, so that the
// group logic of the AVX-512 path's width runs on any processor.
#define KELVANE_SIMD_NS isa_generic16
#define KELVANE_SIMD_NAME "generic16"
#define KELVANE_GENERIC_LANES 8
#include "WideLanes.h"
#include "common/simd/RegistersGeneric.h"

#include "common/simd/Lanes.h"
#include "profile/ProfileLaneBody.h"
#include "refl/LaneKernelBody.h"
