#pragma once
// The settings of a fit as kelvane-fit builds them: documented defaults,
// then a TOML file whose keys are the FitSettings field names, then the
// command line.

#include <string>
#include <vector>

#include "KelvaneDll.h"

namespace kelvane::fit {

struct Field {
    const char* name;
    bool integer;
    std::size_t offset;
    const char* help;  // why the default, or what the values mean
    bool option = false;  // a KelvaneOptions field, not a FitSettings one
};

// Every FitSettings field a settings file may set (the data arrays and the
// run folder come from the data file and --out), then the KelvaneOptions
// fields that no command-line option sets.
const std::vector<Field>& SettableFields();

// The library's defaults (KelvaneDefaultSettings) for data with or without
// a dQ column; the data arrays are left null.
FitSettings DefaultSettings(bool dataHaveDq);
constexpr int kDefaultIterations = 20000;
// Shares in percent of the collective moves of the set-up's search.
constexpr int kDefaultRunMoves = 10;
constexpr int kDefaultLevelMoves = 5;
constexpr int kDefaultRampMoves = 5;

// The library's bounds and move share of a fitted background (what 0 gives),
// written out so that --help-settings and results.json show the values in force.
constexpr double kBackgroundBounds[] = {1e-12, 1e-2};
constexpr int kBackgroundMovePercent = 5;
KelvaneOptions DefaultOptions();

// Applies a TOML settings file (text given, `name` for messages). Besides
// the field names it takes "Iterations". Answers false with a message for
// unknown keys and wrong types; the values' ranges are the library's to
// judge (Init's LastError). `keys`, when given, receives the keys the file sets.
bool ApplySettingsText(const std::string& text, const std::string& name, FitSettings& settings,
                       KelvaneOptions& options, int& iterations, std::string& error,
                       std::vector<std::string>* keys = nullptr);
bool ApplySettingsFile(const std::string& path, FitSettings& settings, KelvaneOptions& options, int& iterations,
                       std::string& error, std::vector<std::string>* keys = nullptr);

// The known word closest to `word` when one is close enough to be a
// likely misspelling, else empty.
std::string Suggestion(const std::string& word, const std::vector<std::string>& known);

double GetNumber(const FitSettings& s, const KelvaneOptions& o, const Field& f);

}  // namespace kelvane::fit
