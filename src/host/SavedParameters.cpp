// pop.dat and BestSASolution.txt: the state of a search in N + 3 lines.
//   roughness film-absorption temperature norm-factor target-fstun
//   superphase density, N box densities, substrate density
// Numbers in the default six-digit notation of a C++ stream, classic locale.
// What the format has no room for (a fitted background, the folder's
// iteration total) is paired with each file in saved-state.txt (SavedState.h),
// so the saved file's format stays as it is. The background is also written
// into a file of its own beside each ("background" and the value to 17
// digits) for hosts that read it, and folders saved before saved-state.txt
// are resumed from it.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/Paths.h"
#include "common/TextFiles.h"
#include "host/FitController.h"
#include "host/SavedState.h"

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

const std::string kDamaged = "is damaged: ";

// What the value of a background, saved or in a file of its own, must be.
std::string CheckBackground(double b, const CParameterSet& set)
{
    if (!std::isfinite(b) || !(b >= set.BackgroundLowerBound() && b <= set.BackgroundUpperBound()))
        return "its background " + Number(b) + " lies outside the fit's bounds " + Number(set.BackgroundLowerBound()) +
               " .. " + Number(set.BackgroundUpperBound());
    return {};
}

// A saved file of `densities` media writes at most 13 characters a number;
// anything far larger is refused by its size before it is read.
std::uintmax_t LargestSavedFile(int densities)
{
    return 64u * static_cast<std::uintmax_t>(5 + densities) + 4096u;
}

