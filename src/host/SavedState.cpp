/*
 * Turns a list of state files, each with a digest and optional numbers, into text and back. Parse
 * checks the size, the header and the closing line itself and hands each line between them to
 * ParseEntry, which admits only file names that KnownStateFile accepts. Text writes the layout
 * that Parse reads, so the two must change together. Problems come back as a message, and an empty
 * string means success. Find then looks an entry up by name and by a digest from StateDigest.
 */
#include "host/SavedState.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <locale>
#include <map>
#include <sstream>

namespace kelvane {

namespace {

constexpr const char* kHeader = "kelvane saved state 1";
constexpr const char* kEnd = "end";  // a file cut at a line's end still shows
constexpr int kMostReplicaFile = 63;

bool KnownStateFile(const std::string& name)
{
    if (name == "pop.dat" || name == "BestSASolution.txt")
        return true;
    const std::string head = "pop-replica", tail = ".dat";
    // The `<=` leaves at least one character between head and tail, so `digits[0]` below exists:
    // "pop-replica.dat" is refused here, "pop-replica7.dat" goes on, and "pop-replica07.dat" fails
    // later on its leading zero.
    if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
    int r = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), r);
    return ec == std::errc() && end == digits.data() + digits.size() && digits[0] != '0' && r >= 1 &&
           r <= kMostReplicaFile;
}

// Why line `n` is no entry, or empty with `e` holding it.
std::string ParseEntry(const std::string& line, int n, SavedEntry& e)
{
    const std::string at = "line " + std::to_string(n) + ": ";
    std::istringstream in(line);
    in.imbue(std::locale::classic());
    std::string digest;
    if (!(in >> e.file >> digest))
        return at + "not a file name and a digest";
    if (!KnownStateFile(e.file))
        return at + "\"" + e.file.substr(0, 40) + "\" is not a saved state file of a fit";
    // Sixteen hexadecimal digits fill 64 bits exactly, so a digest of the right length cannot
    // overflow.
    const auto [end, ec] = std::from_chars(digest.data(), digest.data() + digest.size(), e.digest, 16);
    if (digest.size() != 16 || ec != std::errc() || end != digest.data() + digest.size())
        return at + "the digest is not 16 hexadecimal digits";
    // Keys may come in any order. A repeated key fails its "not yet set" condition and falls
    // through to the last branch, which refuses it.
    for (std::string key; in >> key;) {
        std::string value;
        if (!(in >> value))
            return at + "\"" + key + "\" has no value";
        if (key == "iterations" && !e.iterations) {
            long long v = -1;
            const auto r = std::from_chars(value.data(), value.data() + value.size(), v);
            if (r.ec != std::errc() || r.ptr != value.data() + value.size() || v < 0)
                return at + "the iteration total is not a whole number of at least 0";
            e.iterations = v;
        } else if (key == "background" && !e.background) {
            std::istringstream number(value);
            number.imbue(std::locale::classic());
            double v = NAN;
            // Text left after the number, as in "2.5x", keeps the stream from its end, so the
            // value is refused.
            if (!(number >> v) || !(number >> std::ws).eof() || !std::isfinite(v))
                return at + "the background is not a finite number";
            e.background = v;
        } else if (key == "sides" && e.sides.empty()) {
            long long count = -1;
            const auto r = std::from_chars(value.data(), value.data() + value.size(), count);
            if (r.ec != std::errc() || r.ptr != value.data() + value.size() || count < 1 || count > 1000000)
                return at + "the count of side values is not a whole number of at least 1";
            // The count is still unproven here; its upper bound keeps a bad line from reserving a
            // huge block.
            e.sides.reserve(static_cast<std::size_t>(count));
            for (long long i = 0; i < count; ++i) {
                double v = NAN;
                // Values come straight from the line's stream. With "sides 2 0.25 0.5 1.02" the
                // surplus 1.02 is read as the next key and refused.
                if (!(in >> v) || !std::isfinite(v))
                    return at + "side value " + std::to_string(i + 1) + " of " + std::to_string(count) +
                           " is missing or not a finite number";
                e.sides.push_back(v);
            }
        } else {
            return at + "\"" + key.substr(0, 40) + "\" is no value of a saved state, or is given twice";
        }
    }
    if (e.file == "pop.dat" && !e.iterations)
        return at + "pop.dat has no iteration total";
    return {};
}

}  // namespace

std::uint64_t StateDigest(const std::string& bytes)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    // `unsigned char` keeps bytes from 0x80 up from being sign-extended into the high bits of the
    // hash.
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

std::string SavedState::Parse(const std::string& text, SavedState& out, std::uintmax_t largest)
{
    // After a failure `out` may still hold the entries read before the bad line, so go by the
    // returned text.
    out.m_entries.clear();
    if (text.size() > largest)
        return "it holds " + std::to_string(text.size()) + " bytes, more than a checkpoint writes";
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kHeader)
        return "line 1 is not \"" + std::string(kHeader) + "\"";
    std::map<std::string, int> perFile;
    bool ended = false;
    for (int n = 2; std::getline(in, line); ++n) {
        if (ended)
            return "line " + std::to_string(n) + " follows the end";
        if (line == kEnd) {
            // getline reaches the end of the stream here only if no newline followed "end".
            if (in.eof())  // "end" closes its line
                return "the last line is cut short";
            ended = true;
            continue;
        }
        SavedEntry e;
        if (std::string why = ParseEntry(line, n, e); !why.empty())
            return why;
        if (++perFile[e.file] > 2)
            return "line " + std::to_string(n) + ": a third entry for " + e.file;
        out.m_entries.push_back(e);
    }
    if (!ended)
        return "it is cut short (no \"end\" line)";
    return {};
}

std::string SavedState::Text() const
{
    std::ostringstream out;
    // Another global locale could write 150000 with digit grouping, which ParseEntry would refuse.
    out.imbue(std::locale::classic());
    // Seventeen significant digits bring a double back unchanged when it is read again.
    out.precision(17);
    out << kHeader << '\n';
    for (const SavedEntry& e : m_entries) {
        char digest[17];
        // Zero padding matters because ParseEntry insists on 16 digits: 0x1f becomes
        // 000000000000001f.
        std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(e.digest));
        out << e.file << ' ' << digest;
        if (e.iterations)
            out << " iterations " << *e.iterations;
        if (e.background)
            out << " background " << *e.background;
        if (!e.sides.empty()) {
            out << " sides " << e.sides.size();
            for (double v : e.sides)
                out << ' ' << v;
        }
        out << '\n';
    }
    out << kEnd << '\n';
    return out.str();
}

const SavedEntry* SavedState::Find(const std::string& file, std::uint64_t digest) const
{
    // The result points into `m_entries`, so a later Add or Parse on this object can invalidate
    // it.
    for (const SavedEntry& e : m_entries)
        if (e.file == file && e.digest == digest)
            return &e;
    return nullptr;
}

}  // namespace kelvane
