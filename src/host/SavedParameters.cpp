// pop.dat and BestSASolution.txt: the state of a search in N + 3 lines.
//   roughness film-absorption temperature norm-factor target-fstun
//   superphase density, N box densities, substrate density
// Numbers in the default six-digit notation of a C++ stream, classic locale.
// A fitted background is saved beside each file, in one of its own
// ("background" and the value to 17 digits), so the saved file's format stays
// as it is and a resumed fit continues with its background.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/Paths.h"
#include "common/TextFiles.h"
#include "host/FitController.h"

namespace kelvane {

// The values of line 1, as read.
struct SavedValues {
    double roughness = 0, absorption = 0, temperature = 0, normFactor = 0, target = 0;
};

namespace {

// The numbers of a saved file in order, read as a standard stream reads
// them (any whitespace between them), each with the line it stands on.
class NumberReader {
public:
    explicit NumberReader(const std::string& text) : m_text(text), m_in(text) { m_in.imbue(std::locale::classic()); }

    // False at the end of the text, or (with `error` set) at anything that
    // is not a number.
    bool Next(double& value, std::string& error)
    {
        m_in >> std::ws;
        if (m_in.eof())
            return false;
        const std::streamoff at = m_in.tellg();
        m_line = LineAt(static_cast<std::size_t>(at));
        if (m_in >> value)
            return true;
        error = "line " + std::to_string(m_line) + NotANumber(static_cast<std::size_t>(at));
        return false;
    }
    int Line() const { return m_line; }

private:
    int LineAt(std::size_t offset)
    {
        for (; m_counted < offset && m_counted < m_text.size(); ++m_counted)
            if (m_text[m_counted] == '\n')
                ++m_lines;
        return m_lines + 1;
    }
    // What stands at `at`, shown briefly with unprintable bytes as '?'.
    std::string NotANumber(std::size_t at) const
    {
        std::string token;
        for (std::size_t i = at; i < m_text.size() && !std::isspace(static_cast<unsigned char>(m_text[i])); ++i) {
            if (token.size() == 16) {
                token += "...";
                break;
            }
            const unsigned char c = static_cast<unsigned char>(m_text[i]);
            token += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
        }
        double ignored;
        const auto r = std::from_chars(token.data(), token.data() + token.size(), ignored);
        if (r.ec == std::errc::result_out_of_range)
            return " holds a number beyond the range of a double (\"" + token + "\")";
        return " is not a number (\"" + token + "\")";
    }

    const std::string& m_text;
    std::istringstream m_in;
    std::size_t m_counted = 0;
    int m_lines = 0;
    int m_line = 0;
};

std::string Number(double v)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << v;
    return out.str();
}

// Why `text` cannot be resumed by a fit whose master set is `scratch`, or
// empty when it can; then `scratch` and `values` hold what it says. Any
// value that the model would refuse rejects the whole file.
std::string ParseSavedFile(const std::string& text, CParameterSet& scratch, SavedValues& values)
{
    if (text.empty())
        return "the file is empty";
    const int densities = scratch.GetDensityCount();
    const int expected = 5 + densities;
    const int boxes = densities - 2;
    NumberReader reader(text);
    std::vector<double> numbers;
    std::vector<int> lines;
    std::string error;
    for (double v; reader.Next(v, error);) {
        numbers.push_back(v);
        lines.push_back(reader.Line());
        if (static_cast<int>(numbers.size()) > expected)
            break;  // enough to know it is too long
    }
    if (!error.empty() && static_cast<int>(numbers.size()) <= expected)
        return error;
    if (numbers.empty())
        return "the file holds no number";
    if (static_cast<int>(numbers.size()) != expected) {
        std::string count = static_cast<int>(numbers.size()) > expected ? "more than " + std::to_string(expected)
                                                                         : std::to_string(numbers.size());
        return "the file holds " + count + " numbers where a fit of " + std::to_string(boxes) + " boxes has " +
               std::to_string(expected) + " (5 on line 1, then one per medium)";
    }

    auto at = [&](int i, const std::string& what) { return "line " + std::to_string(lines[i]) + ": " + what; };
    auto finiteFloat = [](double v) { return std::isfinite(static_cast<float>(v)); };
    values = {numbers[0], numbers[1], numbers[2], numbers[3], numbers[4]};
    if (!finiteFloat(values.roughness) || !(values.roughness > 0.0))
        return at(0, "the roughness " + Number(values.roughness) + " is not a number greater than 0");
    if (!finiteFloat(values.absorption))
        return at(1, "the film absorption " + Number(values.absorption) + " is beyond the range of a float");
    if (!std::isfinite(values.temperature))
        return at(2, "the temperature is not a finite number");
    if (!finiteFloat(values.normFactor))
        return at(3, "the normalisation factor " + Number(values.normFactor) + " is beyond the range of a float");
    if (!std::isfinite(values.target))
        return at(4, "the target fstun is not a finite number");
    // A fixed roughness or an unfitted factor keeps its built value.
    if (scratch.RoughnessIndex() >= 0 && scratch.SetRoughness(static_cast<float>(values.roughness)) != 0)
        return at(0, "the roughness " + Number(values.roughness) + " is not below the model's bound of 1000");
    if (scratch.NormIndex() >= 0 && scratch.SetNormFactor(static_cast<float>(values.normFactor)) != 0)
        return at(3, "the normalisation factor " + Number(values.normFactor) +
                         " is not strictly between the model's bounds of -1000 and 1000");
    for (int i = 0; i < densities; ++i) {
        const double d = numbers[5 + i];
        if (!finiteFloat(d))
            return at(5 + i, "the density " + Number(d) + " is beyond the range of a float");
        if (i == 0)
            scratch.SetSuperphaseDensity(static_cast<float>(d));
        else if (i == densities - 1)
            scratch.SetSubstrateDensity(static_cast<float>(d));
        else if (!(d > scratch.GetLowerBound(i - 1) && d < scratch.GetUpperBound(i - 1)) ||
                 scratch.SetValue(i - 1, static_cast<float>(d)) != 0)  // a move would pin it there
            return at(5 + i, "the density " + Number(d) + " of box " + std::to_string(i) +
                                 " lies on or past a bound of the model (-1000 or 1000)");
    }
    return {};
}

std::string Utf8(const std::wstring& path)
{
    return WideToUtf8(path).value_or("(a name that is not valid Unicode)");
}

// A saved file through the atomic replacement; `why` names the file on failure.
bool WriteSavedFile(const std::wstring& path, const std::string& text, std::string* why)
{
    if (ReplaceFileAtomically(path, text, why))
        return true;
    if (why)
        *why = Utf8(path) + " could not be written: " + *why;
    return false;
}

}  // namespace

