#pragma once
// The live progress line of a fit: one terminal row rewritten in place and
// cut to the terminal's width, or a plain line now and then when stderr is
// not a terminal.

#include <chrono>
#include <deque>
#include <string>
#include <utility>

namespace kelvane::fit {

struct ProgressFigures {
    int done = 0, total = 0;  // iterations of this run
    double chi = 0, fom = 0, best = 0, temperature = 0;
    bool greedy = true;  // no temperature applies
};

// Iterations per second over the last few seconds, so that the time left
// follows the current speed rather than the start-up's.
class RateWindow {
public:
    explicit RateWindow(double seconds = 5.0) : m_span(seconds) {}
    void Add(double time, int done);
    double Rate() const;  // 0 until two samples are apart in time

private:
    double m_span;
    std::deque<std::pair<double, int>> m_samples;
};

// The line's text, fields left out from the right until it fits in `width`
// columns (0: no limit).
std::string ProgressText(const ProgressFigures& figures, double rate, std::size_t width);

std::string Duration(double seconds);

class ProgressLine {
public:
    explicit ProgressLine(bool quiet);
    ~ProgressLine();
    // Shows the figures when due (always when `force`).
    void Update(const ProgressFigures& figures, bool force);
    // Ends the row of the live line.
    void Finish();

private:
    bool m_quiet, m_tty;
    std::size_t m_width = 80;
    bool m_open = false;
    std::chrono::steady_clock::time_point m_began, m_last;
    RateWindow m_rate;
};

}  // namespace kelvane::fit
