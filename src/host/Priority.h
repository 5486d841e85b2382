#pragma once
#include <sys/types.h>

namespace kelvane {

// Worker priority codes: 0 idle scheduling, 1 the lowest normal priority
// (nice 19), anything else normal (nice 0). Applies to one thread; a change
// the system refuses is ignored.
void ApplyPriority(pid_t thread, int code);

}  // namespace kelvane
