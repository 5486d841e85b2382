#pragma once
// saved-state.txt: what a checkpoint saves beside its state files (pop.dat,
// BestSASolution.txt, the replicas' files), whose format stays as hosts
// read it. Each state file is paired with its values by a digest of its
// bytes. A checkpoint writes this file first, with both the entry of every
// file as it stands on disk and the entry of the text about to replace it,
// and only then replaces the state files one by one: a kill anywhere leaves
// each file matching one of its entries, so no state is ever resumed with
// another state's background or iteration total.
//
//   kelvane saved state 1
//   pop.dat 89ab0123cdef4567 iterations 150000 background 2.5e-07
//   pop.dat 0123456789abcdef iterations 145000 background 2.4e-07
//   BestSASolution.txt 76543210fedcba98 background 2.3e-07
//   (a fit with side values adds "sides 3 0.25 0.5 1.02")

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

struct SavedEntry {
    std::string file;  // the state file's name in the run folder
    std::uint64_t digest = 0;
    std::optional<long long> iterations;  // the folder's total, with pop.dat
    std::optional<double> background;     // with a fitted background
    // The solvent fractions and further measurements' scales and backgrounds
    // of a fit that has them ("sides", their count, the values).
    std::vector<double> sides;
};

// 64-bit FNV-1a of a state file's bytes: it pairs, it does not authenticate.
std::uint64_t StateDigest(const std::string& bytes);

class SavedState {
public:
    static constexpr const wchar_t* kFileName = L"saved-state.txt";
    // Two entries for each of at most 66 files, at well under 120 bytes each,
    // and 25 bytes for each side value they hold.
    static constexpr std::uintmax_t kLargestFile = 16384;
    static std::uintmax_t LargestFile(int sides) { return kLargestFile + std::uintmax_t{132 * 25} * sides; }

    // Why `text` is no saved state of ours, or empty with `out` holding it.
    static std::string Parse(const std::string& text, SavedState& out, std::uintmax_t largest = kLargestFile);
    std::string Text() const;

    // The entry pairing `file` with these bytes, or null.
    const SavedEntry* Find(const std::string& file, std::uint64_t digest) const;
    void Add(const SavedEntry& entry) { m_entries.push_back(entry); }
    bool Empty() const { return m_entries.empty(); }

private:
    std::vector<SavedEntry> m_entries;
};

}  // namespace kelvane
