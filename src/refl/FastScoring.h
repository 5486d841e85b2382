#pragma once
// Scoring of a trial profile from kept products of interface matrices: the
// textbook recursion in double precision, written as 2 x 2 matrices of
// blocks of interfaces, with the prefix and suffix products over the accepted
// (master) profile kept per angle. A trial recomputes only the blocks whose
// slices differ from the master's (compared exactly, so the result is that of
// the trial profile itself) and joins them to the kept products; accepting it
// updates the blocks and the products that depend on them.
//
// Everything is allocated in Setup; trials and commits allocate nothing, and
// each group of angles is computed on its own, so results do not depend on
// the thread count.

#include <cstddef>
#include <cstdint>

#include "common/AlignedArray.h"
#include "profile/EDP.h"

namespace kelvane {

struct LaneKernels;

class FastScoring {
public:
    // Memory of the kept products is held below this by the choice of block size.
    static constexpr std::size_t kMemoryBudget = std::size_t{24} << 20;
    // Commits between full rebuilds of the kept products.
    static constexpr int kRebuildInterval = 4096;

    // For S slices and the K angles s, s2 (kept by pointer: the caller's
    // arrays, unchanged for the fit's life). False when memory cannot be had
    // or the profile has fewer than two slices.
    bool Setup(int slices, const double* s, const double* s2, int K, double k0);
    void SetThreadCount(int threads) { m_threadCount = threads < 1 ? 1 : threads; }

    // Reflectivity of the profile at the K angles into R. False when some
    // value is not finite (R is then to be computed otherwise).
    bool Trial(const ProfilePoint* kernelProfile, double dz, double* R);
    // The last trial's profile becomes the master.
    void Commit();

    int Slices() const { return m_slices; }
    int BlockSize() const { return m_blockSize; }
    int BlockCount() const { return m_blockCount; }
    std::size_t Bytes() const;
    // Blocks the last trial recomputed, for tests and benchmarks.
    int LastTrialBlocks() const { return m_b2 >= m_b1 ? m_b2 - m_b1 + 1 : 0; }

private:
    void RunGroups(bool rebuild, double* R);

    const LaneKernels* m_lanes = nullptr;
    const double* m_s = nullptr;
    const double* m_s2 = nullptr;
    int m_angles = 0;
    int m_slices = 0;
    double m_k0 = 0.0;
    double m_dz = 0.0;
    int m_blockSize = 0;
    int m_blockCount = 0;
    std::size_t m_groupDoubles = 0;
    int m_threadCount = 1;
    AlignedArray<double, 64> m_store;
    AlignedArray<ProfilePoint, 64> m_master;
    AlignedArray<ProfilePoint, 64> m_trial;
    bool m_haveMaster = false;
    bool m_trialFinite = false;
    int m_b1 = 0, m_b2 = -1;
    int m_commits = 0;
};

}  // namespace kelvane