bool CFitController::SaveParameters(const std::wstring& path, std::string* why)
{
    return SaveState(path, *m_params, Annealer().InverseTemp(), Annealer().TargetFstun(), why);
}

bool CFitController::SaveState(const std::wstring& path, const CParameterSet& p, double inverseTemp, double target,
                               std::string* why)
{
    // the effective box absorption, in the unit of FilmAbsorption
    const float absorption = static_cast<float>(m_edp.BoxAbsorption()) * p.GetAbsorptionFactor() /
                             static_cast<float>(m_edp.LambdaScale());
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << static_cast<double>(p.GetRoughness()) << ' ' << static_cast<double>(absorption) << ' '
         << 1.0 / inverseTemp << ' ' << static_cast<double>(p.GetNormFactor()) << ' ' << target << '\n';
    for (int i = 0; i < p.GetDensityCount(); ++i)
        text << static_cast<double>(p.GetDensity(i)) << '\n';
    // A failed write keeps the last good checkpoint; the run goes on.
    return WriteSavedFile(path, text.str(), why) && SaveBackground(path, p, why);
}

std::wstring CFitController::BackgroundPath(const std::wstring& savedPath)
{
    const std::size_t slash = savedPath.find_last_of(L'/');
    const std::size_t dot = savedPath.find_last_of(L'.');
    const std::size_t cut = dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash)
                                ? dot
                                : savedPath.size();
    return savedPath.substr(0, cut) + L"-background" + savedPath.substr(cut);
}

bool CFitController::SaveBackground(const std::wstring& savedPath, const CParameterSet& set, std::string* why)
{
    if (!set.BackgroundFitted())
        return true;
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text.precision(17);
    text << "background " << set.GetBackground() << '\n';
    return WriteSavedFile(BackgroundPath(savedPath), text.str(), why);
}

std::string CFitController::LoadBackground(const std::wstring& savedPath, CParameterSet& set)
{
    if (!set.BackgroundFitted())
        return {};
    const std::wstring path = BackgroundPath(savedPath);
    std::error_code ec;
    const auto size = std::filesystem::file_size(std::filesystem::path(Utf8(path)), ec);
    if (ec)
        return {};  // none saved: the fit's start stays
    // "background " and 17 digits: anything much longer is no file of ours
    if (size > kLargestBackgroundFile)
        return "its background file holds " + std::to_string(size) + " bytes, more than a saved background has";
    std::string content;
    if (!ReadTextFile(path, content))
        return "its background file cannot be read";
    std::istringstream in(content);
    in.imbue(std::locale::classic());
    std::string key;
    double b = NAN;
    if (!(in >> key >> b) || key != "background")
        return "its background file does not hold \"background\" and a number";
    in >> std::ws;
    if (in.peek() != std::char_traits<char>::eof())
        return "its background file holds more than \"background\" and a number";
    if (!std::isfinite(b) || !(b >= set.BackgroundLowerBound() && b <= set.BackgroundUpperBound()))
        return "its background " + Number(b) + " lies outside the fit's bounds " + Number(set.BackgroundLowerBound()) +
               " .. " + Number(set.BackgroundUpperBound());
    set.SetBackground(b);
    return {};
}