// Why `text` cannot be resumed by a fit whose master set is `scratch`, or
// empty when it can; then `scratch` and `values` hold what it says. Any
// value that the model would refuse rejects the whole file.
std::string ParseSavedFile(const std::string& text, CParameterSet& scratch, SavedValues& values)
{
    if (text.empty())
        return kDamaged + "the file is empty";
    const int densities = scratch.GetDensityCount();
    const int expected = 5 + densities;
    const int boxes = densities - 2;
    NumberReader reader(text);
    std::vector<double> numbers;
    std::vector<int> lines;
    std::string error;
    // the caller has bounded the file's size
    for (double v; reader.Next(v, error);) {
        numbers.push_back(v);
        lines.push_back(reader.Line());
    }
    if (!error.empty())
        return kDamaged + error;
    if (numbers.empty())
        return kDamaged + "the file holds no number";
    const int count = static_cast<int>(numbers.size());
    if (count != expected) {
        // laid out as a writer lays it out: a fit of another box count, not a damaged file
        bool laidOut = count >= 7;
        for (int i = 0; laidOut && i < count; ++i)
            laidOut = lines[i] == (i < 5 ? 1 : i - 3);
        if (laidOut)
            return "holds a fit of " + std::to_string(count - 7) + " boxes, this fit has " + std::to_string(boxes);
        return kDamaged + "the file holds " + std::to_string(count) + " numbers where a fit of " +
               std::to_string(boxes) + " boxes has " + std::to_string(expected) + " (5 on line 1, then one per medium)";
    }

    auto at = [&](int i, const std::string& what) {
        return kDamaged + "line " + std::to_string(lines[i]) + ": " + what;
    };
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
        else if (i == densities - 1) {
            scratch.SetSubstrateDensity(static_cast<float>(d));
            scratch.MoveSubstrate(d);  // a fitted one into bounds that may have changed since
        }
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

// What reading a run file no larger than a bound found: a file far larger
// than any that is written here is refused by its size, unread.
enum class Bounded { Missing, TooLarge, Unreadable, Read };

Bounded ReadBoundedFile(const std::wstring& path, std::uintmax_t largest, std::string& content, std::uintmax_t& size)
{
    std::error_code ec;
    size = std::filesystem::file_size(std::filesystem::path(Utf8(path)), ec);
    if (ec)
        return Bounded::Missing;
    if (size > largest)
        return Bounded::TooLarge;
    return ReadTextFile(path, content) ? Bounded::Read : Bounded::Unreadable;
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
    const CParameterSet& p = *m_params;
    // A failed write keeps the last good file.
    return WriteSavedFile(path, StateText(p, Annealer().InverseTemp(), Annealer().TargetFstun()), why) &&
           SaveBackground(path, p, why);
}

std::string CFitController::StateText(const CParameterSet& p, double inverseTemp, double target) const
{
    // the effective box absorption, in the unit of FilmAbsorption
    const float absorption = static_cast<float>(m_edp.BoxAbsorption()) * p.GetAbsorptionFactor() /
                             static_cast<float>(m_edp.LambdaScale());
    std::ostringstream text;
    text.imbue(std::locale::classic());
    // A search that has run its temperature to infinity is saved at the largest
    // finite one: the reader takes no "inf", and the state must resume.
    const double temperature = std::min(1.0 / inverseTemp, std::numeric_limits<double>::max());
    text << static_cast<double>(p.GetRoughness()) << ' ' << static_cast<double>(absorption) << ' '
         << temperature << ' ' << static_cast<double>(p.GetNormFactor()) << ' ' << target << '\n';
    for (int i = 0; i < p.GetDensityCount(); ++i)
        text << static_cast<double>(p.GetDensity(i)) << '\n';
    return text.str();
}

void CFitController::Checkpoint(int iteration)
{
    struct File {
        std::wstring path;
        std::string text;
        const CParameterSet* set;
        SavedEntry entry;
    };
    std::vector<File> files;  // the order of their replacement
    auto add = [&](const std::wstring& path, const CParameterSet& set, double inverseTemp, double target) {
        File f{path, StateText(set, inverseTemp, target), &set, {}};
        f.entry.file = std::filesystem::path(WideToUtf8(path).value_or("")).filename().string();
        f.entry.digest = StateDigest(f.text);
        if (set.BackgroundFitted())
            f.entry.background = set.GetBackground();
        set.Sides(f.entry.sides);
        files.push_back(std::move(f));
    };
    // The best state found so far, not only one found at a checkpoint:
    // a resume, which prefers this file, never goes back to a worse state.
    if (m_saveBestSolution != 0)
        add(m_bestPath, m_bestParams, m_bestInverseTemp, m_bestTargetFstun);
    for (int r = 1; r < ReplicaCount(); ++r)
        add(ReplicaPath(r), ChainParams(r), ChainAnnealer(r).InverseTemp(), 0.0);
    add(m_popPath, *m_params, Annealer().InverseTemp(), Annealer().TargetFstun());
    files.back().entry.iterations = m_iterationTotal;

    SavedState state;
    for (const File& f : files) {
        state.Add(f.entry);
        for (const SavedEntry& old : m_onDisk)
            if (old.file == f.entry.file && old.digest != f.entry.digest)
                state.Add(old);
    }
    std::string problem;
    int failed = 0;
    std::string why;
    const std::wstring statePath = RunFilePath(m_runFolder, SavedState::kFileName);
    // Without the pairing written first no state file may change.
    if (!ReplaceFileAtomically(statePath, state.Text(), &why)) {
        problem = "saved-state.txt could not be written: " + why;
        failed = static_cast<int>(files.size());
    } else {
        for (const File& f : files) {
            if (!WriteSavedFile(f.path, f.text, &why)) {
                ++failed;
                problem += (problem.empty() ? "" : "; ") + why;
                continue;
            }
            std::erase_if(m_onDisk, [&](const SavedEntry& e) { return e.file == f.entry.file; });
            m_onDisk.push_back(f.entry);
            // the copy hosts read; the pairing above is what a resume takes
            if (!SaveBackground(f.path, *f.set, &why)) {
                ++failed;
                problem += (problem.empty() ? "" : "; ") + why;
            }
        }
    }
    for (const SavedEntry& e : m_onDisk)  // what a resume would take
        if (e.file == "pop.dat" && e.iterations)
            m_savedTotal = *e.iterations;
    const bool ok = failed == 0;
    if (!ok)
        Report(problem + " (the checkpoint after iteration " + std::to_string(iteration + 1) + " of the run); " +
               (failed == 1 ? "the file keeps" : "each file keeps") + " its last good checkpoint");
    m_checkpoint = (static_cast<int64_t>(iteration) + 1) << 2 | (ok ? 2 : 1);
}

bool CFitController::IterationTotal(long long* total) const
{
    if (total)
        *total = m_savedTotal.load();
    return m_totalKnown;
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
    std::string content;
    std::uintmax_t size = 0;
    // "background " and 17 digits: anything much longer is no file of ours
    switch (ReadBoundedFile(BackgroundPath(savedPath), kLargestBackgroundFile, content, size)) {
    case Bounded::Missing:
        return {};  // none saved: the fit's start stays
    case Bounded::TooLarge:
        return "its background file holds " + std::to_string(size) + " bytes, more than a saved background has";
    case Bounded::Unreadable:
        return "its background file cannot be read";
    case Bounded::Read:
        break;
    }
    std::istringstream in(content);
    in.imbue(std::locale::classic());
    std::string key;
    double b = NAN;
    if (!(in >> key >> b) || key != "background")
        return "its background file does not hold \"background\" and a number";
    in >> std::ws;
    if (in.peek() != std::char_traits<char>::eof())
        return "its background file holds more than \"background\" and a number";
    if (std::string why = CheckBackground(b, set); !why.empty())
        return why;
    set.SetBackground(b);
    return {};
}

void CFitController::LoadParameters(const std::wstring& name)
{
    LoadParameters(name.empty() ? m_popPath : name, false);
}

bool CFitController::ReadSavedState()
{
    const std::wstring path = RunFilePath(m_runFolder, SavedState::kFileName);
    std::string content, problem;
    std::uintmax_t size = 0;
    SavedState state;
    const std::uintmax_t largest = SavedState::LargestFile(m_params->SideCount());
    switch (ReadBoundedFile(path, largest, content, size)) {
    case Bounded::Missing:
        return true;  // none: a fresh folder, or one saved before it existed
    case Bounded::TooLarge:
        problem = "it holds " + std::to_string(size) + " bytes, more than a checkpoint writes";
        break;
    case Bounded::Unreadable:
        problem = "it cannot be read";
        break;
    case Bounded::Read:
        problem = SavedState::Parse(content, state, largest);
        break;
    }
    if (problem.empty()) {
        m_savedState = std::make_unique<SavedState>(std::move(state));
        return true;
    }
    // without it no saved file can be paired with its values: the saved fit goes aside whole
    KeepAsideIfPresent(path, "is damaged: " + problem);
    for (const std::wstring& file : {m_popPath, m_bestPath}) {
        KeepAsideIfPresent(file);
        KeepAsideIfPresent(BackgroundPath(file));
    }
    m_savedFitRejected = true;
    return false;
}

bool CFitController::ReadState(const std::wstring& path, CParameterSet& set, SavedValues& saved, bool& damaged)
{
    const std::string name = std::filesystem::path(Utf8(path)).filename().string();
    std::string content, problem;
    std::uintmax_t size = 0;
    CParameterSet scratch = set;  // a rejected file leaves the set as it is
    const std::uintmax_t largest = LargestSavedFile(set.GetDensityCount());
    switch (ReadBoundedFile(path, largest, content, size)) {
    case Bounded::Missing:
    case Bounded::Unreadable:
        return false;  // no such file, or one that cannot be opened
    case Bounded::TooLarge:
        problem = "holds " + std::to_string(size) + " bytes, more than a saved fit of " +
                  std::to_string(set.BoxCount()) + " boxes has (at most " + std::to_string(largest) + ")";
        break;
    case Bounded::Read:
        problem = ParseSavedFile(content, scratch, saved);
        break;
    }
    SavedEntry onDisk{name, StateDigest(content), std::nullopt, std::nullopt, {}};
    bool paired = true, badEntry = false;
    // the state and its values are one unit: a damaged value rejects both
    if (problem.empty() && m_savedState) {
        if (const SavedEntry* entry = m_savedState->Find(name, onDisk.digest)) {
            onDisk = *entry;
            if (scratch.BackgroundFitted()) {
                problem = entry->background ? CheckBackground(*entry->background, scratch)
                                            : "its background is missing";
                badEntry = !problem.empty();
                if (badEntry)
                    problem = kDamaged + problem + " (in saved-state.txt, which goes aside with it)";
                else
                    scratch.SetBackground(*entry->background);
            }
            // a state saved without side values (by a fit of one SLD profile) keeps the start's
            if (problem.empty() && !entry->sides.empty()) {
                problem = scratch.TakeSides(entry->sides);
                badEntry = !problem.empty();
                if (badEntry)
                    problem = kDamaged + problem + " (in saved-state.txt, which goes aside with it)";
            }
        } else {
            paired = false;  // not written by a checkpoint here: taken with the settings' values
        }
    } else if (problem.empty()) {
        if (std::string why = LoadBackground(path, scratch); !why.empty())
            problem = kDamaged + why;
    }
    if (!problem.empty()) {
        // what the checkpoints of a fresh start would overwrite goes aside with it
        KeepAsideIfPresent(path, problem);
        KeepAsideIfPresent(BackgroundPath(path));
        if (badEntry)
            KeepAsideIfPresent(RunFilePath(m_runFolder, SavedState::kFileName));
        damaged = true;
        return false;
    }
    if (!paired)
        m_unpaired += (m_unpaired.empty() ? "" : ", ") + name;
    if (scratch.BackgroundFitted())
        onDisk.background = scratch.GetBackground();
    scratch.Sides(onDisk.sides);
    m_onDisk.push_back(onDisk);
    set = scratch;
    return true;
}

bool CFitController::LoadParameters(const std::wstring& path, bool bestFile)
{
    SavedValues saved;
    bool damaged = false;
    if (!bestFile && !ReadSavedState())
        return false;
    if (!ReadState(path, *m_params, saved, damaged)) {
        // with pop.dat, the best solution of the fit that pop.dat held
        if (damaged && !bestFile) {
            m_savedFitRejected = true;
            KeepAsideIfPresent(RunFilePath(m_runFolder, SavedState::kFileName));
            KeepAsideIfPresent(m_bestPath);
            KeepAsideIfPresent(BackgroundPath(m_bestPath));
        }
        return false;
    }
    Annealer().SetInverseTemp(1.0 / saved.temperature);
    // The saved absorption already holds the fitted factor, which keeps its built value.
    m_edp.SetBoxAbsorption(static_cast<double>(static_cast<float>(saved.absorption)) * m_edp.LambdaScale());
    Annealer().SetTargetFstun(saved.target);

    if (!bestFile) {
        // the folder's total goes with the pop.dat it was saved with
        const SavedEntry& pop = m_onDisk.back();
        m_totalKnown = pop.iterations.has_value();
        m_iterationTotal = pop.iterations.value_or(0);
        m_savedTotal = m_iterationTotal;
        // a sampling chain continues from where it was, not from the lowest score it met
        if (m_options.Sample == 0)
            LoadParameters(m_bestPath, true);
    }
    return true;
}

void CFitController::KeepAsideIfPresent(const std::wstring& file, const std::string& why)
{
    for (const UnreadableFile& listed : m_unreadable)
        if (listed.path == file)
            return;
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
            const bool state = from.filename() == Utf8(SavedState::kFileName);
            note = std::string(pop     ? "the saved fit"
                               : best  ? "the saved best solution"
                               : state ? "the saved fit's state"
                                       : "a saved replica") +
                   " could not be resumed (" + from.filename().string() + " " + file.problem + "); " +
                   from.filename().string() + " is kept as " + to.filename().string();
        } else {
            note += ", " + from.filename().string() + " as " + to.filename().string();
        }
    }
    note += " in " + Utf8(m_runFolder) + ", and the fit " +
            (m_savedFitRejected ? "starts from the settings" : "continues from pop.dat");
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
