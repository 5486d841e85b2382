#pragma once
// Whether a text is a complete saved parameter file of `boxes` boxes: five
// numbers on the first line, then boxes + 2 lines of one number each.
#include <sstream>
#include <string>

namespace kelvane::test {

inline bool CompleteCheckpoint(const std::string& text, int boxes)
{
    std::istringstream in(text);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        int numbers = 0;
        for (double v; fields >> v;)
            ++numbers;
        if (!fields.eof() || numbers != (lines == 0 ? 5 : 1))
            return false;
        ++lines;
    }
    return lines == boxes + 3;
}

}  // namespace kelvane::test
