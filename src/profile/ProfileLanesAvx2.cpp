// The profile lanes for AVX2 (compiled with -mavx2 -mfma).
#include "common/simd/RegistersAvx2.h"
#include "profile/ProfileLanes.h"

#define KELVANE_SIMD_NS isa_avx2
#define KELVANE_SIMD_NAME "avx2"
#include "common/simd/Lanes.h"
#include "profile/ProfileLaneBody.h"
