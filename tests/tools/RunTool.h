/*
 * Builds the argument vector for the tool's binary, starts the process with its output sent to two
 * files, and gathers exit code and text once it has ended. Spawn and Wait are separate so that a
 * test can act on the running process in between; Run joins them. Starts that use the same log
 * directory truncate the same out.txt and err.txt, so one run's output must be read before the
 * next begins.
 */
#pragma once
// Runs kelvane-fit as a user would, capturing its exit code and output.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/TempDir.h"

extern char** environ;

namespace kelvane::test {

struct ToolRun {
    int code = -1;  // exit code, or 128 + signal
    std::string out, err;
};

// The tool's command line: the binary, then `args`.
class Command {
public:
    explicit Command(const std::vector<std::string>& args) : m_all{KELVANE_FIT_BINARY}
    {
        m_all.insert(m_all.end(), args.begin(), args.end());
        // Pointers are taken only once m_all has its final size: growing it later could move the
        // strings and leave m_argv dangling.
        for (std::string& a : m_all)
            m_argv.push_back(a.data());
        m_argv.push_back(nullptr);
    }
    char** Argv() { return m_argv.data(); }

private:
    std::vector<std::string> m_all;
    std::vector<char*> m_argv;
};

class Tool {
public:
    explicit Tool(std::filesystem::path logs) : m_logs(std::move(logs)) {}

    // Starts the tool; Wait() collects it.
    pid_t Spawn(const std::vector<std::string>& args)
    {
        Command command(args);
        char** argv = command.Argv();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (m_logs / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (m_logs / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    ToolRun Wait(pid_t pid)
    {
        ToolRun r;
        int status = 0;
        // A pid of -1 from a failed spawn must not reach waitpid, where it means any child; code
        // then stays -1. A tool killed by SIGKILL gives 128 + 9 = 137.
        if (pid > 0 && waitpid(pid, &status, 0) == pid)
            r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = ReadFile(m_logs / "out.txt");
        r.err = ReadFile(m_logs / "err.txt");
        return r;
    }

    ToolRun Run(const std::vector<std::string>& args) { return Wait(Spawn(args)); }

private:
    std::filesystem::path m_logs;
};

}  // namespace kelvane::test