void CFitController::LoadParameters(const std::wstring& name)
{
    LoadParameters(name.empty() ? m_popPath : name, false);
}

bool CFitController::ReadState(const std::wstring& path, CParameterSet& set, SavedValues& saved, bool& damaged)
{
    std::string content;
    if (!ReadTextFile(path, content))
        return false;  // no such file, or one that cannot be opened
    CParameterSet scratch = set;  // a rejected file leaves the set as it is
    std::string problem = ParseSavedFile(content, scratch, saved);
    // the state and its background are one unit: a damaged background rejects both
    if (problem.empty())
        problem = LoadBackground(path, scratch);
    if (!problem.empty()) {
        // what the checkpoints of a fresh start would overwrite goes aside with it
        KeepAsideIfPresent(path, problem);
        KeepAsideIfPresent(BackgroundPath(path));
        damaged = true;
        return false;
    }
    set = scratch;
    return true;
}

bool CFitController::LoadParameters(const std::wstring& path, bool bestFile)
{
    SavedValues saved;
    bool damaged = false;
    if (!ReadState(path, *m_params, saved, damaged)) {
        // with pop.dat, the best solution of the fit that pop.dat held
        if (damaged && !bestFile) {
            KeepAsideIfPresent(m_bestPath);
            KeepAsideIfPresent(BackgroundPath(m_bestPath));
        }
        return false;
    }
    Annealer().SetInverseTemp(1.0 / saved.temperature);
    // The saved absorption already holds the fitted factor, which keeps its built value.
    m_edp.SetBoxAbsorption(static_cast<double>(static_cast<float>(saved.absorption)) * m_edp.LambdaScale());
    Annealer().SetTargetFstun(saved.target);

    if (!bestFile)
        LoadParameters(m_bestPath, true);
    return true;
}

void CFitController::KeepAsideIfPresent(const std::wstring& file, const std::string& why)
{
    std::error_code ec;
    if (!why.empty() || std::filesystem::exists(std::filesystem::path(Utf8(file)), ec))
        m_unreadable.push_back({file, why});
}

bool CFitController::LoadReplica(int r, Replica& replica)
{
    // the ladder sets its temperature; the absorption is the master's
    SavedValues saved;
    bool damaged = false;
    return ReadState(ReplicaPath(r), replica.params, saved, damaged);
}

void CFitController::SetAsideUnreadableFiles()
{
    if (m_unreadable.empty())
        return;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);

    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved;
    std::string note;
    for (const UnreadableFile& file : m_unreadable) {
        const std::filesystem::path from(Utf8(file.path));
        std::filesystem::path to = from.string() + ".rejected-" + stamp;
        std::error_code ec;
        for (int n = 2; std::filesystem::exists(to, ec); ++n)
            to = from.string() + ".rejected-" + stamp + "-" + std::to_string(n);
        std::filesystem::rename(from, to, ec);
        if (ec) {
            const std::string error = ec.message();  // before the putting back reuses `ec`
            for (const auto& [back, aside] : moved)  // put back what was moved: Init changes nothing
                std::filesystem::rename(aside, back, ec);
            throw std::runtime_error(from.string() + " could not be read (" + m_unreadable.front().problem +
                                     ") and cannot be moved aside, so a checkpoint would overwrite it: " + error);
        }
        moved.emplace_back(from, to);
        if (note.empty()) {
            const bool pop = file.path == m_popPath, best = file.path == m_bestPath;
            note = std::string(pop ? "the saved fit" : best ? "the saved best solution" : "a saved replica") +
                   " could not be read (" +
                   from.filename().string() + ": " + file.problem + "); " + from.filename().string() +
                   " is kept as " + to.filename().string();
        } else {
            note += ", " + from.filename().string() + " as " + to.filename().string();
        }
    }
    note += " in " + Utf8(m_runFolder) + ", and the fit " +
            (m_unreadable.front().path == m_popPath ? "starts from the settings" : "continues from pop.dat");
    Report(note);
}

void CFitController::RemoveInterruptedSaves()
{
    std::vector<std::wstring> saved = {m_popPath, m_bestPath};
    for (int r = 1; r < ReplicaCount(); ++r)
        saved.push_back(ReplicaPath(r));
    for (const std::wstring& file : saved) {
        RemoveLeftoverTemporaries(file);
        RemoveLeftoverTemporaries(BackgroundPath(file));
    }
}

}  // namespace kelvane
