#pragma once
// Runs the test host process (HostProcess.cpp) with its stdin and stdout
// on pipes and, optionally, extra environment variables.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace kelvane::test {

struct Child {
    pid_t pid = -1;
    int in = -1;   // the child's stdin; closing it ends a "hold"
    int out = -1;  // the child's stdout

    // One line of the child's output, without its line end; empty at its end.
    std::string ReadLine() const
    {
        std::string line;
        char c;
        while (::read(out, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    std::string ReadAll() const
    {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }
    void CloseInput()
    {
        if (in >= 0)
            ::close(in);
        in = -1;
    }
    // The exit code, or 128 + signal.
    int Wait()
    {
        CloseInput();
        int status = 0;
        const bool ended = pid > 0 && ::waitpid(pid, &status, 0) == pid;
        if (out >= 0)
            ::close(out);
        out = -1;
        pid = -1;
        if (!ended)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

inline Child SpawnHostProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
{
    std::vector<std::string> all{KELVANE_HOST_PROCESS};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment(env);
    for (char** e = environ; *e; ++e)
        environment.emplace_back(*e);  // the first of a name wins
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int toChild[2], fromChild[2];
    Child child;
    if (::pipe2(toChild, O_CLOEXEC) != 0)
        return child;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        return child;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    child.in = toChild[1];
    child.out = fromChild[0];
    return child;
}

}  // namespace kelvane::test
