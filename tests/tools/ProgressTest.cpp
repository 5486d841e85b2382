// The progress line in a pseudo-terminal: at any width one row, rewritten
// in place and never longer than the terminal is wide, also after a resize.
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Progress.h"
#include "RunTool.h"
#include "common/TempDir.h"

namespace kelvane::test {
namespace {

struct TerminalRun {
    std::string output;
    int code = -1;
};

// Runs kelvane-fit on a terminal of `columns`; once `resizeTo` is not 0 the
// terminal is narrowed to it after the first progress line.
TerminalRun RunInTerminal(const std::vector<std::string>& args, unsigned short columns, unsigned short resizeTo)
{
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 24;
    termios mode{};
    cfmakeraw(&mode);  // no '\n' to "\r\n": every row break the tool writes is seen as it is
    int master = -1;
    Command command(args);
    const pid_t pid = forkpty(&master, nullptr, &mode, &size);
    if (pid == 0) {
        execv(command.Argv()[0], command.Argv());
        _exit(127);
    }
    TerminalRun run;
    char buffer[4096];
    bool resized = resizeTo == 0;
    while (pid > 0) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // EIO once the tool has ended
        run.output.append(buffer, static_cast<std::size_t>(n));
        if (!resized && run.output.find("it/s") != std::string::npos) {
            size.ws_col = resizeTo;
            ioctl(master, TIOCSWINSZ, &size);
            resized = true;
        }
    }
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.code = WEXITSTATUS(status);
    if (master >= 0)
        close(master);
    return run;
}

struct Row {
    std::string text;
    char end;  // '\r' rewritten in place, '\n' a new row, 0 at the end of the output
};

std::vector<Row> Rows(const std::string& output)
{
    std::vector<Row> rows;
    std::string text;
    for (char c : output) {
        if (c == '\r' || c == '\n') {
            rows.push_back({text, c});
            text.clear();
        } else {
            text += c;
        }
    }
    rows.push_back({text, 0});
    for (Row& r : rows)
        for (std::size_t at; (at = r.text.find("\033[K")) != std::string::npos;)
            r.text.erase(at, 3);
    return rows;
}

class ProgressInTerminal : public ::testing::TestWithParam<int> {};

TEST_P(ProgressInTerminal, OneRowWithinTheWidth)
{
    const int width = GetParam();
    TempDir dir;
    Tool tool(dir.Path());
    WriteFile(dir.File("model.toml"), "[[layer]]\nthickness = 30.0\nsld = 4.0\n[q]\npoints = 30\n");
    ASSERT_EQ(tool.Run({"simulate", dir.File("model.toml").string(), "-o", dir.File("d.dat").string()}).code, 0);
    // narrowed from 200 to 40 while it runs: the line follows the terminal
    const bool resize = width == 200;
    const TerminalRun run = RunInTerminal({dir.File("d.dat").string(), "--boxes", "10", "--film-length", "40", "-n",
                                           "6000", "--out", dir.File("run").string()},
                                          static_cast<unsigned short>(width), resize ? 40 : 0);
    ASSERT_EQ(run.code, 0) << run.output;
    int progressRows = 0, progressRowsEnded = 0;
    bool narrowed = false;
    for (const Row& r : Rows(run.output)) {
        if (r.text.find("it/s") == std::string::npos)
            continue;
        ++progressRows;
        progressRowsEnded += r.end == '\n';
        const std::size_t limit = static_cast<std::size_t>(narrowed ? 40 : width);
        EXPECT_LT(r.text.size(), limit) << "'" << r.text << "'";
        EXPECT_EQ(r.text.find("T "), std::string::npos) << "no temperature for the greedy rule: " << r.text;
        narrowed = narrowed || (resize && r.text.size() < 40);
    }
    EXPECT_GE(progressRows, 2) << run.output;
    EXPECT_EQ(progressRowsEnded, 1) << "one row, rewritten in place, ended once:\n" << run.output;
    if (resize) {
        EXPECT_TRUE(narrowed) << run.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, ProgressInTerminal, ::testing::Values(40, 80, 200));

TEST(ProgressText, CutsWholeFieldsAndShowsTemperatureOnlyWhereItApplies)
{
    fit::ProgressFigures f{9595, 40000, 1.234, 0.0123, 0.0120, 0.05, true};
    const std::string full = fit::ProgressText(f, 412.0, 0);
    EXPECT_EQ(full.find("T 0.05"), std::string::npos);
    EXPECT_NE(full.find("chi2/N 1.234"), std::string::npos);
    f.greedy = false;
    EXPECT_NE(fit::ProgressText(f, 412.0, 0).find("T 0.05"), std::string::npos);
    for (std::size_t width : {5u, 20u, 39u, 79u}) {
        const std::string cut = fit::ProgressText(f, 412.0, width);
        EXPECT_LE(cut.size(), width);
        EXPECT_EQ(full.compare(0, cut.size(), cut), 0) << "a prefix of whole fields: " << cut;
    }
}

TEST(RateWindow, FollowsTheRecentSpeed)
{
    fit::RateWindow rate(5.0);
    rate.Add(0.0, 0);
    rate.Add(10.0, 100);   // slow start: 10 it/s
    rate.Add(15.0, 1100);  // then 200 it/s
    EXPECT_DOUBLE_EQ(rate.Rate(), 200.0);
}

}  // namespace
}  // namespace kelvane::test
