/*
 * Keeps an interrupted sampling chain resumable by pairing its kept samples, in record.json, with
 * a copy of the library's state files. The pair is tied together by the sample count, which names
 * the state folder. Saving copies the state files first, then replaces record.json, then removes
 * the other state folders; reading accepts a record only if the folder for its count exists.
 * Restoring reads the record the same way and copies that folder's files back over those in the
 * run folder.
 */
#include "ChainRecord.h"

#include <algorithm>

#include "DataFile.h"
#include "OutputFile.h"

namespace kelvane::fit {

namespace fs = std::filesystem;

namespace {

constexpr int kCheckpointInterval = 5000;  // the library's
constexpr const char* kFolder = "sampling";
constexpr const char* kRecord = "record.json";
// The library's state files of a fit; the replicas' (pop-replica<r>*.dat) besides.
const char* const kStateFiles[] = {"saved-state.txt", "pop.dat", "pop-background.dat", "BestSASolution.txt",
                                   "BestSASolution-background.txt"};

bool IsStateFile(const std::string& name)
{
    return std::find(std::begin(kStateFiles), std::end(kStateFiles), name) != std::end(kStateFiles) ||
           (name.rfind("pop-replica", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".dat") == 0);
}

std::vector<std::string> StateFilesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    // If the folder cannot be opened, the iterator starts at its end and the list comes back
    // empty, with no error passed on.
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.is_regular_file(ec) && IsStateFile(entry.path().filename().string()))
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Copies through a temporary beside the target, so a reader sees the whole file or the old one.
bool CopyFile(const fs::path& from, const fs::path& to, std::string& error)
{
    std::string bytes;
    // A failed read stops here, so the target keeps its old contents.
    return ReadWholeFile(from.string(), bytes, error) && WriteFileAtomically(to, bytes, error);
}

fs::path StateFolder(const fs::path& folder, std::size_t taken)
{
    // With 40 samples taken this is sampling/state-40. A longer chain gets a folder of its own, so
    // saving it leaves the files of the record still in force alone.
    return folder / kFolder / ("state-" + std::to_string(taken));
}

}  // namespace

// Whole-number division: thin 10 gives 500 states, thin 8000 gives 0, which is raised to 1. A thin
// below 1 counts as 1, which also avoids dividing by zero.
int SegmentStates(int thin) { return std::max(1, kCheckpointInterval / std::max(thin, 1)); }

uint64_t SegmentSeed(uint64_t seed, int segment)
{
    if (segment == 0)
        return seed;
    // The arithmetic is unsigned, so it wraps modulo 2^64 by definition and gives the same seeds
    // on every platform.
    uint64_t x = seed + static_cast<uint64_t>(segment) * 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    // A later segment never gets seed 0; segment 0 passes the chain's seed on as it is, even 0.
    return x ? x : 1;
}

nlohmann::ordered_json SampleJson(const Sample& s)
{
    // The named values sit at the same level as the fixed keys, so their names must differ from
    // those six or one would overwrite the other. A missing scale is written as null, not left
    // out.
    nlohmann::ordered_json one = {{"chi_square", s.chi},
                                  {"roughness", s.roughness},
                                  {"background", s.background},
                                  {"scale", s.scale ? nlohmann::ordered_json(*s.scale) : nlohmann::ordered_json(nullptr)}};
    for (const auto& [name, value] : s.values)
        one[name] = value;
    one["sld"] = s.sld;
    one["r_fit"] = s.fitR;
    return one;
}

Sample SampleFromJson(const nlohmann::ordered_json& j)
{
    // A missing key or a wrong type throws from at() or get(); ReadChainRecord turns that into its
    // message.
    Sample s;
    s.chi = j.at("chi_square").get<double>();
    s.roughness = j.at("roughness").get<double>();
    s.background = j.at("background").get<double>();
    if (!j.at("scale").is_null())
        s.scale = j.at("scale").get<double>();
    s.sld = j.at("sld").get<std::vector<double>>();
    s.fitR = j.at("r_fit").get<std::vector<double>>();
    // the further values, in the order they were written
    for (const auto& [name, value] : j.items())
        if (name != "chi_square" && name != "roughness" && name != "background" && name != "scale" && name != "sld" &&
            name != "r_fit")
            s.values.emplace_back(name, value.get<double>());
    return s;
}

