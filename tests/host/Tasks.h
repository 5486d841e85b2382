#pragma once
// The threads of this process as the kernel reports them in
// /proc/self/task: their ids, nice values and scheduling policies.
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kelvane::test {

struct TaskState {
    int nice = 0;
    int policy = 0;  // SCHED_OTHER 0, SCHED_IDLE 5
};

inline std::set<pid_t> TaskIds(pid_t process = 0)
{
    std::set<pid_t> ids;
    const std::string dir = process ? "/proc/" + std::to_string(process) + "/task" : "/proc/self/task";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        ids.insert(static_cast<pid_t>(std::stol(e.path().filename().string())));
    return ids;
}

// None once the thread has ended.
inline std::optional<TaskState> ReadTask(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    // fields from 3 (state) on; nice is field 19, policy field 41
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (f.size() < 39)
        return std::nullopt;
    return TaskState{std::stoi(f[19 - 3]), std::stoi(f[41 - 3])};
}

inline pid_t ThisThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

}  // namespace kelvane::test
