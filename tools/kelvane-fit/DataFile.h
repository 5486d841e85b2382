#pragma once
// Reflectivity data files. Two kinds, told apart by their content:
//  - plain columns Q R dR [dQ], separated by whitespace or semicolons (or
//    commas on a line with neither), one point a line, '#'
//    comment lines; Q in 1/Å, dQ the FWHM unless the user says otherwise;
//  - ORSO text files (first line "# # ORSO reflectivity data file"): a YAML
//    header after "# " that states the columns' units and the kind of the
//    resolution column, then one or more data sets, each after a
//    "# data_set:" line. Q and dQ in 1/nm are converted to 1/Å.
// python/kelvane/_data.py reads by the same rules; both are tested on the
// files of tests/data/readers/.

#include <optional>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::fit {

enum class DqKind { Sigma, Fwhm };

struct DataSet {
    std::vector<double> q, r, dr, dq;  // Q in 1/Å, dR one standard deviation; dq empty without a dQ column
    std::vector<std::string> header;   // the comment lines, without '#'
    bool orso = false;
    // the dQ kind the file itself states (ORSO), or none for a plain file
    std::optional<DqKind> statedDqKind;
    int dataSetCount = 1;
    std::string dataSetName;  // the chosen set's "# data_set:" identifier, if any
    // points with R <= 0, left out (a reflectivity curve has none; background-
    // subtracted data do at high Q), and the file's line of the first
    int droppedPoints = 0, firstDroppedLine = 0;
    int extraColumns = 0;  // columns past the fourth, ignored
};

struct ReadOptions {
    int dataSet = -1;  // the ORSO data set to read, from 0; -1: the only one (or the first)
};

// Reads a whole file; false with a message naming it.
bool ReadWholeFile(const std::string& path, std::string& text, std::string& error);

// The data lines of a file up to its first comment line after them (a
// later ORSO data set, a tail), read in small blocks without parsing: at
// least the points of a plain file or of an ORSO file's first set, unless
// points with R <= 0 are left out. 0 for a file that cannot be read.
std::size_t CountDataLines(const std::string& path);

// Splits off the next line of `rest` (as std::getline does: without its
// '\n', a last line without one included); false when none is left.
inline bool NextLine(std::string_view& rest, std::string_view& line)
{
    if (rest.empty())
        return false;
    const std::size_t end = rest.find('\n');
    line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return true;
}

// Reads and checks a data file. On failure answers false with a message
// naming the file and line.
bool ReadDataFile(const std::string& path, DataSet& data, std::string& error, const ReadOptions& options = {});
// The same over text already read, `name` standing for the file in messages.
bool ParseData(const std::string& text, const std::string& name, DataSet& data, std::string& error,
               const ReadOptions& options = {});

// The one rule for the dQ column's kind: what the file states; otherwise
// the user's choice; otherwise FWHM, as reduced files of most instruments
// give it. A user's choice against the file's statement is refused.
bool DecideDqKind(const DataSet& data, std::optional<DqKind> user, DqKind& kind, std::string& error);
const char* DqKindName(DqKind kind);

// The library smears with a Gaussian whose standard deviation is half the
// dQ it is given; files state one standard deviation or the full width at
// half maximum.
std::vector<double> LibraryDq(const std::vector<double>& dq, DqKind kind);
// The data's dQ column as the library takes it, by the one rule of its kind
// (empty without a column); false with DecideDqKind's message.
bool LibraryDqOf(const DataSet& data, std::optional<DqKind> user, DqKind& kind, std::vector<double>& dq,
                 std::string& error);
constexpr double kFwhmPerSigma = 2.3548200450309493;  // 2 sqrt(2 ln 2)

}  // namespace kelvane::fit
