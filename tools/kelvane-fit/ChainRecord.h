#pragma once
// The record of a --sample chain in its run folder, under sampling/: the
// states its finished segments kept, with the library's state files as they
// stood after the last of them. A chain runs in segments, each from a fresh
// Init with a seed of its own, so an interrupted chain that is restored to
// its record and goes on gives the samples it would have given unstopped.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Uncertainty.h"

namespace kelvane::fit {

struct ChainRecord {
    int thin = 0;             // iterations between kept states
    uint64_t seed = 0;        // of the chain's first segment
    double lambda = 0;        // the smoothness prior's
    long long burnIn = 0;     // the fit's iterations before the chain
    std::vector<Sample> samples;
};

// Kept states a segment: its iterations are about the library's checkpoint interval.
int SegmentStates(int thin);
// The seed of segment k: the chain's for k = 0, then as the Python package's
// segments of a run (SplitMix64's finaliser of seed + k * 0x9E3779B97F4A7C15).
uint64_t SegmentSeed(uint64_t seed, int segment);

// One kept state as samples.json and the record hold it, and back.
nlohmann::ordered_json SampleJson(const Sample& s);
Sample SampleFromJson(const nlohmann::ordered_json& j);

// The chain recorded in `folder`, or nothing (with `why` saying what is wrong
// when a record is there but cannot be read).
std::optional<ChainRecord> ReadChainRecord(const std::filesystem::path& folder, std::string& why);
// Copies the library's state files into the record, then writes the record:
// a kill in between leaves the previous record whole.
bool SaveChainRecord(const std::filesystem::path& folder, const ChainRecord& record, std::string& error);
// Puts the recorded state files back in the run folder, and removes a
// replica's file the record does not hold.
bool RestoreChainState(const std::filesystem::path& folder, std::string& error);
void RemoveChainRecord(const std::filesystem::path& folder);

}  // namespace kelvane::fit
