// The portable profile lanes (SSE2).
#include "common/simd/RegistersSse2.h"
#include "profile/ProfileLanes.h"

#define KELVANE_SIMD_NS isa_sse2
#define KELVANE_SIMD_NAME "sse2"
#include "common/simd/Lanes.h"
#include "profile/ProfileLaneBody.h"
