#include "DataFile.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

namespace kelvane::fit {

namespace {

bool EndsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Splits a line into numbers, locale-independent; false at the first field
// that is not a number.
bool Numbers(const std::string& line, std::vector<double>& out, std::string& bad)
{
    out.clear();
    const char* p = line.data();
    const char* end = p + line.size();
    while (true) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r'))
            ++p;
        if (p >= end)
            return true;
        const char* start = p;
        while (p < end && *p != ' ' && *p != '\t' && *p != '\r')
            ++p;
        double v;
        const char* first = *start == '+' ? start + 1 : start;
        const auto [ptr, ec] = std::from_chars(first, p, v);
        if (ec != std::errc() || ptr != p) {
            bad.assign(start, p);
            return false;
        }
        out.push_back(v);
    }
}

}  // namespace

bool ParseData(const std::string& text, const std::string& name, DataSet& data, std::string& error)
{
    data = DataSet{};
    data.orso = EndsWith(name, ".ort");
    std::istringstream in(text);
    std::string line;
    std::vector<double> row;
    std::size_t columns = 0;
    int lineNo = 0;
    static const char* names[] = {"Q", "R", "dR", "dQ"};
    auto fail = [&](const std::string& what) {
        error = name + ":" + std::to_string(lineNo) + ": " + what;
        return false;
    };
    while (std::getline(in, line)) {
        ++lineNo;
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos)
            continue;
        if (line[first] == '#') {
            data.header.push_back(line.substr(first + 1));
            continue;
        }
        std::string bad;
        if (!Numbers(line, row, bad))
            return fail("'" + bad + "' is not a number");
        if (row.size() < 3)
            return fail("a point needs the columns Q, R and dR; this line has " + std::to_string(row.size()));
        const std::size_t used = std::min<std::size_t>(row.size(), 4);
        if (columns == 0)
            columns = used;
        else if (used != columns)
            return fail("this line has " + std::to_string(used) + " columns, the lines before it " +
                        std::to_string(columns));
        for (std::size_t c = 0; c < used; ++c)
            if (!std::isfinite(row[c]))
                return fail(std::string(names[c]) + " is not a finite number");
        const double q = row[0], r = row[1], dr = row[2];
        if (q < 0.0)
            return fail("Q is negative");
        if (!data.q.empty() && q < data.q.back())
            return fail("Q decreases (the points must be in ascending Q)");
        if (r <= 0.0)
            return fail("R is " + std::to_string(r) + "; a point with R <= 0 cannot be fitted (remove or cut it)");
        if (dr <= 0.0)
            return fail("dR is " + std::to_string(dr) + "; every point needs an error above 0");
        if (used == 4 && row[3] < 0.0)
            return fail("dQ is negative");
        data.q.push_back(q);
        data.r.push_back(r);
        data.dr.push_back(dr);
        if (used == 4)
            data.dq.push_back(row[3]);
    }
    if (data.q.size() < 2) {
        error = name + ": " + std::to_string(data.q.size()) + " data points; at least 2 are needed";
        return false;
    }
    if (!(data.q.back() > data.q.front())) {
        error = name + ": the Q values span no range";
        return false;
    }
    return true;
}

bool ReadWholeFile(const std::string& path, std::string& text, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be opened";
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        error = path + ": cannot be read";
        return false;
    }
    text = content.str();
    return true;
}

bool ReadDataFile(const std::string& path, DataSet& data, std::string& error)
{
    std::string text;
    return ReadWholeFile(path, text, error) && ParseData(text, path, data, error);
}

std::vector<double> LibraryDq(const std::vector<double>& dq, DqKind kind)
{
    std::vector<double> out(dq.size());
    const double perSigma = 2.0;  // library dQ = 2 sigma
    for (std::size_t i = 0; i < dq.size(); ++i)
        out[i] = perSigma * (kind == DqKind::Sigma ? dq[i] : dq[i] / kFwhmPerSigma);
    return out;
}

}  // namespace kelvane::fit
