// The profile lanes for AVX-512F (compiled with -mavx512f).
#include "common/simd/RegistersAvx512.h"
#include "profile/ProfileLanes.h"

#define KELVANE_SIMD_NS isa_avx512
#define KELVANE_SIMD_NAME "avx512"
#include "common/simd/Lanes.h"
#include "profile/ProfileLaneBody.h"
