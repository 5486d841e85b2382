#pragma once
// The header and the data sets of an ORSO text file (.ort): the YAML after
// "# " read with yaml-cpp, the columns' units and error kinds taken from
// it, the data rows split into the file's data sets.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DataFile.h"

namespace kelvane::fit {

struct OrsoSet {
    std::string name;                               // the "# data_set:" identifier, empty for an unnamed first set
    std::vector<std::pair<int, std::string_view>> rows;  // line number, text within the file's
};

struct OrsoLayout {
    double qToInverseAngstrom = 1.0;  // 0.1 for Q in 1/nm
    double drToSigma = 1.0;           // 1 / 2.3548 when the header gives dR as FWHM
    std::optional<DqKind> dqKind;     // the resolution column's kind; none without one
    std::vector<std::string> header;  // the header lines, without '#'
    std::vector<OrsoSet> sets;
};

// False with a message naming the file (and the line where one applies)
// when the header is not YAML or does not describe Q, R, dR [, dQ] columns
// in units this reader knows.
// The rows point into `text`, which must outlive the layout.
bool ReadOrsoLayout(std::string_view text, const std::string& name, OrsoLayout& layout, std::string& error);

}  // namespace kelvane::fit
