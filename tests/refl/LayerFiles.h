#pragma once
// Reads the published reference layer and curve files of tests/data.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kelvane::test {

inline std::string SharedData(const std::string& relative)
{
    return std::string(KELVANE_TEST_DATA) + "/" + relative;
}

// Whitespace-separated numeric rows; an unreadable file gives no rows.
inline std::vector<std::vector<double>> ReadRows(const std::string& path)
{
    std::vector<std::vector<double>> rows;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<double> row;
        double v;
        while (fields >> v)
            row.push_back(v);
        if (!row.empty())
            rows.push_back(row);
    }
    return rows;
}

}  // namespace kelvane::test
