#pragma once
// Reflectivity data files: whitespace-separated columns Q, R, dR and
// optionally dQ, one point a line, '#' comment lines (so the data block of
// an ORSO .ort file reads as it is).

#include <string>
#include <vector>

namespace kelvane::fit {

struct DataSet {
    std::vector<double> q, r, dr, dq;  // dq empty when the file has no fourth column
    std::vector<std::string> header;   // the comment lines, without '#'
    bool orso = false;                 // an .ort file: its dQ is the 1-sigma width
};

// Reads a whole file; false with a message naming it.
bool ReadWholeFile(const std::string& path, std::string& text, std::string& error);

// Reads and checks a data file. On failure answers false with a message
// naming the file and line.
bool ReadDataFile(const std::string& path, DataSet& data, std::string& error);
// The same over text already read, `name` standing for the file in messages.
bool ParseData(const std::string& text, const std::string& name, DataSet& data, std::string& error);

enum class DqKind { Sigma, Fwhm };

// The library smears with a Gaussian whose standard deviation is half the
// dQ it is given; files state one standard deviation or the full width at
// half maximum.
std::vector<double> LibraryDq(const std::vector<double>& dq, DqKind kind);
constexpr double kFwhmPerSigma = 2.3548200450309493;  // 2 sqrt(2 ln 2)

}  // namespace kelvane::fit
