/*
 * Scores a trial profile by recomputing just the blocks of interfaces it changes and joining them
 * to products kept for the master profile. Setup sizes the blocks and allocates the store, and has
 * to succeed before any other step. Trial finds the changed block range and leaves it in m_b1 and
 * m_b2, where Commit picks it up to refresh the kept products. Both go through RunGroups, which
 * spreads the angle groups over threads.
 */
#include "refl/FastScoring.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "common/Threads.h"
#include "common/simd/Isa.h"
#include "refl/LaneKernels.h"

namespace kelvane {

namespace {

// Per lane, a group holds nb block matrices, nb + 1 prefix matrices (8 doubles each) and nb + 1
// suffix columns (4 doubles each). With 2 blocks and 4 lanes that is (16 + 24 + 12) * 4 = 208
// doubles.
std::size_t GroupDoubles(int blockCount, int lanes)
{
    const std::size_t nb = static_cast<std::size_t>(blockCount);
    return (8 * nb + 8 * (nb + 1) + 4 * (nb + 1)) * static_cast<std::size_t>(lanes);
}

}  // namespace

bool FastScoring::Setup(int slices, const double* s, const double* s2, int K, double k0)
{
    m_store.Release();
    m_haveMaster = false;
    m_commits = 0;
    if (slices < 2 || K < 1)
        return false;
    m_lanes = &ActiveLaneKernels();
    m_s = s;
    m_s2 = s2;
    m_angles = K;
    m_slices = slices;
    m_k0 = k0;
    const int lanes = m_lanes->lanes;
    const std::size_t groups = (static_cast<std::size_t>(K) + lanes - 1) / lanes;
    const int interfaces = slices - 1;
    // The smallest block that keeps the products within the budget: a trial
    // recomputes whole blocks, so smaller ones cost less per move.
    int B = 32;
    for (;;) {
        const int nb = (interfaces + B - 1) / B;
        // A single block is accepted even over the budget, which guarantees that the loop ends.
        if (nb == 1 || groups * GroupDoubles(nb, lanes) * sizeof(double) <= kMemoryBudget)
            break;
        B += 16;
    }
    m_blockSize = B;
    m_blockCount = (interfaces + B - 1) / B;
    m_groupDoubles = GroupDoubles(m_blockCount, lanes);
    if (!m_store.Allocate(groups * m_groupDoubles) || !m_master.Allocate(slices) || !m_trial.Allocate(slices)) {
        m_store.Release();
        return false;
    }
    return true;
}

std::size_t FastScoring::Bytes() const
{
    return m_store.size() * sizeof(double) + (m_master.size() + m_trial.size()) * sizeof(ProfilePoint);
}

void FastScoring::RunGroups(bool rebuild, double* R)
{
    const ProfilePoint* profile = rebuild ? m_master.data() : m_trial.data();
    const LaneProfile p = MakeLaneProfile(reinterpret_cast<const double*>(profile), m_slices, m_dz, m_k0);
    const LaneKernels& lanes = *m_lanes;
    const LaneGroups groups{0, m_angles, lanes.lanes};
    const int count = groups.Count();
    const int nb = m_blockCount;
    const int b1 = m_b1, b2 = m_b2;
    // a box move recomputes a block or two: its work, not the profile's, sizes the team
    const double work = (static_cast<double>(b2 - b1 + 1) * m_blockSize + nb) * m_angles;
    const int team = TeamForWork(work, m_threadCount);

#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
    // Each group writes its own stretch of the store and of R, so the threads need no locking.
    for (int g = 0; g < count; ++g) {
        const int first = groups.First(g);
        double* base = m_store.data() + static_cast<std::size_t>(g) * m_groupDoubles;
        const std::size_t matrices = 8 * static_cast<std::size_t>(lanes.lanes);
        const FastGroup fg{m_s + first,
                           m_s2 + first,
                           groups.Size(g),
                           base,
                           base + nb * matrices,
                           base + (2 * nb + 1) * matrices,
                           nb,
                           m_blockSize};
        if (rebuild)
            lanes.fastRebuild(p, fg, b1, b2);
        else
            lanes.fastTrial(p, fg, b1, b2, R + first);
    }
}

bool FastScoring::Trial(const ProfilePoint* kernelProfile, double dz, double* R)
{
    const int S = m_slices;
    const int nb = m_blockCount;
    std::memcpy(m_trial.data(), kernelProfile, sizeof(ProfilePoint) * S);
    auto differs = [&](int j) {
        return m_trial[j].re != m_master[j].re || m_trial[j].im != m_master[j].im;
    };
    // Before the first commit the store holds nothing usable; over the full range the trial walks
    // from substrate to superphase without reading it.
    if (!m_haveMaster || dz != m_dz || differs(0)) {
        // The superphase enters every wave vector.
        m_b1 = 0;
        m_b2 = nb - 1;
    } else {
        int lo = 1;
        while (lo < S && !differs(lo))
            ++lo;
        if (lo == S) {
            // An empty range: the trial then reads R from the full prefix product alone.
            m_b1 = nb;
            m_b2 = nb - 1;
        } else {
            int hi = S - 1;
            // Needs no lower bound, since slice lo is known to differ.
            while (!differs(hi))
                --hi;
            // Interface j joins slices j and j + 1.
            m_b1 = (lo - 1) / m_blockSize;
            // Slice hi also touches interface hi, except the last slice, hence the cap at S - 2.
            // With blocks of 32, changed slices 32 to 40 give blocks 0 to 1, as interface 31
            // touches slice 32.
            m_b2 = std::min(hi, S - 2) / m_blockSize;
        }
    }
    m_dz = dz;
    RunGroups(false, R);
    m_trialFinite = std::all_of(R, R + m_angles, [](double r) { return std::isfinite(r); });
    return m_trialFinite;
}

void FastScoring::Commit()
{
    // The old master left in m_trial is overwritten by the next Trial.
    std::swap(m_master, m_trial);
    ++m_commits;
    if (!m_haveMaster || !m_trialFinite || m_commits % kRebuildInterval == 0) {
        m_b1 = 0;
        m_b2 = m_blockCount - 1;
    }
    m_haveMaster = true;
    if (m_b1 <= m_b2)
        RunGroups(true, nullptr);
}

}  // namespace kelvane