std::optional<ChainRecord> ReadChainRecord(const fs::path& folder, std::string& why)
{
    const fs::path path = folder / kFolder / kRecord;
    std::error_code ec;
    // No record is not an error: `why` stays as the caller passed it, and RestoreChainState relies
    // on that to tell the two cases apart.
    if (!fs::exists(path, ec))
        return std::nullopt;
    std::string text;
    if (!ReadWholeFile(path.string(), text, why))
        return std::nullopt;
    try {
        const nlohmann::ordered_json j = nlohmann::ordered_json::parse(text);
        ChainRecord r;
        r.thin = j.at("thin").get<int>();
        r.seed = j.at("seed").get<uint64_t>();
        r.lambda = j.at("lambda").get<double>();
        r.burnIn = j.at("burn_in").get<long long>();
        for (const auto& one : j.at("samples"))
            r.samples.push_back(SampleFromJson(one));
        // Thrown so that a record without its state folder ends in the same message as a damaged
        // one.
        if (!fs::is_directory(StateFolder(folder, r.samples.size()), ec))
            throw std::runtime_error("its state files are missing");
        return r;
    } catch (const std::exception& e) {
        why = path.string() + " cannot be read (" + e.what() + ")";
        return std::nullopt;
    }
}

bool SaveChainRecord(const fs::path& folder, const ChainRecord& record, std::string& error)
{
    const fs::path state = StateFolder(folder, record.samples.size());
    std::error_code ec;
    fs::create_directories(state, ec);
    if (ec) {
        error = state.string() + ": " + ec.message();
        return false;
    }
    for (const std::string& name : StateFilesIn(folder))
        if (!CopyFile(folder / name, state / name, error))
            return false;
    nlohmann::ordered_json j = {{"program", "kelvane-fit"},   {"thin", record.thin},       {"seed", record.seed},
                                {"lambda", record.lambda},      {"burn_in", record.burnIn},
                                {"samples", nlohmann::ordered_json::array()}};
    for (const Sample& s : record.samples)
        j["samples"].push_back(SampleJson(s));
    // This replacement is the switch: until it succeeds, record.json still names the previous
    // count and so the previous folder, which is why nothing old is deleted earlier.
    if (!WriteFileAtomically(folder / kFolder / kRecord, j.dump() + "\n", error))
        return false;
    // the older records' states are no longer the record's
    for (const auto& entry : fs::directory_iterator(folder / kFolder, ec))
        if (entry.is_directory(ec) && entry.path() != state && entry.path().filename().string().rfind("state-", 0) == 0)
            fs::remove_all(entry.path(), ec);
    // Failures while clearing old folders are not reported, since reading goes by the record's
    // count and the next save tries to clear them again.
    return true;
}

bool RestoreChainState(const fs::path& folder, std::string& error)
{
    std::string why;
    const std::optional<ChainRecord> record = ReadChainRecord(folder, why);
    if (!record) {
        error = why.empty() ? "no chain is recorded" : why;
        return false;
    }
    const fs::path state = StateFolder(folder, record->samples.size());
    const std::vector<std::string> recorded = StateFilesIn(state);
    std::error_code ec;
    // Only names that IsStateFile accepts are candidates for removal, so other files of the run
    // stay.
    for (const std::string& name : StateFilesIn(folder))
        if (std::find(recorded.begin(), recorded.end(), name) == recorded.end())
            fs::remove(folder / name, ec);
    // A failure here can leave some files restored and others not; the record itself is unchanged,
    // so the restore can be repeated.
    for (const std::string& name : recorded)
        if (!CopyFile(state / name, folder / name, error))
            return false;
    return true;
}

void RemoveChainRecord(const fs::path& folder)
{
    std::error_code ec;
    fs::remove_all(folder / kFolder, ec);
}

}  // namespace kelvane::fit
