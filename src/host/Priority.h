#pragma once
#include <sys/types.h>

namespace kelvane {

// Worker priority codes: 0 idle scheduling, 1 the lowest normal priority
// (nice 19), anything else normal (nice 0). Applies to one thread; a change
// the system refuses is ignored.
void ApplyPriority(pid_t thread, int code);

// The kernel id of the calling thread.
pid_t CurrentThreadId();

// Applies `code` to the calling thread and to every thread of its kernel
// team of `threads`: the threads its later parallel regions run on. Threads
// a team adds later are created by the calling thread and inherit its
// priority.
void ApplyPriorityToTeam(int threads, int code);

}  // namespace kelvane
