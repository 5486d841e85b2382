/*
 * Splits an ORSO text file into its YAML header and its data rows, and reads from the header how
 * the columns are to be scaled. ReadOrsoLayout walks the lines once: '#' lines before the first
 * data row are gathered as YAML, later ones matter only when they open a new set, and the
 * remaining non-blank lines are rows of the current set. After the walk, Columns checks the parsed
 * header and fills in units and error kinds, with Kind judging the error columns. Both leave their
 * complaint in `what`, which the caller completes.
 */
#include "OrsoFile.h"

#include <sstream>

#include <yaml-cpp/yaml.h>

namespace kelvane::fit {

namespace {

std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Scalar(const YAML::Node& map, const char* key)
{
    // On a const node a missing key gives an undefined node and adds nothing to the map, so absent
    // and non-scalar values both come back empty.
    const YAML::Node v = map[key];
    return v && v.IsScalar() ? v.as<std::string>() : std::string();
}

// The column's value_is: sigma unless it says FWHM.
bool Kind(const YAML::Node& column, DqKind& kind, std::string& what)
{
    const std::string v = Lower(Scalar(column, "value_is"));
    if (v.empty() || v == "sigma")
        kind = DqKind::Sigma;
    else if (v == "fwhm")
        kind = DqKind::Fwhm;
    else {
        what = "value_is '" + Scalar(column, "value_is") + "' (this reader knows sigma and FWHM)";
        return false;
    }
    const std::string distribution = Lower(Scalar(column, "distribution"));
    if (!distribution.empty() && distribution != "gaussian") {
        what = "a " + distribution + " distribution (this reader knows gaussian)";
        return false;
    }
    return true;
}

bool Columns(const YAML::Node& root, OrsoLayout& layout, std::string& what)
{
    const YAML::Node columns = root.IsMap() ? root["columns"] : YAML::Node();
    if (!columns || !columns.IsSequence() || columns.size() < 3) {
        what = "the header describes no columns Q, R and dR ('columns:' with at least three entries)";
        return false;
    }
    // Scalar looks keys up by name, which needs a map, so each column is checked before any is
    // read.
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (!columns[i].IsMap()) {
            what = "column " + std::to_string(i + 1) + " of the header is not a map of keys";
            return false;
        }
    // A Q of 2 in 1/nm is 0.2 in 1/angstrom, hence the factor 0.1. The unit is required, since a
    // wrong guess would be off tenfold.
    const std::string qUnit = Lower(Scalar(columns[0], "unit"));
    if (qUnit == "1/angstrom" || qUnit == "1/a" || qUnit == "angstrom**-1")
        layout.qToInverseAngstrom = 1.0;
    else if (qUnit == "1/nm" || qUnit == "nm**-1")
        layout.qToInverseAngstrom = 0.1;
    else {
        what = "the Q column's unit is " + (qUnit.empty() ? std::string("not given") : "'" + qUnit + "'") +
               " (this reader knows 1/angstrom and 1/nm)";
        return false;
    }
    const std::string rUnit = Scalar(columns[1], "unit");
    if (!rUnit.empty() && rUnit != "1" && Lower(rUnit) != "none") {
        what = "the R column's unit is '" + rUnit + "'; reflectivity has none";
        return false;
    }
    DqKind drKind;
    if (!Kind(columns[2], drKind, what)) {
        what = "the dR column states " + what;
        return false;
    }
    layout.drToSigma = drKind == DqKind::Fwhm ? 1.0 / kFwhmPerSigma : 1.0;
    if (columns.size() >= 4) {
        DqKind dqKind;
        if (!Kind(columns[3], dqKind, what)) {
            what = "the dQ column states " + what;
            return false;
        }
        layout.dqKind = dqKind;
    }
    return true;
}

// A later data set starts at a top-level "data_set:" line.
bool StartsSet(const std::string& yamlLine, std::string& name)
{
    // The key must open the line, so an indented data_set within other metadata does not count.
    // "data_set: spin_down" gives "spin_down"; with nothing after the colon the name is empty.
    if (yamlLine.compare(0, 9, "data_set:") != 0)
        return false;
    name = yamlLine.substr(9);
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    return true;
}

}  // namespace

bool ReadOrsoLayout(std::string_view text, const std::string& name, OrsoLayout& layout, std::string& error)
{
    layout = OrsoLayout{};
    std::string yaml;
    int lineNo = 0, yamlFirstLine = 0;
    for (std::string_view line; NextLine(text, line);) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos)
            continue;
        if (line[first] != '#') {
            // The first row closes the header: from here on `sets` is not empty, and '#' lines no
            // longer reach the YAML.
            if (layout.sets.empty())
                layout.sets.push_back({"", {}});
            layout.sets.back().rows.emplace_back(lineNo, line.substr(first));
            continue;
        }
        // "# " wraps the YAML; the first line and other "# #" lines are comments within it
        std::string content(line.substr(first + 1));
        // Only one space goes, since any further ones are YAML indentation.
        if (!content.empty() && content[0] == ' ')
            content.erase(0, 1);
        std::string setName;
        if (layout.sets.empty()) {
            if (yaml.empty())
                yamlFirstLine = lineNo;
            yaml += content + "\n";
            layout.header.emplace_back(line.substr(first + 1));
        } else if (StartsSet(content, setName)) {
            layout.sets.push_back({setName, {}});
        }
        // the other lines of a later set may override metadata, but never the columns
    }
    YAML::Node root;
    try {
        root = YAML::Load(yaml);
    } catch (const YAML::Exception& e) {
        error = name + ":" + std::to_string(yamlFirstLine + e.mark.line) + ": the ORSO header is not valid YAML: " +
                e.msg;
        return false;
    }
    std::string what;
    if (!Columns(root, layout, what)) {
        error = name + ": " + what;
        return false;
    }
    // A header without rows still gets one set, so that sets[0] exists for the name below.
    if (layout.sets.empty())
        layout.sets.push_back({"", {}});
    layout.sets[0].name = Scalar(root, "data_set");
    return true;
}

}  // namespace kelvane::fit
