/*
 * Shows on stderr how far a fit has come. ProgressLine::Update feeds a time and an iteration count
 * to RateWindow, takes the rate back and has ProgressText build the line, which is redrawn in
 * place on a terminal or printed every few seconds elsewhere. A signal handler only raises a flag
 * on resizing; the next Update that draws measures the width again.
 */
#include "Progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <vector>

namespace kelvane::fit {

namespace {

// Starts at 1 so that the first Update on a terminal measures the width.
volatile std::sig_atomic_t g_resized = 1;
extern "C" void OnResize(int)
{
    g_resized = 1;
}

std::size_t TerminalWidth(int fd)
{
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

std::string Format(const char* format, double a, double b = 0)
{
    char text[64];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

}  // namespace

std::string Duration(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0)
        return "--:--";
    // Rounding comes before the choice of form, so 3599.6 s reads 1:00:00, not 60:00.
    const long s = std::lround(seconds);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%02ld:%02ld", s / 60, s % 60);
    return text;
}

void RateWindow::Add(double time, int done)
{
    // With a 5 s span and a sample each second from 0, adding 7 drops 0 and 1 and leaves 2 at the
    // front. Two samples stay however old, so slow updates still give a rate.
    m_samples.emplace_back(time, done);
    // keep one sample at or before the window's start, so the span is full
    while (m_samples.size() > 2 && m_samples[1].first <= time - m_span)
        m_samples.pop_front();
}

double RateWindow::Rate() const
{
    if (m_samples.size() < 2)
        return 0.0;
    const double dt = m_samples.back().first - m_samples.front().first;
    return dt > 0 ? (m_samples.back().second - m_samples.front().second) / dt : 0.0;
}

std::string ProgressText(const ProgressFigures& f, double rate, std::size_t width)
{
    const double left = rate > 0 ? (f.total - f.done) / rate : NAN;
    std::vector<std::string> fields = {
        std::to_string(f.done) + "/" + std::to_string(f.total) + Format(" (%.0f%%)", 100.0 * f.done / f.total),
        Format("%.0f it/s", rate),
        "left " + Duration(left),
        Format("chi2/N %.4g", f.chi),
        Format("FOM %.4g", f.fom),
        Format("best %.4g", f.best),
    };
    if (!f.greedy)
        fields.push_back(Format("T %.3g", f.temperature));
    std::string line;
    for (const std::string& field : fields) {
        // Two blanks join the fields. The first that does not fit ends the line, even if a later
        // one is shorter.
        const std::size_t grown = line.empty() ? field.size() : line.size() + 2 + field.size();
        if (width != 0 && grown > width) {
            if (line.empty())
                line = field.substr(0, width);
            break;
        }
        line += (line.empty() ? "" : "  ") + field;
    }
    return line;
}

// m_last lies an hour back so that the first update prints at once; it needs m_began, which is
// declared before it.
ProgressLine::ProgressLine(bool quiet)
    : m_quiet(quiet), m_tty(!quiet && isatty(STDERR_FILENO) != 0), m_began(std::chrono::steady_clock::now()),
      m_last(m_began - std::chrono::hours(1))
{
    if (m_tty) {
        struct sigaction action{};
        action.sa_handler = OnResize;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGWINCH, &action, nullptr);
    }
}

ProgressLine::~ProgressLine()
{
    Finish();
    if (m_tty)
        std::signal(SIGWINCH, SIG_DFL);
}

void ProgressLine::Update(const ProgressFigures& figures, bool force)
{
    const auto now = std::chrono::steady_clock::now();
    // Recorded even when nothing is shown, so the rate follows the calls and not the output.
    m_rate.Add(std::chrono::duration<double>(now - m_began).count(), figures.done);
    if (m_quiet || !(m_tty || force || now - m_last >= std::chrono::seconds(5)))
        return;
    m_last = now;
    if (!m_tty) {
        std::cerr << ProgressText(figures, m_rate.Rate(), 0) << '\n' << std::flush;
        return;
    }
    if (g_resized) {
        // Cleared before measuring, so a resize in between is seen next time.
        g_resized = 0;
        m_width = TerminalWidth(STDERR_FILENO);
    }
    // one column short of the width: a terminal that wraps at its last
    // column would otherwise start a new row
    const std::size_t width = m_width > 1 ? m_width - 1 : 1;
    // The escape sequence wipes what a longer earlier line left behind.
    std::cerr << '\r' << ProgressText(figures, m_rate.Rate(), width) << "\033[K" << std::flush;
    m_open = true;
}

void ProgressLine::Finish()
{
    if (m_open)
        std::cerr << '\n' << std::flush;
    m_open = false;
}

}  // namespace kelvane::fit
