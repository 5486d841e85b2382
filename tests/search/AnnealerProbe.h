#pragma once
// Test access to the annealer's scores and counters.
#include <cstddef>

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

}  // namespace kelvane
