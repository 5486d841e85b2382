/*
 * Turns the text of a reflectivity file into a checked DataSet and converts its dQ column to the
 * library's convention. ParseData clears the DataSet, looks at the first line that is not blank
 * and hands the text to the ORSO or the plain parser. Both split each line with Numbers and pass
 * it to Rows, which checks and appends point by point; its Finish then judges the set as a whole.
 * The dQ column keeps the file's kind, sigma or FWHM, until LibraryDqOf converts it.
 * CountDataLines works apart from all this and only scans characters.
 */
#include "DataFile.h"
#include "OrsoFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <locale>
#include <regex>
#include <sstream>

namespace kelvane::fit {

namespace {

// Columns are separated by whitespace or semicolons; a comma separates
// only on a line with neither (a spreadsheet's "Q,R,dR"), so that decimal
// commas ("0,01 1 0,1") are refused rather than split into other numbers.
bool Numbers(std::string_view line, std::vector<double>& out, std::string& bad)
{
    out.clear();
    // "0.01,1,0.1" has no blank and splits into three numbers; "0.01, 1, 0.1" has blanks, so its
    // first token is "0.01," and is refused.
    const bool commas = line.find_first_of(" \t;") == std::string::npos;
    auto separates = [commas](char c) { return c == ' ' || c == '\t' || c == '\r' || c == ';' || (commas && c == ','); };
    const char* p = line.data();
    const char* end = p + line.size();
    while (true) {
        // A run of separators counts as one, so aligned columns with several blanks between them
        // read correctly.
        while (p < end && separates(*p))
            ++p;
        if (p >= end)
            return true;
        const char* start = p;
        while (p < end && !separates(*p))
            ++p;
        double v;
        // std::from_chars takes a minus sign but no plus, so a leading plus is stepped over. It
        // ignores the locale, and it reads "nan" and "inf", which are left for Rows to judge.
        const char* first = *start == '+' ? start + 1 : start;
        const auto [ptr, ec] = std::from_chars(first, p, v);
        // The whole token must be used up: "1.5x" stops early at the x and is refused, as is a
        // number outside the range of a double.
        if (ec != std::errc() || ptr != p) {
            bad.assign(start, p);
            return false;
        }
        out.push_back(v);
    }
}

// One point's row: the first four columns, checked as the library would
// refuse them, but with the file's line in the message.
class Rows {
public:
    explicit Rows(DataSet& data) : m_data(data) {}

    // false with `what` when the row cannot be a point of the fit; a point
    // with R <= 0 (background-subtracted data) is left out and counted
    bool Add(const std::vector<double>& row, int line, std::string& what)
    {
        static const char* names[] = {"Q", "R", "dR", "dQ"};
        if (row.size() < 3) {
            what = "a point needs the columns Q, R and dR; this line has " + std::to_string(row.size());
            return false;
        }
        // Only the first four columns are compared between lines, so a line of four and one of six
        // both count as four; the six make extraColumns 2.
        const std::size_t used = std::min<std::size_t>(row.size(), 4);
        m_data.extraColumns = std::max(m_data.extraColumns, static_cast<int>(row.size() - used));
        if (m_columns == 0)
            m_columns = used;
        else if (used != m_columns) {
            what = "this line has " + std::to_string(used) + " columns, the lines before it " +
                   std::to_string(m_columns);
            return false;
        }
        // A nan is let through in dQ alone, where it stands for an unknown resolution; an infinite
        // dQ is refused.
        for (std::size_t c = 0; c < used; ++c)
            if (!std::isfinite(row[c]) && !(c == 3 && std::isnan(row[c]))) {
                what = std::string(names[c]) + " is not a finite number";
                return false;
            }
        // The caller must pass `what` empty, because after these tests a non-empty `what` is what
        // marks the row as refused. Q is compared with the last point kept, and equal values pass.
        // A nan in dQ passes the negative test, since comparisons with nan are false.
        const double q = row[0], r = row[1], dr = row[2];
        if (q < 0.0)
            what = "Q is negative";
        else if (!m_data.q.empty() && q < m_data.q.back())
            what = "Q decreases (the points must be in ascending Q)";
        else if (dr <= 0.0)
            what = "dR is " + Text(dr) + "; every point needs an error above 0";
        else if (used == 4 && row[3] < 0.0)
            what = "dQ is negative";
        else if (used == 4 && !m_data.dq.empty() && std::isnan(row[3]) != std::isnan(m_data.dq.back()))
            what = "dQ is not a number (nan) on some lines only";
        if (!what.empty())
            return false;
        // Reached only after the checks above, so a row with R <= 0 must still be well formed to
        // be left out quietly.
        if (r <= 0.0) {
            if (m_data.droppedPoints++ == 0)
                m_data.firstDroppedLine = line;
            return true;
        }
        m_data.q.push_back(q);
        m_data.r.push_back(r);
        m_data.dr.push_back(dr);
        if (used == 4)
            m_data.dq.push_back(row[3]);
        return true;
    }

