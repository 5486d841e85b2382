#pragma once
// The kernels and the profile lanes at the AVX-512 path's group width (16
// lanes), built from the generic registers in WideLanes.cpp.
#include "profile/ProfileLanes.h"
#include "refl/LaneKernels.h"

namespace kelvane::isa_generic16 {
extern const LaneKernels kKernels;
extern const ProfileLanes kProfileLanes;
}  // namespace kelvane::isa_generic16
