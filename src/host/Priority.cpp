#include "host/Priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kelvane {

void ApplyPriority(pid_t thread, int code)
{
    if (thread <= 0)
        return;
    sched_param param{};
    param.sched_priority = 0;
    if (code == 0) {
        sched_setscheduler(thread, SCHED_IDLE, &param);
        return;
    }
    sched_setscheduler(thread, SCHED_OTHER, &param);
    // On Linux a thread id names one thread for setpriority.
    setpriority(PRIO_PROCESS, static_cast<id_t>(thread), code == 1 ? 19 : 0);
}

pid_t CurrentThreadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

void ApplyPriorityToTeam(int threads, int code)
{
    ApplyPriority(CurrentThreadId(), code);
    // The runtime keeps a team's threads for the next region of the same
    // size from the same thread, so this reaches the kernels' threads.
#pragma omp parallel num_threads(threads)
    ApplyPriority(CurrentThreadId(), code);
}

}  // namespace kelvane