    // false with a message when the rows cannot make a fit
    bool Finish(const std::string& name, std::string& error)
    {
        // Add allows nan on all kept points or on none, so the first one speaks for the column.
        // Clearing it makes the set look like one without dQ.
        if (!m_data.dq.empty() && std::isnan(m_data.dq.front()))
            m_data.dq.clear();  // ORSO's "unknown" resolution
        // Counts the points kept, so a file of many rows fails here if nearly all have R <= 0.
        if (m_data.q.size() < 2) {
            error = name + ": " + std::to_string(m_data.q.size()) + " data points; at least 2 are needed";
            return false;
        }
        // Q never decreases, so equal ends mean that every point has the same Q.
        if (!(m_data.q.back() > m_data.q.front())) {
            error = name + ": the Q values span no range";
            return false;
        }
        return true;
    }

private:
    static std::string Text(double v)
    {
        // The classic locale keeps the decimal point in messages whatever the program's global
        // locale is.
        std::ostringstream out;
        out.imbue(std::locale::classic());
        out << v;
        return out.str();
    }

    // Held by reference and filled in place, so the DataSet must outlive this object, and a
    // refused file leaves it partly filled.
    DataSet& m_data;
    // 0 until the first row with at least three columns; that row then fixes the count, 3 or 4,
    // for the rest.
    std::size_t m_columns = 0;
};

std::string_view Trimmed(std::string_view line)
{
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

bool IsOrso(std::string_view text)
{
    for (std::string_view line; NextLine(text, line);) {
        const std::string_view t = Trimmed(line);
        if (t.empty())
            continue;
        static const std::regex first(R"(^#\s*#\s*ORSO\b.*)", std::regex::icase);
        // The first line that is not blank decides alone. Blanks around the two '#' are optional
        // and case is ignored, so "## orso" matches too.
        return std::regex_match(t.begin(), t.end(), first);
    }
    return false;
}

bool ParsePlain(std::string_view text, const std::string& name, DataSet& data, std::string& error)
{
    Rows rows(data);
    std::vector<double> row;
    int lineNo = 0;
    for (std::string_view line; NextLine(text, line);) {
        // Blank and comment lines are counted as well, so the number in a message is the line in
        // the file.
        ++lineNo;
        const std::string_view t = Trimmed(line);
        if (t.empty())
            continue;
        if (t[0] == '#') {
            data.header.emplace_back(t.substr(1));
            continue;
        }
        // Fresh for each line, as Add needs `what` empty. Its return value can be ignored because
        // a refusal always fills `what`.
        std::string bad, what;
        if (!Numbers(t, row, bad))
            what = "'" + bad + "' is not a number";
        else
            rows.Add(row, lineNo, what);
        if (!what.empty()) {
            error = name + ":" + std::to_string(lineNo) + ": " + what;
            return false;
        }
    }
    return rows.Finish(name, error);
}

bool ParseOrso(std::string_view text, const std::string& name, int dataSet, DataSet& data, std::string& error)
{
    OrsoLayout layout;
    if (!ReadOrsoLayout(text, name, layout, error))
        return false;
    const int count = static_cast<int>(layout.sets.size());
    if (dataSet >= count) {
        error = name + ": --dataset " + std::to_string(dataSet) + ", but the file has " + std::to_string(count) +
                " data set" + (count == 1 ? " (number 0)" : "s (0 to " + std::to_string(count - 1) + ")");
        return false;
    }
    // A negative number means no choice was made and takes the first set.
    const OrsoSet& chosen = layout.sets[dataSet < 0 ? 0 : dataSet];
    data.orso = true;
    data.header = layout.header;
    data.statedDqKind = layout.dqKind;
    data.dataSetCount = count;
    data.dataSetName = chosen.name;
    Rows rows(data);
    std::vector<double> row;
    for (const auto& [lineNo, line] : chosen.rows) {
        std::string bad, what;
        if (!Numbers(line, row, bad))
            what = "'" + bad + "' is not a number";
        else {
            // the header's units: Q and its resolution in 1/Å, dR one standard deviation
            for (std::size_t c = 0; c < row.size() && c < 4; ++c)
                row[c] *= c == 0 || c == 3 ? layout.qToInverseAngstrom : c == 2 ? layout.drToSigma : 1.0;
            // Scaling comes first, so the checks and messages see converted values: a Q of 0.5 in
            // 1/nm arrives as 0.05. R is multiplied by 1 and stays as it is.
            rows.Add(row, lineNo, what);
        }
        if (!what.empty()) {
            error = name + ":" + std::to_string(lineNo) + ": " + what;
            return false;
        }
    }
    return rows.Finish(name + (count > 1 ? " (data set " + std::to_string(dataSet < 0 ? 0 : dataSet) + ")" : ""),
                       error);
}

}  // namespace

bool ParseData(const std::string& text, const std::string& name, DataSet& data, std::string& error,
               const ReadOptions& options)
{
    // A DataSet used before starts empty, so no points, header lines or counts carry over from an
    // earlier file.
    data = DataSet{};
    if (IsOrso(text))
        return ParseOrso(text, name, options.dataSet, data, error);
    // Number 0 is accepted for a plain file, since its only set is the first.
    if (options.dataSet > 0) {
        error = name + ": --dataset " + std::to_string(options.dataSet) +
                " asks for a data set of an ORSO file; this file is plain columns with one";
        return false;
    }
    return ParsePlain(text, name, data, error);
}

bool ReadWholeFile(const std::string& path, std::string& text, std::string& error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": cannot be opened";
        return false;
    }
    // one buffer of the file's size (a pipe or a growing file may give more), filled in place
    struct stat st {};
    text.clear();
    // The size is only a first guess; a pipe or a failed fstat starts from 0.
    text.resize(::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
    std::size_t done = 0;
    bool ok = true;
    while (true) {
        // A read into no space returns 0, which would look like the end of the file, so the buffer
        // must have room before each read. A file of 100 bytes fills its buffer, grows it to
        // 65536, reads 0 and is cut back to 100 below.
        if (done == text.size())
            text.resize(std::max<std::size_t>(2 * text.size(), 65536));
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 is the end of the file and a negative result a real error, as an interrupted read has
        // already been retried.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(done);
    if (!ok) {
        error = path + ": cannot be read";
        return false;
    }
    return true;
}

std::size_t CountDataLines(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // The count and `started` live outside the blocks, so a line split between two reads is
    // counted once.
    std::vector<char> buffer(1 << 20);
    std::size_t count = 0;
    bool started = false;  // the line has shown a character other than a blank
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (const char c : std::string_view(buffer.data(), static_cast<std::size_t>(n))) {
            // Leaves just the first character of a line that is not a blank to be judged below; a
            // newline starts the search again. "# a", "1 2", " 3 4", "# b" on four lines give 2:
            // the first comment comes before any row, the last one ends the scan.
            if (c == '\n' || started || c == ' ' || c == '\t' || c == '\r') {
                started = started && c != '\n';
                continue;
            }
            started = true;
            if (c != '#') {
                ++count;
            } else if (count > 0) {
                ::close(fd);  // a comment after the rows: a later data set, or the file's tail
                return count;
            }
        }
    }
    ::close(fd);
    return count;
}

bool ReadDataFile(const std::string& path, DataSet& data, std::string& error, const ReadOptions& options)
{
    std::string text;
    // If the file cannot be read, ParseData is not run and `data` keeps what it held.
    return ReadWholeFile(path, text, error) && ParseData(text, path, data, error, options);
}

const char* DqKindName(DqKind kind)
{
    return kind == DqKind::Sigma ? "sigma" : "fwhm";
}

bool DecideDqKind(const DataSet& data, std::optional<DqKind> user, DqKind& kind, std::string& error)
{
    // Only two statements that differ conflict; repeating what the header says is accepted.
    if (data.statedDqKind && user && *user != *data.statedDqKind) {
        error = std::string("--dq-kind ") + DqKindName(*user) + " contradicts the file's header, whose dQ column is " +
                (*data.statedDqKind == DqKind::Sigma ? "one standard deviation (sigma)" : "the FWHM") +
                "; leave --dq-kind out to take the header's word";
        return false;
    }
    kind = data.statedDqKind ? *data.statedDqKind : user ? *user : DqKind::Fwhm;
    return true;
}

std::vector<double> LibraryDq(const std::vector<double>& dq, DqKind kind)
{
    std::vector<double> out(dq.size());
    const double perSigma = 2.0;  // library dQ = 2 sigma
    // Both kinds go through sigma: a sigma of 0.01 gives 0.02, and so does an FWHM of 0.023548,
    // which is first divided by 2.3548.
    for (std::size_t i = 0; i < dq.size(); ++i)
        out[i] = perSigma * (kind == DqKind::Sigma ? dq[i] : dq[i] / kFwhmPerSigma);
    return out;
}

bool LibraryDqOf(const DataSet& data, std::optional<DqKind> user, DqKind& kind, std::vector<double>& dq,
                 std::string& error)
{
    // Without a dQ column the user's choice is not looked at: the kind stays FWHM, dq is empty and
    // the call succeeds.
    kind = DqKind::Fwhm;
    dq.clear();
    if (data.dq.empty())
        return true;
    if (!DecideDqKind(data, user, kind, error))
        return false;
    dq = LibraryDq(data.dq, kind);
    return true;
}

}  // namespace kelvane::fit
