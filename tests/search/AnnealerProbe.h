#pragma once
// Test access to the annealer's scores and counters.
#include <cstddef>
#include <deque>
#include <functional>

#include <gtest/gtest.h>

#include "search/Annealer.h"

namespace kelvane {

class AnnealerProbe {
public:
    static void SetBest(CAnnealer& a, double best) { a.SetBest(best); }
    static void SetCurrent(CAnnealer& a, double current) { a.m_currentScore = current; }
    static int PoorTried(const CAnnealer& a) { return a.m_poorTried; }
    static int PoorAccepted(const CAnnealer& a) { return a.m_poorAccepted; }
    static std::size_t WindowSize(const CAnnealer& a) { return a.m_history.size(); }
};

// A draw source that hands out the scripted draws in order and fails the
// test on a draw the script did not foresee.
inline std::function<int()> ScriptedDraws(std::deque<int>& draws)
{
    return [&draws] {
        if (draws.empty()) {
            ADD_FAILURE() << "a draw that the script did not foresee";
            return 0;
        }
        const int r = draws.front();
        draws.pop_front();
        return r;
    };
}

}  // namespace kelvane
